#pragma once
// What the settings harnesses share: one session for every input (the reads keep nothing in
// it), made once LOCALAPPDATA points into the work folder, and where the preferences file lies.
#include "fuzz_support.h"
#include "session/song/song.h"

namespace tw::fuzz {

inline constexpr const char* kPreferencesFile = "appdata/Tarnwick/SettingsPreferences.xml";

inline Song& SettingsSession() {
  static Song& song = []() -> Song& {
    (void)WorkFolder();
    return *new Song;
  }();
  return song;
}

}  // namespace tw::fuzz
