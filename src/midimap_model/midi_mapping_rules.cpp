/*
 * Judges whether the mappings on one MIDI button can be told apart. A census starts from a default
 * MidiButtonGestureInfo, takes each mapping through AddToMidiButtonCensus() and must be closed
 * with FinishMidiButtonCensus(), because the press-and-hold rule needs the complete mask.
 * MidiMappingValidationMessage() then turns the flags into a text. The legacy conflict test works
 * apart from the census, on pairs of mappings, and covers pitch bend too.
 */
#include "midimap_model/midi_mapping_rules.h"

#include <algorithm>

namespace tw {

namespace {

// 0 for a status of no button class, else the class: 1 note, 2 controller, 3 pitch bend.
int ButtonClass(uint64_t status) {
  if (IsNoteStatus(status)) return 1;
  if (IsControllerStatus(status)) return 2;
  if (IsPitchBendStatus(status)) return 3;
  return 0;
}

}  // namespace

bool IsOnCensusButton(const MidiMapping& m, int64_t note, int64_t channel, int statusKind) {
  if (m.Note != note || m.Channel != channel) return false;
  // Drops the channel nibble, so 0x93 counts as 0x90.
  const uint64_t kind = m.status & 0xF0;
  if (statusKind == 0xB0) return kind == 0xB0;
  return kind == 0x80 || kind == 0x90;
}

void AddToMidiButtonCensus(MidiButtonGestureInfo& info, const MidiMapping& m, bool controllerClass) {
  if (m.Gesture == "legacy") {
    info.hasLegacy = true;
    // A legacy mapping adds no gesture bit, so a button with legacy mappings alone keeps an empty
    // mask and gets no message.
    return;
  }
  const uint32_t bit = MidiGestureBitFromName(m.Gesture.c_str());
  if (bit == 0) {
    info.unsupported = true;
    return;
  }
  const bool tempoTimer = IsTempoMomentaryTimerMapping(&m);
  if (m.CtrlType != "momentary" && m.CtrlType != "toggle" && !tempoTimer) {
    info.unsupported = true;
    return;
  }
  // Bit 16 is "press_hold", which is accepted for the tempo timer mappings alone.
  if (bit == 16 && !tempoTimer) {
    info.unsupported = true;
    return;
  }
  if (controllerClass) {
    // The first supported controller mapping sets the button's pair; the rest must agree.
    if (!info.ccPairTaken) {
      info.ccPairTaken = true;
      info.ccPressValue = m.CcPressValue;
      info.ccReleaseValue = m.CcReleaseValue;
    } else if (m.CcPressValue != info.ccPressValue || m.CcReleaseValue != info.ccReleaseValue) {
      info.ccPairMismatch = true;
    }
  }
  // Equal values could not tell a press from a release. This is checked for the note class as
  // well.
  if (m.CcPressValue == m.CcReleaseValue) info.ccPairMismatch = true;
  if (info.gestureMask & bit) info.duplicateGesture = true;
  info.gestureMask = static_cast<uint8_t>(info.gestureMask | bit);
}

void FinishMidiButtonCensus(MidiButtonGestureInfo& info) {
  // Mask 17 (press_hold and single) has bits on both sides of the test and is refused; 16 alone or
  // 3 passes.
  if ((info.gestureMask & 16u) && (info.gestureMask & ~16u)) info.unsupported = true;
}

MidiButtonGestureInfo CollectMappedGesturesForControl(const std::vector<MidiMapping*>& mappings, int64_t note,
                                                      int64_t channel, int statusKind) {
  MidiButtonGestureInfo info;
  const bool controller = statusKind == 0xB0;
  for (const MidiMapping* m : mappings) {
    if (m != nullptr && IsOnCensusButton(*m, note, channel, statusKind)) AddToMidiButtonCensus(info, *m, controller);
  }
  FinishMidiButtonCensus(info);
  return info;
}

const char* MidiMappingValidationMessage(const MidiButtonGestureInfo& g) {
  if (g.gestureMask == 0 && !g.unsupported) return nullptr;
  // The order decides which text is shown when several rules are broken. The press-and-hold test
  // must stand before the general one, because closing the census marks that case unsupported too.
  if (g.hasLegacy) return "Legacy and explicit gestures cannot share the same MIDI button";
  if (g.duplicateGesture) return "Two actions cannot use the same gesture on one MIDI button";
  if (g.ccPairMismatch) return "CC press/release values differ for this MIDI button";
  if ((g.gestureMask & 16u) && (g.gestureMask & ~16u)) return "Press & Hold cannot share a MIDI button with other gestures";
  if (g.unsupported) return "This MIDI button contains an unsupported gesture or control type";
  return nullptr;
}

bool SharesMidiButton(const MidiMapping& candidate, const MidiMapping& other) {
  const int cls = ButtonClass(candidate.status);
  return cls != 0 && cls == ButtonClass(other.status) && other.Note == candidate.Note &&
         other.Channel == candidate.Channel;
}

const MidiMapping* FindLegacyGestureConflict(const std::vector<MidiMapping*>& mappings, const MidiMapping& candidate) {
  if (ButtonClass(candidate.status) == 0) return nullptr;
  const bool pitchBend = IsPitchBendStatus(candidate.status);
  const bool candidateLegacy = candidate.Gesture == "legacy";
  for (const MidiMapping* other : mappings) {
    // The candidate is skipped by address, so it may already be in the list it is tested against.
    if (other == nullptr || other == &candidate || !SharesMidiButton(candidate, *other)) continue;
    // On pitch bend any second mapping of the same direction and channel conflicts, whatever the
    // gestures are.
    if (pitchBend || candidateLegacy || other->Gesture == "legacy") return other;
  }
  return nullptr;
}

uint8_t MidiStatusForMessageKind(const std::string& kind, int64_t channel) {
  // A channel of -1 becomes 0, so "note" gives 0x90; channel 20 becomes 15 and gives 0x9F.
  const auto ch = static_cast<uint8_t>(std::clamp<int64_t>(channel, 0, 15));
  if (kind == "note") return static_cast<uint8_t>(0x90 | ch);
  if (kind == "cc") return static_cast<uint8_t>(0xB0 | ch);
  if (kind == "pitchbend") return static_cast<uint8_t>(0xE0 | ch);
  return 0;
}

bool IsExpressionMidiAction(const std::string& name) {
  return name == "GAIN" || name == "PAN" || name == "VOLUME" || name == "SONG_BPM" || name == "METRO_SPEED" ||
         name == "SEND_A" || name == "SEND_B" || name == "SEND_C" || name == "SEND_D";
}

bool IsKnownMidiControlType(const std::string& type) {
  return type == "momentary" || type == "toggle" || type == "momentary_timer" || type == "expression";
}

bool IsKnownMidiMessageType(const std::string& type) {
  return type == "std" || type == "note" || type == "cc" || type == "pitchbend";
}

}  // namespace tw
