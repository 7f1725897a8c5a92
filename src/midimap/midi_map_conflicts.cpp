/*
 * Decides whether mappings that answer to the same MIDI button can be told apart. Two tests run in
 * a fixed order: a legacy test, where one mapping rules out company on the button, then a census
 * that tallies gestures and CC press/release values. The two validators build a working list and
 * return a message, empty for acceptance. The import pass instead groups accepted mappings by
 * button, so an offer looks at one group.
 */
#include "midimap/midi_map_conflicts.h"

#include "midimap_model/midi_mapping_rules.h"
#include "session/song/midi_mapping_labels.h"
#include "session/song/song.h"

namespace tw {

namespace {

// 0 no button, 1 note, 2 controller, 3 pitch bend.
int ButtonClassOf(const MidiMapping& m) {
  if (IsNoteStatus(m.status)) return 1;
  if (IsControllerStatus(m.status)) return 2;
  if (IsPitchBendStatus(m.status)) return 3;
  return 0;
}

// The tally for one button. press and release mean nothing until pairTaken is set; from then on
// they hold the first supported controller mapping's pair, which later ones must match.
struct Census {
  uint32_t mask = 0;
  bool duplicate = false;
  bool pairMismatch = false;
  bool unsupported = false;
  bool pairTaken = false;
  uint8_t press = 127;
  uint8_t release = 0;
};

// Bit 16 is accepted just for a tempo timer mapping; on another action it counts as unsupported.
bool SupportedGesture(const MidiMapping& m) {
  const uint32_t bit = MidiGestureBitFromName(m.Gesture.c_str());
  if (bit == 0 || !IsMomentaryOrToggleGesture(&m)) return false;
  return bit != 16 || IsTempoMomentaryTimerMapping(&m);
}

// A legacy mapping leaves the tally untouched, and an unsupported one returns before its bit or CC
// pair is recorded.
void AddToCensus(Census& c, const MidiMapping& m, bool controller) {
  if (m.Gesture == "legacy") return;
  if (!SupportedGesture(m)) {
    c.unsupported = true;
    return;
  }
  if (controller) {
    if (!c.pairTaken) {
      c.pairTaken = true;
      c.press = m.CcPressValue;
      c.release = m.CcReleaseValue;
    } else if (m.CcPressValue != c.press || m.CcReleaseValue != c.release) {
      c.pairMismatch = true;
    }
    if (m.CcPressValue == m.CcReleaseValue) c.pairMismatch = true;
  }
  const uint32_t bit = MidiGestureBitFromName(m.Gesture.c_str());
  // The mask is tested before the bit joins it: a bit of 2 meeting a mask of 3 is a duplicate,
  // while meeting 1 it gives 3.
  if (c.mask & bit) c.duplicate = true;
  c.mask |= bit;
}

// The census text of steps 6 to 8, or null when the census passes.
const char* CensusText(Census c) {
  if ((c.mask & 16u) && (c.mask & ~16u)) c.unsupported = true;
  if (c.mask == 0 && !c.unsupported) return nullptr;
  if (c.duplicate) return "Two actions cannot use the same gesture on one MIDI button";
  if (c.pairMismatch) return "CC press/release values differ for this MIDI button";
  // Has to come before the unsupported text, because the same mix (say 16 + 1 = 17) also set that
  // flag above and would otherwise get the vaguer message.
  if ((c.mask & 16u) && (c.mask & ~16u)) return "Press & Hold cannot share a MIDI button with other gestures";
  if (c.unsupported) return "This MIDI button contains an unsupported gesture or control type";
  return nullptr;
}

const char* ButtonCensusText(const std::vector<MidiMapping*>& working, const MidiMapping& candidate) {
  Census c;
  const bool controller = IsControllerStatus(candidate.status);
  for (const MidiMapping* m : working) {
    if (m == &candidate || (m != nullptr && SharesMidiButton(candidate, *m))) AddToCensus(c, *m, controller);
  }
  return CensusText(c);
}

std::string WithLabels(const std::string& text, const std::string& labels) {
  return labels.empty() ? text : text + ": " + labels;
}

bool LegacyConflictWith(const MidiMapping& candidate, const MidiMapping& other) {
  return IsPitchBendStatus(candidate.status) || candidate.Gesture == "legacy" || other.Gesture == "legacy";
}

}  // namespace

std::string ValidateMidiMapConflicts(Song* song, const MidiMapping* replaced, const MidiMapping& candidate) {
  if (ButtonClassOf(candidate) == 0) return {};
  std::vector<MidiMapping*> working;
  if (song != nullptr) {
    MidiMappingLock lock(*song);
    working.reserve(song->midiMappings.size() + 1);
    for (MidiMapping* m : song->midiMappings) working.push_back(m == replaced ? const_cast<MidiMapping*>(&candidate) : m);
  }
  // If the replaced mapping has left the list, the swap above found nothing, so the candidate is
  // appended to be counted with its neighbours.
  if (replaced == nullptr || std::find(working.begin(), working.end(), &candidate) == working.end()) {
    working.push_back(const_cast<MidiMapping*>(&candidate));
  }
  const std::string labels = BuildMidiButtonConflictLabels(song, working, candidate);
  if (FindLegacyGestureConflict(working, candidate) != nullptr) return "MIDI input already mapped to " + labels;
  // Pitch bend has no gesture census; the legacy test alone decides.
  if (IsPitchBendStatus(candidate.status)) return {};
  if (const char* text = ButtonCensusText(working, candidate)) return WithLabels(text, labels);
  return {};
}

std::string ValidateMidiMapConflicts(Song* song, const std::vector<MidiMapping*>& accepted, bool globalOnly) {
  std::vector<MidiMapping*> working;
  if (globalOnly && song != nullptr) {
    MidiMappingLock lock(*song);
    for (MidiMapping* m : song->midiMappings) {
      if (m != nullptr && m->ParentTrack != -1) working.push_back(m);
    }
  }
  working.insert(working.end(), accepted.begin(), accepted.end());
  for (size_t i = 0; i < working.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (working[i]->ParentTrack == working[j]->ParentTrack && working[i]->Name == working[j]->Name) {
        return "duplicate mapping action '" + working[i]->Name + "' on track index " +
               std::to_string(working[i]->ParentTrack);
      }
    }
  }
  // Only the accepted mappings are judged; the kept ones take part as neighbours. The list must
  // hold no null, since its entries are dereferenced.
  for (const MidiMapping* k : accepted) {
    if (FindLegacyGestureConflict(working, *k) != nullptr) {
      return "mapping " + k->Name + ": MIDI input already mapped to " + BuildMidiButtonConflictLabels(song, working, *k);
    }
    if (IsNoteStatus(k->status) || IsControllerStatus(k->status)) {
      if (const char* text = ButtonCensusText(working, *k)) {
        return "mapping " + k->Name + ": " + WithLabels(text, BuildMidiButtonConflictLabels(song, working, *k));
      }
    }
  }
  return {};
}

MidiMapImportConflictPass::MidiMapImportConflictPass(const std::vector<MidiMapping*>& kept) {
  for (MidiMapping* m : kept) {
    if (m == nullptr) continue;
    // A failed insert means two kept mappings share a track and name, which makes offer() refuse
    // from then on.
    if (!actions_.emplace(m->ParentTrack, m->Name).second) keptDuplicate_ = true;
    if (const int cls = ButtonClassOf(*m); cls != 0) buttons_[ButtonKey{cls, m->Note, m->Channel}].push_back({m, false});
  }
}

bool MidiMapImportConflictPass::offer(MidiMapping* mapping) {
  // A duplicate among the kept mappings refuses every imported one, as the literal check does.
  if (keptDuplicate_ || actions_.count({mapping->ParentTrack, mapping->Name}) != 0) return false;
  const int cls = ButtonClassOf(*mapping);
  if (cls != 0) {
    const std::vector<OnButton>& existing = buttons_[ButtonKey{cls, mapping->Note, mapping->Channel}];
    // The test runs on a trial copy, so a refusal leaves the stored group as it was.
    std::vector<OnButton> onButton = existing;
    onButton.push_back({mapping, true});
    // Only the imported mappings on this button are checked; the kept ones are checked by no one.
    for (const OnButton& k : onButton) {
      if (!k.imported) continue;
      for (const OnButton& other : onButton) {
        if (other.mapping != k.mapping && LegacyConflictWith(*k.mapping, *other.mapping)) return false;
      }
    }
    if (cls != 3) {
      bool anyImported = false;
      Census c;
      for (const OnButton& k : onButton) {
        anyImported = anyImported || k.imported;
        AddToCensus(c, *k.mapping, cls == 2);
      }
      if (anyImported && CensusText(c) != nullptr) return false;
    }
    // Recorded only after both tests have passed, so a refused mapping cannot block a later one.
    buttons_[ButtonKey{cls, mapping->Note, mapping->Channel}].push_back({mapping, true});
  }
  actions_.emplace(mapping->ParentTrack, mapping->Name);
  return true;
}

}  // namespace tw
