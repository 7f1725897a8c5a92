// Plug-in loads into a track or master slot: the request starts at once (or, for a project
// restore, waits for the queue) and its record waits in the queue until the plug-in is there.
#include "runtime/log.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_thread.h"
#include "core/plugin_work/plugin_chain_state.h"
#include "engine/master.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

CoreDispatchResult HandleTrackLoadPlugin(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackLoadPlugin>();
  if (!p) return CoreDispatchResult::kDone;
  CoreThread& core = ctx.core;
  const int64_t now = core.clock().nowNs();
  Song* song = ctx.song;
  if (!song || p->slot < 0 || p->slot > 31) {
    TW_LOG(1, 1) << "[ENGINE][PLUGIN] Invalid load target/slot trackId=" << p->trackId << " slot=" << p->slot << '\n';
    return CoreDispatchResult::kDone;
  }
  const std::string path = p->path ? *p->path : std::string();
  const std::string snapshotPath = p->snapshotPath ? *p->snapshotPath : std::string();
  const bool restore = p->projectRestore != 0;
  Master* master = p->trackId == kMasterId ? song->master : nullptr;
  Track* track = master ? nullptr : song->get_track_by_id(p->trackId);
  if (!master && !track) return CoreDispatchResult::kDone;

  // An older load of the same slot, queued or already creating its plug-in, must never complete
  // after this one; cancelled first, so this load's own creation is the one that stays.
  core.cancelPendingPluginLoadsForTarget_(p->trackId, p->slot);

  bool recordLoadUndo = false;
  if (master) {
    PluginFactory* holder = master->plugin_slot(p->slot);
    recordLoadUndo = !restore && !(holder && holder->hasPlugin());
    if (!restore) {
      master->loadVSTPlugin(path, p->slot);
      TW_LOG(3, 3) << "[ENGINE] MasterLoadPlugin REQUEST slot=" << p->slot << " path=" << path << '\n';
    } else {
      TW_LOG(3, 3) << "[ENGINE] MasterLoadPlugin DEFERRED slot=" << p->slot << " path=" << path << '\n';
    }
  } else {
    PluginFactory* holder = track->pluginSlots[static_cast<size_t>(p->slot)];
    const bool occupied = holder && holder->hasPlugin();
    recordLoadUndo = !restore && !occupied && !track->get_missing_plugin(p->slot, nullptr);
    track->clear_missing_plugin(p->slot);
    if (!restore) {
      track->loadVSTPluginUtf8(path, p->slot);
      TW_LOG(3, 3) << "[ENGINE] TrackLoadPlugin REQUEST trackId=" << p->trackId << " slot=" << p->slot
                   << " path=" << path << '\n';
    } else {
      TW_LOG(3, 3) << "[ENGINE] TrackLoadPlugin DEFERRED trackId=" << p->trackId << " slot=" << p->slot
                   << " path=" << path << '\n';
    }
  }

  PendingPluginLoad record;
  record.trackId = p->trackId;
  record.slot = p->slot;
  record.path = path;
  record.snapshotPath = snapshotPath;
  record.openWindowWhenReady = p->openWindowWhenReady != 0;
  record.projectRestore = restore;
  record.requestedAt = now;
  record.loadIssued = !restore;
  record.bypassed = p->bypassed != 0;
  record.recordLoadUndo = recordLoadUndo;
  record.track = track;
  record.sessionGeneration = song->projectSessionGeneration.load(std::memory_order_acquire);
  core.pendingPluginLoads.push_back(std::move(record));
  core.storePendingPluginLoadCount_();

  if (!restore) PublishPluginChainState(song, p->trackId, p->slot);
  return CoreDispatchResult::kDone;
}

}  // namespace

CoreCommandHandler PluginLoadQueueHandlerFor(uint16_t alternative) noexcept {
  return alternative == kCoreCommandAlternative<cmd::TrackLoadPlugin> ? &HandleTrackLoadPlugin : nullptr;
}

}  // namespace tw
