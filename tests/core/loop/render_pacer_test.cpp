// Render pacing: the lead rules per buffer-size bucket, and the pacing step, the transport-start
// prefill, the silence prime and the restore resume on a real AudioServer's ring storage with a
// clock the test advances.
#include "core/loop/render_pacer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/loop/core_clock.h"
#include "core/loop/midi_clock_output.h"
#include "dsp/warp/layer_warp_render_publication.h"
#include "engine/audio_server.h"
#include "engine/midi_server.h"
#include "engine/output_block_wake.h"
#include "queue/wake_word.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"
#include "support/time_units.h"

namespace tw {
namespace {

using test::kMs;

// Time moves only when the pacer sleeps or yields, or when the test says so. A deadline sleep
// notes the word it would wake on and may first run what the callback does meanwhile: when that
// moved the word on, the sleep ends there, as the real one would.
class ManualClock final : public CoreClock {
 public:
  int64_t nowNs() override { return now; }
  void sleepForNs(int64_t ns) override {
    sleeps.push_back(ns);
    now += ns;
  }
  void yieldNow() override {
    ++yields;
    now += 10'000;
  }
  void sleepUntilNs(int64_t deadlineNs, WakeWord* wake, uint32_t seen) override {
    sleepWakes.push_back(wake);
    if (duringSleep) {
      std::function<void()> callback = std::move(duringSleep);
      duringSleep = nullptr;
      callback();
      if (wake != nullptr && wake->value() != seen) return;
    }
    CoreClock::sleepUntilNs(deadlineNs, wake, seen);
  }
  int64_t now = 1'000 * kMs;
  std::vector<int64_t> sleeps;
  std::vector<WakeWord*> sleepWakes;
  std::function<void()> duringSleep;
  int yields = 0;
};

int g_rendered = 0;
void PushBlock(AudioServer& server) {
  ++g_rendered;
  test::PushOutputBlock(server, 0.5f);
}

// A block that takes one captured input block, as the render does, played or kept out of the ring.
int g_caughtUp = 0;
void TakeInputAndPushBlock(AudioServer& server) {
  test::TakeInputBlock(server);
  PushBlock(server);
}
void TakeInputOnly(AudioServer& server) {
  ++g_caughtUp;
  test::TakeInputBlock(server);
}

// --------------------------------------------------------------------------------------------
// Rules.

TEST(RenderPacingRules, BucketBoundaries) {
  const struct {
    uint64_t fpb;
    FramesBucket bucket;
  } cases[] = {{1, FramesBucket::A},  {16, FramesBucket::A}, {17, FramesBucket::B},
               {32, FramesBucket::B}, {33, FramesBucket::C}, {64, FramesBucket::C},
               {65, FramesBucket::D}, {128, FramesBucket::D}, {129, FramesBucket::E},
               {4096, FramesBucket::E}};
  for (const auto& c : cases) EXPECT_EQ(BucketForFramesPerBuffer(c.fpb), c.bucket) << c.fpb;
}

TEST(RenderPacingRules, TargetLeadPerCase) {
  struct Case {
    const char* name;
    LeadInputs in;
    uint32_t target;
  };
  auto quiet = [](uint64_t fpb) {
    LeadInputs in;
    in.framesPerBuffer = fpb;
    return in;
  };
  auto with = [](LeadInputs in, auto edit) {
    edit(in);
    return in;
  };
  const Case cases[] = {
      {"quiet E", quiet(512), 2},
      {"quiet E pending loads", with(quiet(512), [](LeadInputs& i) { i.pendingLoads = true; }), 24},
      {"quiet A", quiet(16), 8},
      {"quiet B", quiet(32), 16},
      {"quiet B pending loads", with(quiet(32), [](LeadInputs& i) { i.pendingLoads = true; }), 28},
      {"quiet A start boost", with(quiet(16), [](LeadInputs& i) { i.transportStartBoost = true; }), 28},
      {"quiet D start boost", with(quiet(128), [](LeadInputs& i) { i.transportStartBoost = true; }), 6},
      {"quiet D pending wins over boost",
       with(quiet(128), [](LeadInputs& i) { i.transportStartBoost = i.pendingLoads = true; }), 24},
      {"recording C three queued",
       with(quiet(64), [](LeadInputs& i) { i.recording = i.playing = true; i.inputDepth = 3; }), 3},
      {"recording C input empty", with(quiet(64), [](LeadInputs& i) { i.recording = true; }), 2},
      {"recording A input held at the maximum",
       with(quiet(16), [](LeadInputs& i) { i.recording = true; i.inputDepth = 40; }), 4},
      {"recording B pending raises the minimum",
       with(quiet(32), [](LeadInputs& i) { i.recording = i.pendingLoads = true; }), 4},
      {"live start boost takes the maximum",
       with(quiet(64), [](LeadInputs& i) { i.audible = i.playing = i.liveStartBoost = true; }), 4},
      {"live start boost with pending loads",
       with(quiet(512),
            [](LeadInputs& i) { i.recording = i.playing = i.liveStartBoost = i.pendingLoads = true; }),
       8},
      {"monitoring B ten queued capped",
       with(quiet(32), [](LeadInputs& i) { i.audible = true; i.inputDepth = 10; }), 8},
      {"monitoring A raised to six", with(quiet(16), [](LeadInputs& i) { i.audible = true; }), 6},
      {"monitoring C one queued", with(quiet(64), [](LeadInputs& i) { i.audible = true; i.inputDepth = 1; }), 2},
      {"monitoring E input empty", with(quiet(512), [](LeadInputs& i) { i.audible = true; }), 1},
      {"monitoring E huge input", with(quiet(512), [](LeadInputs& i) { i.audible = true; i.inputDepth = ~0ull; }), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeTargetLead(c.in), c.target) << c.name;
}

TEST(RenderPacingRules, TransportStartPrefillPlans) {
  const struct {
    uint64_t fpb;
    bool live;
    bool pending;
    int64_t boostMs;
    uint32_t target, budget, guard;
  } cases[] = {
      {128, false, false, 900, 3, 3, 5},    // the prefill renders up to 3 blocks
      {16, false, false, 1500, 12, 24, 14},
      {32, false, false, 1500, 10, 20, 12},
      {64, false, false, 900, 6, 6, 8},
      {32, true, false, 350, 5, 15, 7},
      {256, true, false, 220, 2, 6, 4},
      {16, false, true, 1500, 16, 32, 18},  // pending loads raise the target
      {64, false, true, 900, 12, 12, 14},
      {512, false, true, 900, 8, 8, 10},
      {512, true, true, 220, 2, 6, 4},      // live: pending loads do not raise it
  };
  for (const auto& c : cases) {
    const TransportStartPrefillPlan p = PlanTransportStartPrefill(c.fpb, c.live, c.pending);
    SCOPED_TRACE(std::to_string(c.fpb) + (c.live ? " live" : " quiet") + (c.pending ? " pending" : ""));
    EXPECT_EQ(p.live, c.live);
    EXPECT_EQ(p.boostMs, c.boostMs);
    EXPECT_EQ(p.target, c.target);
    EXPECT_EQ(p.budget, c.budget);
    EXPECT_EQ(p.audibleGuard, c.guard);
    EXPECT_LE(p.budget, kMaxPrefillBudget);
  }
}

TEST(RenderPacingRules, UsualInputDepthIsTheLiveMaximumLead) {
  auto live = [](uint64_t fpb, bool recording, bool playing, bool pending = false) {
    LeadInputs in;
    in.framesPerBuffer = fpb;
    in.recording = recording;
    in.audible = true;
    in.playing = playing;
    in.pendingLoads = pending;
    return in;
  };
  const struct {
    const char* name;
    LeadInputs in;
    uint32_t depth;
  } cases[] = {
      {"recording E", live(256, true, true), 2},
      {"heard while playing E", live(512, false, true), 2},
      {"recording B", live(32, true, true), 8},
      {"recording C with pending loads", live(64, true, true, true), 8},
      {"monitoring only C", live(64, false, false), 3},
      {"monitoring only A", live(16, false, false), 8},
      {"nothing live: the render drops the input itself", LeadInputs{.framesPerBuffer = 256}, AudioServer::kRingSize},
  };
  for (const auto& c : cases) EXPECT_EQ(UsualInputDepth(c.in), c.depth) << c.name;
}

TEST(RenderPacingRules, SilencePrimeOnlyBelowBucketC) {
  const struct {
    uint64_t fpb;
    bool live;
    uint32_t target;
  } cases[] = {{16, true, 12}, {32, true, 10}, {33, true, 0}, {256, true, 0}, {16, false, 0}};
  for (const auto& c : cases) EXPECT_EQ(TransportStartEdgeSilenceTarget(c.fpb, c.live), c.target) << c.fpb;
}

TEST(RenderPacingRules, RestoreResumePlans) {
  const struct {
    uint64_t fpb;
    bool live;
    uint32_t target, budget;
    int32_t grace;
  } cases[] = {{16, false, 6, 6, 2},  {32, false, 8, 8, 2},  {64, false, 4, 4, 2}, {512, false, 2, 2, 2},
               {16, true, 6, 12, 8},  {32, true, 5, 10, 8},  {64, true, 3, 6, 4},  {128, true, 2, 4, 2}};
  for (const auto& c : cases) {
    const RestoreResumePlan p = PlanRestoreResume(c.fpb, c.live);
    EXPECT_EQ(p.target, c.target) << c.fpb << " live=" << c.live;
    EXPECT_EQ(p.budget, c.budget) << c.fpb << " live=" << c.live;
    EXPECT_EQ(p.inputGraceBlocks, c.grace) << c.fpb << " live=" << c.live;
  }
}

// --------------------------------------------------------------------------------------------
// The pacing step on a real ring.

class RenderPacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ResetAudioStreamStateForTest();
    g_rendered = 0;
    pacer.setBlockRendererForTesting(&PushBlock);
  }

  void Start(uint64_t fpb, double rate = 44100.0) {
    server.init(static_cast<uint64_t>(rate), fpb, 2, 2);
    server.engineEnabled.store(1);
    server.streamActive.store(1);
  }

  PacingContext Ctx() {
    PacingContext ctx{.clock = clock};
    ctx.audioServer = &server;
    ctx.song = song.get();
    ctx.midiServer = song->midiServer;
    ctx.preparedProjectRestoreLayers = &prepared;
    return ctx;
  }

  PassFlags Pass(const PacingContext& ctx) {
    PassFlags flags;
    pacer.runPacingStep(ctx, midiClock, flags);
    return flags;
  }

  // The callback plays n blocks.
  void Play(uint64_t n) { server.outputReadIndex.fetch_add(n); }

  void SetPlaying(bool playing) {
    song->transportRunning.store(playing);
    song->playState.store(playing ? 1 : 0);
  }

  Track* AddRecordingTrack() {
    Track* t = song->add_track(1, 0, 0, false);
    t->isRecording.store(true);
    return t;
  }

  test::ScopedTempDir folder;
  test::ScopedEnv appData{"LOCALAPPDATA", folder.path().string()};
  AudioServer server;
  std::unique_ptr<Song> song = std::make_unique<Song>();
  ManualClock clock;
  RenderPacer pacer;
  MidiClockOutput midiClock;
  std::vector<PreparedProjectRestoreLayer> prepared;
};

TEST_F(RenderPacerTest, FillsToTheTargetAndKeepsItThere) {
  Start(512);
  PacingContext ctx = Ctx();
  PassFlags flags = Pass(ctx);
  EXPECT_EQ(pacer.targetLead(), 2u);
  EXPECT_EQ(server.outputRingDepth(), 2u);
  EXPECT_TRUE(flags.rendered);
  EXPECT_TRUE(flags.workDone);
  EXPECT_EQ(pacer.blockTiming().calls, 2u);

  // At the lead and before the deadline: nothing to do.
  clock.now += kMs;
  flags = Pass(ctx);
  EXPECT_FALSE(flags.rendered);
  EXPECT_EQ(pacer.deadlineLatenessUs(), -1);

  Play(1);
  clock.now += 11 * kMs;
  flags = Pass(ctx);
  EXPECT_TRUE(flags.rendered);
  EXPECT_EQ(server.outputRingDepth(), 2u);

  // A pending plug-in load lengthens the lead at once.
  ctx.pendingPluginLoads = true;
  Pass(ctx);
  EXPECT_EQ(pacer.targetLead(), 24u);
  EXPECT_EQ(server.outputRingDepth(), 24u);
}

TEST_F(RenderPacerTest, NothingHappensWhileTheEngineDoesNotRun) {
  Start(512);
  server.engineEnabled.store(0);
  PassFlags flags = Pass(Ctx());
  EXPECT_FALSE(flags.rendered);
  EXPECT_EQ(g_rendered, 0);
  pacer.pacedWait(Ctx(), flags);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(clock.yields, 0);
}

TEST_F(RenderPacerTest, DeadlineRendersWhenTheCallbackTookABlock) {
  Start(512);
  PacingContext ctx = Ctx();
  Pass(ctx);  // deadline now: met at once, next one a period later
  const int64_t period = static_cast<int64_t>(512 * 1e9 / 44100.0);
  Play(1);
  clock.now += period + 300'000;
  // Fill brings the ring back first; the deadline then finds it at the lead.
  PassFlags flags = Pass(ctx);
  EXPECT_TRUE(flags.rendered);
  EXPECT_EQ(pacer.deadlineLatenessUs(), 300);
  EXPECT_EQ(server.outputRingDepth(), 2u);
}

TEST_F(RenderPacerTest, LongStallRebasesTheDeadlineInsteadOfChasingIt) {
  Start(512);
  PacingContext ctx = Ctx();
  Pass(ctx);
  clock.now += 500 * kMs;  // the core thread was descheduled for half a second
  Pass(ctx);
  EXPECT_GE(pacer.deadlineLatenessUs(), 400'000);
  // The next deadline is one period ahead of now, so the following pass does not see a deadline
  // and the wait has a period to sleep through.
  clock.now += kMs;
  PassFlags flags = Pass(ctx);
  EXPECT_EQ(pacer.deadlineLatenessUs(), -1);
  pacer.pacedWait(ctx, flags);
  ASSERT_EQ(clock.sleeps.size(), 1u);
}

TEST_F(RenderPacerTest, PacedWaitSleepsUntilTheCallbackTakesABlock) {
  for (const uint64_t fpb : {512, 256, 128, 64}) {
    SCOPED_TRACE(fpb);
    RenderPacer pacer2;
    pacer2.setBlockRendererForTesting(&PushBlock);
    Start(fpb);
    server.clearOutputRing();
    PacingContext ctx = Ctx();
    PassFlags first;
    pacer2.runPacingStep(ctx, midiClock, first);
    clock.sleeps.clear();
    clock.sleepWakes.clear();
    PassFlags idle;
    pacer2.runPacingStep(ctx, midiClock, idle);
    ASSERT_FALSE(idle.rendered);
    const int64_t period = static_cast<int64_t>(static_cast<double>(fpb) * 1e9 / 44100.0);
    const int64_t deadline = clock.now + period;  // met in the first pass; the next is a period on
    const int yieldsBeforeSleep = clock.yields;
    pacer2.pacedWait(ctx, idle);
    // The ring stays at the lead, so the deadline is no reason to wake: one sleep on the
    // callback's wake word, which only a callback that stopped taking blocks lets run to a
    // period past the deadline; no yielding.
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleepWakes.front(), &OutputBlockTakenWake());
    EXPECT_EQ(clock.now, deadline + period);
    EXPECT_EQ(clock.yields, yieldsBeforeSleep);
    // The deadlines slept through found the ring full: the next pass reports none late.
    PassFlags after;
    pacer2.runPacingStep(ctx, midiClock, after);
    EXPECT_FALSE(after.rendered);
    EXPECT_EQ(pacer2.deadlineLatenessUs(), -1);

    // The callback taking a block during the sleep ends the wait there, well before the deadline.
    PassFlags woken;
    pacer2.runPacingStep(ctx, midiClock, woken);
    ASSERT_FALSE(woken.rendered);
    const int64_t sleptAt = clock.now;
    clock.duringSleep = [&] {
      clock.now += period / 4;
      Play(1);
      OutputBlockTakenWake().bump();
    };
    const int yieldsBeforeWake = clock.yields;
    pacer2.pacedWait(ctx, woken);
    EXPECT_EQ(clock.now, sleptAt + period / 4);
    EXPECT_EQ(clock.yields, yieldsBeforeWake);

    // A ring already drained below the target ends the wait at once, without a sleep.
    Play(server.outputRingDepth());
    const size_t sleepsBefore = clock.sleeps.size();
    const int yieldsBefore = clock.yields;
    pacer2.pacedWait(ctx, PassFlags{});
    EXPECT_EQ(clock.yields, yieldsBefore);
    EXPECT_EQ(clock.sleeps.size(), sleepsBefore);
    // A pass that rendered never waits.
    const int64_t before = clock.now;
    PassFlags rendered;
    rendered.rendered = true;
    pacer2.pacedWait(ctx, rendered);
    EXPECT_EQ(clock.now, before);
  }
}

// What the wait slept and how late the thread ran again after its reason to (the callback took a
// block, or the wait's end), for the core's gap report.
TEST_F(RenderPacerTest, PacedWaitNotesItsSleepAndHowLateTheThreadRanAgain) {
  const struct {
    const char* name;
    int64_t takenAfterUs;  // when the callback takes a block; -1 none
    int64_t runsAfterUs;   // when the thread runs again: after the wait began, or past its end without a block
    int64_t lateUs;
  } cases[] = {
      {"woken by a block and running at once", 3000, 3000, 0},
      {"woken by a block and running 3 ms later", 2000, 5000, 3000},
      {"at the wait's end", -1, 0, 0},
      {"2 ms past the wait's end", -1, 2000, 2000},
  };
  // Two periods past the first pass: the wait's end when nothing wakes it.
  const int64_t waitNs = 2 * static_cast<int64_t>(512 * 1e9 / 44100.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderPacer p;
    p.setBlockRendererForTesting(&PushBlock);
    Start(512);
    server.clearOutputRing();
    PassFlags filled;
    p.runPacingStep(Ctx(), midiClock, filled);
    PassFlags idle;
    p.runPacingStep(Ctx(), midiClock, idle);
    ASSERT_FALSE(idle.rendered);
    p.takeSleptNs();
    p.takeWakeLateNs();
    const int64_t asleep = clock.now;
    clock.duringSleep = [&] {
      if (c.takenAfterUs >= 0) {
        clock.now = asleep + c.takenAfterUs * 1000;
        Play(1);
        server.firstBlockTakenNs.store(clock.now);
      }
      clock.now = asleep + (c.takenAfterUs >= 0 ? 0 : waitNs) + c.runsAfterUs * 1000;
      if (c.takenAfterUs >= 0) OutputBlockTakenWake().bump();
    };
    p.pacedWait(Ctx(), idle);
    EXPECT_EQ(p.takeSleptNs(), clock.now - asleep);
    EXPECT_EQ(p.takeWakeLateNs(), c.lateUs * 1000);
    EXPECT_EQ(p.takeWakeLateNs(), 0) << "taken once";
  }
}

TEST_F(RenderPacerTest, PacedWaitEndsWhenAMidiClockPulseFallsDue) {
  MidiServer midi(nullptr);
  midi.stopPolling();
  midi.outputSync.store(1);
  midi.outputPortCount.store(1);
  Start(512);
  SetPlaying(true);
  PacingContext ctx = Ctx();
  ctx.midiServer = &midi;
  const int64_t started = clock.now;
  Pass(ctx);  // fills to the lead; Start and the first pulse go out now
  PassFlags idle = Pass(ctx);
  ASSERT_FALSE(idle.rendered);
  pacer.pacedWait(ctx, idle);
  // 120 BPM: the next pulse is due 20.8 ms on, before a period past the next deadline (23.2 ms).
  EXPECT_EQ(clock.now, started + MidiClockIntervalNs(120.0));
  MidiOutputEntry entry;
  while (midi.popOutputMessage(entry)) {
  }
  Pass(ctx);
  ASSERT_TRUE(midi.popOutputMessage(entry));
  EXPECT_EQ(entry.message & 0xFF, MidiClockOutput::kTimingClock);
}

TEST_F(RenderPacerTest, MonitoringOnlyRendersOneBlockPerPassInStepWithTheInput) {
  Start(32);
  Track* track = song->add_track(1, 0, 0, false);
  track->set_engine_active(true);
  track->monitorStyle.store(1);  // always monitored: its live input is heard
  const std::shared_ptr<const EngineTrackList> tracks = song->engine_track_snapshot();
  ASSERT_TRUE(server.anyTrackAudible(*tracks));
  PacingContext ctx = Ctx();
  ctx.liveTracks = tracks.get();
  server.inputWriteIndex.store(10);  // ten captured blocks queued

  PassFlags flags = Pass(ctx);
  EXPECT_EQ(pacer.targetLead(), 8u);  // 10 + 2 held to 8
  EXPECT_TRUE(flags.rendered);
  EXPECT_EQ(server.outputRingDepth(), 1u);  // one block per pass, also at the deadline
  clock.now += 10 * kMs;
  Pass(ctx);
  EXPECT_EQ(server.outputRingDepth(), 2u);

  // No input to render from and blocks still queued: wait for the input.
  server.inputReadIndex.store(10);
  clock.now += 10 * kMs;
  flags = Pass(ctx);
  EXPECT_FALSE(flags.rendered);
  EXPECT_EQ(server.outputRingDepth(), 2u);
}

// Input that waited through a stall is rendered in the next pass, the blocks beyond the lead kept
// out of the output ring, until the input ring is back at its usual depth; nothing live leaves
// the input to the render, which drops it.
TEST_F(RenderPacerTest, InputQueuedThroughAStallIsCaughtUpInTheNextPass) {
  const struct {
    const char* name;
    uint64_t fpb;
    bool recording;
    uint64_t queued;      // input blocks waiting after the stall
    uint64_t playedOut;   // output blocks it left
    int caughtUp;         // blocks rendered and kept out of the ring
    uint64_t inputAfter;  // the input ring's depth after the pass
  } cases[] = {
      {"recording E, a ring-full stall", 256, true, 31, 0, 27, 2},
      {"recording E, a short stall", 512, true, 6, 0, 2, 2},
      {"recording E, input at the usual depth", 256, true, 2, 1, 0, 1},
      {"recording C, a stall with blocks still queued", 64, true, 20, 2, 14, 4},
      {"nothing live", 256, false, 20, 2, 0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    song = std::make_unique<Song>();
    if (c.recording) AddRecordingTrack();
    SetPlaying(true);
    Start(c.fpb);
    server.clearOutputRing();
    RenderPacer p;
    p.setBlockRendererForTesting(&TakeInputAndPushBlock, &TakeInputOnly);
    g_caughtUp = 0;
    for (uint64_t i = 0; i < c.playedOut; ++i) test::PushOutputBlock(server, 0.5f);
    server.inputReadIndex.store(100);
    server.inputWriteIndex.store(100 + c.queued);
    PassFlags flags;
    p.runPacingStep(Ctx(), midiClock, flags);
    EXPECT_EQ(g_caughtUp, c.caughtUp);
    EXPECT_EQ(p.blockTiming().catchUpBlocks, static_cast<uint64_t>(c.caughtUp));
    EXPECT_EQ(server.inputRingDepth(), c.inputAfter);
    EXPECT_EQ(server.outputRingDepth(), p.targetLead()) << "the ring holds its lead, no more";
  }
}

TEST_F(RenderPacerTest, TransportStartArmsTheBoostAndPrefillsWithinBudget) {
  Start(128);
  SetPlaying(true);
  server.recoverySilentBlocks.store(5);
  server.fadeInBlocksLeft.store(1);
  test::LogCapture log;
  PacingContext ctx = Ctx();
  const int64_t start = clock.now;
  pacer.requestTransportStartPrefill();
  EXPECT_TRUE(pacer.transportStartPrefillPending());
  Pass(ctx);
  EXPECT_EQ(pacer.transportStartLeadBoostUntil(), start + 900 * kMs);
  EXPECT_EQ(pacer.liveStartLeadBoostUntil(), 0);
  EXPECT_EQ(server.recoverySilentBlocks.load(), 0);
  EXPECT_EQ(server.fadeInBlocksLeft.load(), 0);
  EXPECT_EQ(server.forcePlayBlocks.load(), 5);
  // Prefill: 3 blocks (target 3, budget 3); the fill then reaches the pass's lead of 4.
  EXPECT_EQ(server.outputRingDepth(), 4u);
  EXPECT_EQ(pacer.blockTiming().calls, 1u);

  // The boost holds the lead at 6 until its deadline.
  Pass(ctx);
  EXPECT_EQ(pacer.targetLead(), 6u);
  pacer.emitPendingTransportStartPrefillDiag_(false);  // not before a fresh block
  EXPECT_TRUE(pacer.transportStartPrefillPending());
  pacer.emitPendingTransportStartPrefillDiag_(true);
  EXPECT_FALSE(pacer.transportStartPrefillPending());
  pacer.emitPendingTransportStartPrefillDiag_(true);  // once only

  clock.now = start + 901 * kMs;
  Pass(ctx);
  EXPECT_EQ(pacer.targetLead(), 4u);

  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] LeadBoostArm reason=transport-start durationMs=900 fpb=128\n"), std::string::npos);
  EXPECT_NE(text.find("[DIAG] TransportStartPrefill prefillBlocks=3 outDepth=3 targetLead=3 attemptBudget=3 "
                      "audibleGuard=5 liveInput=0 recording=0 publishedAfterFreshBlock=1\n"),
            std::string::npos);
  EXPECT_EQ(text.find("[DIAG] TransportStartPrefill"), text.rfind("[DIAG] TransportStartPrefill"));
}

// The play guard each prefill block was rendered under.
std::vector<int32_t> g_guardAtRender;
void PushBlockNotingGuard(AudioServer& server) {
  g_guardAtRender.push_back(server.forcePlayBlocks.load());
  PushBlock(server);
}

TEST_F(RenderPacerTest, TransportStartPrefillRendersUnderThePlayGuard) {
  // A dry ring at the transport start: the callback's underrun may arm a recovery while the
  // prefill renders, and the guard must already be up so that the first blocks still play.
  Start(512);
  SetPlaying(true);
  g_guardAtRender.clear();
  pacer.setBlockRendererForTesting(&PushBlockNotingGuard);
  pacer.requestTransportStartPrefill();
  Pass(Ctx());
  ASSERT_GE(g_guardAtRender.size(), 3u);  // the prefill's target of 3 in bucket E
  for (int32_t guard : g_guardAtRender) EXPECT_EQ(guard, 5);
  EXPECT_EQ(server.forcePlayBlocks.load(), 5);
}

TEST_F(RenderPacerTest, RecordingTransportStartArmsTheLiveBoost) {
  Start(32);
  SetPlaying(true);
  AddRecordingTrack();
  PacingContext ctx = Ctx();
  const int64_t start = clock.now;
  pacer.requestTransportStartPrefill();
  Pass(ctx);
  EXPECT_EQ(pacer.liveStartLeadBoostUntil(), start + 350 * kMs);
  EXPECT_EQ(pacer.transportStartLeadBoostUntil(), 0);
  EXPECT_EQ(server.forcePlayBlocks.load(), 7);  // target 5 + 2
  // During the live boost the lead is the live maximum (8 in bucket B).
  Pass(ctx);
  EXPECT_EQ(pacer.targetLead(), 8u);
  clock.now = start + 351 * kMs;
  Pass(ctx);
  EXPECT_EQ(pacer.targetLead(), 3u);  // the live minimum with an empty input ring
}

TEST_F(RenderPacerTest, PrefillIsDroppedWhenItCannotRun) {
  const struct {
    const char* name;
    bool playing;
    bool stopActive;
  } cases[] = {{"transport not playing", false, false}, {"deferred stop under way", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderPacer p;
    p.setBlockRendererForTesting(&PushBlock);
    Start(512);
    server.clearOutputRing();
    SetPlaying(c.playing);
    PacingContext ctx = Ctx();
    ctx.deferredStopActiveOrAwaitingPublication = c.stopActive;
    p.requestTransportStartPrefill();
    PassFlags flags;
    p.runPacingStep(ctx, midiClock, flags);
    EXPECT_EQ(p.transportStartLeadBoostUntil(), 0);
    EXPECT_FALSE(p.transportStartPrefillPending());
    EXPECT_EQ(server.forcePlayBlocks.load(), 0);
  }
}

TEST_F(RenderPacerTest, ClearForgetsBoostsAndPendingPrefill) {
  Start(128);
  SetPlaying(true);
  pacer.requestTransportStartPrefill();
  Pass(Ctx());
  ASSERT_NE(pacer.transportStartLeadBoostUntil(), 0);
  pacer.requestTransportStartPrefill();
  pacer.clear();
  EXPECT_EQ(pacer.transportStartLeadBoostUntil(), 0);
  EXPECT_EQ(pacer.liveStartLeadBoostUntil(), 0);
  EXPECT_FALSE(pacer.transportStartPrefillPending());
}

TEST_F(RenderPacerTest, SilencePrimeQueuesZeroBlocksOnlyForLiveSmallBuffers) {
  const struct {
    uint64_t fpb;
    bool recording;
    uint32_t primed;
  } cases[] = {{16, true, 12}, {32, true, 10}, {64, true, 0}, {256, true, 0}, {16, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fpb);
    song = std::make_unique<Song>();
    if (c.recording) AddRecordingTrack();
    Start(c.fpb);
    server.clearOutputRing();
    test::PushOutputBlock(server, 0.25f);  // one block already queued counts toward the target
    test::PushOutputBlock(server, 0.25f);
    const uint32_t primed = RenderPacer::PrimeTransportStartEdgeWithSilence_(&server, song.get(), nullptr);
    EXPECT_EQ(primed, c.primed == 0 ? 0 : c.primed - 2);
    EXPECT_EQ(server.outputRingDepth(), c.primed == 0 ? 2u : c.primed);
    for (uint64_t i = 2; i < server.outputRingDepth(); ++i) {
      float** slot = server.outputSlots[i];
      EXPECT_EQ(slot[0][0], 0.0f);
      EXPECT_EQ(slot[1][c.fpb - 1], 0.0f);
    }
  }
}

TEST_F(RenderPacerTest, SilencePrimeNeedsSongRunningEngineAndStorage) {
  AddRecordingTrack();
  Start(16);
  EXPECT_EQ(RenderPacer::PrimeTransportStartEdgeWithSilence_(&server, nullptr, nullptr), 0u);
  server.engineEnabled.store(0);
  EXPECT_EQ(RenderPacer::PrimeTransportStartEdgeWithSilence_(&server, song.get(), nullptr), 0u);
  server.engineEnabled.store(1);
  server.freeAudioBuffers();
  EXPECT_EQ(RenderPacer::PrimeTransportStartEdgeWithSilence_(&server, song.get(), nullptr), 0u);
  EXPECT_EQ(server.outputRingDepth(), 0u);
}

TEST_F(RenderPacerTest, RestoreResumeWaitsForDeferredRestoresThenEnablesTheEngine) {
  Start(512);
  server.engineEnabled.store(0);
  PacingContext ctx = Ctx();
  ctx.anyPendingLoadIsDeferredRestore = true;
  prepared.push_back({7, 0, 3, 1, nullptr});  // a layer that no longer exists waits for nothing
  EXPECT_FALSE(pacer.DeferredProjectRestoreAudioResume(ctx));
  EXPECT_EQ(server.engineEnabled.load(), 0);
  EXPECT_EQ(server.outputRingDepth(), 0u);

  ctx.anyPendingLoadIsDeferredRestore = false;
  EXPECT_TRUE(pacer.DeferredProjectRestoreAudioResume(ctx));
  EXPECT_EQ(server.engineEnabled.load(), 1);
  EXPECT_EQ(server.outputRingDepth(), 2u);  // bucket E renders two blocks ahead
  EXPECT_EQ(server.inputGraceBlocks.load(), 2);
  EXPECT_TRUE(prepared.empty());
}

TEST_F(RenderPacerTest, RestoreResumeWaitsForPreparedWarpRenders) {
  Start(64);
  server.engineEnabled.store(0);
  song->set_scene_count(1);
  song->add_track(1, 0, 0, false);
  Layer* layer = song->get_scene(1, 0)->add_layer();
  ASSERT_NE(layer, nullptr);
  layer->clip = song->create_empty_AudioClip(2, 1);
  layer->WarpEnabled = true;
  std::shared_ptr<warp::LayerWarpRenderPublication> publication = layer->get_warp_publication();
  ASSERT_NE(publication, nullptr);
  const uint64_t key = publication->requestGeneration();
  prepared.push_back({1, 0, layer->Id, key, publication});

  PacingContext ctx = Ctx();
  EXPECT_FALSE(pacer.DeferredProjectRestoreAudioResume(ctx));
  EXPECT_EQ(server.engineEnabled.load(), 0);

  auto render = std::make_unique<warp::LayerWarpPublishedRender>();
  render->generation = key;
  ASSERT_TRUE(publication->publish(std::move(render)));
  EXPECT_TRUE(pacer.DeferredProjectRestoreAudioResume(ctx));
  EXPECT_EQ(server.engineEnabled.load(), 1);
  EXPECT_EQ(server.outputRingDepth(), 4u);
}

TEST_F(RenderPacerTest, RestoreResumeWithoutStreamOnlyForgetsTheWork) {
  Start(512);
  server.engineEnabled.store(0);
  server.streamActive.store(0);
  prepared.push_back({7, 0, 3, 1, nullptr});
  EXPECT_TRUE(pacer.DeferredProjectRestoreAudioResume(Ctx()));
  EXPECT_EQ(server.engineEnabled.load(), 0);
  EXPECT_EQ(g_rendered, 0);
  EXPECT_TRUE(prepared.empty());
}

TEST_F(RenderPacerTest, BlockTimingKeepsSixteenSceneChangesAndCountsTheRest) {
  Start(512);
  for (int i = 0; i < 20; ++i) {
    SceneChangeTiming t;
    t.sequence = static_cast<uint64_t>(i);
    song->sceneChangeTimings.tryPush(t);
    if (i % 8 == 7) pacer.renderEngineBlockTimed(server, song.get(), 1);
  }
  pacer.renderEngineBlockTimed(server, song.get(), 2);
  BlockTimingCollector& timing = pacer.blockTiming();
  EXPECT_EQ(timing.sceneChangeCount, 16u);
  EXPECT_EQ(timing.sceneChangesDropped, 4u);
  EXPECT_EQ(timing.sceneChanges[15].sequence, 15u);
  EXPECT_EQ(timing.intervalCalls, 3u);
  EXPECT_GE(timing.slowest.durationUs, 0);
  timing.resetInterval();
  EXPECT_EQ(timing.intervalCalls, 0u);
  EXPECT_EQ(timing.calls, 3u);
  EXPECT_EQ(timing.slowest.durationUs, -1);
}

}  // namespace
}  // namespace tw
