#pragma once
// Track ids and default names for new tracks. Caller holds the Song's structure mutex; core
// thread.
#include <cstdint>

namespace tw {

class Song;
class Track;

// One more than the largest id of the tracks that are not Return tracks (0 when there are none),
// moved on past any id a track already holds: a Return track may own that number.
int32_t NextFreeTrackId(const Song& song);

// Record-monitor tracks (type 2, or the record-monitor flag) form one naming family; every
// other track the other.
bool IsRecordMonitorFamily(const Track& track);

// The 1-based position of `track` among the tracks of its family in list order, Return tracks
// skipped; the family's size when the track is not in the list (at least 1).
int TrackOrdinalForDefaultName(const Song& song, const Track* track, bool rmFamily);

// Makes `track` a new MIDI track's cells: the kind with its note tables, and every layer slot
// free, stopped and unnamed. Walks every slot of every cell: the UI thread does it for a track it
// builds ahead (which no song holds yet), and the core thread only for a track it makes itself.
void PrepareNewMidiTrackCells(Track& track);

}  // namespace tw
