/*
 * Turns mapping snapshots back into live mapping objects and checks whether the live list equals a
 * snapshot. The builder resolves each record against the current track list, and the kit wraps its
 * result with a button index and the track list generation it was resolved under. The comparison
 * sorts positions instead of mappings, so the live list keeps its order. Its key order must stay
 * the same as the one the capture sorts by, or equal lists would compare as different.
 */
#include "session/song/midi_mapping_restore.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>

#include "session/song/song.h"

namespace tw {
namespace {

// The track a live mapping names, as a snapshot of it would hold it (null for a global or pending
// mapping); false when it names a slot outside the list or an empty one.
bool SnapshotTrack(const Song& song, const MidiMapping& m, const Track*& track) {
  track = nullptr;
  // A pending mapping counts as trackless whatever its ParentTrack holds, just as the capture
  // records it.
  if (m.PendingVisibleTrack != 0 || m.ParentTrack < 0) return true;
  if (static_cast<size_t>(m.ParentTrack) >= song.tracks.size()) return false;
  track = song.tracks[static_cast<size_t>(m.ParentTrack)];
  return track != nullptr;
}

// The snapshot's order: by track identity (none first), then pending number, then name.
bool KeyLess(const Track* ta, int32_t pa, const std::string& na, const Track* tb, int32_t pb, const std::string& nb) {
  if (ta != tb) {
    if (ta == nullptr || tb == nullptr) return ta == nullptr;
    return std::less<const Track*>()(ta, tb);
  }
  return std::tie(pa, na) < std::tie(pb, nb);
}

bool SameAsSnapshot(const MidiMapping& m, const Track* track, const MidiMappingSnapshot& s) {
  return track == s.track && m.PendingVisibleTrack == s.pendingVisibleTrack && m.Name == s.name &&
         m.CtrlType == s.ctrlType && m.MsgType == s.msgType && m.Gesture == s.gesture && m.status == s.status &&
         m.Note == s.note && m.Channel == s.channel && m.CcPressValue == s.ccPressValue &&
         m.CcReleaseValue == s.ccReleaseValue;
}

}  // namespace

void BuildMidiMappingsFromSnapshots(Song& song, const std::vector<MidiMappingSnapshot>& table,
                                    std::vector<MidiMapping*>& out) {
  MidiMappingLock lock(song);
  for (const MidiMappingSnapshot& s : table) {
    auto m = std::make_unique<MidiMapping>();
    int parent = -1;
    int pending = 0;
    if (s.track) {
      // Found by identity, not by index, so the mapping follows a track that has moved; when the
      // track is gone, parent stays -1.
      const auto it = std::find(song.tracks.begin(), song.tracks.end(), s.track);
      if (it != song.tracks.end()) parent = static_cast<int>(it - song.tracks.begin());
    } else if (s.pendingVisibleTrack >= 1) {
      // Pending number 3 gives -5, and the result is at most -3, so it never equals the -1 of a
      // global mapping. If a track now has visible number 3, the loop below replaces it with that
      // track's index and clears the pending number.
      parent = -s.pendingVisibleTrack - 2;
      pending = s.pendingVisibleTrack;
      for (size_t i = 0; i < song.tracks.size(); ++i) {
        if (song.get_visible_track_number(static_cast<int>(i)) == s.pendingVisibleTrack) {
          parent = static_cast<int>(i);
          pending = 0;
          break;
        }
      }
    }
    m->ParentTrack = parent;
    m->PendingVisibleTrack = pending;
    m->CtrlType = s.ctrlType;
    m->MsgType = s.msgType;
    m->setGesture(s.gesture);
    m->status = s.status;
    m->Note = s.note;
    m->Channel = s.channel;
    m->CcPressValue = s.ccPressValue;
    m->CcReleaseValue = s.ccReleaseValue;
    // Comes after the parent and pending fields are set, because the action is bound for the scope
    // they give.
    song.update_midi_control_name(m.get(), s.name);
    out.push_back(m.release());
  }
}

std::unique_ptr<MidiMappingHistoryKit> PrepareMidiMappingHistoryKit(Song& song,
                                                                    const std::vector<MidiMappingSnapshot>& restore,
                                                                    size_t expectedCount) {
  auto kit = std::make_unique<MidiMappingHistoryKit>();
  // Held across the whole build, with the builder taking it again inside, so that the mappings and
  // the generation read below belong to the same track list.
  MidiMappingLock lock(song);
  kit->mappings.reserve(restore.size());
  BuildMidiMappingsFromSnapshots(song, restore, kit->mappings);
  kit->trackListGeneration = song.trackListGeneration.load(std::memory_order_acquire);
  // No live generation is 0: the core carries the index to the generation the swap makes.
  kit->index.rebuild(kit->mappings, 0);
  kit->indexGeneration = 0;
  // Sized for the larger side: restoring 3 mappings while 8 are expected live reserves 8, enough
  // for the comparison to sort without allocating.
  kit->orderRoom.reserve(std::max(restore.size(), expectedCount));
  return kit;
}

bool MidiMappingsMatchSnapshot(Song& song, const std::vector<MidiMappingSnapshot>& expected,
                               std::vector<uint32_t>& order) {
  const std::vector<MidiMapping*>& live = song.midiMappings;
  // Equal sizes also keep expected[k] in range in the last loop.
  if (live.size() != expected.size()) return false;
  order.clear();
  for (size_t i = 0; i < live.size(); ++i) {
    const Track* track = nullptr;
    // Every track is checked here first, so the sort and the last loop can ignore SnapshotTrack's
    // result.
    if (live[i] == nullptr || !SnapshotTrack(song, *live[i], track)) return false;
    order.push_back(static_cast<uint32_t>(i));
  }
  // Sorted by the snapshot's key and then by list position: the stable order the snapshot has.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const MidiMapping& ma = *live[a];
    const MidiMapping& mb = *live[b];
    const Track* ta = nullptr;
    const Track* tb = nullptr;
    SnapshotTrack(song, ma, ta);
    SnapshotTrack(song, mb, tb);
    if (KeyLess(ta, ma.PendingVisibleTrack, ma.Name, tb, mb.PendingVisibleTrack, mb.Name)) return true;
    if (KeyLess(tb, mb.PendingVisibleTrack, mb.Name, ta, ma.PendingVisibleTrack, ma.Name)) return false;
    // Position breaks ties, giving a stable result from std::sort without the buffer
    // std::stable_sort may allocate. Live names B, A, B on one track give the order 1, 0, 2.
    return a < b;
  });
  for (size_t k = 0; k < order.size(); ++k) {
    const MidiMapping& m = *live[order[k]];
    const Track* track = nullptr;
    SnapshotTrack(song, m, track);
    if (!SameAsSnapshot(m, track, expected[k])) return false;
  }
  return true;
}

}  // namespace tw
