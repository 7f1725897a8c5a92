#pragma once
// A real session for the engine block render: 96 main tracks playing a layer each, with sends,
// pre-fader masks, insert plug-ins, direct outputs, internal input routing (from later tracks
// and from the master) and four recording tracks, plus the four return tracks, rendered by a
// real AudioServer without a stream.
#include <gtest/gtest.h>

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
#include "session/track_block_rig.h"

namespace tw::test {

inline constexpr double kEngineRigRate = 44100.0;
inline constexpr uint64_t kEngineRigFrames = 256;

// The test plays the callback's part by draining the output ring and queuing input blocks.
class EngineSessionRig {
 public:
  EngineSessionRig() {
    ResetPreferencesForTesting();
    server.init(static_cast<uint64_t>(kEngineRigRate), kEngineRigFrames, 2, 2);
    song = std::make_shared<Song>();
    song->set_scene_count(1);
    song->audioCfg_ = &server;
    song->metro->sampleRate = kEngineRigRate;
    song->metro->set_bpm(120.0f, 1.0f);
    song->transportRunning.store(true);
    const int clipFrames = static_cast<int>(kEngineRigRate) * 2;  // one bar at 120 BPM
    AudioClip* clip = song->create_AudioClip(std::vector<float>(static_cast<size_t>(clipFrames) * 2, 0.25f), 2,
                                             clipFrames, static_cast<int>(kEngineRigRate), -1);
    for (int id = 0; id < 96; ++id) {
      Track* t = song->add_track(id, 0, 0, true);
      Layer* layer = t->scenes.at(0)->add_layer_from_pool(clip->id);
      layer->set_original_bars(1.0);
      t->set_playing(true);
      for (int bus = 0; bus < 4; ++bus) t->set_fx_send(bus, 0.5f);
      t->fxPreMask = id % 2 == 0 ? 0b0101 : 0;
      if (id % 8 == 1) {
        auto plugin = std::make_shared<ScriptedPlugin>(kEngineRigRate, static_cast<int>(kEngineRigFrames));
        plugin->factor = 0.5f;
        t->plugin_slot_holder(0)->adoptPlugin(plugin);
      }
      if (id % 16 == 2) t->set_outChs({1, 0});
      if (id >= 3 && id < 6) {
        t->set_internal_input_source_kind(1);
        t->set_internal_input_source_track_id(id + 1);  // a source later in the list
      }
      if (id == 7) t->set_internal_input_source_kind(2);
      tracks.push_back(t);
    }
    for (int bus = 0; bus < 4; ++bus) {
      Track* r = song->add_track(1000 + bus, 0, 0, true);
      r->set_type(3);
      tracks.push_back(r);
    }
    for (int id = 10; id < 14; ++id) {
      tracks[static_cast<size_t>(id)]->set_monitor_style(1);
      Layer* take = tracks[static_cast<size_t>(id)]->scenes.at(0)->start_recording_new_layer();
      EXPECT_NE(take, nullptr);
    }
    song->metro->playing.store(true);
    server.setSong(song);
  }
  ~EngineSessionRig() { server.setSong(nullptr); }

  // The callback's part and the core's between-block services.
  void betweenBlocks() {
    server.outputReadIndex.store(server.outputWriteIndex.load());
    server.inputWriteIndex.fetch_add(1);
    for (Track* t : tracks) t->service_layer_record_pools();
  }

  ScopedUiThread ui;
  AudioServer server;
  std::shared_ptr<Song> song;
  std::vector<Track*> tracks;
};

}  // namespace tw::test
