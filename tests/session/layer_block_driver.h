#pragma once
// Drives layers block by block without an audio device: a Song with one track on the fake audio
// configuration, a metronome moved by hand between blocks (bar position kept in whole frames so
// the bar arithmetic is exact), and the engine's block stamp filled the way the engine block
// render fills it.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/preferences.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/fake_audio_config.h"
#include "session/session_test_util.h"

namespace tw::test {

class LayerRig {
 public:
  LayerRig(double rate, int framesPerBuffer, int quantizeMode, double bpm = 120.0, int trackType = 0) {
    ResetPreferencesForTesting();
    engine.rate = rate;
    engine.framesPerBuffer = framesPerBuffer;
    song = std::make_unique<Song>();
    song->set_scene_count(1);
    song->audioCfg_ = &engine;
    track = song->add_track(0, 0, quantizeMode, false);
    track->audioCfg_ = &engine;
    track->set_type(trackType);
    track->quantizeMode = quantizeMode;
    cell = track->scenes.at(0);
    song->metro->sampleRate = rate;
    song->metro->set_bpm(static_cast<float>(bpm), 1.0f);
    // Takes are recorded with the transport running, so the first one keeps the live tempo.
    song->transportRunning.store(true);
    set_bar_position(1, 0);
  }
  ~LayerRig() {
    AudioServer* server = AudioServer::instance();
    server->blockInputAligned = 0;
    server->blockSequence = 0;
    ResetPreferencesForTesting();
  }

  double samples_per_bar() const { return song->metro->get_samples_per_bar(); }

  // Puts the transport `frames` frames into bar `bar` (counted from 1).
  void set_bar_position(int bar, int64_t frames) {
    bar_ = bar;
    barFrames_ = frames;
    publish_metro_();
  }

  // Moves the transport on by one block, as the engine does after every track rendered it.
  void advance(int64_t frames) {
    barFrames_ += frames;
    const auto spb = static_cast<int64_t>(std::llround(samples_per_bar()));
    while (barFrames_ >= spb) {
      barFrames_ -= spb;
      ++bar_;
    }
    publish_metro_();
  }

  int64_t bar_frames() const { return barFrames_; }
  int bar() const { return bar_; }

  // Stamps the engine block the next capture belongs to: a consumed input block with complete
  // device times, in the song's current session and epoch.
  void stamp_block(int64_t frames) {
    AudioServer* server = AudioServer::instance();
    ++blockCounter_;
    server->blockSessionGeneration = song->projectSessionGeneration.load();
    server->blockTransportEpoch = song->transportResetSerial.load();
    server->blockSequence = blockCounter_;
    server->blockInputAligned = 1;
    server->blockInputTiming.inputBlockSequence = blockCounter_;
    server->blockInputTiming.streamFramePosition = callbackSample_;
    server->blockInputTiming.timingValid = 1;
    callbackSample_ += static_cast<uint64_t>(frames);
  }

  AudioClip* make_clip(std::vector<float> samples, int channels, double clipRate) {
    const int frames = static_cast<int>(samples.size() / static_cast<size_t>(channels));
    return song->create_AudioClip(std::move(samples), channels, frames, static_cast<int>(clipRate), -1);
  }

  // A playing looped layer of the clip with no fades.
  Layer* play_clip(AudioClip* clip) {
    Layer* l = cell->add_layer_from_pool(clip->id);
    l->FadeIn = 0;
    l->FadeOut = 0;
    l->reset_position();
    return l;
  }

  // Renders `frames` frames of `layer` into left/right (appended), as one engine block.
  void render_block(Layer* layer, uint64_t frames, std::vector<float>& left, std::vector<float>& right) {
    layer->prepare_block(++serial_, true);
    for (uint64_t i = 0; i < frames; ++i) {
      float l = 0.0f, r = 0.0f;
      if (layer->playing) layer->render_frame(l, r);
      left.push_back(l);
      right.push_back(r);
    }
    advance(static_cast<int64_t>(frames));
  }

  FakeAudioConfig engine;
  SessionTestFolder folder;
  std::unique_ptr<Song> song;
  Track* track = nullptr;
  Scene* cell = nullptr;

 private:
  void publish_metro_() {
    const double spb = samples_per_bar();
    const double phase = static_cast<double>(barFrames_) / spb;
    song->metro->barNumber.store(bar_);
    song->metro->barCounter.store(bar_);
    song->metro->barPosition.store(static_cast<float>(barFrames_));
    song->metro->barFraction.store(static_cast<float>(phase));
    song->metro->barPhase.store(phase);
  }

  int bar_ = 1;
  int64_t barFrames_ = 0;
  uint64_t serial_ = 0;
  uint64_t blockCounter_ = 0;
  uint64_t callbackSample_ = 4096;
};

}  // namespace tw::test
