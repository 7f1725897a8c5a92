#pragma once
// The exchange and page forms of a mapping (the stored form is the model's), the reader of the
// exchange form with its messages, the two track numberings, and the small readers that the
// mapping requests use for the members naming a mapping.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "midimap_model/midi_mapping.h"

namespace tw {

class Song;

// Reads a whole exchange-form document into new, bound mappings appended to `out`. True when
// every entry passed; false with `error` set to the first failure ("invalid MidiMap",
// "unsupported ParentTrackFormat", or "invalid MidiMap entry N: " and the reason), `out` then
// holding the mappings of the entries before it. With `globalOnly` track entries are checked but
// not created and indexes are not checked against the track list. UI thread.
bool ParseMidiMapDocumentJson(Song* song, const nlohmann::json& document, bool globalOnly,
                              std::vector<std::unique_ptr<MidiMapping>>& out, std::string& error);
// The exchange-form document {"MidiMap": [...], "ParentTrackFormat": "visible-one-based"} of the
// Song's mappings (only the global ones with `globalOnly`); an empty array without a Song. Takes
// the mapping locks.
nlohmann::json BuildMidiMapExportDocumentJson(Song* song, bool globalOnly);
// The same document of mappings copied before (CopyMidiMappingList); the track numbers are the
// Song's now. Takes the structure lock.
nlohmann::json BuildMidiMapExportDocumentJson(Song* song, const std::vector<std::unique_ptr<MidiMapping>>& mappings,
                                              bool globalOnly);
// Copies of the Song's mappings in list order (only the global ones with `globalOnly`): their
// action, scope, input, gesture and values, without the bound callbacks or the run-time state,
// so that a reply can be built from them once the engine hold that guarded the copy has ended.
// Empty without a Song. Takes the mapping locks.
std::vector<std::unique_ptr<MidiMapping>> CopyMidiMappingList(Song* song, bool globalOnly);
// The page-form object of one mapping; JSON null for a missing one. The track-name fallback of
// "displayTrackLabel" takes the Song's structure lock.
nlohmann::json BuildMidiMapEntryJson(Song* song, const MidiMapping* mapping, bool withControlType, bool withTrackInfo);

// The internal index of the track with that visible number; -1 without a Song, below 1 or when
// none has it. Takes the structure lock.
int GetTrackIndexForVisibleNumber(Song* song, int visibleNumber);
// The internal id of the track at that list position; -1 without a Song, outside the list or for
// an empty slot. Takes the structure lock.
int GetTrackIdAtIndex(Song* song, int position);
// "controlName" when it is a non-empty text, else "control" when it is a text, else "".
std::string GetMidiMapControlNameField(const nlohmann::json& request);
// "trackScope" when it is a non-empty text, else "scope" when it is a text, else "track".
std::string GetMidiMapTrackScopeField(const nlohmann::json& request);

// Sets "invalid MidiMap entry " + (index + 1) + ": " + reason and gives false.
bool FailMidiMapEntry(std::string& error, size_t index, const std::string& reason);
// The key is absent or holds a JSON integer (signed or unsigned; never a floating number).
bool IsMissingOrIntegerField(const nlohmann::json& entry, const char* key);
// The key's integer, `fallback` when absent; a value outside [low, high], compared in its own
// JSON type, gives low - 1.
int64_t ReadIntFieldInRange(const nlohmann::json& entry, const char* key, int64_t fallback, int64_t low, int64_t high);
// The "Channel" value when it is an integer in 0..15, else -1.
int64_t ReadMidiMapIntField(const nlohmann::json& entry);

}  // namespace tw
