#pragma once
// The benchmark sessions' material: four looping layers of stereo noise on one track.
#include <cstdint>
#include <utility>
#include <vector>

#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw::bench {

// Gives the track's first cell one to four bars of stereo noise at 120 BPM and `rate`, one layer
// per length, panned apart. `seed` carries the noise on from track to track.
inline void AddNoiseLayers(Song& song, Track& track, double rate, uint32_t& seed) {
  for (int l = 0; l < 4; ++l) {
    const int frames = static_cast<int>(rate * 2.0) * (l + 1);
    std::vector<float> samples(static_cast<size_t>(frames) * 2);
    for (float& s : samples) {
      seed = seed * 1664525u + 1013904223u;
      s = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    AudioClip* clip = song.create_AudioClip(std::move(samples), 2, frames, static_cast<int>(rate), -1);
    Layer* layer = track.scenes[0]->add_layer_from_pool(clip->id);
    layer->set_original_bars(l + 1.0);
    layer->set_playback_bars(l + 1.0);
    layer->set_pan(0.2f + 0.2f * l);
  }
}

}  // namespace tw::bench
