/*
 * Checks that a fault inside RunFaultGuardedCall ends just that call, which then returns false,
 * while a fault outside a guard reaches the handler given to InstallFatalSignalHandlers. The
 * faults are a real invalid write or a raised signal.
 */
#include "platform/fault_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "platform/fatal_signals.h"

namespace tw::platform {
namespace {

// A real invalid write, made out of sight of the sanitizers so that the signal handlers see it.
__attribute__((no_sanitize("address", "undefined"), noinline)) void Fault() {
  // Volatile keeps the compiler from reasoning about the constant address and dropping or
  // replacing the write.
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

TEST(FaultGuardTest, AFaultInsideAGuardedCallReturnsToItsCaller) {
  struct Case {
    const char* what;
    int signal;  // 0: an invalid write; else raised
    bool completes;
  };
  const Case cases[] = {
      {"plain call", -1, true},
      {"invalid write", 0, false},
      {"abort", SIGABRT, false},
      {"bus error", SIGBUS, false},
      {"illegal instruction", SIGILL, false},
      {"arithmetic fault", SIGFPE, false},
      {"a second invalid write after the first", 0, false},
  };
  // The rows share one process, so the last one shows that the guard still works after an earlier
  // invalid write.
  for (const Case& cs : cases) {
    int reached = 0;
    const bool completed = RunFaultGuardedCall([&] {
      ++reached;
      // The plain call's -1 matches neither condition, so it reaches both increments and counts 2;
      // a fault stops the count at 1.
      if (cs.signal == 0) Fault();
      if (cs.signal > 0) std::raise(cs.signal);
      ++reached;
    });
    EXPECT_EQ(completed, cs.completes) << cs.what;
    EXPECT_EQ(reached, cs.completes ? 2 : 1) << cs.what;
  }
}

TEST(FaultGuardTest, NestedGuardsCatchAtTheInnermostCall) {
  bool innerCompleted = true;
  const bool outerCompleted = RunFaultGuardedCall([&] {
    innerCompleted = RunFaultGuardedCall([] { Fault(); });
  });
  EXPECT_FALSE(innerCompleted);
  EXPECT_TRUE(outerCompleted);
}

// Ends the process itself, because returning from the handler would run the faulting write again.
// Exit code 3 tells this path from a death by signal.
void WriteCrashMarker(int, siginfo_t*, void*) {
  WriteToStderr("crash path taken\n");
  ::_exit(3);
}

TEST(FaultGuardDeathTest, AFaultOutsideAnyGuardStillTakesTheCrashPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallFatalSignalHandlers(WriteCrashMarker);
        EXPECT_FALSE(RunFaultGuardedCall([] { Fault(); }));
        Fault();
      },
      ::testing::ExitedWithCode(3), "crash path taken");
}

}  // namespace
}  // namespace tw::platform
