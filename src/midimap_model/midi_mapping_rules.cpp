#include "midimap_model/midi_mapping_rules.h"

#include <algorithm>
#include <string>

namespace tw {

namespace {
bool TakesPartInLegacyTest(int kind) { return kind == 0x80 || kind == 0x90 || kind == 0xB0 || kind == 0xE0; }
bool IsNoteKind(int kind) { return kind == 0x80 || kind == 0x90; }
}  // namespace

const MidiMapping* FindLegacyGestureConflict(const std::vector<MidiMapping*>& mappings, const MidiMapping& mapping) {
  const int kind = mapping.status & 0xF0;
  if (!TakesPartInLegacyTest(kind)) return nullptr;
  for (const MidiMapping* other : mappings) {
    if (!other || other == &mapping) continue;
    const int otherKind = other->status & 0xF0;
    if (!TakesPartInLegacyTest(otherKind)) continue;
    if (other->number != mapping.number || other->channel != mapping.channel) continue;
    const bool sameKind = IsNoteKind(kind) ? IsNoteKind(otherKind) : otherKind == kind;
    if (!sameKind) continue;
    if (otherKind == 0xE0) return other;
    if (other->Gesture == "legacy" || mapping.Gesture == "legacy") return other;
  }
  return nullptr;
}

const char* MidiMappingValidationMessage(const MappedGestures& g) {
  if (g.legacyMapping && g.mask != 0) return "Legacy and explicit gestures cannot share the same MIDI button";
  if (g.duplicateGesture) return "Two actions cannot use the same gesture on one MIDI button";
  if (g.ccValueConflict) return "CC press/release values differ for this MIDI button";
  if ((g.mask & 16u) != 0 && (g.mask & ~16u) != 0) return "Press & Hold cannot share a MIDI button with other gestures";
  if (g.unservedMapping) return "This MIDI button contains an unsupported gesture or control type";
  return nullptr;
}

uint8_t MidiStatusForMessageKind(const std::string& kind, int channel) {
  const auto ch = static_cast<uint8_t>(std::clamp(channel, 0, 15));
  if (kind == "pitchbend") return static_cast<uint8_t>(0xE0 | ch);
  if (kind == "cc") return static_cast<uint8_t>(0xB0 | ch);
  if (kind == "note") return static_cast<uint8_t>(0x90 | ch);
  return 0;
}

}  // namespace tw
