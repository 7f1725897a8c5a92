// The MIDI map file that the main window's menu writes: the stored form of every mapping inside
// {"MidiMap": [...]}, JSON text despite its default name "MidiMapping.xml", replaced in one step
// so that a failed write leaves the old file whole.
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "midimap_model/midi_map_stored_entry.h"
#include "platform/replace_file.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "session/song/song.h"

namespace tw {

void Song::save_midi_map(const std::string& pathText) {
  try {
    nlohmann::json document{{"MidiMap", nlohmann::json::array()}};
    {
      MidiMappingLock lock(*this);
      for (const MidiMapping* m : midiMappings) document["MidiMap"].push_back(BuildMidiMapStoredEntryJson(*m));
    }
    const std::filesystem::path given(pathText);
    const std::string resolved = given.is_absolute() ? given.lexically_normal().string()
                                                     : ResolveSettingsFilePath(pathText).string();
    // The per-user map file is a settings file of this user; a file chosen elsewhere is shared.
    const platform::ReplaceFileResult result =
        platform::ReplaceFileContents(resolved, document.dump(4), NewFileModeFor(resolved));
    if (result == platform::ReplaceFileResult::kOpenFailed) {
      throw std::runtime_error("No se pudo abrir el archivo para escritura");
    }
    if (result == platform::ReplaceFileResult::kWriteFailed) throw std::runtime_error("file write failed");
    TW_LOG(3, 3) << "Song::save_midi_map - archivo guardado en: " << resolved << '\n';
  } catch (const std::exception& e) {
    if (IsLogLevelEnabled(1)) {
      LogLine(1, "save_midi_map", static_cast<uint32_t>(__LINE__)).stream()
          << "[DIAG] MidiMapSaveError path=" << pathText << " error=" << e.what() << '\n';
    }
  }
}

}  // namespace tw
