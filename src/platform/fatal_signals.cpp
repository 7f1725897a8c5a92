/*
 * Handles fatal signals, termination requests and an emergency deadline, and supplies helpers for
 * describing a crash. A fatal signal enters FatalTrampoline, which gives guarded faults a way out
 * before it calls the stored handler or falls back to the default action. The first SIGINT or
 * SIGTERM goes as one byte through a pipe to a watcher thread, where ordinary code may run; later
 * ones are dealt with inside the signal handler. The handlers share their state through atomics,
 * and the crash helpers use stack buffers and direct system calls, because the interrupted code
 * may hold the heap's or stdio's locks.
 */
#include "platform/fatal_signals.h"

#include "platform/fault_guard.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

namespace tw::platform {
namespace {

// Large enough for the report writer's buffers and the /proc scan, which live on the stack.
constexpr size_t kAltStackBytes = 128 * 1024;
// Static, so that nothing has to be allocated; a handler for a stack overflow cannot run on the
// stack that is used up.
alignas(16) unsigned char altStack[kAltStackBytes];
std::atomic<bool> altStackSet{false};

volatile sig_atomic_t deadlineExitCode = 1;

std::atomic<TerminationHandler> firstTermination{nullptr};
std::atomic<TerminationHandler> laterTermination{nullptr};
std::atomic<int> terminationCount{0};
int terminationPipe[2] = {-1, -1};
std::atomic<bool> watcherStarted{false};

// _exit skips atexit handlers and stdio flushing, which could hang on a lock held by the stuck
// code.
void OnDeadline(int) { ::_exit(deadlineExitCode); }

// The handler given to InstallFatalSignalHandlers; null while only the trampoline is in place.
std::atomic<FatalSignalHandler> crashHandler{nullptr};
std::atomic<bool> trampolineInstalled{false};

void FatalTrampoline(int signal, siginfo_t* info, void* context) {
  // Asked first, so that a guarded fault can be taken before the crash handler or the default
  // action ends the process.
  JumpBackIfFaultGuarded(signal);
  FatalSignalHandler handler = crashHandler.load();
  if (handler) {
    handler(signal, info, context);
  } else {
    RestoreDefaultAndReraise(signal);
  }
}

bool InstallTrampoline() {
  bool ok = true;
  for (int signal : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = FatalTrampoline;
    // SA_NODEFER: a fault inside the handler re-enters it (which then ends the process) rather
    // than being forced to the default action.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(signal, &sa, nullptr) != 0) ok = false;
  }
  trampolineInstalled.store(true);
  return ok;
}

void RunLaterTermination(int signal) {
  TerminationHandler later = laterTermination.load();
  if (later) {
    later(signal);
  } else {
    ::_exit(1);
  }
}

void OnTerminationSignal(int signal) {
  // The signal may interrupt code that is about to read errno, so the value is put back on return.
  const int saved = errno;
  // The atomic increment lets exactly one signal see 1, even when two threads are interrupted
  // together. If the pipe is missing or the write fails, that first signal is treated like a later
  // one.
  const int n = terminationCount.fetch_add(1) + 1;
  if (n == 1 && firstTermination.load() && terminationPipe[1] >= 0) {
    // The first request leaves the handler at once: the watcher thread does the asking.
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (::write(terminationPipe[1], &byte, 1) == 1) {
      errno = saved;
      return;
    }
  }
  RunLaterTermination(signal);
  errno = saved;
}

// Serves a single request and then ends, since only the first signal writes to the pipe. The byte
// carries the signal number.
void TerminationWatcher() {
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(terminationPipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  TerminationHandler first = firstTermination.load();
  if (first) {
    first(static_cast<int>(byte));
  } else {
    RunLaterTermination(static_cast<int>(byte));
  }
}

bool StartTerminationWatcher() {
  if (watcherStarted.load()) return true;
  if (::pipe2(terminationPipe, O_CLOEXEC) != 0) {
    // The handler tests the write end for -1, so a failed start sends even the first signal down
    // the direct path.
    terminationPipe[0] = terminationPipe[1] = -1;
    return false;
  }
  try {
    // Detached, because the thread sits in read until a signal that may never come.
    std::thread(TerminationWatcher).detach();
  } catch (const std::system_error&) {
    ::close(terminationPipe[0]);
    ::close(terminationPipe[1]);
    terminationPipe[0] = terminationPipe[1] = -1;
    return false;
  }
  watcherStarted.store(true);
  return true;
}

// Moves p past the digits it reads and stops at the first other character: "7f3a-" gives 0x7f3a
// with p on the dash. No digits give 0.
uintptr_t ParseHex(const char*& p, const char* end) {
  uintptr_t v = 0;
  while (p < end) {
    const char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    v = (v << 4) | d;
    ++p;
  }
  return v;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
size_t MatchMapsLine(const char* line, size_t length, bool truncated, uintptr_t address, char* out,
                     size_t capacity) {
  const char* p = line;
  const char* end = line + length;
  const uintptr_t start = ParseHex(p, end);
  if (p >= end || *p != '-') return 0;
  ++p;
  const uintptr_t stop = ParseHex(p, end);
  // The end is exclusive: a range 1000-2000 holds 0x1000 but not 0x2000, which belongs to the next
  // mapping.
  if (address < start || address >= stop) return 0;
  // Skips perms, offset, dev and inode. What remains is taken whole, so a path with spaces
  // survives.
  for (int field = 0; field < 4; ++field) {
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  // Anonymous mappings have no path, and names such as [stack] are not files. A truncated line
  // would give a path that names the wrong file.
  if (p >= end || *p == '[' || truncated) return 0;
  const size_t n = static_cast<size_t>(end - p);
  if (n + 1 > capacity) return 0;
  std::memcpy(out, p, n);
  out[n] = '\0';
  return n;
}

}  // namespace

bool EnsureAlternateSignalStack() {
  if (altStackSet.load()) return true;
  stack_t st{};
  st.ss_sp = altStack;
  st.ss_size = kAltStackBytes;
  st.ss_flags = 0;
  if (::sigaltstack(&st, nullptr) != 0) return false;
  altStackSet.store(true);
  return true;
}

bool InstallFatalSignalHandlers(FatalSignalHandler handler) {
  // Stored before the trampoline goes in, so that a signal arriving right after finds its handler.
  crashHandler.store(handler);
  return InstallTrampoline();
}

void EnsureFatalSignalTrampoline() {
  if (trampolineInstalled.load()) return;
  static std::mutex installMutex;
  std::lock_guard<std::mutex> lock(installMutex);
  // Checked again under the lock, as another thread may have installed it meanwhile. crashHandler
  // is left as it is; while it is null, an unguarded fault takes the default action.
  if (!trampolineInstalled.load()) InstallTrampoline();
}

// Raising the signal again under its default action makes the process end with that signal as its
// status, which a parent can see, rather than with an ordinary exit code.
void RestoreDefaultAndReraise(int signal) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signal, &sa, nullptr);
  ::raise(signal);
}

bool InstallTerminationSignalHandlers(TerminationHandler firstSignal, TerminationHandler laterSignal) {
  firstTermination.store(firstSignal);
  laterTermination.store(laterSignal);
  // The callbacks and the pipe must be ready before sigaction below, since a signal can arrive at
  // once. Without a watcher the handlers are still installed, but the result is false.
  const bool watcher = StartTerminationWatcher();
  bool ok = watcher;
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sa.sa_flags = SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(signal, &sa, nullptr) != 0) ok = false;
  }
  return ok;
}

int TerminationSignalCount() { return terminationCount.load(); }

void ArmEmergencyDeadline(unsigned seconds, int exitCode) {
  // Set before the alarm is armed, because OnDeadline reads it. A process has one alarm, so arming
  // again replaces the earlier deadline, and 0 seconds cancels it.
  deadlineExitCode = exitCode;
  struct sigaction sa {};
  sa.sa_handler = OnDeadline;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(seconds);
}

void DisarmEmergencyDeadline() { ::alarm(0); }

// Prefers the saved program counter, because si_addr of a SIGSEGV is the memory address that was
// touched, not the instruction that touched it. It serves only as a fallback.
uintptr_t FaultInstructionAddress(const siginfo_t* info, const void* context) {
  if (context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
#endif
  }
  if (info) return reinterpret_cast<uintptr_t>(info->si_addr);
  return 0;
}

size_t FindMappedFilePath(uintptr_t address, char* out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  out[0] = '\0';
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char chunk[2048];
  char line[1024];
  // The line state lives outside the read loop, as a line can begin in one chunk and end in the
  // next.
  size_t lineLength = 0;
  bool truncated = false;
  size_t found = 0;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && found == 0; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        found = MatchMapsLine(line, lineLength, truncated, address, out, capacity);
        lineLength = 0;
        truncated = false;
      } else if (lineLength < sizeof(line)) {
        line[lineLength++] = c;
      } else {
        truncated = true;
      }
    }
    if (found) break;
  }
  // Covers a last line that has no newline.
  if (!found && lineLength > 0) found = MatchMapsLine(line, lineLength, truncated, address, out, capacity);
  ::close(fd);
  return found;
}

long CurrentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// Continues after partial writes and interruptions, and gives up silently on other errors.
void WriteToStderr(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tw::platform
