// Changes to a slot's occupant other than a fresh load: move, swap and copy, eject, bypass, the
// editor window, and parameter gestures made in a plug-in's own editor.
#include <cmath>
#include <memory>
#include <string>

#include "runtime/log.h"
#include "runtime/log_as.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/session_edit_kits.h"
#include "core/plugin_work/plugin_chain_state.h"
#include "core/plugin_work/plugin_copy_kit.h"
#include "core/plugin_work/plugin_slot_kit.h"
#include "core/plugin_work/plugin_slot_edits.h"
#include "core/history/session_history_action.h"
#include "bus/ui_event_publishers.h"
#include "engine/master.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// The target's slot holder; `exists` tells whether the target itself (track or master) exists.
PluginFactory* SlotHolder(Song* song, int32_t trackId, int32_t slot, bool* exists = nullptr) {
  // Cleared first so that each early return reports a missing target. A null result with `exists`
  // true means that the target is there but this slot has no holder yet.
  if (exists) *exists = false;
  if (!song || !SlotInRange(slot)) return nullptr;
  if (trackId == kMasterId) {
    if (!song->master) return nullptr;
    if (exists) *exists = true;
    return song->master->plugin_slot(slot);
  }
  Track* track = song->get_track_by_id(trackId);
  if (!track) return nullptr;
  if (exists) *exists = true;
  return track->pluginSlots[static_cast<size_t>(slot)];
}

// Null stands for the master bus as well as for an unknown id, so a caller that must tell them
// apart checks the id itself. `song` must not be null.
Track* TrackOf(Song* song, int32_t trackId) { return trackId == kMasterId ? nullptr : song->get_track_by_id(trackId); }

// The move's lines carry the command handler's name, from whichever of its steps they come.
constexpr const char* kMoveLog = "handleTrackMovePlugin_";

}  // namespace

// Checks the request, then leaves the work to copyPluginToSlot_ or moveOrSwapPlugin_. False means
// that the caller records no undo step. A copy fills `copyRecord` itself and is refused without
// one; for a move or swap the record is left alone and HandleTrackMovePlugin fills it.
bool CoreThread::handleTrackMovePlugin_(const cmd::TrackMovePlugin& m, SessionHistoryAction* copyRecord) {
  Song* song = song_;
  if (!song) return false;
  if (m.fromSlot > 31 || m.toSlot > 31 || m.fromSlot < 0 || m.toSlot < 0) {
    TW_LOG(3, 3) << "[ENGINE] TrackMovePlugin: slot out of range from=" << m.fromSlot << " to=" << m.toSlot << '\n';
    return false;
  }
  // Past this point source and destination are different slots, which the swap and the move below
  // rely on.
  if (m.fromTrackId == m.toTrackId && m.fromSlot == m.toSlot) return false;
  // A copy to an unknown track has to stop here: copyPluginToSlot_ reads a null destination as a
  // slot that needs a holder, and a null track as the master bus.
  if (m.copy && m.toTrackId != kMasterId && !song->get_track_by_id(m.toTrackId)) return false;

  PluginFactory* source = SlotHolder(song, m.fromTrackId, m.fromSlot);
  if (!source || !source->hasPlugin()) {
    TW_LOG(3, 3) << "[ENGINE] TrackMovePlugin: no plugin in source trackId=" << m.fromTrackId << " slot=" << m.fromSlot
                 << '\n';
    return false;
  }
  bool destinationExists = false;
  PluginFactory* destination = SlotHolder(song, m.toTrackId, m.toSlot, &destinationExists);
  if (m.copy) return copyRecord && copyPluginToSlot_(m, destination, *copyRecord);
  return moveOrSwapPlugin_(m, *source, destination, destinationExists);
}

// Links the plug-in copy that the request prepared in its kit; none is created here. The copy
// moves out of the kit into the slot, and `record` gets a reference to it along with the displaced
// occupant. `destination` may be null for a slot without a holder. False leaves the slot's
// occupant as it was.
bool CoreThread::copyPluginToSlot_(const cmd::TrackMovePlugin& m, PluginFactory* destination,
                                   SessionHistoryAction& record) {
  Song* song = song_;
  PluginCopyKit* kit = m.ready.as<PluginCopyKit>();
  if (!kit || !kit->plugin) {
    TW_LOG_AS(kMoveLog, 1, 1) << "[DIAG] PluginCopyRefused reason=not_prepared from=" << m.fromTrackId << "s"
                              << m.fromSlot << " to=" << m.toTrackId << "s" << m.toSlot << '\n';
    return false;
  }
  Track* track = TrackOf(song, m.toTrackId);
  // Tested before the slot is touched, because the kit was prepared for a destination that may
  // have changed by the time the command runs.
  if (!kit->destinationCurrent(*song, m.toTrackId, track)) {
    RefuseStaleSessionEdit("trackMovePlugin", "destination-changed");
    return false;
  }
  // A slot that never held a plug-in gets the holder the request made for it.
  if (!destination) {
    destination = track ? track->adopt_plugin_slot_holder(m.toSlot, kit->holder)
                        : song->master->adopt_plugin_slot_holder(m.toSlot, kit->holder);
    if (!destination) return false;
    destination->setOwner(track ? nullptr : song->engine_song_handle(), m.toTrackId);
  }
  // A load still pending for this slot would otherwise finish later and replace the copy.
  cancelPendingPluginLoadsForTarget_(m.toTrackId, m.toSlot);
  // The occupant goes into the copy's undo step, which puts it back.
  std::shared_ptr<IPlugin> previous = destination->getPlugin();
  // Read before adoptPlugin and setBypassed, as the holder's flag belongs to the copy afterwards
  // and the undo step needs the old occupant's.
  const bool previousBypassed = previous && destination->isBypassed();
  // The editor closes while its plug-in is still in the slot; the window itself is destroyed only
  // after the copy has taken over.
  if (previous) destination->closeEditorForMove();
  std::shared_ptr<IPlugin> copy = std::move(kit->plugin);
  // Stamped before adoptPlugin, so the copy already carries its session's generation when the slot
  // first hands it out.
  copy->sessionGenerationStamp.store(kit->sessionGeneration, std::memory_order_release);
  // Takes its own reference first, since the next line moves `copy` away and leaves it null.
  record.pluginRef = copy;
  destination->adoptPlugin(std::move(copy));
  destination->setBypassed(kit->bypassed);
  if (previous) destination->destroyEditorWindow();
  if (track) track->clear_missing_plugin(m.toSlot);
  // Undoing a copy over an occupant has to bring that occupant back, so it is a swap with `plugin`
  // and its bypass flag in newInt. Into an empty slot there is nothing to bring back and undo only
  // removes the copy.
  record.kind = previous ? SessionHistoryKind::PluginSwap : SessionHistoryKind::PluginRemoveChecked;
  record.track = track;
  record.trackId = m.toTrackId;
  record.slot = m.toSlot;
  record.plugin = std::move(previous);
  record.newInt = previousBypassed ? 1 : 0;
  TW_LOG_AS(kMoveLog, 3, 3) << "[ENGINE] TrackMovePlugin COPY from=" << m.fromTrackId << "s" << m.fromSlot << " to="
                            << m.toTrackId << "s" << m.toSlot << '\n';
  PublishPluginChainState(song, m.toTrackId, m.toSlot);
  PublishWindowState(m.toTrackId, m.toSlot, false);
  return true;
}

// Exchanges the two plug-ins when the destination is occupied, otherwise moves the source's
// plug-in into the empty slot. The holders stay where they are and only their occupants change.
// The source must hold a plug-in, which handleTrackMovePlugin_ has checked.
bool CoreThread::moveOrSwapPlugin_(const cmd::TrackMovePlugin& m, PluginFactory& source, PluginFactory* destination,
                                   bool destinationExists) {
  Song* song = song_;
  // Both ends are cleared of pending loads, since one finishing later at either slot would land on
  // top of the result.
  cancelPendingPluginLoadsForTarget_(m.fromTrackId, m.fromSlot);
  cancelPendingPluginLoadsForTarget_(m.toTrackId, m.toSlot);
  if (destination && destination->hasPlugin()) {
    // Both editors close before the plug-ins change holders, and both windows are destroyed only
    // after it, so no open editor is carried across the swap.
    source.closeEditorForMove();
    destination->closeEditorForMove();
    source.swapPluginWith(destination);
    source.destroyEditorWindow();
    destination->destroyEditorWindow();
    TW_LOG_AS(kMoveLog, 3, 3) << "[ENGINE] TrackMovePlugin SWAP (live) from=" << m.fromTrackId << "s" << m.fromSlot
                              << " to=" << m.toTrackId << "s" << m.toSlot << '\n';
  } else {
    // A track's slot that never held a plug-in takes the holder the request made for it; the
    // master bus makes its holders only as it loads, so an empty master slot that never held a
    // plug-in cannot take a move.
    PluginSlotKit* kit = m.ready.as<PluginSlotKit>();
    // With `destinationExists` true and the master ruled out, the track lookup below finds the
    // track that SlotHolder found.
    if (!destination && destinationExists && m.toTrackId != kMasterId && kit) {
      Track* t = song->get_track_by_id(m.toTrackId);
      if (!kit->destinationCurrent(*song, m.toTrackId, t)) {
        RefuseStaleSessionEdit("trackMovePlugin", "destination-changed");
        return false;
      }
      destination = t->adopt_plugin_slot_holder(m.toSlot, kit->holder);
      if (destination) destination->setOwner(nullptr, m.toTrackId);
    }
    // Reached with null for a master slot without a holder, an unknown track, a command without a
    // kit, or a holder the track did not adopt. The source still has its plug-in in each case.
    if (!destination) {
      TW_LOG_AS(kMoveLog, 3, 3) << "[ENGINE] TrackMovePlugin MOVE: cannot resolve dst factory\n";
      return false;
    }
    source.closeEditorForMove();
    source.movePluginTo(destination);
    source.destroyEditorWindow();
    TW_LOG_AS(kMoveLog, 3, 3) << "[ENGINE] TrackMovePlugin MOVE (live) from=" << m.fromTrackId << "s" << m.fromSlot
                              << " to=" << m.toTrackId << "s" << m.toSlot << '\n';
  }
  PublishPluginChainState(song, m.toTrackId, m.toSlot);
  // Within one track the second call passes -1 instead of a slot. Moving track 3 slot 0 to track 3
  // slot 5 publishes (3, 5) and then (3, -1); moving it to track 4 slot 5 publishes (4, 5) and
  // then (3, 0).
  PublishPluginChainState(song, m.fromTrackId, m.fromTrackId == m.toTrackId ? -1 : m.fromSlot);
  return true;
}

// Sets the bypass flag of an occupied slot and marks the song modified if setBypassed reports a
// change. It records no undo step; HandleTrackSetPluginBypass does that by comparing the slot
// before and after. On an existing target the chain is published even when nothing changed, so the
// page gets the state in force.
void HandleTrackSetPluginBypassCommand_(Song* song, const cmd::TrackSetPluginBypass& b) {
  if (!song) return;
  if (b.slot < 0 || b.slot > 31) {
    TW_LOG(3, 3) << "[ENGINE] TrackSetPluginBypass: slot fuera de rango slot=" << b.slot << '\n';
    return;
  }
  bool exists = false;
  PluginFactory* holder = SlotHolder(song, b.trackId, b.slot, &exists);
  if (!exists) {
    TW_LOG(3, 3) << "[ENGINE] TrackSetPluginBypass: track not found trackId=" << b.trackId << '\n';
    return;
  }
  std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
  if (plugin) {
    const bool bypass = b.bypassed != 0;
    Track* track = TrackOf(song, b.trackId);
    // An instrument bypassed mid-note would leave its notes hanging.
    if (track && bypass && plugin->isInstrument() && !holder->isBypassed()) track->release_held_notes();
    // Has to follow the note release, whose condition reads the flag while it still has its old
    // value: bypassing an instrument that is already bypassed releases nothing.
    if (holder->setBypassed(bypass)) {
      song->editRevision.fetch_add(1, std::memory_order_acq_rel);
      song->dirty.store(true, std::memory_order_release);
    }
  }
  PublishPluginChainState(song, b.trackId, b.slot);
}

namespace {

CoreDispatchResult HandleTrackMovePlugin(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackMovePlugin>();
  if (!p) return CoreDispatchResult::kDone;
  SessionHistoryAction action;
  // False covers refusals as well as requests with nothing to do, and neither may leave an undo
  // step.
  if (!ctx.core.handleTrackMovePlugin_(*p, &action)) return CoreDispatchResult::kDone;
  if (p->copy) {
    ctx.loop.history().recordEdit(std::move(action));
    return CoreDispatchResult::kDone;
  }
  // One kind serves moves and swaps. The two addresses are enough to reverse either, because the
  // plug-ins involved are still in the session's slots and need no reference here.
  action.kind = SessionHistoryKind::PluginMove;
  action.trackId = p->fromTrackId;
  action.slot = p->fromSlot;
  action.otherTrackId = p->toTrackId;
  action.otherSlot = p->toSlot;
  ctx.loop.history().recordEdit(std::move(action));
  return CoreDispatchResult::kDone;
}

// Takes the plug-in out of its slot and hands it to an undo step, which keeps it alive for a later
// restore. A track slot without a plug-in records nothing, yet its chain and its closed window are
// still published.
CoreDispatchResult HandleTrackEjectPlugin(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackEjectPlugin>();
  Song* song = ctx.song;
  if (!p || !song) return CoreDispatchResult::kDone;
  if (p->slot < 0 || p->slot > 31) {
    TW_LOG(3, 3) << "[ENGINE] TrackEjectPlugin: slot fuera de rango slot=" << p->slot << '\n';
    return CoreDispatchResult::kDone;
  }
  std::shared_ptr<IPlugin> ejected;
  bool ejectedBypassed = false;
  Track* track = nullptr;
  if (p->trackId == kMasterId) {
    PluginFactory* holder = song->master ? song->master->plugin_slot(p->slot) : nullptr;
    if (!holder) {
      TW_LOG(3, 3) << "[ENGINE] MasterEjectPlugin: slotFactory null slot=" << p->slot << '\n';
      return CoreDispatchResult::kDone;
    }
    // Otherwise a load still on its way could fill the slot that is being emptied.
    ctx.core.cancelPendingPluginLoadsForTarget_(p->trackId, p->slot);
    if (holder->hasPlugin()) {
      holder->closeEditorForMove();
      // The flag is saved while the plug-in is still in the slot, for the undo step below.
      ejectedBypassed = holder->isBypassed();
      ejected = holder->takePlugin();
      holder->destroyEditorWindow();
    } else {
      song->master->hidePluginWindow(p->slot);
    }
  } else {
    track = song->get_track_by_id(p->trackId);
    if (!track) {
      TW_LOG(3, 3) << "[ENGINE] TrackEjectPlugin: track not found trackId=" << p->trackId << '\n';
      return CoreDispatchResult::kDone;
    }
    // Comes before the holder check, so ejecting from a slot whose plug-in is missing clears that
    // mark even when the slot has no holder.
    track->clear_missing_plugin(p->slot);
    if (PluginFactory* holder = track->pluginSlots[static_cast<size_t>(p->slot)]) {
      ctx.core.cancelPendingPluginLoadsForTarget_(p->trackId, p->slot);
      track->hidePluginWindow(p->slot);
      ejectedBypassed = holder->isBypassed();
      ejected = holder->takePlugin();
      holder->destroyEditorWindow();
    } else {
      TW_LOG(3, 3) << "[ENGINE] TrackEjectPlugin: slotFactory null trackId=" << p->trackId << " slot=" << p->slot
                   << '\n';
    }
  }
  // Still null when the slot was empty, in which case there is nothing to undo.
  if (ejected) {
    SessionHistoryAction action;
    action.kind = SessionHistoryKind::PluginRestore;
    action.track = track;
    action.trackId = p->trackId;
    action.slot = p->slot;
    action.plugin = std::move(ejected);
    // The empty slot's flag may change before the undo puts the plug-in back.
    action.newInt = ejectedBypassed ? 1 : 0;
    ctx.loop.history().recordEdit(std::move(action));
  }
  PublishPluginChainState(song, p->trackId, p->slot);
  PublishWindowState(p->trackId, p->slot, false);
  return CoreDispatchResult::kDone;
}

// Wraps HandleTrackSetPluginBypassCommand_ with a look at the slot before and after it, and
// records an undo step only for a real change. Bypassing a slot that is already bypassed reads
// true both times and leaves no step.
CoreDispatchResult HandleTrackSetPluginBypass(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetPluginBypass>();
  if (!p) return CoreDispatchResult::kDone;
  PluginFactory* holder = SlotHolder(ctx.song, p->trackId, p->slot);
  const std::shared_ptr<IPlugin> before = holder ? holder->getPlugin() : nullptr;
  const bool wasBypassed = holder && holder->isBypassed();
  HandleTrackSetPluginBypassCommand_(ctx.song, *p);
  // A non-null `before` came from `holder`, so testing it first makes the uses of `holder` here
  // and below valid.
  if (!before || holder->getPlugin() != before || holder->isBypassed() == wasBypassed) return CoreDispatchResult::kDone;
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::PluginBypass;
  action.track = TrackOf(ctx.song, p->trackId);
  action.trackId = p->trackId;
  // This kind carries its slot in extraIndex, whereas the move, eject, copy and parameter steps
  // use `slot`.
  action.extraIndex = p->slot;
  action.pluginRef = before;
  action.newInt = holder->isBypassed() ? 1 : 0;
  action.oldInt = wasBypassed ? 1 : 0;
  // The bypass handler bumped the revision already.
  ctx.loop.history().clearRedoStack();
  ctx.loop.history().pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(action));
  return CoreDispatchResult::kDone;
}

// Shows or hides the editor window of one slot. Each refusal after the payload check publishes the
// window as closed, so the page is not left showing one as open.
CoreDispatchResult HandleTrackTogglePluginWindow(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackTogglePluginWindow>();
  if (!p) return CoreDispatchResult::kDone;
  if (p->slot < 0 || p->slot > 31) {
    TW_LOG(3, 3) << "[ENGINE] TrackTogglePluginWindow: slot fuera de rango slot=" << p->slot << '\n';
    PublishWindowState(p->trackId, p->slot, false);
    return CoreDispatchResult::kDone;
  }
  bool exists = false;
  PluginFactory* holder = SlotHolder(ctx.song, p->trackId, p->slot, &exists);
  if (!exists) {
    TW_LOG(3, 3) << "[ENGINE] TrackTogglePluginWindow: track not found trackId=" << p->trackId << '\n';
    PublishWindowState(p->trackId, p->slot, false);
    return CoreDispatchResult::kDone;
  }
  const std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
  if (!plugin) {
    if (p->trackId == kMasterId) {
      TW_LOG(3, 3) << "[ENGINE] MasterTogglePluginWindow: slot sin plugin slot=" << p->slot << '\n';
    } else {
      TW_LOG(3, 3) << "[ENGINE] TrackTogglePluginWindow: slot sin plugin trackId=" << p->trackId
                   << " slot=" << p->slot << '\n';
    }
    PublishWindowState(p->trackId, p->slot, false);
    return CoreDispatchResult::kDone;
  }
  Song* song = ctx.song;
  // Plug-in and holder must both report the editor as open. If they disagree, the toggle shows the
  // window instead of hiding it.
  const bool close = plugin->isEditorShown() && holder->isEditorOpen();
  if (close) {
    // An open still queued for this slot would bring the window back after it was hidden.
    ctx.core.cancelPendingPluginGuiOpensForTarget_(p->trackId, p->slot);
    if (p->trackId == kMasterId) {
      song->master->hidePluginWindow(p->slot);
    } else {
      // The lookup cannot fail here, because SlotHolder has just found a plug-in through the same
      // track.
      song->get_track_by_id(p->trackId)->hidePluginWindow(p->slot);
    }
  } else if (p->trackId == kMasterId) {
    song->master->showPluginWindow(p->slot);
  } else {
    song->get_track_by_id(p->trackId)->showPluginWindow(p->slot);
  }
  // Publishes the state that was asked for; the editor is not queried again after the show or
  // hide.
  PublishWindowState(p->trackId, p->slot, !close);
  return CoreDispatchResult::kDone;
}

// Turns a parameter gesture made in a plug-in's own editor into an undo step. It sets no value.
// The command names the plug-in instance and not its slot, so the handler searches the master's
// slots and then each track's for the slot that holds it now.
CoreDispatchResult HandlePluginParameterEdit(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::PluginParameterEdit>();
  Song* song = ctx.song;
  if (!p || !song || !p->plugin || p->sessionGeneration == 0) return CoreDispatchResult::kDone;
  const uint64_t generation = song->projectSessionGeneration.load(std::memory_order_acquire);
  // Drops a gesture from another session and one that ended where it began: 0.5 to 0.5 differs by
  // 0 and leaves no step, while 0.5 to 0.501 is recorded. The finite checks come first because a
  // comparison with NaN is false and would let it pass.
  if (p->sessionGeneration != generation || !std::isfinite(p->beginValue) || !std::isfinite(p->endValue) ||
      std::fabs(p->endValue - p->beginValue) <= 1e-7) {
    return CoreDispatchResult::kDone;
  }
  int32_t foundTrack = 0;
  // A slot of -1 means not found yet and steers both searches below; foundTrack has a meaning only
  // once this is 0 or more.
  int32_t foundSlot = -1;
  Track* track = nullptr;
  std::shared_ptr<IPlugin> instance;
  // Takes a match by shared pointer, so the instance stays alive for the undo step even if its
  // slot changes later. The candidate is null for an empty slot.
  auto search = [&](PluginFactory* holder, int32_t trackId, int32_t slot) {
    if (!holder) return false;
    std::shared_ptr<IPlugin> candidate = holder->getPlugin();
    if (!p->targets(candidate.get(), generation)) return false;
    instance = std::move(candidate);
    foundTrack = trackId;
    foundSlot = slot;
    return true;
  };
  if (song->master) {
    // The loop ends through foundSlot, which `search` sets. `track` stays null for a match on the
    // master bus.
    for (int32_t slot = 0; slot < 32 && foundSlot < 0; ++slot) search(song->master->plugin_slot(slot), kMasterId, slot);
  }
  if (foundSlot < 0) {
    // Held for the whole search, so the list being walked cannot be freed underneath it.
    const std::shared_ptr<const TrackSnapshot> tracks = song->get_track_snapshot();
    for (Track* t : *tracks) {
      if (!t) continue;
      for (int32_t slot = 0; slot < 32; ++slot) {
        if (search(t->pluginSlots[static_cast<size_t>(slot)], t->id, slot)) {
          track = t;
          break;
        }
      }
      // The break above leaves only the slot loop; this one ends the walk over the tracks.
      if (foundSlot >= 0) break;
    }
  }
  // No slot holds the instance any more, or the plug-in does not support undoing parameters;
  // neither leaves a step.
  if (!instance || !instance->supportsParameterUndo()) return CoreDispatchResult::kDone;
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::PluginParameter;
  action.trackId = foundTrack;
  action.track = track;
  action.slot = foundSlot;
  action.pluginParamIndex = p->parameterId;
  action.pluginRef = instance;
  action.newDouble = p->endValue;
  action.oldDouble = p->beginValue;
  action.continuous = p->continuous != 0;
  ctx.loop.history().recordEdit(std::move(action));
  return CoreDispatchResult::kDone;
}

}  // namespace

// Null for every alternative outside these five, so a new slot command needs a case here to reach
// its handler.
CoreCommandHandler PluginSlotEditHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::TrackMovePlugin>:
      return &HandleTrackMovePlugin;
    case kCoreCommandAlternative<cmd::TrackEjectPlugin>:
      return &HandleTrackEjectPlugin;
    case kCoreCommandAlternative<cmd::TrackSetPluginBypass>:
      return &HandleTrackSetPluginBypass;
    case kCoreCommandAlternative<cmd::TrackTogglePluginWindow>:
      return &HandleTrackTogglePluginWindow;
    case kCoreCommandAlternative<cmd::PluginParameterEdit>:
      return &HandlePluginParameterEdit;
    default:
      return nullptr;
  }
}

}  // namespace tw
