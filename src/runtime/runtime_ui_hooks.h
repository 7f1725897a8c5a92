#pragma once
// The table of ten UI-thread services that MyApp publishes for other modules. The table is
// written under a sequence counter (single writer, the UI thread) and read lock-free by any
// thread; a reader never sees slots from two different publications.
#include <cstdint>
#include <functional>

namespace tw {

struct RuntimeUiHooks {
  void (*splashProgressTick)() = nullptr;                               // slot 0
  void (*setSplashStatus)(const char* utf8Text) = nullptr;              // slot 1
  void (*setSplashAllowClose)(bool allow) = nullptr;                    // slot 2
  void (*closeSplash)() = nullptr;                                      // slot 3
  void (*flushPendingUi)() = nullptr;                                   // slot 4
  void (*requestQuit)() = nullptr;                                      // slot 5
  void (*emergencyStop)() = nullptr;                                    // slot 6
  bool (*isUiThread)() = nullptr;                                       // slot 7
  void (*dispatcherPost)(std::function<void()> fn) = nullptr;           // slot 8
  void (*schedulerSchedule)(int delayMs, std::function<void()> fn) = nullptr;  // slot 9
};

// Writers: one write section each (sequence odd while the slots change, version incremented).
// UI thread only.
void PublishRuntimeUiHooks(const RuntimeUiHooks& hooks);
void ClearRuntimeUiHooks();
// Increments the version without changing the slots: cancels every callable that PostToUi and
// ScheduleUiCall handed over before.
void BumpRuntimeUiHooksVersion();

// The current number of publications (starts at 1). Any thread.
int64_t GetRuntimeUiHooksVersion();
// A consistent copy of all ten slots and the version. Always true. Any thread.
bool SnapshotRuntimeUiHooks(RuntimeUiHooks& out, int64_t& version);
// The IsUiThread slot; null when unset. Any thread.
bool (*GetIsUiThreadHook())();

// One-slot callers: a consistent read of the slot, then a call when it is set; nothing
// otherwise. Any thread.
void UiSplashProgressTick();
void UiSetSplashStatus(const char* utf8Text);
void UiSetSplashAllowClose(bool allow);
void UiCloseSplash();
void UiFlushPendingMessages();
void UiRequestQuit();
void UiEmergencyStop();

}  // namespace tw
