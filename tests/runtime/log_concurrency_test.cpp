#include "runtime/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core_wait.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

class LoggerConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<test::ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    StartLogWriter();
    StopLogWriter();  // drains whatever earlier tests left in the ring
    ExchangeDiagnosticLoggingEnabled(true);
    SetDiagnosticLogLevel(3);
  }
  void TearDown() override {
    StopLogWriter();
    ExchangeDiagnosticLoggingEnabled(false);
  }
  std::vector<std::string> LogLines() {
    std::ifstream in(GetLogFilePath(), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  test::ScopedTempDir dir_;
  std::unique_ptr<test::ScopedEnv> env_;
};

TEST_F(LoggerConcurrencyTest, ManyProducersNeverTearOrDuplicateLines) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 1500;  // all fit in the ring even if the writer falls behind
  ASSERT_TRUE(StartLogWriter());
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) {
        LogLine(1, "Producer", 1).stream() << "T" << t << " N" << i << ' ' << std::string(40 + (i % 50), 'a' + t)
                                           << " end\n";
      }
    });
  }
  for (auto& p : producers) p.join();
  StopLogWriter();
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  const std::regex whole(R"(.*\]: T(\d) N(\d+) ([a-d]+) end$)");
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    int t = std::stoi(m[1]);
    int n = std::stoi(m[2]);
    EXPECT_EQ(m[3].length(), static_cast<size_t>(40 + (n % 50)));
    EXPECT_TRUE(seen.insert({t, n}).second) << "duplicate " << line;
  }
}

// Producers log in short bursts with pauses between, so the writer keeps falling asleep and
// being woken while lines arrive: every line is taken without a stop to force a final drain.
TEST_F(LoggerConcurrencyTest, BurstsAroundTheWritersSleepAreAllTakenWithoutAStop) {
  constexpr int kThreads = 3;
  constexpr int kBursts = 150;
  ASSERT_TRUE(StartLogWriter());
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t] {
      for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i <= (b + t) % 3; ++i) LogLine(1, "Burst", 1).stream() << "T" << t << " B" << b << '\n';
        std::this_thread::sleep_for(std::chrono::microseconds(100 * ((b * 7 + t) % 5)));
      }
    });
  }
  for (auto& p : producers) p.join();
  for (int i = 0; i < 10'000 && PendingLogLineCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(PendingLogLineCount(), 0u);
  StopLogWriter();
  size_t expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int b = 0; b < kBursts; ++b) expected += static_cast<size_t>((b + t) % 3 + 1);
  }
  EXPECT_EQ(LogLines().size(), expected);
}

// A producer stalled between claiming its entry and finishing it keeps no other producer
// waiting: the core thread's line is stored at once, and both lines reach the file in the
// order they were claimed once the stalled one goes on.
std::atomic<bool> g_stalledProducerWaits{false};
std::atomic<bool> g_stallRelease{false};
thread_local bool t_stallHere = false;
void StallMarkedProducer() {
  if (!t_stallHere) return;
  g_stalledProducerWaits.store(true);
  while (!g_stallRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(LoggerConcurrencyTest, ProducerStalledInItsLineHoldsUpNoOtherProducer) {
  ASSERT_TRUE(StartLogWriter());
  g_stalledProducerWaits = false;
  g_stallRelease = false;
  SetLogCommitHookForTesting(&StallMarkedProducer);
  std::thread stalled([] {
    t_stallHere = true;
    LogLine(1, "Stalled", 1).stream() << "stalled line\n";
  });
  while (!g_stalledProducerWaits.load()) std::this_thread::yield();
  std::atomic<bool> committed{false};
  std::thread core([&] {
    SetCoreWaitThread(true);
    LogLine(1, "Core", 2).stream() << "core line\n";
    committed = true;
  });
  // A liveness bound, not a speed check: the core line needs no other thread to go on.
  for (int i = 0; i < 10'000 && !committed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool committedWhileStalled = committed.load();
  EXPECT_EQ(PendingLogLineCount(), 2u);
  g_stallRelease = true;
  stalled.join();
  core.join();
  SetLogCommitHookForTesting(nullptr);
  StopLogWriter();
  EXPECT_TRUE(committedWhileStalled);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("stalled line"), std::string::npos);
  EXPECT_NE(lines[1].find("core line"), std::string::npos);
}

}  // namespace
}  // namespace tw
