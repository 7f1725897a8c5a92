/*
 * Answers a preferences read with the current snapshot; the argument is ignored.
 */
#include "ui/ui_request_stand_ins.h"

#include "app/runtime/preferences.h"

namespace tw {

SongSettings GetPreferencesWithTemplates(bool) { return GetPreferencesSnapshot(); }

}  // namespace tw
