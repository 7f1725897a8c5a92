#pragma once
// A song driven block by block without an audio device: a fake audio configuration (48000 Hz,
// 256-frame blocks, a steady input signal), tracks of one quantize mode, and the metronome
// advanced at the end of every block after the tracks rendered it, so that bar lines run the
// song's bar pass and the tracks' bar triggers exactly as the engine block does.
#include <array>
#include <cstdint>
#include <mutex>
#include <memory>
#include <vector>

#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "support/fake_audio_config.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"

namespace tw::test {

class LaunchRig {
 public:
  static constexpr int kBlock = 256;
  static constexpr int kRate = 48000;
  static constexpr int kFramesPerBar = 96000;  // 120 BPM, 4/4

  LaunchRig(int quantizeMode, int trackCount, int firstId = 1) {
    audio.rate = kRate;
    audio.framesPerBuffer = kBlock;
    audio.setInput({0.25f, 0.25f}, 4096);  // a constant level on both inputs
    song->audioCfg_ = &audio;
    song->metro->sampleRate = kRate;
    song->metro->set_bpm(120.0f, 1.0f);
    song->masterClipId = 1000;  // a master clip exists unless a test says otherwise
    for (int i = 0; i < trackCount; ++i) {
      Track* t = song->add_track(firstId + i, 0, quantizeMode, true);
      t->resetInputBuffer();
      t->resizeBuffers(2, kBlock);
      tracks.push_back(t);
    }
  }

  Track* track(size_t i = 0) const { return tracks[i]; }
  Scene* cell(size_t track = 0, int scene = 0) const { return tracks[track]->scenes[static_cast<size_t>(scene)]; }

  // Puts a one-bar clip into the cell as a stopped layer.
  Layer* add_material(size_t trackIndex = 0, int scene = 0) {
    std::vector<float> samples(static_cast<size_t>(kFramesPerBar) * 2, 0.1f);
    AudioClip* clip = song->create_AudioClip(std::move(samples), 2, kFramesPerBar, kRate, nextClipId_++);
    Layer* l = cell(trackIndex, scene)->add_layer_from_pool(clip ? clip->id : -1);
    if (l) l->playing = false;
    return l;
  }

  // What the core does on transport play with nothing pending.
  void start_transport() {
    song->transportRunning.store(true);
    song->fire_pending_tracks(false);
  }

  // One engine block: every track renders, then the metronome advances (and runs a crossed bar).
  void block() {
    const auto snapshot = song->get_track_snapshot();
    for (Track* t : *snapshot) t->process(kBlock, nullptr, 0);
    song->metro->process(kBlock);
  }

  // Renders blocks until a bar line has been crossed (the bar pass has run).
  void run_to_next_bar() {
    const int bar = song->metro->barNumber.load();
    while (song->metro->barNumber.load() == bar) block();
  }

  size_t queued() {
    std::lock_guard lock(song->timedActionMutex);
    return song->timedActions.size();
  }
  size_t queued(int type, int trackId) {
    std::lock_guard lock(song->timedActionMutex);
    size_t n = 0;
    for (const TimedAction* a : song->timedActions) n += (a->type == type && a->trackId == trackId) ? 1 : 0;
    return n;
  }
  bool queued_prearmed_start(int trackId) {
    std::lock_guard lock(song->timedActionMutex);
    for (const TimedAction* a : song->timedActions) {
      if (a->type == TimedAction::StartRecording && a->trackId == trackId && a->prearmed) return true;
    }
    return false;
  }

  static Layer* recording_layer(Scene* c) {
    for (Layer* l : c->layers) {
      if (l && !l->slotFree && l->recording) return l;
    }
    return nullptr;
  }
  static int live_layers(Scene* c) {
    int n = 0;
    for (Layer* l : c->layers) n += (l && !l->slotFree) ? 1 : 0;
    return n;
  }

  SessionTestFolder folder;
  ScriptedInputConfig audio;
  std::unique_ptr<Song> song = std::make_unique<Song>();
  std::vector<Track*> tracks;

 private:
  int nextClipId_ = 1;
};

}  // namespace tw::test
