#pragma once
// A UI thread the test pumps by hand: work posted to the UI thread waits in a queue, and runs
// on the test's own thread, counted as the UI thread only while pump() drains it. So the core
// calls a test makes between pumps see the off-UI-thread behaviour (posting, load tokens at 1).
#include <deque>
#include <functional>
#include <mutex>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"

namespace tw {
class Song;
}  // namespace tw

namespace tw::test {

class PostedUiThread {
 public:
  // `song` is published as the runtime's song (the slot holders ask it whether a deferred state
  // apply still targets the current slot).
  explicit PostedUiThread(Song* song = nullptr) {
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return pumping(); };
    hooks.dispatcherPost = [](std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(mutex());
      queue().push_back(std::move(fn));
    };
    PublishRuntimeUiHooks(hooks);
    RuntimeContext context;
    context.song = song;
    context.published = true;
    PublishRuntimeContext(context);
  }
  ~PostedUiThread() {
    ClearRuntimeContext();
    ClearRuntimeUiHooks();
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(mutex());
    dropped.swap(queue());
  }
  PostedUiThread(const PostedUiThread&) = delete;
  PostedUiThread& operator=(const PostedUiThread&) = delete;

  // Runs everything posted so far, and what that posts in turn; returns how many ran.
  int pump() {
    int ran = 0;
    pumping() = true;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mutex());
        if (queue().empty()) break;
        fn = std::move(queue().front());
        queue().pop_front();
      }
      fn();
      ++ran;
    }
    pumping() = false;
    return ran;
  }

 private:
  static bool& pumping() {
    static bool value = false;
    return value;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::deque<std::function<void()>>& queue() {
    static std::deque<std::function<void()>> q;
    return q;
  }
};

}  // namespace tw::test
