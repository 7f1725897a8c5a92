// The hook table read lock-free while the UI thread republishes it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/runtime_ui_hooks.h"

namespace tw {
namespace {

// Two complete tables whose every slot tells which one it belongs to.
int g_calls[2] = {0, 0};
// Tables 0 and 1 are told apart by function address, so the test itself never calls a hook.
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

// Fills all ten slots from the same N, so two different origins in one snapshot can only come from
// two publications.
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
std::vector<int> Origins(const RuntimeUiHooks& h) {
  // A slot holding &Tick<1> gives 1; a null one matches neither address and gives -1.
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
  // The table is process-wide, so these hooks must not stay for the next test.
  void TearDown() override { ClearRuntimeUiHooks(); }
};

TEST_F(RuntimeUiHooksTest, ReaderRacingPublicationsNeverSeesTwoTables) {
  constexpr int kPublications = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> snapshots{0};
  // Holds back the publishing loop until all three readers run, so the writes really overlap with
  // reads.
  std::atomic<int> ready{0};
  std::vector<std::thread> readers;
  PublishRuntimeUiHooks(MakeTable<0>());
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      ready.fetch_add(1);
      int64_t lastVersion = 0;
      while (!done.load(std::memory_order_acquire)) {
        RuntimeUiHooks h;
        int64_t version = 0;
        SnapshotRuntimeUiHooks(h, version);
        std::vector<int> o = Origins(h);
        // Slots are compared with the first: origins 1, 1, 0 add one to mixed, while a uniform
        // snapshot adds nothing.
        for (int x : o) {
          if (x != o[0]) mixed.fetch_add(1);
        }
        // Version parity tells which table goes with it: each publication alternates.
        if (version < lastVersion) mixed.fetch_add(1);
        // Kept per reader: a version may repeat between two publications but must not go
        // backwards.
        lastVersion = version;
        snapshots.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (ready.load() < 3) std::this_thread::yield();
  // Read after the first publication, so only those of the loop count towards the final version.
  int64_t base = GetRuntimeUiHooksVersion();
  // Keep publishing until the readers have taken plenty of snapshots during the writes.
  int published = 0;
  // Runs at least 20000 rounds, then on until 5000 snapshots are taken, but stops at 1000000 if
  // the readers starve.
  for (int i = 0; i < 50 * kPublications && (i < kPublications || snapshots.load() < 5000);
       ++i, ++published) {
    // Table 0 is already in place, so starting with table 1 makes every publication change all
    // slots.
    if (i % 2 == 0) {
      PublishRuntimeUiHooks(MakeTable<1>());
    } else {
      PublishRuntimeUiHooks(MakeTable<0>());
    }
  }
  done.store(true, std::memory_order_release);
  // The readers use this function's locals by reference, so they must end before it returns.
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  // Each publication must raise the version by exactly one.
  EXPECT_EQ(GetRuntimeUiHooksVersion(), base + published);
}

}  // namespace
}  // namespace tw
