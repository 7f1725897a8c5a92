#pragma once
// Material for history tests on the core loop rig: audio and MIDI layers in cells, and short
// ways to reach the rig's history and apply records the way undo does.
#include <mutex>
#include <utility>
#include <vector>

#include "core/core_loop.h"
#include "core/core_thread.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "session/audio_clip.h"
#include "session/layer.h"
#include "session/midi_clip.h"
#include "session/scene.h"
#include "session/song.h"
#include "session/track.h"
#include "support/core_loop_rig.h"

namespace tw::test {

inline Track* TrackAt(CoreLoopRig& rig, int index) { return rig.song().tracks[static_cast<size_t>(index)]; }

inline Scene* CellAt(CoreLoopRig& rig, int track, int scene) {
  return TrackAt(rig, track)->scenes[static_cast<size_t>(scene)];
}

// A layer playing a new pool clip of `frames` stereo frames.
inline Layer* AddAudioLayer(CoreLoopRig& rig, int track, int scene, int frames = 4410) {
  Song& song = rig.song();
  std::lock_guard<std::recursive_mutex> lock(song.structureMutex);
  AudioClip* clip = song.create_AudioClip(std::vector<float>(static_cast<size_t>(frames) * 2, 0.25f), 2, frames, 44100, -1);
  Layer* layer = CellAt(rig, track, scene)->add_layer_from_pool(clip->id);
  layer->OriginalBars = 1.0;
  layer->PlaybackBars.store(1.0);
  return layer;
}

// A layer holding a MIDI clip with one note.
inline Layer* AddMidiLayer(CoreLoopRig& rig, int track, int scene, uint32_t length = 88200) {
  Song& song = rig.song();
  std::lock_guard<std::recursive_mutex> lock(song.structureMutex);
  Layer* layer = CellAt(rig, track, scene)->add_layer();
  auto* clip = new MidiClip();
  std::vector<MidiEvent> events = {{0x90, 60, 100, 0}, {0x80, 60, 0, 1000}};
  MidiClip::set_events(clip, events, length);
  layer->set_midi_clip(clip);
  layer->playing = true;
  return layer;
}

inline SessionHistory& History(CoreLoopRig& rig) { return rig.loop().history(); }

// Applies `record` as undo does and returns the opposite; `applied` tells whether it applied.
inline SessionHistoryAction ApplyRecord(CoreLoopRig& rig, SessionHistoryAction& record, bool& applied) {
  SessionHistoryAction opposite;
  applied = applySessionHistoryAction(rig.core(), record, opposite);
  return opposite;
}

template <class T>
int CountEvents(const std::vector<UiEvent>& events) {
  int n = 0;
  for (const UiEvent& e : events) n += e.getIf<T>() != nullptr ? 1 : 0;
  return n;
}

}  // namespace tw::test
