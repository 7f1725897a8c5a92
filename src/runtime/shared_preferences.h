#pragma once
// The published preferences record shared rather than copied, for paths that read a few of its
// fields very often (every new layer slot of a track reads the fade lengths).
#include <memory>

#include "runtime/song_settings.h"

namespace tw {

// The published record itself, never changed once published (a shared default record before
// the first publish). Never null. Any thread but the audio callback (dropping the last holder of
// an old record frees it).
std::shared_ptr<const SongSettings> SharedPreferencesSnapshot();

}  // namespace tw
