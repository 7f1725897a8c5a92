// The preferences file "SettingsPreferences.xml" and the device choice read from it and from
// the older device settings file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "persistence/settings_files.h"
#include "session/preferences_file.h"
#include "session/records/audio_midi_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = tw::fuzz::WriteInput("appdata/Tarnwick/SettingsPreferences.xml", data, size);
  tw::LoadSettingsPreferences(path);
  // The load may have repaired the file; the device read sees the bytes as they came.
  (void)tw::fuzz::WriteInput("appdata/Tarnwick/SettingsPreferences.xml", data, size);
  tw::AudioMidiSettings settings;
  tw::LoadSettingsAudioMidi(tw::fuzz::WorkFolder() / "none.xml", settings);
  return 0;
}
