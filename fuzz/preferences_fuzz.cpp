// The preferences file "SettingsPreferences.xml" and the device choice read from it and from
// the older device settings file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_session.h"
#include "records/audio_midi_settings.h"
#include "session/song/preferences_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::Song& song = tw::fuzz::SettingsSession();
  const std::string path = tw::fuzz::WriteInput(tw::fuzz::kPreferencesFile, data, size);
  tw::LoadSettingsPreferences(path);
  // The load may have repaired the file; the device read sees the bytes as they came.
  (void)tw::fuzz::WriteInput(tw::fuzz::kPreferencesFile, data, size);
  tw::AudioMidiSettings settings;
  song.load_settings_audiomidi((tw::fuzz::WorkFolder() / "none.xml").string(), settings);
  return 0;
}
