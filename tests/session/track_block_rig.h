#pragma once
// Drives one track of a Song block by block without an audio device: a fake audio
// configuration with a scripted input block, a metronome advanced by hand after every block
// (as the engine does once all tracks have rendered), a slot-holder "UI thread" so plug-ins load
// at once, and a scriptable plug-in for the insert chain and the instrument routing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "engine/metro.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/stub_plugin.h"
#include "support/fake_audio_config.h"
#include "session/session_test_util.h"

namespace tw::test {

// A plug-in whose behaviour tests switch: a gain (or no output), a latency, its own sample rate,
// instrument or effect; it records the notes and controllers it receives.
class ScriptedPlugin : public StubPlugin {
 public:
  struct Note {
    int channel, key;
    bool on;
    int offset;
  };
  ScriptedPlugin(double rate, int block)
      : StubPlugin(nullptr, rate, block, "Scripted", "scripted.vst3") {
    loaded.store(true);
    playing.store(true);
    pluginType = PluginType::VST3;
    out_[0].assign(8192, 0.0f);
    out_[1].assign(8192, 0.0f);
  }
  bool instrument = false;
  bool producesOutput = true;
  float factor = 1.0f;
  int64_t latency = 0;
  std::vector<Note> notes;
  std::vector<std::array<int, 3>> controllers;  // channel, controller, offset

  int64_t getLatencySamples() override { return latency; }
  bool setTempo(double bpm) override {
    tempo.store(bpm);
    return true;
  }
  bool transportPlay() override { playing.store(true); return true; }
  bool transportStop() override { playing.store(false); return true; }
  float** processChunk(float** in, int channels, int, int frames) override {
    if (!producesOutput || !in || frames > 8192) return nullptr;
    for (int c = 0; c < 2; ++c) {
      const float* src = in[std::min(c, channels - 1)];
      for (int i = 0; i < frames; ++i) out_[c][static_cast<size_t>(i)] = src[i] * factor;
    }
    ptrs_[0] = out_[0].data();
    ptrs_[1] = out_[1].data();
    return ptrs_;
  }
  void sendNoteEvent(int channel, int key, bool on, float, int offset) override {
    notes.push_back({channel, key, on, offset});
  }
  void sendControlChange(int channel, int controller, int, int offset) override {
    controllers.push_back({channel, controller, offset});
  }
  bool isInstrument() override { return instrument; }
  bool isEffect() override { return !instrument; }

 private:
  std::vector<float> out_[2];
  float* ptrs_[2] = {nullptr, nullptr};
};

// Every thread counts as the UI thread while it lives, so slot holders create at once.
class ScopedUiThread {
 public:
  ScopedUiThread() {
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return true; };
    PublishRuntimeUiHooks(hooks);
  }
  ~ScopedUiThread() { ClearRuntimeUiHooks(); }
};

class TrackBlockRig {
 public:
  TrackBlockRig(double rate, int block, int trackType = 0, int quantizeMode = 0, int sceneCount = 1) : frames(block) {
    ResetPreferencesForTesting();
    audio.rate = rate;
    audio.framesPerBuffer = block;
    audio.setInput({0.0f, 0.0f}, block);
    song = std::make_unique<Song>();
    song->set_scene_count(sceneCount);
    song->audioCfg_ = &audio;
    song->metro->sampleRate = rate;
    song->metro->set_bpm(120.0f, 1.0f);
    track = song->add_track(0, 0, quantizeMode, true);
    track->audioCfg_ = &audio;
    track->set_type(trackType);
    track->resizeBuffers(2, static_cast<uint64_t>(block));
    track->resetInputBuffer();
    cell = track->scenes.at(0);
  }

  // One engine block: the track renders, then the metronome moves on by the block.
  void block(const MidiInputEvent* events = nullptr, uint64_t count = 0) {
    track->process(static_cast<uint64_t>(frames), events, count);
    Metro& m = *song->metro;
    const double perBar = std::max(1.0f, m.samplesPerBar.load());
    double pos = m.barFraction.load() * perBar + frames;
    while (pos >= perBar) {
      pos -= perBar;
      m.barNumber.fetch_add(1);
    }
    m.barPosition.store(static_cast<float>(pos));
    m.barFraction.store(static_cast<float>(pos / perBar));
  }
  void blocks(int n) {
    for (int i = 0; i < n; ++i) block();
  }
  int blocksFor(double seconds) const {
    return std::max(1, static_cast<int>(seconds * audio.rate / frames) + 1);
  }
  float out(size_t ch, size_t i) const { return track->processBuffer[ch][i]; }
  float last(size_t ch) const { return track->processBuffer[ch][static_cast<size_t>(frames - 1)]; }

  // Puts `plugin` into a slot holder of the track.
  PluginFactory* adopt(int slot, std::shared_ptr<IPlugin> plugin) {
    PluginFactory* holder = track->plugin_slot_holder(slot);
    holder->adoptPlugin(std::move(plugin));
    return holder;
  }

  // A playing audio layer of a constant clip: `left` and, for a stereo clip, `right`.
  Layer* addConstantLayer(float left, float right, bool stereo) {
    const int clipFrames = static_cast<int>(audio.rate) * 2;  // one bar at 120 BPM
    std::vector<float> samples;
    for (int i = 0; i < clipFrames; ++i) {
      samples.push_back(left);
      if (stereo) samples.push_back(right);
    }
    AudioClip* clip = song->create_AudioClip(std::move(samples), stereo ? 2 : 1, clipFrames,
                                             static_cast<int>(audio.rate), -1);
    Layer* l = cell->add_layer_from_pool(clip->id);
    l->FadeIn = 0;
    l->FadeOut = 0;
    l->OriginalBpm = 120.0;
    l->PlaybackBpm = 120.0;
    l->set_original_bars(1.0);
    l->Volume = 1.0f;
    track->set_playing(true);
    return l;
  }

  SessionTestFolder folder;
  ScriptedInputConfig audio;
  std::unique_ptr<Song> song;
  Track* track = nullptr;
  Scene* cell = nullptr;
  int frames;
};

// The table every block-driven test runs over: common rates and block sizes, one of them odd.
struct BlockShape {
  double rate;
  int frames;
};
inline constexpr BlockShape kBlockShapes[] = {{44100.0, 512}, {48000.0, 256}, {96000.0, 333}, {22050.0, 64}};

}  // namespace tw::test
