#pragma once
// Puts material into a cell of a test Song the way an import leaves it: a used layer holding a
// pool clip of the given frames (its region the whole clip), or a MIDI clip. Takes the Song's
// structure mutex; run it while no core pass runs.
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/history/session_history_action.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"

namespace tw::test {

inline Layer* AddAudioLayer(Song& song, int trackId, int sceneIndex, int frames, int channels = 1) {
  std::lock_guard lock(song.structureMutex);
  Scene* cell = song.get_scene(trackId, sceneIndex);
  if (!cell) return nullptr;
  std::vector<float> samples(static_cast<size_t>(frames) * static_cast<size_t>(channels), 0.25f);
  AudioClip* clip = song.create_AudioClip(std::move(samples), channels, frames, 44100, -1);
  Layer* layer = cell->add_layer();
  if (!layer || !clip) return nullptr;
  layer->clip = clip;
  layer->set_start_point(0.0f);
  layer->set_end_point(static_cast<float>(frames - 1));
  layer->slotFree = false;
  return layer;
}

inline Layer* AddMidiLayer(Song& song, int trackId, int sceneIndex, std::vector<MidiEvent> events,
                           uint32_t lengthSamples) {
  std::lock_guard lock(song.structureMutex);
  Scene* cell = song.get_scene(trackId, sceneIndex);
  Layer* layer = cell ? cell->add_layer() : nullptr;
  if (!layer) return nullptr;
  layer->set_midi_clip(new MidiClip());
  MidiClip::set_events(layer->midi, events, lengthSamples);
  layer->set_start_point(0.0f);
  layer->set_end_point(static_cast<float>(lengthSamples > 0 ? lengthSamples - 1 : 0));
  layer->slotFree = false;
  return layer;
}

// Lets history records delete the cells they retain for the scope of a test, as the
// application's discarders do.
class ScopedHistoryCellDiscarder {
 public:
  ScopedHistoryCellDiscarder() {
    HistoryResourceDiscarders d;
    d.deleteScene = [](Scene* cell) { delete cell; };
    SetHistoryResourceDiscarders(d);
  }
  ~ScopedHistoryCellDiscarder() { SetHistoryResourceDiscarders(HistoryResourceDiscarders{}); }
  ScopedHistoryCellDiscarder(const ScopedHistoryCellDiscarder&) = delete;
  ScopedHistoryCellDiscarder& operator=(const ScopedHistoryCellDiscarder&) = delete;
};

}  // namespace tw::test
