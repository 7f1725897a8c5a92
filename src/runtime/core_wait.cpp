#include "runtime/core_wait.h"

#include <time.h>

#include <array>

namespace tw {
namespace {

// Which thread records. Thread-local, so tests that run two core threads side by side keep
// their records apart.
thread_local bool t_recorded = false;

// The recorded thread's open wait and its longest wait of the interval: written and read by
// that thread only.
struct WaitInterval {
  bool open = false;
  CoreWait openWait = CoreWait::kNone;
  int64_t openStartNs = 0;
  CoreWait longestWait = CoreWait::kNone;
  int64_t longestNs = 0;
  uint64_t waits = 0;
};
thread_local WaitInterval t_interval;

// The open wait as other threads see it: the recorded thread writes, any thread reads. The
// start is stored before the wait is named, so a named wait never shows an older start.
std::atomic<uint8_t> g_nowWait{0};
std::atomic<int64_t> g_nowStartNs{0};

constexpr std::array<const char*, static_cast<size_t>(CoreWait::kCount)> kNames = {
    "none",  "structure", "midiMapping", "timedActions", "audioConfig", "audioStream", "enginePause",
    "track", "clip",      "master",      "warp",         "midiPorts",   "other"};

}  // namespace

const char* CoreWaitName(CoreWait wait) {
  const auto index = static_cast<size_t>(wait);
  return index < kNames.size() ? kNames[index] : "?";
}

void SetCoreWaitThread(bool recorded) {
  t_recorded = recorded;
  t_interval = WaitInterval{};
}

bool IsCoreWaitThread() { return t_recorded; }

CoreWaitNow CurrentCoreWait() {
  CoreWaitNow now;
  now.wait = static_cast<CoreWait>(g_nowWait.load(std::memory_order_acquire));
  if (now.wait != CoreWait::kNone) now.startNs = g_nowStartNs.load(std::memory_order_relaxed);
  return now;
}

void BeginCoreWait(CoreWait wait, int64_t nowNs) {
  WaitInterval& w = t_interval;
  w.open = true;
  w.openWait = wait;
  w.openStartNs = nowNs;
  g_nowStartNs.store(nowNs, std::memory_order_relaxed);
  g_nowWait.store(static_cast<uint8_t>(wait), std::memory_order_release);
}

void EndCoreWait(int64_t nowNs) {
  WaitInterval& w = t_interval;
  if (!w.open) return;
  w.open = false;
  g_nowWait.store(static_cast<uint8_t>(CoreWait::kNone), std::memory_order_release);
  const int64_t length = nowNs > w.openStartNs ? nowNs - w.openStartNs : 0;
  ++w.waits;
  if (w.longestWait == CoreWait::kNone || length > w.longestNs) {
    w.longestWait = w.openWait;
    w.longestNs = length;
  }
}

CoreWaitLongest TakeLongestCoreWait() {
  WaitInterval& w = t_interval;
  CoreWaitLongest longest;
  longest.wait = w.longestWait;
  longest.waitUs = w.longestNs / 1000;
  longest.waits = w.waits;
  w.longestWait = CoreWait::kNone;
  w.longestNs = 0;
  w.waits = 0;
  return longest;
}

int64_t CoreWaitClockNs() {
  // The same clock as std::chrono::steady_clock, read without the chrono conversions.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

CoreWaitScope::CoreWaitScope(CoreWait wait) {
  if (!t_recorded || t_interval.open) return;
  recorded_ = true;
  BeginCoreWait(wait, CoreWaitClockNs());
}

CoreWaitScope::~CoreWaitScope() {
  if (recorded_) EndCoreWait(CoreWaitClockNs());
}

}  // namespace tw
