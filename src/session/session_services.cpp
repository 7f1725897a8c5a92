/*
 * Gives session code its view of the running engine, numbers session objects, and flattens one
 * cell of the track and scene grid into a plain record. The engine queries ask the audio server or
 * the core thread afresh on each call, and the object counter is the only state kept here. The
 * record is filled layer by layer with settings, clip details and playback snapshots, so its
 * reader needs no access to the layers themselves.
 */
#include "session/session_services.h"

#include <atomic>
#include <cmath>

#include "app/runtime/core_thread_control.h"
#include "app/runtime/runtime_context.h"
#include "engine/audio_server.h"
#include "session/audio_clip.h"
#include "session/layer.h"
#include "session/midi_clip.h"
#include "session/scene.h"
#include "session/song.h"
#include "session/track.h"

namespace tw {

namespace {
std::atomic<uint64_t> gSessionObjectCounter{0};
}

double EngineSampleRateOr44100() {
  const double rate = AudioServer::instance()->getSampleRate();
  // A rate of zero, below zero, NaN or infinity is replaced, so callers can divide by the result.
  return (std::isfinite(rate) && rate > 0.0) ? rate : 44100.0;
}

IAudioConfig* EngineAudioConfig() { return AudioServer::instance(); }

// An inactive stream alone is not enough; the callback must report idle as well.
bool IsAudioEngineIdle() { return !AudioServer::isStreamActive() && AudioServer::isCallbackIdle(); }

bool CoreHistoryKeepsMaterialFor(const Song* song) {
  const CoreThreadControl* core = GetRuntimeCoreThread();
  // False without a core thread, and also when that thread holds a different song, whose history
  // says nothing about this one.
  return core && core->song() == song && core->historyHoldsMaterial();
}

// The first number is 1, which leaves 0 free to mean no object. The atomic increment gives
// concurrent callers different numbers.
uint64_t NextSessionObjectId() { return gSessionObjectCounter.fetch_add(1) + 1; }

SceneLayersChanged BuildSceneLayersRecord(Song* song, int trackId, int sceneId) {
  SceneLayersChanged record;
  record.trackId = trackId;
  record.sceneId = sceneId;
  if (!song) return record;
  Scene* cell = song->get_scene(trackId, sceneId);
  // A missing cell still yields a record with both ids set and no layers, the same as a null song.
  if (!cell) return record;
  for (Layer* l : cell->layers) {
    // Free slots are skipped, so a position in the record can differ from the position in
    // cell->layers; match layers by id.
    if (!l || l->slotFree) continue;
    SceneLayerInfo info;
    info.trackId = trackId;
    info.sceneId = sceneId;
    info.id = l->Id;
    // A layer without a clip is still listed, with clip id -1, an empty clip name and 0 channels.
    info.clipId = l->clip ? l->clip->id : -1;
    info.name = l->name;
    info.clipName = l->clip ? l->clip->name : std::string();
    info.clipChannels = l->clip ? l->clip->channels : 0;
    info.isPlaying = l->playing;
    info.isRecording = l->recording;
    info.gain = l->Gain;
    info.volume = l->Volume;
    info.pan = l->Pan;
    info.mute = l->Mute;
    info.solo = l->Solo;
    info.reverse = l->Reverse;
    info.reverseSyncMode = l->ReverseSyncMode.load();
    info.timeStretchEnabled = l->TimeStretchEnabled;
    info.tuneSemitones = l->TuneSemitones;
    info.playMode = l->PlayMode;
    info.originalBpm = l->OriginalBpm;
    info.originalBars = l->OriginalBars;
    info.playbackBpm = l->PlaybackBpm;
    info.playbackBars = l->PlaybackBars.load();
    info.fadeIn = l->FadeIn;
    info.fadeOut = l->FadeOut;
    info.startPoint = l->StartPoint;
    info.endPoint = l->EndPoint;
    info.useSelection = l->UseSelection;
    info.allowMidiNoteTailsAcrossLoop = l->AllowMidiNoteTailsAcrossLoop;
    info.midiTailOverlapMode = l->MidiTailOverlapMode;
    info.playStartPoint = l->PlayStart;
    info.startMode = l->StartMode.load();
    info.waveformZoomX = l->WaveformZoomX;
    info.waveformViewCenter = l->WaveformViewCenter;
    info.warpEnabled = l->WarpEnabled;
    info.warpMarkerCount = static_cast<int32_t>(l->WarpMarkers.size());
    // Declared inside the loop so that no layer inherits values from the one before. The fields
    // are copied even when the read fails, so the valid flag has to be checked before using them.
    LayerPlaybackSnapshot audio;
    info.audioPlaybackSnapshotValid = l->read_audio_playback_snapshot(audio);
    info.audioPlaybackPhase01 = audio.phase01;
    info.audioPlaybackHeadNormalized = audio.headNormalized;
    info.audioPlaybackLoopBeats = audio.loopBeats;
    info.audioPlaybackRangeStart01 = audio.rangeStart01;
    info.audioPlaybackRangeEnd01 = audio.rangeEnd01;
    info.audioPlaybackWarpTargetPhase01 = audio.warpTargetPhase01;
    info.audioPlaybackWarpTargetLoopBeats = audio.warpTargetLoopBeats;
    info.audioPlaybackWarpTargetValid = audio.warpTargetValid;
    info.audioPlaybackAnchorBeat = audio.anchorBeat;
    info.audioPlaybackTransportEpoch = audio.transportEpoch;
    info.audioPlaybackPhaseRevision = audio.phaseRevision;
    LayerMidiPlaybackSnapshot midi;
    // Read separately from the audio snapshot and with its own flag: either can be valid without
    // the other.
    info.midiPlaybackSnapshotValid = l->read_midi_playback_snapshot(midi);
    info.midiPlaybackPhase01 = midi.phase01;
    info.midiPlaybackLoopBeats = midi.loopBeats;
    info.midiPlaybackRangeStart01 = midi.rangeStart01;
    info.midiPlaybackRangeEnd01 = midi.rangeEnd01;
    info.midiPlaybackAnchorBeat = midi.anchorBeat;
    info.midiPlaybackTransportEpoch = midi.transportEpoch;
    info.midiPlaybackPhaseRevision = midi.phaseRevision;
    info.midiPlaybackLoopEnabled = midi.loopEnabled;
    record.layers.push_back(std::move(info));
  }
  return record;
}

}  // namespace tw
