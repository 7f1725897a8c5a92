// The plug-in kinds of the history apply: a slot's occupant put back, taken out or swapped, a
// move reversed, a bypass flag and a parameter restored. Each step goes through the same slot
// operations as the plug-in commands, and checks first that the slot still holds the instance
// the record names.
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/ui_dispatch.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_thread.h"
#include "core/plugin_work/plugin_chain_state.h"
#include "core/plugin_work/plugin_slot_edits.h"
#include "core/history/session_history_apply.h"
#include "core/history/session_history_apply_internal.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

using K = SessionHistoryKind;

// True when the reference was never set (an expired one is still a reference).
bool IsUnset(const std::weak_ptr<IPlugin>& ref) {
  const std::weak_ptr<IPlugin> none;
  return !ref.owner_before(none) && !none.owner_before(ref);
}

// The record's target: the master bus (id -2), else its track. `trackId` is the id the slot is
// found under now. `requireTrack` refuses a record that names no track pointer.
struct PluginTarget {
  bool found = false;
  Track* track = nullptr;
  int32_t trackId = -1;
};

PluginTarget FindTarget(Song* song, const SessionHistoryAction& a, bool requireTrack) {
  PluginTarget t;
  if (a.trackId == kMasterId && !a.track) {
    t.found = song->master != nullptr;
    t.trackId = kMasterId;
    return t;
  }
  if (requireTrack && !a.track) return t;
  std::lock_guard lock(song->structureMutex);
  Track* track = findHistoryTrack(song, a.track, a.trackId);
  // A named track must still be the one the id finds.
  if (!track || (a.track && song->get_track_by_id(a.trackId) != a.track)) return t;
  t.found = true;
  t.track = track;
  t.trackId = track->id;
  return t;
}

// The target for the value kinds (bypass, parameter): the master, else the track by pointer,
// else by id; identity refreshed from the track found.
PluginTarget FindValueTarget(Song* song, const SessionHistoryAction& a) {
  PluginTarget t;
  if (a.trackId == kMasterId && !a.track) {
    t.found = song->master != nullptr;
    t.trackId = kMasterId;
    return t;
  }
  std::lock_guard lock(song->structureMutex);
  Track* track = findHistoryTrack(song, a.track, a.trackId);
  if (!track) return t;
  t.found = true;
  t.track = track;
  t.trackId = track->id;
  return t;
}

void PublishSlotTakenOrRestored(Song* song, int32_t trackId, int32_t slot) {
  PublishPluginChainState(song, trackId, slot);
  PluginWindowStateChanged window{trackId, slot, false};
  PublishPluginWindowStateChanged(window);
}

// Closes the slot's editor and takes its plug-in out; null when nothing came out. A load of the
// slot still under way is cancelled first: it would replace what the step leaves there.
std::shared_ptr<IPlugin> TakeOut(CoreThread& core, PluginFactory& holder, int32_t trackId, int32_t slot) {
  core.cancelPendingPluginLoadsForTarget_(trackId, slot);
  holder.closeEditorForMove();
  std::shared_ptr<IPlugin> taken = holder.takePlugin();
  holder.destroyEditorWindow();
  return taken;
}

bool ApplyPluginRestore(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  if (!a.plugin || !SlotInRange(a.slot)) return false;
  const PluginTarget target = FindTarget(song, a, false);
  if (!target.found) return false;
  PluginFactory* holder = historyPluginSlot(song, target.trackId, a.slot);
  if (!holder || holder->hasPlugin()) return false;
  // A load of the slot still under way would replace the plug-in put back here.
  core.cancelPendingPluginLoadsForTarget_(target.trackId, a.slot);
  if (holder->hasPlugin()) return false;
  std::shared_ptr<IPlugin> plugin = std::move(a.plugin);
  plugin->setOwner(holder);
  o.kind = K::PluginRemove;
  o.pluginRef = plugin;
  o.track = target.track;
  o.trackId = target.trackId;
  o.slot = a.slot;
  holder->adoptPlugin(std::move(plugin));
  holder->setBypassed(a.newInt != 0);
  PublishSlotTakenOrRestored(song, target.trackId, a.slot);
  return true;
}

bool ApplyPluginRemove(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  if (!SlotInRange(a.slot)) return false;
  const bool checked = a.kind == K::PluginRemoveChecked;
  const PluginTarget target = FindTarget(song, a, checked);
  if (!target.found) return false;
  PluginFactory* holder = historyPluginSlot(song, target.trackId, a.slot);
  const std::shared_ptr<IPlugin> current = holder ? holder->getPlugin() : nullptr;
  if (!current) return false;
  if ((checked || !IsUnset(a.pluginRef)) && a.pluginRef.lock() != current) return false;
  const bool bypassed = holder->isBypassed();
  std::shared_ptr<IPlugin> taken = TakeOut(core, *holder, target.trackId, a.slot);
  if (!taken) return false;
  o.kind = K::PluginRestore;
  o.newInt = bypassed ? 1 : 0;
  o.track = target.track;
  o.trackId = target.trackId;
  o.slot = a.slot;
  o.plugin = std::move(taken);
  PublishSlotTakenOrRestored(song, target.trackId, a.slot);
  return true;
}

bool ApplyPluginSwap(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  if (!a.plugin || !SlotInRange(a.slot)) return false;
  const PluginTarget target = FindTarget(song, a, false);
  if (!target.found) return false;
  PluginFactory* holder = historyPluginSlot(song, target.trackId, a.slot);
  const std::shared_ptr<IPlugin> current = holder ? holder->getPlugin() : nullptr;
  if (!current || a.pluginRef.lock() != current) return false;
  const bool bypassed = holder->isBypassed();
  std::shared_ptr<IPlugin> taken = TakeOut(core, *holder, target.trackId, a.slot);
  if (!taken) return false;
  std::shared_ptr<IPlugin> installed = std::move(a.plugin);
  installed->setOwner(holder);
  o.kind = K::PluginSwap;
  o.track = target.track;
  o.trackId = target.trackId;
  o.slot = a.slot;
  o.plugin = std::move(taken);
  o.newInt = bypassed ? 1 : 0;
  o.pluginRef = installed;
  holder->adoptPlugin(std::move(installed));
  holder->setBypassed(a.newInt != 0);
  PublishSlotTakenOrRestored(song, target.trackId, a.slot);
  return true;
}

// The record names the move that was made, from (trackId, slot) to (otherTrackId, otherSlot);
// applying it moves the plug-in back, so that the step undoes a plain move as well as a swap.
bool ApplyPluginMove(CoreThread& core, SessionHistoryAction& a, SessionHistoryAction& o) {
  cmd::TrackMovePlugin back;
  back.fromTrackId = a.otherTrackId;
  back.fromSlot = a.otherSlot;
  back.toTrackId = a.trackId;
  back.toSlot = a.slot;
  if (!core.handleTrackMovePlugin_(back)) return false;
  o.kind = K::PluginMove;
  o.trackId = a.otherTrackId;
  o.slot = a.otherSlot;
  o.otherTrackId = a.trackId;
  o.otherSlot = a.slot;
  return true;
}

bool ApplyPluginBypass(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  if (!SlotInRange(a.extraIndex)) return false;
  const PluginTarget target = FindValueTarget(song, a);
  if (!target.found) return false;
  PluginFactory* holder = historyPluginSlot(song, target.trackId, a.extraIndex);
  const std::shared_ptr<IPlugin> current = holder ? holder->getPlugin() : nullptr;
  if (!current || a.pluginRef.lock() != current || holder->isBypassed() != (a.newInt != 0)) return false;
  cmd::TrackSetPluginBypass set;
  set.trackId = target.trackId;
  set.slot = a.extraIndex;
  set.bypassed = a.oldInt != 0 ? 1 : 0;
  HandleTrackSetPluginBypassCommand_(song, set);
  if (holder->isBypassed() != (a.oldInt != 0)) return false;
  o.kind = K::PluginBypass;
  o.track = target.track;
  o.trackId = target.trackId;
  o.extraIndex = a.extraIndex;
  o.pluginRef = current;
  o.newInt = a.oldInt;
  o.oldInt = a.newInt;
  return true;
}

bool ApplyPluginParameter(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  if (!SlotInRange(a.slot) || !std::isfinite(a.oldDouble)) return false;
  const PluginTarget target = FindValueTarget(song, a);
  if (!target.found) return false;
  PluginFactory* holder = historyPluginSlot(song, target.trackId, a.slot);
  const std::shared_ptr<IPlugin> current = holder ? holder->getPlugin() : nullptr;
  if (!current || a.pluginRef.lock() != current || !current->supportsParameterUndo()) return false;
  // Plug-in editors take parameter changes on the UI thread only; a plug-in gone by then is
  // left alone (the history already holds the opposite).
  PostToUi([weak = std::weak_ptr<IPlugin>(current), index = a.pluginParamIndex, value = a.oldDouble] {
    if (std::shared_ptr<IPlugin> plugin = weak.lock()) plugin->setParameter(static_cast<uint32_t>(index), value);
  });
  o.kind = K::PluginParameter;
  o.track = target.track;
  o.trackId = target.trackId;
  o.slot = a.slot;
  o.pluginParamIndex = a.pluginParamIndex;
  o.pluginRef = current;
  o.newDouble = a.oldDouble;
  o.oldDouble = a.newDouble;
  o.continuous = a.continuous;
  return true;
}

}  // namespace

bool ApplySessionHistoryPlugin(CoreThread& core, Song* song, SessionHistoryAction& action,
                               SessionHistoryAction& opposite) {
  switch (action.kind) {
    case K::PluginRestore:
      return ApplyPluginRestore(core, song, action, opposite);
    case K::PluginRemove:
    case K::PluginRemoveChecked:
      return ApplyPluginRemove(core, song, action, opposite);
    case K::PluginSwap:
      return ApplyPluginSwap(core, song, action, opposite);
    case K::PluginMove:
      return ApplyPluginMove(core, action, opposite);
    case K::PluginBypass:
      return ApplyPluginBypass(song, action, opposite);
    case K::PluginParameter:
      return ApplyPluginParameter(song, action, opposite);
    default:
      return false;
  }
}

bool HistoryPluginStillInSlot(Song* song, const SessionHistoryAction& action) {
  if (!song || !SlotInRange(action.slot)) return false;
  const PluginTarget target = FindValueTarget(song, action);
  if (!target.found) return false;
  PluginFactory* holder = historyPluginSlot(song, target.trackId, action.slot);
  const std::shared_ptr<IPlugin> current = holder ? holder->getPlugin() : nullptr;
  return current && action.pluginRef.lock() == current;
}

}  // namespace tw
