/*
 * Passes preference loading and saving on to the preferences file functions; a load also refreshes
 * the song settings afterwards.
 */
#include "session/song/preferences_file.h"
#include "session/song/song.h"

namespace tw {

void Song::load_settings_preferences(const std::string& fileName) {
  LoadSettingsPreferences(fileName);
  refresh_song_settings();
}

void Song::save_settings_preferences(const SongSettings& settings, const std::string& fileName) {
  SavePreferencesFile(settings, fileName);
}

}  // namespace tw
