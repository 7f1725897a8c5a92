#include "queue/off_core_reclaimer.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "queue/bounded_mpmc_queue.h"

namespace tw {
namespace {

struct RetiredObject {
  void* object = nullptr;
  ReclaimFunction destroy = nullptr;
};

// Room for every object a long burst of edits unlinks before the reclaimer runs again.
constexpr uint64_t kRingCapacity = 8192;
constexpr int64_t kIdleWakeNs = 1'000'000'000;

using RetireRing = BoundedMpmcQueue<RetiredObject>;

std::atomic<RetireRing*> g_ring{nullptr};
std::atomic<size_t> g_backlog{0};
std::atomic<uint64_t> g_overflows{0};
WakeWord g_wake;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void PrepareOffCoreReclaimer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives as long as the process (never destroyed): a thread may still hand something over
    // while it ends, and what waits in it stays reachable.
    g_ring.store(new RetireRing(kRingCapacity), std::memory_order_release);
  });
}

bool RetireOffCore(void* object, ReclaimFunction destroy) noexcept {
  RetireRing* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr || object == nullptr || destroy == nullptr) {
    if (object != nullptr) g_overflows.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  RetiredObject retired{object, destroy};
  // Counted before it is visible, so the reclaimer never takes the backlog below zero.
  const size_t before = g_backlog.fetch_add(1, std::memory_order_acq_rel);
  if (!ring->tryPush(retired)) {
    g_backlog.fetch_sub(1, std::memory_order_acq_rel);
    g_overflows.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // One wake per burst: the reclaimer takes everything queued once it runs.
  if (before == 0) g_wake.bump();
  return true;
}

size_t ReclaimRetiredObjects() noexcept {
  RetireRing* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) return 0;
  size_t count = 0;
  RetiredObject retired;
  while (ring->tryPop(retired)) {
    retired.destroy(retired.object);
    g_backlog.fetch_sub(1, std::memory_order_acq_rel);
    ++count;
  }
  return count;
}

size_t OffCoreReclaimerBacklog() noexcept { return g_backlog.load(std::memory_order_acquire); }

uint64_t OffCoreReclaimerOverflows() noexcept { return g_overflows.load(std::memory_order_relaxed); }

void OffCoreReclaimerThread::start() {
  if (thread_.joinable()) return;
  PrepareOffCoreReclaimer();
  stopping_.store(false, std::memory_order_release);
  thread_ = std::thread([this] { run_(); });
}

void OffCoreReclaimerThread::stop() {
  if (thread_.joinable()) {
    stopping_.store(true, std::memory_order_release);
    g_wake.bump();
    thread_.join();
  }
  ReclaimRetiredObjects();
}

void OffCoreReclaimerThread::run_() {
  while (!stopping_.load(std::memory_order_acquire)) {
    const uint32_t seen = g_wake.value();
    if (ReclaimRetiredObjects() == 0 && OffCoreReclaimerBacklog() == 0) {
      g_wake.sleepUntil(seen, SteadyNowNs() + kIdleWakeNs);
    }
  }
}

}  // namespace tw
