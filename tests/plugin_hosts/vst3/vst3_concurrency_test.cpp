// Blocks on the core thread against state loads (with their warm-up) and the teardown on the UI
// thread: the plug-in never sees two process calls at once, nor any call after terminate.
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "plugin_hosts/vst3/vst3_test_fixture.h"

namespace tw::test {
namespace {

using Vst3RaceTest = Vst3Fixture;

TEST_F(Vst3RaceTest, BlocksStateLoadsAndTeardownNeverOverlap) {
  c().inputChannels = 0;  // an instrument: every state load warms it up
  c().processSleepMicros = 20;
  auto plugin = make(48000, 64);
  ASSERT_TRUE(plugin->isInstrument());
  Vst3Plugin* p = plugin.get();

  std::string state;
  ASSERT_TRUE(p->CaptureProjectSnapshotBytes(state));
  const std::string path = (dir_.path() / "state.fxb").string();
  std::ofstream(path, std::ios::binary) << state;

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread core([&] {
    StereoBlock block(64);
    int i = 0;
    while (!stop.load()) {
      p->processChunk(block.in(), 2, 2, 64);
      if (++i % 7 == 0) p->sendNoteEvent(0, 60, i % 2 == 0, 0.8f, 0);
      if (i % 50 == 0) p->transportPlay();
      blocks.fetch_add(1);
    }
  });
  while (blocks.load() < 20) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) p->LoadChunk(path.c_str());
  p->cleanup();
  const int after = blocks.load();
  while (blocks.load() < after + 20) std::this_thread::yield();
  stop.store(true);
  core.join();

  EXPECT_EQ(c().overlappingProcess.load(), 0);
  EXPECT_EQ(c().callsAfterTerminate.load(), 0);
  EXPECT_EQ(c().terminated.load(), 1);
  EXPECT_GT(c().processCalls.load(), 20);
}

TEST_F(Vst3RaceTest, TransportAndAllNotesOffFromAnotherThreadNeverRunBesideABlock) {
  c().processSleepMicros = 20;
  auto plugin = make(48000, 64);
  Vst3Plugin* p = plugin.get();
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread core([&] {
    StereoBlock block(64);
    int i = 0;
    while (!stop.load()) {
      p->sendNoteEvent(i % 16, 60 + i % 12, true, 0.8f, 0);
      p->processChunk(block.in(), 2, 2, 64);
      ++i;
      blocks.fetch_add(1);
    }
  });
  // Another thread stops and starts the transport and releases notes.
  for (int i = 0; i < 300; ++i) {
    const int seen = blocks.load();
    while (blocks.load() == seen) std::this_thread::yield();
    switch (i % 4) {
      case 0: p->transportStop(); break;
      case 1: p->transportPlay(); break;
      case 2: p->sendAllNotesOff(); break;
      default: p->sendControlChange(i % 16, 123, 0, 0); break;
    }
  }
  const int after = blocks.load();
  while (blocks.load() < after + 20) std::this_thread::yield();
  stop.store(true);
  core.join();
  EXPECT_EQ(c().overlappingProcess.load(), 0);
  EXPECT_GT(c().totalNoteOffs, 0);
}

// The slot's start and stop and the plug-in's restarts, asked for from the UI thread beside
// running blocks, are carried out by the blocks: never beside a process call, and no process
// call while processing is off.
TEST_F(Vst3RaceTest, StartStopAndRestartsFromAnotherThreadAreCarriedOutBetweenBlocks) {
  c().processSleepMicros = 20;
  auto plugin = make(48000, 64);
  Vst3Plugin* p = plugin.get();
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread core([&] {
    StereoBlock block(64);
    int i = 0;
    while (!stop.load()) {
      p->sendNoteEvent(0, 60 + i % 12, i % 2 == 0, 0.8f, 0);
      p->processChunk(block.in(), 2, 2, 64);
      ++i;
      blocks.fetch_add(1);
    }
  });
  for (int i = 0; i < 400; ++i) {
    const int seen = blocks.load();
    while (blocks.load() == seen) std::this_thread::yield();
    switch (i % 4) {
      case 0: p->stopProcessing(); break;
      case 1: p->startProcessing(); break;
      case 2: p->setParameter(2, (i % 8) / 8.0); break;  // the latency parameter: a restart
      default: Vst3PluginTestAccess::handler(*p)->restartComponent(vst3::kIoChanged); break;
    }
  }
  const int after = blocks.load();
  while (blocks.load() < after + 20) std::this_thread::yield();
  stop.store(true);
  core.join();
  EXPECT_EQ(c().stateViolations.load(), 0);
  EXPECT_EQ(c().overlappingProcess.load(), 0);
  EXPECT_GT(c().setActiveCalls, 100);
  EXPECT_FALSE(p->isLatencyRefreshPending());
}

}  // namespace
}  // namespace tw::test
