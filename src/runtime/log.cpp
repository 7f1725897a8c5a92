#include "runtime/log.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <mutex>
#include <new>
#include <thread>

#include "platform/private_folder.h"
#include "platform/user_folders.h"
#include "runtime/cpu_relax.h"

namespace tw {
namespace {

constexpr uint32_t kRingSize = 8192;
constexpr uint32_t kRingMask = kRingSize - 1;
constexpr size_t kMaxLineBytes = 511;

struct LogRingEntry {
  int32_t length;
  char text[512];
};

// Static storage, zeroed at process start. Producers serialise among themselves with a short
// spin around one bounded copy; they never wait for the writer or for file output, and an entry
// is published by the release store of writeIndex after its copy is complete.
struct LogRing {
  std::array<LogRingEntry, kRingSize> entries;
  std::atomic<uint32_t> writeIndex{0};
  std::atomic<uint32_t> readIndex{0};
  std::atomic_flag producerBusy = ATOMIC_FLAG_INIT;
};

LogRing g_ring{};

// Every committed line moves this count on. While the ring is empty the writer sleeps on the
// count (a futex) with `g_writerAsleep` set; a producer enters the kernel to wake it only then,
// so a burst of lines costs the producers one wake at most, and an idle writer costs nothing.
std::atomic<uint32_t> g_linesPosted{0};
std::atomic<uint32_t> g_writerAsleep{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel sleeps on the atomic's own word");

std::atomic<bool> g_loggingEnabled{false};
std::atomic<int32_t> g_effectiveLevel{1};
std::atomic<bool> g_writerRunning{false};
std::atomic<bool> g_stopRequested{false};
std::atomic<bool> g_writerStalled{false};
std::thread g_writerThread;
std::ofstream g_logFile;
std::mutex g_startHookMutex;
std::function<void()> g_startHook;

const char* LevelTag(int32_t level) {
  switch (level) {
    case 1: return "INFO";
    case 2: return "DETAIL";
    case 3: return "VERBOSE";
    default: return "LOG";
  }
}

uint32_t* LinesPostedWord() { return reinterpret_cast<uint32_t*>(&g_linesPosted); }

void WakeWriter() {
  syscall(SYS_futex, LinesPostedWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void CommitLine(const std::string& text) {
  if (text.empty()) return;
  size_t n = std::min(text.size(), kMaxLineBytes);
  // A cut line keeps its line end, so the next line still starts on a line of its own.
  bool keepNewline = text.size() > kMaxLineBytes && text.back() == '\n';

  while (g_ring.producerBusy.test_and_set(std::memory_order_acquire)) CpuRelax();
  uint32_t w = g_ring.writeIndex.load(std::memory_order_relaxed);
  uint32_t r = g_ring.readIndex.load(std::memory_order_acquire);
  const bool stored = ((w + 1) & kRingMask) != r;
  if (stored) {
    LogRingEntry& e = g_ring.entries[w];
    std::memcpy(e.text, text.data(), n);
    if (keepNewline) e.text[n - 1] = '\n';
    e.text[n] = '\0';
    e.length = static_cast<int32_t>(n);
    g_ring.writeIndex.store((w + 1) & kRingMask, std::memory_order_release);
  }
  g_ring.producerBusy.clear(std::memory_order_release);
  if (!stored) return;
  g_linesPosted.fetch_add(1, std::memory_order_seq_cst);
  if (g_writerAsleep.load(std::memory_order_seq_cst) != 0) WakeWriter();
}

// Writes every committed line; returns whether there was any.
bool DrainRing() {
  uint32_t r = g_ring.readIndex.load(std::memory_order_relaxed);
  uint32_t w = g_ring.writeIndex.load(std::memory_order_acquire);
  const bool any = r != w;
  while (r != w) {
    const LogRingEntry& e = g_ring.entries[r];
    if (g_logFile.is_open()) g_logFile.write(e.text, e.length);
    r = (r + 1) & kRingMask;
    g_ring.readIndex.store(r, std::memory_order_release);
    if (r == w) w = g_ring.writeIndex.load(std::memory_order_acquire);
  }
  return any;
}

// Sleeps until a line is committed after the count read `seen`, or a stop is asked for. Returns
// at once when that happened already; may return early for no reason.
void SleepUntilLinePosted(uint32_t seen) {
  g_writerAsleep.store(1, std::memory_order_seq_cst);
  if (!g_stopRequested.load(std::memory_order_seq_cst)) {
    syscall(SYS_futex, LinesPostedWord(), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  g_writerAsleep.store(0, std::memory_order_seq_cst);
}

void LogWriterThreadMain() {
  while (!g_stopRequested.load(std::memory_order_acquire)) {
    while (g_writerStalled.load(std::memory_order_acquire) &&
           !g_stopRequested.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read before the drain: a line committed after it makes the sleep below return at once.
    const uint32_t seen = g_linesPosted.load(std::memory_order_seq_cst);
    if (DrainRing()) {
      // Lines come in bursts: the rest of one is written 2 ms later, in one go, without
      // producers waking the writer meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    SleepUntilLinePosted(seen);
  }
  while (g_ring.readIndex.load(std::memory_order_relaxed) !=
         g_ring.writeIndex.load(std::memory_order_acquire)) {
    DrainRing();
  }
}

}  // namespace

LogLine::LogLine(int32_t level, const char* function, uint32_t line) {
  stream_.imbue(std::locale::classic());
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  stream_ << stamp << '.' << std::setfill('0') << std::setw(3) << millis << " [" << LevelTag(level)
          << "] [" << (function ? function : "?") << ':' << line << "]: ";
}

LogLine::~LogLine() {
  try {
    CommitLine(stream_.str());
  } catch (const std::bad_alloc&) {
    // A line that cannot even be copied out of its stream is dropped.
  }
}

bool IsDiagnosticLoggingEnabled() { return g_loggingEnabled.load(std::memory_order_relaxed); }

int32_t GetDiagnosticLogLevel() {
  return std::clamp(g_effectiveLevel.load(std::memory_order_relaxed), 1, 3);
}

bool IsLogLevelEnabled(int32_t level) {
  return IsDiagnosticLoggingEnabled() && GetDiagnosticLogLevel() >= level;
}

bool IsVerboseLogEnabled(int32_t sw) {
  return IsDiagnosticLoggingEnabled() && sw > 0 && GetDiagnosticLogLevel() >= 3;
}

bool ExchangeDiagnosticLoggingEnabled(bool enabled) {
  return g_loggingEnabled.exchange(enabled, std::memory_order_acq_rel);
}

void SetDiagnosticLogLevel(int32_t level) {
  g_effectiveLevel.store(std::clamp(level, 1, 3), std::memory_order_relaxed);
}

std::string GetLogFilePath() {
  try {
    auto root = platform::GetLocalAppDataRoot();
    if (root.empty()) return "tarnwick_log.txt";
    auto folder = root / "Tarnwick";
    std::string error;
    if (!platform::EnsureUserOnlyFolder(folder.string(), error)) return "tarnwick_log.txt";
    return (folder / "tarnwick_log.txt").string();
  } catch (const std::exception&) {
    return "tarnwick_log.txt";
  }
}

bool StartLogWriter() {
  bool expected = false;
  if (!g_writerRunning.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return true;
  }
  g_stopRequested.store(false, std::memory_order_release);
  // The log is this user's alone, also one an older version left readable; a link or another
  // user's file in its place is not written through, and the lines are then discarded.
  const std::string path = GetLogFilePath();
  std::string refused;
  if (platform::EnsurePrivateFile(path, refused)) {
    g_logFile.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  }
  try {
    {
      std::lock_guard<std::mutex> lock(g_startHookMutex);
      if (g_startHook) g_startHook();
    }
    g_writerThread = std::thread(LogWriterThreadMain);
  } catch (const std::exception&) {
    // Without a writer, logging goes back to off so that the next switch-on tries again.
    if (g_logFile.is_open()) g_logFile.close();
    g_logFile.clear();
    g_loggingEnabled.store(false, std::memory_order_release);
    g_writerRunning.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void StopLogWriter() {
  if (!g_writerRunning.load(std::memory_order_acquire)) return;
  g_stopRequested.store(true, std::memory_order_seq_cst);
  g_linesPosted.fetch_add(1, std::memory_order_seq_cst);
  WakeWriter();
  if (g_writerThread.joinable()) g_writerThread.join();
  if (g_logFile.is_open()) {
    g_logFile.flush();
    g_logFile.close();
  }
  g_logFile.clear();
  g_writerRunning.store(false, std::memory_order_release);
}

bool IsLogWriterRunning() { return g_writerRunning.load(std::memory_order_acquire); }

void SetLogWriterStartHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_startHookMutex);
  g_startHook = std::move(hook);
}

void SetLogWriterStallForTesting(bool stalled) {
  g_writerStalled.store(stalled, std::memory_order_release);
}

bool IsLogWriterAsleepForTesting() { return g_writerAsleep.load(std::memory_order_acquire) != 0; }

uint32_t PendingLogLineCount() {
  uint32_t w = g_ring.writeIndex.load(std::memory_order_acquire);
  uint32_t r = g_ring.readIndex.load(std::memory_order_acquire);
  return (w - r) & kRingMask;
}

}  // namespace tw
