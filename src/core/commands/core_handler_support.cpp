/*
 * Gathers song and engine state into UI events and dirty marks for handlers to send off. The
 * transport record reads the song's atomics, counters and a track snapshot without taking the
 * structure mutex; the two functions that walk song.tracks take it themselves for the whole walk.
 */
#include "core/commands/core_handler_support.h"

#include <memory>
#include <mutex>
#include <string>

#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "records/session_modes.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

bool PublishSessionStructureChange(const char* reason) {
  SessionStructureChanged record;
  record.reason = reason;
  UiEvent event = UiEvent::From(record);
  if (event.empty()) return false;
  return TryPublishMovedUiEvent(event);
}

void PublishTransportFromSong(Song& song, const AudioServer* audio, bool playing) {
  TransportChanged record;
  record.playing = playing;
  // Paused means the song is in kStopping; `playing` comes from the caller, so the two fields are
  // not derived from each other.
  record.paused = song.playState.load(std::memory_order_acquire) == PlayState::kStopping;
  bool recording = false;
  const std::shared_ptr<const TrackSnapshot> tracks = song.get_track_snapshot();
  for (const Track* t : *tracks) {
    // A record-monitor track that records does not make the transport show as recording.
    if (t && t->isRecording.load() && !t->is_record_monitor()) recording = true;
  }
  record.recording = recording;
  record.bar = song.transportCounters[0];
  record.beat = song.transportCounters[1];
  record.eighth = song.transportCounters[2];
  record.phase = song.transportPosition;
  record.bpm = song.get_bpm();
  record.transportEpoch = song.engine_transport_epoch();
  if (audio) {
    record.positionFrames = audio->streamFramePosition.load(std::memory_order_acquire);
    const double rate = audio->sampleRate.load();
    // 96000 frames at 48000 give 2.0 seconds; a rate of 0 gives 0 instead of a division by zero.
    record.positionSeconds = rate > 0.0 ? static_cast<double>(record.positionFrames) / rate : 0.0;
  }
  PublishTransportChanged(record);
}

void MarkCurrentCellsLayersDirty(CoreThread& core, Song& song) {
  std::lock_guard lock(song.structureMutex);
  for (const Track* t : song.tracks) {
    if (t && t->get_current_scene()) core.markSceneLayersDirty_(t->id, t->currentSceneIndex);
  }
}

void PublishEveryTrackState(CoreThread& core, Song& song) {
  std::lock_guard lock(song.structureMutex);
  for (const Track* t : song.tracks) {
    if (t) core.publishTrackState_(t->id);
  }
}

OptionalEnginePause::OptionalEnginePause(AudioServer* audio, bool wanted) {
  // In the other cases guard_ stays empty and end() has nothing to release.
  if (wanted && audio && audio->engineEnabled.load() != 0) guard_.emplace(audio);
}

}  // namespace tw
