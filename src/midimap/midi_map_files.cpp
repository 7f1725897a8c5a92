/*
 * Moves MIDI mappings between JSON files and a Song. On import, the bytes from ReadMidiMapFile go
 * to ParseMidiMapFileText, and the mappings made from that document reach ApplyMidiMapImport,
 * which alone touches the Song. The reading, parsing and writing functions share no state and turn
 * result codes into the message texts. The import hands its checks to EditMidiMappings as a
 * callback, and ownership of the mappings moves only after that call reports success.
 */
#include "midimap/midi_map_files.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "midimap/midi_map_conflicts.h"
#include "midimap/midi_map_history_edit.h"
#include "midimap/midi_mapping_edit.h"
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
      // Leaves the switch so that a failed write and any other result share the final message.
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
  // What the last preparation took: the read mappings become the Song's once it is committed.
  std::vector<size_t> taken;
  const std::optional<std::string> refusal =
      EditMidiMappings<std::string>(*song, "Import MIDI Mappings", [&](PreparedMidiMappingChange& change) {
        // EditMidiMappings may run this callback up to three times when the mappings change in
        // between, so the counts and `taken` start afresh on each run.
        counts = MidiMapImportCounts{};
        taken.clear();
        if (song->midi_learn_busy()) {
          return std::optional<std::string>("finish or cancel MIDI Learn before changing mappings");
        }
        // A global import leaves track mappings in place, so the incoming ones must be checked
        // against them. A full import replaces everything and starts the pass with no kept
        // mappings.
        std::vector<MidiMapping*> kept;
        if (globalOnly) {
          for (MidiMapping* m : song->midiMappings) {
            if (m->ParentTrack != -1) kept.push_back(m);
          }
        }
        MidiMapImportConflictPass pass(kept);
        std::vector<MidiMapping*> accepted;
        accepted.reserve(read.size());
        for (size_t i = 0; i < read.size(); ++i) {
          // `read` still owns the mapping; `accepted` holds bare pointers, and `taken` remembers
          // the positions to release later.
          if (pass.offer(read[i].get())) {
            accepted.push_back(read[i].get());
            taken.push_back(i);
          } else {
            ++counts.skippedConflictingCount;
          }
        }
        // Needs at least one skipped mapping: an empty `read` is not refused and goes on to
        // replace with nothing.
        if (counts.skippedConflictingCount > 0 && accepted.empty()) {
          return std::optional<std::string>("all imported MIDI mappings conflict with existing assignments");
        }
        counts.importedCount = static_cast<int>(accepted.size());
        counts.deletedCount = song->prepare_midi_mappings_replace(accepted, globalOnly, change);
        return std::optional<std::string>();
      });
  // After a commit the Song owns the accepted mappings, so they are released before the clear
  // below would delete them. With three read and the second refused, `taken` is {0, 2} and the
  // clear deletes only the second. After a refusal nothing is released and the clear deletes them
  // all.
  if (!refusal) {
    for (size_t i : taken) static_cast<void>(read[i].release());
  }
  read.clear();
  return refusal.value_or(std::string());
}

}  // namespace tw
