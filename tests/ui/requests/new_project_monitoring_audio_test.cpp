// A new project with the default preferences, heard end to end on the real stream: a tone fed into
// the device's first input, which every audio track of the project listens to in automatic
// monitoring, and a loop playing on one of them. Tracks are armed from the page; the listener's
// recording gives the level of each tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/song/preferences_file.h"
#include "support/jack_tone_client.h"
#include "ui/requests/playing_session_rig.h"

namespace tw {
namespace {

constexpr double kToneHz = 660.0;
constexpr float kToneLevel = 0.3f;
constexpr double kLoopHz = 440.0;
constexpr float kLoopLevel = 0.25f;
constexpr int kAudioTracks = 4;
constexpr int kLoopTrack = 3;  // never armed

// The peak level of the `hz` component of x[from, to): the median over chunks of a tenth of a
// second, which hold whole cycles of both tones at 44.1 and 48 kHz, so that each is measured
// apart from the other. The median leaves out the few chunks a late block of a loaded machine cut.
double LevelAt(const std::vector<float>& x, size_t from, size_t to, double hz, int rate) {
  const size_t chunk = static_cast<size_t>(rate / 10);
  std::vector<double> levels;
  for (size_t at = from; at + chunk <= to; at += chunk) {
    double s = 0.0;
    double c = 0.0;
    for (size_t i = 0; i < chunk; ++i) {
      const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
      s += x[at + i] * std::sin(w);
      c += x[at + i] * std::cos(w);
    }
    levels.push_back(2.0 * std::hypot(s, c) / static_cast<double>(chunk));
  }
  if (levels.empty()) return -1.0;
  auto middle = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
  std::nth_element(levels.begin(), middle, levels.end());
  return *middle;
}

class NewProjectMonitoringTest : public test::PlayingSessionRig {
 protected:
  // As the program's first start: no preferences file, so the defaults are written and published.
  void BuildSession() override { LoadSettingsPreferences("SettingsPreferences.xml"); }

  void StreamStarted() override {
    // As the page's new-project request with the default preferences, asking for four audio
    // tracks, while the stream plays.
    ASSERT_TRUE(song_->new_project(kAudioTracks, 4, ""));
    song_->metro->set_bpm(120.0f, 1.0f);
    song_->metro->set_is_muted(true);
    AddLoop(kLoopTrack);
    // The reset paused the stream, and JACK's stream drops its ports' connections when it stops.
    ASSERT_TRUE(capture_.connect("PortAudio:out_0", 0));
    ASSERT_TRUE(capture_.connect("PortAudio:out_1", 1));
    std::string error;
    ASSERT_TRUE(tone_.open("tarnwick-test-tone", error)) << error;
    ASSERT_TRUE(tone_.connect("PortAudio:in_0"));
  }

  void TearDown() override {
    tone_.close();
    PlayingSessionRig::TearDown();
  }

  // A one-bar stereo sine at the loop's level in the track's first cell, fired.
  void AddLoop(int trackId) {
    const size_t frames = static_cast<size_t>(2 * rate_);  // one bar at 120 BPM
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      const double w = 2.0 * std::numbers::pi * kLoopHz * static_cast<double>(i) / rate_;
      samples[2 * i] = samples[2 * i + 1] = kLoopLevel * static_cast<float>(std::sin(w));
    }
    AudioClip* clip = song_->create_AudioClip(std::move(samples), 2, static_cast<int>(frames), rate_, -1);
    ASSERT_NE(clip, nullptr);
    Track* track = song_->get_track_by_id(trackId);
    ASSERT_NE(track, nullptr);
    Layer* layer = track->scenes[0]->add_layer_from_pool(clip->id);
    ASSERT_NE(layer, nullptr);
    layer->Volume = 1.0f;
    layer->FadeIn = 0;
    layer->FadeOut = 0;
    layer->playing = false;
    track->fire(false);
  }

  bool ArmedAre(const std::vector<int>& armed) {
    for (int id = 0; id < kAudioTracks; ++id) {
      const bool wanted = std::find(armed.begin(), armed.end(), id) != armed.end();
      if (song_->get_track_by_id(id)->is_armed() != wanted) return false;
    }
    return true;
  }

  test::JackToneClient tone_{kToneHz, kToneLevel};
};

TEST_F(NewProjectMonitoringTest, TheInputIsHeardOncePerArmedTrackAndTheLoopKeepsItsLevel) {
  // The new project selects its first track, and the default arm behaviour arms the selection.
  ASSERT_TRUE(IdleUntil([&] { return ArmedAre({0}); }));

  struct Case {
    const char* name;
    std::vector<int> armed;  // track ids
    float tone;              // on each side
  };
  const Case cases[] = {
      {"none armed", {}, 0.0f},
      {"one armed", {0}, kToneLevel},
      // Each armed track plays the input; the master sums them, below its limiter's threshold.
      {"two armed", {0, 1}, 2 * kToneLevel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int id = 0; id < kAudioTracks; ++id) {
      const bool wanted = std::find(c.armed.begin(), c.armed.end(), id) != c.armed.end();
      if (song_->get_track_by_id(id)->is_armed() != wanted) {
        Send({{"type", "toggleTrackArm"}, {"trackId", "t" + std::to_string(id + 1)}});
      }
    }
    ASSERT_TRUE(IdleUntil([&] { return ArmedAre(c.armed); }));
    Idle(1000);  // what was rendered before the change leaves the rings
    const size_t from = capture_.frames();
    Idle(1500);
    const size_t to = capture_.frames();
    for (int side = 0; side < 2; ++side) {
      const double tone = LevelAt(capture_.channel(side), from, to, kToneHz, rate_);
      const double loop = LevelAt(capture_.channel(side), from, to, kLoopHz, rate_);
      std::printf("%s, side %d: input tone %.3f, loop %.3f\n", c.name, side, tone, loop);
      EXPECT_NEAR(tone, c.tone, 0.01) << "side " << side;
      EXPECT_NEAR(loop, kLoopLevel, 0.01) << "side " << side;
    }
  }
}

}  // namespace
}  // namespace tw
