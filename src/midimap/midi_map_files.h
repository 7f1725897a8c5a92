#pragma once
// The pieces of the mapping export and import that do not need the page: reading a mapping file
// within bounds, parsing it strictly, writing an export in one step, and the import's conflict
// pass and replacement.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "midimap_model/midi_mapping.h"
#include "runtime/bounded_json.h"

namespace tw {

class Song;

inline constexpr size_t kMaxMidiMapFileBytes = kMidiMapFileJsonLimits.maxBytes;

// Reads the whole file: false with "file open failed" when it is no regular file or cannot be
// read, or "MIDI map file too large" past 4 MiB (nothing beyond the limit is read). Any thread.
bool ReadMidiMapFile(const std::string& path, std::string& bytes, std::string& error);
// Parses strict JSON (no comments): false with "invalid JSON syntax", or "MIDI map file nested
// too deeply" past 16 levels of objects and arrays (nothing that deep is built).
bool ParseMidiMapFileText(const std::string& bytes, nlohmann::json& out, std::string& error);
// Writes the document with an indent of 4 spaces, replacing the file in one step: "" on
// success, else "file open failed" (nothing created) or "file write failed"; an old file stays
// whole on failure. Any thread.
std::string WriteMidiMapExportFile(const std::string& path, const nlohmann::json& document);

struct MidiMapImportCounts {
  int deletedCount = 0;
  int importedCount = 0;
  int skippedConflictingCount = 0;
};

// Steps after the read: refuses while MIDI learn is busy ("finish or cancel MIDI Learn before
// changing mappings"); takes the read mappings in file order through the conflict pass (dropping
// and counting the refused); refuses when all were dropped ("all imported MIDI mappings conflict
// with existing assignments"); else replaces the mappings inside a history edit "Import MIDI
// Mappings" (the global import keeps the track mappings). The replacement is prepared while
// blocks render and swapped in with the engine held (EditMidiMappings): the caller holds no hold.
// Returns "" on success. `read` is emptied either way. UI thread.
std::string ApplyMidiMapImport(Song* song, std::vector<std::unique_ptr<MidiMapping>>& read, bool globalOnly,
                               MidiMapImportCounts& counts);

}  // namespace tw
