#pragma once
// SessionHistoryAction: one undoable edit of the open session. Applying it restores its old
// values (or re-inserts or removes what it retains); it names its target by pointer and by id
// and owns the session objects it keeps alive while it sits in history.
//
// Records are move-only: a record that owns a track, cells or mappings cannot be copied
// without two owners deleting the same objects. Moving leaves the source a default record.
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/commands/layer_mute_solo_state.h"
#include "bus/ui_event.h"
#include "dsp/warp/warp_marker.h"
#include "midimap_model/midi_mapping_snapshot.h"
#include "records/midi_event.h"
#include "records/scene_removal_record.h"
#include "records/spread_layer_note.h"

namespace tw {

class Track;
class Scene;
class Layer;
class AudioClip;
class IPlugin;
class MidiMapping;
struct MidiMappingHistoryKit;

struct SessionHistoryKind {
  enum Value : uint32_t {
    TrackRestore = 0,
    TrackRemove = 1,
    SceneRestore = 2,
    SceneRemove = 3,
    SceneSlotsRestore = 4,
    CellRestore = 5,
    CellPairRestore = 6,
    LayerRestore = 7,
    LayerRemove = 8,
    TrackCellsRestore = 9,
    LayerMuteSolo = 10,
    MidiClipEvents = 11,
    ClipRemove = 12,
    ClipRestore = 13,
    RmTakeRestore = 14,
    RmTakeRemove = 15,
    RmCaptureIssue = 16,
    PluginRestore = 17,
    PluginRemove = 18,
    PluginRemoveChecked = 19,
    PluginSwap = 20,
    LayerMixValue = 21,
    LayerTimingValue = 22,
    LayerSetting = 23,
    LayerRange = 24,
    LayerWarp = 25,
    TrackMixValue = 26,
    TrackSetting = 27,
    MasterValue = 28,
    MasterRouting = 29,
    TempoValue = 30,
    MetronomeVolume = 31,
    SessionSetting = 32,
    TrackInputRouting = 33,
    TrackOutputRouting = 34,
    TrackInternalInputRouting = 35,
    TrackMidiInputDevice = 36,
    TrackRecordMonitor = 37,
    TrackName = 38,
    SceneName = 39,
    SceneChainIds = 40,
    SceneChainState = 41,
    PreferencesRuntime = 42,
    PluginMove = 43,
    PluginBypass = 44,
    PluginParameter = 45,
    PluginPreset = 46,
    TrackMove = 47,
    SceneMove = 48,
    MidiMappingEdit = 49,
  };
};

// What a TrackMixValue record changed: its trackMixParam, in the order of the undo labels.
enum class TrackMixParam : int32_t {
  kVolume = 0,
  kPan = 1,
  kGain = 2,
  kFeedback = 3,
  kMonitorLevel = 4,
  kFadeIn = 5,
  kFadeOut = 6,
  kEq = 7,      // extraIndex: the band
  kFxSend = 8,  // extraIndex: the send
};

// What a TrackSetting record changed: its trackSettingParam, in the order of the undo labels.
enum class TrackSettingParam : int32_t {
  kMute = 0,
  kSolo = 1,
  kReverse = 2,
  kReverseLayers = 3,
  kArm = 4,
  kPlayLock = 5,
  kQuantizeMode = 6,
  kAutoSpread = 7,
  kRandomPanning = 8,
  kContinuousOverdub = 9,
  kPfl = 10,
  kMonitorStyle = 11,
  kMonitorAutoBehavior = 12,
  kMidiOutputMode = 13,
  kFxPreFader = 14,  // extraIndex: the send
  kRmStartWithMaster = 15,
  kRmStartWithTransport = 16,
  kRmLinkStart = 17,
  kRmMaxRecordSeconds = 18,
};

// A queued plug-in load that only filled a slot of a track (a duplicate's copy of a plug-in):
// taken off the queue when the track leaves the list, queued again when it comes back. A private
// state file it was to delete goes with the record.
struct RetainedPluginLoad {
  int32_t slot = -1;
  std::string path;
  std::string snapshotPath;
  bool deleteSnapshotAfter = false;
  bool bypassed = false;
  bool openWindowWhenReady = false;
};

// A track whose internal input came from a deleted track.
struct InternalInputDependent {
  Track* track = nullptr;
  int32_t trackId = -1;
  int32_t tapPoint = 0;
};

// A track's name as a track list edit found it.
struct TrackNameNote {
  Track* track = nullptr;
  std::string name;
};

// One active layer's reverse flag, as a whole-track reverse finds and undo restores it.
struct LayerReverseState {
  int32_t sceneIndex = -1;
  int32_t layerId = -1;
  uint8_t reverse = 0;
  bool operator==(const LayerReverseState&) const = default;
};

// The plain members of a record; SessionHistoryAction adds the ownership rules.
struct SessionHistoryActionFields {
  // The runtime preference values a "Change Preferences" edit restores.
  struct PreferencesRuntimeState {
    bool metronomeRouteToPfl = false;
    bool pflMutesTrack = false;
    int32_t bpmNoteMode = 0;
    int32_t bpmNoteRoot = 60;
    int32_t bpmNoteChannel = -1;
    double bpmNoteBaseTempo = 120.0;
    bool masterSoftLimiterEnabled = true;
    float masterSoftLimiterThreshold = 0.95f;
    float masterSoftLimiterCeiling = 0.99f;
    int32_t qRandomLayerSavePolicy = 0;
    int32_t qRandomLayerSaveFeedbackThresholdPercent = 100;
  };

  uint32_t kind = 0;
  Track* retainedTrack = nullptr;  // owned
  Track* track = nullptr;
  Track* otherTrack = nullptr;
  Scene* retainedCell = nullptr;       // owned
  Scene* retainedOtherCell = nullptr;  // owned
  Layer* layer = nullptr;              // for kind 7 the removed layer slot, released with the record
  AudioClip* clip = nullptr;           // owned while the record is of kind 13
  std::shared_ptr<IPlugin> plugin;
  std::weak_ptr<IPlugin> pluginRef;
  int32_t trackIndex = -1;
  int32_t trackId = -1;
  int32_t otherTrackId = -1;
  int32_t sceneIndex = -1;
  int32_t otherSceneIndex = -1;
  int32_t layerId = -1;
  int32_t clipId = -1;
  int32_t currentScene = -1;
  int32_t otherCurrentScene = -1;
  uint8_t layerState = 0;
  double songBpm = 0.0;
  double songBaseTempo = 0.0;
  uint64_t gestureId = 0;
  bool continuous = false;
  int32_t layerMixParam = 0;
  int32_t layerTimingParam = 1;
  int32_t layerSettingParam = 0;
  int32_t trackMixParam = 0;
  int32_t masterParam = 0;
  int32_t tempoParam = 0;
  int32_t metronomeParam = 0;
  int32_t sessionSettingParam = 0;
  int32_t trackSettingParam = 0;
  float newFloat = 0.0f;
  float oldFloat = 0.0f;
  float newStart = 0.0f;
  float oldStart = 0.0f;
  float newEnd = 0.0f;
  float oldEnd = 0.0f;
  float newPlayhead = 0.0f;
  float oldPlayhead = 0.0f;
  float newPlayStart = 0.0f;
  float oldPlayStart = 0.0f;
  double newDouble = 0.0;
  double oldDouble = 0.0;
  int32_t newInt = 0;
  int32_t oldInt = 0;
  int32_t extraIndex = -1;
  int32_t pluginParamIndex = 0;
  int32_t slot = -1;
  int32_t otherSlot = -1;
  int32_t newTrackType = 0;
  int32_t oldTrackType = 0;
  int32_t newQuantizeMode = 0;
  int32_t oldQuantizeMode = 0;
  int32_t newCurrentScene = 0;
  int32_t oldCurrentScene = 0;
  uint8_t newRecordMonitor = 0;
  uint8_t oldRecordMonitor = 0;
  uint8_t newArmed = 0;
  uint8_t oldArmed = 0;
  int32_t newInputSourceKind = 0;
  int32_t oldInputSourceKind = 0;
  int32_t newInputSourceTrackId = -1;
  int32_t oldInputSourceTrackId = -1;
  int32_t newInputTapPoint = 0;
  int32_t oldInputTapPoint = 0;
  std::string newText;
  std::string oldText;
  std::string newOutputTarget;
  std::string oldOutputTarget;
  uint8_t newChainEnabled = 0;
  uint8_t oldChainEnabled = 0;
  uint8_t newChainAutoEnabled = 0;
  uint8_t oldChainAutoEnabled = 0;
  uint8_t newChainLoop = 0;
  uint8_t oldChainLoop = 0;
  uint8_t newChainRecordLoop = 0;
  uint8_t oldChainRecordLoop = 0;
  std::vector<int32_t> newInputChannels;
  std::vector<int32_t> oldInputChannels;
  std::vector<int32_t> newOutputChannels;
  std::vector<int32_t> oldOutputChannels;
  std::vector<std::string> newChainIds;
  std::vector<std::string> oldChainIds;
  std::vector<LayerMuteSoloState> newLayerMuteSolo;
  std::vector<LayerMuteSoloState> oldLayerMuteSolo;
  // Kind 27 sub-kind 2: the layers' own flags, which a uniform track reverse overwrites.
  std::vector<LayerReverseState> newLayerReverse;
  std::vector<LayerReverseState> oldLayerReverse;
  // Kind 27 sub-kind 7: the layers the switch's spread added when it was switched on. Applying a
  // record that switches it off takes back those still live and keeps them in their slots;
  // applying one that switches it on (oldInt not 0) puts back those still kept, which until then
  // are the record's. The opposite takes the list over with what the step took or put back.
  std::vector<SpreadLayerNote> spreadLayers;
  PreferencesRuntimeState newPreferences;
  PreferencesRuntimeState oldPreferences;
  std::vector<MidiEvent> newMidiEvents;
  std::vector<MidiEvent> oldMidiEvents;
  uint8_t newWarpEnabled = 0;
  uint8_t oldWarpEnabled = 0;
  bool warpIncludesRange = false;
  // Kind 22 on a MIDI layer whose loop the edit fitted again: the MIDI length pair and the start
  // and end pairs hold its loop length and region before and after. Undo gives them back as they
  // were: a shorter loop clamps the region, and a note edit may have set a length that the tempo
  // and bars alone do not give.
  bool timingIncludesLoop = false;
  std::vector<WarpMarker> newWarpMarkers;
  std::vector<WarpMarker> oldWarpMarkers;
  int32_t newMidiLength = 0;
  int32_t oldMidiLength = 0;
  int32_t newCaptureIssue = 0;
  int32_t oldCaptureIssue = 0;
  int32_t newCaptureIssueDetail = 0;
  int32_t oldCaptureIssueDetail = 0;
  std::vector<InternalInputDependent> internalInputDependents;
  // Kinds 0, 1 and 47: the names of the listed tracks before the edit. Inserting, removing or
  // moving a track renames the tracks whose names are defaults for their old places, and applying
  // the record renumbers again by the same rule, which need not give those names back: applying
  // gives each noted track still in the list its noted name.
  std::vector<TrackNameNote> trackNames;
  // Kinds 0 and 1: room for the names the record's opposite notes when the record is applied, so
  // that undo and redo write them down without allocating (the two lists trade places).
  std::vector<TrackNameNote> trackNamesRoom;
  std::vector<MidiMapping*> retainedMidiMappings;  // owned
  // Kinds 0 and 1: the loads of the removed track still queued; their state files are owned.
  std::vector<RetainedPluginLoad> retainedPluginLoads;
  // Kind 0: where each retained mapping stood in the song's mapping list, in the same order.
  std::vector<int32_t> retainedMappingPositions;
  std::vector<MidiMappingSnapshot> restoreMappings;
  std::vector<MidiMappingSnapshot> expectedMappings;
  // Kind MidiMappingEdit: restoreMappings made and bound ahead, which applying the record swaps
  // in for the live list (the kit then holds that list for the opposite record); null when none
  // was made, and applying makes it. Owned.
  MidiMappingHistoryKit* mappingKit = nullptr;
  // Kind MidiMappingEdit: its name, a literal (null: the default name). The history state posted
  // to the page points at it.
  const char* label = nullptr;
  uint64_t sessionGeneration = 0;
  std::vector<Scene*> retainedCells;  // owned
  SceneRemovalRecord sceneRemoval;    // its cells are owned
  // The song's master clip when a structural edit entered the undo stack, or when an undo or redo
  // step produced this record (-1: none); kNoMasterClipNote when nobody noted it. Undoing the
  // record puts that master clip back where its material is in the session again, since the
  // repair after the edit may have moved it to other material.
  static constexpr int32_t kNoMasterClipNote = INT32_MIN;
  int32_t masterClipBefore = kNoMasterClipNote;
  // The song tempo and base tempo noted with masterClipBefore (0: none). The repair after an edit
  // that leaves no material resets the tempo to 120; the undo that brings the master clip back
  // into a song without one gives the noted tempo back with it.
  double tempoBefore = 0.0;
  double baseTempoBefore = 0.0;
};

struct SessionHistoryAction : SessionHistoryActionFields {
  SessionHistoryAction() = default;
  SessionHistoryAction(SessionHistoryAction&& other) noexcept;
  SessionHistoryAction& operator=(SessionHistoryAction&& other) noexcept;
  SessionHistoryAction(const SessionHistoryAction&) = delete;
  SessionHistoryAction& operator=(const SessionHistoryAction&) = delete;
  // Discards what the record still retains (ReleaseHistoryActionResources), then the members.
  ~SessionHistoryAction();

  // The text shown for the record on the undo stack (onUndoStack) or the redo stack. The
  // pointer stays valid while the record lives unchanged. Any thread.
  const char* displayName(bool onUndoStack) const noexcept;

  // True while the record keeps session objects alive that the session itself no longer holds.
  bool retainsSessionObjects() const noexcept;
};

// How the owner of the session types disposes of objects a record still retains when it is
// destroyed. Installed once at start-up, before the core thread runs. A missing entry leaves
// the object alone rather than deleting a type it cannot see.
struct HistoryResourceDiscarders {
  void (*deleteTrack)(Track*) = nullptr;
  void (*deleteScene)(Scene*) = nullptr;
  void (*deleteMidiMapping)(MidiMapping*) = nullptr;
  void (*retireOrDeleteClip)(AudioClip*) = nullptr;    // kind-13 clips; parks a still pinned one
  void (*releaseRemovedLayer)(Layer*) = nullptr;       // kind-7 layers still marked removed
  void (*dropPlugin)(std::shared_ptr<IPlugin>&) = nullptr;  // keeps problematic plug-ins alive
};

// Installs the discarders, once what was retired under the ones in place is discarded (queue/
// off_core_reclaimer.h). UI thread, at start-up (and the core thread as its loop begins).
void SetHistoryResourceDiscarders(const HistoryResourceDiscarders& discarders) noexcept;

// Discards the retained track, cells, mappings, a kind-13 clip, a kind-7 layer slot and the
// held plug-in reference, and empties the owning fields. Core thread, or the reclaimer for a
// record whose kept layer slot was released already.
void ReleaseHistoryActionResources(SessionHistoryAction& action) noexcept;

// Releases what the record keeps of the live session (a kind-7 layer slot still in its cell) and
// forgets it; the rest of the record is left. Core thread.
void ReleaseSessionHeldHistoryResources(SessionHistoryAction& action) noexcept;

}  // namespace tw

#include "core/history/session_history_stack.h"
