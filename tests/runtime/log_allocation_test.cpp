// A log line on the core thread allocates nothing: the text is built in the line's own buffer,
// the time is formatted without the C library's local-time lock, and the commit copies into the
// ring, whose pages the writer backed as it started, so that no line takes a page fault.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "runtime/core_wait.h"
#include "runtime/log.h"
#include "support/allocation_counter.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace tw {
namespace {

TEST(LogAllocationTest, CoreThreadLineAllocatesNothingAndKeepsTheLocalTime) {
  test::ScopedTempDir dir;
  test::ScopedEnv appData("LOCALAPPDATA", dir.path().string());
  // A zone half an hour off any whole-hour zone, so that a time formatted without the local
  // offset shows. The C library reads TZ again only when asked, here and after the test.
  struct ZoneReread {
    ~ZoneReread() { tzset(); }
  } rereadAfterwards;
  test::ScopedEnv zone("TZ", "TWT-5:30");
  tzset();
  StartLogWriter();
  StopLogWriter();  // drains whatever earlier tests left in the ring
  ExchangeDiagnosticLoggingEnabled(true);
  SetDiagnosticLogLevel(3);
  // A line from another thread first, as the program's start-up logs long before the core
  // thread runs: it finds the local time's offset.
  LogLine(1, "Ui", 1).stream() << "ui line\n";
  int counted = -1;
  std::thread core([&] {
    SetCoreWaitThread(true);
    const std::string outside(600, 'x');  // made before the count starts
    gCountedAllocations.store(0);
    tCountAllocations = true;
    TW_LOG(1, 1) << "[DIAG] CoreLine int=" << 42 << " neg=" << -7 << " double=" << 1.5 << " text=" << "abc"
                 << " flag=" << true << '\n';
    TW_LOG(1, 1) << outside << '\n';  // cut at 511 bytes
    tCountAllocations = false;
    counted = gCountedAllocations.load();
    SetCoreWaitThread(false);
  });
  core.join();
  ASSERT_TRUE(StartLogWriter());
  StopLogWriter();
  ExchangeDiagnosticLoggingEnabled(false);
  EXPECT_EQ(counted, 0);
  const auto lines = test::SplitLines(test::ReadFile(GetLogFilePath()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("[DIAG] CoreLine int=42 neg=-7 double=1.5 text=abc flag=1"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].size(), 510u);
  // The core thread's time is the same local time as the other thread's, within a minute.
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2})\.\d{3} .*)");
  auto secondOfDay = [&](const std::string& line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
    return m.empty() ? 0 : std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
  };
  const int apart = (secondOfDay(lines[1]) - secondOfDay(lines[0]) + 86400) % 86400;
  EXPECT_LT(apart, 60);
}

// The writer backs the line ring as it starts: a thread that then writes a ring's length of lines
// takes no page fault for them, where an unbacked ring costs one for each new page, a wait in the
// kernel on the core thread. Its own suite, so that it runs in a process whose ring no line has
// touched before.
TEST(LogRingBackingTest, LinesWrittenOnceTheWriterRunsTakeNoPageFault) {
  test::ScopedTempDir dir;
  test::ScopedEnv appData("LOCALAPPDATA", dir.path().string());
  ExchangeDiagnosticLoggingEnabled(true);
  SetDiagnosticLogLevel(3);
  ASSERT_TRUE(StartLogWriter());
  LogLine(1, "Ui", 1).stream() << "first line\n";
  for (int i = 0; i < 5000 && PendingLogLineCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(PendingLogLineCount(), 0u) << "the writer did not start";
  long faults = -1;
  std::thread producer([&] {
    const std::string text(100, 'x');
    auto minorFaults = [] {
      rusage usage{};
      getrusage(RUSAGE_THREAD, &usage);
      return usage.ru_minflt;
    };
    LogLine(1, "Producer", 1).stream() << text << '\n';  // the thread's own first use is not counted
    const long before = minorFaults();
    for (int i = 0; i < 8192; ++i) {
      LogLine(1, "Producer", 2).stream() << text << '\n';
      // Every line gets its entry: the writer is let drain rather than lines dropped.
      while (PendingLogLineCount() > 4096) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    faults = minorFaults() - before;
  });
  producer.join();
  StopLogWriter();
  ExchangeDiagnosticLoggingEnabled(false);
  SetDiagnosticLogLevel(1);
  EXPECT_LT(faults, 16) << "page faults while writing a ring's length of lines";
}

}  // namespace
}  // namespace tw
