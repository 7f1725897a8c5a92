#pragma once
// One publish function per UiEvent alternative: each wraps its record into a local event and
// hands it to TryPublishUiEvent. Plain fields are copied; owned parts (strings, vectors) are
// moved out of the caller's record whatever the result. Each returns true when the event
// entered the bus and false when the bus is absent or full (the bus counts the drop); nothing
// is logged or retried. They take no lock and may run on any thread.
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "bus/ui_event.h"

namespace tw {

bool PublishTransportChanged(TransportChanged& record) noexcept;
bool PublishMetronomeStateChanged(MetronomeStateChanged& record) noexcept;
bool PublishAudioDeviceList(AudioDeviceList& record) noexcept;
bool PublishMidiRoutingChanged(MidiRoutingChanged& record) noexcept;
bool PublishAudioEngineConfig(AudioEngineConfig& record) noexcept;
bool PublishAudioDeviceSelection(AudioDeviceSelection& record) noexcept;
bool PublishMasterStateChanged(MasterStateChanged& record) noexcept;
bool PublishPflStateChanged(PflStateChanged& record) noexcept;
bool PublishTrackState(TrackState& record) noexcept;
bool PublishSceneLayersChanged(SceneLayersChanged& record) noexcept;
bool PublishLayerWarpStateChanged(LayerWarpStateChanged& record) noexcept;
bool PublishLayerRequestResult(LayerRequestResult& record) noexcept;
bool PublishLayerWaveform(LayerWaveform& record) noexcept;
bool PublishPluginSlotsChanged(PluginSlotsChanged& record) noexcept;
bool PublishPluginWindowStateChanged(PluginWindowStateChanged& record) noexcept;
bool PublishRmTakeDeleteResult(RmTakeDeleteResult& record) noexcept;
bool PublishRmTakePromoteResult(RmTakePromoteResult& record) noexcept;
bool PublishClipsPoolState(ClipsPoolState& record) noexcept;
bool PublishSceneChanged(SceneChanged& record) noexcept;
bool PublishSceneStateEvent(SceneStateChanged& record) noexcept;
bool PublishInfoMessage(InfoMessage& record) noexcept;
// An information message whose text is `parts` joined, posted in a message made ready off the
// core thread (TakeReadyInfoMessage) when one is ready and the text fits its room: nothing is
// allocated or freed then. Else the message is made here.
bool PublishInfoMessageText(int32_t code, std::initializer_list<std::string_view> parts) noexcept;
bool PublishMidiLearnRejectedEvent(MidiLearnRejected& record) noexcept;
bool PublishMidiMapCreated(MidiMapCreated& record) noexcept;
bool PublishMidiMapDeleted(MidiMapDeleted& record) noexcept;
bool PublishMidiMapGlobalCleared(MidiMapGlobalCleared& record) noexcept;

// The notices that stand for a track's state and a cell's layer list (built by the event pump
// when it renders them): nothing is built or allocated here, so the core thread posts them.
bool PublishTrackStateNotice(int32_t trackId) noexcept;
bool PublishSceneLayersNotice(int32_t trackId, int32_t sceneId, bool waitForPlayback) noexcept;
// The notice that asks the event pump for the clear of the whole track (TrackClearNotice).
bool PublishTrackClearNotice(int32_t trackId) noexcept;
// The notice that asks the event pump for the flip of a track's auto-spread switch
// (TrackAutoSpreadNotice).
bool PublishTrackAutoSpreadNotice(int32_t trackId) noexcept;
// The notice that the clip pool's state changed (ClipsPoolNotice).
bool PublishClipsPoolNotice() noexcept;

// Like PublishAudioDeviceSelection, but copies the strings so the caller's record stays intact.
bool PublishAudioDeviceSelectionCopy(const AudioDeviceSelection& record) noexcept;

// One-value publishers take a pointer to the value; a null pointer publishes nothing (false).
bool PublishTempoChanged(const double* bpm) noexcept;
bool PublishBpmNoteBaseCaptured(const double* baseBpm) noexcept;
bool PublishTrackUndoDone(const int32_t* trackId) noexcept;
bool PublishTrackRedoDone(const int32_t* trackId) noexcept;
bool PublishTrackCleared(const int32_t* trackId) noexcept;
bool PublishMasterClipChanged(const int32_t* masterClipId) noexcept;
bool PublishMidiPanicDone() noexcept;

// Moves a whole event into a local one (the caller's event is reset) and publishes it; a
// refused event is released. Any thread.
bool TryPublishMovedUiEvent(UiEvent& event) noexcept;

// Posts RequestTrackState for the track id; false when the id pointer is null, the command bus
// is absent or full, or the application is shutting down. While a core loop pass runs on the
// calling thread the refresh goes to its sink instead (CoreRefreshSink), and true. Any thread.
bool PostTrackStateRefreshById(const int32_t* trackId) noexcept;

}  // namespace tw
