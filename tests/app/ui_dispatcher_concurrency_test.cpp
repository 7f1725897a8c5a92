// Posting to the UI thread from several threads at once while the UI thread runs batches.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/my_app.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/ui_dispatch.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

TEST(UiDispatcherConcurrencyTest, PostsFromManyThreadsArriveOnceEachInPerThreadOrder) {
  test::ScopedTempDir dir;
  // Set before the app is built, so that whatever it looks up under this variable lands in the
  // temporary folder.
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  auto app = std::make_unique<MyApp>();
  SetAppInstance(app.get());
  ASSERT_TRUE(app->CreateDispatcher());
  app->PublishUiHooks();
  MyApp::UpdateRuntimeContext(app.get(), true);

  constexpr int kThreads = 4;
  constexpr int kPosts = 500;
  // Touched only on the UI thread, inside the callables.
  std::vector<std::vector<int>> seen(kThreads);
  int scheduled = 0;
  std::atomic<int> started{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied, because the loop variable has moved on by the time the thread
    // reads it.
    workers.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; i < kPosts; ++i) {
        PostToUi([&seen, t, i] { seen[t].push_back(i); });
        // True for i = 0, 50, ... 450, so 10 timers per thread and 40 in all.
        if (i % 50 == 0) ScheduleUiCall(1, [&scheduled] { ++scheduled; });
      }
    });
  }
  // Reads without a lock: it runs on the UI thread between loop iterations, when no callable is
  // running.
  auto done = [&] {
    for (const auto& v : seen) {
      if (v.size() != kPosts) return false;
    }
    return scheduled == kThreads * (kPosts / 50);
  };
  // The blocking iteration below sleeps until a source is ready. This timer wakes it every 5 ms,
  // so the deadline is checked even if no post arrives.
  guint heartbeat = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                  nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  // No worker may still be posting when the hooks and the dispatcher are taken down.
  for (auto& w : workers) w.join();
  g_source_remove(heartbeat);

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPosts)) << t;
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
  EXPECT_EQ(scheduled, kThreads * (kPosts / 50));

  ClearRuntimeUiHooks();
  ClearRuntimeContext();
  SetAppInstance(nullptr);
  app->DestroyDispatcher();
}

}  // namespace
}  // namespace tw
