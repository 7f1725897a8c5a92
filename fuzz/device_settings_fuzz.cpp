// The older device settings file "SettingsAudioMidi.xml", read when the preferences file holds
// no device object.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_session.h"
#include "records/audio_midi_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::Song& song = tw::fuzz::SettingsSession();
  std::error_code ec;
  std::filesystem::remove(tw::fuzz::WorkFolder() / tw::fuzz::kPreferencesFile, ec);
  const std::string path = tw::fuzz::WriteInput("SettingsAudioMidi.xml", data, size);
  tw::AudioMidiSettings settings;
  song.load_settings_audiomidi(path, settings);
  return 0;
}
