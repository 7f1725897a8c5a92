#pragma once
// Least form of the preferences read with its template list that state publishing calls
// before the settings requests exist. UI thread.
#include <string>

#include "app/runtime/song_settings.h"
#include "ui/project_requests.h"
#include "ui/project_templates.h"
#include "ui/web_message.h"

namespace tw {

// A copy of the published preferences for the preferences message (the template list as
// published).
SongSettings GetPreferencesWithTemplates(bool save);

}  // namespace tw
