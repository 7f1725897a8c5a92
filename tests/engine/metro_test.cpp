/*
 * Drives the metronome block by block against a fake host and checks bar and beat timing, the
 * click player and the transport values it mirrors to the song. Time moves only through process(),
 * which advances the position by the block's frames scaled by the speed ratio and calls the host
 * at a bar line. start() rewinds and requests a first click, but that click plays only once
 * apply_pending_sampler() runs, which is also when a reloaded sound is swapped in. Most expected
 * numbers rest on 120 BPM at 44100 Hz, where a bar is 88200 frames and a beat 22050.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/metro.h"
#include "engine/sampler.h"
#include "support/fake_metro_host.h"
#include "support/log_capture.h"
#include "support/rate_block_cases.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

using test::FakeMetroHost;

// Click sources report success by their return value and fill both outputs. Ten samples keep the
// click short, so the rig can play it to its end within one block.
bool TenSampleClick(std::vector<float>* samples, int32_t* rate) {
  samples->assign(10, 0.5f);
  *rate = 44100;
  return true;
}
bool NoClick(std::vector<float>*, int32_t*) { return false; }
// Claims success but gives a rate of 0, which a reload must refuse just as it refuses a source
// that returns false.
bool ClickWithoutRate(std::vector<float>* samples, int32_t* rate) {
  samples->assign(10, 0.5f);
  *rate = 0;
  return true;
}

// The defaulted comparison lets a test compare whole lists of clicks at once; the gains are exact
// constants, so no tolerance is needed.
struct Click {
  int block;
  float gain;
  bool operator==(const Click&) const = default;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Click to give
// readable failures.
void PrintTo(const Click& c, std::ostream* os) { *os << "{block " << c.block << ", gain " << c.gain << "}"; }

// A started metronome driven block by block; every click it triggers is noted and played out.
struct MetroRig {
  // The host's rate is set before the metronome is built because the constructor takes its bar
  // length from it. A rate of 0 stands for no audio configuration and gives 44100.
  explicit MetroRig(double rate = 0.0, MetroClickSource source = &TenSampleClick) {
    host.rate = rate;
    metro = std::make_unique<Metro>(&host, 120.0f, false, source);
    host.metro = metro.get();
  }
  // Playing the click out here means that a playing sampler after the next process() is a new
  // click. The sampler is looked at once per block, so one block notes one click at most.
  void block(int index, uint64_t frames) {
    metro->process(frames);
    Sampler* click = metro->click_sampler();
    if (!click->isPlaying()) return;
    clicks.push_back({index, click->gain()});
    while (click->isPlaying()) click->nextSample();
  }

  // Declared before the metronome so that it is destroyed after it, since the metronome holds a
  // pointer to it.
  FakeMetroHost host;
  std::unique_ptr<Metro> metro;
  std::vector<Click> clicks;
};

TEST(MetroTest, BeatAndBarClicksFallInTheBlocksOfTheTempo) {
  MetroRig rig(44100.0);
  // No apply_pending_sampler() follows, so the first click that start() requests is not heard and
  // block 0 is missing from the expected list.
  rig.metro->start();
  for (int b = 0; b <= 172; ++b) rig.block(b, 512);
  // Beats click softly when a block starts past the quarter; the bar clicks loud in the first
  // block whose end passes 88200.
  const std::vector<Click> expected = {{44, 0.5f}, {89, 0.5f}, {134, 0.5f}, {172, 1.0f}};
  // Block 44 is the first to start past a beat, at 44 x 512 = 22528, and the following beats come
  // 45 blocks apart. Block 172 ends at 173 x 512 = 88576, the first block end past the bar.
  EXPECT_EQ(rig.clicks, expected);
  EXPECT_EQ(rig.host.bars.size(), 1u);
  EXPECT_EQ(rig.metro->barNumber.load(), 2);
  EXPECT_EQ(rig.metro->beatIndex.load(), 0);
}

TEST(MetroTest, ABarLastsTwoSecondsAt120BpmAtTheEngineRate) {
  std::vector<test::RateAndBlock> cases(std::begin(test::kRatesAndBlocksDownToOneFrame),
                                        std::end(test::kRatesAndBlocksDownToOneFrame));
  cases.push_back({48000, 512});
  for (const test::RateAndBlock& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    MetroRig rig(c.sampleRate);
    EXPECT_FLOAT_EQ(rig.metro->get_samples_per_bar(), 2.0f * static_cast<float>(c.sampleRate));
    rig.metro->start();
    const int64_t barFrames = 2 * static_cast<int64_t>(c.sampleRate);
    // The bar's frames divided by the block size, rounded up, less one for the zero-based index.
    // With 48000 Hz and 512 frames, 96000 / 512 = 187.5 rounds up to 188, so the bar ends in block
    // 187 with 188 x 512 - 96000 = 256 frames left over.
    const int lastBlockOfBar = static_cast<int>((barFrames + c.blockSize - 1) / c.blockSize) - 1;
    int barBlock = -1;
    // Runs one block past the expected one, so a late bar line shows up as a wrong number and a
    // missing one still ends the loop.
    for (int b = 0; b <= lastBlockOfBar + 1 && barBlock < 0; ++b) {
      rig.metro->process(static_cast<uint64_t>(c.blockSize));
      if (!rig.host.bars.empty()) barBlock = b;
    }
    EXPECT_EQ(barBlock, lastBlockOfBar);
    const int64_t expectedPosition = static_cast<int64_t>(lastBlockOfBar + 1) * c.blockSize - barFrames;
    EXPECT_FLOAT_EQ(rig.metro->get_bar_position(), static_cast<float>(expectedPosition));
  }
}

TEST(MetroTest, ABlockSpanningTwoBarsRunsTheBarHookTwice) {
  MetroRig rig(44100.0);
  rig.metro->start();
  // 200000 frames are two bars of 88200 and 23600 more. The host is called for both lines, yet
  // just one loud click comes out of the block.
  rig.block(0, 200000);
  // The first crossing lands on the bar line, the last keeps what is left over.
  const std::vector<std::pair<int, float>> bars = {{1, 0.0f}, {2, 23600.0f}};
  EXPECT_EQ(rig.host.bars, bars);
  EXPECT_EQ(rig.metro->barNumber.load(), 3);
  EXPECT_EQ(rig.metro->barCounter.load(), 2);
  EXPECT_FLOAT_EQ(rig.metro->get_bar_position(), 23600.0f);
  EXPECT_NEAR(rig.metro->barPhase.load(), 23600.0 / 88200.0, 1e-6);
  EXPECT_EQ(rig.clicks, (std::vector<Click>{{0, 1.0f}}));
}

TEST(MetroTest, SpeedRatioScalesHowFastBarsPass) {
  struct Case {
    float speed;
    int barBlock;  // -1: no bar line within 1000 blocks
  };
  // The ratio scales the frames counted per block: at 0.5 a block counts 256, and 88200 / 256 =
  // 344.5 puts the line in block 344. Zero and negative ratios hold the position still instead of
  // running it backwards.
  const Case cases[] = {{1.0f, 172}, {0.5f, 344}, {2.0f, 86}, {0.0f, -1}, {-1.0f, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    MetroRig rig(44100.0);
    rig.metro->start();
    // Must come after start(), which sets the speed back to 1 in a session without clips.
    rig.metro->set_bpm(120.0f, c.speed);
    int barBlock = -1;
    for (int b = 0; b < 1000 && barBlock < 0; ++b) {
      rig.metro->process(512);
      if (!rig.host.bars.empty()) barBlock = b;
    }
    EXPECT_EQ(barBlock, c.barBlock);
  }
}

TEST(MetroTest, NothingMovesWhileTheSongIsNotPlaying) {
  MetroRig rig(44100.0);
  rig.metro->start();
  rig.metro->clear_playing();
  EXPECT_FALSE(rig.host.songPlaying);
  // 400 blocks are 204800 frames, more than two bars, so a position that moved at all would have
  // been seen.
  for (int b = 0; b < 400; ++b) rig.block(b, 512);
  EXPECT_TRUE(rig.clicks.empty());
  EXPECT_TRUE(rig.host.bars.empty());
  EXPECT_FLOAT_EQ(rig.metro->get_bar_position(), 0.0f);
}

TEST(MetroTest, MutedMetronomeCountsBarsWithoutClicks) {
  MetroRig rig(44100.0);
  rig.metro->set_is_muted(true);
  rig.metro->start();
  // This is where the click requested by start() would play, so the call brings the mute of that
  // first click under test too.
  rig.metro->apply_pending_sampler();
  for (int b = 0; b < 400; ++b) rig.block(b, 512);
  EXPECT_TRUE(rig.clicks.empty());
  EXPECT_EQ(rig.host.bars.size(), 2u);
}

// The position is carried over as a fraction: half a bar at 120 BPM is 44100 of 88200 frames, and
// at 60 BPM becomes 88200 of 176400. In the rows with 999 as the speed, the ratio reads back as
// the 1.0 set before.
TEST(MetroTest, SetBpmKeepsThePositionsFractionOfTheBar) {
  struct Case {
    float fromTempo;
    double position;  // in bars
    float toTempo;
    float speed;
    float tempo;        // expected
    float samplesPerBar;
    float barPosition;
    float speedRatio;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {120.0f, 0.5, 60.0f, 999.0f, 60.0f, 176400.0f, 88200.0f, 1.0f},
      {120.0f, 0.75, 90.0f, 999.0f, 90.0f, 117600.0f, 88200.0f, 1.0f},
      {120.0f, 0.25, 240.0f, 0.5f, 240.0f, 44100.0f, 11025.0f, 0.5f},
      {120.0f, 0.5, 0.0f, 999.0f, 1.0f, 10584000.0f, 5292000.0f, 1.0f},  // tempo at least 1
      {120.0f, 0.5, nan, 999.0f, 120.0f, 88200.0f, 44100.0f, 1.0f},       // a non-finite tempo is kept out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fromTempo << " -> " << c.toTempo);
    MetroRig rig(44100.0);
    rig.metro->set_bpm(c.fromTempo, 1.0f);
    rig.metro->set_position(c.position);
    // Drops the tempos reported while setting up, so the list compared below holds just the report
    // of the second set_bpm(). A refused NaN still reports the tempo that was kept.
    rig.host.tempos.clear();
    rig.metro->set_bpm(c.toTempo, c.speed);
    EXPECT_FLOAT_EQ(rig.metro->tempo.load(), c.tempo);
    EXPECT_FLOAT_EQ(rig.metro->get_samples_per_bar(), c.samplesPerBar);
    EXPECT_FLOAT_EQ(rig.metro->get_bar_position(), c.barPosition);
    EXPECT_DOUBLE_EQ(rig.metro->barPhase.load(), c.position);
    EXPECT_FLOAT_EQ(rig.metro->speedRatio.load(), c.speedRatio);
    // The beat phase keeps its share of the beat and stays below its period.
    EXPECT_LT(rig.metro->quarterPhase.load(), c.samplesPerBar * 0.25f);
    EXPECT_EQ(rig.host.tempos, std::vector<double>{c.tempo});
  }
}

// The whole part gives the bars elapsed, and the bar number is one more. The rest times four gives
// the beat, and the eighth tells which half of that beat: 0.2 of a bar is 0.8 of beat 0, hence
// eighth 1. Negative and non-finite positions go to the very start.
TEST(MetroTest, SetPositionPlacesBarBeatAndEighth) {
  struct Case {
    double bars;
    int barNumber;
    int barsElapsed;
    int beat;
    int eighth;
    double phase;
  };
  const Case cases[] = {
      {2.75, 3, 2, 3, 0, 0.75},  {0.2, 1, 0, 0, 1, 0.2},  {1.0625, 2, 1, 0, 0, 0.0625},
      {0.0, 1, 0, 0, 0, 0.0},    {-1.5, 1, 0, 0, 0, 0.0}, {std::numeric_limits<double>::infinity(), 1, 0, 0, 0, 0.0},
      {std::nan(""), 1, 0, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bars);
    MetroRig rig(44100.0);
    rig.metro->set_position(c.bars);
    EXPECT_EQ(rig.metro->barNumber.load(), c.barNumber);
    EXPECT_EQ(rig.metro->barCounter.load(), c.barsElapsed);
    EXPECT_EQ(rig.metro->beatIndex.load(), c.beat);
    EXPECT_EQ(rig.metro->eighthIndex.load(), c.eighth);
    EXPECT_NEAR(rig.metro->barPhase.load(), c.phase, 1e-12);
    EXPECT_NEAR(rig.metro->get_bar_position(), 88200.0 * c.phase, 1e-2);
    EXPECT_NEAR(rig.metro->barFraction.load(), c.phase, 1e-6);
  }
  // Just short of the next bar the position stays inside this one.
  MetroRig rig(44100.0);
  // 88200 times this fraction rounds to 88200 as a float, which would be the next bar's line; the
  // position is held to 88199 or less.
  rig.metro->set_position(1.9999999999);
  EXPECT_EQ(rig.metro->barNumber.load(), 2);
  EXPECT_LE(rig.metro->get_bar_position(), 88199.0f);
}

TEST(MetroTest, FollowsTheEngineRateKeepingTheFractionOfTheBar) {
  // Built for the audio configuration's rate; 44100 without one.
  EXPECT_FLOAT_EQ(MetroRig(48000.0).metro->get_samples_per_bar(), 96000.0f);
  EXPECT_FLOAT_EQ(MetroRig(0.0).metro->get_samples_per_bar(), 88200.0f);

  MetroRig rig(44100.0);
  rig.metro->set_position(1.5);
  // Half a bar stays half a bar: 44100 of 88200 frames becomes 48000 of 96000, still in bar 2.
  rig.metro->set_sample_rate(48000.0);
  EXPECT_FLOAT_EQ(rig.metro->get_samples_per_bar(), 96000.0f);
  EXPECT_FLOAT_EQ(rig.metro->get_bar_position(), 48000.0f);
  EXPECT_EQ(rig.metro->barNumber.load(), 2);
  // Rates that are zero, negative or NaN are ignored, so the 96000 of the last good rate stays.
  for (double bad : {0.0, -44100.0, std::nan("")}) {
    rig.metro->set_sample_rate(bad);
    EXPECT_FLOAT_EQ(rig.metro->get_samples_per_bar(), 96000.0f) << bad;
  }
}

TEST(MetroTest, StartAndStopDriveTheSongMirrorsAndThePluginTransport) {
  MetroRig rig(44100.0);
  // Moves away from the beginning first, so the rewind done by start() can be seen.
  rig.metro->set_position(2.5);
  rig.metro->start();
  EXPECT_TRUE(rig.metro->playing.load());
  EXPECT_TRUE(rig.host.songPlaying);
  EXPECT_EQ(rig.host.playState, 1);
  EXPECT_EQ(rig.host.pluginPlays, 1);
  EXPECT_EQ(rig.metro->barNumber.load(), 1);
  EXPECT_FLOAT_EQ(rig.metro->get_bar_position(), 0.0f);
  EXPECT_TRUE(rig.metro->clickRequested.load());

  // A pause clears the Song's is_playing but not its play state.
  rig.metro->clear_playing();
  EXPECT_FALSE(rig.metro->playing.load());
  EXPECT_FALSE(rig.metro->clickRequested.load());
  EXPECT_FALSE(rig.host.songPlaying);
  EXPECT_EQ(rig.host.playState, 1);
  rig.metro->set_playing(true);
  EXPECT_TRUE(rig.host.songPlaying);

  // Passes a bar line, so stop() has a bar number and a position to take back.
  rig.metro->process(100000);
  rig.metro->stop();
  EXPECT_FALSE(rig.metro->playing.load());
  EXPECT_FALSE(rig.host.songPlaying);
  EXPECT_EQ(rig.host.playState, 0);
  // One plugin stop in all, although the transport was also paused above: the pause does not stop
  // the plugins.
  EXPECT_EQ(rig.host.pluginStops, 1);
  EXPECT_EQ(rig.metro->barNumber.load(), 1);
  EXPECT_EQ(rig.metro->barCounter.load(), 0);
  EXPECT_FLOAT_EQ(rig.metro->get_bar_position(), 0.0f);
}

// Two or more clips, a metronome already playing or a recording song count as a session in
// progress, and then the 0.5 survives and a line is logged. A single clip does not count, so the
// speed returns to 1.
TEST(MetroTest, StartKeepsTheSpeedOnlyForASessionInProgress) {
  struct Case {
    int clips;
    bool alreadyPlaying;
    bool recording;
    float speed;
    bool logged;
  };
  const Case cases[] = {{0, false, false, 1.0f, false},
                        {1, false, false, 1.0f, false},
                        {2, false, false, 0.5f, true},
                        {0, true, false, 0.5f, true},
                        {0, false, true, 0.5f, true}};
  test::ScopedTempDir dir;
  // Points the folder variable at a temporary directory for the length of the test. The directory
  // is declared first, so it is removed after the variable's guard has ended.
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clips << c.alreadyPlaying << c.recording);
    MetroRig rig(44100.0);
    rig.host.clips = c.clips;
    rig.host.recording = c.recording;
    rig.metro->set_bpm(120.0f, 0.5f);
    // Stored directly because set_playing() would also change the song's state, which this case
    // leaves alone.
    rig.metro->playing.store(c.alreadyPlaying);
    test::LogCapture capture;
    rig.metro->start();
    const std::string log = capture.Finish();
    EXPECT_FLOAT_EQ(rig.metro->speedRatio.load(), c.speed);
    const std::string line = "[METRO] start with existing session state clips=" + std::to_string(c.clips) +
                             " metroPlaying=" + (c.alreadyPlaying ? "1" : "0") +
                             " songRecording=" + (c.recording ? "1" : "0");
    EXPECT_EQ(log.find(line) != std::string::npos, c.logged) << log;
  }
}

TEST(MetroTest, ClickPlayerIsBuiltFromThePreparedClick) {
  MetroRig rig(44100.0);
  rig.host.outputs = 4;
  // The output count changed after the rig had built its player, so the sound is set up again to
  // pick up the four channels. The pointer is fetched afterwards because the player may be a new
  // one.
  rig.metro->init_sound(120.0f);
  const Sampler* click = rig.metro->click_sampler();
  EXPECT_EQ(click->sampleCount(), 10);
  EXPECT_EQ(click->sampleRate(), 44100);
  EXPECT_EQ(click->frameBuffer().size(), 4u);  // the output channel count, as frames

  // Without a prepared click the player is empty and mono.
  MetroRig none(44100.0, &NoClick);
  EXPECT_EQ(none.metro->click_sampler()->sampleCount(), 0);
  EXPECT_EQ(none.metro->click_sampler()->channels(), 1);
  EXPECT_EQ(none.metro->click_sampler()->frameBuffer().size(), 2u);
}

TEST(MetroTest, ReloadHandsTheNewClickOverAtTheNextApply) {
  MetroRig rig(44100.0);
  const Sampler* before = rig.metro->click_sampler();
  // Old text in the string shows that a successful reload clears it.
  std::string error = "stale";
  ASSERT_TRUE(rig.metro->reload_sound(error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(rig.metro->click_sampler(), before);  // nothing changes before the master asks
  rig.metro->start();
  rig.metro->apply_pending_sampler();
  const Sampler* after = rig.metro->click_sampler();
  // Comparing addresses works because the swapped-out player is still held at this point, so its
  // memory cannot have been reused for the new one.
  EXPECT_NE(after, before);
  EXPECT_EQ(after->sampleCount(), 10);
  // The transport start's first click plays from the new player, once.
  EXPECT_TRUE(after->isPlaying());
  EXPECT_FLOAT_EQ(after->gain(), 1.0f);
  // The request is used up by the apply that played it, so a later apply does not sound the click
  // again.
  EXPECT_FALSE(rig.metro->clickRequested.load());
  // A second reload before the next apply replaces the first; the retired player is freed by it.
  ASSERT_TRUE(rig.metro->reload_sound(error));
  ASSERT_TRUE(rig.metro->reload_sound(error));
  rig.metro->apply_pending_sampler();
  EXPECT_NE(rig.metro->click_sampler(), after);
}

TEST(MetroTest, FailedReloadKeepsTheCurrentClick) {
  struct Case {
    bool host;
    MetroClickSource source;
    const char* error;
  };
  // The first row has a working source, so its error can come only from the missing host.
  const Case cases[] = {{false, &TenSampleClick, "songNull"},
                        {true, &NoClick, "metronomeSoundBufferUnavailable"},
                        {true, &ClickWithoutRate, "metronomeSoundBufferUnavailable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeMetroHost host;
    Metro metro(c.host ? &host : nullptr, 120.0f, false, c.source);
    const Sampler* before = metro.click_sampler();
    std::string error;
    EXPECT_FALSE(metro.reload_sound(error));
    EXPECT_EQ(error, c.error);
    // A failed reload must leave nothing pending, so this apply has no player to swap in.
    metro.apply_pending_sampler();
    EXPECT_EQ(metro.click_sampler(), before);
  }
}

TEST(MetroTest, ResetRewindsEverythingButTheTempoAndSpeed) {
  MetroRig rig(44100.0);
  rig.metro->set_bpm(90.0f, 0.75f);
  rig.metro->start();
  // start() put the speed back to 1, as the session has no clips, so 0.75 has to be set again.
  rig.metro->set_bpm(90.0f, 0.75f);
  // At 90 BPM a bar is 117600 frames and 300000 x 0.75 = 225000 are counted, which leaves the
  // metronome well into bar 2 with something to rewind.
  rig.metro->process(300000);
  rig.metro->reset();
  // The click requested by start() was never applied, so it is reset() that withdraws it.
  EXPECT_FALSE(rig.metro->clickRequested.load());
  EXPECT_EQ(rig.metro->barNumber.load(), 1);
  EXPECT_EQ(rig.metro->barCounter.load(), 0);
  EXPECT_EQ(rig.metro->beatIndex.load(), 0);
  EXPECT_EQ(rig.metro->eighthIndex.load(), 0);
  EXPECT_FLOAT_EQ(rig.metro->get_bar_position(), 0.0f);
  EXPECT_FLOAT_EQ(rig.metro->barFraction.load(), 0.0f);
  EXPECT_DOUBLE_EQ(rig.metro->barPhase.load(), 0.0);
  EXPECT_FLOAT_EQ(rig.metro->tempo.load(), 90.0f);
  EXPECT_FLOAT_EQ(rig.metro->speedRatio.load(), 0.75f);
}

TEST(MetroTest, VolumeIgnoresNonFiniteValues) {
  MetroRig rig;
  EXPECT_DOUBLE_EQ(rig.metro->clickVolume.load(), 0.5);
  rig.metro->set_volume(0.25f);
  // An infinite volume is dropped, not clamped, so the 0.25 set just before must still be there.
  rig.metro->set_volume(std::numeric_limits<float>::infinity());
  EXPECT_DOUBLE_EQ(rig.metro->clickVolume.load(), 0.25);
}

}  // namespace
}  // namespace tw
