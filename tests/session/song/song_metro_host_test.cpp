/*
 * Runs a Song's metronome inside a track block rig and checks what passes between them. The song's
 * audio configuration sets the metronome's rate, and starting or stopping the metronome changes
 * the song's transport state and the plugin's. The last test adds pool clips one by one to see
 * which speed ratio a start leaves.
 */
#include <gtest/gtest.h>

#include <memory>

#include "engine/metro.h"
#include "records/session_modes.h"
#include "session/song/song.h"
#include "support/fake_audio_config.h"
#include "session/track_block_rig.h"

namespace tw {
namespace {

TEST(SongMetroHostTest, MetronomeFollowsTheSongsAudioConfigurationRate) {
  test::TrackBlockRig rig{44100.0, 256};
  test::FakeAudioConfig config;
  config.rate = 48000.0;
  rig.song->audioCfg_ = &config;
  rig.song->metro->set_position(0.5);
  rig.song->propagate_audio_config_to_tracks();
  Metro& metro = *rig.song->metro;
  EXPECT_FLOAT_EQ(metro.get_samples_per_bar(), 96000.0f);
  EXPECT_FLOAT_EQ(metro.get_bar_position(), 48000.0f);  // still half way through the bar

  // At 120 BPM a bar lasts two seconds of engine samples.
  metro.start();
  // The cap of 1000 blocks turns a bar that never ends into a failed count instead of a hang.
  int blocks = 0;
  while (metro.barNumber.load() == 1 && blocks < 1000) {
    metro.process(480);
    ++blocks;
  }
  // 200 blocks of 480 samples make the full 96000, so start() counts from the bar's beginning, not
  // from the half-way position set above.
  EXPECT_EQ(blocks, 200);
}

TEST(SongMetroHostTest, TransportReachesTheSongAndTheTrackPlugins) {
  test::TrackBlockRig rig{44100.0, 256};
  auto plugin = std::make_shared<test::ScriptedPlugin>(44100.0, 256);
  rig.adopt(3, plugin);
  // Stopped first, so that the playing state seen below comes from metro.start().
  plugin->transportStop();
  Metro& metro = *rig.song->metro;

  metro.start();
  EXPECT_TRUE(rig.song->transportRunning.load());
  EXPECT_EQ(rig.song->playState.load(), PlayState::kPlaying);
  EXPECT_TRUE(plugin->isTransportPlaying());

  // clear_playing() drops transportRunning alone; playState and the plugin keep playing until
  // stop().
  metro.clear_playing();
  EXPECT_FALSE(rig.song->transportRunning.load());
  EXPECT_EQ(rig.song->playState.load(), PlayState::kPlaying);
  EXPECT_TRUE(plugin->isTransportPlaying());

  metro.stop();
  EXPECT_FALSE(rig.song->transportRunning.load());
  EXPECT_EQ(rig.song->playState.load(), PlayState::kStopped);
  EXPECT_FALSE(plugin->isTransportPlaying());
}

TEST(SongMetroHostTest, StartKeepsTheSpeedOnceThePoolHoldsTwoClips) {
  test::TrackBlockRig rig{44100.0, 256};
  Metro& metro = *rig.song->metro;
  for (int clips = 0; clips < 3; ++clips) {
    SCOPED_TRACE(clips);
    if (clips > 0) rig.song->create_AudioClip(std::vector<float>(64, 0.0f), 1, 64, 44100, -1);
    metro.stop();
    metro.set_bpm(120.0f, 0.5f);
    metro.start();
    EXPECT_FLOAT_EQ(metro.speedRatio.load(), clips >= 2 ? 0.5f : 1.0f);
  }
}

}  // namespace
}  // namespace tw
