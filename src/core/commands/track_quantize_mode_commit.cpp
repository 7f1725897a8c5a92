/*
 * Commits a track's quantize mode on the core thread, using layer pools prepared beforehand when
 * the new mode needs larger ones. A commit resolves the track, clamps the mode and then returns
 * early, waits in the loop's pending list, or applies. Applying grows the pools, sets the mode,
 * requests warp renders and records the change, in that order. The prepared growth track is handed
 * to the song once the pools are dealt with, or earlier if the change turns out not to need it.
 */
#include "core/commands/track_quantize_mode_commit.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "runtime/log.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/warp_state_commands.h"
#include "core/history/session_history_recorder.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// Swaps in the growth track's bigger pools; false (logged, nothing adopted) when the growth
// track is missing or of the wrong shape, or a swap fails.
bool GrowPools(Track& track, int32_t oldMode, int32_t mode, const std::shared_ptr<ui_cmd::PreparedTrackPayload>& holder) {
  const uint64_t current = track.layerPoolSize;
  const uint64_t desired = Scene::pool_size_for_mode(mode);
  // Pools never shrink here: a mode needing fewer layers keeps the larger pool and needs no growth
  // track.
  if (current >= desired) return true;
  const Track* growth = holder ? holder->track : nullptr;
  if (!growth || growth->quantizeMode != mode || growth->scenes.size() != track.scenes.size()) {
    TW_LOG(1, 1) << "[DIAG] TrackQModeCommitRejected reason=missing_or_stale_growth trackId=" << track.id
                 << " from=" << oldMode << " to=" << mode << " currentPool=" << current << " desiredPool=" << desired
                 << '\n';
    return false;
  }
  // Checks every prepared cell before the first swap, so a wrongly shaped growth track is refused
  // while the live cells are still untouched.
  for (size_t i = 0; i < growth->scenes.size(); ++i) {
    const Scene* cell = growth->scenes[i];
    if (!cell || cell->layers.size() < desired) {
      TW_LOG(1, 1) << "[DIAG] TrackQModeCommitRejected reason=scene_shape trackId=" << track.id << " scene=" << i << '\n';
      return false;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t j = 0; j < track.scenes.size(); ++j) {
    Scene* cell = track.scenes[j];
    // A cell that already has enough layers keeps its pool, so its prepared counterpart goes
    // unused.
    if (cell && cell->layers.size() >= desired) continue;
    if (!cell || !cell->swap_layer_pool(holder->track->scenes[j], desired)) {
      TW_LOG(1, 1) << "[DIAG] TrackQModeCommitRejected reason=adopt_failed trackId=" << track.id << " scene=" << j
                   << '\n';
      return false;
    }
  }
  // Raised only once every cell has the desired size, because the early return above trusts this
  // number for the whole track.
  track.layerPoolSize = desired;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  TW_LOG(1, 1) << "[DIAG] TrackQModePoolGrowthCommitted trackId=" << track.id << " fromPool=" << current
               << " toPool=" << desired << " commitUs=" << us.count() << '\n';
  return true;
}

}  // namespace

bool IsTrackLaunchBusy(const Track& track) {
  return track.isRecording.load() || track.isTriggeredForRecording || track.isTriggeredForPlaying ||
         track.pendingRecordScene >= 0;
}

void ReleasePreparedQModeGrowth(Song* song, std::shared_ptr<ui_cmd::PreparedTrackPayload>& holder) {
  if (holder && song && holder->track) {
    Track* growth = holder->track;
    // Detached before the song takes the track, so that destroying the payload cannot free it as
    // well.
    holder->track = nullptr;
    song->retain_removed_track(growth);
  }
  holder.reset();
}

bool CommitTrackQuantizeModeCore(CoreThread& core, CoreLoop& loop, QuantizeModeCommit commit, bool allowDefer) {
  Song* song = core.song();
  Track* track = song ? song->get_track_by_id(commit.trackId) : nullptr;
  if (!track || track->is_return_track()) {
    ReleasePreparedQModeGrowth(song, commit.growth);
    return false;
  }
  std::lock_guard lock(song->structureMutex);
  const int32_t oldMode = track->quantizeMode;
  // Out-of-range requests land on the nearest mode: 7 becomes 3 and -2 becomes 0.
  const int32_t mode = std::clamp(commit.mode, 0, 3);
  if (mode == oldMode) {
    ReleasePreparedQModeGrowth(song, commit.growth);
    core.markTrackStateDirty_(track->id);
    return true;
  }
  if (IsTrackLaunchBusy(*track)) {
    if (!allowDefer) return false;
    auto& pending = loop.pendingQuantizeModeChanges();
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const PendingQuantizeModeChange& p) { return p.trackId == commit.trackId; });
    // The waiting entry keeps the clamped mode, so a later commit starts from a valid value.
    commit.mode = mode;
    commit.track = track;
    // A newer request replaces the one waiting for the same track, and the older entry's growth
    // track must be released before it is overwritten.
    if (it != pending.end()) {
      ReleasePreparedQModeGrowth(song, it->growth);
      *it = std::move(commit);
    } else {
      pending.push_back(std::move(commit));
    }
    TW_LOG(2, 2) << "[DIAG] TrackQModeDeferred trackId=" << track->id << " from=" << oldMode << " to=" << mode << '\n';
    return true;
  }
  // Growth has to come before the mode is set, since the new mode may need more layers than the
  // cells hold. The release follows because GrowPools reads the holder's track.
  const bool grown = GrowPools(*track, oldMode, mode, commit.growth);
  ReleasePreparedQModeGrowth(song, commit.growth);
  if (!grown) {
    core.markTrackStateDirty_(track->id);
    return false;
  }
  track->set_quantize_mode(mode);
  for (size_t s = 0; s < track->scenes.size(); ++s) {
    Scene* cell = track->scenes[s];
    if (!cell) continue;
    for (Layer* l : cell->layers) {
      // Requested after the mode is set, and only for occupied slots.
      if (l && !l->slotFree) RequestLayerWarpRender(core, track, static_cast<int32_t>(s), l);
    }
  }
  // Reached only by an applied change, so a deferred one enters the history when it is finally
  // committed, with the mode in force at that moment as the old value.
  loop.recorder().recordTrackToggle(track, TrackSettingParam::kQuantizeMode, oldMode, mode, -1, 0);
  core.markTrackStateDirty_(track->id);
  TW_LOG(2, 2) << "[DIAG] TrackQModeApplied trackId=" << track->id << " from=" << oldMode << " to=" << mode << '\n';
  return true;
}

}  // namespace tw
