// The preferences file "SettingsPreferences.xml" and the device choice read from it and from
// the older device settings file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "session/song/preferences_file.h"
#include "records/audio_midi_settings.h"
#include "session/song/song.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One session for every input (the read keeps nothing in it), made once LOCALAPPDATA points
  // into the work folder.
  static tw::Song& song = []() -> tw::Song& {
    (void)tw::fuzz::WorkFolder();
    return *new tw::Song;
  }();
  const std::string path = tw::fuzz::WriteInput("appdata/Tarnwick/SettingsPreferences.xml", data, size);
  tw::LoadSettingsPreferences(path);
  // The load may have repaired the file; the device read sees the bytes as they came.
  (void)tw::fuzz::WriteInput("appdata/Tarnwick/SettingsPreferences.xml", data, size);
  tw::AudioMidiSettings settings;
  song.load_settings_audiomidi((tw::fuzz::WorkFolder() / "none.xml").string(), settings);
  return 0;
}
