// MIDI clock output into a real MidiServer's outgoing ring: Start, pulses at the song tempo,
// Stop, and no burst of owed pulses when clock output becomes possible mid-song.
#include "core/loop/midi_clock_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/midi_server.h"
#include "session/song/song.h"
#include "support/scoped_env.h"
#include "support/time_units.h"

namespace tw {
namespace {

using test::kMs;
constexpr int64_t kInterval120 = 20'833'333;

TEST(MidiClockInterval, TempoTable) {
  const struct {
    double bpm;
    int64_t ns;
  } cases[] = {{120.0, kInterval120},
               {0.0, kInterval120},
               {1.0, kInterval120},
               {-90.0, kInterval120},
               {std::numeric_limits<double>::quiet_NaN(), kInterval120},
               {std::numeric_limits<double>::infinity(), kInterval120},
               {60.0, 41'666'666},
               {1.5, 1'666'666'666},
               {240.0, 10'416'666}};
  for (const auto& c : cases) EXPECT_EQ(MidiClockIntervalNs(c.bpm), c.ns) << c.bpm;
}

class MidiClockOutputTest : public ::testing::Test {
 protected:
  // The queued messages stay in the ring for Drain to read.
  MidiClockOutputTest() { midi.stopPolling(); }

  // The statuses queued since the last call; every clock message goes to the clock role.
  std::vector<uint8_t> Drain() {
    std::vector<uint8_t> out;
    MidiOutputEntry e;
    while (midi.popOutputMessage(e)) {
      out.push_back(static_cast<uint8_t>(e.message & 0xFF));
      EXPECT_EQ(e.message >> 8, 0u);  // no data bytes
      EXPECT_EQ(e.routeMask, MidiClockOutput::kClockRouteMask);
    }
    return out;
  }
  void Step(bool possible, bool playing, int64_t now, double bpm = 120.0, bool restarted = false) {
    clock.step(midi, possible, playing, bpm, now, restarted);
  }

  MidiServer midi{nullptr};
  MidiClockOutput clock{0};
  const std::vector<uint8_t> none{};
  const uint8_t kStart = MidiClockOutput::kStart;
  const uint8_t kStop = MidiClockOutput::kStop;
  const uint8_t kPulse = MidiClockOutput::kTimingClock;
};

TEST_F(MidiClockOutputTest, StartIsFollowedByOnePulseAndStopIsSentOnce) {
  const int64_t t0 = 5'000 * kMs;
  Step(true, true, t0);
  EXPECT_EQ(Drain(), (std::vector<uint8_t>{kStart, kPulse}));
  EXPECT_EQ(clock.nextClockTick(), t0 + kInterval120);
  Step(true, true, t0 + 10 * kMs);
  EXPECT_EQ(Drain(), none);
  Step(true, false, t0 + 30 * kMs);
  EXPECT_EQ(Drain(), (std::vector<uint8_t>{kStop}));
  Step(true, false, t0 + 60 * kMs);
  EXPECT_EQ(Drain(), none);
}

TEST_F(MidiClockOutputTest, LatePassSendsTheDuePulsesAtOnce) {
  Step(true, true, 0);
  Drain();
  // 50 ms past the next tick at 120 BPM: ticks at +0, +20.8 and +41.7 ms are due.
  Step(true, true, kInterval120 + 50 * kMs);
  EXPECT_EQ(Drain(), (std::vector<uint8_t>{kPulse, kPulse, kPulse}));
  EXPECT_EQ(clock.nextClockTick(), 4 * kInterval120);
}

TEST_F(MidiClockOutputTest, UnusableTempoRunsAt120) {
  for (double bpm : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
    MidiClockOutput c(0);
    c.step(midi, true, true, bpm, 0, false);
    Drain();
    c.step(midi, true, true, bpm, 3 * kInterval120, false);
    EXPECT_EQ(Drain().size(), 3u) << bpm;
    EXPECT_EQ(c.nextClockTick(), 4 * kInterval120) << bpm;
  }
}

TEST_F(MidiClockOutputTest, TempoChangeTakesEffectAtTheNextPulse) {
  Step(true, true, 0);
  Drain();
  // The tick already scheduled stays; the pulses after it use the new interval.
  Step(true, true, kInterval120, 240.0);
  EXPECT_EQ(Drain().size(), 1u);
  EXPECT_EQ(clock.nextClockTick(), kInterval120 + 10'416'666);
}

TEST_F(MidiClockOutputTest, NothingWithoutClockOutputButTheTransportIsFollowed) {
  Step(false, true, 0);
  Step(false, true, 200 * kMs);
  EXPECT_EQ(Drain(), none);
  EXPECT_TRUE(clock.wasPlaying());
  Step(false, false, 300 * kMs);
  EXPECT_FALSE(clock.wasPlaying());
  // The transport stopped while no output was possible: no Stop is owed later.
  Step(true, false, 400 * kMs);
  EXPECT_EQ(Drain(), none);
}

TEST_F(MidiClockOutputTest, ClockOutputBecomingPossibleMidSongSendsNoBurst) {
  // An earlier run left the tick at 0; the sync output opens two seconds later while playing.
  Step(true, true, 0);
  Drain();
  Step(false, true, 1'000 * kMs);
  Step(true, true, 2'000 * kMs);
  EXPECT_EQ(Drain(), (std::vector<uint8_t>{kPulse}));  // no Start: the transport was playing
  EXPECT_EQ(clock.nextClockTick(), 2'000 * kMs + kInterval120);
}

TEST_F(MidiClockOutputTest, EngineRestartWhilePlayingSendsNoBurst) {
  Step(true, true, 0);
  Drain();
  // The engine stopped for 3 s (no running passes) and starts again with the transport playing.
  Step(true, true, 3'000 * kMs, 120.0, true);
  EXPECT_EQ(Drain(), (std::vector<uint8_t>{kPulse}));
  // The transport started while the engine was down: Start and a pulse.
  MidiClockOutput c(0);
  c.step(midi, true, false, 120.0, 0, false);
  c.step(midi, true, true, 120.0, 5'000 * kMs, true);
  EXPECT_EQ(Drain(), (std::vector<uint8_t>{kStart, kPulse}));
}

TEST_F(MidiClockOutputTest, ServerWithoutAnOpenOutputGetsNothing) {
  test::ScopedTempDir folder;
  test::ScopedEnv appData("LOCALAPPDATA", folder.path().string());
  Song song;
  song.transportRunning.store(true);
  midi.outputSync.store(1);
  MidiClockOutput c(0);
  c.step(&midi, &song, 0, false);
  c.step(&midi, &song, 100 * kMs, false);
  EXPECT_EQ(Drain(), none);
  EXPECT_TRUE(c.wasPlaying());
}

}  // namespace
}  // namespace tw
