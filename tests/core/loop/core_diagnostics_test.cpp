// Core diagnostics: the report thresholds, the top lists, and the records written from a real
// Song's track counters and a real AudioServer's callback counters.
#include "core/loop/core_diagnostics.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/loop/render_pacer.h"
#include "runtime/core_wait.h"
#include "engine/audio_server.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"
#include "support/stub_plugin.h"
#include "support/time_units.h"

namespace tw {
namespace {

using test::kMs;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CoreDiagnosticsRules, TrackPerfThresholds) {
  const struct {
    double rate;
    uint64_t fpb;
    int64_t block, processing, plugin, spike;
  } cases[] = {{44100.0, 512, 11609, 8126, 5804, 9287},
               {48000.0, 64, 1333, 933, 666, 1066},
               {0.0, 512, 0, 1500, 1000, 800},
               {1.0, 512, 0, 1500, 1000, 800}};
  for (const auto& c : cases) {
    const TrackPerfThresholds t = ComputeTrackPerfThresholds(c.rate, c.fpb);
    EXPECT_EQ(t.blockUs, c.block) << c.rate;
    EXPECT_EQ(t.processingUs, c.processing) << c.rate;
    EXPECT_EQ(t.pluginUs, c.plugin) << c.rate;
    EXPECT_EQ(t.pluginSpikeUs, c.spike) << c.rate;
  }
}

std::string TopListText(const TrackTimingTopList& list) {
  std::ostringstream out;
  out << TrackTimingTopListText{list};
  return out.str();
}

TEST(CoreDiagnosticsRules, TopListKeepsTheThreeSlowestInOrder) {
  TrackTimingTopList list;
  EXPECT_EQ(TopListText(list), "");
  InsertTrackTiming(list, {1, 10, 500, 4});
  InsertTrackTiming(list, {2, 20, 900, 4});
  InsertTrackTiming(list, {-1, 30, 5000, 4});  // no id: ignored
  InsertTrackTiming(list, {3, 30, 5000, 0});   // no blocks: ignored
  EXPECT_EQ(TopListText(list),
            "(id=2 avgUs=20 maxUs=900 blocks=4), (id=1 avgUs=10 maxUs=500 blocks=4)");
  InsertTrackTiming(list, {4, 5, 700, 2});
  InsertTrackTiming(list, {5, 5, 1200, 2});
  EXPECT_EQ(TopListText(list),
            "(id=5 avgUs=5 maxUs=1200 blocks=2), (id=2 avgUs=20 maxUs=900 blocks=4), "
            "(id=4 avgUs=5 maxUs=700 blocks=2)");
}

bool g_foreground = false;
bool ScriptedForeground() { return g_foreground; }
ThreadUsage g_usage;
ThreadUsage ScriptedUsage() { return g_usage; }

class CoreDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 1 s report's memory is process-wide; every test starts far after the previous one.
    static int64_t base = 0;
    base += 1'000'000 * kMs;
    now = base;
    g_foreground = false;
    g_usage = ThreadUsage{};
    server.init(44100, 512, 2, 2);
    server.engineEnabled.store(1);
    server.streamActive.store(1);
    diag.beginRun(CoreSchedulingRecord{}, now);
  }

  CoreDiagnosticsInputs In() {
    CoreDiagnosticsInputs in;
    in.nowNs = now;
    in.audioServer = &server;
    in.song = song.get();
    in.engineRunning = true;
    in.blockTiming = &timing;
    return in;
  }

  // Advances past the report interval and runs one report.
  void Report(CoreDiagnosticsInputs in) {
    now += 501 * kMs;
    in.nowNs = now;
    diag.periodic(in);
  }
  void Report() { Report(In()); }

  Track* AddTrack(int id) { return song->add_track(id, 0, 0, false); }

  test::ScopedTempDir folder;
  test::ScopedEnv appData{"LOCALAPPDATA", folder.path().string()};
  AudioServer server;
  std::unique_ptr<Song> song = std::make_unique<Song>();
  BlockTimingCollector timing;
  CoreDiagnostics diag{&ScriptedForeground, &ScriptedUsage};
  int64_t now = 0;
};

TEST_F(CoreDiagnosticsTest, TrackProcessingReportedFromSeventyPercentOfTheBlock) {
  const struct {
    int32_t maxUs;
    bool reported;
  } cases[] = {{8200, true}, {8126, true}, {8000, false}};
  Track* track = AddTrack(1);
  for (const auto& c : cases) {
    test::LogCapture log;
    track->processCount.store(2);
    track->totalProcessMicros.store(2 * 4000);
    track->maxProcessMicros.store(c.maxUs);
    Report();
    const std::string text = log.Finish();
    EXPECT_EQ(Count(text, "[TRACK][PERF] blockUs=11609 topProc=(id=1 avgUs=4000 maxUs=" +
                              std::to_string(c.maxUs) + " blocks=2) | topPlugins=(id=1 avgUs=0 maxUs=0 blocks=2)\n"),
              c.reported ? 1u : 0u)
        << c.maxUs;
    EXPECT_EQ(track->processCount.load(), 0);  // taken
  }
}

TEST_F(CoreDiagnosticsTest, PluginTakingTheWholeBlockArmsOutputRecovery) {
  const struct {
    int32_t pluginUs;
    bool spike;
    bool recovery;
  } cases[] = {{12000, true, true}, {10000, true, false}, {9000, false, false}};
  Track* track = AddTrack(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pluginUs);
    server.recoverySilentBlocks.store(0);
    test::LogCapture log;
    track->processCount.store(1);
    track->maxPluginStageMicros.store(c.pluginUs);
    track->maxSinglePluginMicros.store(c.pluginUs);
    track->maxSinglePluginSlot.store(2);
    Report();
    const std::string text = log.Finish();
    EXPECT_EQ(Count(text, "[TRACK][PERF] PLUGIN_SPIKE trackId=4 slot=2 us=" + std::to_string(c.pluginUs) +
                              " name=(unknown)\n"),
              c.spike ? 1u : 0u);
    EXPECT_EQ(server.recoverySilentBlocks.load() > 0, c.recovery);
    EXPECT_EQ(track->maxSinglePluginSlot.load(), -1);
  }
}

TEST_F(CoreDiagnosticsTest, ASpikeAndTheSlowestBlockNameThePlugInOfTheirSlot) {
  Track* track = AddTrack(4);
  PluginFactory* holder = track->plugin_slot_holder(2);
  ASSERT_NE(holder, nullptr);
  holder->adoptPlugin(std::make_shared<test::StubPlugin>(holder, 44100.0, 512, "Heavy Delay", "/plugins/heavy.vst3"));
  test::LogCapture log;
  track->processCount.store(1);
  track->maxPluginStageMicros.store(12000);
  track->maxSinglePluginMicros.store(12000);
  track->maxSinglePluginSlot.store(2);
  timing.intervalCalls = 1;
  timing.slowest.pluginTrackId = 4;
  timing.slowest.pluginSlot = 2;
  Report();
  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "[TRACK][PERF] PLUGIN_SPIKE trackId=4 slot=2 us=12000 name=Heavy Delay\n"), 1u);
  EXPECT_EQ(Count(text, " pluginTrackId=4 pluginSlot=2 pluginUs=0 pluginName=Heavy Delay masterPluginSlot=-1 "), 1u);
}

TEST_F(CoreDiagnosticsTest, NoReportWhileTheEngineIsStopped) {
  Track* track = AddTrack(1);
  track->processCount.store(1);
  track->maxProcessMicros.store(20000);
  test::LogCapture log;
  CoreDiagnosticsInputs in = In();
  in.engineRunning = false;
  in.deadlineLatenessUs = 5000;
  Report(in);
  EXPECT_EQ(log.Finish().find("[DIAG]"), std::string::npos);
  EXPECT_EQ(track->processCount.load(), 1);
  EXPECT_EQ(server.engineLateCount.load(), 0u);
}

TEST_F(CoreDiagnosticsTest, SchedulingRecordOncePerRun) {
  test::LogCapture log;
  CoreSchedulingRecord scheduling;
  scheduling.fallbackPriorityAttempted = 1;
  scheduling.qpcFrequency = 1'000'000'000;
  diag.beginRun(scheduling, now);
  Report();
  Report();
  diag.beginRun(scheduling, now);
  Report();
  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "[DIAG] CoreThreadScheduling mmcssRegistered=0 mmcssRegisterError=0 "
                        "mmcssPriorityHigh=0 mmcssPriorityError=0 taskIndex=0 highQos=0 highQosError=0 "
                        "highQosReadback=0 highQosReadbackError=0 qosControlMask=0 qosStateMask=0 "
                        "fallbackPriorityAttempted=1 fallbackPriorityOk=0 fallbackPriorityError=0 "
                        "threadPriority=0 processPriorityClass=0 timer1ms=0 qpcFrequency=1000000000 "
                        "foreground=0\n"),
            2u);
}

TEST_F(CoreDiagnosticsTest, ReportsComeEveryHalfSecond) {
  test::LogCapture log;
  CoreDiagnosticsInputs in = In();
  in.deadlineLatenessUs = 300;
  now += 400 * kMs;
  in.nowNs = now;
  diag.periodic(in);  // too early
  now += 101 * kMs;
  in.nowNs = now;
  diag.periodic(in);
  EXPECT_EQ(Count(log.Finish(), "[DIAG] ENGINE_LATE_US"), 1u);
}

TEST_F(CoreDiagnosticsTest, LatenessFromTwoHundredFiftyOneMicroseconds) {
  test::LogCapture log;
  for (int64_t late : {-1, 250, 251, 4000}) {
    CoreDiagnosticsInputs in = In();
    in.deadlineLatenessUs = late;
    Report(in);
  }
  EXPECT_EQ(server.engineLateCount.load(), 2u);
  // The next second's summary takes the count.
  now += 1'000 * kMs;
  Report();
  EXPECT_EQ(server.engineLateCount.load(), 0u);
  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "[DIAG] ENGINE_LATE_US overByUs=251\n"), 1u);
  EXPECT_EQ(Count(text, "[DIAG] ENGINE_LATE_US overByUs=4000\n"), 1u);
  EXPECT_EQ(Count(text, "[DIAG] ENGINE_LATE_US overByUs=250\n"), 0u);
  EXPECT_EQ(Count(text, "[DIAG] ENGINE_LATE count=2\n"), 1u);
}

TEST_F(CoreDiagnosticsTest, ForegroundChangeAndGapAndUnderflowObservations) {
  test::LogCapture log;
  CoreDiagnosticsInputs in = In();
  diag.observePass(in);
  g_foreground = true;
  now += 50 * kMs;
  diag.sampleForeground(now);  // not yet: sampled every 100 ms
  EXPECT_FALSE(diag.foreground());
  now += 60 * kMs;
  diag.sampleForeground(now);
  EXPECT_TRUE(diag.foreground());

  server.underrunCount.store(3);
  server.underrunSnapshot.outputReadIndex.store(40);
  server.underrunSnapshot.outputWriteIndex.store(40);
  in.nowNs = now;
  diag.observePass(in);  // 110 ms after the previous pass
  Report(in);
  Report(in);  // each observation is reported once
  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "[DIAG] ForegroundState from=0 to=1\n"), 1u);
  EXPECT_EQ(Count(text, "[DIAG] CoreThreadGapInterval maxGapUs=110000 foreground=1 engineActive=1 "
                        "inDepthAtResume=0 outDepthAtResume=0 outUFAtResume=3 maxGapWait=none "
                        "maxGapWaitUs=0 maxGapWaits=0 maxGapCpuUs=0 maxGapSleptUs=0 maxGapWakeLateUs=0 maxGapMinorFaults=0 "
                        "maxGapMajorFaults=0 maxGapSwitches=0 maxGapPreemptions=0\n"),
            1u);
  EXPECT_EQ(Count(text, "[DIAG] CallbackOutputUnderflow seq=3 delta=3 observedAgeUs=-1 "
                        "coreGapUsAtObserve=110000 foreground=1 readCounter=40 writeCounter=40"),
            1u);
}

// A long gap names the wait it sat in: a scripted 80 ms wait on the structure lock inside a
// 100 ms gap, next to shorter waits in it and a longer one in a shorter gap of the same interval.
TEST_F(CoreDiagnosticsTest, LongGapNamesTheWaitItSatIn) {
  test::LogCapture log;
  SetCoreWaitThread(true);
  CoreDiagnosticsInputs in = In();
  diag.observePass(in);

  BeginCoreWait(CoreWait::kTrackMutex, now);
  EndCoreWait(now + 2 * kMs);
  BeginCoreWait(CoreWait::kStructureMutex, now + 10 * kMs);
  EndCoreWait(now + 90 * kMs);
  BeginCoreWait(CoreWait::kTimedActionMutex, now + 91 * kMs);
  EndCoreWait(now + 95 * kMs);
  now += 100 * kMs;
  server.underrunCount.store(2);
  in.nowNs = now;
  diag.observePass(in);  // the longest gap: 100 ms, of which 80 on the structure lock

  BeginCoreWait(CoreWait::kAudioConfigMutex, now);
  EndCoreWait(now + 40 * kMs);
  now += 50 * kMs;
  in.nowNs = now;
  diag.observePass(in);  // a shorter gap with a longer-than-usual wait of its own

  now += 10 * kMs;
  in.nowNs = now;
  diag.observePass(in);  // a gap without any wait
  Report(in);
  SetCoreWaitThread(false);

  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "maxGapUs=100000 "), 1u) << text;
  EXPECT_EQ(Count(text, "outUFAtResume=2 maxGapWait=structure maxGapWaitUs=80000 maxGapWaits=3 "), 1u) << text;
  EXPECT_EQ(Count(text, "coreGapUsAtObserve=100000 "), 1u) << text;
  EXPECT_EQ(Count(text, " waitAtObserve=structure waitUsAtObserve=80000\n"), 1u) << text;
  // The next interval starts without the wait.
  now += 10 * kMs;
  in.nowNs = now;
  test::LogCapture next;
  diag.observePass(in);
  Report(in);
  EXPECT_EQ(Count(next.Finish(), "maxGapWait=none maxGapWaitUs=0 maxGapWaits=0 "), 1u);
}

// A gap that no wait of the program's names says what the kernel counted for the thread in it:
// its CPU time beside the pacing's own sleep and how late it ran after that sleep's reason to end,
// the page faults it took and the times it left the CPU. Here 23 ms between two passes, of which
// 131 us on the CPU and 2 ms asleep in the pacing (woken 300 us late): the rest was spent blocked
// in the kernel, over 900 page faults.
TEST_F(CoreDiagnosticsTest, AGapSaysWhatTheKernelCountedForTheThreadInIt) {
  test::LogCapture log;
  CoreDiagnosticsInputs in = In();
  g_usage = ThreadUsage{5000, 40, 1, 100, 7};
  diag.observePass(in);
  g_usage = ThreadUsage{5131, 940, 1, 103, 7};
  now += 23 * kMs;
  in.nowNs = now;
  in.sleptNs = 2 * kMs;
  in.wakeLateNs = 300'000;
  diag.observePass(in);
  g_usage = ThreadUsage{5200, 941, 1, 104, 8};
  now += 5 * kMs;
  in.nowNs = now;
  in.sleptNs = 4 * kMs;
  diag.observePass(in);  // a shorter gap of its own
  Report(in);
  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "[DIAG] CoreThreadGapInterval maxGapUs=23000 "), 1u) << text;
  EXPECT_EQ(Count(text, " maxGapWait=none maxGapWaitUs=0 maxGapWaits=0 maxGapCpuUs=131 maxGapSleptUs=2000 "
                        "maxGapWakeLateUs=300 maxGapMinorFaults=900 maxGapMajorFaults=0 maxGapSwitches=3 "
                        "maxGapPreemptions=0\n"),
            1u)
      << text;
}

// Input blocks the callback dropped count against the takes only while one records, and the
// report says how many once.
TEST_F(CoreDiagnosticsTest, InputDroppedWhileATakeRecordsIsCountedAndLoggedOnce) {
  test::LogCapture log;
  server.overrunCountU64.store(7);  // dropped before the core thread ran: not this run's
  CoreDiagnosticsInputs in = In();
  diag.observePass(in);
  Track* take = AddTrack(0);
  take->isRecording.store(true);
  server.overrunCountU64.fetch_add(3);
  diag.observePass(in);
  take->isRecording.store(false);
  server.overrunCountU64.fetch_add(2);
  diag.observePass(in);
  EXPECT_EQ(server.recordInputLostBlocks.load(), 3u);
  Report(in);
  Report(in);
  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "[DIAG] RecordInputLost blocks=3 frames=1536 inDepth=0 outDepth=0\n"), 1u) << text;
  EXPECT_EQ(Count(text, "RecordInputLost"), 1u) << text;
}

// A session change ends the core's run before its next report: the input lost in that last
// interval, which the page is told of, is logged as the run ends, once, with the page's count.
TEST(CoreDiagnosticsRunTest, InputLostJustBeforeTheRunEndsIsLoggedWithThePagesCount) {
  test::CoreLoopRig rig;
  test::LogCapture log;
  rig.audio().init(48000, 256, 2, 2);
  rig.core().renderPacer_.setBlockRendererForTesting(&test::PushSilentOutputBlock);
  rig.setEngineRunning(true);
  rig.runPasses(1);
  rig.song().get_track_by_id(0)->isRecording.store(true);
  rig.audio().overrunCountU64.fetch_add(4);
  rig.runPasses(1);
  rig.song().get_track_by_id(0)->isRecording.store(false);
  ASSERT_EQ(rig.audio().recordInputLostBlocks.load(), 4u);

  rig.control().stop();
  rig.control().resumePreservingDeferredState();
  rig.runPasses(1);
  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "[DIAG] RecordInputLost blocks=4 frames=1024 "), 1u) << text;
  EXPECT_EQ(Count(text, "RecordInputLost"), 1u) << text;
}

TEST_F(CoreDiagnosticsTest, RingSummaryAndXrunsEverySecond) {
  test::LogCapture log;
  server.underrunCountU32.store(2);
  server.underrunCountU64.store(2);
  server.overrunCount.store(1);
  Report();
  // Within the same second nothing is summarised again.
  server.underrunCountU32.store(5);
  Report();
  EXPECT_EQ(server.underrunCountU32.load(), 5u);
  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "AUDIO RING inDepth=0/32 outDepth=0/32 inUF=0 inOF=0 outUF=2 outOF=0\n"), 1u);
  EXPECT_EQ(Count(text, "[DIAG] XRUN underrun=2 overrun=1 inDepth=0 outDepth=0\n"), 1u);
}

TEST_F(CoreDiagnosticsTest, SlowestBlockAndSceneChangesAreReportedOnceAndReset) {
  test::LogCapture log;
  timing.intervalCalls = 7;
  timing.slowest.durationUs = 900;
  timing.slowest.reason = 2;
  timing.slowest.trackId = 3;
  timing.sceneChangeCount = 1;
  timing.sceneChanges[0].sequence = 11;
  timing.sceneChanges[0].scene = 2;
  timing.sceneChangesDropped = 4;
  Report();
  Report();
  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "[DIAG] UpdateBuffersInterval calls=7 maxUs=900 source=scheduler "), 1u);
  EXPECT_EQ(Count(text, " culprit=(trackId=3 trackUs=0 trackBreakdown=(setup=0 layers=0 midi=0 "
                        "midiRoute=0 plugins=0 post=0) pluginTrackId=-1 pluginSlot=-1 pluginUs=0 "
                        "masterPluginSlot=-1 masterPluginUs=0)\n"),
            1u);
  EXPECT_EQ(Count(text, "[DIAG] SceneChangeTiming seq=11 scene=2 "), 1u);
  EXPECT_EQ(Count(text, "[DIAG] SceneChangeTiming dropped=4\n"), 1u);
  EXPECT_EQ(timing.intervalCalls, 0u);
}

}  // namespace
}  // namespace tw
