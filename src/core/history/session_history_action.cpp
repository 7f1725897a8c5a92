/*
 * Gives a history record sole charge of the session objects it keeps and turns records into the
 * text shown for undo and redo. A move empties its source, while destruction and move assignment
 * release what the target still holds. Tracks, cells, mappings, clips, layers and plug-ins go
 * through function pointers set by SetHistoryResourceDiscarders, which must run before records
 * that keep such objects die. Layers have a separate release step, so that a retiring record can
 * let them go on the core thread before the rest is freed elsewhere. The label functions only read
 * the stacks.
 */
#include "core/history/session_history_action.h"

#include <atomic>
#include <utility>

#include "core/plugin_work/plugin_snapshot_files.h"
#include "midimap_model/midi_mapping_history_kit.h"
#include "queue/off_core_reclaimer.h"

namespace tw {
namespace {

// Written once at start-up (UI thread), read by the core thread when records die.
std::atomic<void (*)(Track*)> g_deleteTrack{nullptr};
// Serves every kept cell: the single ones, the list in retainedCells and the rows of a scene
// removal.
std::atomic<void (*)(Scene*)> g_deleteScene{nullptr};
std::atomic<void (*)(MidiMapping*)> g_deleteMidiMapping{nullptr};
// Called only for ClipRestore records; a clip pointer in a record of another kind is not the
// record's to give up.
std::atomic<void (*)(AudioClip*)> g_retireOrDeleteClip{nullptr};
// Called for the layer of a LayerRestore record and for the layers kept by an undone automatic
// spread.
std::atomic<void (*)(Layer*)> g_releaseRemovedLayer{nullptr};
// Receives the record's own shared pointer by reference, so it can move the reference out; the
// caller resets whatever is left.
std::atomic<void (*)(std::shared_ptr<IPlugin>&)> g_dropPlugin{nullptr};

// Takes the pointer by reference and nulls it in the record, so a second release of the same
// record finds nothing to discard.
void DiscardScene(Scene*& scene) noexcept {
  if (scene != nullptr) {
    if (auto discard = g_deleteScene.load(std::memory_order_acquire)) {
      discard(scene);
    }
    scene = nullptr;
  }
}

// Picks the name at index param and falls back when it is out of range. With the nine track mix
// names, 3 gives "Set Track Feedback", while 9 or -1 gives "Edit Track". The negative test comes
// first because the cast to size_t would turn -1 into a huge index.
const char* ByParam(int32_t param, std::initializer_list<const char*> names, const char* fallback) noexcept {
  if (param >= 0 && static_cast<size_t>(param) < names.size()) {
    return names.begin()[param];
  }
  return fallback;
}

}  // namespace

SessionHistoryAction::SessionHistoryAction(SessionHistoryAction&& other) noexcept
    : SessionHistoryActionFields(std::move(static_cast<SessionHistoryActionFields&>(other))) {
  // Moving a raw pointer merely copies it, so the source is reset to defaults; otherwise both
  // records would release the same track, cell or layer.
  static_cast<SessionHistoryActionFields&>(other) = SessionHistoryActionFields{};
}

// Releases what this record holds before the fields are overwritten, since the raw pointers would
// be lost afterwards. The self-assignment test keeps a record from releasing its own contents and
// then moving from the emptied fields.
SessionHistoryAction& SessionHistoryAction::operator=(SessionHistoryAction&& other) noexcept {
  if (this != &other) {
    ReleaseHistoryActionResources(*this);
    static_cast<SessionHistoryActionFields&>(*this) = std::move(static_cast<SessionHistoryActionFields&>(other));
    static_cast<SessionHistoryActionFields&>(other) = SessionHistoryActionFields{};
  }
  return *this;
}

SessionHistoryAction::~SessionHistoryAction() { ReleaseHistoryActionResources(*this); }

// Feeds the history's retains-objects flag. The two RM take kinds count by kind alone, whatever
// their fields hold; kept mappings, clips, plug-ins and layers do not count here.
bool SessionHistoryAction::retainsSessionObjects() const noexcept {
  return retainedTrack != nullptr || retainedCell != nullptr || kind == SessionHistoryKind::RmTakeRestore ||
         kind == SessionHistoryKind::RmTakeRemove || !retainedCells.empty() || !sceneRemoval.removedScenes.empty();
}

// Names the user's edit, not the step the record will perform. A TrackRestore record on the undo
// stack stands for a deletion, so it reads "Delete Track"; on the redo stack the same kind reads
// "Add Track".
const char* SessionHistoryAction::displayName(bool onUndoStack) const noexcept {
  const auto pair = [onUndoStack](const char* undoName, const char* redoName) { return onUndoStack ? undoName : redoName; };
  switch (kind) {
    case SessionHistoryKind::TrackRestore: return pair("Delete Track", "Add Track");
    case SessionHistoryKind::TrackRemove: return pair("Add Track", "Delete Track");
    case SessionHistoryKind::SceneRestore: return pair("Delete Scene", "Add Scene");
    case SessionHistoryKind::SceneRemove: return pair("Add Scene", "Delete Scene");
    case SessionHistoryKind::SceneSlotsRestore: return "Overwrite Scene";
    case SessionHistoryKind::CellRestore: return "Edit Cell";
    case SessionHistoryKind::CellPairRestore: return "Move Cell";
    case SessionHistoryKind::LayerRestore: return pair("Delete Layer", "Add Layer");
    case SessionHistoryKind::LayerRemove: return pair("Add Layer", "Delete Layer");
    case SessionHistoryKind::TrackCellsRestore:
      // An unchanged track type means the cells were only cleared; a differing pair means the
      // track was converted.
      return newTrackType == oldTrackType ? "Clear Track" : "Convert Track To Audio";
    case SessionHistoryKind::LayerMuteSolo: return "Set Layer Mute/Solo";
    case SessionHistoryKind::MidiClipEvents: return "Edit MIDI Clip";
    case SessionHistoryKind::ClipRemove: return pair("Import Clip", "Remove Clip");
    case SessionHistoryKind::ClipRestore: return pair("Remove Clip", "Import Clip");
    case SessionHistoryKind::RmTakeRestore: return pair("Delete RM Take", "Restore RM Take");
    case SessionHistoryKind::RmTakeRemove: return pair("Restore RM Take", "Delete RM Take");
    case SessionHistoryKind::RmCaptureIssue: return "Clear RM Capture Issue";
    case SessionHistoryKind::PluginRestore: return pair("Eject Plugin", "Load Plugin");
    case SessionHistoryKind::PluginRemove:
    case SessionHistoryKind::PluginRemoveChecked: return pair("Load Plugin", "Eject Plugin");
    case SessionHistoryKind::PluginSwap: return "Copy Plugin";
    case SessionHistoryKind::LayerMixValue:
      return ByParam(layerMixParam,
                     {"Set Layer Volume", "Set Layer Pan", "Set Layer Gain", "Set Layer Fade In", "Set Layer Fade Out"},
                     "Edit Layer");
    case SessionHistoryKind::LayerTimingValue:
      return ByParam(layerTimingParam,
                     {"Set Layer Original BPM", "Set Layer Playback BPM", "Set Layer Tune", "Set Layer Playback Bars",
                      "Set Layer Original Bars"},
                     "Edit Layer");
    case SessionHistoryKind::LayerSetting:
      return ByParam(layerSettingParam,
                     {"Toggle Layer Reverse", "Set Layer Play Mode", "Set Layer Start Mode", "Set Layer Time Stretch",
                      "Set Layer Use Selection", "Set MIDI Note Tails", "Set MIDI Tail Overlap Mode"},
                     "Edit Layer");
    case SessionHistoryKind::LayerRange: return "Set Layer Range";
    case SessionHistoryKind::LayerWarp: return "Edit Layer Warp";
    case SessionHistoryKind::TrackMixValue:
      return ByParam(trackMixParam,
                     {"Set Track Volume", "Set Track Pan", "Set Track Gain", "Set Track Feedback",
                      "Set Track Monitor Level", "Set Track Fade In", "Set Track Fade Out", "Set Track EQ",
                      "Set Track FX Send"},
                     "Edit Track");
    case SessionHistoryKind::TrackSetting:
      return ByParam(trackSettingParam,
                     {"Toggle Track Mute", "Toggle Track Solo", "Set Track Reverse", "Reverse Track Layers",
                      "Set Track Arm", "Set Track Play Lock", "Set Track Quantize Mode", "Set Track Auto Spread",
                      "Set Track Random Panning", "Set Track Continuous Overdub", "Toggle Track PFL",
                      "Set Track Monitor Mode", "Set Track Monitor AUTO Behavior", "Set MIDI Output Mode",
                      "Set Track FX Pre/Post", "Set RM Start With Master", "Set RM Start With Transport",
                      "Set RM Link Start", "Set RM Max Record Seconds"},
                     "Edit Track");
    case SessionHistoryKind::MasterValue:
      return ByParam(masterParam,
                     {"Set Master Volume", "Set PFL Volume", "Set Master Return Level", "Set Master Filter"},
                     "Edit Master");
    case SessionHistoryKind::MasterRouting: return "Set Master Output Routing";
    case SessionHistoryKind::TempoValue:
      return ByParam(tempoParam, {"Set BPM", "Capture BPM Note Base", "Set Original Song Speed"}, "Edit Session");
    case SessionHistoryKind::MetronomeVolume: return metronomeParam == 0 ? "Set Metronome Volume" : "Edit Session";
    case SessionHistoryKind::SessionSetting:
      return ByParam(sessionSettingParam, {"Toggle Metronome", "Set Metronome Route", "Set Master Clip"},
                     "Edit Session");
    case SessionHistoryKind::TrackInputRouting: return "Set Track Input Routing";
    case SessionHistoryKind::TrackOutputRouting: return "Set Track Output Routing";
    case SessionHistoryKind::TrackInternalInputRouting: return "Set Track Internal Input Routing";
    case SessionHistoryKind::TrackMidiInputDevice: return "Set Track MIDI Input Device";
    case SessionHistoryKind::TrackRecordMonitor: return "Set Track Record Monitor";
    case SessionHistoryKind::TrackName: return "Rename Track";
    case SessionHistoryKind::SceneName: return "Rename Scene";
    case SessionHistoryKind::SceneChainIds: return "Set Scene Chain IDs";
    case SessionHistoryKind::SceneChainState: return "Set Scene Chain State";
    case SessionHistoryKind::PreferencesRuntime: return "Change Preferences";
    case SessionHistoryKind::PluginMove: return "Move Plugin";
    case SessionHistoryKind::PluginBypass: return "Set Plugin Bypass";
    case SessionHistoryKind::PluginParameter: return "Edit Plugin Parameter";
    case SessionHistoryKind::PluginPreset: return "Change Plugin Preset";
    case SessionHistoryKind::TrackMove: return "Move Track";
    case SessionHistoryKind::SceneMove: return "Move Scene";
    // The edit may bring its own label; the general name is used when it has none.
    case SessionHistoryKind::MidiMappingEdit: return label == nullptr ? "Edit MIDI Mapping" : label;
    default: return "Session Action";
  }
}

void SetHistoryResourceDiscarders(const HistoryResourceDiscarders& discarders) noexcept {
  // Records retired under the discarders in place are discarded by them, not by the new ones.
  ReclaimRetiredObjects();
  // Each release store pairs with the acquire load made just before the pointer is called.
  g_deleteTrack.store(discarders.deleteTrack, std::memory_order_release);
  g_deleteScene.store(discarders.deleteScene, std::memory_order_release);
  g_deleteMidiMapping.store(discarders.deleteMidiMapping, std::memory_order_release);
  g_retireOrDeleteClip.store(discarders.retireOrDeleteClip, std::memory_order_release);
  g_releaseRemovedLayer.store(discarders.releaseRemovedLayer, std::memory_order_release);
  g_dropPlugin.store(discarders.dropPlugin, std::memory_order_release);
}

// Frees everything the record owns and empties each field on the way, so running it again does
// nothing. The destructor, move assignment and the reclaimer's cleaning of spares all come through
// here. Kind, track id and the setting fields must still be intact, because several steps below
// read them to decide what is owned.
void ReleaseHistoryActionResources(SessionHistoryAction& action) noexcept {
  if (action.retainedTrack != nullptr) {
    if (auto discard = g_deleteTrack.load(std::memory_order_acquire)) {
      discard(action.retainedTrack);
    }
    action.retainedTrack = nullptr;
  }
  DiscardScene(action.retainedCell);
  DiscardScene(action.retainedOtherCell);
  for (Scene*& cell : action.retainedCells) {
    DiscardScene(cell);
  }
  action.retainedCells.clear();
  for (MidiMapping*& mapping : action.retainedMidiMappings) {
    if (mapping != nullptr) {
      if (auto discard = g_deleteMidiMapping.load(std::memory_order_acquire)) {
        discard(mapping);
      }
      mapping = nullptr;
    }
  }
  action.retainedMidiMappings.clear();
  // The kit has no discarder: the record owns it outright, and deleting a null pointer does
  // nothing.
  delete action.mappingKit;
  action.mappingKit = nullptr;
  // Each queued load may have a snapshot file to clean up. This runs before the list is cleared
  // because the path and the delete flag live in its entries.
  for (const RetainedPluginLoad& load : action.retainedPluginLoads) {
    CleanupPendingPluginSnapshotFile_(action.trackId, load.slot, load.snapshotPath, load.deleteSnapshotAfter);
  }
  action.retainedPluginLoads.clear();
  // HistoryRecordHoldsMemory makes the same test of kind and clip; keep the two in step, or a
  // record with a clip to retire could be taken for an empty one.
  if (action.kind == SessionHistoryKind::ClipRestore && action.clip != nullptr) {
    if (auto retire = g_retireOrDeleteClip.load(std::memory_order_acquire)) {
      retire(action.clip);
    }
    action.clip = nullptr;
  }
  // A record that came through RetireHistoryRecord has already done this on the core thread, so
  // nothing is left to release here.
  ReleaseSessionHeldHistoryResources(action);
  if (action.plugin) {
    if (auto drop = g_dropPlugin.load(std::memory_order_acquire)) {
      drop(action.plugin);
    }
    // Drops the reference when no discarder is set or when the discarder left it in place.
    action.plugin.reset();
  }
  SceneRemovalRecord& removal = action.sceneRemoval;
  for (Scene*& cell : removal.removedScenes) {
    DiscardScene(cell);
  }
  // Replaced only after its cells are discarded, since the list holds plain pointers and would
  // forget them.
  removal = SceneRemovalRecord{};
}

// Releases the layers that may still stand in a cell, which is why retirement calls it on the core
// thread first. Only LayerRestore owns its layer pointer. When another record keeps the same
// layer, LeaveSharedKeptLayer has nulled the pointer beforehand and the layer survives for that
// record.
void ReleaseSessionHeldHistoryResources(SessionHistoryAction& action) noexcept {
  if (action.kind == SessionHistoryKind::LayerRestore && action.layer != nullptr) {
    if (auto release = g_releaseRemovedLayer.load(std::memory_order_acquire)) {
      release(action.layer);
    }
    action.layer = nullptr;
  }
  // The layers an undone spread keeps are this record's until it puts them back; cleared in
  // place, so that the list's storage goes with the record and no layer is touched again.
  if (!action.spreadLayers.empty()) {
    // The notes own their layers only in an automatic spread record whose old value was on. With
    // oldInt 1 each noted layer is released; with oldInt 0 the list is just cleared and the layers
    // are left alone.
    const bool keeps = action.kind == SessionHistoryKind::TrackSetting &&
                       action.trackSettingParam == static_cast<int32_t>(TrackSettingParam::kAutoSpread) &&
                       action.oldInt != 0;
    auto release = g_releaseRemovedLayer.load(std::memory_order_acquire);
    for (const SpreadLayerNote& note : action.spreadLayers) {
      if (keeps && release && note.layer != nullptr) release(note.layer);
    }
    action.spreadLayers.clear();
  }
}

// Writes into the caller's string, so its storage can be reused between states. With prefix "Undo"
// and a TrackRestore record on top, the result is "Undo Delete Track"; an empty stack gives
// "Nothing to undo" and ignores the prefix.
void fillUndoRedoLabel(std::string& out, std::string_view prefix, const SessionHistoryStack& stack, bool isUndo) {
  out.clear();
  if (stack.empty()) {
    out += isUndo ? "Nothing to undo" : "Nothing to redo";
    return;
  }
  out += prefix;
  // Tests the text after the prefix went in, so an empty prefix leaves no leading space.
  if (!out.empty()) {
    out += ' ';
  }
  out += stack.back().displayName(isUndo);
}

std::string undoRedoLabel(const std::string& prefix, const SessionHistoryStack& stack, bool isUndo) {
  std::string text;
  fillUndoRedoLabel(text, prefix, stack, isUndo);
  return text;
}

// Lists the stack from newest to oldest, folding neighbouring records of one gesture into a single
// entry with a count. Gesture ids 0, 7, 7, 0 from bottom to top give counts 1, 2, 1. The counts
// add up to the stack size, and each entry is named after the topmost record of its run.
void fillHistoryEntryNames(std::vector<SessionHistoryEntry>& out, const SessionHistoryStack& stack, bool isUndo) {
  out.clear();
  size_t i = stack.size();
  // Here i counts the records not yet listed, so the next one is at i - 1 and an empty stack skips
  // the loop.
  while (i > 0) {
    const SessionHistoryAction& top = stack[i - 1];
    int32_t count = 1;
    --i;
    // Id 0 means no gesture, so such records stay separate even when they are neighbours.
    if (top.gestureId != 0) {
      while (i > 0 && stack[i - 1].gestureId == top.gestureId) {
        ++count;
        --i;
      }
    }
    out.push_back(SessionHistoryEntry{top.displayName(isUndo), count});
  }
}

std::vector<SessionHistoryEntry> historyEntryNames(const SessionHistoryStack& stack, bool isUndo) {
  std::vector<SessionHistoryEntry> entries;
  // The stack size is an upper bound, as each entry covers at least one record.
  entries.reserve(stack.size());
  fillHistoryEntryNames(entries, stack, isUndo);
  return entries;
}

}  // namespace tw
