// Plug-in loads into a track or master slot: a page's load into a track's slot comes with its
// plug-in made and is linked at once; any other load starts at once (or, for a project restore,
// waits for the queue) and its record waits in the queue until the plug-in is there.
#include <memory>
#include <utility>

#include "runtime/log.h"
#include "core/commands/session_edit_kits.h"
#include "core/history/session_history_action.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/plugin_work/plugin_chain_state.h"
#include "core/plugin_work/plugin_slot_kit.h"
#include "plugin_api/iplugin.h"
#include "engine/master.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// A page's load whose plug-in its request made (PluginSlotKit): linked into the track's slot with
// pointer work only, with its undo step when the slot was empty; what the slot held goes back in
// the kit, to be let go off this thread with it.
void LinkPreparedLoad(CoreDispatchContext& ctx, const cmd::TrackLoadPlugin& p, Track& track, PluginSlotKit& kit) {
  Song& song = *ctx.song;
  CoreThread& core = ctx.core;
  if (!kit.destinationCurrent(song, p.trackId, &track)) {
    RefuseStaleSessionEdit("trackLoadPlugin", "destination-changed");
    return;
  }
  // An older load of the slot, queued or still creating its plug-in, must not replace this one.
  core.cancelPendingPluginLoadsForTarget_(p.trackId, p.slot);
  PluginFactory* holder = kit.plugin ? track.adopt_plugin_slot_holder(p.slot, kit.holder) : nullptr;
  if (!holder) {
    // The creation failed or the slot rules refused the plug-in (the page was told).
    PublishPluginChainState(&song, p.trackId, p.slot);
    return;
  }
  holder->setOwner(nullptr, p.trackId);
  std::shared_ptr<IPlugin> plugin = std::move(kit.plugin);
  plugin->sessionGenerationStamp.store(kit.sessionGeneration, std::memory_order_release);
  kit.replaced = holder->getPlugin();
  const bool recordUndo = !kit.replaced && !track.get_missing_plugin(p.slot, nullptr);
  track.clear_missing_plugin(p.slot);
  if (kit.replaced) holder->closeEditorForMove();
  holder->renewSnapshotApplyToken_();
  holder->resetLoadState_();
  holder->adoptPlugin(std::shared_ptr<IPlugin>(plugin));
  holder->setBypassed(p.bypassed != 0);
  if (kit.replaced) holder->destroyEditorWindow();
  TW_LOG(3, 3) << "[ENGINE] TrackLoadPlugin LINKED trackId=" << p.trackId << " slot=" << p.slot << '\n';
  PublishPluginChainState(&song, p.trackId, p.slot);
  if (p.openWindowWhenReady != 0) {
    core.queuePendingPluginGuiOpen_(p.trackId, p.slot, plugin);
  } else {
    PublishWindowState(p.trackId, p.slot, false);
  }
  if (!recordUndo) return;
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::PluginRemoveChecked;
  action.track = &track;
  action.trackId = p.trackId;
  action.slot = p.slot;
  action.pluginRef = plugin;
  ctx.loop.history().recordEdit(std::move(action));
}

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
  const bool restore = p->projectRestore != 0;
  Master* master = p->trackId == kMasterId ? song->master : nullptr;
  Track* track = master ? nullptr : song->get_track_by_id(p->trackId);
  if (!master && !track) return CoreDispatchResult::kDone;
  if (PluginSlotKit* kit = p->ready.as<PluginSlotKit>(); kit && track && !restore) {
    LinkPreparedLoad(ctx, *p, *track, *kit);
    return CoreDispatchResult::kDone;
  }
  const std::string path = p->path ? *p->path : std::string();
  const std::string snapshotPath = p->snapshotPath ? *p->snapshotPath : std::string();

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
