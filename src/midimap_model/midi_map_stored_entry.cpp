/*
 * Converts one mapping to and from its stored JSON object. The writer leaves out members that hold
 * their usual values, and the reader replaces missing, mistyped or out-of-range members with
 * fallbacks instead of failing. Negative numbers written as unsigned 64-bit patterns are the main
 * thing the two sides must agree on. The reader fills a mapping the caller supplies, and some of
 * its fields keep their earlier values.
 */
#include "midimap_model/midi_map_stored_entry.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "midimap_model/midi_mapping_rules.h"
#include "runtime/name_limits.h"

namespace tw {

namespace {

using json = nlohmann::json;

std::string ReadText(const json& e, const char* key) {
  const auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

json BuildMidiMapStoredEntryJson(const MidiMapping& m) {
  json e = json::object();
  e["ParentTrack"] = m.ParentTrack;
  if (m.PendingVisibleTrack > 0) e["PendingVisibleTrack"] = m.PendingVisibleTrack;
  e["Name"] = m.Name;
  e["CtrlType"] = m.CtrlType;
  e["MsgType"] = m.MsgType;
  e["MessageKind"] = MidiStatusKindName(m.status);
  e["Note"] = static_cast<uint64_t>(m.Note);
  e["Channel"] = static_cast<uint64_t>(m.Channel);
  if (m.Gesture != "legacy") e["Gesture"] = m.Gesture;
  // The pair is written whole or not at all: a press value of 100 with a release value of 0 stores
  // both, while 127 and 0 store neither.
  if (IsControllerStatus(m.status) && (m.CcPressValue != 127 || m.CcReleaseValue != 0)) {
    e["CcPressValue"] = static_cast<uint64_t>(m.CcPressValue);
    e["CcReleaseValue"] = static_cast<uint64_t>(m.CcReleaseValue);
  }
  return e;
}

int64_t ReadStoredIntInRange(const json& e, const char* key, int64_t low, int64_t high, int64_t fallback) {
  const auto it = e.find(key);
  if (it == e.end()) return fallback;
  // Tested first because the library's is_number_integer is also true for unsigned values.
  // Comparing before the cast keeps 18446744073709551615 from turning into -1 and passing a range
  // that includes it; a negative `high` admits no unsigned value.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (high < 0 || v > static_cast<uint64_t>(high)) return fallback;
    const auto s = static_cast<int64_t>(v);
    return s < low ? fallback : s;
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v < low || v > high ? fallback : v;
  }
  return fallback;
}

void ReadMidiMapStoredEntry(const json& e, MidiMapping& m) {
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
  // A name longer than an action name may be is cut, so a project saved with one still loads.
  m.Name = LimitName(ReadText(e, "Name"), NameKind::kMapping);
  m.CtrlType = ReadText(e, "CtrlType");
  m.MsgType = ReadText(e, "MsgType");
  m.setGesture(ReadText(e, "Gesture"));
  m.Note = ReadStoredIntInRange(e, "Note", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1);
  // The range reader gives -1 for anything above the signed maximum, so the unsigned value is read
  // again: 18446744073709551614 comes back as -2.
  if (const auto it = e.find("Note"); it != e.end() && it->is_number_unsigned()) {
    // A negative note was written as its unsigned 64-bit pattern.
    m.Note = static_cast<int64_t>(it->get<uint64_t>());
  }
  m.Channel = ReadStoredIntInRange(e, "Channel", 0, 15, -1);
  // Uses the channel just read, so it has to follow that line.
  m.status = MidiStatusForMessageKind(ReadText(e, "MessageKind"), m.Channel);
  const int64_t press = ReadStoredIntInRange(e, "CcPressValue", 0, 127, -1);
  const int64_t release = ReadStoredIntInRange(e, "CcReleaseValue", 0, 127, -1);
  // Both values must be present, within 0..127 and different; otherwise `m` keeps the pair it came
  // with.
  if (press >= 0 && release >= 0 && press != release) {
    m.CcPressValue = static_cast<uint8_t>(press);
    m.CcReleaseValue = static_cast<uint8_t>(release);
  }
  const int64_t pending = ReadStoredIntInRange(e, "PendingVisibleTrack", 0, kInt32Max, 0);
  m.PendingVisibleTrack = static_cast<int32_t>(pending);
  // A pending visible track overrides any stored ParentTrack with a negative placeholder: 1 gives
  // -3 and 5 gives -7, so it never meets the -1 used as the fallback below. The arithmetic is done
  // in 64 bits, and 2147483647, which would give -2147483649, is held at the 32-bit minimum.
  if (pending >= 1) {
    m.ParentTrack = static_cast<int32_t>(-pending - 2 < kInt32Min ? kInt32Min : -pending - 2);
  } else {
    m.ParentTrack = static_cast<int32_t>(ReadStoredIntInRange(e, "ParentTrack", kInt32Min, kInt32Max, -1));
  }
}

}  // namespace tw
