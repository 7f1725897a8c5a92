// The older device settings file "SettingsAudioMidi.xml", read when the preferences file holds
// no device object.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "records/audio_midi_settings.h"
#include "session/song/song.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One session for every input (the read keeps nothing in it), made once LOCALAPPDATA points
  // into the work folder.
  static tw::Song& song = []() -> tw::Song& {
    (void)tw::fuzz::WorkFolder();
    return *new tw::Song;
  }();
  std::error_code ec;
  std::filesystem::remove(tw::fuzz::WorkFolder() / "appdata" / "Tarnwick" / "SettingsPreferences.xml", ec);
  const std::string path = tw::fuzz::WriteInput("SettingsAudioMidi.xml", data, size);
  tw::AudioMidiSettings settings;
  song.load_settings_audiomidi(path, settings);
  return 0;
}
