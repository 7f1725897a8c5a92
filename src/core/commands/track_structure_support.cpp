/*
 * Scans the song's track list to pick an id and a default-name number for a new track, and readies
 * a MIDI track's cells. Nothing here takes a lock, so the caller keeps the list still during a
 * scan.
 */
#include "core/commands/track_structure_support.h"

#include <algorithm>

#include "records/session_modes.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

bool IdInUse(const Song& song, int32_t id) {
  return std::any_of(song.tracks.begin(), song.tracks.end(), [id](const Track* t) { return t && t->id == id; });
}

}  // namespace

int32_t NextFreeTrackId(const Song& song) {
  int32_t next = 0;
  for (const Track* t : song.tracks) {
    // With ids 0, 1 and 4 on ordinary tracks this ends at 5; if a Return track holds 5, the loop
    // below moves on to 6.
    if (t && !t->is_return_track()) next = std::max(next, t->id + 1);
  }
  while (IdInUse(song, next)) ++next;
  return next;
}

bool IsRecordMonitorFamily(const Track& track) {
  return track.type.load() == TrackType::kRecordMonitor || track.is_record_monitor();
}

void PrepareNewMidiTrackCells(Track& track) {
  track.set_type(TrackType::kMidi);
  for (Scene* cell : track.scenes) {
    if (!cell) continue;
    for (Layer* l : cell->layers) {
      if (!l) continue;
      l->Id = -1;
      l->playing = false;
      l->recording = false;
      l->slotFree = true;
    }
  }
}

int TrackOrdinalForDefaultName(const Song& song, const Track* track, bool rmFamily) {
  int count = 0;
  for (const Track* t : song.tracks) {
    if (!t || t->is_return_track() || IsRecordMonitorFamily(*t) != rmFamily) continue;
    ++count;
    if (t == track) return count;
  }
  return std::max(count, 1);
}

}  // namespace tw
