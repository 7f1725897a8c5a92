/*
 * Turns records into UiEvent values and offers them to the UI bus without letting an exception
 * escape. Nearly all publishers end in PublishRecord, which owns the event only until the bus
 * accepts it; a refused event is released on the spot, so callers have nothing to clean up.
 * PublishInfoMessageText can bypass that path with a prepared message, and
 * PostTrackStateRefreshById goes the other way, towards the core thread, through a sink or a
 * command.
 */
#include "bus/ui_event_publishers.h"

#include <new>

#include "bus/ui_buses.h"

namespace tw {
namespace {

// UiEventAlternative limits T to record types that UiEvent accepts, so passing some other type
// fails at compile time instead of inside From.
template <UiEventAlternative T>
bool PublishRecord(T& record) noexcept {
  UiEvent event = UiEvent::From(record);
  // An empty event has nothing to publish or release, so this exit skips ReleaseUiEvent.
  if (event.empty()) {
    return false;
  }
  const bool pushed = TryPublishUiEvent(event);
  if (!pushed) {
    // A refused push leaves the event with this function, the last place that can free its owned
    // parts. After a successful push the bus owns them, so releasing there would free data still
    // in the queue.
    ReleaseUiEvent(event);
  }
  return pushed;
}

}  // namespace

bool PublishTransportChanged(TransportChanged& record) noexcept { return PublishRecord(record); }
bool PublishMetronomeStateChanged(MetronomeStateChanged& record) noexcept { return PublishRecord(record); }
bool PublishAudioDeviceList(AudioDeviceList& record) noexcept { return PublishRecord(record); }
bool PublishMidiRoutingChanged(MidiRoutingChanged& record) noexcept { return PublishRecord(record); }
bool PublishAudioEngineConfig(AudioEngineConfig& record) noexcept { return PublishRecord(record); }
bool PublishAudioDeviceSelection(AudioDeviceSelection& record) noexcept { return PublishRecord(record); }
bool PublishMasterStateChanged(MasterStateChanged& record) noexcept { return PublishRecord(record); }
bool PublishPflStateChanged(PflStateChanged& record) noexcept { return PublishRecord(record); }
bool PublishTrackState(TrackState& record) noexcept { return PublishRecord(record); }
bool PublishSceneLayersChanged(SceneLayersChanged& record) noexcept { return PublishRecord(record); }
bool PublishLayerWarpStateChanged(LayerWarpStateChanged& record) noexcept { return PublishRecord(record); }
bool PublishLayerRequestResult(LayerRequestResult& record) noexcept { return PublishRecord(record); }
bool PublishLayerWaveform(LayerWaveform& record) noexcept { return PublishRecord(record); }
bool PublishPluginSlotsChanged(PluginSlotsChanged& record) noexcept { return PublishRecord(record); }
bool PublishPluginWindowStateChanged(PluginWindowStateChanged& record) noexcept { return PublishRecord(record); }
bool PublishRmTakeDeleteResult(RmTakeDeleteResult& record) noexcept { return PublishRecord(record); }
bool PublishRmTakePromoteResult(RmTakePromoteResult& record) noexcept { return PublishRecord(record); }
bool PublishClipsPoolState(ClipsPoolState& record) noexcept { return PublishRecord(record); }
bool PublishSceneChanged(SceneChanged& record) noexcept { return PublishRecord(record); }
bool PublishSceneStateEvent(SceneStateChanged& record) noexcept { return PublishRecord(record); }
bool PublishInfoMessage(InfoMessage& record) noexcept { return PublishRecord(record); }

bool PublishInfoMessageText(int32_t code, std::initializer_list<std::string_view> parts) noexcept {
  // The total is needed before a message is chosen. "Track " and "12" give 6 + 2 = 8; a total
  // equal to kReadyInfoTextRoom still fits.
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  InfoMessage* ready = size <= kReadyInfoTextRoom ? TakeReadyInfoMessage() : nullptr;
  if (ready != nullptr) {
    ready->code = code;
    // These appends run outside the try block, so they rely on text arriving empty with room for
    // size characters.
    for (std::string_view part : parts) ready->text.append(part);
    UiEventBusRef bus = AcquireUiEventBus();
    if (bus && bus->tryPushHeld(ready)) return true;
    // A refused prepared message goes back to its store, not through ReleaseUiEvent. The call then
    // fails without trying the allocating path, since the same bus would be asked again.
    GiveBackInfoMessage(ready);
    return false;
  }
  try {
    InfoMessage info;
    info.code = code;
    // One reservation for the whole text keeps the appends from reallocating.
    info.text.reserve(size);
    for (std::string_view part : parts) info.text.append(part);
    return PublishRecord(info);
  } catch (const std::bad_alloc&) {
    // An exception leaving a noexcept function ends the program, so running out of memory becomes
    // an ordinary false.
    return false;
  }
}
bool PublishMidiLearnRejectedEvent(MidiLearnRejected& record) noexcept { return PublishRecord(record); }
bool PublishMidiMapCreated(MidiMapCreated& record) noexcept { return PublishRecord(record); }
bool PublishMidiMapDeleted(MidiMapDeleted& record) noexcept { return PublishRecord(record); }
bool PublishMidiMapGlobalCleared(MidiMapGlobalCleared& record) noexcept { return PublishRecord(record); }

bool PublishTrackStateNotice(int32_t trackId) noexcept {
  TrackStateNotice notice;
  notice.trackId = trackId;
  return PublishRecord(notice);
}

bool PublishSceneLayersNotice(int32_t trackId, int32_t sceneId, bool waitForPlayback) noexcept {
  SceneLayersNotice notice;
  notice.trackId = trackId;
  notice.sceneId = sceneId;
  notice.waitForPlayback = waitForPlayback;
  return PublishRecord(notice);
}

bool PublishTrackClearNotice(int32_t trackId) noexcept {
  TrackClearNotice notice;
  notice.trackId = trackId;
  return PublishRecord(notice);
}

bool PublishTrackAutoSpreadNotice(int32_t trackId) noexcept {
  TrackAutoSpreadNotice notice;
  notice.trackId = trackId;
  return PublishRecord(notice);
}

bool PublishClipsPoolNotice() noexcept {
  ClipsPoolNotice notice;
  return PublishRecord(notice);
}

bool PublishAudioDeviceSelectionCopy(const AudioDeviceSelection& record) noexcept {
  AudioDeviceSelection copy;
  // Copying the strings may throw; PublishRecord then empties the copy and not the caller's
  // record.
  try {
    copy = record;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return PublishRecord(copy);
}

bool PublishTempoChanged(const double* bpm) noexcept {
  if (bpm == nullptr) {
    return false;
  }
  TempoChanged record;
  // The value is read during the call, so the pointer need not stay valid afterwards.
  record.bpm = *bpm;
  return PublishRecord(record);
}

bool PublishBpmNoteBaseCaptured(const double* baseBpm) noexcept {
  if (baseBpm == nullptr) {
    return false;
  }
  BpmNoteBaseCaptured record;
  record.baseBpm = *baseBpm;
  return PublishRecord(record);
}

bool PublishTrackUndoDone(const int32_t* trackId) noexcept {
  if (trackId == nullptr) {
    return false;
  }
  TrackUndoDone record;
  record.trackId = *trackId;
  return PublishRecord(record);
}

bool PublishTrackRedoDone(const int32_t* trackId) noexcept {
  if (trackId == nullptr) {
    return false;
  }
  TrackRedoDone record;
  record.trackId = *trackId;
  return PublishRecord(record);
}

bool PublishTrackCleared(const int32_t* trackId) noexcept {
  if (trackId == nullptr) {
    return false;
  }
  TrackCleared record;
  record.trackId = *trackId;
  return PublishRecord(record);
}

bool PublishMasterClipChanged(const int32_t* masterClipId) noexcept {
  if (masterClipId == nullptr) {
    return false;
  }
  MasterClipChanged record;
  record.masterClipId = *masterClipId;
  return PublishRecord(record);
}

bool PublishMidiPanicDone() noexcept {
  MidiPanicDone record;
  return PublishRecord(record);
}

bool TryPublishMovedUiEvent(UiEvent& event) noexcept {
  UiEvent local = event;
  // Resetting the caller's event straight after the copy leaves local as the one owner, so a later
  // release by the caller cannot free the same parts twice.
  event = UiEvent{};
  const bool pushed = TryPublishUiEvent(local);
  if (!pushed) {
    ReleaseUiEvent(local);
  }
  return pushed;
}

bool PostTrackStateRefreshById(const int32_t* trackId) noexcept {
  if (trackId == nullptr) {
    return false;
  }
  // On a thread with a sink the refresh bypasses the command bus, so a full bus cannot refuse it.
  if (CoreRefreshSink* sink = CoreRefreshSinkOfThisThread()) {
    sink->refreshTrackState(*trackId);
    return true;
  }
  cmd::RequestTrackState request;
  request.trackId = *trackId;
  CoreCommand command(request);
  // RequestTrackState owns no heap data, so a refused command can simply go out of scope.
  return TryPostCoreCommand(command);
}

}  // namespace tw
