// The VST2 host's hand-offs between the block path and the editor and teardown paths (the
// plug-in never sees a processing call overlap effClose, or any call after it), and between the
// threads that send events and the block.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plugin_hosts/vst2/vst2_test_fixture.h"
#include "runtime/log.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace tw::test {
namespace {

using Vst2ConcurrencyTest = Vst2Fixture;

TEST_F(Vst2ConcurrencyTest, TeardownNeverClosesUnderARunningBlock) {
  fake_.c().processSleepMicros.store(50);
  for (int round = 0; round < 40; ++round) {
    auto p = make(48000, 64);
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::thread core([&] {
      Block block(2, 64);
      while (!stop.load()) {
        p->processChunk(block.in(), 2, 2, 64);
        p->sendNoteEvent(0, 60, true, 100.0f, 0);
        started.store(true);
      }
    });
    while (!started.load()) std::this_thread::yield();
    // Let the teardown land at a different point of the block each round.
    std::this_thread::sleep_for(std::chrono::microseconds(37 * (round % 7)));
    p->cleanup();
    stop.store(true);
    core.join();
    ASSERT_EQ(fake_.c().violations.load(), 0) << "round " << round;
    fake_.c().closed.store(false);
  }
}

TEST_F(Vst2ConcurrencyTest, TheTeardownWaitsBeyondItsBoundForALongBlock) {
  // The block is held until the teardown has waited past its 200 waits and said so, however
  // long those waits take on a busy machine: the teardown keeps waiting instead of closing
  // under it.
  fake_.c().holdProcess.store(true);
  auto p = make(48000, 64);
  std::atomic<bool> entered{false};
  std::thread core([&] {
    Block block(2, 64);
    entered.store(true);
    p->processChunk(block.in(), 2, 2, 64);
  });
  while (!entered.load() || !fake_.c().inProcess.load()) std::this_thread::yield();
  LogCapture log;
  std::thread teardown([&] { p->cleanup(); });
  const std::string waiting = "[VST2][CLEANUP] processing still running after 200 ms; waiting";
  for (int i = 0; i < 6000 && ReadFile(GetLogFilePath()).find(waiting) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fake_.c().closed.load()) << "closed under the running block";
  fake_.c().holdProcess.store(false);
  teardown.join();
  core.join();
  EXPECT_EQ(fake_.c().violations.load(), 0);
  EXPECT_TRUE(fake_.c().closed.load());
  EXPECT_NE(log.Finish().find(waiting), std::string::npos);
}

TEST_F(Vst2ConcurrencyTest, AnEditorAskingForTheTimeDuringBlocksGetsARecordOfItsOwn) {
  fake_.c().askTimeInProcess.store(true);
  auto p = make(48000, 64);
  std::atomic<bool> stop{false};
  std::thread core([&] {
    Block block(2, 64);
    while (!stop.load()) p->processChunk(block.in(), 2, 2, 64);
  });
  double lastSeen = -1.0;
  // Reads on until the block path has run a thousand blocks meanwhile.
  while (p->getSamplePosition() < 64 * 1000) {
    const auto* t = reinterpret_cast<const vst2::VstTimeInfo*>(fake_.callHost(vst2::audioMasterGetTime));
    ASSERT_NE(t, nullptr);
    // Block by block the position only grows, whichever record the block path fills meanwhile.
    EXPECT_GE(t->samplePos, lastSeen);
    EXPECT_EQ(t->sampleRate, 48000.0);
    lastSeen = t->samplePos;
  }
  stop.store(true);
  core.join();
}

// Senders on other threads and the block meet only in a lock-free ring: every event sent while
// blocks run reaches the plug-in once or is counted as dropped.
TEST_F(Vst2ConcurrencyTest, EventsSentFromOtherThreadsArriveOnceOrAreCountedAsDropped) {
  auto p = make(48000, 64);
  constexpr int kSenders = 2;
  constexpr int kPerSender = 20000;
  std::atomic<int> sendersDone{0};
  std::thread core([&] {
    Block block(2, 64);
    while (sendersDone.load() < kSenders) p->processChunk(block.in(), 2, 2, 64);
    p->processChunk(block.in(), 2, 2, 64);  // what the last sends left
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&p, &sendersDone, s] {
      for (int i = 0; i < kPerSender; ++i) p->sendNoteEvent(s, i % 128, i % 2 == 0, 90.0f, 0);
      sendersDone.fetch_add(1);
    });
  }
  for (std::thread& sender : senders) sender.join();
  core.join();
  EXPECT_EQ(fake_.c().midiEventsReceived.load() + p->droppedEventCount(), kSenders * kPerSender);
  EXPECT_GT(fake_.c().midiEventsReceived.load(), 0);
}

}  // namespace
}  // namespace tw::test
