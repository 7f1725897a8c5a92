#include "runtime/runtime_ui_hooks.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tw {
namespace {

using SplashTickFn = void (*)();
using SplashStatusFn = void (*)(const char*);
using SplashAllowFn = void (*)(bool);
using VoidFn = void (*)();
using IsUiThreadFn = bool (*)();
using PostFn = void (*)(std::function<void()>);
using ScheduleFn = void (*)(int, std::function<void()>);

// Slots are atomics so that the lock-free reads are well defined; the sequence counter makes a
// set of ten loads consistent.
struct HookTable {
  std::atomic<SplashTickFn> splashProgressTick{nullptr};
  std::atomic<SplashStatusFn> setSplashStatus{nullptr};
  std::atomic<SplashAllowFn> setSplashAllowClose{nullptr};
  std::atomic<VoidFn> closeSplash{nullptr};
  std::atomic<VoidFn> flushPendingUi{nullptr};
  std::atomic<VoidFn> requestQuit{nullptr};
  std::atomic<VoidFn> emergencyStop{nullptr};
  std::atomic<IsUiThreadFn> isUiThread{nullptr};
  std::atomic<PostFn> dispatcherPost{nullptr};
  std::atomic<ScheduleFn> schedulerSchedule{nullptr};
  std::atomic<uint64_t> sequence{0};  // even: stable; odd: a write is in progress
  std::atomic<int64_t> version{1};    // counts publications
};

HookTable g_hooks;

template <typename StoreSlots>
void WriteSection(StoreSlots&& storeSlots) {
  g_hooks.sequence.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  storeSlots();
  g_hooks.version.fetch_add(1, std::memory_order_relaxed);
  g_hooks.sequence.fetch_add(1, std::memory_order_release);
}

void StoreAll(const RuntimeUiHooks& h) {
  constexpr auto o = std::memory_order_relaxed;
  g_hooks.splashProgressTick.store(h.splashProgressTick, o);
  g_hooks.setSplashStatus.store(h.setSplashStatus, o);
  g_hooks.setSplashAllowClose.store(h.setSplashAllowClose, o);
  g_hooks.closeSplash.store(h.closeSplash, o);
  g_hooks.flushPendingUi.store(h.flushPendingUi, o);
  g_hooks.requestQuit.store(h.requestQuit, o);
  g_hooks.emergencyStop.store(h.emergencyStop, o);
  g_hooks.isUiThread.store(h.isUiThread, o);
  g_hooks.dispatcherPost.store(h.dispatcherPost, o);
  g_hooks.schedulerSchedule.store(h.schedulerSchedule, o);
}

// Seqlock read: retries until the sequence is even and unchanged around the loads. While a
// write is in progress (start-up and shutdown only) the reader sleeps rather than spins: the
// core thread runs at real-time priority and would otherwise keep a preempted writer off its
// CPU.
template <typename LoadSlots>
void ReadSection(LoadSlots&& loadSlots) {
  for (;;) {
    uint64_t before = g_hooks.sequence.load(std::memory_order_acquire);
    while (before & 1u) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      before = g_hooks.sequence.load(std::memory_order_acquire);
    }
    loadSlots();
    std::atomic_thread_fence(std::memory_order_acquire);
    uint64_t after = g_hooks.sequence.load(std::memory_order_relaxed);
    if (after == before) return;
  }
}

// One slot is whole by itself: the old or the new hook, never a torn one.
template <typename T>
T ReadSlot(const std::atomic<T>& slot) {
  return slot.load(std::memory_order_acquire);
}

}  // namespace

void PublishRuntimeUiHooks(const RuntimeUiHooks& hooks) {
  WriteSection([&] { StoreAll(hooks); });
}

void ClearRuntimeUiHooks() {
  WriteSection([] { StoreAll(RuntimeUiHooks{}); });
}

void BumpRuntimeUiHooksVersion() {
  WriteSection([] {});
}

int64_t GetRuntimeUiHooksVersion() { return g_hooks.version.load(std::memory_order_acquire); }

bool SnapshotRuntimeUiHooks(RuntimeUiHooks& out, int64_t& version) {
  constexpr auto o = std::memory_order_relaxed;
  ReadSection([&] {
    out.splashProgressTick = g_hooks.splashProgressTick.load(o);
    out.setSplashStatus = g_hooks.setSplashStatus.load(o);
    out.setSplashAllowClose = g_hooks.setSplashAllowClose.load(o);
    out.closeSplash = g_hooks.closeSplash.load(o);
    out.flushPendingUi = g_hooks.flushPendingUi.load(o);
    out.requestQuit = g_hooks.requestQuit.load(o);
    out.emergencyStop = g_hooks.emergencyStop.load(o);
    out.isUiThread = g_hooks.isUiThread.load(o);
    out.dispatcherPost = g_hooks.dispatcherPost.load(o);
    out.schedulerSchedule = g_hooks.schedulerSchedule.load(o);
    version = g_hooks.version.load(o);
  });
  return true;
}

bool (*GetIsUiThreadHook())() { return ReadSlot(g_hooks.isUiThread); }

void UiSplashProgressTick() {
  if (auto fn = ReadSlot(g_hooks.splashProgressTick)) fn();
}
void UiSetSplashStatus(const char* utf8Text) {
  if (auto fn = ReadSlot(g_hooks.setSplashStatus)) fn(utf8Text);
}
void UiSetSplashAllowClose(bool allow) {
  if (auto fn = ReadSlot(g_hooks.setSplashAllowClose)) fn(allow);
}
void UiCloseSplash() {
  if (auto fn = ReadSlot(g_hooks.closeSplash)) fn();
}
void UiFlushPendingMessages() {
  if (auto fn = ReadSlot(g_hooks.flushPendingUi)) fn();
}
void UiRequestQuit() {
  if (auto fn = ReadSlot(g_hooks.requestQuit)) fn();
}
void UiEmergencyStop() {
  if (auto fn = ReadSlot(g_hooks.emergencyStop)) fn();
}

}  // namespace tw
