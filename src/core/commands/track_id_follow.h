#pragma once
// Records that outlive a command and name their track by id. Ids are list positions, so a
// delete, move or restore of a track renumbers the tracks after it; each such record also notes
// the track it was made for, and FollowRenumberedTracks gives it that track's id as it is now,
// or drops it (with a log line) once that track has left the list. Core thread.
#include <cstdint>

namespace tw {

class CoreThread;
class CoreLoop;

// Brings the deferred quantize-mode changes, the queued plug-in loads (with the plug-ins set
// aside for them), the editor auto-opens, the deferred layer acknowledgements and the followed
// arm track up to date with the track list. The loop calls it
// before each command and before the pending work of a pass, so nothing reads an id the list no
// longer gives. Cheap when nothing waits.
void FollowRenumberedTracks(CoreThread& core, CoreLoop& loop);

}  // namespace tw
