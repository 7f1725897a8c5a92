/*
 * Checks the log from the prefix of a line to the text on disk. A LogLine commits its text to a
 * ring as it is destroyed, StartLogWriter starts the writer that moves the ring into a fresh file,
 * and StopLogWriter returns once the waiting lines are written, so the tests read the file only
 * after a stop. The ring, the enabled flag, the level and the test hooks outlive a single test,
 * which is why the fixture sets them again before each one.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_files.h"

namespace tw {
namespace {

using test::ReadFile;
using test::SplitLines;

// Every test starts with logging on, an empty ring and a log file in its own per-user folder.
class LoggerTest : public ::testing::Test {
 protected:
  // The folder is redirected before the writer first starts, so that lines left by earlier tests
  // drain into this test's own file. The next StartLogWriter truncates that file, and the
  // leftovers never reach the checks.
  void SetUp() override {
    env_ = std::make_unique<test::ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    SetLogWriterStallForTesting(false);
    SetLogWriterStartHookForTesting(nullptr);
    StartLogWriter();
    StopLogWriter();  // drains whatever earlier tests left in the ring
    ExchangeDiagnosticLoggingEnabled(true);
    SetDiagnosticLogLevel(3);
  }
  void TearDown() override {
    SetLogWriterStallForTesting(false);
    SetLogWriterStartHookForTesting(nullptr);
    StopLogWriter();
    ExchangeDiagnosticLoggingEnabled(false);
  }
  std::string LogText() { return ReadFile(GetLogFilePath()); }

  // Members are destroyed in reverse order, so `env_` goes first and the folder object outlives
  // the variable that points to it.
  test::ScopedTempDir dir_;
  std::unique_ptr<test::ScopedEnv> env_;
};

// Levels outside 1 to 3 get the tag LOG, and a null function name is printed as "?". A LogLine
// built directly passes no level gate: the level 4 line is written although the level is set to 3.
TEST_F(LoggerTest, LinePrefixHasTimeLevelFunctionAndLine) {
  struct Case {
    int level;
    const char* function;
    const char* expectedTagAndSite;
  };
  const Case cases[] = {
      {1, "Alpha", "[INFO] [Alpha:11]: "},   {2, "Beta", "[DETAIL] [Beta:11]: "},
      {3, "Gamma", "[VERBOSE] [Gamma:11]: "}, {0, "Delta", "[LOG] [Delta:11]: "},
      {4, "Eps", "[LOG] [Eps:11]: "},         {1, nullptr, "[INFO] [?:11]: "},
  };
  ASSERT_TRUE(StartLogWriter());
  // Each temporary is committed at the end of its statement, so the lines reach the file in the
  // order of `cases` and can be compared by index.
  for (const auto& c : cases) LogLine(c.level, c.function, 11).stream() << "message\n";
  StopLogWriter();
  auto lines = SplitLines(LogText());
  ASSERT_EQ(lines.size(), std::size(cases));
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} .*message$)");
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], stamp)) << lines[i];
    EXPECT_NE(lines[i].find(cases[i].expectedTagAndSite), std::string::npos) << lines[i];
  }
}

// The 600 characters alone overrun the line's buffer, so the newline streamed after them is lost
// and the log has to supply the last byte itself. Without it "next" would run on from the first
// line and the split would give one line.
TEST_F(LoggerTest, LongLineIsCutButKeepsItsLineEnd) {
  ASSERT_TRUE(StartLogWriter());
  { LogLine(1, "F", 1).stream() << std::string(600, 'x') << '\n'; }
  { LogLine(1, "F", 2).stream() << "next\n"; }
  StopLogWriter();
  auto lines = SplitLines(LogText());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 510u);  // 511 bytes kept, the last one being the newline
  EXPECT_NE(lines[1].find("next"), std::string::npos);
}

TEST_F(LoggerTest, EmptyTextStoresNothing) {
  // No writer runs here, so the count changes only through what this test commits.
  EXPECT_EQ(PendingLogLineCount(), 0u);
  // A line whose stream was rewound to its start before commit is not stored.
  {
    LogLine line(1, "F", 1);
    line.stream() << "dropped";
    // The commit goes by the write position, not by the bytes written before it.
    line.stream().seekp(0);
  }
  EXPECT_EQ(PendingLogLineCount(), 0u);
}

TEST_F(LoggerTest, FullRingDropsTheNextLineAndKeepsTheWaitingOnes) {
  for (int i = 0; i < 8192; ++i) LogLine(1, "Fill", 1).stream() << "line " << i << '\n';
  EXPECT_EQ(PendingLogLineCount(), 8191u);
  ASSERT_TRUE(StartLogWriter());
  StopLogWriter();
  auto lines = SplitLines(LogText());
  ASSERT_EQ(lines.size(), 8191u);
  EXPECT_NE(lines.front().find("line 0"), std::string::npos);
  EXPECT_NE(lines.back().find("line 8190"), std::string::npos);
}

TEST_F(LoggerTest, SwitchingOffWritesEveryWaitingLine) {
  ASSERT_TRUE(StartLogWriter());
  SetLogWriterStallForTesting(true);
  for (int i = 0; i < 100; ++i) LogLine(1, "F", 1).stream() << "waiting " << i << '\n';
  // The stall is still on at this point, and the stop must write all 100 lines regardless.
  StopLogWriter();
  EXPECT_EQ(SplitLines(LogText()).size(), 100u);
  EXPECT_EQ(PendingLogLineCount(), 0u);
}

TEST_F(LoggerTest, RestartTruncatesAndWritesLinesCommittedWhileStopped) {
  ASSERT_TRUE(StartLogWriter());
  LogLine(1, "F", 1).stream() << "first session\n";
  StopLogWriter();
  // The ring outlives the writer: this line waits for the next start, which truncates the first
  // session's text and then writes it ahead of the second session's.
  LogLine(1, "F", 2).stream() << "while stopped\n";
  ASSERT_TRUE(StartLogWriter());
  LogLine(1, "F", 3).stream() << "second session\n";
  StopLogWriter();
  auto lines = SplitLines(LogText());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("while stopped"), std::string::npos);
  EXPECT_NE(lines[1].find("second session"), std::string::npos);
}

// Polls `done` every millisecond for at most ten seconds; a liveness bound, not a speed check.
template <class Done>
bool LogWriterEventually(Done done) {
  for (int i = 0; i < 10'000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop ends on success and on running out of tries alike, so the condition is asked once
  // more. It should be one that stays true once reached.
  return done();
}

TEST_F(LoggerTest, ASleepingWriterIsWokenByTheNextLineAndTakesIt) {
  ASSERT_TRUE(StartLogWriter());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round waits for the sleep first, as a line committed to a writer still awake would not
    // test the wake-up.
    ASSERT_TRUE(LogWriterEventually([] { return IsLogWriterAsleepForTesting(); }));
    LogLine(1, "F", 1).stream() << "after sleep " << round << '\n';
    // Nothing but the line itself can wake the writer now.
    EXPECT_TRUE(LogWriterEventually([] { return PendingLogLineCount() == 0; }));
  }
  StopLogWriter();
  EXPECT_EQ(SplitLines(LogText()).size(), 3u);
  EXPECT_NE(LogText().find("after sleep 2"), std::string::npos);
}

TEST_F(LoggerTest, FailedWriterStartFallsBackToOffAndCanStartAgain) {
  StopLogWriter();
  // This is the error std::thread reports when the system refuses a new thread. StartLogWriter
  // must catch it and return false.
  SetLogWriterStartHookForTesting([] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  EXPECT_FALSE(StartLogWriter());
  EXPECT_FALSE(IsLogWriterRunning());
  // SetUp switched logging on, so the failed start itself must have cleared the flag.
  EXPECT_FALSE(IsDiagnosticLoggingEnabled());

  SetLogWriterStartHookForTesting(nullptr);
  EXPECT_FALSE(ExchangeDiagnosticLoggingEnabled(true));  // the switch-on is seen as a change again
  EXPECT_TRUE(StartLogWriter());
  EXPECT_TRUE(IsLogWriterRunning());
  LogLine(1, "F", 1).stream() << "after restart\n";
  StopLogWriter();
  EXPECT_NE(LogText().find("after restart"), std::string::npos);
}

TEST_F(LoggerTest, GatesFollowTheEnabledFlagAndTheClampedLevel) {
  struct Case {
    int stored;
    int effective;
  };
  for (const Case& c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{7, 3}}) {
    SetDiagnosticLogLevel(c.stored);
    EXPECT_EQ(GetDiagnosticLogLevel(), c.effective) << c.stored;
    EXPECT_EQ(IsLogLevelEnabled(2), c.effective >= 2);
    EXPECT_EQ(IsVerboseLogEnabled(1), c.effective >= 3);
  }
  // The last case left the effective level at 3 and logging is on, so only the argument 0 can make
  // this false.
  EXPECT_FALSE(IsVerboseLogEnabled(0));
  ExchangeDiagnosticLoggingEnabled(false);
  EXPECT_FALSE(IsLogLevelEnabled(1));
  int built = 0;
  // The comma expression counts each time the operand is evaluated. With logging off the macro
  // must skip the whole stream expression, so `built` stays 0.
  TW_LOG(1, 1) << (++built, "never built\n");
  EXPECT_EQ(built, 0);
}

TEST_F(LoggerTest, LogFilePathFallsBackToTheWorkingFolder) {
  EXPECT_EQ(GetLogFilePath(), (dir_.path() / "Tarnwick" / "tarnwick_log.txt").string());
  test::ScopedEnv noLocal("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv noHome("HOME", std::nullopt);
  // With none of the three variables set, the result is a bare file name, relative to the working
  // folder.
  EXPECT_EQ(GetLogFilePath(), "tarnwick_log.txt");
}

}  // namespace
}  // namespace tw
