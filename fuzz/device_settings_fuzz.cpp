// The older device settings file "SettingsAudioMidi.xml", read when the preferences file holds
// no device object.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "persistence/settings_files.h"
#include "session/records/audio_midi_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ec;
  std::filesystem::remove(tw::fuzz::WorkFolder() / "appdata" / "Tarnwick" / "SettingsPreferences.xml", ec);
  const std::string path = tw::fuzz::WriteInput("SettingsAudioMidi.xml", data, size);
  tw::AudioMidiSettings settings;
  tw::LoadSettingsAudioMidi(path, settings);
  return 0;
}
