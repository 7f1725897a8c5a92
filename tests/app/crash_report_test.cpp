/*
 * Makes child processes crash, hang or receive termination signals, then judges them by exit
 * status, stderr text and the report left on disk. A child typically prepares reporting, swaps in
 * an emergency-stop function, installs the app handlers and triggers the event. The parent cannot
 * see the child's memory, so the helpers write short lines to stderr and the reports go to a
 * temporary per-user folder that both share. The chosen stop function sets the scenario: return,
 * fault again, hang, or let a second thread fault. The last tests call the time, text and file
 * functions directly, without a crash.
 */
#include "app/crash_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "app/my_app.h"
#include "engine/audio_server.h"
#include "platform/message_box.h"
#include "support/fake_port_audio.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

using test::ExecutablePath;
using test::ReadFile;
using test::SplitLines;

// With the error_code overload a missing folder gives an empty list, so a test can check for "no
// report" where the folder was not created. The order is unspecified; callers use element 0 after
// asserting that there is exactly one.
std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  return files;
}

// Splits the time because the nanosecond part must stay below one second: 1500 ms becomes 1 s and
// 500,000,000 ns. A signal can end the sleep early, and the rest is not made up.
void SleepMs(long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  ::nanosleep(&ts, nullptr);
}

// Calls write directly because it may be used in a signal handler and has no buffer that would be
// lost when the child ends through _exit or a signal. The odd cast discards a result the compiler
// may insist on.
void Say(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

// Emergency-stop targets of the child processes; they report through stderr, which the
// death-test assertions match.
void StopSays() { Say("emergency stop ran\n"); }
// Speaks first, so the parent can tell that the stop was reached. SIGBUS differs from the SIGSEGV
// that started the crash, so the code in the report shows which of the two was written.
void StopFaultsAgain() {
  Say("emergency stop ran\n");
  ::raise(SIGBUS);
}
// pause returns after a handled signal, hence the loop: this function gives control back to
// nobody.
void StopHangs() {
  Say("emergency stop hangs\n");
  for (;;) ::pause();
}
// Lets the stop function release the thread that waits to fault.
std::atomic<bool> secondThreadGo{false};
// Releases the other thread while the first crash is still being handled, then waits 100 ms so
// that its fault falls inside that handling and not after the process has ended.
void StopWhileAnotherThreadFaults() {
  Say("emergency stop ran\n");
  secondThreadGo.store(true);
  SleepMs(100);
}

// Atomic because the request may be counted outside the thread that polls it. A child gets a copy
// at fork, and the parent does not change its own, so each child starts from 0.
std::atomic<int> quitRequests{0};
// Says so before counting: the test's thread waits on the count and then writes its own line.
void CountQuitRequest() {
  Say("quit requested\n");
  quitRequests.fetch_add(1);
}

// A real access fault: a store into a page mapped without any access right (a null store
// would be stopped by the undefined-behaviour checks before it faults).
__attribute__((noinline)) void WriteToProtectedPage() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The inner volatile keeps the store from being removed. The outer one makes the compiler reload
  // the pointer, so it cannot reason about where the address came from.
  volatile int* volatile target = static_cast<volatile int*>(page);
  *target = 1;
}

// Called in the children that crash, so that they leave no core files behind. A limit set there
// does not affect the parent.
void NoCoreDumps() {
  struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

// Each crash runs in a forked child process (the fast death-test style, so that the child sees
// this fixture's per-user folder); the parent then looks at what the child left behind.
class CrashReportProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    // Set before any child is forked, so each child inherits it and writes where the parent will
    // look.
    env_ = std::make_unique<test::ScopedEnv>("LOCALAPPDATA", dir_.path().string());
  }
  fs::path ReportFolder() const { return dir_.path() / "Tarnwick" / "CrashReports"; }

  test::ScopedTempDir dir_;
  std::unique_ptr<test::ScopedEnv> env_;
};

// The code line is the complete third line of the report. The fault is a plain function pointer,
// so a lambda given here cannot capture anything.
struct FaultCase {
  const char* name;
  int signal;
  const char* codeLine;
  void (*fault)();
};

class CrashReportFaultTest : public CrashReportProcessTest,
                             public ::testing::WithParamInterface<FaultCase> {};

// The braces run in the child; what follows runs in the parent. The expected text spans two
// messages, which fixes their order: the report is announced before the audio stop runs.
TEST_P(CrashReportFaultTest, WritesOneReportStopsAudioAndExitsWithCode1) {
  const FaultCase& c = GetParam();
  EXPECT_EXIT(
      {
        NoCoreDumps();
        PrepareCrashReporting();
        SetEmergencyStopFunctionForTesting(StopSays);
        InstallAppCrashHandlers(nullptr, nullptr);
        c.fault();
      },
      ::testing::ExitedWithCode(1),
      "Unhandled native exception; see Tarnwick CrashReports\\.\nemergency stop ran");

  const auto files = FilesIn(ReportFolder());
  ASSERT_EQ(files.size(), 1u);
  const fs::path report = files[0];
  EXPECT_EQ(report.extension(), ".txt");
  // The version macro is a string literal, so the compiler joins it with its neighbours into one
  // prefix.
  EXPECT_TRUE(report.filename().string().starts_with("Tarnwick_" TARNWICK_VERSION_TEXT "_"));
  const auto lines = SplitLines(ReadFile(report));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Tarnwick native exception report");
  EXPECT_EQ(lines[1], "Version: " TARNWICK_VERSION_TEXT);
  EXPECT_EQ(lines[2], c.codeLine);
  EXPECT_TRUE(lines[3].starts_with("Fault address: 0x")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("Faulting module: /")) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("Process ID: ")) << lines[5];
  EXPECT_TRUE(lines[6].starts_with("Thread ID: ")) << lines[6];
  EXPECT_EQ(lines[7], "Minidump: unavailable");
  EXPECT_EQ(lines[8], "Note: minidumps may include private data from process memory.");
  // The name ends in the process and thread ids of the report's lines.
  const std::string suffix = "_" + lines[5].substr(12) + "_" + lines[6].substr(11) + ".txt";
  // The offsets 12 and 11 are the lengths of "Process ID: " and "Thread ID: ". Ids 4242 and 4243
  // would give the ending "_4242_4243.txt".
  EXPECT_TRUE(report.filename().string().ends_with(suffix)) << report;
}

// The exception code is the signal number in eight hexadecimal digits, so SIGSEGV, 11 on Linux,
// becomes 0x0000000B. The final lambda supplies the test name suffix, which GoogleTest requires to
// be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Signals, CrashReportFaultTest,
    ::testing::Values(FaultCase{"Segv", SIGSEGV, "Exception code: 0x0000000B", WriteToProtectedPage},
                      FaultCase{"Abort", SIGABRT, "Exception code: 0x00000006", [] { std::abort(); }},
                      FaultCase{"Ill", SIGILL, "Exception code: 0x00000004", [] { ::raise(SIGILL); }},
                      FaultCase{"Fpe", SIGFPE, "Exception code: 0x00000008", [] { ::raise(SIGFPE); }},
                      FaultCase{"Bus", SIGBUS, "Exception code: 0x00000007", [] { ::raise(SIGBUS); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the real store rather than raise, because raise would put the faulting instruction inside
// the C library. The store lies in this test's own executable, so the exact path can be expected.
TEST_F(CrashReportProcessTest, FaultInOurCodeNamesTheExecutableAsModule) {
  EXPECT_EXIT(
      {
        NoCoreDumps();
        PrepareCrashReporting();
        InstallAppCrashHandlers(nullptr, nullptr);
        WriteToProtectedPage();
      },
      ::testing::ExitedWithCode(1), "");
  const auto files = FilesIn(ReportFolder());
  ASSERT_EQ(files.size(), 1u);
  const auto lines = SplitLines(ReadFile(files[0]));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4], "Faulting module: " + ExecutablePath());
}

// The crash begins as SIGSEGV and the stop function adds a SIGBUS. One file with code 0x0000000B
// shows that the second fault neither replaced the first report nor added another, and the exit
// code is still 1.
TEST_F(CrashReportProcessTest, FaultDuringEmergencyStopWritesNoSecondReport) {
  EXPECT_EXIT(
      {
        NoCoreDumps();
        PrepareCrashReporting();
        SetEmergencyStopFunctionForTesting(StopFaultsAgain);
        InstallAppCrashHandlers(nullptr, nullptr);
        WriteToProtectedPage();
      },
      ::testing::ExitedWithCode(1), "emergency stop ran");
  const auto files = FilesIn(ReportFolder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(files[0]).find("Exception code: 0x0000000B"), std::string::npos);
}

// The second thread is started before the crash and polls until the stop function releases it. It
// is detached because the process ends without anyone joining it. The surviving report must carry
// the first thread's 0x0000000B, not the 0x00000008 of SIGFPE.
TEST_F(CrashReportProcessTest, SecondThreadFaultingMeanwhileWritesNoSecondReport) {
  EXPECT_EXIT(
      {
        NoCoreDumps();
        PrepareCrashReporting();
        SetEmergencyStopFunctionForTesting(StopWhileAnotherThreadFaults);
        InstallAppCrashHandlers(nullptr, nullptr);
        std::thread other([] {
          while (!secondThreadGo.load()) SleepMs(1);
          ::raise(SIGFPE);
        });
        other.detach();
        WriteToProtectedPage();
      },
      ::testing::ExitedWithCode(1), "emergency stop ran");
  const auto files = FilesIn(ReportFolder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(files[0]).find("Exception code: 0x0000000B"), std::string::npos);
}

// With preparation alone, the report is written and the signal then takes its normal effect: the
// child is killed by SIGSEGV, where the installed app handlers would have made it exit with 1.
TEST_F(CrashReportProcessTest, BeforeAppHandlersTheReportIsFollowedBySystemHandling) {
  EXPECT_EXIT(
      {
        NoCoreDumps();
        PrepareCrashReporting();
        WriteToProtectedPage();
      },
      ::testing::KilledBySignal(SIGSEGV), "Unhandled native exception");
  EXPECT_EQ(FilesIn(ReportFolder()).size(), 1u);
}

// The stop function does not return, so exit code 1 can come from nothing but the deadline. The
// one report shows that it had been written by then.
TEST_F(CrashReportProcessTest, HungEmergencyStopIsEndedByTheDeadline) {
  EXPECT_EXIT(
      {
        NoCoreDumps();
        PrepareCrashReporting();
        SetEmergencyStopFunctionForTesting(StopHangs);
        InstallAppCrashHandlers(nullptr, nullptr);
        ::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "emergency stop hangs");
  EXPECT_EQ(FilesIn(ReportFolder()).size(), 1u);
}

// The order is the reverse of the signal cases: the stop speaks first and the report follows from
// the abort. Exactly one report must result although two handlers take part.
TEST_F(CrashReportProcessTest, TerminateHandlerStopsAudioThenAborts) {
  EXPECT_EXIT(
      {
        NoCoreDumps();
        PrepareCrashReporting();
        SetEmergencyStopFunctionForTesting(StopSays);
        InstallAppCrashHandlers(nullptr, nullptr);
        std::terminate();
      },
      ::testing::ExitedWithCode(1), "emergency stop ran\n.*Unhandled native exception");
  EXPECT_EQ(FilesIn(ReportFolder()).size(), 1u);
}

// Calls both entry points, the hook and the direct function. The anchors make the pattern cover
// the whole of stderr, so a second "emergency stop ran" would fail the match. Nothing crashes
// here, so reporting is not prepared.
TEST_F(CrashReportProcessTest, EmergencyStopRunsOnce) {
  EXPECT_EXIT(
      {
        SetEmergencyStopFunctionForTesting(StopSays);
        InstallAppCrashHandlers(nullptr, nullptr);
        EmergencyStopAudioHook();
        EmergencyStopAudio();
        Say("after stops\n");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "^emergency stop ran\nafter stops\n$");
}

// No replacement stop function is set, so the real one acts on the server given to the installer.
// The fake's counters must show one stop, one close and no open stream. If the stream had not
// started, the extra "no stream" line would break the anchored match.
TEST_F(CrashReportProcessTest, EmergencyStopStopsAndClosesTheEnginesStream) {
  EXPECT_EXIT(
      {
        test::FakePortAudio fake;
        test::ScopedFakePortAudio installed(fake);
        fake.setHostApis({{"ALSA", paALSA}});
        fake.setDevices({{"out", 0, 0, 2, 48000.0, 0.005, 0.008}}, paNoDevice, 0);
        AudioServer server;
        if (server.start_audio(1) != paNoError || !fake.streamStarted()) Say("no stream\n");
        InstallAppCrashHandlers(&server, nullptr);
        EmergencyStopAudio();
        const std::string result = "stops=" + std::to_string(fake.stopCalls) +
                                   " closes=" + std::to_string(fake.closeCalls) +
                                   " open=" + std::to_string(fake.streamOpen()) + "\n";
        Say(result.c_str());
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "^stops=1 closes=1 open=0\n$");
}

// The request may arrive a little after raise returns, so the child polls for up to about 5
// seconds before it judges the count. The second signal must end it inside raise: the "survived"
// line would break the anchored pattern, and exit code 0 would fail too.
TEST_F(CrashReportProcessTest, FirstTerminationSignalAsksToQuitSecondEndsAtOnce) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          SetEmergencyStopFunctionForTesting(StopSays);
          InstallAppCrashHandlers(nullptr, CountQuitRequest);
          ::raise(signal);
          for (int i = 0; i < 5000 && quitRequests.load() == 0; ++i) SleepMs(1);
          Say(quitRequests.load() == 1 ? "still running\n" : "no quit request\n");
          ::raise(signal);
          Say("survived the second signal\n");
          ::_exit(0);
        },
        ::testing::ExitedWithCode(1), "^quit requested\nstill running\nemergency stop ran\n$");
  }
  // Termination on request is not a crash, so neither child may leave a report.
  EXPECT_TRUE(FilesIn(ReportFolder()).empty());
}

// With no callback there is nobody to ask, so the first signal already ends the process. The loop
// gives that about 5 seconds; a child that lives on leaves with 0 and fails the test.
TEST_F(CrashReportProcessTest, TerminationSignalWithoutQuitRequestEndsAtOnce) {
  EXPECT_EXIT(
      {
        SetEmergencyStopFunctionForTesting(StopSays);
        InstallAppCrashHandlers(nullptr, nullptr);
        ::raise(SIGTERM);
        for (int i = 0; i < 5000; ++i) SleepMs(1);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(1), "emergency stop ran");
}

// Unsets the three variables that could name a per-user root, overriding the fixture's
// LOCALAPPDATA for this test. The runtime directory then supplies the place, which is why the
// expected path has "tarnwick" above the usual "Tarnwick" folder.
TEST_F(CrashReportProcessTest, WithoutPerUserRootReportsGoToThePrivateTemporaryFolder) {
  test::ScopedEnv noLocal("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv noXdgData("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv noHome("HOME", std::nullopt);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().string());
  EXPECT_EXIT(
      {
        NoCoreDumps();
        Say(PrepareCrashReporting() ? "ready\n" : "not ready\n");
        InstallAppCrashHandlers(nullptr, nullptr);
        ::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "^ready\n");
  EXPECT_EQ(FilesIn(dir_.path() / "tarnwick" / "Tarnwick" / "CrashReports").size(), 1u);
}

// A message box that cannot be shown: the exception leaves start-up and the run step.
class ThrowingMessageBoxService : public platform::IMessageBoxService {
 public:
  platform::MessageBoxResult Show(const platform::MessageBoxRequest&) override {
    throw std::runtime_error("message box failed");
  }
};

// The child leaves with the code that RunGuardedApplication returned, so the exit check covers
// that value. The two lines in between check that the app was unregistered although an exception
// passed through, and that a further report is declined once one has been written.
TEST_F(CrashReportProcessTest, ExceptionEscapingTheRunStepWritesOneReportAndExitsWithCode1) {
  EXPECT_EXIT(
      {
        NoCoreDumps();
        PrepareCrashReporting();
        // A lock file that is a link makes start-up show its error box, which throws here.
        fs::create_directories(dir_.path() / "Tarnwick");
        fs::create_symlink(dir_.path() / "elsewhere",
                           dir_.path() / "Tarnwick" / "Tarnwick.SingleInstance.lock");
        ThrowingMessageBoxService boxes;
        platform::SetMessageBoxServiceForTesting(&boxes);
        const int code = RunGuardedApplication();
        Say(GetAppInstance() == nullptr ? "cleaned up\n" : "app left behind\n");
        Say(WriteEscapedExceptionReport() ? "second report\n" : "no second report\n");
        ::_exit(code);
      },
      ::testing::ExitedWithCode(1),
      "Unhandled native exception; see Tarnwick CrashReports\\.\ncleaned up\nno second report\n");

  const auto files = FilesIn(ReportFolder());
  ASSERT_EQ(files.size(), 1u);
  const auto lines = SplitLines(ReadFile(files[0]));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Tarnwick native exception report");
  // An escaped exception has no signal number, so one fixed code stands in its place, and there is
  // no faulting module to name.
  EXPECT_EQ(lines[2], "Exception code: 0xE06D7363");
  EXPECT_EQ(lines[4], "Faulting module: (unknown)");
  EXPECT_EQ(lines[7], "Minidump: unavailable");
}

TEST(CrashLocalTimeTest, ConvertsUnixSecondsWithOffset) {
  struct Case {
    int64_t seconds;
    int64_t offset;
    CrashLocalTime expected;
  } cases[] = {
      {0, 0, {1970, 1, 1, 0, 0, 0}},
      {951782400, 0, {2000, 2, 29, 0, 0, 0}},
      {1709251199, 0, {2024, 2, 29, 23, 59, 59}},
      {1709251199, 3600, {2024, 3, 1, 0, 59, 59}},
      {0, -3600, {1969, 12, 31, 23, 0, 0}},
      {4102444800, -1, {2099, 12, 31, 23, 59, 59}},
  };
  // The offset is in seconds and is added before the split: 1709251199 + 3600 passes midnight and
  // turns 29 February 2024 into 1 March. Second 0 with -3600 lands in 1969, so times before 1970
  // must round down. The year 2000 is a leap year although it is a century, and 4102444800 - 1 is
  // the last second of 2099.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const CrashLocalTime t = CrashLocalTimeFromUnix(c.seconds, c.offset);
    EXPECT_EQ(t.year, c.expected.year);
    EXPECT_EQ(t.month, c.expected.month);
    EXPECT_EQ(t.day, c.expected.day);
    EXPECT_EQ(t.hour, c.expected.hour);
    EXPECT_EQ(t.minute, c.expected.minute);
    EXPECT_EQ(t.second, c.expected.second);
  }
}

TEST(CrashReportTextTest, FormatsTheNineLines) {
  // The process and thread ids differ by one, so swapping them would be noticed.
  CrashReportFacts facts;
  facts.version = "0.3.869";
  facts.code = 0xB;
  facts.address = 0x7f12ab00cdefULL;
  facts.modulePath = "/usr/lib/libx.so";
  facts.processId = 4242;
  facts.threadId = 4243;
  char out[1500];
  ASSERT_GT(FormatNativeExceptionReport(facts, out, sizeof(out)), 0u);
  // The code is padded to eight digits in upper case, while the address is in lower case without
  // padding.
  EXPECT_STREQ(out,
               "Tarnwick native exception report\n"
               "Version: 0.3.869\n"
               "Exception code: 0x0000000B\n"
               "Fault address: 0x7f12ab00cdef\n"
               "Faulting module: /usr/lib/libx.so\n"
               "Process ID: 4242\n"
               "Thread ID: 4243\n"
               "Minidump: unavailable\n"
               "Note: minidumps may include private data from process memory.\n");
}

TEST(CrashReportTextTest, UnknownModuleNullAddressAndTooSmallBuffer) {
  CrashReportFacts facts;
  facts.version = "0.3.869";
  // The high bit is set, so the code has to be printed as unsigned. Address and module are left at
  // their defaults to bring out "(nil)" and "(unknown)".
  facts.code = 0xC0000005u;
  char out[1500];
  ASSERT_GT(FormatNativeExceptionReport(facts, out, sizeof(out)), 0u);
  const std::string text = out;
  EXPECT_NE(text.find("Exception code: 0xC0000005\n"), std::string::npos);
  EXPECT_NE(text.find("Fault address: (nil)\n"), std::string::npos);
  EXPECT_NE(text.find("Faulting module: (unknown)\n"), std::string::npos);
  // The first two lines take 33 + 17 = 50 bytes and the third needs 27 more, so 64 is too small.
  // The result must be 0, not the length of a text cut short.
  char small[64];
  EXPECT_EQ(FormatNativeExceptionReport(facts, small, sizeof(small)), 0u);
}

// Single digits are padded: 4 March 2026, 5:06:07 becomes 20260304_050607. The name has no
// extension yet.
TEST(CrashReportTextTest, BaseNameCarriesFolderVersionTimeAndIds) {
  char out[256];
  const CrashLocalTime t{2026, 3, 4, 5, 6, 7};
  ASSERT_GT(FormatCrashReportBaseName("/data/CrashReports", "0.3.869", t, 17, 18, out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "/data/CrashReports/Tarnwick_0.3.869_20260304_050607_17_18");
  // The folder and its slash already take 19 characters, which leaves no room for the name.
  char small[20];
  EXPECT_EQ(FormatCrashReportBaseName("/data/CrashReports", "0.3.869", t, 17, 18, small, sizeof(small)),
            0u);
}

// The second write must fail and leave "abc" in place. The link points to a file that does not
// exist, so a writer that followed it would create the target; its absence at the end shows that
// this did not happen.
TEST(CrashReportFileTest, NeverReplacesOrFollowsAnExistingName) {
  test::ScopedTempDir dir;
  const fs::path fresh = dir.path() / "fresh.txt";
  EXPECT_TRUE(WriteCrashReportFile(fresh.c_str(), "abc", 3));
  EXPECT_EQ(ReadFile(fresh), "abc");
  EXPECT_FALSE(WriteCrashReportFile(fresh.c_str(), "xyz", 3));
  EXPECT_EQ(ReadFile(fresh), "abc");

  const fs::path target = dir.path() / "target.txt";
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(target, link);
  EXPECT_FALSE(WriteCrashReportFile(link.c_str(), "xyz", 3));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace tw
