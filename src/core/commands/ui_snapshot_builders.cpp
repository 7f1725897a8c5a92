/*
 * Turns the live session into the records and events the page draws from. Small notices carry just
 * ids over the event bus; ResolveUiEventNotice later swaps each for a full record built at that
 * moment, or, for a track clear and an auto-spread flip, for a command prepared here and posted to
 * the core. The layer, pool and track-state builders hold the Song's structure mutex while they
 * read, so one record describes one state of the session. Playback positions pass through a check
 * of phase revision and transport epoch before they are reported as valid. An event or command
 * that its queue refuses stays with the sender and is released here.
 */
#include "core/commands/ui_snapshot_builders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "core/commands/cell_launch_operations.h"
#include "core/commands/session_edit_kits.h"
#include "engine/audio_server.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// The value of Song::playState that the snapshot reports as paused.
constexpr uint8_t kPlayStatePaused = 2;
// Floor for the reported loop lengths, so a zero or negative length goes out as a tiny positive
// one.
constexpr double kMinLoopBeats = 1e-6;

// Pins a position to the 0 to 1 range: 1.2 gives 1.0 and -0.1 gives 0.0.
double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The MIDI content of a layer as the cell list reports it.
struct LayerMidiFigures {
  bool hasMidi = false;
  uint32_t length = 0;
};

// Reads the events once for both figures, so that the cell builder can decide whether to list the
// layer and then hand the same figures to MakeLayerInfo. A layer without a MIDI clip keeps the
// defaults.
LayerMidiFigures ReadLayerMidi(Layer* layer) {
  LayerMidiFigures figures;
  if (layer->midi == nullptr) return figures;
  std::vector<MidiEvent> events;
  uint32_t length = 0;
  MidiClip::get_events(layer->midi, events, length);
  // A clip that states no length gets one from its latest event: offsets 0 and 479 give 480. The
  // maximum is taken over all events, so their order does not matter.
  if (length == 0) {
    for (const MidiEvent& e : events) length = std::max(length, e.sampleOffset + 1);
  }
  // A clip with a length but no events still counts as MIDI, so an empty recorded loop stays in
  // the list.
  figures.hasMidi = length != 0 || !events.empty();
  figures.length = length;
  return figures;
}

// Fills the MIDI position only from a snapshot that was read whole and belongs to the layer's
// present phase revision and the song's present transport run. Otherwise the valid flag and the
// position fields keep their defaults.
void FillMidiPlayback(const Layer& layer, uint64_t songEpoch, SceneLayerInfo& info) {
  LayerMidiPlaybackSnapshot snap;
  const bool read = layer.read_midi_playback_snapshot(snap);
  // Read after the snapshot, so a revision that moves between the two reads shows up as a mismatch
  // and the older snapshot is dropped.
  const uint64_t revision = layer.get_phase_revision();
  // The epoch and revision are written before the check, so the record carries them even when the
  // position is not valid.
  info.midiPlaybackTransportEpoch = snap.transportEpoch;
  info.midiPlaybackPhaseRevision = revision;
  if (!read || snap.phaseRevision != revision || snap.transportEpoch != songEpoch) return;
  info.midiPlaybackSnapshotValid = true;
  info.midiPlaybackPhase01 = Clamp01(snap.phase01);
  info.midiPlaybackLoopBeats = std::max(snap.loopBeats, kMinLoopBeats);
  // The head in beats follows from the two clamped values: a loop of 4 beats at phase 0.25 gives
  // 1.0.
  info.midiPlaybackHeadBeats = info.midiPlaybackLoopBeats * info.midiPlaybackPhase01;
  info.midiPlaybackRangeStart01 = Clamp01(snap.rangeStart01);
  // The start is the lower bound here, so the range cannot turn inside out: start 0.6 with end 0.4
  // gives an end of 0.6. It has to be clamped first, because std::clamp needs its low bound to be
  // no higher than its high one.
  info.midiPlaybackRangeEnd01 = std::clamp(snap.rangeEnd01, info.midiPlaybackRangeStart01, 1.0);
  info.midiPlaybackAnchorBeat = snap.anchorBeat;
  info.midiPlaybackLoopEnabled = snap.loopEnabled;
}

// Applies the same gate as FillMidiPlayback, then also works out where the head stands in the
// clip, as a fraction and as a frame.
void FillAudioPlayback(const Layer& layer, const AudioClip& clip, uint64_t songEpoch,
                       SceneLayerInfo& info) {
  LayerPlaybackSnapshot snap;
  const bool read = layer.read_audio_playback_snapshot(snap);
  const uint64_t revision = layer.get_phase_revision();
  info.audioPlaybackTransportEpoch = snap.transportEpoch;
  info.audioPlaybackPhaseRevision = revision;
  if (!read || snap.phaseRevision != revision || snap.transportEpoch != songEpoch) return;
  info.audioPlaybackSnapshotValid = true;
  const double phase = Clamp01(snap.phase01);
  info.audioPlaybackPhase01 = phase;
  info.audioPlaybackLoopBeats = std::max(snap.loopBeats, kMinLoopBeats);
  info.audioPlaybackHeadBeats = info.audioPlaybackLoopBeats * phase;
  const double start = Clamp01(snap.rangeStart01);
  const double end = std::clamp(snap.rangeEnd01, start, 1.0);
  info.audioPlaybackRangeStart01 = start;
  info.audioPlaybackRangeEnd01 = end;
  // The warp target is copied without clamping, with its own valid flag beside it.
  info.audioPlaybackWarpTargetPhase01 = snap.warpTargetPhase01;
  info.audioPlaybackWarpTargetLoopBeats = snap.warpTargetLoopBeats;
  info.audioPlaybackWarpTargetValid = snap.warpTargetValid;
  info.audioPlaybackAnchorBeat = snap.anchorBeat;
  const double head = snap.headNormalized;
  // The engine's own head position wins when it is a finite value from 0 to 1. Otherwise the head
  // is derived from the phase inside the range: range 0.25 to 0.75 at phase 0.5 gives 0.5 * 0.5 +
  // 0.25 = 0.5.
  info.audioPlaybackHeadNormalized =
      (std::isfinite(head) && head >= 0.0 && head <= 1.0) ? head : Clamp01((end - start) * phase + start);
  const double frames = static_cast<double>(std::max(clip.frames, 0));
  // The head stays on an existing frame: 48000 frames at position 1.0 give 47999, not 48000. With
  // no frames the upper bound is held at 0, which keeps the clamp's bounds in order.
  info.audioPlaybackHeadFrame =
      std::clamp(frames * info.audioPlaybackHeadNormalized, 0.0, std::max(frames - 1.0, 0.0));
}

// Copies one layer's settings and adds the playback positions that apply to it. A layer with both
// MIDI and an audio clip gets both; the clip then decides the channel count and length. The caller
// holds the structure mutex.
SceneLayerInfo MakeLayerInfo(Layer& layer, int slot, int32_t trackId, int32_t sceneId,
                             const LayerMidiFigures& midi, uint64_t songEpoch) {
  SceneLayerInfo info;
  info.trackId = trackId;
  info.sceneId = sceneId;
  // A layer whose id is negative is reported under its slot number instead.
  info.id = layer.Id.load() >= 0 ? layer.Id.load() : slot;
  info.name = layer.name;
  info.isPlaying = layer.playing;
  info.isRecording = layer.recording;
  info.gain = layer.Gain;
  info.volume = layer.Volume;
  // The layer keeps pan from 0 to 1 with 0.5 as the centre, and the record wants -1 to 1: 0.75
  // becomes 0.5.
  info.pan = (layer.Pan - 0.5f) * 2.0f;
  info.mute = layer.Mute;
  info.solo = layer.Solo;
  info.reverse = layer.Reverse;
  info.reverseSyncMode = layer.ReverseSyncMode.load();
  info.timeStretchEnabled = layer.TimeStretchEnabled;
  info.tuneSemitones = layer.TuneSemitones;
  info.playMode = layer.PlayMode;
  info.originalBpm = layer.OriginalBpm;
  info.originalBars = layer.OriginalBars;
  info.playbackBpm = layer.PlaybackBpm;
  info.playbackBars = layer.PlaybackBars.load();
  info.fadeIn = layer.FadeIn;
  info.fadeOut = layer.FadeOut;
  info.startPoint = layer.StartPoint;
  info.endPoint = layer.EndPoint;
  info.useSelection = layer.UseSelection;
  info.allowMidiNoteTailsAcrossLoop = layer.AllowMidiNoteTailsAcrossLoop;
  info.midiTailOverlapMode = layer.MidiTailOverlapMode;
  info.playStartPoint = layer.PlayStart;
  info.startMode = layer.StartMode.load();
  if (midi.hasMidi) FillMidiPlayback(layer, songEpoch, info);
  if (const AudioClip* clip = layer.clip) {
    info.clipId = clip->id;
    info.clipName = clip->name;
    info.clipChannels = clip->channels;
    // This field carries the clip's length in frames, not in seconds; the branch below puts the
    // MIDI length in the same field.
    info.durationSec = clip->frames;
    FillAudioPlayback(layer, *clip, songEpoch, info);
  } else {
    // A MIDI layer without audio is reported as one channel. A layer with neither, listed because
    // it plays or records, gets 0 channels and length 0.
    info.clipChannels = midi.hasMidi ? 1 : 0;
    info.durationSec = midi.hasMidi ? static_cast<int32_t>(midi.length) : 0;
  }
  info.waveformZoomX = layer.WaveformZoomX;
  info.waveformViewCenter = layer.WaveformViewCenter;
  info.warpEnabled = layer.WarpEnabled;
  info.warpMarkerCount = static_cast<int32_t>(layer.WarpMarkers.size());
  return info;
}

// Transport as the snapshot reports it: record-monitor tracks neither play nor record the song.
TransportChanged MakeSnapshotTransport(Song& song, AudioServer* audioServer) {
  TransportChanged t;
  bool anyPlaying = false;
  bool anyRecording = false;
  for (Track* track : song.tracks) {
    if (!track) continue;
    anyPlaying = anyPlaying || track->isPlaying.load();
    anyRecording = anyRecording || (track->isRecording.load() && !track->is_record_monitor());
  }
  // Any playing track or counted recording makes the transport read as playing, even while the
  // song's own transport flag is off.
  t.playing = song.transportRunning.load() || anyPlaying || anyRecording;
  t.paused = song.playState.load(std::memory_order_acquire) == kPlayStatePaused;
  t.recording = anyRecording;
  t.loopEnabled = false;
  t.loopStart = 0.0;
  t.loopEnd = 0.0;
  t.bar = song.transportCounters[0];
  t.beat = song.transportCounters[1];
  t.eighth = song.transportCounters[2];
  t.phase = song.transportPosition;
  t.bpm = song.get_bpm();
  t.transportEpoch = song.transportResetSerial.load();
  // Without an audio server both stream positions keep the record's defaults.
  if (audioServer) {
    t.positionFrames = audioServer->streamFramePosition.load();
    const double rate = audioServer->getSampleRate();
    // 96000 frames at a rate of 48000 give 2.0 seconds; a rate of 0 gives 0.0 instead of a
    // division by zero.
    t.positionSeconds = rate > 0.0 ? static_cast<double>(t.positionFrames) / rate : 0.0;
  }
  return t;
}

SceneChanged MakeSnapshotScene(Song& song) {
  SceneChanged s;
  s.sceneIndex = song.currentScene;
  s.sceneChainCursor = song.get_scene_chain_cursor();
  int pendingScene = -1;
  bool fromChain = false;
  const bool pending = song.get_pending_scene_change(pendingScene, fromChain);
  // The index is taken from the song's answer only when a change is pending, and is -1 otherwise.
  s.pendingSceneIndex = pending ? pendingScene : -1;
  s.hasPendingSceneLaunch = pending;
  // Launching the current scene again is a launch but not a change: with scene 2 current and scene
  // 2 pending, hasPendingSceneLaunch is true and this is false.
  s.hasPendingSceneChange = pending && pendingScene != s.sceneIndex;
  s.pendingSceneChainAuto = pending && fromChain;
  s.sceneRuntimeSerial = song.get_scene_runtime_serial();
  return s;
}

}  // namespace

TrackState makeTrackState(Song* song, int32_t trackId) {
  if (!song) return TrackState{};
  // Held through make_state, so the track found is the track read.
  std::lock_guard lock(song->structureMutex);
  Track* track = song->get_track_by_id(trackId);
  if (!track) return TrackState{};
  return track->make_state();
}

SceneLayersChanged makeSceneLayersChanged(Song* song, int32_t trackId, int32_t sceneId) {
  SceneLayersChanged record;
  // The ids go in before any early return, so even an empty record tells the page which cell it is
  // about.
  record.trackId = trackId;
  record.sceneId = sceneId;
  if (!song) return record;
  // ResolveUiEventNotice calls this with the same mutex already held, so structureMutex has to
  // allow a second lock by its owner.
  std::lock_guard lock(song->structureMutex);
  Scene* cell = song->get_scene(trackId, sceneId);
  if (!cell) return record;
  // Read once, so all layers of the record are judged against the same transport run.
  const uint64_t songEpoch = song->transportResetSerial.load();
  // Only the slots the cell's index marks are read: a cell keeps a large pool of free slots, and
  // reading every one of them was most of a whole refresh's time.
  std::array<uint16_t, Scene::kIndexedSlotLimit> marked;
  const int count = cell->peek_slots_maybe_in_use(marked.data());
  // A negative count means the index gives no list, and then every slot of the cell is visited in
  // order.
  const size_t visits = count >= 0 ? static_cast<size_t>(count) : cell->layers.size();
  for (size_t k = 0; k < visits; ++k) {
    const size_t slot = count >= 0 ? marked[k] : k;
    Layer* layer = cell->layers[slot];
    // The index marks slots that may be in use, so a marked slot can still be empty or free and
    // has to be checked here.
    if (!layer || layer->slotFree) continue;
    const LayerMidiFigures midi = ReadLayerMidi(layer);
    // A used slot with no clip, no MIDI and no activity has nothing to show. A slot that is
    // recording its first take has no clip yet but is kept by the recording flag.
    if (!layer->clip && !midi.hasMidi && !layer->playing && !layer->recording) continue;
    record.layers.push_back(MakeLayerInfo(*layer, static_cast<int>(slot), trackId, sceneId, midi, songEpoch));
  }
  if (!record.layers.empty()) {
    TW_LOG(3, 1) << "[DIAG] SceneLayersChanged scene=" << sceneId << " track=" << trackId
                 << " layers=" << record.layers.size() << '\n';
  }
  return record;
}

TrackList makeTrackList(Song* song) {
  TrackList list;
  if (!song) return list;
  for (Track* track : song->tracks) {
    if (!track) continue;
    // Both lists grow in the same pass, so entry i of trackIds is the id of entry i of tracks,
    // null tracks being skipped in both.
    list.tracks.push_back(TrackListEntry{track->id, track->get_name()});
    list.trackIds.push_back(track->id);
  }
  return list;
}

ClipsPoolState makeClipsPoolState(Song* song) {
  ClipsPoolState state;
  if (!song) return state;
  std::lock_guard lock(song->structureMutex);
  const std::vector<AudioClip*> pool = song->clipPool;
  state.items.reserve(pool.size());
  // One walk counts every clip's layers; a layer counts for each pool clip of its clip's id, as
  // Song::where_is_clip_used finds them.
  const uint64_t serial = song->count_clip_users();
  std::vector<std::pair<int32_t, int32_t>> usesById;
  usesById.reserve(pool.size());
  for (const AudioClip* clip : pool) {
    // The serial marks the counts made by the walk just done. A clip with another serial still
    // holds a count from an earlier walk, so it is left out and adds no uses.
    if (clip && clip->useCountSerial == serial) usesById.emplace_back(clip->id, clip->useCount);
  }
  // Sorted by id so that equal_range below can find all entries of one id together.
  std::sort(usesById.begin(), usesById.end());
  for (AudioClip* clip : pool) {
    if (!clip) continue;
    ClipsPoolItem item;
    item.clipId = clip->id;
    item.name = clip->name;
    // The comparison looks at the id alone, so the 0 is only a filler. Pool clips that share an id
    // share the sum: two clips with id 7 counted 2 and 1 times both report 3 uses.
    auto [first, last] = std::equal_range(usesById.begin(), usesById.end(), std::pair<int32_t, int32_t>{clip->id, 0},
                                          [](const auto& a, const auto& b) { return a.first < b.first; });
    for (; first != last; ++first) item.uses += first->second;
    item.keepInPool = clip->keepInPool;
    state.items.push_back(std::move(item));
  }
  // Counts the items, not the pool, so null pool entries are not included.
  state.count = static_cast<int32_t>(state.items.size());
  state.projectSessionGeneration = song->projectSessionGeneration.load();
  return state;
}

void PublishClipsPool() { PublishClipsPoolNotice(); }

void publishSessionSnapshot(Song* song, AudioServer* audioServer) {
  if (!song || !AcquireUiEventBus()) return;
  TransportChanged transport = MakeSnapshotTransport(*song, audioServer);
  PublishTransportChanged(transport);
  const double bpm = song->get_bpm();
  PublishTempoChanged(&bpm);
  SceneChanged scene = MakeSnapshotScene(*song);
  PublishSceneChanged(scene);
  TrackList list = makeTrackList(song);
  UiEvent listEvent = UiEvent::From(list);
  // A refused event is still owned here and has to be released.
  if (!TryPublishUiEvent(listEvent)) ReleaseUiEvent(listEvent);
  for (Track* track : song->tracks) {
    // Only the id travels; the event pump builds the track's state when it takes the notice out,
    // so the page gets the values of that later moment.
    if (track) PublishTrackStateNotice(track->id);
  }
}

namespace {

// The clear a controller asked for, made here as the page's request makes it.
void PostPreparedTrackClear(Song* song, int32_t trackId) {
  // Starts without prepared content, so a null song ends in the not-found branch below.
  cmd::TrackClear clear{trackId, {}};
  // The exception is caught here so that a build that fails does not stop the event pump that
  // called it.
  try {
    if (song != nullptr) clear = PrepareTrackClear(*song, trackId);
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] TrackClearPrepareOffCore failed trackId=" << trackId << " message=" << error.what() << '\n';
    return;
  }
  if (!clear.prepared) {
    TW_LOG(1, 1) << "[DIAG] TrackClearPrepareOffCore trackNotFound trackId=" << trackId << '\n';
    return;
  }
  CoreCommand command(clear);
  // The command owns what was prepared until the queue takes it, so a refusal has to release it.
  if (!TryPostCoreCommand(command)) {
    ReleaseCoreCommand(command);
    TW_LOG(1, 1) << "[DIAG] TrackClearPrepareOffCore queueRefused trackId=" << trackId << '\n';
  }
}

// Posts the flip of the track's auto-spread switch with the room for the note of the layers
// switching it on adds, and, when it is off now, makes those layers ready; a track gone by now or
// a refused post is logged.
void PostAutoSpreadFlip(Song* song, int32_t trackId) {
  if (song == nullptr) return;
  size_t layers = 0;
  bool found = false;
  bool off = false;
  {
    std::lock_guard lock(song->structureMutex);
    if (const Track* track = song->get_track_by_id(trackId)) {
      found = true;
      // Flipping a switch that is off turns it on, and only that direction needs new layers made
      // ready.
      off = !track->autoSpread.load();
      layers = track->autospread_layer_count();
    }
  }
  if (!found) {
    TW_LOG(1, 1) << "[DIAG] TrackAutoSpreadFlip trackNotFound trackId=" << trackId << '\n';
    return;
  }
  CoreCommand command(PrepareAutoSpreadFlip(trackId, 0, layers, off));
  if (!TryPostCoreCommand(command)) {
    ReleaseCoreCommand(command);
    TW_LOG(1, 1) << "[DIAG] TrackAutoSpreadFlip queueRefused trackId=" << trackId << '\n';
  }
}

}  // namespace

void ResolveUiEventNotice(Song* song, const AudioServer* audio, UiEvent& event) {
  if (const TrackStateNotice* notice = event.getIf<TrackStateNotice>()) {
    // The record is built before the event is overwritten, because the notice lives inside the
    // event.
    TrackState record = makeTrackState(song, notice->trackId);
    event = UiEvent::From(record);
    return;
  }
  if (const TrackAutoSpreadNotice* notice = event.getIf<TrackAutoSpreadNotice>()) {
    // Copied out first: emptying the event on the next line ends the life of the notice.
    const int32_t trackId = notice->trackId;
    event = UiEvent::Empty();
    PostAutoSpreadFlip(song, trackId);
    return;
  }
  if (event.holds<ClipsPoolNotice>()) {
    ClipsPoolState state = makeClipsPoolState(song);
    event = UiEvent::From(state);
    return;
  }
  if (const TrackClearNotice* notice = event.getIf<TrackClearNotice>()) {
    const int32_t trackId = notice->trackId;
    event = UiEvent::Empty();
    PostPreparedTrackClear(song, trackId);
    return;
  }
  const SceneLayersNotice* notice = event.getIf<SceneLayersNotice>();
  if (notice == nullptr) return;
  // A copy, because the event is replaced below while the ids are still needed, also for the
  // request to the core.
  const SceneLayersNotice cell = *notice;
  // Stays empty when the cell's playback is not ready, which is what separates that case from a
  // cell with no layers.
  std::optional<SceneLayersChanged> record;
  if (song == nullptr) {
    record = makeSceneLayersChanged(nullptr, cell.trackId, cell.sceneId);
  } else {
    // One lock spans the readiness check and the build, so the cell cannot change between them. A
    // notice that does not wait for playback skips the check.
    std::lock_guard lock(song->structureMutex);
    if (!cell.waitForPlayback || CellLayersReadyToPublish(song, audio, cell.trackId, cell.sceneId)) {
      record = makeSceneLayersChanged(song, cell.trackId, cell.sceneId);
    }
  }
  if (record) {
    event = UiEvent::From(*record);
    return;
  }
  // The playback moved on (a new transport run) since the core found the cell ready: the core
  // posts the cell again once its snapshots have caught up.
  event = UiEvent::Empty();
  CoreCommand request{cmd::RequestCellLayers{cell.trackId, cell.sceneId}};
  if (!TryPostCoreCommand(request)) {
    ReleaseCoreCommand(request);
    // The cell's update would be lost with the refused request, so the flag asks for a full
    // refresh, which covers the cell too.
    CoarseFullRefreshPending.store(1, std::memory_order_release);
  }
}

// Takes the name in steps, each with a fallback: "a/Reverb.v2.vst3" gives "Reverb.v2", since only
// the last extension is cut. A path that ends in a separator has an empty last component and is
// returned whole.
std::string PluginDisplayNameFromPath(const std::string& path) {
  if (path.empty()) return "Plugin not found";
  // Both separators count on every platform, so a session's path from another system is cut in the
  // same way.
  const size_t cut = path.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  std::string stem = last;
  if (last != "." && last != "..") {
    // A ":" starts a stream name that is not part of the file name.
    const std::string name = last.substr(0, last.find(':'));
    const size_t dot = name.find_last_of('.');
    // A dot in first place is part of the name, not the start of an extension: ".vst3" stays
    // ".vst3".
    stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  }
  if (!stem.empty()) return stem;
  // Reached when the stream cut leaves nothing, as with ":x", which is then shown as it stands.
  if (!last.empty()) return last;
  return path;
}

void HandleRequestTrackStateCommandCore(const cmd::RequestTrackState& payload) {
  PublishTrackStateNotice(payload.trackId);
}

void HandleRequestCellLayersCommandCore(const cmd::RequestCellLayers& payload,
                                        const MarkSceneLayersDirty& markSceneLayersDirty) {
  // An empty marker makes the request do nothing.
  if (markSceneLayersDirty) markSceneLayersDirty(payload.trackId, payload.sceneId);
}

}  // namespace tw
