#pragma once
// The benchmark sessions' material: four looping layers of stereo noise on one track.
#include <cstdint>
#include <utility>
#include <vector>

#include "session/media/audio_clip.h"
#include "session/media/audio_file.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw::bench {

// Gives the track's first cell `layers` (at most four) layers of stereo noise at 120 BPM and
// `rate`, the k-th one k bars long times `lengthFactor`, panned apart. `seed` carries the noise on
// from track to track.
inline void AddNoiseLayers(Song& song, Track& track, double rate, uint32_t& seed, int layers = 4,
                           int lengthFactor = 1) {
  for (int l = 0; l < layers && l < 4; ++l) {
    const double bars = (l + 1.0) * lengthFactor;
    const int frames = static_cast<int>(rate * 2.0 * bars);
    // In a buffer reserved as a loaded clip's is, so that the clips lie on the pages a performer's do.
    std::vector<float> samples;
    ReserveClipSamples(samples, static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames * 2; ++i) {
      seed = seed * 1664525u + 1013904223u;
      samples.push_back(static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    AudioClip* clip = song.create_AudioClip(std::move(samples), 2, frames, static_cast<int>(rate), -1);
    Layer* layer = track.scenes[0]->add_layer_from_pool(clip->id);
    layer->set_original_bars(bars);
    layer->set_playback_bars(bars);
    layer->set_pan(0.2f + 0.2f * l);
  }
}

}  // namespace tw::bench
