// MIDI clock output into a real MidiServer's outgoing ring: Start, pulses at the song tempo,
// Stop, no burst of owed pulses when clock output becomes possible mid-song, and a pulse grid
// that engine holds do not move against the song.
#include "core/loop/midi_clock_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "core/loop/render_pacer.h"
#include "engine/audio_server.h"
#include "engine/midi_server.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/fake_core_clock.h"
#include "support/output_ring_feeder.h"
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

// --------------------------------------------------------------------------------------------
// Through the pacing step while the engine is held for edits and the stream plays on.

void RenderSongBlock(AudioServer& server) { test::PushOutputBlock(server, 0.5f); }

// The pacing step of the core loop on a real ring and a real hold, with the clock output going
// to a MidiServer's outgoing ring; the transport plays and an output has the clock role.
struct ClockPacingRig {
  ClockPacingRig(double bpm, uint32_t rate, uint64_t fpb) {
    test::ResetAudioStreamStateForTest();
    song.set_bpm(bpm);
    song.transportRunning.store(true);
    song.playState.store(1);
    midi.stopPolling();
    midi.outputSync.store(1);
    midi.outputPortCount.store(1);
    server.init(rate, fpb, 0, 2);
    server.streamOutputChannels.store(2);
    server.engineEnabled.store(1);
    server.streamActive.store(1);
    GetAudioStreamState().streamRunning.store(1);
    pacer.setBlockRendererForTesting(&RenderSongBlock);
    ctx.audioServer = &server;
    ctx.song = &song;
    ctx.midiServer = &midi;
  }
  ~ClockPacingRig() { test::ResetAudioStreamStateForTest(); }

  // One pacing pass; the statuses it queued.
  std::vector<uint8_t> Pass() {
    PassFlags flags;
    pacer.runPacingStep(ctx, midiClock, flags);
    std::vector<uint8_t> sent;
    MidiOutputEntry e;
    while (midi.popOutputMessage(e)) sent.push_back(static_cast<uint8_t>(e.message & 0xFF));
    return sent;
  }

  test::ScopedTempDir folder;
  test::ScopedEnv appData{"LOCALAPPDATA", folder.path().string()};
  Song song;
  MidiServer midi{nullptr};
  AudioServer server;
  test::FakeCoreClock clock;
  RenderPacer pacer;
  MidiClockOutput midiClock{clock.nowNs()};
  PacingContext ctx{.clock = clock};
};

// A hold that finds the engine playing keeps the grid and owes the pulses that fell due in it;
// a stream that stops, on its own or while a hold is on, starts the grid again where it resumes.
TEST(MidiClockPacingTest, OnlyAStoppedStreamStartsThePulseGridAgain) {
  const struct {
    const char* name;
    std::function<void(AudioServer&)> stop;
    std::function<void(AudioServer&)> resume;
    size_t pulses;  // sent by the first pass after the gap
  } cases[] = {
      {"hold, stream plays on", [](AudioServer& s) { s.hold_engine(); },
       [](AudioServer& s) { s.release_engine(true); }, 4},
      {"engine paused with its stream",
       [](AudioServer& s) {
         s.engineEnabled.store(0);
         s.streamActive.store(0);
       },
       [](AudioServer& s) {
         s.engineEnabled.store(1);
         s.streamActive.store(1);
       },
       1},
      {"stream stopped during a hold",
       [](AudioServer& s) {
         s.hold_engine();
         s.streamActive.store(0);
       },
       [](AudioServer& s) {
         s.streamActive.store(1);
         s.release_engine(true);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockPacingRig rig(120.0, 44100, 512);
    const int64_t t0 = rig.clock.nowNs();
    EXPECT_EQ(rig.Pass(), (std::vector<uint8_t>{MidiClockOutput::kStart, MidiClockOutput::kTimingClock}));
    rig.clock.advanceMs(10);
    EXPECT_EQ(rig.Pass(), std::vector<uint8_t>{});
    c.stop(rig.server);
    rig.clock.advanceMs(40);
    EXPECT_EQ(rig.Pass(), std::vector<uint8_t>{});
    rig.clock.advanceMs(50);
    c.resume(rig.server);
    const int64_t resumed = rig.clock.nowNs();
    // 100 ms at 120 BPM: the pulses at 20.8, 41.7, 62.5 and 83.3 ms fell due in the gap.
    EXPECT_EQ(rig.Pass(), std::vector<uint8_t>(c.pulses, MidiClockOutput::kTimingClock));
    EXPECT_EQ(rig.midiClock.nextClockTick(),
              c.pulses == 1 ? resumed + kInterval120 : t0 + 5 * kInterval120);
  }
}

// A block that takes one captured input block as the render does, played, or kept out of the
// ring as a catch-up block.
void TakeInputAndRenderBlock(AudioServer& server) {
  test::TakeInputBlock(server);
  RenderSongBlock(server);
}

// A hold that outlasts the ring stands the song still, and the pulses wait with it. While a take
// records, the input the hold let wait is caught up after it and the song moves on by as much:
// the pulses come back by the silence caught up, and stay put by what the input ring keeps.
TEST(MidiClockPacingTest, AHoldsSilenceCaughtUpWhileATakeRecordsMovesThePulsesBackByAsMuch) {
  for (const bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "a take records" : "nothing live");
    constexpr uint64_t kFpb = 512;
    ClockPacingRig rig(120.0, 44100, kFpb);
    rig.server.init(44100, kFpb, 2, 2);
    rig.server.streamInputChannels.store(2);
    rig.server.engineEnabled.store(1);
    rig.pacer.setBlockRendererForTesting(&TakeInputAndRenderBlock, &test::TakeInputBlock);
    if (recording) rig.song.add_track(1, 0, 0, false)->isRecording.store(true);
    const int64_t periodNs = static_cast<int64_t>(kFpb * 1e9 / 44100.0);
    std::vector<float> out(kFpb * 2);
    auto callback = [&] {
      rig.clock.advanceNs(periodNs);
      audioStreamCallback(nullptr, out.data(), kFpb, nullptr, 0, &rig.server);
    };
    const int64_t t0 = rig.clock.nowNs();
    rig.Pass();
    for (int i = 0; i < 4; ++i) {
      callback();
      rig.Pass();
    }
    const bool enabled = rig.server.hold_engine();
    for (int i = 0; i < 12; ++i) callback();
    rig.server.release_engine(enabled);
    const uint64_t silence = rig.server.holdSilenceFrames.load();
    ASSERT_GT(silence, 4 * kFpb) << "the hold outlasted the ring";
    rig.Pass();

    const uint64_t caughtUp = rig.pacer.blockTiming().catchUpBlocks;
    const uint64_t movedOn = std::min(caughtUp * kFpb, silence);
    if (recording) {
      EXPECT_GT(caughtUp, 0u);
      EXPECT_LE(rig.server.inputRingDepth(), 2u);
    } else {
      EXPECT_EQ(caughtUp, 0u);
    }
    const int64_t standstill = static_cast<int64_t>(static_cast<double>(silence - movedOn) * 1e9 / 44100.0);
    const int64_t next = rig.midiClock.nextClockTick();
    EXPECT_EQ((next - t0 - standstill) % kInterval120, 0) << "the pulses are off the song's grid";
    EXPECT_GT(next, rig.clock.nowNs());
    EXPECT_LE(next - kInterval120, rig.clock.nowNs()) << "a pulse that fell due was not sent";
  }
}

// The pacing pass, the audio callback and holds of the engine, interleaved on one thread in
// simulated time: a pass every 100 us and right after each callback and hold edge, the callback
// once a period. What the song has played is what the callback took from the ring (silence
// while a hold outlasts the ring adds nothing), and the pulses sent should follow it at 24 a
// beat.
struct HoldsRun {
  int64_t starts = 0;
  int64_t stops = 0;
  int64_t pulses = 0;
  // Largest distance between the pulses sent and the song's position in pulses, over the
  // moments the engine was not held (no pass sends a pulse while it is).
  double worstDistance = 0.0;
  // How late against the song's grid, in pulses, the last pulse before each hold and before the
  // end came: [0] before the first hold, [i] after hold i.
  std::vector<double> lateAfterHold;
  uint64_t silentCallbacks = 0;
};

HoldsRun PlayThroughFiftyHolds(double bpm, uint32_t rate, uint64_t fpb) {
  ClockPacingRig rig(bpm, rate, fpb);
  EXPECT_DOUBLE_EQ(rig.song.get_bpm(), bpm);
  const double periodNs = static_cast<double>(fpb) * 1e9 / rate;
  const double pulseNs = 60e9 / (bpm * 24.0);
  const int64_t t0 = rig.clock.nowNs();

  // Holds from 0.3 ms to 47 ms, some shorter than what the ring holds, some longer.
  struct Span {
    int64_t begin, end;
  };
  constexpr double kHoldMs[] = {0.3, 2.0, 6.0, 11.0, 17.0, 24.0, 33.0, 47.0};
  std::vector<Span> holds;
  int64_t at = t0 + 200 * kMs;
  for (int i = 0; i < 50; ++i) {
    const int64_t length = static_cast<int64_t>(kHoldMs[i % 8] * 1e6);
    holds.push_back({at, at + length});
    at += length + (150 + 37 * (i % 7)) * kMs;
  }
  const int64_t end = at;

  HoldsRun run;
  double lastLate = 0.0;
  uint64_t callbacks = 0;
  uint64_t blocksStarted = 0;  // blocks the callback began to play
  bool playingBlock = false;   // the last callback played a block, not silence
  int64_t blockStartNs = 0;
  auto songPulses = [&](int64_t now) {
    double heardNs = static_cast<double>(blocksStarted - (playingBlock ? 1 : 0)) * periodNs;
    if (playingBlock) heardNs += std::min(static_cast<double>(now - blockStartNs), periodNs);
    return heardNs / pulseNs;
  };
  auto pass = [&](bool held) {
    for (const uint8_t status : rig.Pass()) {
      if (status == MidiClockOutput::kStart) ++run.starts;
      if (status == MidiClockOutput::kStop) ++run.stops;
      if (status != MidiClockOutput::kTimingClock) continue;
      // Pulse k marks the song's k-th 24th of a beat.
      lastLate = songPulses(rig.clock.nowNs()) - static_cast<double>(run.pulses);
      ++run.pulses;
    }
    if (!held) {
      const double distance = std::fabs(static_cast<double>(run.pulses) - songPulses(rig.clock.nowNs()));
      run.worstDistance = std::max(run.worstDistance, distance);
    }
  };

  std::vector<float> out(fpb * 2);
  size_t edge = 0;  // the next hold edge: the begin of holds[edge / 2] when even, else its end
  bool held = false;
  bool wasEnabled = false;
  int64_t nextTick = t0;
  pass(false);  // the transport plays from the first pass: Start and the first pulse
  while (rig.clock.nowNs() < end) {
    const int64_t callbackAt =
        t0 + static_cast<int64_t>(std::llround(static_cast<double>(callbacks) * periodNs));
    const int64_t edgeAt = edge < 2 * holds.size()
                               ? (edge % 2 == 0 ? holds[edge / 2].begin : holds[edge / 2].end)
                               : std::numeric_limits<int64_t>::max();
    const int64_t now = std::min({nextTick, callbackAt, edgeAt});
    rig.clock.advanceNs(now - rig.clock.nowNs());
    if (now == edgeAt) {
      if (edge % 2 == 0) {
        run.lateAfterHold.push_back(lastLate);
        wasEnabled = rig.server.hold_engine();
      } else {
        rig.server.release_engine(wasEnabled);
      }
      held = edge % 2 == 0;
      ++edge;
    }
    if (now == callbackAt) {
      const uint64_t read = rig.server.outputReadIndex.load();
      audioStreamCallback(nullptr, out.data(), fpb, nullptr, 0, &rig.server);
      playingBlock = rig.server.outputReadIndex.load() != read;
      if (playingBlock) {
        ++blocksStarted;
        blockStartNs = now;
      } else {
        ++run.silentCallbacks;
      }
      ++callbacks;
    }
    if (now == nextTick) nextTick += 100'000;
    pass(held);
  }
  run.lateAfterHold.push_back(lastLate);
  return run;
}

TEST(MidiClockPacingTest, FiftyHoldsLeaveThePulsesOnTheSongsGrid) {
  const struct {
    double bpm;
    uint32_t rate;
    uint64_t fpb;
  } cases[] = {{120.0, 44100, 512}, {174.0, 48000, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bpm << " BPM, " << c.rate << " Hz, " << c.fpb << " frames");
    const HoldsRun run = PlayThroughFiftyHolds(c.bpm, c.rate, c.fpb);
    EXPECT_EQ(run.starts, 1);
    EXPECT_EQ(run.stops, 0);
    // Some holds outlasted the ring: the song stood still while silence played.
    EXPECT_GT(run.silentCallbacks, 0u);
    EXPECT_LE(run.worstDistance, 1.0 + 1e-6);
    ASSERT_EQ(run.lateAfterHold.size(), 51u);
    // After the 50th hold the pulses sit on the song's grid where they sat after the first and
    // before any hold (a pass every 100 us sends a pulse at most 0.01 pulse late).
    size_t worst = 0;
    for (size_t i = 1; i < run.lateAfterHold.size(); ++i) {
      if (std::fabs(run.lateAfterHold[i] - run.lateAfterHold[0]) >
          std::fabs(run.lateAfterHold[worst] - run.lateAfterHold[0])) {
        worst = i;
      }
    }
    EXPECT_NEAR(run.lateAfterHold[worst], run.lateAfterHold[0], 0.02) << "after hold " << worst;
    EXPECT_NEAR(run.lateAfterHold[50], run.lateAfterHold[1], 0.02);
  }
}

}  // namespace
}  // namespace tw
