// The plug-in load queue and the editor auto-open entries: CoreThread members serviced once per
// loop pass. Plug-in creation and state application run on the UI thread through the slot
// holders; the queue only polls their results, so nothing here waits.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <string>

#include "runtime/log.h"
#include "runtime/log_as.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/plugin_work/plugin_chain_state.h"
#include "core/plugin_work/plugin_slot_rules.h"
#include "core/plugin_work/plugin_snapshot_files.h"
#include "core/history/session_history_action.h"
#include "core/commands/ui_snapshot_builders.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "plugin_api/iplugin.h"
#include "plugin_hosts/plugin_quirks.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// Counted from the dispatch of the load, not from the time it was queued.
constexpr int64_t kLoadTimeoutNs = 20'000'000'000;
// The pause between loads while the engine runs with a small buffer: 100 ms.
constexpr int64_t kPacingNs = 100'000'000;
// The longer pause, 2.5 s, after a restored plug-in on the heavy-restore list.
constexpr int64_t kHeavyDrainNs = 2'500'000'000;
constexpr uint64_t kSmallBlockFrames = 64;
// With a small live buffer, a new load starts only when the output ring holds at least this many
// blocks.
constexpr uint64_t kMinRenderedBlocks = 2;
constexpr int64_t kGuiOpenGiveUpNs = 12'000'000'000;
// Indexed by the attempts made so far, the last entry repeating. Counting from 0, attempts come at
// the earliest 0, 250, 1000, 2600, 5800 and 11000 ms after queueing; the next would fall at 16200
// ms, past the 12 s limit.
constexpr int64_t kGuiOpenBackoffMs[] = {0, 250, 750, 1600, 3200, 5200};

// The slot holder of a target, null when the target or its holder does not exist.
PluginFactory* HolderOf(Song* song, int32_t trackId, int32_t slot) {
  // The range check comes first because the slot is cast to an unsigned index below.
  if (!song || !SlotInRange(slot)) return nullptr;
  if (trackId == kMasterId) return song->master ? song->master->plugin_slot(slot) : nullptr;
  Track* track = song->get_track_by_id(trackId);
  return track ? track->pluginSlots[static_cast<size_t>(slot)] : nullptr;
}

// The path both sides of the stale-load check go through: absolute and canonical where the
// file exists, separators untouched.
std::string NormalisedPluginPath(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::u8path(path), ec);
  // When the path cannot be resolved, the text as given is compared instead.
  return ec ? path : canonical.string();
}

bool IsHeavyVst3RestorePath(const std::string& path) { return HasPluginQuirk(PluginQuirk::kHeavyRestore, path); }

// Without a bus there is nothing to wait for, so the answer is false.
bool EventBusHoldsUndelivered() {
  UiEventBusRef bus = AcquireUiEventBus();
  return bus && bus->holdsUndelivered();
}

// The queue's lines carry the name of the step every pass runs, whichever part of it wrote them.
constexpr const char* kQueueLog = "processPendingPluginLoads_";

}  // namespace

// What one pass knows: the engine as sampled at the pass's start, whether a record not yet
// started must wait, and the front record's target. Core thread.
struct PluginLoadPass {
  Song& song;
  // Refers into the queue itself: once takeFrontPluginLoad_ has erased the record, neither this
  // reference nor the two checks below, which read it, may be used.
  PendingPluginLoad& front;
  int64_t now = 0;
  bool smallBufferLive = false;
  uint64_t framesPerBuffer = 0;
  // Stops only a record not yet started; a load already issued is polled regardless.
  bool held = false;
  int32_t trackId = -1;
  int32_t slot = -1;
  Track* track = nullptr;
  Master* master = nullptr;

  // The target is still the object the record was made for (for the master bus: it exists).
  bool sameTarget() const { return trackId == kMasterId ? master != nullptr : (track && track == front.track); }
  // False once another project session has begun since the record was queued; its set-aside
  // plug-in and undo entry then no longer belong to the song.
  bool generationMatches() const {
    return song.projectSessionGeneration.load(std::memory_order_acquire) == front.sessionGeneration;
  }
};

namespace {

// A restore that left nothing usable in a track slot leaves a placeholder naming the plug-in.
void MarkLoadPlaceholder(const PluginLoadPass& pass, const char* reason) {
  const PendingPluginLoad& front = pass.front;
  // Only restores into a track slot get a placeholder; ordinary loads and the master bus leave the
  // slot as it is.
  if (!front.projectRestore || !pass.track || !SlotInRange(pass.slot)) return;
  const std::string name = PluginDisplayNameFromPath(front.path);
  pass.track->set_missing_plugin(pass.slot, name);
  TW_LOG_AS(kQueueLog, 1, 1) << "[DIAG] ProjectPluginPlaceholder scope=track trackId=" << pass.trackId
                             << " slot=" << pass.slot << " reason=" << (reason ? reason : "unknown") << " name=" << name
                             << " path=" << front.path << '\n';
  // Published after the name is recorded, so the page receives the slot as missing with that name.
  PublishPluginChainState(&pass.song, pass.trackId, pass.slot);
}

// A slot that meanwhile holds a plug-in of another path was loaded again after this record.
bool FrontLoadIsStale(const PluginLoadPass& pass, IPlugin& plugin) {
  const std::string requested = NormalisedPluginPath(pass.front.path);
  const std::string current = NormalisedPluginPath(plugin.getPath());
  // An empty path on either side proves nothing, so the load is then taken as current.
  if (requested.empty() || current.empty() || requested == current) return false;
  TW_LOG_AS(kQueueLog, 3, 3) << "[ENGINE][PLUGIN] Dropping stale pending plugin load after path mismatch. trackId="
                             << pass.trackId << " slot=" << pass.slot << " requestedPath=" << pass.front.path
                             << " currentPath=" << plugin.getPath() << '\n';
  return true;
}

void LogReadyDetailsOnce(const PluginLoadPass& pass, IPlugin& plugin) {
  // The same record can come through here on many passes while its snapshot is being applied; the
  // flag keeps the details to one line.
  if (pass.front.readyDetailsLogged) return;
  TW_LOG_AS(kQueueLog, 2, 2) << "[ENGINE][PLUGIN] Load ready details trackId=" << pass.trackId << " slot=" << pass.slot
                             << " name=" << plugin.getName() << " path=" << plugin.getPath()
                             << " isVSTi=" << (plugin.isInstrument() ? 1 : 0) << " numInputs=" << plugin.getNumInputs()
                             << " numOutputs=" << plugin.getNumOutputs() << " fpb=" << pass.framesPerBuffer << '\n';
  pass.front.readyDetailsLogged = true;
}

}  // namespace

// Mirrors the queue's length in an atomic. Whatever adds or removes records has to call this
// afterwards, or the count goes out of step.
void CoreThread::storePendingPluginLoadCount_() {
  pendingPluginLoadCount.store(static_cast<uint32_t>(pendingPluginLoads.size()), std::memory_order_release);
}

void CoreThread::processPendingPluginWork_(CoreLoop& loop, const PacingContext& ctx) {
  processPendingPluginLoads_(loop, ctx);
}

// Advances only the front record, by at most one stage per pass, so loads run strictly one after
// another. The closing step runs even with an empty queue or a busy transport stop, because it
// also drives the editor openings and the release of a prepared restore.
void CoreThread::processPendingPluginLoads_(CoreLoop& loop, const PacingContext& ctx) {
  if (!deferredTransportStopBusy() && !pendingPluginLoads.empty() && song_) {
    PluginLoadPass pass = beginPluginLoadPass_(*song_);
    serviceFrontPluginLoad_(loop, pass);
  }
  finishPluginLoadPass_(ctx);
}

// Samples the engine and the clock once, so that every decision of the pass rests on the same
// values. The queue must not be empty.
PluginLoadPass CoreThread::beginPluginLoadPass_(Song& song) {
  PluginLoadPass pass{song, pendingPluginLoads.front()};
  pass.now = clock_.nowNs();
  const bool engineLive = audioServer_ && audioServer_->engineEnabled.load(std::memory_order_acquire) != 0 &&
                          audioServer_->streamActive.load(std::memory_order_acquire) != 0;
  pass.framesPerBuffer = audioServer_ ? audioServer_->framesPerBuffer.load(std::memory_order_acquire) : 0;
  // True only with an audio server present, which is why the ring depth below can be read without
  // another null check. 64 frames still count as small, 65 do not.
  pass.smallBufferLive = engineLive && pass.framesPerBuffer <= kSmallBlockFrames;

  // Restores are always paced; an ordinary load is paced only with a small live buffer. Otherwise
  // held stays false and a pause left by an earlier load is wiped.
  if (pass.front.projectRestore || pass.smallBufferLive) {
    const bool ringShort = pass.smallBufferLive && audioServer_->outputRingDepth() < kMinRenderedBlocks;
    // A record waits while the ring is short, while the page has events undelivered, or until the
    // pause set by the previous load has passed.
    pass.held = ringShort || EventBusHoldsUndelivered() || pass.now < pluginLoadNotBefore;
  } else {
    pluginLoadNotBefore = 0;
  }

  pass.trackId = pass.front.trackId;
  pass.slot = pass.front.slot;
  // A negative id other than the master's finds neither track nor master, and the record is then
  // dropped.
  pass.track = pass.trackId >= 0 ? song.get_track_by_id(pass.trackId) : nullptr;
  pass.master = pass.trackId == kMasterId ? song.master : nullptr;
  return pass;
}

// Takes the front record through its stages: dispatch, wait for the plug-in, check path and slot
// rules, apply the snapshot, complete. A return that leaves the record at the front means the next
// pass carries on from there, with target and holder looked up afresh.
void CoreThread::serviceFrontPluginLoad_(CoreLoop& loop, PluginLoadPass& pass) {
  if ((!pass.track && !pass.master) || !SlotInRange(pass.slot)) {
    dropFrontPluginLoad_(pass);
    return;
  }
  // Dispatch ends the pass; the result is looked for from the next pass on.
  if (!pass.front.loadIssued) {
    startFrontPluginLoad_(pass);
    return;
  }

  PluginFactory* holder = HolderOf(&pass.song, pass.trackId, pass.slot);
  // The shared pointer keeps the plug-in alive through the rest of the pass even if the slot is
  // changed meanwhile.
  std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
  if (!plugin) {
    settleFrontLoadWithoutPlugin_(pass, holder);
    return;
  }
  // Only the record goes; the newer plug-in stays in the slot untouched.
  if (FrontLoadIsStale(pass, *plugin)) {
    dropFrontPluginLoad_(pass);
    return;
  }

  LogReadyDetailsOnce(pass, *plugin);
  holder->setBypassed(pass.front.bypassed);
  std::string reason;
  // Checked before the snapshot, so no state is loaded into a plug-in that is about to be refused.
  if (describePluginPlacementViolation(pass.track, pass.master, pass.slot, plugin, reason)) {
    refuseFrontPluginPlacement_(pass, *holder, reason);
    return;
  }
  // False means the apply is still running: the record stays at the front and is not completed
  // yet.
  if (!pass.front.snapshotPath.empty() && !applyFrontLoadSnapshot_(pass, *holder)) return;
  completeFrontPluginLoad_(loop, pass, *holder, plugin);
}

void CoreThread::startFrontPluginLoad_(PluginLoadPass& pass) {
  PendingPluginLoad& front = pass.front;
  if (pass.held) return;
  if (pass.master) {
    pass.master->loadVSTPlugin(front.path, pass.slot);
  } else {
    pass.track->loadVSTPluginUtf8(front.path, pass.slot);
  }
  // Restarts the age at dispatch, so time spent waiting behind other loads does not count towards
  // the timeout.
  front.requestedAt = pass.now;
  front.loadIssued = true;
  TW_LOG_AS(kQueueLog, 3, 3) << "[ENGINE][PLUGIN] Dispatched serialized plugin load. trackId=" << pass.trackId
                             << " slot=" << pass.slot << " path=" << front.path << '\n';
}

void CoreThread::settleFrontLoadWithoutPlugin_(PluginLoadPass& pass, PluginFactory* holder) {
  const PendingPluginLoad& front = pass.front;
  // Runs, when set, between the caller's finding of an empty slot and the reading of the load
  // state, the gap that the second look at the slot below covers.
  if (loadSlotFoundEmptyHook_) loadSlotFoundEmptyHook_();
  // Every load that starts marks its holder's load as running at once; a path the loader
  // refuses outright (no built-in of that id, an unsupported file kind) leaves no holder, or
  // one whose load is not under way. Nothing will come, and waiting for the timeout would
  // hold up every load queued behind this one.
  const bool running = holder && holder->loadState() == PluginFactory::kTokenRunning;
  // The UI thread publishes the new plug-in before its load stops running, so the slot is
  // looked at again after the load state: a creation that finished since the caller found the
  // slot empty is taken by the next pass, state apply and all, instead of being judged failed.
  if (!running && holder && holder->hasPlugin()) return;
  const bool failedOutright = !running;
  // A load dispatched at 5 s is given up from 25 s on. While it is younger and still running,
  // neither branch applies and the record simply waits.
  if (pass.now - front.requestedAt >= kLoadTimeoutNs) {
    TW_LOG_AS(kQueueLog, 3, 3) << "[ENGINE][PLUGIN] Dropping timed out pending plugin load. trackId=" << pass.trackId
                               << " slot=" << pass.slot << " requestedPath=" << front.path
                               << " ageMs=" << (pass.now - front.requestedAt) / 1'000'000 << '\n';
    MarkLoadPlaceholder(pass, "timeout");
    dropFrontPluginLoad_(pass);
  } else if (failedOutright) {
    MarkLoadPlaceholder(pass, "load_failed");
    // Must come before the drop, which takes the record and the set-aside plug-in in it out of the
    // queue.
    putReplacedPluginBack_(pass, holder);
    dropFrontPluginLoad_(pass);
  }
}

// Undoes a load whose plug-in may not stay in the slot: the slot gets its earlier plug-in back or
// is emptied, the page is told why, and the record is dropped.
void CoreThread::refuseFrontPluginPlacement_(PluginLoadPass& pass, PluginFactory& holder, const std::string& reason) {
  const PendingPluginLoad& front = pass.front;
  TW_LOG_AS(kQueueLog, 3, 3) << "[ENGINE][PLUGIN] Reject plugin chain. reason=" << reason
                             << " trackId=" << pass.trackId << " slot=" << pass.slot << " path=" << front.path
                             << '\n';
  // A replaced plug-in needs the holder again, so the refused one is taken out of it instead of
  // being removed through it.
  if (front.replacesPrevious) {
    holder.closeEditorForMove();
    // Held until the replaced plug-in is back, so the slot never renders an empty gap twice.
    const std::shared_ptr<IPlugin> refused = holder.takePlugin();
    holder.destroyEditorWindow();
    // Works only on an empty holder, hence after takePlugin.
    putReplacedPluginBack_(pass, &holder);
  } else {
    holder.removePlugin();
  }
  // The code 1001 is the one PluginKit sends for a slot-rule refusal, so a refused copy and a
  // refused load read the same to the page.
  InfoMessage info{pass.trackId, 1001, checkPluginSlotCompatibility(reason)};
  PublishInfoMessage(info);
  if (front.projectRestore && pass.track) {
    const std::string name = PluginDisplayNameFromPath(front.path);
    pass.track->set_missing_plugin(pass.slot, name);
    TW_LOG_AS(kQueueLog, 1, 1) << "[DIAG] ProjectPluginPlaceholder scope=track trackId=" << pass.trackId
                               << " slot=" << pass.slot << " reason=chain_rejected name=" << name
                               << " path=" << front.path << '\n';
  }
  // Comes last so that the record shows the final slot: the plug-in put back, the placeholder or
  // nothing.
  PublishPluginChainState(&pass.song, pass.trackId, pass.slot);
  dropFrontPluginLoad_(pass);
}

// Returns false only while the apply is running. Every other outcome, including a failed apply or
// a file that is missing or refused, returns true, and the plug-in stays loaded without that
// state.
bool CoreThread::applyFrontLoadSnapshot_(PluginLoadPass& pass, PluginFactory& holder) {
  PendingPluginLoad& front = pass.front;
  std::error_code ec;
  // The error code form does not throw; a path that cannot be examined counts as not existing.
  const bool exists = std::filesystem::exists(std::filesystem::u8path(front.snapshotPath), ec);
  // A restore's joined path may lead out of the project ("../", links): such a file is read
  // as if it were missing.
  const bool allowed = exists && PluginSnapshotPathAllowed(&pass.song, front.snapshotPath);
  if (exists && !allowed) {
    TW_LOG_AS(kQueueLog, 1, 1) << "[ENGINE][PLUGIN] Deferred snapshot outside the project refused. trackId="
                               << pass.trackId << " slot=" << pass.slot << " snapshotPath=" << front.snapshotPath
                               << '\n';
  }
  if (allowed) {
    // The token is renewed and the apply dispatched once per record; later passes go straight to
    // the state below.
    if (!front.snapshotApplyStarted) {
      holder.renewSnapshotApplyToken_();
      if (!holder.beginDeferredSnapshotApply(front.snapshotPath)) {
        TW_LOG_AS(kQueueLog, 3, 3) << "[ENGINE][PLUGIN] Failed to dispatch deferred snapshot apply. trackId="
                                   << pass.trackId << " slot=" << pass.slot << " snapshotPath=" << front.snapshotPath
                                   << '\n';
      }
      // Set even when the dispatch failed, so it is not tried again on each pass; the state read
      // next decides how the record goes on.
      front.snapshotApplyStarted = true;
    }
    const int32_t state = holder.snapshotApplyState();
    if (state == PluginFactory::kTokenRunning) {
      // Does not slow the polling of this record, since the pause holds back only records not yet
      // started.
      if (pass.smallBufferLive) pluginLoadNotBefore = pass.now + kPacingNs;
      return false;
    }
    if (state == PluginFactory::kTokenDone) {
      TW_LOG_AS(kQueueLog, 3, 3) << "[ENGINE][PLUGIN] Applied deferred snapshot. trackId=" << pass.trackId
                                 << " slot=" << pass.slot << " snapshotPath=" << front.snapshotPath << '\n';
    } else {
      TW_LOG_AS(kQueueLog, 3, 3) << "[ENGINE][PLUGIN] Deferred snapshot apply failed. trackId=" << pass.trackId
                                 << " slot=" << pass.slot << " snapshotPath=" << front.snapshotPath << '\n';
    }
    // Clears the finished result away, so that a later apply on this holder does not start from
    // it.
    holder.renewSnapshotApplyToken_();
  } else if (!exists) {
    TW_LOG_AS(kQueueLog, 3, 3) << "[ENGINE][PLUGIN] Deferred snapshot file not found. trackId=" << pass.trackId
                               << " slot=" << pass.slot << " snapshotPath=" << front.snapshotPath << '\n';
  }
  // Reached for missing and refused files too, with the record's own flag saying whether the file
  // is to be deleted.
  CleanupPendingPluginSnapshotFile_(pass.trackId, pass.slot, front.snapshotPath, front.deleteSnapshotAfter);
  // The empty path marks this stage as done for the record.
  front.snapshotPath.clear();
  return true;
}

// Finishes a load that passed all checks: tells the page, queues or declines the editor, stamps
// the session, records the undo step, then removes the record and sets the pause before the next
// one.
void CoreThread::completeFrontPluginLoad_(CoreLoop& loop, PluginLoadPass& pass, PluginFactory& holder,
                                          const std::shared_ptr<IPlugin>& plugin) {
  PendingPluginLoad& front = pass.front;
  // Published after the snapshot stage, so the parameter values the page gets include the applied
  // state.
  PublishPluginChainState(&pass.song, pass.trackId, pass.slot);
  if (pass.master) pass.master->start_plugins();

  if (front.openWindowWhenReady) {
    TW_LOG_AS(kQueueLog, 2, 2) << "[PLUGIN][GUI] auto-open intent accepted trackId=" << pass.trackId
                               << " slot=" << pass.slot << " projectLoad=" << (front.projectRestore ? 1 : 0) << '\n';
    queuePendingPluginGuiOpen_(pass.trackId, pass.slot, plugin);
  } else {
    TW_LOG_AS(kQueueLog, 3, 3) << "[PLUGIN] Loaded (auto-open disabled): trackId=" << pass.trackId
                               << " slot=" << pass.slot << '\n';
    // Tells the page outright that the window is closed, as no editor entry will report on it
    // later.
    PublishWindowState(pass.trackId, pass.slot, false);
  }

  if (pass.generationMatches()) {
    plugin->sessionGenerationStamp.store(front.sessionGeneration, std::memory_order_release);
  }

  // An undo step is recorded only if session, target and slot content are still those of this
  // load; otherwise it would act on a slot that has since changed.
  if ((front.recordLoadUndo || front.replacesPrevious) && pass.generationMatches() && pass.sameTarget() &&
      holder.getPlugin() == plugin) {
    SessionHistoryAction action;
    // Decided before the set-aside plug-in is moved into the action below, because the move leaves
    // the record's pointer null and would turn each swap into a removal.
    action.kind = front.previousPlugin ? SessionHistoryKind::PluginSwap : SessionHistoryKind::PluginRemoveChecked;
    action.track = pass.track;
    action.trackId = pass.trackId;
    action.slot = pass.slot;
    action.pluginRef = plugin;
    action.plugin = std::move(front.previousPlugin);
    // Carries the replaced plug-in's bypass flag, so that it can come back as it was.
    action.newInt = front.previousBypassed ? 1 : 0;
    loop.history().recordEdit(std::move(action));
  }

  // Taken only now because everything above reads the record through the pass; from here on the
  // moved-out copy is used.
  const PendingPluginLoad done = takeFrontPluginLoad_();
  if (done.projectRestore && IsHeavyVst3RestorePath(done.path) && !pendingPluginLoads.empty()) {
    // With the pass at 10 s, the next restore starts at 12.5 s at the earliest. An ordinary load
    // without a small live buffer does not wait, since beginPluginLoadPass_ then resets the pause.
    pluginLoadNotBefore = pass.now + kHeavyDrainNs;
    TW_LOG_AS(kQueueLog, 2, 2) << "[ENGINE][PLUGIN] Heavy VST3 restore drain armed before next plugin. path="
                               << done.path << " pending=" << pendingPluginLoads.size() << '\n';
  } else {
    pacePluginLoads_(pass);
  }
}

// Returns the plug-in a load had set aside to its slot, provided that session and target are
// unchanged and the holder is empty. If a condition fails, the plug-in stays in the record and is
// let go with it.
void CoreThread::putReplacedPluginBack_(PluginLoadPass& pass, PluginFactory* holder) {
  PendingPluginLoad& front = pass.front;
  if (!front.replacesPrevious || !front.previousPlugin || !pass.generationMatches() || !pass.sameTarget()) return;
  if (!holder || holder->hasPlugin()) return;
  // Ownership and load state are put in order before the plug-in goes in: only the master bus
  // passes the song handle, and the state of the failed load is reset.
  holder->setOwner(pass.master ? pass.song.engine_song_handle() : nullptr, pass.trackId);
  holder->resetLoadState_();
  holder->adoptPlugin(std::move(front.previousPlugin));
  holder->setBypassed(front.previousBypassed);
  PublishPluginChainState(&pass.song, pass.trackId, pass.slot);
}

// Ends a load without a result. The snapshot file is cleaned up from the moved-out record, as the
// pass's reference to the front is no longer valid by then.
void CoreThread::dropFrontPluginLoad_(const PluginLoadPass& pass) {
  PendingPluginLoad gone = takeFrontPluginLoad_();
  CleanupPendingPluginSnapshotFile_(gone.trackId, gone.slot, gone.snapshotPath, gone.deleteSnapshotAfter);
  // Called after the removal because the pause depends on whether a record is left.
  pacePluginLoads_(pass);
}

PendingPluginLoad CoreThread::takeFrontPluginLoad_() {
  // Moved out before the erase, which destroys or overwrites the element.
  PendingPluginLoad gone = std::move(pendingPluginLoads.front());
  pendingPluginLoads.erase(pendingPluginLoads.begin());
  storePendingPluginLoadCount_();
  return gone;
}

void CoreThread::pacePluginLoads_(const PluginLoadPass& pass) {
  // With a small live buffer and a pass at 3.0 s, the next load waits until 3.1 s; in all other
  // cases 0 means no wait. Any earlier pause is overwritten.
  pluginLoadNotBefore = pass.smallBufferLive && !pendingPluginLoads.empty() ? pass.now + kPacingNs : 0;
}

void CoreThread::finishPluginLoadPass_(const PacingContext& ctx) {
  // The pacing context was taken before the queue moved: recount the restores still waiting.
  PacingContext now = ctx;
  now.pendingPluginLoads = !pendingPluginLoads.empty();
  now.anyPendingLoadIsDeferredRestore =
      std::any_of(pendingPluginLoads.begin(), pendingPluginLoads.end(),
                  [](const PendingPluginLoad& l) { return l.projectRestore; });
  // The prepared flag stays set until the pacer agrees, so the question is asked again on each
  // pass.
  if (pendingProjectRestorePrepared.load(std::memory_order_acquire) &&
      renderPacer_.DeferredProjectRestoreAudioResume(now)) {
    pendingProjectRestorePrepared.store(false, std::memory_order_release);
  }
  // Runs after the queue, so an editor queued by a load completed in this pass gets its first
  // attempt at once.
  processPendingPluginGuiOpens_();
}

// Clears everything under way for one slot: editor openings, a creation not yet finished, and the
// queued records with their temporary files. An occupant set aside by such a record goes back into
// the slot.
void CoreThread::cancelPendingPluginLoadsForTarget_(int32_t trackId, int32_t slot) {
  cancelPendingPluginGuiOpensForTarget_(trackId, slot);
  // A creation already handed to the UI thread would otherwise replace whatever the slot holds
  // by the time it runs.
  PluginFactory* const holder = HolderOf(song_, trackId, slot);
  if (holder && holder->cancelPendingCreation()) {
    TW_LOG(2, 2) << "[DIAG] PluginCreationCancelled trackId=" << trackId << " slot=" << slot << '\n';
  }
  size_t removed = 0;
  for (auto it = pendingPluginLoads.begin(); it != pendingPluginLoads.end();) {
    if (it->trackId != trackId || it->slot != slot) {
      ++it;
      continue;
    }
    // A load over an occupied slot that set the occupant aside: it goes back in place of the
    // load, which was never recorded.
    const bool sameSlot = trackId == kMasterId || (song_ && song_->get_track_by_id(trackId) == it->track);
    // A holder was found, so song_ is not null here. Other than putReplacedPluginBack_, this takes
    // whatever the holder has out first, as the unfinished load may already have delivered its
    // plug-in.
    if (it->previousPlugin && holder && sameSlot &&
        song_->projectSessionGeneration.load(std::memory_order_acquire) == it->sessionGeneration) {
      // Kept in a local so that the unfinished plug-in is released only after the occupant is
      // back.
      const std::shared_ptr<IPlugin> unfinished = holder->takePlugin();
      holder->adoptPlugin(std::move(it->previousPlugin));
      holder->setBypassed(it->previousBypassed);
      TW_LOG(2, 2) << "[DIAG] PluginLoadCancelledOccupantRestored trackId=" << trackId << " slot=" << slot << '\n';
    }
    // The overtaken load's temporary state file will never be read now.
    CleanupPendingPluginSnapshotFile_(trackId, slot, it->snapshotPath, it->deleteSnapshotAfter);
    // Erasing returns the next record, so the loop must not advance the iterator as well.
    it = pendingPluginLoads.erase(it);
    ++removed;
  }
  storePendingPluginLoadCount_();
  // With no load left, a pause would only delay the next one queued.
  if (pendingPluginLoads.empty()) pluginLoadNotBefore = 0;
  if (removed > 0) {
    TW_LOG(2, 2) << "[DIAG] PendingPluginLoadsCancelled trackId=" << trackId << " slot=" << slot
                 << " removed=" << removed << '\n';
  }
}

// Drops the track's loads for good: the records that could have been queued again are collected
// only to clean up their snapshot files.
void CoreThread::cancelPendingPluginLoadsForTrack_(int32_t trackId) {
  std::vector<RetainedPluginLoad> kept = retainPendingPluginLoadsForTrack_(trackId);
  for (const RetainedPluginLoad& load : kept) {
    CleanupPendingPluginSnapshotFile_(trackId, load.slot, load.snapshotPath, load.deleteSnapshotAfter);
  }
}

// Empties the queue of the track's loads and returns those that can be queued again. Their
// snapshot files are left in place, and from then on the caller must either requeue them or clean
// them up.
std::vector<RetainedPluginLoad> CoreThread::retainPendingPluginLoadsForTrack_(int32_t trackId) {
  std::erase_if(pendingPluginGuiOpens, [&](const PendingPluginGuiOpen& o) { return o.trackId == trackId; });
  // The track is looked up once, not once per slot: a track edit's pass does this for its track.
  Track* track = song_ && trackId != kMasterId ? song_->get_track_by_id(trackId) : nullptr;
  for (int32_t slot = 0; slot < kPluginChainSlots; ++slot) {
    PluginFactory* holder = track ? track->pluginSlots[static_cast<size_t>(slot)] : nullptr;
    if (trackId == kMasterId) holder = HolderOf(song_, trackId, slot);
    // Covers all slots, not just those with a queued record, because a creation may still be under
    // way on any holder.
    if (holder) holder->cancelPendingCreation();
  }
  const size_t before = pendingPluginLoads.size();
  std::vector<RetainedPluginLoad> kept;
  std::erase_if(pendingPluginLoads, [&](const PendingPluginLoad& l) {
    if (l.trackId != trackId) return false;
    // A load that records an undo step or replaces a plug-in is not carried over: its file is
    // cleaned up here and a set-aside plug-in goes with the record.
    if (!l.recordLoadUndo && !l.replacesPrevious) {
      // Filled by position, so the order must match the fields of RetainedPluginLoad.
      kept.push_back({l.slot, l.path, l.snapshotPath, l.deleteSnapshotAfter, l.bypassed, l.openWindowWhenReady});
    } else {
      CleanupPendingPluginSnapshotFile_(l.trackId, l.slot, l.snapshotPath, l.deleteSnapshotAfter);
    }
    return true;
  });
  const size_t removed = before - pendingPluginLoads.size();
  storePendingPluginLoadCount_();
  if (pendingPluginLoads.empty()) pluginLoadNotBefore = 0;
  if (removed > 0) {
    TW_LOG(2, 2) << "[DIAG] PendingPluginLoadsCancelledForTrack trackId=" << trackId << " removed=" << removed << '\n';
  }
  return kept;
}

// Puts loads kept by retainPendingPluginLoadsForTrack_ back at the end of the queue, under the
// track's present id.
void CoreThread::requeueRetainedPluginLoads_(const Track& track, std::vector<RetainedPluginLoad>& loads) {
  for (RetainedPluginLoad& kept : loads) {
    // Leaves at most one load per slot. The kept record is not in the queue at this point, so its
    // own snapshot file is not touched.
    cancelPendingPluginLoadsForTarget_(track.id, kept.slot);
    PendingPluginLoad load;
    load.trackId = track.id;
    load.track = &track;  // follows later moves and deletes like every other queued load
    load.slot = kept.slot;
    load.path = std::move(kept.path);
    load.snapshotPath = std::move(kept.snapshotPath);
    load.deleteSnapshotAfter = kept.deleteSnapshotAfter;
    load.bypassed = kept.bypassed;
    load.openWindowWhenReady = kept.openWindowWhenReady;
    // As a restore, the load is paced between others and leaves a placeholder in the slot if it
    // fails.
    load.projectRestore = true;
    load.requestedAt = clock_.nowNs();
    pendingPluginLoads.push_back(std::move(load));
  }
  if (!loads.empty()) {
    TW_LOG(2, 2) << "[DIAG] PendingPluginLoadsRequeued trackId=" << track.id << " count=" << loads.size() << '\n';
  }
  // Paths were moved out of the entries, so the caller gets an empty list back; the count was
  // logged before.
  loads.clear();
  storePendingPluginLoadCount_();
}

void CoreThread::queuePendingPluginGuiOpen_(int32_t trackId, int32_t slot, const std::shared_ptr<IPlugin>& plugin) {
  if (!plugin || slot > 31) return;
  // One entry per slot: a newer request replaces the older one and starts its attempts and time
  // limit afresh.
  cancelPendingPluginGuiOpensForTarget_(trackId, slot);
  const int64_t now = clock_.nowNs();
  PendingPluginGuiOpen entry;
  entry.trackId = trackId;
  entry.slot = slot;
  if (trackId != kMasterId && song_) entry.track = song_->get_track_by_id(trackId);
  // Held weakly, so a waiting entry does not keep a removed plug-in alive.
  entry.plugin = plugin;
  entry.queuedAt = now;
  // Due at once; the back-off starts after the first attempt.
  entry.nextAttemptAt = now;
  pendingPluginGuiOpens.push_back(std::move(entry));
  TW_LOG(2, 2) << "[PLUGIN][GUI] canonical auto-open queued trackId=" << trackId << " slot=" << slot << '\n';
}

void CoreThread::cancelPendingPluginGuiOpensForTarget_(int32_t trackId, int32_t slot) {
  std::erase_if(pendingPluginGuiOpens,
                [&](const PendingPluginGuiOpen& o) { return o.trackId == trackId && o.slot == slot; });
}

// Polls the queued editor openings. Each entry ends in one of three ways: its plug-in has left the
// slot, the editor is confirmed open, or time runs out. Until then it is asked to open again at
// growing intervals.
void CoreThread::processPendingPluginGuiOpens_() {
  Song* song = song_;
  if (pendingPluginGuiOpens.empty() || !song) return;
  const int64_t now = clock_.nowNs();
  for (auto it = pendingPluginGuiOpens.begin(); it != pendingPluginGuiOpens.end();) {
    PendingPluginGuiOpen& e = *it;
    PluginFactory* holder = HolderOf(song, e.trackId, e.slot);
    const std::shared_ptr<IPlugin> plugin = e.plugin.lock();
    // The slot must still hold the very plug-in the entry was made for; another instance of the
    // same plug-in does not count.
    if (!plugin || !holder || holder->getPlugin() != plugin) {
      TW_LOG(2, 2) << "[PLUGIN][GUI] canonical auto-open cancelled: stale target trackId=" << e.trackId
                   << " slot=" << e.slot << '\n';
      it = pendingPluginGuiOpens.erase(it);
      continue;
    }
    const bool editorAttached = plugin->isEditorShown();
    const bool hostVisible = holder->isEditorOpen();
    // Both sides have to agree, the plug-in's editor and the holder's window; with only one of
    // them up, the attempts go on.
    if (editorAttached && hostVisible) {
      TW_LOG(2, 2) << "[PLUGIN][GUI] canonical auto-open confirmed trackId=" << e.trackId << " slot=" << e.slot
                   << " attempts=" << e.attempts << '\n';
      PublishWindowState(e.trackId, e.slot, true);
      it = pendingPluginGuiOpens.erase(it);
      continue;
    }
    // Tested after the confirmation, so an editor that appears just at the limit still counts as
    // open.
    if (now - e.queuedAt >= kGuiOpenGiveUpNs) {
      TW_LOG(1, 1) << "[PLUGIN][GUI] canonical auto-open timed out trackId=" << e.trackId << " slot=" << e.slot
                   << " attempts=" << e.attempts << " editorAttached=" << (editorAttached ? 1 : 0)
                   << " hostVisible=" << (hostVisible ? 1 : 0) << '\n';
      PublishWindowState(e.trackId, e.slot, false);
      it = pendingPluginGuiOpens.erase(it);
      continue;
    }
    // The call only asks for the window; whether it opened is seen by the checks above on a later
    // pass.
    if (now >= e.nextAttemptAt) {
      TW_LOG(2, 2) << "[PLUGIN][GUI] canonical auto-open attempt=" << e.attempts << " trackId=" << e.trackId
                   << " slot=" << e.slot << " editorAttached=" << (editorAttached ? 1 : 0)
                   << " hostVisible=" << (hostVisible ? 1 : 0) << '\n';
      if (e.trackId == kMasterId) {
        if (song->master) song->master->showPluginWindow(e.slot);
      } else if (Track* track = song->get_track_by_id(e.trackId)) {
        track->showPluginWindow(e.slot);
      }
      ++e.attempts;
      const size_t last = std::size(kGuiOpenBackoffMs) - 1;
      // Read after the count went up: after the first attempt the wait is 250 ms, after the second
      // 750 ms, and from the fifth on 5200 ms. The factor turns milliseconds into nanoseconds.
      e.nextAttemptAt = now + kGuiOpenBackoffMs[std::min(static_cast<size_t>(e.attempts), last)] * 1'000'000;
    }
    ++it;
  }
}

}  // namespace tw
