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
#include "dsp/warp/warp_marker.h"
#include "engine/midi_routing_entry.h"
#include "midimap_model/midi_mapping_snapshot.h"
#include "records/midi_event.h"

namespace tw {

class Track;
class IPlugin;
namespace ui_cmd {
struct PreparedTrackPayload;
}

// Payload records, one per alternative, named after it. The catalogue below numbers them.
namespace cmd {

struct TransportPlay {
  uint8_t fromLaunch = 0;
};

struct TransportStop {};
struct TransportFullStop {};
struct TransportPause {};
struct TransportToggle {};
struct MidiPanic {};
struct BpmNoteCaptureBase {};

struct TransportResetPosition {
  double value = 0;
};

struct TempoSet {
  double bpm = 0;
  uint8_t continuous = 0;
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
  void release() noexcept {
    midiInputRouting.reset();
    midiOutputRouting.reset();
  }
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
  void release() noexcept {
    hostApiName.reset();
  }
};

struct SelectInputDevice {
  HeapBox<std::string> deviceName;
  void release() noexcept {
    deviceName.reset();
  }
};

struct SelectOutputDevice {
  HeapBox<std::string> deviceName;
  void release() noexcept {
    deviceName.reset();
  }
};

struct SelectMidiInputDevice {
  HeapBox<std::string> deviceName;
  void release() noexcept {
    deviceName.reset();
  }
};

struct SelectMidiOutputDevice {
  HeapBox<std::string> deviceName;
  void release() noexcept {
    deviceName.reset();
  }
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
  void release() noexcept {
    enabledInputMonoPairs.reset();
    enabledInputStereoPairs.reset();
    enabledOutputMonoPairs.reset();
    enabledOutputStereoPairs.reset();
  }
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

struct MasterSetOutputChannels {
  HeapBox<std::vector<int32_t>> channels;
  void release() noexcept {
    channels.reset();
  }
};

struct MasterRecordStart {
  HeapBox<std::string> path;
  int32_t format = 0;
  void release() noexcept {
    path.reset();
  }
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
  void release() noexcept {
    channels.reset();
  }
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
  void release() noexcept {
    prepared.reset();
  }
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
};

struct RmSetStartWithTransport {
  int32_t trackId = 0;
  uint8_t on = 0;
};

struct RmSetLinkStart {
  int32_t trackId = 0;
  uint8_t on = 0;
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
};

struct TrackSelectStep {
  uint8_t next = 0;
};

struct TrackSetArmed {
  int32_t trackId = 0;
  uint8_t armed = 0;
};

struct TrackSetMuted {
  int32_t trackId = 0;
  uint8_t muted = 0;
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

struct TrackSetName {
  int32_t trackId = 0;
  HeapBox<std::string> name;
  void release() noexcept {
    name.reset();
  }
};

struct TrackSetMidiInputDevice {
  int32_t trackId = 0;
  HeapBox<std::string> deviceName;
  int32_t deviceId = 0;
  void release() noexcept {
    deviceName.reset();
  }
};

struct TrackSetMidiOutputMode {
  int32_t trackId = 0;
  int32_t mode = 0;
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

struct TrackSetAutoSpread {
  int32_t trackId = 0;
  uint8_t on = 0;
};

struct TrackAutoSpreadOn {
  int32_t trackId = 0;
};

struct TrackAutoSpreadOff {
  int32_t trackId = 0;
};

struct TrackSpreadLastLayer {
  int32_t trackId = 0;
};

struct TrackSetLayersRandomPanning {
  int32_t trackId = 0;
  uint8_t on = 0;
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
};

struct TracksSetContinuousOverdub {
  HeapBox<std::vector<int32_t>> trackIds;
  bool enabled = false;
  void release() noexcept {
    trackIds.reset();
  }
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
};

struct TrackSetQuantizeMode {
  int32_t trackId = 0;
  int32_t mode = 0;
  HeapBox<std::shared_ptr<ui_cmd::PreparedTrackPayload>> prepared;
  void release() noexcept {
    prepared.reset();
  }
};

struct TrackSetInputChannels {
  int32_t trackId = 0;
  HeapBox<std::vector<int32_t>> channels;
  void release() noexcept {
    channels.reset();
  }
};

struct TrackSetOutputChannels {
  int32_t trackId = 0;
  HeapBox<std::vector<int32_t>> channels;
  void release() noexcept {
    channels.reset();
  }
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

struct MidiMappingHistoryEdit {
  uint64_t sessionGeneration = 0;
  HeapBox<std::vector<MidiMappingSnapshot>> before;
  HeapBox<std::vector<MidiMappingSnapshot>> after;
  HeapBox<std::string> label;
  void release() noexcept {
    before.reset();
    after.reset();
    label.reset();
  }
};

struct TrackClear {
  int32_t trackId = 0;
};

struct CellClear {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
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
  void release() noexcept {
    batch.reset();
  }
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
};

struct TrackReorder {
  int32_t fromIndex = 0;
  int32_t toIndex = 0;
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

struct SceneCreate {};

struct SceneDelete {
  int32_t sceneIndex = 0;
};

struct SceneReorder {
  int32_t fromIndex = 0;
  int32_t toIndex = 0;
};

struct SceneCopy {
  int32_t fromIndex = 0;
  int32_t toIndex = 0;
  uint8_t overwrite = 0;
};

struct SceneRename {
  int32_t sceneIndex = 0;
  HeapBox<std::string> name;
  void release() noexcept {
    name.reset();
  }
};

struct SceneSetCurrentLegacy {
  int32_t scene = 0;
};

struct SceneFire {
  int32_t sceneIndex = 0;
  uint8_t stopSceneChain = 0;
  uint8_t fromSceneChain = 0;
  uint8_t recordOnLaunch = 0;
};

struct SceneStop {
  int32_t sceneIndex = 0;
};

struct SceneRecord {
  int32_t sceneIndex = 0;
};

struct SceneChainSetIds {
  HeapBox<std::vector<std::string>> ids;
  void release() noexcept {
    ids.reset();
  }
};

struct SceneChainSetState {
  uint8_t enabled = 0;
  uint8_t autoEnabled = 0;
  uint8_t loopEnabled = 0;
  uint8_t recordLoopEnabled = 0;
  HeapBox<std::string> autoMode;
  int32_t cursor = 0;
  void release() noexcept {
    autoMode.reset();
  }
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
  void release() noexcept {
    path.reset();
    imported.reset();
  }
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
  void release() noexcept {
    name.reset();
    samples.reset();
    sourcePath.reset();
  }
};

struct CellImportMidiFile {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  HeapBox<std::string> path;
  void release() noexcept {
    path.reset();
  }
};

struct CellCommitDecodedMidi {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  HeapBox<std::string> path;
  HeapBox<std::vector<MidiEvent>> events;
  uint32_t lengthSamples = 0;
  double lengthBeats = 0;
  double bpm = 0;
  void release() noexcept {
    path.reset();
    events.reset();
  }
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
  void release() noexcept {
    layerIds.reset();
  }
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
  void release() noexcept {
    requestId.reset();
  }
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
  void release() noexcept {
    requestId.reset();
  }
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
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetRange {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float start = 0;
  float end = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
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
  void release() noexcept {
    markers.reset();
    requestId.reset();
  }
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
  void release() noexcept {
    events.reset();
  }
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
  void release() noexcept {
    requestId.reset();
  }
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
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetPlaybackBars {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double bars = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetOriginalBars {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double bars = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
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
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetEndPoint {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float frame = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetPlayStartPoint {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float frame = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetStartMode {
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t mode = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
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

struct TrackLoadPlugin {
  int32_t trackId = 0;  // -2 master
  int32_t slot = 0;
  HeapBox<std::string> path;
  HeapBox<std::string> snapshotPath;
  uint8_t openWindowWhenReady = 0;
  uint8_t projectRestore = 0;
  uint8_t bypassed = 0;
  void release() noexcept {
    path.reset();
    snapshotPath.reset();
  }
};

struct TrackMovePlugin {
  int32_t fromTrackId = 0;
  int32_t fromSlot = 0;
  int32_t toTrackId = 0;
  int32_t toSlot = 0;
  uint8_t copy = 0;
};

struct SetMasterClip {
  int32_t clipId = 0;
};

struct ClipsPoolAdd {
  HeapBox<std::string> path;
  void release() noexcept {
    path.reset();
  }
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
  void release() noexcept {
    name.reset();
    samples.reset();
    sourcePath.reset();
  }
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

// The catalogue: every alternative in number order, the one place a number is given. The
// reserved payloads, the numbering checks, the names and the release table are all made from
// it. Numbers never move: a new command takes the next number at the end, and a command that
// goes away becomes RESERVED(n). COMMAND(n, Name) gives cmd::Name the number n; RESERVED(n)
// keeps n free with an empty payload named after it (RESERVED(8) makes cmd::Reserved8).
#define TW_CORE_COMMAND_CATALOGUE(COMMAND, RESERVED) \
  COMMAND(0, TransportPlay)                          \
  COMMAND(1, TransportStop)                          \
  COMMAND(2, TransportFullStop)                      \
  COMMAND(3, TransportPause)                         \
  COMMAND(4, TransportToggle)                        \
  COMMAND(5, MidiPanic)                              \
  COMMAND(6, BpmNoteCaptureBase)                     \
  COMMAND(7, TransportResetPosition)                 \
  RESERVED(8)                                        \
  RESERVED(9)                                        \
  COMMAND(10, TempoSet)                              \
  COMMAND(11, GlobalTimeStretchSet)                  \
  COMMAND(12, GlobalMidiSwingSet)                    \
  COMMAND(13, TempoReset)                            \
  COMMAND(14, TempoTap)                              \
  COMMAND(15, MetronomeSetVolume)                    \
  COMMAND(16, MetronomeSetRoute)                     \
  COMMAND(17, PreferencesRuntimeApply)               \
  COMMAND(18, MetronomeSetMuted)                     \
  COMMAND(19, MetronomeUnmute)                       \
  COMMAND(20, MetronomeMute)                         \
  COMMAND(21, TempoHalve)                            \
  COMMAND(22, TempoDouble)                           \
  COMMAND(23, TempoSetBase)                          \
  RESERVED(24)                                       \
  COMMAND(25, SelectHostApi)                         \
  COMMAND(26, SelectInputDevice)                     \
  COMMAND(27, SelectOutputDevice)                    \
  COMMAND(28, SelectMidiInputDevice)                 \
  COMMAND(29, SelectMidiOutputDevice)                \
  COMMAND(30, ApplyAudioConfig)                      \
  RESERVED(31)                                       \
  RESERVED(32)                                       \
  RESERVED(33)                                       \
  RESERVED(34)                                       \
  RESERVED(35)                                       \
  RESERVED(36)                                       \
  COMMAND(37, RequestMasterOutChannels)              \
  COMMAND(38, ClipsPoolRequestState)                 \
  RESERVED(39)                                       \
  RESERVED(40)                                       \
  RESERVED(41)                                       \
  RESERVED(42)                                       \
  RESERVED(43)                                       \
  RESERVED(44)                                       \
  COMMAND(45, MasterSetVolume)                       \
  COMMAND(46, MasterSetReturnLevel)                  \
  COMMAND(47, MasterSetOutputChannels)               \
  COMMAND(48, MasterRecordStart)                     \
  COMMAND(49, MasterRecordStop)                      \
  COMMAND(50, MasterRecordSetPaused)                 \
  COMMAND(51, MasterSetCutParam)                     \
  RESERVED(52)                                       \
  COMMAND(53, PflSetVolume)                          \
  COMMAND(54, PflSetOutputChannels)                  \
  COMMAND(55, RequestPflOutChannels)                 \
  COMMAND(56, RequestMetronomeState)                 \
  COMMAND(57, RequestTrackState)                     \
  COMMAND(58, TrackCreate)                           \
  COMMAND(59, TrackAdd)                              \
  COMMAND(60, TrackFire)                             \
  COMMAND(61, CellFire)                              \
  COMMAND(62, CellRecord)                            \
  COMMAND(63, CellSetStopButton)                     \
  COMMAND(64, TrackCancelRecordTrigger)              \
  COMMAND(65, TrackStop)                             \
  COMMAND(66, TrackSetRecordMonitor)                 \
  COMMAND(67, RmSetStartWithMaster)                  \
  COMMAND(68, RmSetStartWithTransport)               \
  COMMAND(69, RmSetLinkStart)                        \
  COMMAND(70, RmSetMaxRecordSeconds)                 \
  COMMAND(71, RmClearCaptureIssue)                   \
  COMMAND(72, TrackSelect)                           \
  COMMAND(73, TrackSelectStep)                       \
  COMMAND(74, TrackSetArmed)                         \
  COMMAND(75, TrackSetMuted)                         \
  COMMAND(76, TrackMute)                             \
  COMMAND(77, TrackUnmute)                           \
  COMMAND(78, TrackSetSolo)                          \
  COMMAND(79, TrackSolo)                             \
  COMMAND(80, TrackUnsolo)                           \
  COMMAND(81, TrackSetReverse)                       \
  COMMAND(82, TrackSetReverseSyncMode)               \
  COMMAND(83, TrackReverseOn)                        \
  COMMAND(84, TrackReverseOff)                       \
  COMMAND(85, TrackSetName)                          \
  COMMAND(86, TrackSetMidiInputDevice)               \
  COMMAND(87, TrackSetMidiOutputMode)                \
  COMMAND(88, TrackSetVolume)                        \
  COMMAND(89, TrackSetMonitorLevel)                  \
  COMMAND(90, TrackSetGain)                          \
  COMMAND(91, TrackSetPan)                           \
  COMMAND(92, TrackSetAutoSpread)                    \
  COMMAND(93, TrackAutoSpreadOn)                     \
  COMMAND(94, TrackAutoSpreadOff)                    \
  COMMAND(95, TrackSpreadLastLayer)                  \
  COMMAND(96, TrackSetLayersRandomPanning)           \
  COMMAND(97, TrackLayersRandomPanningOn)            \
  COMMAND(98, TrackLayersRandomPanningOff)           \
  COMMAND(99, TrackSetPlayLock)                      \
  COMMAND(100, TrackPlayLockOn)                      \
  COMMAND(101, TrackPlayLockOff)                     \
  COMMAND(102, TrackSetContinuousOverdub)            \
  COMMAND(103, TracksSetContinuousOverdub)           \
  COMMAND(104, TrackContinuousOverdubOn)             \
  COMMAND(105, TrackContinuousOverdubOff)            \
  COMMAND(106, TrackSetInternalInputRouting)         \
  COMMAND(107, TrackSetPfl)                          \
  COMMAND(108, TrackSetQuantizeMode)                 \
  COMMAND(109, TrackSetInputChannels)                \
  COMMAND(110, TrackSetOutputChannels)               \
  COMMAND(111, TrackSetMonitoring)                   \
  COMMAND(112, TrackSetFeedback)                     \
  COMMAND(113, TrackSetFadeIn)                       \
  COMMAND(114, TrackSetFadeOut)                      \
  COMMAND(115, TrackSetEqBand)                       \
  COMMAND(116, TrackSetFxSend)                       \
  COMMAND(117, TrackSetFxSendEnabled)                \
  COMMAND(118, TrackUndo)                            \
  COMMAND(119, TrackRedo)                            \
  COMMAND(120, SessionUndo)                          \
  COMMAND(121, SessionRedo)                          \
  COMMAND(122, SessionHistoryJump)                   \
  COMMAND(123, UndoGestureBegin)                     \
  COMMAND(124, UndoGestureEnd)                       \
  COMMAND(125, MidiMappingHistoryEdit)               \
  COMMAND(126, TrackClear)                           \
  COMMAND(127, CellClear)                            \
  COMMAND(128, CellAddEmptyMidiLayer)                \
  COMMAND(129, TrackDelete)                          \
  COMMAND(130, TrackDuplicate)                       \
  COMMAND(131, TrackReorder)                         \
  COMMAND(132, TrackEjectPlugin)                     \
  COMMAND(133, TrackSetPluginBypass)                 \
  COMMAND(134, TrackSetNativeFilterParameter)        \
  COMMAND(135, TrackSetNativeReverbParameter)        \
  COMMAND(136, TrackSetNativeDelayParameter)         \
  COMMAND(137, TrackSetNativeEqParameter)            \
  COMMAND(138, TrackSetNativePhaserParameter)        \
  COMMAND(139, TrackSetNativeChorusParameter)        \
  COMMAND(140, TrackSetNativeFlangerParameter)       \
  COMMAND(141, TrackSetNativeGainParameter)          \
  COMMAND(142, TrackSetNativeCompressorParameter)    \
  COMMAND(143, TrackSetNativeMasteringParameter)     \
  COMMAND(144, PluginParameterEdit)                  \
  RESERVED(145)                                      \
  RESERVED(146)                                      \
  COMMAND(147, ConvertMidiTrackToAudio)              \
  COMMAND(148, SceneCreate)                          \
  COMMAND(149, SceneDelete)                          \
  COMMAND(150, SceneReorder)                         \
  COMMAND(151, SceneCopy)                            \
  COMMAND(152, SceneRename)                          \
  COMMAND(153, SceneSetCurrentLegacy)                \
  RESERVED(154)                                      \
  RESERVED(155)                                      \
  COMMAND(156, SceneFire)                            \
  COMMAND(157, SceneStop)                            \
  COMMAND(158, SceneRecord)                          \
  COMMAND(159, SceneChainSetIds)                     \
  COMMAND(160, SceneChainSetState)                   \
  COMMAND(161, SceneChainSetPaused)                  \
  COMMAND(162, SceneChainRewind)                     \
  COMMAND(163, SceneChainFire)                       \
  COMMAND(164, SceneChainFireStep)                   \
  RESERVED(165)                                      \
  RESERVED(166)                                      \
  RESERVED(167)                                      \
  RESERVED(168)                                      \
  RESERVED(169)                                      \
  RESERVED(170)                                      \
  RESERVED(171)                                      \
  RESERVED(172)                                      \
  RESERVED(173)                                      \
  RESERVED(174)                                      \
  RESERVED(175)                                      \
  RESERVED(176)                                      \
  RESERVED(177)                                      \
  COMMAND(178, CellImportAudioFile)                  \
  COMMAND(179, CellCommitDecodedAudio)               \
  COMMAND(180, CellImportMidiFile)                   \
  COMMAND(181, CellCommitDecodedMidi)                \
  COMMAND(182, LayerDuplicate)                       \
  COMMAND(183, LayerSpread)                          \
  COMMAND(184, LayerDnD)                             \
  COMMAND(185, CellDnD)                              \
  COMMAND(186, RequestCellLayers)                    \
  RESERVED(187)                                      \
  RESERVED(188)                                      \
  COMMAND(189, LayerDeleteBatch)                     \
  COMMAND(190, LayerSetVolume)                       \
  COMMAND(191, LayerSetPan)                          \
  COMMAND(192, LayerSetGain)                         \
  COMMAND(193, LayerSetTimeStretch)                  \
  COMMAND(194, LayerSetTune)                         \
  COMMAND(195, LayerSetRegionEnabled)                \
  COMMAND(196, LayerSetMidiNoteTails)                \
  COMMAND(197, LayerSetMidiTailOverlapMode)          \
  COMMAND(198, LayerSetPlayMode)                     \
  COMMAND(199, LayerSetRange)                        \
  COMMAND(200, LayerSetWaveformView)                 \
  COMMAND(201, LayerSetWarpState)                    \
  COMMAND(202, RequestLayerWarpState)                \
  COMMAND(203, MidiClipSetNotes)                     \
  COMMAND(204, LayerToggleMute)                      \
  COMMAND(205, LayerToggleSolo)                      \
  COMMAND(206, LayerSetReverse)                      \
  COMMAND(207, LayerSetReverseSyncMode)              \
  COMMAND(208, LayerSetPlaybackBpm)                  \
  COMMAND(209, LayerSetPlaybackBars)                 \
  COMMAND(210, LayerSetOriginalBars)                 \
  COMMAND(211, LayerSetFadeIn)                       \
  COMMAND(212, LayerSetFadeOut)                      \
  COMMAND(213, LayerSetStartPoint)                   \
  COMMAND(214, LayerSetEndPoint)                     \
  COMMAND(215, LayerSetPlayStartPoint)               \
  COMMAND(216, LayerSetStartMode)                    \
  COMMAND(217, LayerHalveOriginalBpm)                \
  COMMAND(218, LayerDoubleOriginalBpm)               \
  RESERVED(219)                                      \
  RESERVED(220)                                      \
  COMMAND(221, FinalizeRecordedLayer)                \
  COMMAND(222, RequestLayerWaveform)                 \
  COMMAND(223, TrackRequestPluginSlots)              \
  COMMAND(224, TrackTogglePluginWindow)              \
  COMMAND(225, MidiPreviewNote)                      \
  COMMAND(226, TrackLoadPlugin)                      \
  COMMAND(227, TrackMovePlugin)                      \
  COMMAND(228, SetMasterClip)                        \
  COMMAND(229, ClipsPoolAdd)                         \
  COMMAND(230, ClipsPoolCommitDecodedAudio)          \
  COMMAND(231, ClipsPoolRemove)                      \
  COMMAND(232, ClipsPoolAddToCell)                   \
  COMMAND(233, RmTakeDelete)                         \
  COMMAND(234, RmTakePromoteToCell)                  \
  RESERVED(235)

namespace cmd {
#define TW_CORE_COMMAND_SKIP(n, name)
#define TW_CORE_COMMAND_RESERVED_PAYLOAD(n) struct Reserved##n {};
TW_CORE_COMMAND_CATALOGUE(TW_CORE_COMMAND_SKIP, TW_CORE_COMMAND_RESERVED_PAYLOAD)
#undef TW_CORE_COMMAND_RESERVED_PAYLOAD
#undef TW_CORE_COMMAND_SKIP
}  // namespace cmd

// The number of a catalogue payload; not defined for any other type.
template <class P>
struct CoreCommandNumber;

#define TW_CORE_COMMAND_NUMBER(n, name)  \
  template <>                            \
  struct CoreCommandNumber<cmd::name> {  \
    static constexpr uint16_t value = n; \
  };
#define TW_CORE_COMMAND_RESERVED_NUMBER(n) TW_CORE_COMMAND_NUMBER(n, Reserved##n)
TW_CORE_COMMAND_CATALOGUE(TW_CORE_COMMAND_NUMBER, TW_CORE_COMMAND_RESERVED_NUMBER)
#undef TW_CORE_COMMAND_RESERVED_NUMBER
#undef TW_CORE_COMMAND_NUMBER

template <class P>
concept CoreCommandPayload = requires { CoreCommandNumber<P>::value; };

template <CoreCommandPayload P>
inline constexpr uint16_t kCoreCommandAlternative = CoreCommandNumber<P>::value;

namespace core_command_detail {

#define TW_CORE_COMMAND_LISTED(n, name) n,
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

// Payloads are copied byte for byte through the bus cells inside the payload area.
#define TW_CORE_COMMAND_FITS(n, name)                                 \
  static_assert(std::is_trivially_copyable_v<cmd::name> &&            \
                    sizeof(cmd::name) <= CoreCommand::kPayloadSize && \
                    alignof(cmd::name) <= alignof(std::max_align_t),  \
                "cmd::" #name " must be trivially copyable and fit the command's payload area");
#define TW_CORE_COMMAND_RESERVED_FITS(n)
TW_CORE_COMMAND_CATALOGUE(TW_CORE_COMMAND_FITS, TW_CORE_COMMAND_RESERVED_FITS)
#undef TW_CORE_COMMAND_RESERVED_FITS
#undef TW_CORE_COMMAND_FITS

// Frees whatever the command still owns and leaves it as a default command. Call it once the
// command is no longer needed (after its handler ran, or after a failed post). Any thread.
void ReleaseCoreCommand(CoreCommand& command) noexcept;

// The alternative's name ("TrackSetVolume", "Reserved8", ...), or "" beyond the last number.
const char* CoreCommandAlternativeName(uint16_t alternative) noexcept;

// True for the numbers kept free so the others keep their numbering.
bool IsReservedCoreCommandAlternative(uint16_t alternative) noexcept;

}  // namespace tw
