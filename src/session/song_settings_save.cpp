/*
 * Saves the given settings under the given file name through SavePreferencesFile.
 */
#include "session/preferences_file.h"
#include "session/song.h"

namespace tw {

void Song::save_settings_preferences(const SongSettings& settings, const std::string& fileName) {
  SavePreferencesFile(settings, fileName);
}

}  // namespace tw
