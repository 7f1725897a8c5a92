#include "midimap_model/midi_mapping.h"

namespace tw {

void MidiMapping::setGesture(const std::string& gesture) {
  if (gesture == "single" || gesture == "double" || gesture == "long" || gesture == "triple" ||
      gesture == "press_hold") {
    Gesture = gesture;
  } else {
    Gesture = "legacy";
  }
}

void MidiMapping::execute() { ++executions; }

void MidiMapping::tick(uint64_t nowMicros) { lastTickMicros = nowMicros; }

void MidiMapping::setParentTrack(int parentTrack) {
  ParentTrack = parentTrack;
  resolvedTrackCached = 0;
  resolvedActionCached = 0;
}

bool IsTempoMomentaryTimerMapping(const MidiMapping* m) {
  return m && m->CtrlType == "momentary_timer" && (m->Name == "INC_BPM" || m->Name == "DEC_BPM");
}

bool IsMomentaryOrToggleGesture(const MidiMapping* m) {
  return m && (m->CtrlType == "momentary" || m->CtrlType == "toggle" || IsTempoMomentaryTimerMapping(m));
}

namespace {
uint32_t GestureBit(const std::string& g) {
  if (g == "single") return 1;
  if (g == "double") return 2;
  if (g == "long") return 4;
  if (g == "triple") return 8;
  if (g == "press_hold") return 16;
  return 0;
}

bool SameKind(const MidiMapping* m, int statusNibble) {
  if (m->status == 0) return true;
  const int kind = m->status & 0xF0;
  if (kind < 0xA0 && statusNibble < 0xA0) return true;
  return kind == statusNibble;
}
}  // namespace

MappedGestures CollectMappedGesturesForControl(const std::vector<MidiMapping*>& mappings, int number, int channel,
                                               int statusNibble, int /*device*/) {
  MappedGestures out;
  int press = -1, release = -1;
  for (const MidiMapping* m : mappings) {
    if (!m || m->number != number || m->channel != channel || !SameKind(m, statusNibble)) continue;
    const uint32_t bit = GestureBit(m->Gesture);
    if (bit == 0) {
      out.legacyMapping = true;
      continue;
    }
    if (!IsMomentaryOrToggleGesture(m)) out.unservedMapping = true;
    if (out.mask & bit) out.duplicateGesture = true;
    out.mask |= bit;
    if ((m->status & 0xF0) == 0xB0) {
      if (press >= 0 && (press != m->CcPressValue || release != m->CcReleaseValue)) out.ccValueConflict = true;
      press = m->CcPressValue;
      release = m->CcReleaseValue;
    }
  }
  return out;
}

const char* MidiGestureName(int code) {
  switch (code) {
    case 0:
      return "single";
    case 1:
      return "double";
    case 2:
      return "long";
    case 3:
      return "triple";
    default:
      return "";
  }
}

}  // namespace tw
