/*
 * Brings waiting records back in line with the track list after it has changed. A record's track
 * pointer is its identity and its id is only derived: CurrentId looks the pointer up in the list,
 * and the Follow functions then keep, renumber or drop the record. FollowRenumberedTracks is the
 * entry point and holds the song's structureMutex across all five passes, since the helpers read
 * the list without locking.
 */
#include "core/commands/track_id_follow.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "core/commands/track_quantize_mode_commit.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/plugin_work/plugin_snapshot_files.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

// The id `track` has in the list now; -1 once it left the list.
int32_t CurrentId(const Song& song, const Track* track) {
  // The pointer is compared with the list entries and not followed itself, so it may belong to a
  // track that has left the list. A null entry also gives -1.
  const auto it = std::find(song.tracks.begin(), song.tracks.end(), track);
  return it == song.tracks.end() || !*it ? -1 : (*it)->id;
}

void FollowQuantizeModeChanges(Song& song, CoreLoop& loop) {
  std::vector<PendingQuantizeModeChange>& pending = loop.pendingQuantizeModeChanges();
  // The index moves on only when a record stays. If B is erased from A, B, C at index 1, C moves
  // to index 1 and is looked at next.
  for (size_t i = 0; i < pending.size();) {
    PendingQuantizeModeChange& change = pending[i];
    if (!change.track) {
      ++i;
      continue;
    }
    const int32_t now = CurrentId(song, change.track);
    if (now < 0) {
      TW_LOG(2, 2) << "[DIAG] TrackQModeDropped reason=track_gone trackId=" << change.trackId << " to=" << change.mode
                   << '\n';
      // Must come before the erase, because change refers to the element that the erase
      // overwrites.
      ReleasePreparedQModeGrowth(&song, change.growth);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (now != change.trackId) {
      TW_LOG(2, 2) << "[DIAG] TrackQModeFollowsTrack from=" << change.trackId << " to=" << now << '\n';
      change.trackId = now;
    }
    ++i;
  }
}

void FollowPluginLoads(CoreThread& core, Song& song) {
  std::vector<PendingPluginLoad>& loads = core.pendingPluginLoads;
  for (size_t i = 0; i < loads.size();) {
    PendingPluginLoad& load = loads[i];
    if (load.trackId < 0 || !load.track) {
      ++i;
      continue;
    }
    const int32_t now = CurrentId(song, load.track);
    if (now < 0) {
      TW_LOG(1, 1) << "[DIAG] PendingPluginLoadDropped reason=track_gone trackId=" << load.trackId
                   << " slot=" << load.slot << " path=" << load.path << '\n';
      // Moved out first: the erase ends the use of load, while the cleanup still needs its id,
      // slot and snapshot path.
      PendingPluginLoad gone = std::move(load);
      loads.erase(loads.begin() + static_cast<std::ptrdiff_t>(i));
      CleanupPendingPluginSnapshotFile_(gone.trackId, gone.slot, gone.snapshotPath, gone.deleteSnapshotAfter);
      // Called after the erase, when the list already has its new length.
      core.storePendingPluginLoadCount_();
      continue;
    }
    if (now != load.trackId) {
      TW_LOG(2, 2) << "[DIAG] PendingPluginLoadFollowsTrack from=" << load.trackId << " to=" << now
                   << " slot=" << load.slot << '\n';
      load.trackId = now;
    }
    ++i;
  }
}

void FollowArmTrack(CoreThread& core, Song& song) {
  FollowArmSelection& f = core.followArmSelection;
  if (f.trackId < 0 || !f.track) return;
  const int32_t now = CurrentId(song, f.track);
  if (now == f.trackId) return;
  if (now < 0) {
    TW_LOG(2, 2) << "[DIAG] ArmFollowDropped reason=track_gone trackId=" << f.trackId << '\n';
    // The old id is still in f here, so the core is told to forget the track under the id it was
    // noted with.
    core.forgetArmFollowTrack_(f.trackId);
    return;
  }
  TW_LOG(2, 2) << "[DIAG] ArmFollowFollowsTrack from=" << f.trackId << " to=" << now << '\n';
  // What is noted belongs to the followed track, whatever its id.
  f.trackId = now;
}

void FollowPluginGuiOpens(CoreThread& core, Song& song) {
  std::vector<PendingPluginGuiOpen>& opens = core.pendingPluginGuiOpens;
  for (size_t i = 0; i < opens.size();) {
    PendingPluginGuiOpen& open = opens[i];
    if (!open.track) {
      ++i;
      continue;
    }
    const int32_t now = CurrentId(song, open.track);
    if (now < 0) {
      TW_LOG(2, 2) << "[DIAG] PluginGuiOpenDropped reason=track_gone trackId=" << open.trackId
                   << " slot=" << open.slot << '\n';
      opens.erase(opens.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (now != open.trackId) {
      TW_LOG(2, 2) << "[DIAG] PluginGuiOpenFollowsTrack from=" << open.trackId << " to=" << now
                   << " slot=" << open.slot << '\n';
      open.trackId = now;
    }
    ++i;
  }
}

// Unlike the other lists, nothing is erased here, because the request still has to be answered. A
// record marked trackGone is skipped by later passes and keeps its last id.
void FollowLayerPhaseAcks(CoreThread& core, Song& song) {
  for (PendingLayerPlaybackPhaseAck& ack : core.pendingLayerPlaybackPhaseAcks) {
    if (!ack.track || ack.trackGone) continue;
    const int32_t now = CurrentId(song, ack.track);
    if (now < 0) {
      // Answered as unavailable in the next flush, under the id the request named.
      ack.trackGone = true;
      ack.track = nullptr;
    } else {
      ack.trackId = now;
    }
  }
}

}  // namespace

void FollowRenumberedTracks(CoreThread& core, CoreLoop& loop) {
  Song* song = core.song();
  if (!song) return;
  // Tested before locking, so a pass with nothing waiting does not touch the mutex. A negative
  // followArmSelection.trackId means that no track is followed.
  if (loop.pendingQuantizeModeChanges().empty() && core.pendingPluginLoads.empty() &&
      core.pendingPluginGuiOpens.empty() && core.pendingLayerPlaybackPhaseAcks.empty() &&
      core.followArmSelection.trackId < 0) {
    return;
  }
  std::lock_guard lock(song->structureMutex);
  FollowQuantizeModeChanges(*song, loop);
  FollowPluginLoads(core, *song);
  FollowPluginGuiOpens(core, *song);
  FollowLayerPhaseAcks(core, *song);
  FollowArmTrack(core, *song);
}

}  // namespace tw
