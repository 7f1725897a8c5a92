/*
 * Builds the texts that name mappings in conflict messages and copies the live mappings into
 * sorted records. The two list builders filter by shared button and join one label per hit; they
 * differ in scope, since the learn one judges by ParentTrack alone while the other also looks at
 * the pending number. The capture copies under one lock hold, so mappings and track slots agree,
 * and sorts after letting go.
 */
#include "session/song/midi_mapping_labels.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <tuple>

#include "midimap_model/midi_mapping_rules.h"
#include "session/song/song.h"

namespace tw {

namespace {

std::string WithGesture(std::string label, const MidiMapping& m) {
  label += ' ';
  label += m.Name;
  if (!m.Gesture.empty() && m.Gesture != "legacy") label += " (" + m.Gesture + ")";
  return label;
}

bool IsNoteOrController(const MidiMapping& m) { return IsNoteStatus(m.status) || IsControllerStatus(m.status); }

}  // namespace

std::string FormatMidiMappingConflictLabel(Song* song, const MidiMapping& m) {
  std::string scope;
  // Tested before ParentTrack, since a pending mapping has no live track to number and would
  // otherwise fall through to GLOBAL.
  if (m.PendingVisibleTrack >= 1) {
    scope = "Track " + std::to_string(m.PendingVisibleTrack) + " (inactive)";
  } else if (m.ParentTrack >= 0) {
    // A hidden track gives -1 and falls back to its raw index. With one hidden track before it, a
    // visible track at index 2 reads "Track 2"; a hidden one at index 4 reads "Track index 4".
    const int visible = song != nullptr ? song->get_visible_track_number(m.ParentTrack) : -1;
    scope = visible >= 1 ? "Track " + std::to_string(visible) : "Track index " + std::to_string(m.ParentTrack);
  } else {
    scope = "GLOBAL";
  }
  return WithGesture(std::move(scope), m);
}

std::string BuildMidiButtonConflictLabels(Song* song, const std::vector<MidiMapping*>& mappings,
                                          const MidiMapping& candidate) {
  std::string out;
  for (const MidiMapping* m : mappings) {
    // The candidate is left out by address, so an equal copy of it in the list still counts as a
    // conflict. No mapping lock is taken here: the caller keeps the list steady.
    if (m == nullptr || m == &candidate || !SharesMidiButton(candidate, *m)) continue;
    if (!out.empty()) out += " | ";
    out += FormatMidiMappingConflictLabel(song, *m);
  }
  return out;
}

std::string BuildMidiLearnConflictLabels(Song* song, const MidiMapping& learned) {
  std::string out;
  if (song == nullptr || !IsNoteOrController(learned)) return out;
  MidiMappingLock lock(*song);
  for (const MidiMapping* m : song->midiMappings) {
    if (m == &learned || !IsNoteOrController(*m) || !SharesMidiButton(learned, *m)) continue;
    std::string scope;
    if (m->ParentTrack < 0 || static_cast<size_t>(m->ParentTrack) >= song->tracks.size()) {
      scope = "GLOBAL";
    } else {
      const int visible = song->get_visible_track_number(m->ParentTrack);
      scope = visible >= 1 ? "Track " + std::to_string(visible) : "Track index " + std::to_string(m->ParentTrack);
    }
    if (!out.empty()) out += " | ";
    out += WithGesture(std::move(scope), *m);
  }
  return out;
}

bool CaptureMidiMappingSnapshot(Song* song, std::vector<MidiMappingSnapshot>& out) {
  if (song == nullptr) return false;
  // Filled apart from `out`, so that a failure halfway through the list leaves the caller's
  // snapshot as it was.
  std::vector<MidiMappingSnapshot> records;
  {
    MidiMappingLock lock(*song);
    records.reserve(song->midiMappings.size());
    for (const MidiMapping* m : song->midiMappings) {
      if (m == nullptr) return false;
      MidiMappingSnapshot s;
      // Global and pending mappings keep a null track; a pending one is told apart by its number.
      if (m->PendingVisibleTrack == 0 && m->ParentTrack >= 0) {
        if (static_cast<size_t>(m->ParentTrack) >= song->tracks.size()) return false;
        s.track = song->tracks[static_cast<size_t>(m->ParentTrack)];
        if (s.track == nullptr) return false;
      }
      s.pendingVisibleTrack = m->PendingVisibleTrack;
      s.name = m->Name;
      s.ctrlType = m->CtrlType;
      s.msgType = m->MsgType;
      s.gesture = m->Gesture;
      s.status = m->status;
      s.note = m->Note;
      s.channel = m->Channel;
      s.ccPressValue = m->CcPressValue;
      s.ccReleaseValue = m->CcReleaseValue;
      records.push_back(std::move(s));
    }
  }
  // Stable, so that mappings equal in all three keys keep their list order.
  std::stable_sort(records.begin(), records.end(), [](const MidiMappingSnapshot& a, const MidiMappingSnapshot& b) {
    if (a.track != b.track) {
      if (a.track == nullptr || b.track == nullptr) return a.track == nullptr;
      // std::less orders pointers to unrelated objects, which a plain < does not guarantee.
      return std::less<const Track*>()(a.track, b.track);
    }
    return std::tie(a.pendingVisibleTrack, a.name) < std::tie(b.pendingVisibleTrack, b.name);
  });
  out = std::move(records);
  return true;
}

}  // namespace tw
