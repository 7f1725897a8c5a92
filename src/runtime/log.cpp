#include "runtime/log.h"

#include <linux/futex.h>
#include <sys/mman.h>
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

#include "platform/memory_pages.h"
#include "platform/private_folder.h"
#include "platform/user_folders.h"
#include "runtime/core_wait.h"

namespace tw {
namespace {

constexpr uint32_t kRingSize = 8192;
constexpr uint32_t kRingMask = kRingSize - 1;
constexpr uint32_t kMaxWaiting = kRingSize - 1;
constexpr size_t kMaxLineBytes = 511;

struct LogRingEntry {
  // The number of the line stored here plus one, stored last (release) once the text is whole;
  // the writer takes the entry for line n only when it reads n + 1 here.
  std::atomic<uint32_t> published;
  int32_t length;
  char text[512];
};

// Static storage, zeroed at process start. The indices count lines from the start of the
// process (wrapping at 2^32, a multiple of the ring's size); line n lives in entry n & kRingMask.
// A producer claims the next line number with one compare-and-swap of writeIndex, so it never
// waits for another producer: one that is preempted between its claim and its publication only
// keeps the writer from passing its entry until it runs again.
struct LogRing {
  std::array<LogRingEntry, kRingSize> entries;
  std::atomic<uint32_t> writeIndex{0};
  std::atomic<uint32_t> readIndex{0};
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
std::atomic<void (*)()> g_commitHook{nullptr};
std::thread g_writerThread;
std::ofstream g_logFile;
std::mutex g_startHookMutex;
std::function<void()> g_startHook;

// The local time's offset from UTC as the last line outside the core thread found it. The C
// library's local-time conversion takes a lock that any thread may hold, so the core thread
// (and a thread inside a RealTimeLogScope) applies this offset itself once one is known.
std::atomic<int64_t> g_utcOffsetSeconds{0};
std::atomic<bool> g_utcOffsetKnown{false};
thread_local bool t_realTimeLogScope = false;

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

void CommitLine(const char* text, size_t size, bool keepNewline) {
  if (size == 0) return;
  const size_t n = std::min(size, kMaxLineBytes);
  uint32_t line = g_ring.writeIndex.load(std::memory_order_relaxed);
  for (;;) {
    // Entry `line` is free once every line at least a ring's length older was written out. A
    // `line` read before other producers and the writer moved on lies behind readIndex: the
    // difference is negative then, and the claim below fails and reads the index again.
    const auto waiting = static_cast<int32_t>(line - g_ring.readIndex.load(std::memory_order_acquire));
    if (waiting >= static_cast<int32_t>(kMaxWaiting)) return;
    if (g_ring.writeIndex.compare_exchange_weak(line, line + 1, std::memory_order_relaxed,
                                                std::memory_order_relaxed)) {
      break;
    }
  }
  if (void (*hook)() = g_commitHook.load(std::memory_order_acquire)) hook();
  LogRingEntry& e = g_ring.entries[line & kRingMask];
  std::memcpy(e.text, text, n);
  if (keepNewline) e.text[n - 1] = '\n';
  e.text[n] = '\0';
  e.length = static_cast<int32_t>(n);
  e.published.store(line + 1, std::memory_order_release);
  g_linesPosted.fetch_add(1, std::memory_order_seq_cst);
  if (g_writerAsleep.load(std::memory_order_seq_cst) != 0) WakeWriter();
}

// Seconds east of UTC for the instant `seconds` (since 1970): asked of the C library on every
// thread but the core thread and one inside a RealTimeLogScope, which use the offset the others
// found last (asking themselves only while none is known).
int64_t UtcOffsetSeconds(int64_t seconds) {
  if ((IsCoreWaitThread() || t_realTimeLogScope) && g_utcOffsetKnown.load(std::memory_order_acquire)) {
    return g_utcOffsetSeconds.load(std::memory_order_relaxed);
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  g_utcOffsetSeconds.store(local.tm_gmtoff, std::memory_order_relaxed);
  g_utcOffsetKnown.store(true, std::memory_order_release);
  return local.tm_gmtoff;
}

// The ring is static storage that the kernel maps a page at a time, on the first line that lands
// in it: that fault would fall on whichever thread commits the line, the core thread included,
// and a hypervisor may add a trap of its own on the first access from user space. Once, before
// the writer starts, every page is brought in and written through the entries' published words
// by a no-op add: a read alone would map the shared zero page and leave the first write a fault,
// and the add changes nothing a producer may be storing. A fork (a library starting a helper
// process) would turn the pages copy-on-write again: they are left out of what it copies.
void BringInRing() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::KeepOutOfForks(g_ring.entries.data(), sizeof(g_ring.entries));
#ifdef MADV_POPULATE_WRITE
    const long pageValue = ::sysconf(_SC_PAGESIZE);
    const uintptr_t page = pageValue > 0 ? static_cast<uintptr_t>(pageValue) : 4096;
    const auto begin = reinterpret_cast<uintptr_t>(g_ring.entries.data());
    const uintptr_t end = begin + sizeof(g_ring.entries);
    const uintptr_t first = begin & ~(page - 1);
    const uintptr_t last = (end + page - 1) & ~(page - 1);
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
    for (LogRingEntry& e : g_ring.entries) e.published.fetch_add(0, std::memory_order_relaxed);
  });
}

// Writes `value` as `width` decimal digits, '0'-filled on the left.
char* PutDigits(char* at, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// "%Y-%m-%d %H:%M:%S" of the local time at `seconds` (since 1970) into `out` (20 bytes and a
// zero); calendar arithmetic only, without a lock or an allocation.
void FormatLocalTime(int64_t seconds, char (&out)[32]) {
  const int64_t local = seconds + UtcOffsetSeconds(seconds);
  int64_t days = local / 86400;
  int64_t secondOfDay = local % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  int64_t year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) year = 0;
  char* at = out;
  at = PutDigits(at, year, 4);
  *at++ = '-';
  at = PutDigits(at, static_cast<unsigned>(date.month()), 2);
  *at++ = '-';
  at = PutDigits(at, static_cast<unsigned>(date.day()), 2);
  *at++ = ' ';
  at = PutDigits(at, secondOfDay / 3600, 2);
  *at++ = ':';
  at = PutDigits(at, secondOfDay / 60 % 60, 2);
  *at++ = ':';
  at = PutDigits(at, secondOfDay % 60, 2);
  *at = '\0';
}

// Writes every published line up to the first that is missing or still being copied in;
// returns whether there was any.
bool DrainRing() {
  uint32_t r = g_ring.readIndex.load(std::memory_order_relaxed);
  bool any = false;
  for (;;) {
    LogRingEntry& e = g_ring.entries[r & kRingMask];
    if (e.published.load(std::memory_order_acquire) != r + 1) break;
    if (g_logFile.is_open()) g_logFile.write(e.text, e.length);
    any = true;
    ++r;
    g_ring.readIndex.store(r, std::memory_order_release);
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
  // A line claimed but not yet published is waited for: its producer is about to finish it.
  while (g_ring.readIndex.load(std::memory_order_relaxed) !=
         g_ring.writeIndex.load(std::memory_order_acquire)) {
    if (!DrainRing()) std::this_thread::yield();
  }
}

}  // namespace

LogLine::LogLine(int32_t level, const char* function, uint32_t line) {
  stream_.imbue(std::locale::classic());
  const auto now = std::chrono::system_clock::now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t seconds = ms / 1000;
  int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  char stamp[32];
  FormatLocalTime(seconds, stamp);
  stream_ << stamp << '.' << std::setfill('0') << std::setw(3) << millis << " [" << LevelTag(level)
          << "] [" << (function ? function : "?") << ':' << line << "]: ";
}

RealTimeLogScope::RealTimeLogScope() : outer_(t_realTimeLogScope) { t_realTimeLogScope = true; }

RealTimeLogScope::~RealTimeLogScope() { t_realTimeLogScope = outer_; }

LogLine::~LogLine() {
  const bool keepNewline = text_.cut() && text_.lastCut() == '\n';
  CommitLine(text_.data(), text_.size(), keepNewline);
}

LogLine::Text::int_type LogLine::Text::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  cut_ = true;
  lastCut_ = traits_type::to_char_type(c);
  return c;
}

LogLine::Text::pos_type LogLine::Text::seekoff(off_type off, std::ios_base::seekdir dir,
                                               std::ios_base::openmode which) {
  if (!(which & std::ios_base::out) || dir == std::ios_base::end) return pos_type(off_type(-1));
  const off_type base = dir == std::ios_base::beg ? 0 : static_cast<off_type>(size());
  return seekpos(pos_type(base + off), which);
}

LogLine::Text::pos_type LogLine::Text::seekpos(pos_type pos, std::ios_base::openmode which) {
  const off_type target = off_type(pos);
  if (!(which & std::ios_base::out) || target < 0 || target > static_cast<off_type>(size())) {
    return pos_type(off_type(-1));
  }
  pbump(static_cast<int>(target - static_cast<off_type>(size())));
  cut_ = false;
  return pos;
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
  BringInRing();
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

void SetLogCommitHookForTesting(void (*hook)()) { g_commitHook.store(hook, std::memory_order_release); }

bool IsLogWriterAsleepForTesting() { return g_writerAsleep.load(std::memory_order_acquire) != 0; }

uint32_t PendingLogLineCount() {
  const uint32_t r = g_ring.readIndex.load(std::memory_order_acquire);
  const uint32_t w = g_ring.writeIndex.load(std::memory_order_acquire);
  return w - r;
}

}  // namespace tw
