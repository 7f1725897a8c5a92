#pragma once
// A stand-in UI thread for slot-holder tests: the test's own thread is the UI thread, posted and
// scheduled work waits in a queue until the test drains it, and "core thread" calls run on a
// second thread. Also a recording editor manager and a minimal hosted plug-in.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_gui_manager.h"
#include "plugins/plugin_session_access.h"
#include "support/stub_plugin.h"

namespace tw::test {

class FakeUiThread {
 public:
  static FakeUiThread& get() {
    static FakeUiThread instance;
    return instance;
  }
  void start() {
    uiThread_ = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.clear();
      scheduled_.clear();
    }
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return std::this_thread::get_id() == get().uiThread_; };
    hooks.dispatcherPost = [](std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(get().mutex_);
      get().queue_.push_back(std::move(fn));
    };
    // A delayed call runs at the next drain: one made during a drain waits for the one after.
    hooks.schedulerSchedule = [](int, std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(get().mutex_);
      get().scheduled_.push_back(std::move(fn));
    };
    PublishRuntimeUiHooks(hooks);
    RuntimeContext context;
    context.published = true;
    PublishRuntimeContext(context);
  }
  void stop() {
    ClearRuntimeContext();
    ClearRuntimeUiHooks();
    std::deque<std::function<void()>> dropped, droppedLater;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
    droppedLater.swap(scheduled_);
  }
  void setShuttingDown(bool shuttingDown) {
    RuntimeContext context;
    context.published = true;
    context.shuttingDown = shuttingDown;
    PublishRuntimeContext(context);
  }
  // Runs every posted callable on this (the UI) thread, and the delayed ones made before this
  // drain; returns how many ran.
  int drain() {
    int ran = 0;
    std::deque<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due.swap(scheduled_);
    }
    for (auto& fn : due) {
      fn();
      ++ran;
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return ran;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
      ++ran;
    }
  }
  // Drops every queued callable without running it.
  void discard() {
    std::deque<std::function<void()>> dropped, droppedLater;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(queue_);
      droppedLater.swap(scheduled_);
    }
  }
  std::size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + scheduled_.size();
  }

 private:
  std::thread::id uiThread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::function<void()>> scheduled_;
};

// Runs fn on another thread (the "core thread") and waits for it.
inline void OnCoreThread(const std::function<void()>& fn) {
  std::thread t(fn);
  t.join();
}

class RecordingGuiManager : public PluginGuiManager {
 public:
  std::vector<std::string> calls;
  void openEditor(IPlugin*) override { calls.push_back("openEditor"); }
  void closeEditor(IPlugin* p) override { calls.push_back(p ? "closeEditor" : "closeEditor(null)"); }
  void closeEditorRetained(PluginFactory*, const std::shared_ptr<IPlugin>&) override {
    calls.push_back("closeEditorRetained");
  }
  void destroyEditorWindow(PluginFactory*) override { calls.push_back("destroyEditorWindow"); }
  void forgetEditorWindow(PluginFactory*) override { calls.push_back("forgetEditorWindow"); }
  // Whether every holder has an editor window.
  bool window = true;
  bool hasEditorWindow(PluginFactory*) override { return window; }
};

// A hosted plug-in with just enough behaviour to observe the holder.
class TestPlugin : public StubPlugin {
 public:
  struct Counters {
    int cleanups = 0;
    int loadChunks = 0;
    std::string lastChunk;
    bool throwOnLoadChunk = false;
  };
  TestPlugin(PluginFactory* owner, std::shared_ptr<Counters> counters)
      : StubPlugin(owner, 44100.0, 512, "Test", "/plugins/test.vst3"),
        counters_(std::move(counters)) {
    pluginType = PluginType::VST3;
    loaded = true;
  }
  void cleanup() override { ++counters_->cleanups; }
  void LoadChunk(const char* path) override {
    if (counters_->throwOnLoadChunk) throw std::runtime_error("refused");
    ++counters_->loadChunks;
    counters_->lastChunk = path;
  }

 private:
  std::shared_ptr<Counters> counters_;
};

// Publishes the fake UI thread and a recording editor manager for each test.
class PluginFactoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeUiThread::get().start();
    PluginGuiManager::install(&gui_);
  }
  void TearDown() override {
    FakeUiThread::get().stop();
    PluginGuiManager::install(nullptr);
    SetPluginSessionAccess({});
  }
  int drain() { return FakeUiThread::get().drain(); }

  RecordingGuiManager gui_;
};

}  // namespace tw::test
