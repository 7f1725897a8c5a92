// The preferences file read at start and then written back by a preferences save and a device
// save, so that whatever a file holds also goes through the writers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_session.h"
#include "records/audio_midi_settings.h"
#include "runtime/preferences.h"
#include "session/song/preferences_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::Song& song = tw::fuzz::SettingsSession();
  const std::string path = tw::fuzz::WriteInput(tw::fuzz::kPreferencesFile, data, size);
  tw::LoadSettingsPreferences(path);
  tw::SavePreferencesFile(tw::GetPreferencesSnapshot(), path);
  // The device save rewrites the same file from what is there now, keeping foreign members.
  (void)tw::fuzz::WriteInput(tw::fuzz::kPreferencesFile, data, size);
  song.save_settings_audiomidi(tw::AudioMidiSettings{});
  return 0;
}
