// The hook table read lock-free while the UI thread republishes it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/runtime_ui_hooks.h"
#include "runtime/runtime_ui_hooks_fixture.h"

namespace tw {
namespace {

using test::MakeTable;
using test::Origins;
using test::RuntimeUiHooksTest;

TEST_F(RuntimeUiHooksTest, ReaderRacingPublicationsNeverSeesTwoTables) {
  constexpr int kPublications = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> snapshots{0};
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
        for (int x : o) {
          if (x != o[0]) mixed.fetch_add(1);
        }
        // Version parity tells which table goes with it: each publication alternates.
        if (version < lastVersion) mixed.fetch_add(1);
        lastVersion = version;
        snapshots.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (ready.load() < 3) std::this_thread::yield();
  int64_t base = GetRuntimeUiHooksVersion();
  // Keep publishing until the readers have taken plenty of snapshots during the writes.
  int published = 0;
  for (int i = 0; i < 50 * kPublications && (i < kPublications || snapshots.load() < 5000);
       ++i, ++published) {
    if (i % 2 == 0) {
      PublishRuntimeUiHooks(MakeTable<1>());
    } else {
      PublishRuntimeUiHooks(MakeTable<0>());
    }
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_EQ(GetRuntimeUiHooksVersion(), base + published);
}

}  // namespace
}  // namespace tw
