#include "midimap/midi_map_files.h"

#include <nlohmann/json.hpp>

#include "midimap/midi_map_conflicts.h"
#include "midimap/midi_map_history_edit.h"
#include "platform/replace_file.h"
#include "runtime/paths.h"
#include "session/song/song.h"

namespace tw {

bool ReadMidiMapFile(const std::string& path, std::string& bytes, std::string& error) {
  bytes.clear();
  switch (ReadBoundedFileText(path, kMidiMapFileJsonLimits.maxBytes, bytes)) {
    case JsonReadResult::kOk:
      return true;
    case JsonReadResult::kTooLarge:
      error = "MIDI map file too large";
      return false;
    default:
      error = "file open failed";
      return false;
  }
}

bool ParseMidiMapFileText(const std::string& bytes, nlohmann::json& out, std::string& error) {
  switch (ParseBoundedJson(bytes, kMidiMapFileJsonLimits, out)) {
    case JsonReadResult::kOk:
      return true;
    case JsonReadResult::kTooDeep:
      error = "MIDI map file nested too deeply";
      return false;
    default:
      error = "invalid JSON syntax";
      return false;
  }
}

std::string WriteMidiMapExportFile(const std::string& path, const nlohmann::json& document) {
  switch (platform::ReplaceFileContents(path, document.dump(4), NewFileModeFor(path))) {
    case platform::ReplaceFileResult::kOk:
      return {};
    case platform::ReplaceFileResult::kOpenFailed:
      return "file open failed";
    case platform::ReplaceFileResult::kWriteFailed:
      break;
  }
  return "file write failed";
}

std::string ApplyMidiMapImport(Song* song, std::vector<std::unique_ptr<MidiMapping>>& read, bool globalOnly,
                               MidiMapImportCounts& counts) {
  counts = MidiMapImportCounts{};
  if (song == nullptr) {
    read.clear();
    return "invalid MidiMap";
  }
  MidiMappingLock lock(*song);
  if (song->midi_learn_busy()) {
    read.clear();
    return "finish or cancel MIDI Learn before changing mappings";
  }
  std::vector<MidiMapping*> kept;
  if (globalOnly) {
    for (MidiMapping* m : song->midiMappings) {
      if (m->ParentTrack != -1) kept.push_back(m);
    }
  }
  MidiMapImportConflictPass pass(kept);
  std::vector<MidiMapping*> accepted;
  accepted.reserve(read.size());
  std::vector<bool> taken(read.size(), false);
  for (size_t i = 0; i < read.size(); ++i) {
    if (pass.offer(read[i].get())) {
      accepted.push_back(read[i].get());
      taken[i] = true;
    } else {
      ++counts.skippedConflictingCount;
    }
  }
  if (counts.skippedConflictingCount > 0 && accepted.empty()) {
    read.clear();
    return "all imported MIDI mappings conflict with existing assignments";
  }
  for (size_t i = 0; i < read.size(); ++i) {
    if (taken[i]) static_cast<void>(read[i].release());
  }
  read.clear();
  counts.importedCount = static_cast<int>(accepted.size());
  {
    ScopedMidiMappingHistoryEdit history(song, "Import MIDI Mappings");
    counts.deletedCount = song->replace_midi_mappings(accepted, globalOnly);
  }
  return {};
}

}  // namespace tw
