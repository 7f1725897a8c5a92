#pragma once
// The commit of a track's quantize-mode change. A mode whose cells need bigger layer pools
// adopts pools built ahead on the UI thread (the growth track of a prepared payload), so the
// core never allocates a pool itself. A change on a busy track waits in the loop until the
// track is idle. Core thread.
#include <cstdint>
#include <memory>

#include "bus/prepared_track_payload.h"

namespace tw {

class CoreThread;
class CoreLoop;
class Song;
class Track;

// One quantize-mode change: the track, the mode asked for and the prepared growth holder.
struct QuantizeModeCommit {
  int32_t trackId = -1;
  const Track* track = nullptr;  // set when the change waits: the track trackId names then
  int32_t mode = 0;
  std::shared_ptr<ui_cmd::PreparedTrackPayload> growth;
};

// Recording, triggered for recording or playing, or waiting for a record scene.
bool IsTrackLaunchBusy(const Track& track);

// Hands the holder's growth track (if any) to the song's removed-tracks list and empties the
// holder; without a song the holder alone frees it.
void ReleasePreparedQModeGrowth(Song* song, std::shared_ptr<ui_cmd::PreparedTrackPayload>& holder);

// Applies the change, or with `allowDefer` stores it in the loop's pending list while the track
// is busy. True when applied or deferred; false (holder released, mode unchanged) for no song,
// an unknown or Return track, a busy track without `allowDefer`, or pools that cannot grow.
bool CommitTrackQuantizeModeCore(CoreThread& core, CoreLoop& loop, QuantizeModeCommit commit, bool allowDefer);

}  // namespace tw
