#include "queue/press_ledger.h"

namespace tw {
namespace {

std::atomic<uint64_t> g_lastStamp{0};  // the UI thread advances it
std::atomic<uint64_t> g_runStamp{0};   // the core thread (or a drain while it is stopped) advances it

}  // namespace

uint64_t PressLedger::NextPressStamp() noexcept { return g_lastStamp.fetch_add(1, std::memory_order_relaxed) + 1; }

void PressLedger::NotePressStampRun(uint64_t stamp) noexcept {
  // Only ever forward: a drain and the core never run at once, but a late note must not undo a
  // later one.
  uint64_t run = g_runStamp.load(std::memory_order_relaxed);
  while (stamp > run && !g_runStamp.compare_exchange_weak(run, stamp, std::memory_order_release,
                                                          std::memory_order_relaxed)) {
  }
}

bool PressLedger::PressStampRun(uint64_t stamp) noexcept { return g_runStamp.load(std::memory_order_acquire) >= stamp; }

}  // namespace tw
