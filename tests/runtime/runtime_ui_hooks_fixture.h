#pragma once
// Two complete hook tables whose every slot tells which one it belongs to, shared by the hook
// table tests and its race test.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime_ui_hooks.h"

namespace tw::test {

// Two complete tables whose every slot tells which one it belongs to.
inline int g_calls[2] = {0, 0};
template <int N> void Tick() { ++g_calls[N]; }
template <int N> void Status(const char*) {}
template <int N> void Allow(bool) {}
template <int N> void Close() {}
template <int N> void Flush() {}
template <int N> void Quit() {}
template <int N> void Stop() {}
template <int N> bool IsUi() { return N == 1; }
template <int N> void Post(std::function<void()>) {}
template <int N> void Schedule(int, std::function<void()>) {}

template <int N>
RuntimeUiHooks MakeTable() {
  RuntimeUiHooks h;
  h.splashProgressTick = &Tick<N>;
  h.setSplashStatus = &Status<N>;
  h.setSplashAllowClose = &Allow<N>;
  h.closeSplash = &Close<N>;
  h.flushPendingUi = &Flush<N>;
  h.requestQuit = &Quit<N>;
  h.emergencyStop = &Stop<N>;
  h.isUiThread = &IsUi<N>;
  h.dispatcherPost = &Post<N>;
  h.schedulerSchedule = &Schedule<N>;
  return h;
}

// Which table each slot of a snapshot came from; -1 for an empty slot.
inline std::vector<int> Origins(const RuntimeUiHooks& h) {
  auto pick = [](auto slot, auto a, auto b) { return slot == a ? 0 : slot == b ? 1 : -1; };
  return {pick(h.splashProgressTick, &Tick<0>, &Tick<1>),
          pick(h.setSplashStatus, &Status<0>, &Status<1>),
          pick(h.setSplashAllowClose, &Allow<0>, &Allow<1>),
          pick(h.closeSplash, &Close<0>, &Close<1>),
          pick(h.flushPendingUi, &Flush<0>, &Flush<1>),
          pick(h.requestQuit, &Quit<0>, &Quit<1>),
          pick(h.emergencyStop, &Stop<0>, &Stop<1>),
          pick(h.isUiThread, &IsUi<0>, &IsUi<1>),
          pick(h.dispatcherPost, &Post<0>, &Post<1>),
          pick(h.schedulerSchedule, &Schedule<0>, &Schedule<1>)};
}

class RuntimeUiHooksTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearRuntimeUiHooks(); }
};

}  // namespace tw::test
