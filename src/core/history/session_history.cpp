#include "core/history/session_history.h"

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "bus/ui_buses.h"
#include "core/history/history_record_retirement.h"
#include "core/history/session_history_apply_internal.h"

namespace tw {
namespace {

bool UsesDoublePair(uint32_t kind) {
  return kind == SessionHistoryKind::LayerTimingValue || kind == SessionHistoryKind::TempoValue ||
         kind == SessionHistoryKind::PluginParameter;
}

std::atomic<uint64_t> g_multiTrackGestureId{uint64_t{1} << 62};

}  // namespace

void LeaveSharedKeptLayer(const SessionHistoryStack& undo, const SessionHistoryStack& redo,
                          SessionHistoryAction& record) {
  if (record.kind != SessionHistoryKind::LayerRestore || record.layer == nullptr) return;
  for (const SessionHistoryStack* stack : {&undo, &redo}) {
    for (const SessionHistoryAction& other : *stack) {
      if (&other != &record && other.kind == SessionHistoryKind::LayerRestore && other.layer == record.layer) {
        record.layer = nullptr;
        return;
      }
    }
  }
}

uint64_t NextMultiTrackGestureId() noexcept { return g_multiTrackGestureId.fetch_add(1); }

bool SessionHistory::isContinuousKind(uint32_t kind) {
  switch (kind) {
    case SessionHistoryKind::LayerMixValue:
    case SessionHistoryKind::LayerTimingValue:
    case SessionHistoryKind::TrackMixValue:
    case SessionHistoryKind::MasterValue:
    case SessionHistoryKind::TempoValue:
    case SessionHistoryKind::MetronomeVolume:
    case SessionHistoryKind::PluginParameter:
      return true;
    default:
      return false;
  }
}

bool SessionHistory::isStructuralKind(uint32_t kind) {
  return kind <= SessionHistoryKind::TrackCellsRestore || kind == SessionHistoryKind::MidiClipEvents;
}

bool SessionHistory::changesCellsInPlace(const SessionHistoryAction& action) {
  using K = SessionHistoryKind;
  switch (action.kind) {
    case K::TrackRestore:
    case K::TrackRemove:
    case K::SceneRestore:
    case K::SceneRemove:
    case K::SceneSlotsRestore:
    case K::TrackMove:
    case K::SceneMove:
    case K::SceneName:
    case K::SceneChainIds:
    case K::SceneChainState:
    case K::TrackName:
    case K::TrackInputRouting:
    case K::TrackOutputRouting:
    case K::TrackInternalInputRouting:
    case K::TrackMidiInputDevice:
    case K::MasterValue:
    case K::MasterRouting:
    case K::MetronomeVolume:
    case K::PluginRestore:
    case K::PluginRemove:
    case K::PluginRemoveChecked:
    case K::PluginSwap:
    case K::PluginMove:
    case K::PluginBypass:
    case K::PluginParameter:
    case K::PluginPreset:
    case K::MidiMappingEdit:
    case K::PreferencesRuntime:
      return false;
    case K::TrackMixValue: {
      // The track's fades and feedback are written into its layers too.
      const auto param = static_cast<TrackMixParam>(action.trackMixParam);
      return param == TrackMixParam::kFadeIn || param == TrackMixParam::kFadeOut || param == TrackMixParam::kFeedback;
    }
    case K::TrackSetting: {
      // Reversing, a new quantize mode and the spread settings reach into the cells.
      switch (static_cast<TrackSettingParam>(action.trackSettingParam)) {
        case TrackSettingParam::kReverse:
        case TrackSettingParam::kReverseLayers:
        case TrackSettingParam::kQuantizeMode:
        case TrackSettingParam::kAutoSpread:
        case TrackSettingParam::kRandomPanning:
          return true;
        default:
          return false;
      }
    }
    default:
      return true;
  }
}

bool SessionHistory::isNoOpSessionHistoryAction(const SessionHistoryAction& action) {
  if (!isContinuousKind(action.kind)) {
    return false;
  }
  if (action.timingIncludesLoop && (action.newMidiLength != action.oldMidiLength || action.newStart != action.oldStart ||
                                     action.newEnd != action.oldEnd)) {
    return false;
  }
  if (UsesDoublePair(action.kind)) {
    return std::fabs(action.newDouble - action.oldDouble) <= kNoOpTolerance;
  }
  return std::fabs(static_cast<double>(action.newFloat) - static_cast<double>(action.oldFloat)) <= kNoOpTolerance;
}

bool SessionHistory::canMergeSessionHistoryActions(const SessionHistoryAction& earlier, const SessionHistoryAction& later) {
  if (earlier.kind != later.kind || earlier.extraIndex != later.extraIndex) {
    return false;
  }
  switch (earlier.kind) {
    case SessionHistoryKind::LayerMixValue:
      return earlier.layer == later.layer && earlier.layerMixParam == later.layerMixParam;
    case SessionHistoryKind::LayerTimingValue:
      return earlier.layer == later.layer && earlier.layerTimingParam == later.layerTimingParam;
    case SessionHistoryKind::TrackMixValue:
      return earlier.track == later.track && earlier.trackMixParam == later.trackMixParam;
    case SessionHistoryKind::MasterValue:
      return earlier.masterParam == later.masterParam;
    case SessionHistoryKind::TempoValue:
      return earlier.tempoParam == later.tempoParam;
    case SessionHistoryKind::MetronomeVolume:
      return earlier.metronomeParam == later.metronomeParam;
    case SessionHistoryKind::PluginParameter:
      // Two expired references lock to null and so count as the same instance.
      return earlier.track == later.track && earlier.trackId == later.trackId && earlier.slot == later.slot &&
             earlier.pluginParamIndex == later.pluginParamIndex && earlier.pluginRef.lock() == later.pluginRef.lock();
    default:
      return false;
  }
}

void SessionHistory::copyNewValue(SessionHistoryAction& into, const SessionHistoryAction& from) {
  if (UsesDoublePair(from.kind)) {
    into.newDouble = from.newDouble;
    if (from.timingIncludesLoop && into.timingIncludesLoop) {
      into.newMidiLength = from.newMidiLength;
      into.newStart = from.newStart;
      into.newEnd = from.newEnd;
    }
  } else {
    into.newFloat = from.newFloat;
  }
}

void SessionHistory::appendCapped(SessionHistoryStack& stack, SessionHistoryAction&& action) {
  // The flag stays known when nothing else changed the stacks since it was found: then only the
  // records dropped here and the one added can change it, and a bar where many takes end adds a
  // record for each without looking at every record of both stacks each time.
  const bool known = retainsSeenAt_ == stackChanges_();
  bool droppedRetaining = false;
  // Popping the bottom destroys it, which discards what it retains.
  while (stack.size() >= kMaxRecords) {
    LeaveSharedKeptLayer(undo_, redo_, stack.front());
    droppedRetaining = droppedRetaining || stack.front().retainsSessionObjects();
    stack.pop_front();
  }
  const bool addsRetaining = action.retainsSessionObjects();
  stack.push_back(std::move(action));
  if (!known || droppedRetaining) {
    publishUndoRedoState();
    return;
  }
  retains_ = retains_ || addsRetaining;
  retainsSeenAt_ = stackChanges_();
  publishKnownRetains_();
}

void SessionHistory::noteSessionBeforeCommand() {
  commandNoted_ = true;
  commandMasterClip_ = host_.masterClipId();
  commandTempo_ = host_.songBpm();
  commandBaseTempo_ = host_.songBaseTempo();
}

void SessionHistory::pushSessionHistoryAction(Stack stack, SessionHistoryAction&& action) {
  SessionHistoryAction incoming = std::move(action);
  if (stack == Stack::Redo) {
    appendCapped(redo_, std::move(incoming));
    return;
  }

  const bool hasSong = host_.hasSong();
  const uint64_t generation = hasSong ? host_.projectSessionGeneration() : 0;
  if (isStructuralKind(incoming.kind) && incoming.masterClipBefore == SessionHistoryAction::kNoMasterClipNote) {
    incoming.masterClipBefore = commandNoted_ ? commandMasterClip_ : host_.masterClipId();
    incoming.tempoBefore = commandNoted_ ? commandTempo_ : host_.songBpm();
    incoming.baseTempoBefore = commandNoted_ ? commandBaseTempo_ : host_.songBaseTempo();
  }

  // Inside a gesture, single-value edits join the gesture and fold into its record for the
  // same target.
  if (incoming.gestureId == 0 && !incoming.continuous && gestureId_ != 0 && hasSong &&
      generation == gestureGeneration_ && isContinuousKind(incoming.kind)) {
    incoming.gestureId = gestureId_;
    for (size_t i = undo_.size(); i > 0 && undo_[i - 1].gestureId == gestureId_; --i) {
      if (canMergeSessionHistoryActions(undo_[i - 1], incoming)) {
        copyNewValue(undo_[i - 1], incoming);
        return;
      }
    }
  } else if (incoming.continuous && gestureId_ == 0 && !undo_.empty() && undo_.back().continuous &&
             undo_.back().gestureId == 0 && canMergeSessionHistoryActions(undo_.back(), incoming)) {
    // Without a gesture, continuous steps closer than the window fold into the top record.
    const int64_t now = host_.steadyNowNs();
    if (hasSong && generation == lastContinuousGeneration_ && lastContinuousNs_ != 0 &&
        now - lastContinuousNs_ <= kContinuousMergeWindowNs) {
      copyNewValue(undo_.back(), incoming);
      if (isNoOpSessionHistoryAction(undo_.back())) {
        undo_.pop_back();
        lastContinuousNs_ = 0;
        lastContinuousGeneration_ = 0;
        publishUndoRedoState();
      } else {
        lastContinuousNs_ = now;
      }
      return;
    }
  }

  if (incoming.continuous) {
    lastContinuousNs_ = host_.steadyNowNs();
    lastContinuousGeneration_ = generation;
  }
  appendCapped(undo_, std::move(incoming));
}

SessionHistory::~SessionHistory() {
  // Bottom to top, as a cleared redo stack goes: a record may hold the cell (a cleared cell, a
  // removed row or track) in which a record below it keeps a deleted layer, and that record
  // still reaches the layer as it goes. A deque's own destructor keeps no such order.
  for (SessionHistoryStack* stack : {&redo_, &undo_}) {
    while (!stack->empty()) stack->pop_front();
  }
}

void SessionHistory::clearRedoStack() {
  if (redo_.empty()) {
    return;
  }
  for (SessionHistoryAction& record : redo_) LeaveSharedKeptLayer(undo_, redo_, record);
  // Bottom to top, each record to the reclaimer with what it keeps.
  redo_.clear();
  publishUndoRedoState();
}

void SessionHistory::recordEdit(SessionHistoryAction&& action) {
  clearRedoStack();
  // Marked before the record goes in (which may fold it into the record below and let it go);
  // the edit itself is made already.
  if (changesCellsInPlace(action)) {
    host_.bumpEditRevision(action);
  } else {
    host_.bumpEditRevisionOutsideCells();
  }
  pushSessionHistoryAction(Stack::Undo, std::move(action));
}

void SessionHistory::beginGesture(uint64_t gestureId) {
  if (gestureId == 0 || !host_.hasSong()) {
    return;
  }
  gestureId_ = gestureId;
  gestureGeneration_ = host_.projectSessionGeneration();
}

void SessionHistory::endGesture(uint64_t gestureId) {
  // Id 0 never names a gesture; without this check it would sweep ungrouped records.
  if (gestureId == 0 || gestureId != gestureId_) {
    return;
  }
  size_t runStart = undo_.size();
  while (runStart > 0 && undo_[runStart - 1].gestureId == gestureId) {
    --runStart;
  }
  const size_t before = undo_.size();
  size_t keep = runStart;
  for (size_t i = runStart; i < undo_.size(); ++i) {
    if (isNoOpSessionHistoryAction(undo_[i])) {
      RetireHistoryRecord(undo_[i]);
      continue;
    }
    // The slot at `keep` was retired or moved from: it holds nothing the move could free.
    if (keep != i) undo_[keep] = std::move(undo_[i]);
    ++keep;
  }
  undo_.truncate(keep);
  if (undo_.size() != before) {
    publishUndoRedoState();
  }
  gestureId_ = 0;
  gestureGeneration_ = 0;
}

void SessionHistory::publishUndoRedoState() {
  bool retains = false;
  for (const auto* stack : {&undo_, &redo_}) {
    for (const SessionHistoryAction& record : *stack) {
      retains = retains || record.retainsSessionObjects();
    }
  }
  retains_ = retains;
  retainsSeenAt_ = stackChanges_();
  publishKnownRetains_();
}

void SessionHistory::publishKnownRetains_() {
  host_.setHistoryRetainsObjects(retains_);

  if (batch_) {
    return;
  }
  if (!AcquireUiEventBus()) {
    return;
  }
  ++revision_;
  // A batch of edits in one pass would otherwise build and push a full state per record.
  if (inPass_) {
    stateDue_ = true;
    return;
  }
  pushState_();
}

void SessionHistory::endPass() {
  inPass_ = false;
  if (!stateDue_) {
    return;
  }
  stateDue_ = false;
  pushState_();
}

void SessionHistory::pushState_() {
  UiEventBusRef bus = AcquireUiEventBus();
  if (!bus) {
    return;
  }
  // A state made ready off the core, filled in its room. While every one is on its way to the
  // page the state stays due: the next one given back wakes the core, whose next pass posts it.
  SessionHistoryState* state = TakeReadySessionHistoryState();
  if (state == nullptr) {
    stateDue_ = true;
    return;
  }
  state->canUndo = !undo_.empty();
  state->canRedo = !redo_.empty();
  fillUndoRedoLabel(state->undoText, "Undo", undo_, true);
  fillUndoRedoLabel(state->redoText, "Redo", redo_, false);
  state->revision = revision_;
  state->sessionGeneration = host_.hasSong() ? host_.projectSessionGeneration() : 0;
  fillHistoryEntryNames(state->undoEntries, undo_, true);
  fillHistoryEntryNames(state->redoEntries, redo_, false);
  if (!bus->tryPushHeld(state)) {
    GiveBackSessionHistoryState(state);
  }
}

}  // namespace tw
