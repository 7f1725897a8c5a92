/*
 * Converts mappings between MidiMapping objects and JSON, in both directions. In memory
 * ParentTrack is an index from 0 over all tracks, with -1 for global; the exchange form counts
 * visible tracks from 1, skipping record monitor and return tracks. Import checks an entry's
 * types, then its ranges, then builds the mapping and binds its action. Export copies the mappings
 * under the mapping lock, takes the track numbering under the structure lock, and builds the JSON
 * after both are released.
 */
#include "midimap/midi_map_entry_format.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "midimap_model/midi_map_stored_entry.h"
#include "midimap_model/midi_mapping_rules.h"
#include "runtime/name_limits.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using json = nlohmann::json;

// The highest visible number an import keeps waiting for a track that does not exist yet; a larger
// one is refused.
constexpr int64_t kMaxPendingVisibleTrack = 4096;

bool IsVisibleTrack(const Track* t) { return t != nullptr && !t->is_record_monitor() && !t->is_return_track(); }

// A missing key passes, but a JSON null counts as non-text.
bool HasNonText(const json& e, const char* key) {
  const auto it = e.find(key);
  return it != e.end() && !it->is_string();
}

// A value of the wrong type yields the fallback just as a missing one does, so a caller that must
// refuse it checks HasNonText first.
std::string TextOr(const json& e, const char* key, const std::string& fallback) {
  const auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The exchange form of one mapping (`visibleNumbers[i]` is the visible number of track i, -1 when
// it has none).
json ExchangeEntry(const MidiMapping& m, bool globalOnly, const std::vector<int>& visibleNumbers) {
  json e = BuildMidiMapStoredEntryJson(m);
  // The waiting number is not written under its own key; it goes out as ParentTrack below, so a
  // later import can resolve it or wait again.
  e.erase("PendingVisibleTrack");
  if (globalOnly || m.ParentTrack == -1) {
    e["ParentTrack"] = -1;
  } else if (m.PendingVisibleTrack >= 1) {
    e["ParentTrack"] = m.PendingVisibleTrack;
  } else if (m.ParentTrack >= 0 && static_cast<size_t>(m.ParentTrack) < visibleNumbers.size() &&
             visibleNumbers[static_cast<size_t>(m.ParentTrack)] >= 1) {
    e["ParentTrack"] = visibleNumbers[static_cast<size_t>(m.ParentTrack)];
  } else {
    // A track without a visible number can only be named by its raw index. The entry's own format
    // then overrides the visible-number format set for the whole document.
    e["ParentTrack"] = m.ParentTrack;
    e["ParentTrackFormat"] = "internal-index";
  }
  return e;
}

// Caller holds the structure lock. Tracks that are visible, return, visible give 1, -1, 2.
std::vector<int> VisibleNumbers(Song* song) {
  std::vector<int> numbers(song->tracks.size(), -1);
  int visible = 0;
  for (size_t i = 0; i < song->tracks.size(); ++i) {
    if (IsVisibleTrack(song->tracks[i])) numbers[i] = ++visible;
  }
  return numbers;
}

}  // namespace

// Takes the index from 0 and reports it from 1. The constant false lets a parser return the call
// directly.
bool FailMidiMapEntry(std::string& error, size_t index, const std::string& reason) {
  error = "invalid MidiMap entry " + std::to_string(index + 1) + ": " + reason;
  return false;
}

// A number with a fraction part, even 4.0, is not an integer here and fails.
bool IsMissingOrIntegerField(const json& e, const char* key) {
  const auto it = e.find(key);
  return it == e.end() || it->is_number_integer();
}

// Answers low - 1 for a value that is out of range or not an integer, so low must be above the
// smallest int64_t. The fallback is returned unchecked. With a range of 0 to 127, 128 gives -1.
int64_t ReadIntFieldInRange(const json& e, const char* key, int64_t fallback, int64_t low, int64_t high) {
  const auto it = e.find(key);
  if (it == e.end()) return fallback;
  // Unsigned values also count as integers in this library, so they are taken first: one above the
  // int64_t maximum would otherwise turn negative. A negative high is ruled out before its cast,
  // which would make it a huge limit.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (high < 0 || v > static_cast<uint64_t>(high) || static_cast<int64_t>(v) < low) return low - 1;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v < low || v > high ? low - 1 : v;
  }
  return low - 1;
}

// Reads the Channel field alone. A missing channel, an explicit -1 and an out-of-range 16 all come
// back as -1, so a caller that must tell them apart looks at the raw value.
int64_t ReadMidiMapIntField(const json& e) {
  const int64_t v = ReadIntFieldInRange(e, "Channel", -1, 0, 15);
  return v < 0 ? -1 : v;
}

int GetTrackIndexForVisibleNumber(Song* song, int visibleNumber) {
  if (song == nullptr || visibleNumber < 1) return -1;
  std::lock_guard lock(song->structureMutex);
  int visible = 0;
  for (size_t i = 0; i < song->tracks.size(); ++i) {
    // The count advances only for visible tracks, because the second operand is skipped for the
    // others. With visible, return, visible, number 2 gives index 2.
    if (IsVisibleTrack(song->tracks[i]) && ++visible == visibleNumber) return static_cast<int>(i);
  }
  return -1;
}

int GetTrackIdAtIndex(Song* song, int position) {
  if (song == nullptr || position < 0) return -1;
  std::lock_guard lock(song->structureMutex);
  if (static_cast<size_t>(position) >= song->tracks.size()) return -1;
  const Track* t = song->tracks[static_cast<size_t>(position)];
  return t != nullptr ? t->id : -1;
}

// An empty or non-text "controlName" falls through to "control".
std::string GetMidiMapControlNameField(const json& request) {
  if (!request.is_object()) return {};
  const std::string name = TextOr(request, "controlName", {});
  if (!name.empty()) return name;
  return TextOr(request, "control", {});
}

// "trackScope" wins unless it is empty or not text. An empty "scope" is returned as it is, while a
// missing one gives "track".
std::string GetMidiMapTrackScopeField(const json& request) {
  if (!request.is_object()) return "track";
  const std::string scope = TextOr(request, "trackScope", {});
  if (!scope.empty()) return scope;
  const auto it = request.find("scope");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string("track");
}

// Appends to `out` as it goes, so after a failure the entries before the bad one are still there;
// use the list only when the result is true.
bool ParseMidiMapDocumentJson(Song* song, const json& document, bool globalOnly,
                              std::vector<std::unique_ptr<MidiMapping>>& out, std::string& error) {
  if (song == nullptr || !document.is_object()) {
    error = "invalid MidiMap";
    return false;
  }
  const auto list = document.find("MidiMap");
  if (list == document.end() || !list->is_array()) {
    error = "invalid MidiMap";
    return false;
  }
  // Stays empty when the document names no format, and ParentTrack is then read as an internal
  // index.
  std::string defaultFormat;
  if (const auto format = document.find("ParentTrackFormat"); format != document.end()) {
    if (!format->is_string() || format->get<std::string>() != "visible-one-based") {
      error = "unsupported ParentTrackFormat";
      return false;
    }
    defaultFormat = "visible-one-based";
  }
  out.reserve(out.size() + list->size());
  std::vector<int> trackOfVisible;  // index of visible number n at [n - 1]
  size_t trackCount = 0;
  {
    // One snapshot serves the whole list, so all entries are resolved against the same track
    // layout, and the lock is not held while actions are bound below.
    std::lock_guard lock(song->structureMutex);
    trackCount = song->tracks.size();
    for (size_t i = 0; i < song->tracks.size(); ++i) {
      if (IsVisibleTrack(song->tracks[i])) trackOfVisible.push_back(static_cast<int>(i));
    }
  }
  for (size_t i = 0; i < list->size(); ++i) {
    const json& e = (*list)[i];
    if (!e.is_object()) return FailMidiMapEntry(error, i, "expected object");
    const auto name = e.find("Name");
    if (name == e.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      return FailMidiMapEntry(error, i, "Name is missing or empty");
    }
    if (!NameFits(name->get_ref<const std::string&>(), NameKind::kMapping)) {
      return FailMidiMapEntry(error, i, "Name is too long");
    }
    for (const char* key : {"CtrlType", "MsgType", "MessageKind", "Gesture", "ParentTrackFormat"}) {
      if (HasNonText(e, key)) return FailMidiMapEntry(error, i, "invalid text field");
    }
    // With the types settled here, a failure of the range reads below can only mean a missing or
    // out-of-range value, and the raw channel can be read as an integer.
    for (const char* key : {"ParentTrack", "Note", "Channel", "CcPressValue", "CcReleaseValue"}) {
      if (!IsMissingOrIntegerField(e, key)) return FailMidiMapEntry(error, i, "invalid numeric field");
    }
    // A missing field means global, -1; the out-of-range answer is one lower, -2, which keeps the
    // two apart.
    int64_t parent = ReadIntFieldInRange(e, "ParentTrack", -1, -1, std::numeric_limits<int32_t>::max());
    if (parent < -1) return FailMidiMapEntry(error, i, "ParentTrack out of range");
    const std::string format = TextOr(e, "ParentTrackFormat", defaultFormat);
    if (!format.empty() && format != "internal-index" && format != "visible-one-based") {
      return FailMidiMapEntry(error, i, "unsupported ParentTrackFormat");
    }
    int64_t pending = 0;
    // With visible tracks at indices 0 and 2, number 2 becomes index 2, number 5 becomes pending
    // 5, and number 0 is refused.
    if (format == "visible-one-based" && parent >= 0) {
      if (parent >= 1 && static_cast<size_t>(parent) <= trackOfVisible.size()) {
        parent = trackOfVisible[static_cast<size_t>(parent) - 1];
      } else if (parent >= 1 && parent <= kMaxPendingVisibleTrack) {
        pending = parent;
        // Number 1 gives -3 and 5 gives -7, so a waiting mapping cannot be taken for global (-1),
        // and two waiting for different tracks do not clash as the same action.
        parent = -parent - 2;
      } else {
        return FailMidiMapEntry(error, i, "visible ParentTrack out of range");
      }
    }
    if (!globalOnly && parent >= 0 && static_cast<size_t>(parent) >= trackCount) {
      return FailMidiMapEntry(error, i, "ParentTrack out of range");
    }
    // A missing Note takes the fallback of -1 and is refused like an out-of-range one.
    const int64_t note = ReadIntFieldInRange(e, "Note", -1, 0, 127);
    if (note < 0) return FailMidiMapEntry(error, i, "Note out of range");
    const int64_t channel = ReadMidiMapIntField(e);
    // A channel of -1 is allowed, also in its unsigned 64-bit spelling. The reader folds bad
    // values into -1 too, so the raw field decides: 16 fails here, -1 passes.
    if (const auto raw = e.find("Channel"); raw != e.end() && channel == -1) {
      const bool minusOne = raw->is_number_unsigned() ? raw->get<uint64_t>() == std::numeric_limits<uint64_t>::max()
                                                      : raw->get<int64_t>() == -1;
      if (!minusOne) return FailMidiMapEntry(error, i, "Channel out of range");
    }
    const std::string kind = TextOr(e, "MessageKind", {});
    if (!kind.empty() && kind != "cc" && kind != "note" && kind != "pitchbend") {
      return FailMidiMapEntry(error, i, "unknown MessageKind");
    }
    // For pitch bend the note field holds the direction, not a key.
    if (kind == "pitchbend" && note > 1) {
      return FailMidiMapEntry(error, i, "Pitch Bend direction must be 0 (Down) or 1 (Up)");
    }
    const bool hasPress = e.contains("CcPressValue");
    if (hasPress != e.contains("CcReleaseValue")) return FailMidiMapEntry(error, i, "incomplete CC press/release pair");
    int64_t press = 127;
    int64_t release = 0;
    if (hasPress) {
      press = ReadIntFieldInRange(e, "CcPressValue", 127, 0, 127);
      release = ReadIntFieldInRange(e, "CcReleaseValue", 0, 0, 127);
      if (press < 0 || release < 0 || press == release) {
        return FailMidiMapEntry(error, i, "invalid CC press/release values");
      }
    }
    // Comes after the checks, so a malformed track entry fails a global import too, although a
    // sound one is merely skipped.
    if (globalOnly && parent != -1) continue;
    auto m = std::make_unique<MidiMapping>();
    m->ParentTrack = static_cast<int32_t>(parent);
    m->PendingVisibleTrack = static_cast<int32_t>(pending);
    m->setCtrlType(TextOr(e, "CtrlType", {}));
    m->setGesture(TextOr(e, "Gesture", {}));
    m->CcPressValue = static_cast<uint8_t>(press);
    m->CcReleaseValue = static_cast<uint8_t>(release);
    m->MsgType = TextOr(e, "MsgType", {});
    m->status = MidiStatusForMessageKind(kind, channel);
    m->Note = note;
    m->Channel = channel;
    // Binding comes last: it captures ParentTrack in the callbacks and keeps a "toggle" control
    // type, so both must already be set.
    song->update_midi_control_name(m.get(), name->get<std::string>());
    out.push_back(std::move(m));
  }
  return true;
}

json BuildMidiMapExportDocumentJson(Song* song, bool globalOnly) {
  return BuildMidiMapExportDocumentJson(song, CopyMidiMappingList(song, globalOnly), globalOnly);
}

json BuildMidiMapExportDocumentJson(Song* song, const std::vector<std::unique_ptr<MidiMapping>>& mappings,
                                    bool globalOnly) {
  json document{{"MidiMap", json::array()}, {"ParentTrackFormat", "visible-one-based"}};
  if (song == nullptr) return document;
  json& list = document["MidiMap"];
  std::vector<int> visible;
  {
    std::lock_guard lock(song->structureMutex);
    visible = VisibleNumbers(song);
  }
  for (const std::unique_ptr<MidiMapping>& m : mappings) {
    // The filter is repeated here because the list may come straight from a caller rather than
    // from CopyMidiMappingList.
    if (m == nullptr || (globalOnly && m->ParentTrack != -1)) continue;
    list.push_back(ExchangeEntry(*m, globalOnly, visible));
  }
  return document;
}

// Copies the data fields one by one and leaves the trigger and value callbacks behind, so the
// copies serve for description, not for firing.
std::vector<std::unique_ptr<MidiMapping>> CopyMidiMappingList(Song* song, bool globalOnly) {
  std::vector<std::unique_ptr<MidiMapping>> copies;
  if (song == nullptr) return copies;
  MidiMappingLock lock(*song);
  copies.reserve(song->midiMappings.size());
  for (const MidiMapping* m : song->midiMappings) {
    if (m == nullptr || (globalOnly && m->ParentTrack != -1)) continue;
    auto c = std::make_unique<MidiMapping>();
    c->CtrlType = m->CtrlType;
    c->Name = m->Name;
    c->MsgType = m->MsgType;
    c->status = m->status;
    c->Note = m->Note;
    c->Channel = m->Channel;
    c->ParentTrack = m->ParentTrack;
    c->PendingVisibleTrack = m->PendingVisibleTrack;
    c->Gesture = m->Gesture;
    c->CcPressValue = m->CcPressValue;
    c->CcReleaseValue = m->CcReleaseValue;
    copies.push_back(std::move(c));
  }
  return copies;
}

json BuildMidiMapEntryJson(Song* song, const MidiMapping* m, bool withControlType, bool withTrackInfo) {
  if (m == nullptr) return nullptr;
  // The unsigned casts turn a channel of -1 into the largest 64-bit value, the spelling the parser
  // above also accepts for -1.
  json entry{{"controlName", m->Name},
             {"msgType", m->MsgType},
             {"messageKind", MidiStatusKindName(m->status)},
             {"note", static_cast<uint64_t>(m->Note)},
             {"channel", static_cast<uint64_t>(m->Channel)},
             {"gesture", m->Gesture},
             {"ccPressValue", static_cast<uint64_t>(m->CcPressValue)},
             {"ccReleaseValue", static_cast<uint64_t>(m->CcReleaseValue)},
             {"inactive", m->PendingVisibleTrack > 0}};
  if (withControlType) entry["ctrlType"] = m->CtrlType;
  if (withTrackInfo) {
    entry["parentTrackIndex"] = m->ParentTrack;
    std::string label;
    // Tested first because a waiting mapping has a negative ParentTrack and would otherwise be
    // labelled GLOBAL.
    if (m->PendingVisibleTrack > 0) {
      label = std::to_string(m->PendingVisibleTrack);
    } else if (m->ParentTrack < 0) {
      label = "GLOBAL";
    } else if (const int visible = song != nullptr ? song->get_visible_track_number(m->ParentTrack) : -1;
               visible >= 1) {
      label = std::to_string(visible);
    } else {
      // A track without a visible number shows its own name. "INTERNAL 3" remains when there is no
      // song or no track at index 3.
      label = "INTERNAL " + std::to_string(m->ParentTrack);
      if (song != nullptr) {
        std::lock_guard lock(song->structureMutex);
        if (static_cast<size_t>(m->ParentTrack) < song->tracks.size() && song->tracks[static_cast<size_t>(m->ParentTrack)]) {
          label = song->tracks[static_cast<size_t>(m->ParentTrack)]->get_name();
        }
      }
    }
    entry["displayTrackLabel"] = label;
  }
  return entry;
}

}  // namespace tw
