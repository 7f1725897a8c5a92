// Track duplicate: a copy of a track right after it (or at a given position), linked in with the
// plug-ins its request made for it.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "runtime/log.h"
#include "core/loop/core_family_handlers.h"
#include "core/commands/core_handler_support.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "core/history/session_history_action.h"
#include "bus/prepared_track_payload.h"
#include "core/commands/session_edit_kits.h"
#include "core/commands/track_duplicate.h"
#include "core/plugin_work/plugin_chain_state.h"
#include "engine/audio_server.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

constexpr uint64_t kSmallBufferLoadHoldFrames = 17;
constexpr int64_t kSmallBufferLoadHoldNs = 150'000'000;

void RecordDuplicate(CoreDispatchContext& ctx, int32_t srcId, int32_t newId, std::vector<TrackNameNote> namesBefore,
                     std::vector<TrackNameNote> namesRoom) {
  Song& song = *ctx.song;
  Track* copy = nullptr;
  int32_t index = -1;
  {
    std::lock_guard lock(song.structureMutex);
    copy = song.get_track_by_id(newId);
    const auto it = std::find(song.tracks.begin(), song.tracks.end(), copy);
    if (it != song.tracks.end()) index = static_cast<int32_t>(it - song.tracks.begin());
  }
  if (!copy) return;
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::TrackRemove;
  action.track = copy;
  action.trackId = newId;
  action.trackIndex = index;
  action.trackNames = std::move(namesBefore);
  action.trackNamesRoom = std::move(namesRoom);
  ctx.loop.history().recordEdit(std::move(action));
  TW_LOG(1, 1) << "[DIAG] TrackDuplicate src=" << srcId << " dst=" << newId << '\n';
  ctx.core.clearPendingUiSnapshotDirtyForStructureChange_("track-duplicate");
  PublishSessionStructureChange("track-duplicate");

  // With tiny buffers the copy's plug-in loads wait a moment, so they do not compete with the
  // audio right after the duplicate.
  const AudioServer* audio = ctx.core.audioServer();
  if (audio && audio->engineEnabled.load() != 0 && audio->streamActive.load() != 0 &&
      audio->framesPerBuffer.load() < kSmallBufferLoadHoldFrames) {
    ctx.core.pluginLoadNotBefore =
        std::max(ctx.core.pluginLoadNotBefore, ctx.core.clock().nowNs() + kSmallBufferLoadHoldNs);
  }
}

// The page learns of the plug-ins a prepared copy came with as of plug-ins whose load completed:
// the copy's chain, and each slot's editor window as closed.
void PublishLinkedPlugins(CoreDispatchContext& ctx, int32_t copyId, uint32_t slots) {
  if (slots == 0) return;
  PublishPluginChainState(ctx.song, copyId, -1);
  for (int32_t slot = 0; slot < kPluginChainSlots; ++slot) {
    if ((slots & (1u << slot)) != 0) PublishWindowState(copyId, slot, false);
  }
}

R HandleTrackDuplicate(CoreDispatchContext& ctx, CoreCommand& command) {
  auto* p = command.getIf<cmd::TrackDuplicate>();
  if (!p) return R::kDone;
  if (!ctx.song) {
    TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: song_ == nullptr" << '\n';
    return R::kDone;
  }
  Song& song = *ctx.song;
  const int32_t id = p->srcTrackId;
  DuplicatePathReason reason;
  DuplicateSlotList slots;
  bool paused = false;
  {
    std::lock_guard lock(song.structureMutex);
    Track* source = song.get_track_by_id(id);
    paused = DuplicateNeedsPausedPath(song, source, reason);
    if (source) slots = ListDuplicatePluginSnapshotSlots(*source);
  }
  TrackDuplicateContext duplicate{ctx.core, id, p->insertPosition, -1, {}, {}};
  // The copy and the room built by the request, when it built them.
  ui_cmd::PreparedTrackPayload* prepared = p->prepared && *p->prepared ? p->prepared->get() : nullptr;
  duplicate.prepared = prepared ? prepared->track : nullptr;
  duplicate.room = p->room.as<TrackListKit>();
  bool created = false;
  if (paused) {
    TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: using paused path for trackId=" << id << " reason=" << reason
                 << '\n';
    TW_LOG(1, 1) << "[DIAG] RoutingPath type=paused reason=" << reason << " trackId=" << id << '\n';
    // No block renders while the copy is linked in; the engine runs again as soon as it is.
    OptionalEnginePause pause(ctx.core.audioServer(), true);
    duplicate.pause = &pause;
    created = ExecuteTrackDuplicate(duplicate);
    duplicate.pause = nullptr;
  } else {
    if (slots.mask != 0) {
      TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: using detached live path for trackId=" << id
                   << " pluginSnapshotOmitted slots=" << slots << '\n';
      TW_LOG(1, 1) << "[DIAG] RoutingPath type=detached-live reason=pluginSnapshotOmitted slots=" << slots
                   << " trackId=" << id << '\n';
    } else {
      TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: using detached live path for trackId=" << id << '\n';
      TW_LOG(1, 1) << "[DIAG] RoutingPath type=live reason=detached-duplicate trackId=" << id << '\n';
    }
    created = ExecuteTrackDuplicate(duplicate);
  }
  if (duplicate.refused) RefuseStaleSessionEdit("duplicateTrack", "scenes-mode-or-room-changed");
  if (!created) return R::kDone;
  // Adopted: the payload no longer owns the copy.
  if (prepared && duplicate.prepared) prepared->track = nullptr;
  RecordDuplicate(ctx, id, duplicate.newTrackId, std::move(duplicate.namesBefore), std::move(duplicate.namesRoom));
  PublishLinkedPlugins(ctx, duplicate.newTrackId, duplicate.linkedPluginSlots);
  return R::kDone;
}

}  // namespace

CoreCommandHandler TrackDuplicateHandlerFor(uint16_t alternative) noexcept {
  if (alternative == kCoreCommandAlternative<cmd::TrackDuplicate>) return &HandleTrackDuplicate;
  return nullptr;
}

}  // namespace tw
