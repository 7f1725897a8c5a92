#pragma once
// CoreCommand: the one message that reaches the core thread. A fixed 128-byte record: a
// payload area for the largest alternative and a 16-bit alternative index. Each alternative's
// number is fixed (other subsystems name alternatives by number) and given once, in
// TW_CORE_COMMAND_CATALOGUE; reserved numbers are declared so the others keep theirs, and the
// core ignores them.
//
// Ownership: the record is trivially copyable so the command bus can copy it through its
// cells. Strings, vectors and shared pointers ride in HeapBox fields that the command owns:
// the poster owns them until a successful post (the poster's command is then reset to a
// default one), the bus owns them while queued, and the core owns them after popping and
// releases them with ReleaseCoreCommand once the handler ran. A failed post leaves the
// command and everything it owns with the poster, who releases it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "queue/heap_box.h"
#include "queue/heap_box_fields.h"
#include "dsp/warp/warp_marker.h"
#include "engine/midi_routing_entry.h"
#include "midimap_model/midi_mapping_history_kit.h"
#include "midimap_model/midi_mapping_snapshot.h"
#include "records/midi_event.h"
#include "records/scene_removal_record.h"
#include "bus/core_command_family.h"

namespace tw {

class Track;
class IPlugin;
namespace ui_cmd {
struct PreparedTrackPayload;
}

// Payload records, one per alternative, named after it. The catalogue below numbers them.
//
// A switch that a press toggles carries `flip`: 1 has the core set the opposite of the value the
// track holds when it runs the command (the value field is not read then), so that presses
// posted before the core ran the earlier ones all count. `pressStamp` is the stamp of the page's
// request that posted it (queue/press_ledger.h): 0 from posters that keep no ledger.
namespace cmd {

struct TransportPlay {
  uint8_t fromLaunch = 0;
};

struct TransportStop {};
struct TransportFullStop {};
struct TransportPause {};
struct TransportToggle {
  uint8_t stop = 0;  // 1: a running transport, or a track playing or recording, stops instead of pausing
};
struct MidiPanic {};
struct BpmNoteCaptureBase {};

struct TransportResetPosition {
  double value = 0;
};

struct TempoSet {
  double bpm = 0;
  uint8_t continuous = 0;
  uint8_t relative = 0;  // 1: bpm is a step from the tempo the core holds when it runs the command
};

struct GlobalTimeStretchSet {
  uint8_t enabled = 0;
};

struct GlobalMidiSwingSet {
  float ratio = 0;
  int32_t resolution = 0;
};

struct TempoReset {};
struct TempoTap {};

struct MetronomeSetVolume {
  float volume = 0;
};

struct MetronomeSetRoute {
  uint8_t toPfl = 0;
};

struct PreferencesRuntimeApply {
  uint8_t metronomeRouteToPfl = 0;
  uint8_t pflMutesTrack = 0;
  int32_t bpmNoteMode = 0;
  int32_t bpmNoteRoot = 0;
  int32_t bpmNoteChannel = 0;
  uint8_t masterSoftLimiterEnabled = 0;
  float threshold = 0;
  float ceiling = 0;
  int32_t qRandomLayerSavePolicy = 0;
  int32_t qRandomLayerSaveFeedbackThresholdPercent = 0;
  uint8_t hasMidiRouting = 0;
  HeapBox<std::vector<MidiRoutingEntry>> midiInputRouting;
  HeapBox<std::vector<MidiRoutingEntry>> midiOutputRouting;
};

struct MetronomeSetMuted {
  uint8_t muted = 0;
};

struct MetronomeUnmute {};
struct MetronomeMute {};
struct TempoHalve {};
struct TempoDouble {};

struct TempoSetBase {
  double bpm = 0;
};

struct SelectHostApi {
  HeapBox<std::string> hostApiName;
};

struct SelectInputDevice {
  HeapBox<std::string> deviceName;
};

struct SelectOutputDevice {
  HeapBox<std::string> deviceName;
};

struct SelectMidiInputDevice {
  HeapBox<std::string> deviceName;
};

struct SelectMidiOutputDevice {
  HeapBox<std::string> deviceName;
};

struct ApplyAudioConfig {
  double sampleRate = 0;
  int32_t framesPerBuffer = 0;
  bool hasInputMono = false;
  bool hasInputStereo = false;
  bool hasOutputMono = false;
  bool hasOutputStereo = false;
  HeapBox<std::vector<int32_t>> enabledInputMonoPairs;
  HeapBox<std::vector<int32_t>> enabledInputStereoPairs;
  HeapBox<std::vector<int32_t>> enabledOutputMonoPairs;
  HeapBox<std::vector<int32_t>> enabledOutputStereoPairs;
};

struct RequestMasterOutChannels {};
struct ClipsPoolRequestState {};

struct MasterSetVolume {
  float volume = 0;
};

struct MasterSetReturnLevel {
  int32_t index = 0;
  float level = 0;
};

// `channels`: the new list, which the core trades for the master's, so that it comes back holding
// the list before; `record`: room for the history record's copy of the new list, empty when the
// poster made none (the core then copies the list itself). `preferenceSaved`: 1 when the poster
// saved the list as the preference, which the core otherwise does.
struct MasterSetOutputChannels {
  HeapBox<std::vector<int32_t>> channels;
  HeapBox<std::vector<int32_t>> record;
  uint8_t preferenceSaved = 0;
};

struct MasterRecordStart {
  HeapBox<std::string> path;
  int32_t format = 0;
};

struct MasterRecordStop {};

struct MasterRecordSetPaused {
  uint8_t paused = 0;
};

struct MasterSetCutParam {
  int32_t index = 0;
  float value = 0;
};

struct PflSetVolume {
  float volume = 0;
};

struct PflSetOutputChannels {
  HeapBox<std::vector<int32_t>> channels;
};

struct RequestPflOutChannels {};
struct RequestMetronomeState {};

struct RequestTrackState {
  int32_t trackId = 0;
};

struct TrackCreate {
  int32_t trackId = 0;
  int32_t quantizeMode = 0;
};

struct TrackAdd {
  int32_t trackId = 0;  // negative = choose
  int32_t quantizeMode = 0;
  uint8_t isRecordMonitor = 0;
  int32_t trackType = 0;
  int32_t insertIndex = 0;
  int32_t monitorStyle = 0;
  HeapBox<std::shared_ptr<ui_cmd::PreparedTrackPayload>> prepared;
  // Room for the longer track list and the edit's history record (TrackListKit,
  // core/commands/session_edit_kits.h); empty when the poster made none.
  ErasedBox room;
};

struct TrackFire {
  int32_t trackId = 0;
  int64_t reqId = 0;
  int64_t enqueueUs = 0;
};

struct CellFire {
  int32_t trackId = 0;
  int32_t sceneId = 0;
  int64_t reqId = 0;
  int64_t enqueueUs = 0;
  uint8_t finishRecording = 0;
  uint64_t sessionGeneration = 0;
  uint8_t cancelPending = 0;
  uint8_t cancelRecording = 0;
};

struct CellRecord {
  int32_t trackId = 0;
  int32_t sceneId = 0;
  int32_t recordMode = 0;
  int32_t expectedLayerId = 0;
  uint64_t sessionGeneration = 0;
};

struct CellSetStopButton {
  int32_t trackId = 0;
  int32_t sceneId = 0;
  uint8_t enabled = 0;
};

struct TrackCancelRecordTrigger {
  int32_t trackId = 0;
};

struct TrackStop {
  int32_t trackId = 0;
};

struct TrackSetRecordMonitor {
  int32_t trackId = 0;
  uint8_t on = 0;
};

struct RmSetStartWithMaster {
  int32_t trackId = 0;
  uint8_t on = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct RmSetStartWithTransport {
  int32_t trackId = 0;
  uint8_t on = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct RmSetLinkStart {
  int32_t trackId = 0;
  uint8_t on = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct RmSetMaxRecordSeconds {
  int32_t trackId = 0;
  int32_t seconds = 0;
};

struct RmClearCaptureIssue {
  int32_t trackId = 0;
};

struct TrackSelect {
  int32_t trackId = 0;
  uint64_t pressStamp = 0;
};

struct TrackSelectStep {
  uint8_t next = 0;
  uint64_t pressStamp = 0;
};

struct TrackSetArmed {
  int32_t trackId = 0;
  uint8_t armed = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct TrackSetMuted {
  int32_t trackId = 0;
  uint8_t muted = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct TrackMute {
  int32_t trackId = 0;
};

struct TrackUnmute {
  int32_t trackId = 0;
};

struct TrackSetSolo {
  int32_t trackId = 0;
  uint8_t solo = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct TrackSolo {
  int32_t trackId = 0;
};

struct TrackUnsolo {
  int32_t trackId = 0;
};

struct TrackSetReverse {
  int32_t trackId = 0;
  uint8_t reversed = 0;
  uint8_t uniform = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct TrackSetReverseSyncMode {
  int32_t trackId = 0;
  int32_t mode = 0;
};

struct TrackReverseOn {
  int32_t trackId = 0;
};

struct TrackReverseOff {
  int32_t trackId = 0;
};

// `name`: the new name, which the core trades for the track's, so that it comes back holding the
// name before; `record`: room for the history record's copy of the new name, empty when the poster
// made none (the core then copies the name itself).
struct TrackSetName {
  int32_t trackId = 0;
  HeapBox<std::string> name;
  HeapBox<std::string> record;
};

struct TrackSetMidiInputDevice {
  int32_t trackId = 0;
  HeapBox<std::string> deviceName;
  int32_t deviceId = 0;
};

struct TrackSetMidiOutputMode {
  int32_t trackId = 0;
  int32_t mode = 0;
  uint8_t step = 0;  // 1: the mode after the one the track holds (3 goes back to 0); mode is not read
};

struct TrackSetVolume {
  int32_t trackId = 0;
  float volume = 0;
  uint8_t continuous = 0;
};

struct TrackSetMonitorLevel {
  int32_t trackId = 0;
  float level = 0;
};

struct TrackSetGain {
  int32_t trackId = 0;
  float gain = 0;
  uint8_t continuous = 0;
};

struct TrackSetPan {
  int32_t trackId = 0;
  float pan = 0;
  uint8_t continuous = 0;
};

// `prepared`: room for the note of the layers the switch turned on adds (AutoSpreadKit,
// core/commands/session_edit_kits.h); empty when the poster made none, and the core then makes it.
struct TrackSetAutoSpread {
  int32_t trackId = 0;
  uint8_t on = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
  ErasedBox prepared;
};

struct TrackAutoSpreadOn {
  int32_t trackId = 0;
};

struct TrackAutoSpreadOff {
  int32_t trackId = 0;
};

// `prepared`: the copy of the track's cells the edit's undo keeps (TrackSpreadKit,
// core/commands/session_edit_kits.h); empty when the poster made none, and the core then makes it.
struct TrackSpreadLastLayer {
  int32_t trackId = 0;
  ErasedBox prepared;
};

struct TrackSetLayersRandomPanning {
  int32_t trackId = 0;
  uint8_t on = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct TrackLayersRandomPanningOn {
  int32_t trackId = 0;
};

struct TrackLayersRandomPanningOff {
  int32_t trackId = 0;
};

struct TrackSetPlayLock {
  int32_t trackId = 0;
  uint8_t on = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct TrackPlayLockOn {
  int32_t trackId = 0;
};

struct TrackPlayLockOff {
  int32_t trackId = 0;
};

struct TrackSetContinuousOverdub {
  int32_t trackId = 0;
  uint8_t on = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct TracksSetContinuousOverdub {
  HeapBox<std::vector<int32_t>> trackIds;
  bool enabled = false;
  // 1: off when every eligible track of the list has it on, else on, as the core finds them
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct TrackContinuousOverdubOn {
  int32_t trackId = 0;
};

struct TrackContinuousOverdubOff {
  int32_t trackId = 0;
};

struct TrackSetInternalInputRouting {
  int32_t trackId = 0;
  int32_t sourceTrackId = 0;
  int32_t tapPoint = 0;
};

struct TrackSetPfl {
  int32_t trackId = 0;
  uint8_t pfl = 0;
  uint8_t flip = 0;
  uint64_t pressStamp = 0;
};

struct TrackSetQuantizeMode {
  int32_t trackId = 0;
  int32_t mode = 0;
  HeapBox<std::shared_ptr<ui_cmd::PreparedTrackPayload>> prepared;
};

// `channels`: the new list, which the core trades for the track's, so that it comes back holding
// the list before; `record`: room for the history record's copy of the new list, empty when the
// poster made none (the core then copies the list itself). {-1, -1} routes a track's output to
// the master bus and {-2, -2} to the PFL bus.
struct TrackSetInputChannels {
  int32_t trackId = 0;
  HeapBox<std::vector<int32_t>> channels;
  HeapBox<std::vector<int32_t>> record;
};

struct TrackSetOutputChannels {
  int32_t trackId = 0;
  HeapBox<std::vector<int32_t>> channels;
  HeapBox<std::vector<int32_t>> record;
};

struct TrackSetMonitoring {
  int32_t trackId = 0;
  int32_t style = 0;
  int32_t autoBehavior = 0;
};

struct TrackSetFeedback {
  int32_t trackId = 0;
  float feedback = 0;
};

struct TrackSetFadeIn {
  int32_t trackId = 0;
  int32_t value = 0;
};

struct TrackSetFadeOut {
  int32_t trackId = 0;
  int32_t value = 0;
};

struct TrackSetEqBand {
  int32_t trackId = 0;
  int32_t band = 0;
  float value = 0;
};

struct TrackSetFxSend {
  int32_t trackId = 0;
  int32_t send = 0;
  float level = 0;
  uint8_t continuous = 0;
};

struct TrackSetFxSendEnabled {
  int32_t trackId = 0;
  int32_t send = 0;
  uint8_t enabled = 0;
};

struct TrackUndo {
  int32_t trackId = 0;
};

struct TrackRedo {
  int32_t trackId = 0;
};

struct SessionUndo {};
struct SessionRedo {};

struct SessionHistoryJump {
  bool redo = false;
  int32_t steps = 0;  // 1..128
  uint64_t revision = 0;
  uint64_t sessionGeneration = 0;
};

struct UndoGestureBegin {
  uint64_t gestureId = 0;
};

struct UndoGestureEnd {
  uint64_t gestureId = 0;
};

// `undoKit`: the mappings `before` holds, made and bound ahead for the entry's undo (and room for
// its comparisons); empty when the poster made none, and the undo then makes them itself.
struct MidiMappingHistoryEdit {
  uint64_t sessionGeneration = 0;
  HeapBox<std::vector<MidiMappingSnapshot>> before;
  HeapBox<std::vector<MidiMappingSnapshot>> after;
  const char* label = nullptr;  // a literal: the history keeps and posts it
  HeapBox<MidiMappingHistoryKit> undoKit;
};

// `prepared`: the track's empty cells, built ahead (TrackCellsKit,
// core/commands/session_edit_kits.h); empty when the poster built none, and the core then builds
// them itself.
struct TrackClear {
  int32_t trackId = 0;
  ErasedBox prepared;
};

// `prepared`: the fresh empty cell, built ahead (CellKit, core/commands/session_edit_kits.h);
// empty when the poster built none, and the core then builds it itself.
struct CellClear {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  ErasedBox prepared;
};

struct CellAddEmptyMidiLayer {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  double bars = 0;
};

struct TrackDelete {
  int32_t trackId = 0;
  HeapBox<std::vector<Track*>> batch;  // the tracks to delete, identities only
  uint64_t sessionGeneration = 0;
  // Room for the history records of the deletes (one TrackListKit per target,
  // core/commands/session_edit_kits.h, in a std::vector); empty when the poster made none.
  ErasedBox room;
  // True when `track` is in the batch and the session is still the one the batch was taken
  // from: after a project change an address may belong to a new track.
  bool batchHolds(const Track* track, uint64_t currentGeneration) const noexcept {
    if (track == nullptr || !batch || sessionGeneration != currentGeneration) {
      return false;
    }
    for (const Track* t : *batch) {
      if (t == track) {
        return true;
      }
    }
    return false;
  }
};

struct TrackDuplicate {
  int32_t srcTrackId = 0;
  int32_t insertPosition = 0;  // negative = after source
  // The copy built ahead, fitted and routed like its source and holding copies of its cells, and
  // what those were copied from with the room for the longer track list and the names
  // (TrackCopyKit, core/commands/track_duplicate.h); both empty when the poster built none, and
  // the core then builds the copy itself.
  HeapBox<std::shared_ptr<ui_cmd::PreparedTrackPayload>> prepared;
  ErasedBox room;
};

// `names`: room for the history record's note of the track names the move may renumber (a
// std::vector<TrackNameNote>, MakeTrackNamesRoom), empty when the poster made none; the core then
// makes the note itself.
struct TrackReorder {
  int32_t fromIndex = 0;
  int32_t toIndex = 0;
  ErasedBox names{};
};

struct TrackEjectPlugin {
  int32_t trackId = 0;  // -2 master
  int32_t slot = 0;
};

struct TrackSetPluginBypass {
  int32_t trackId = 0;  // -2 master
  int32_t slot = 0;
  uint8_t bypassed = 0;
};

struct TrackSetNativeFilterParameter {
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeReverbParameter {
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeDelayParameter {
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeEqParameter {
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativePhaserParameter {
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeChorusParameter {
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeFlangerParameter {
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeGainParameter {
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeCompressorParameter {
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeMasteringParameter {
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
  uint64_t sessionGeneration = 0;
  bool resetLoudness = false;
};

struct PluginParameterEdit {
  const IPlugin* plugin = nullptr;  // identity only, never dereferenced
  uint64_t sessionGeneration = 0;
  int32_t parameterId = 0;
  double beginValue = 0;
  double endValue = 0;
  uint8_t continuous = 0;
  // True when `candidate` is the editing instance and the session is still the posting one:
  // an address alone may have been reused by a plug-in of a newer session.
  bool targets(const IPlugin* candidate, uint64_t currentGeneration) const noexcept {
    return plugin != nullptr && candidate == plugin && sessionGeneration == currentGeneration;
  }
};

struct ConvertMidiTrackToAudio {
  int32_t trackId = 0;
};

// `prepared`: the new row's cells, built ahead (SceneRowKit, core/commands/session_edit_kits.h);
// empty when the poster built none, and the core then builds the row itself.
struct SceneCreate {
  ErasedBox prepared;
};

// `room`: an empty removal record with room for the row's cells (the core fills it); empty when
// the poster made none.
struct SceneDelete {
  int32_t sceneIndex = 0;
  HeapBox<SceneRemovalRecord> room;
};

struct SceneReorder {
  int32_t fromIndex = 0;
  int32_t toIndex = 0;
};

// `prepared`: the copy's cells, built ahead (SceneCopyKit, core/commands/session_edit_kits.h);
// empty when the poster built none, and the core then builds the copy itself.
struct SceneCopy {
  int32_t fromIndex = 0;
  int32_t toIndex = 0;
  uint8_t overwrite = 0;
  ErasedBox prepared;
};

// As TrackSetName, for the scene's name.
struct SceneRename {
  int32_t sceneIndex = 0;
  HeapBox<std::string> name;
  HeapBox<std::string> record;
};

struct SceneSetCurrentLegacy {
  int32_t scene = 0;
};

struct SceneFire {
  int32_t sceneIndex = 0;
  uint8_t stopSceneChain = 0;
  uint8_t fromSceneChain = 0;
  uint8_t recordOnLaunch = 0;
  // -1 or 1: the scene is the one before or after the MIDI scene cursor's base, taken when the
  // core runs the command (sceneIndex is not read then)
  int8_t cursorStep = 0;
};

struct SceneStop {
  int32_t sceneIndex = 0;
};

struct SceneRecord {
  int32_t sceneIndex = 0;
};

// `ids`: the new chain, which the core takes over; `record`: room for the history record's copy
// of it, made for either list (PrepareSceneChainIds, core/commands/session_edit_kits.h); empty
// when the poster made none, and the core then copies the list itself.
struct SceneChainSetIds {
  HeapBox<std::vector<std::string>> ids;
  HeapBox<std::vector<std::string>> record;
};

struct SceneChainSetState {
  uint8_t enabled = 0;
  uint8_t autoEnabled = 0;
  uint8_t loopEnabled = 0;
  uint8_t recordLoopEnabled = 0;
  HeapBox<std::string> autoMode;
  int32_t cursor = 0;
};

struct SceneChainSetPaused {
  uint8_t paused = 0;
};

struct SceneChainRewind {};
struct SceneChainFire {};

struct SceneChainFireStep {
  int32_t stepIndex = 0;
};

// An audio file as the import decoder read it, off the core thread. `decoded` is false when the
// file could not be read (the other fields are then empty).
struct ImportedAudioFile {
  bool decoded = false;
  std::vector<float> samples;  // frames x channels, interleaved
  int32_t frames = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  std::string formatName;
  int32_t bitsPerSample = 0;
  int32_t bitrateKbps = 0;
};

struct CellImportAudioFile {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  HeapBox<std::string> path;
  // Empty as the page sends it: the core hands the path to its import decoder, which sends the
  // command back with the file read and the session generation it was asked in.
  HeapBox<ImportedAudioFile> imported;
  uint64_t sessionGeneration = 0;
};

struct CellCommitDecodedAudio {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  HeapBox<std::string> name;
  HeapBox<std::vector<float>> samples;
  int32_t frames = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  HeapBox<std::string> sourcePath;
  int32_t formatA = 0;  // first source-format value
  int32_t formatB = 0;  // second source-format value
};

struct CellImportMidiFile {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  HeapBox<std::string> path;
};

struct CellCommitDecodedMidi {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  HeapBox<std::string> path;
  HeapBox<std::vector<MidiEvent>> events;
  uint32_t lengthSamples = 0;
  double lengthBeats = 0;
  double bpm = 0;
};

struct LayerDuplicate {
  int32_t trackId = 0;
  int32_t srcSceneIndex = 0;
  int32_t layerId = 0;
  int32_t dstSceneIndex = 0;
};

struct LayerSpread {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool overFollowingCells = false;
  double barsPerSlice = 0;
};

struct LayerDnD {
  int32_t srcTrackId = 0;
  int32_t srcSceneIndex = 0;
  int32_t layerId = 0;
  int32_t dstTrackId = 0;
  int32_t dstSceneIndex = 0;
  bool copy = false;
};

struct CellDnD {
  int32_t srcTrackId = 0;
  int32_t srcSceneIndex = 0;
  int32_t dstTrackId = 0;
  int32_t dstSceneIndex = 0;
  bool copy = false;
};

struct RequestCellLayers {
  int32_t trackId = 0;
  int32_t sceneId = 0;
};

struct LayerDeleteBatch {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  HeapBox<std::vector<int32_t>> layerIds;  // 2..128 or empty
  uint64_t sessionGeneration = 0;
};

struct LayerSetVolume {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float volume = 0;
};

struct LayerSetPan {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float pan01 = 0;
};

struct LayerSetGain {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float gain = 0;
};

struct LayerSetTimeStretch {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool enabled = false;
  HeapBox<std::string> requestId;
};

struct LayerSetTune {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double semitones = 0;
};

struct LayerSetRegionEnabled {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool enabled = false;
  HeapBox<std::string> requestId;
};

struct LayerSetMidiNoteTails {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool allow = false;
};

struct LayerSetMidiTailOverlapMode {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t mode = 0;
};

struct LayerSetPlayMode {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t mode = 0;
  HeapBox<std::string> requestId;
};

struct LayerSetRange {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float start = 0;
  float end = 0;
  HeapBox<std::string> requestId;
};

struct LayerSetWaveformView {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double zoomX = 0;
  double viewCenter = 0;
};

struct LayerSetWarpState {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool enabled = false;
  HeapBox<std::vector<WarpMarker>> markers;
  bool preserveMusicalSelection = false;
  HeapBox<std::string> requestId;
};

struct RequestLayerWarpState {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
};

struct MidiClipSetNotes {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  HeapBox<std::vector<MidiEvent>> events;
  uint32_t lengthSamples = 0;
  bool resetPlayback = false;
};

struct LayerToggleMute {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool wanted = false;
};

struct LayerToggleSolo {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool wanted = false;
};

struct LayerSetReverse {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool reverse = false;
  HeapBox<std::string> requestId;
};

struct LayerSetReverseSyncMode {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t mode = 0;
};

struct LayerSetPlaybackBpm {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double bpm = 0;
  HeapBox<std::string> requestId;
};

struct LayerSetPlaybackBars {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double bars = 0;
  HeapBox<std::string> requestId;
};

struct LayerSetOriginalBars {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double bars = 0;
  HeapBox<std::string> requestId;
};

struct LayerSetFadeIn {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float fadeIn = 0;  // truncated
};

struct LayerSetFadeOut {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float fadeOut = 0;  // truncated
};

struct LayerSetStartPoint {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float frame = 0;
  HeapBox<std::string> requestId;
};

struct LayerSetEndPoint {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float frame = 0;
  HeapBox<std::string> requestId;
};

struct LayerSetPlayStartPoint {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float frame = 0;
  HeapBox<std::string> requestId;
};

struct LayerSetStartMode {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t mode = 0;
  HeapBox<std::string> requestId;
};

struct LayerHalveOriginalBpm {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
};

struct LayerDoubleOriginalBpm {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
};

struct FinalizeRecordedLayer {
  int32_t trackId = 0;
  int32_t sceneId = 0;
  int32_t layerId = 0;
  bool recordHistory = false;
  const void* sessionToken = nullptr;  // identity only, never dereferenced
};

struct RequestLayerWaveform {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t requestTag = 0;
  int32_t pointCount = 0;
};

struct TrackRequestPluginSlots {
  int32_t trackId = 0;  // -2 master
};

struct TrackTogglePluginWindow {
  int32_t trackId = 0;  // -2 master
  int32_t slot = 0;
};

struct MidiPreviewNote {
  int32_t trackId = 0;
  int32_t channel = 0;
  int32_t pitch = 0;
  int32_t velocity = 0;
  uint8_t noteOn = 0;
};

// `ready`: for a page's load into a track's slot, the plug-in made ahead (PluginSlotKit,
// core/plugin_work/plugin_slot_kit.h), which the core links into the slot; without one the core
// starts the load itself.
struct TrackLoadPlugin {
  int32_t trackId = 0;  // -2 master
  int32_t slot = 0;
  HeapBox<std::string> path;
  HeapBox<std::string> snapshotPath;
  uint8_t openWindowWhenReady = 0;
  uint8_t projectRestore = 0;
  uint8_t bypassed = 0;
  ErasedBox ready;
};

// `ready`: for a copy, the copy made ahead (PluginCopyKit, core/plugin_work/plugin_copy_kit.h),
// which the core links into the destination slot; a copy without one is refused. For a move into
// a track's slot that has no holder, the holder made ahead (PluginSlotKit,
// core/plugin_work/plugin_slot_kit.h); a move there without one is refused.
struct TrackMovePlugin {
  int32_t fromTrackId = 0;
  int32_t fromSlot = 0;
  int32_t toTrackId = 0;
  int32_t toSlot = 0;
  uint8_t copy = 0;
  ErasedBox ready;
};

struct SetMasterClip {
  int32_t clipId = 0;
};

struct ClipsPoolAdd {
  HeapBox<std::string> path;
};

struct ClipsPoolCommitDecodedAudio {
  HeapBox<std::string> name;
  HeapBox<std::vector<float>> samples;
  int32_t frames = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  HeapBox<std::string> sourcePath;
  int32_t formatA = 0;  // first source-format value
  int32_t formatB = 0;  // second source-format value
};

struct ClipsPoolRemove {
  int32_t clipId = 0;
};

struct ClipsPoolAddToCell {
  int32_t clipId = 0;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  uint64_t sessionGeneration = 0;
};

struct RmTakeDelete {
  int32_t trackId = 0;
  int32_t clipId = 0;
};

struct RmTakePromoteToCell {
  int32_t sourceTrackId = 0;
  int32_t clipId = 0;
  int32_t targetTrackId = 0;
  int32_t targetSceneId = 0;
};

}  // namespace cmd

// The catalogue: every alternative in number order, the one place a number and a handler family
// are given. The reserved payloads, the numbering checks, the names, the release table and the
// core's family table are all made from it. Numbers never move: a new command takes the next
// number at the end, and a command that goes away becomes RESERVED(n). COMMAND(n, Name, kFamily)
// gives cmd::Name the number n and sends it to the handlers of CoreCommandFamily::kFamily;
// RESERVED(n) keeps n free with an empty payload named after it (RESERVED(8) makes
// cmd::Reserved8), which the core takes and ignores.
#define TW_CORE_COMMAND_CATALOGUE(COMMAND, RESERVED)                       \
  COMMAND(0, TransportPlay, kTransportTempo)                               \
  COMMAND(1, TransportStop, kTransportTempo)                               \
  COMMAND(2, TransportFullStop, kTransportTempo)                           \
  COMMAND(3, TransportPause, kTransportTempo)                              \
  COMMAND(4, TransportToggle, kTransportTempo)                             \
  COMMAND(5, MidiPanic, kTransportTempo)                                   \
  COMMAND(6, BpmNoteCaptureBase, kTransportTempo)                          \
  COMMAND(7, TransportResetPosition, kTransportTempo)                      \
  RESERVED(8)                                                              \
  RESERVED(9)                                                              \
  COMMAND(10, TempoSet, kTransportTempo)                                   \
  COMMAND(11, GlobalTimeStretchSet, kTransportTempo)                       \
  COMMAND(12, GlobalMidiSwingSet, kTransportTempo)                         \
  COMMAND(13, TempoReset, kTransportTempo)                                 \
  COMMAND(14, TempoTap, kTransportTempo)                                   \
  COMMAND(15, MetronomeSetVolume, kMetronomeMasterPfl)                     \
  COMMAND(16, MetronomeSetRoute, kMetronomeMasterPfl)                      \
  COMMAND(17, PreferencesRuntimeApply, kTransportTempo)                    \
  COMMAND(18, MetronomeSetMuted, kMetronomeMasterPfl)                      \
  COMMAND(19, MetronomeUnmute, kMetronomeMasterPfl)                        \
  COMMAND(20, MetronomeMute, kMetronomeMasterPfl)                          \
  COMMAND(21, TempoHalve, kTransportTempo)                                 \
  COMMAND(22, TempoDouble, kTransportTempo)                                \
  COMMAND(23, TempoSetBase, kTransportTempo)                               \
  RESERVED(24)                                                             \
  COMMAND(25, SelectHostApi, kDeviceConfiguration)                         \
  COMMAND(26, SelectInputDevice, kDeviceConfiguration)                     \
  COMMAND(27, SelectOutputDevice, kDeviceConfiguration)                    \
  COMMAND(28, SelectMidiInputDevice, kDeviceConfiguration)                 \
  COMMAND(29, SelectMidiOutputDevice, kDeviceConfiguration)                \
  COMMAND(30, ApplyAudioConfig, kDeviceConfiguration)                      \
  RESERVED(31)                                                             \
  RESERVED(32)                                                             \
  RESERVED(33)                                                             \
  RESERVED(34)                                                             \
  RESERVED(35)                                                             \
  RESERVED(36)                                                             \
  COMMAND(37, RequestMasterOutChannels, kMetronomeMasterPfl)               \
  COMMAND(38, ClipsPoolRequestState, kTrackCellContent)                    \
  RESERVED(39)                                                             \
  RESERVED(40)                                                             \
  RESERVED(41)                                                             \
  RESERVED(42)                                                             \
  RESERVED(43)                                                             \
  RESERVED(44)                                                             \
  COMMAND(45, MasterSetVolume, kMetronomeMasterPfl)                        \
  COMMAND(46, MasterSetReturnLevel, kMetronomeMasterPfl)                   \
  COMMAND(47, MasterSetOutputChannels, kMetronomeMasterPfl)                \
  COMMAND(48, MasterRecordStart, kMetronomeMasterPfl)                      \
  COMMAND(49, MasterRecordStop, kMetronomeMasterPfl)                       \
  COMMAND(50, MasterRecordSetPaused, kMetronomeMasterPfl)                  \
  COMMAND(51, MasterSetCutParam, kMetronomeMasterPfl)                      \
  RESERVED(52)                                                             \
  COMMAND(53, PflSetVolume, kMetronomeMasterPfl)                           \
  COMMAND(54, PflSetOutputChannels, kMetronomeMasterPfl)                   \
  COMMAND(55, RequestPflOutChannels, kMetronomeMasterPfl)                  \
  COMMAND(56, RequestMetronomeState, kMetronomeMasterPfl)                  \
  COMMAND(57, RequestTrackState, kUiSnapshots)                             \
  COMMAND(58, TrackCreate, kTrackStructure)                                \
  COMMAND(59, TrackAdd, kTrackStructure)                                   \
  COMMAND(60, TrackFire, kCellTrackLaunch)                                 \
  COMMAND(61, CellFire, kCellTrackLaunch)                                  \
  COMMAND(62, CellRecord, kCellTrackLaunch)                                \
  COMMAND(63, CellSetStopButton, kCellTrackLaunch)                         \
  COMMAND(64, TrackCancelRecordTrigger, kCellTrackLaunch)                  \
  COMMAND(65, TrackStop, kCellTrackLaunch)                                 \
  COMMAND(66, TrackSetRecordMonitor, kTrackMixerRouting)                   \
  COMMAND(67, RmSetStartWithMaster, kTrackMixerRouting)                    \
  COMMAND(68, RmSetStartWithTransport, kTrackMixerRouting)                 \
  COMMAND(69, RmSetLinkStart, kTrackMixerRouting)                          \
  COMMAND(70, RmSetMaxRecordSeconds, kTrackMixerRouting)                   \
  COMMAND(71, RmClearCaptureIssue, kTrackMixerRouting)                     \
  COMMAND(72, TrackSelect, kTrackMixerRouting)                             \
  COMMAND(73, TrackSelectStep, kTrackMixerRouting)                         \
  COMMAND(74, TrackSetArmed, kTrackMixerRouting)                           \
  COMMAND(75, TrackSetMuted, kTrackMixerRouting)                           \
  COMMAND(76, TrackMute, kTrackMixerRouting)                               \
  COMMAND(77, TrackUnmute, kTrackMixerRouting)                             \
  COMMAND(78, TrackSetSolo, kTrackMixerRouting)                            \
  COMMAND(79, TrackSolo, kTrackMixerRouting)                               \
  COMMAND(80, TrackUnsolo, kTrackMixerRouting)                             \
  COMMAND(81, TrackSetReverse, kTrackMixerRouting)                         \
  COMMAND(82, TrackSetReverseSyncMode, kLayerEdits)                        \
  COMMAND(83, TrackReverseOn, kTrackMixerRouting)                          \
  COMMAND(84, TrackReverseOff, kTrackMixerRouting)                         \
  COMMAND(85, TrackSetName, kTrackMixerRouting)                            \
  COMMAND(86, TrackSetMidiInputDevice, kTrackMixerRouting)                 \
  COMMAND(87, TrackSetMidiOutputMode, kTrackMixerRouting)                  \
  COMMAND(88, TrackSetVolume, kTrackMixerRouting)                          \
  COMMAND(89, TrackSetMonitorLevel, kTrackMixerRouting)                    \
  COMMAND(90, TrackSetGain, kTrackMixerRouting)                            \
  COMMAND(91, TrackSetPan, kTrackMixerRouting)                             \
  COMMAND(92, TrackSetAutoSpread, kTrackMixerRouting)                      \
  COMMAND(93, TrackAutoSpreadOn, kTrackMixerRouting)                       \
  COMMAND(94, TrackAutoSpreadOff, kTrackMixerRouting)                      \
  COMMAND(95, TrackSpreadLastLayer, kTrackCellContent)                     \
  COMMAND(96, TrackSetLayersRandomPanning, kTrackMixerRouting)             \
  COMMAND(97, TrackLayersRandomPanningOn, kTrackMixerRouting)              \
  COMMAND(98, TrackLayersRandomPanningOff, kTrackMixerRouting)             \
  COMMAND(99, TrackSetPlayLock, kTrackMixerRouting)                        \
  COMMAND(100, TrackPlayLockOn, kTrackMixerRouting)                        \
  COMMAND(101, TrackPlayLockOff, kTrackMixerRouting)                       \
  COMMAND(102, TrackSetContinuousOverdub, kTrackMixerRouting)              \
  COMMAND(103, TracksSetContinuousOverdub, kTrackMixerRouting)             \
  COMMAND(104, TrackContinuousOverdubOn, kTrackMixerRouting)               \
  COMMAND(105, TrackContinuousOverdubOff, kTrackMixerRouting)              \
  COMMAND(106, TrackSetInternalInputRouting, kTrackMixerRouting)           \
  COMMAND(107, TrackSetPfl, kTrackMixerRouting)                            \
  COMMAND(108, TrackSetQuantizeMode, kTrackStructure)                      \
  COMMAND(109, TrackSetInputChannels, kTrackMixerRouting)                  \
  COMMAND(110, TrackSetOutputChannels, kTrackMixerRouting)                 \
  COMMAND(111, TrackSetMonitoring, kTrackMixerRouting)                     \
  COMMAND(112, TrackSetFeedback, kTrackMixerRouting)                       \
  COMMAND(113, TrackSetFadeIn, kTrackMixerRouting)                         \
  COMMAND(114, TrackSetFadeOut, kTrackMixerRouting)                        \
  COMMAND(115, TrackSetEqBand, kTrackMixerRouting)                         \
  COMMAND(116, TrackSetFxSend, kTrackMixerRouting)                         \
  COMMAND(117, TrackSetFxSendEnabled, kTrackMixerRouting)                  \
  COMMAND(118, TrackUndo, kTrackCellContent)                               \
  COMMAND(119, TrackRedo, kTrackCellContent)                               \
  COMMAND(120, SessionUndo, kSessionUndoRedo)                              \
  COMMAND(121, SessionRedo, kSessionUndoRedo)                              \
  COMMAND(122, SessionHistoryJump, kSessionUndoRedo)                       \
  COMMAND(123, UndoGestureBegin, kHistoryStacks)                           \
  COMMAND(124, UndoGestureEnd, kHistoryStacks)                             \
  COMMAND(125, MidiMappingHistoryEdit, kHistoryRecorders)                  \
  COMMAND(126, TrackClear, kTrackCellContent)                              \
  COMMAND(127, CellClear, kTrackCellContent)                               \
  COMMAND(128, CellAddEmptyMidiLayer, kTrackCellContent)                   \
  COMMAND(129, TrackDelete, kTrackStructure)                               \
  COMMAND(130, TrackDuplicate, kTrackDuplicate)                            \
  COMMAND(131, TrackReorder, kTrackStructure)                              \
  COMMAND(132, TrackEjectPlugin, kPluginSlotEdits)                         \
  COMMAND(133, TrackSetPluginBypass, kPluginSlotEdits)                     \
  COMMAND(134, TrackSetNativeFilterParameter, kNativeEffectParameters)     \
  COMMAND(135, TrackSetNativeReverbParameter, kNativeEffectParameters)     \
  COMMAND(136, TrackSetNativeDelayParameter, kNativeEffectParameters)      \
  COMMAND(137, TrackSetNativeEqParameter, kNativeEffectParameters)         \
  COMMAND(138, TrackSetNativePhaserParameter, kNativeEffectParameters)     \
  COMMAND(139, TrackSetNativeChorusParameter, kNativeEffectParameters)     \
  COMMAND(140, TrackSetNativeFlangerParameter, kNativeEffectParameters)    \
  COMMAND(141, TrackSetNativeGainParameter, kNativeEffectParameters)       \
  COMMAND(142, TrackSetNativeCompressorParameter, kNativeEffectParameters) \
  COMMAND(143, TrackSetNativeMasteringParameter, kNativeEffectParameters)  \
  COMMAND(144, PluginParameterEdit, kPluginSlotEdits)                      \
  RESERVED(145)                                                            \
  RESERVED(146)                                                            \
  COMMAND(147, ConvertMidiTrackToAudio, kTrackCellContent)                 \
  COMMAND(148, SceneCreate, kSceneStructure)                               \
  COMMAND(149, SceneDelete, kSceneStructure)                               \
  COMMAND(150, SceneReorder, kSceneStructure)                              \
  COMMAND(151, SceneCopy, kSceneStructure)                                 \
  COMMAND(152, SceneRename, kSceneStructure)                               \
  COMMAND(153, SceneSetCurrentLegacy, kLayerEdits)                         \
  RESERVED(154)                                                            \
  RESERVED(155)                                                            \
  COMMAND(156, SceneFire, kSceneChainLaunch)                               \
  COMMAND(157, SceneStop, kSceneChainLaunch)                               \
  COMMAND(158, SceneRecord, kSceneChainLaunch)                             \
  COMMAND(159, SceneChainSetIds, kSceneChainLaunch)                        \
  COMMAND(160, SceneChainSetState, kSceneChainLaunch)                      \
  COMMAND(161, SceneChainSetPaused, kArmChainTapTempo)                     \
  COMMAND(162, SceneChainRewind, kArmChainTapTempo)                        \
  COMMAND(163, SceneChainFire, kSceneChainLaunch)                          \
  COMMAND(164, SceneChainFireStep, kSceneChainLaunch)                      \
  RESERVED(165)                                                            \
  RESERVED(166)                                                            \
  RESERVED(167)                                                            \
  RESERVED(168)                                                            \
  RESERVED(169)                                                            \
  RESERVED(170)                                                            \
  RESERVED(171)                                                            \
  RESERVED(172)                                                            \
  RESERVED(173)                                                            \
  RESERVED(174)                                                            \
  RESERVED(175)                                                            \
  RESERVED(176)                                                            \
  RESERVED(177)                                                            \
  COMMAND(178, CellImportAudioFile, kAudioImport)                          \
  COMMAND(179, CellCommitDecodedAudio, kAudioImport)                       \
  COMMAND(180, CellImportMidiFile, kAudioImport)                           \
  COMMAND(181, CellCommitDecodedMidi, kAudioImport)                        \
  COMMAND(182, LayerDuplicate, kAudioImport)                               \
  COMMAND(183, LayerSpread, kAudioImport)                                  \
  COMMAND(184, LayerDnD, kAudioImport)                                     \
  COMMAND(185, CellDnD, kAudioImport)                                      \
  COMMAND(186, RequestCellLayers, kUiSnapshots)                            \
  RESERVED(187)                                                            \
  RESERVED(188)                                                            \
  COMMAND(189, LayerDeleteBatch, kLayerEdits)                              \
  COMMAND(190, LayerSetVolume, kLayerEdits)                                \
  COMMAND(191, LayerSetPan, kLayerEdits)                                   \
  COMMAND(192, LayerSetGain, kLayerEdits)                                  \
  COMMAND(193, LayerSetTimeStretch, kLayerEdits)                           \
  COMMAND(194, LayerSetTune, kLayerEdits)                                  \
  COMMAND(195, LayerSetRegionEnabled, kLayerEdits)                         \
  COMMAND(196, LayerSetMidiNoteTails, kLayerEdits)                         \
  COMMAND(197, LayerSetMidiTailOverlapMode, kLayerEdits)                   \
  COMMAND(198, LayerSetPlayMode, kLayerEdits)                              \
  COMMAND(199, LayerSetRange, kLayerEdits)                                 \
  COMMAND(200, LayerSetWaveformView, kLayerEdits)                          \
  COMMAND(201, LayerSetWarpState, kWarpState)                              \
  COMMAND(202, RequestLayerWarpState, kWarpState)                          \
  COMMAND(203, MidiClipSetNotes, kMidiClipEvents)                          \
  COMMAND(204, LayerToggleMute, kLayerEdits)                               \
  COMMAND(205, LayerToggleSolo, kLayerEdits)                               \
  COMMAND(206, LayerSetReverse, kLayerEdits)                               \
  COMMAND(207, LayerSetReverseSyncMode, kLayerEdits)                       \
  COMMAND(208, LayerSetPlaybackBpm, kLayerEdits)                           \
  COMMAND(209, LayerSetPlaybackBars, kLayerEdits)                          \
  COMMAND(210, LayerSetOriginalBars, kLayerEdits)                          \
  COMMAND(211, LayerSetFadeIn, kLayerEdits)                                \
  COMMAND(212, LayerSetFadeOut, kLayerEdits)                               \
  COMMAND(213, LayerSetStartPoint, kLayerEdits)                            \
  COMMAND(214, LayerSetEndPoint, kLayerEdits)                              \
  COMMAND(215, LayerSetPlayStartPoint, kLayerEdits)                        \
  COMMAND(216, LayerSetStartMode, kLayerEdits)                             \
  COMMAND(217, LayerHalveOriginalBpm, kLayerEdits)                         \
  COMMAND(218, LayerDoubleOriginalBpm, kLayerEdits)                        \
  RESERVED(219)                                                            \
  RESERVED(220)                                                            \
  COMMAND(221, FinalizeRecordedLayer, kLayerEdits)                         \
  COMMAND(222, RequestLayerWaveform, kLayerEdits)                          \
  COMMAND(223, TrackRequestPluginSlots, kPluginChainState)                 \
  COMMAND(224, TrackTogglePluginWindow, kPluginSlotEdits)                  \
  COMMAND(225, MidiPreviewNote, kMasterClipTakesPreview)                   \
  COMMAND(226, TrackLoadPlugin, kPluginLoadQueue)                          \
  COMMAND(227, TrackMovePlugin, kPluginSlotEdits)                          \
  COMMAND(228, SetMasterClip, kMasterClipTakesPreview)                     \
  COMMAND(229, ClipsPoolAdd, kTrackCellContent)                            \
  COMMAND(230, ClipsPoolCommitDecodedAudio, kAudioImport)                  \
  COMMAND(231, ClipsPoolRemove, kTrackCellContent)                         \
  COMMAND(232, ClipsPoolAddToCell, kAudioImport)                           \
  COMMAND(233, RmTakeDelete, kMasterClipTakesPreview)                      \
  COMMAND(234, RmTakePromoteToCell, kMasterClipTakesPreview)               \
  RESERVED(235)

namespace cmd {
#define TW_CORE_COMMAND_SKIP(n, name, family)
#define TW_CORE_COMMAND_RESERVED_PAYLOAD(n) struct Reserved##n {};
TW_CORE_COMMAND_CATALOGUE(TW_CORE_COMMAND_SKIP, TW_CORE_COMMAND_RESERVED_PAYLOAD)
#undef TW_CORE_COMMAND_RESERVED_PAYLOAD
#undef TW_CORE_COMMAND_SKIP
}  // namespace cmd

// The number of a catalogue payload; not defined for any other type.
template <class P>
struct CoreCommandNumber;

#define TW_CORE_COMMAND_NUMBER(n, name, family) \
  template <>                                   \
  struct CoreCommandNumber<cmd::name> {         \
    static constexpr uint16_t value = n;        \
  };
#define TW_CORE_COMMAND_RESERVED_NUMBER(n) TW_CORE_COMMAND_NUMBER(n, Reserved##n, kReserved)
TW_CORE_COMMAND_CATALOGUE(TW_CORE_COMMAND_NUMBER, TW_CORE_COMMAND_RESERVED_NUMBER)
#undef TW_CORE_COMMAND_RESERVED_NUMBER
#undef TW_CORE_COMMAND_NUMBER

template <class P>
concept CoreCommandPayload = requires { CoreCommandNumber<P>::value; };

template <CoreCommandPayload P>
inline constexpr uint16_t kCoreCommandAlternative = CoreCommandNumber<P>::value;

namespace core_command_detail {

#define TW_CORE_COMMAND_LISTED(n, name, family) n,
#define TW_CORE_COMMAND_RESERVED_LISTED(n) n,
inline constexpr uint16_t kListedNumbers[] = {
    TW_CORE_COMMAND_CATALOGUE(TW_CORE_COMMAND_LISTED, TW_CORE_COMMAND_RESERVED_LISTED)};
#undef TW_CORE_COMMAND_RESERVED_LISTED
#undef TW_CORE_COMMAND_LISTED

constexpr bool ListedInNumberOrder() {
  for (std::size_t i = 0; i < std::size(kListedNumbers); ++i) {
    if (kListedNumbers[i] != i) {
      return false;
    }
  }
  return true;
}

}  // namespace core_command_detail

inline constexpr uint16_t kCoreCommandAlternativeCount =
    std::size(core_command_detail::kListedNumbers);

// Every number from 0 up is listed once and in order, so a line can be neither dropped nor
// moved without renumbering the ones after it by hand; the count pins the last number.
static_assert(core_command_detail::ListedInNumberOrder(),
              "catalogue numbers must run 0, 1, 2, ...");
static_assert(kCoreCommandAlternativeCount == 236);

class CoreCommand {
 public:
  static constexpr std::size_t kPayloadSize = 120;

  // Alternative 0 with a zeroed payload.
  CoreCommand() noexcept = default;

  // A command holding `payload`; ownership of the payload's boxes passes to the command. Every
  // catalogue payload is checked below to fit the payload area.
  template <CoreCommandPayload P>
  explicit CoreCommand(const P& payload) noexcept {
    ::new (static_cast<void*>(payload_)) P(payload);
    alternative_ = kCoreCommandAlternative<P>;
  }

  uint16_t alternative() const noexcept { return alternative_; }

  template <CoreCommandPayload P>
  bool holds() const noexcept {
    return alternative_ == kCoreCommandAlternative<P>;
  }

  // The payload when the command holds alternative P, else null.
  template <CoreCommandPayload P>
  P* getIf() noexcept {
    return holds<P>() ? std::launder(reinterpret_cast<P*>(payload_)) : nullptr;
  }
  template <CoreCommandPayload P>
  const P* getIf() const noexcept {
    return holds<P>() ? std::launder(reinterpret_cast<const P*>(payload_)) : nullptr;
  }

 private:
  alignas(8) unsigned char payload_[kPayloadSize] = {};
  uint16_t alternative_ = 0;
};

static_assert(sizeof(CoreCommand) == 128);
static_assert(std::is_trivially_copyable_v<CoreCommand>);

// Payloads are copied byte for byte through the bus cells inside the payload area, and every
// command names the family that handles it (a row without one does not compile). That they are
// flat, so that their release finds every box by itself, is checked where the release table is
// made (core_command.cpp), to keep the check out of every file that includes this one.
#define TW_CORE_COMMAND_FITS(n, name, family)                                                    \
  static_assert(std::is_trivially_copyable_v<cmd::name> &&                                       \
                    sizeof(cmd::name) <= CoreCommand::kPayloadSize &&                            \
                    alignof(cmd::name) <= alignof(std::max_align_t),                             \
                "cmd::" #name " must be trivially copyable and fit the command's payload area"); \
  static_assert(CoreCommandFamily::family != CoreCommandFamily::kReserved,                       \
                "cmd::" #name " must name the family of its handlers");
#define TW_CORE_COMMAND_RESERVED_FITS(n)
TW_CORE_COMMAND_CATALOGUE(TW_CORE_COMMAND_FITS, TW_CORE_COMMAND_RESERVED_FITS)
#undef TW_CORE_COMMAND_RESERVED_FITS
#undef TW_CORE_COMMAND_FITS

// Frees every HeapBox the payload holds and empties it; its other fields keep their values. For
// a poster whose payload never became a command. Any thread.
template <CoreCommandPayload P>
void ReleaseCoreCommandPayload(P& payload) noexcept {
  ReleaseHeapBoxes(payload);
}

// Frees whatever the command still owns and leaves it as a default command. Call it once the
// command is no longer needed (after its handler ran, or after a failed post). Any thread.
void ReleaseCoreCommand(CoreCommand& command) noexcept;

// As ReleaseCoreCommand, but what the command owns is freed by the reclaimer
// (queue/off_core_reclaimer.h). Core thread, once a command's handler ran.
void RetireCoreCommand(CoreCommand& command) noexcept;

// The stamp of the page's press that posted the command (its payload's pressStamp), 0 for a
// command without one. Any thread.
uint64_t CoreCommandPressStamp(const CoreCommand& command) noexcept;

// The alternative's name ("TrackSetVolume", "Reserved8", ...), or "" beyond the last number.
const char* CoreCommandAlternativeName(uint16_t alternative) noexcept;

// True for the numbers kept free so the others keep their numbering.
bool IsReservedCoreCommandAlternative(uint16_t alternative) noexcept;

}  // namespace tw
