// Blocks on the core thread against state loads (with their warm-up), restarts and the teardown
// on the UI thread: the plug-in never sees two process calls at once, nor any call after
// terminate, and each lifecycle call comes on the thread the VST3 interfaces name for it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "plugin_hosts/vst3/vst3_test_fixture.h"

namespace tw::test {
namespace {

using Vst3RaceTest = Vst3Fixture;

TEST_F(Vst3RaceTest, BlocksStateLoadsAndTeardownNeverOverlap) {
  c().inputChannels = 0;  // an instrument: every state load warms it up
  c().processSleepMicros = 20;
  auto plugin = make(48000, 64);
  ASSERT_TRUE(plugin->isInstrument());
  Vst3Plugin* p = plugin.get();

  std::string state;
  ASSERT_TRUE(p->CaptureProjectSnapshotBytes(state));
  const std::string path = (dir_.path() / "state.fxb").string();
  std::ofstream(path, std::ios::binary) << state;

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread core([&] {
    StereoBlock block(64);
    int i = 0;
    while (!stop.load()) {
      p->processChunk(block.in(), 2, 2, 64);
      if (++i % 7 == 0) p->sendNoteEvent(0, 60, i % 2 == 0, 0.8f, 0);
      if (i % 50 == 0) p->transportPlay();
      blocks.fetch_add(1);
    }
  });
  while (blocks.load() < 20) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) p->LoadChunk(path.c_str());
  p->cleanup();
  const int after = blocks.load();
  while (blocks.load() < after + 20) std::this_thread::yield();
  stop.store(true);
  core.join();

  EXPECT_EQ(c().overlappingProcess.load(), 0);
  EXPECT_EQ(c().callsAfterTerminate.load(), 0);
  EXPECT_EQ(c().terminated.load(), 1);
  EXPECT_GT(c().processCalls.load(), 20);
}

TEST_F(Vst3RaceTest, TransportAndAllNotesOffFromAnotherThreadNeverRunBesideABlock) {
  c().processSleepMicros = 20;
  auto plugin = make(48000, 64);
  Vst3Plugin* p = plugin.get();
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread core([&] {
    StereoBlock block(64);
    int i = 0;
    while (!stop.load()) {
      p->sendNoteEvent(i % 16, 60 + i % 12, true, 0.8f, 0);
      p->processChunk(block.in(), 2, 2, 64);
      ++i;
      blocks.fetch_add(1);
    }
  });
  // Another thread stops and starts the transport and releases notes.
  for (int i = 0; i < 300; ++i) {
    const int seen = blocks.load();
    while (blocks.load() == seen) std::this_thread::yield();
    switch (i % 4) {
      case 0: p->transportStop(); break;
      case 1: p->transportPlay(); break;
      case 2: p->sendAllNotesOff(); break;
      default: p->sendControlChange(i % 16, 123, 0, 0); break;
    }
  }
  const int after = blocks.load();
  while (blocks.load() < after + 20) std::this_thread::yield();
  stop.store(true);
  core.join();
  EXPECT_EQ(c().overlappingProcess.load(), 0);
  EXPECT_GT(c().totalNoteOffs, 0);
}

// A core thread rendering blocks through the plug-in, with a note now and then, that runs the
// core commands a test hands it between two blocks, as the core loop does. The test's own
// thread is the UI thread. Nothing here orders the two threads but the command hand-over: the
// counters are read without ordering, so that ThreadSanitizer sees only what the host orders.
class CoreRenderer {
 public:
  explicit CoreRenderer(Vst3Plugin& plugin) : plugin_(plugin), thread_([this] { run(); }) {}
  ~CoreRenderer() { stop(); }
  CoreRenderer(const CoreRenderer&) = delete;
  CoreRenderer& operator=(const CoreRenderer&) = delete;

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Runs fn on the core thread between two blocks; the UI thread's posted work runs meanwhile.
  void command(std::function<void(Vst3Plugin&)> fn) {
    command_ = std::move(fn);
    commandReady_.store(true, std::memory_order_release);
    WaitFor("a core command", [&] { return !commandReady_.load(std::memory_order_acquire); });
  }
  int blocks() const { return blocks_.load(std::memory_order_relaxed); }
  void waitBlocks(int n) {
    const int target = blocks() + n;
    WaitFor("blocks", [&] { return blocks() >= target; });
  }
  // Drains the UI thread's queue while `done` is false, for at most 20 s.
  static void WaitFor(const char* what, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      FakeUiThread::get().drain();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting for " << what;
      std::this_thread::yield();
    }
  }

 private:
  void run() {
    StereoBlock block(64);
    for (int i = 0; !stop_.load(); ++i) {
      if (commandReady_.load(std::memory_order_acquire)) {
        command_(plugin_);
        commandReady_.store(false, std::memory_order_release);
      }
      if (i % 5 == 0) plugin_.sendNoteEvent(0, 60 + i % 12, i % 10 == 0, 0.8f, 0);
      plugin_.processChunk(block.in(), 2, static_cast<int>(plugin_.getNumOutputs()), 64);
      blocks_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  Vst3Plugin& plugin_;
  std::function<void(Vst3Plugin&)> command_;
  std::atomic<bool> commandReady_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> blocks_{0};
  std::thread thread_;
};

using Vst3LifecycleThreadTest = Vst3Fixture;

// Every lifecycle change of a slot, each from the thread that asks for it in the system: the
// plug-in gets setActive, its latency and its bus calls on the UI thread only and never beside
// a process call, setProcessing and process on the core thread, no process call while processing
// is off, and the slot comes back processing. Only a restart deactivates it.
TEST_F(Vst3LifecycleThreadTest, EachLifecycleChangeCallsThePluginOnTheThreadsItNames) {
  auto waitOutOfRender = [](CoreRenderer& core, Vst3Plugin& p, TwTestBundleControl& c) {
    CoreRenderer::WaitFor("the slot out of the render", [&] { return Vst3PluginTestAccess::outOfRender(p); });
    core.waitBlocks(2);
    const int calls = c.processCalls.load(std::memory_order_relaxed);
    core.waitBlocks(5);
    EXPECT_EQ(c.processCalls.load(std::memory_order_relaxed), calls) << "no process call out of the render";
  };
  auto stop = [](Vst3Plugin& p) { p.stopProcessing(); };
  auto start = [](Vst3Plugin& p) { p.startProcessing(); };
  struct Case {
    const char* name;
    std::function<void(CoreRenderer&, Vst3Plugin&, TwTestBundleControl&)> act;
    int setActiveCalls;  // 2 for one restart
  };
  const Case cases[] = {
      {"slot start, as a track's start request makes it",
       [&](CoreRenderer& core, Vst3Plugin&, TwTestBundleControl&) {
         core.command([](Vst3Plugin& p) {
           p.setTempo(128.0);
           p.startProcessing();
           p.transportPlay();
         });
       },
       0},
      {"slot stop, then start",
       [&](CoreRenderer& core, Vst3Plugin& p, TwTestBundleControl& c) {
         core.command(stop);
         waitOutOfRender(core, p, c);
         core.command(start);
       },
       0},
      {"transport stop and start",
       [&](CoreRenderer& core, Vst3Plugin&, TwTestBundleControl&) {
         core.command([](Vst3Plugin& p) { p.transportStop(); });
         core.waitBlocks(5);
         core.command([](Vst3Plugin& p) { p.transportPlay(); });
       },
       0},
      {"latency restart",
       [&](CoreRenderer&, Vst3Plugin& p, TwTestBundleControl&) {
         ASSERT_TRUE(p.setParameter(2, 0.5));
         CoreRenderer::WaitFor("the new latency", [&] { return p.getLatencySamples() == 4096; });
       },
       2},
      {"bus-layout restart",
       [&](CoreRenderer&, Vst3Plugin& p, TwTestBundleControl& c) {
         c.outputChannels = 1;
         c.inputChannels = 1;
         Vst3PluginTestAccess::handler(p)->restartComponent(vst3::kIoChanged);
         CoreRenderer::WaitFor("the new layout", [&] { return p.getNumOutputs() == 1; });
       },
       2},
      {"latency restart of a stopped slot",
       [&](CoreRenderer& core, Vst3Plugin& p, TwTestBundleControl& c) {
         core.command(stop);
         waitOutOfRender(core, p, c);
         ASSERT_TRUE(p.setParameter(2, 0.25));
         CoreRenderer::WaitFor("the new latency", [&] { return p.getLatencySamples() == 2048; });
         core.command(start);
       },
       2},
      {"monitoring sync: the track falls silent, then is monitored again",
       [&](CoreRenderer& core, Vst3Plugin& p, TwTestBundleControl& c) {
         core.command([](Vst3Plugin& q) {
           q.transportStop();
           q.stopProcessing();
         });
         waitOutOfRender(core, p, c);
         core.command([](Vst3Plugin& q) {
           q.transportPlay();
           q.startProcessing();
         });
       },
       0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    bundle_.reset();
    c().processSleepMicros = 20;
    auto plugin = make(48000, 64);
    const int setActive = c().setActiveCalls.load();
    {
      CoreRenderer core(*plugin);
      core.waitBlocks(5);
      cs.act(core, *plugin, c());
      CoreRenderer::WaitFor("the slot back in the render",
                            [&] { return !Vst3PluginTestAccess::outOfRender(*plugin); });
      const int calls = c().processCalls.load(std::memory_order_relaxed);
      CoreRenderer::WaitFor("process calls", [&] { return c().processCalls.load(std::memory_order_relaxed) >= calls + 3; });
    }
    EXPECT_EQ(c().uiCallViolations.load(), 0) << c().firstUiCallViolation;
    EXPECT_EQ(c().stateViolations.load(), 0);
    EXPECT_EQ(c().overlappingProcess.load(), 0);
    EXPECT_EQ(c().setActiveCalls.load() - setActive, cs.setActiveCalls);
    const std::string order(c().runCallOrder, static_cast<size_t>(c().runCallCount.load()));
    bool on = false;
    for (char call : order) {
      if (call == 'P') on = true;
      if (call == 'p') on = false;
      EXPECT_FALSE(call == 'X' && !on) << "a process call while processing is off: " << order;
    }
    plugin.reset();
    FakeUiThread::get().drain();
  }
}

// The teardown, on a thread of its own, while the UI thread carries out restarts and the core
// thread renders: a restart running meanwhile finishes first, later ones find the plug-in gone,
// and no call reaches it after terminate.
TEST_F(Vst3LifecycleThreadTest, TeardownWhileRestartsAreUnderWayIsSafe) {
  c().processSleepMicros = 20;
  auto plugin = make(48000, 64);
  Vst3Plugin* p = plugin.get();
  CoreRenderer core(*p);
  // The UI thread stops asking (it calls into the plug-in itself) before the teardown begins;
  // the restarts it asked for may still wait.
  std::atomic<bool> stopAsking{false};
  std::atomic<bool> stoppedAsking{false};
  std::atomic<bool> tornDown{false};
  std::thread teardown([&] {
    while (c().setActiveCalls.load(std::memory_order_relaxed) < 20) std::this_thread::yield();
    stopAsking.store(true);
    while (!stoppedAsking.load()) std::this_thread::yield();
    p->cleanup();
    tornDown.store(true);
  });
  for (int i = 0; !tornDown.load(); ++i) {
    if (!stopAsking.load()) {
      p->setParameter(2, (i % 8) / 8.0);
    } else {
      stoppedAsking.store(true);
    }
    FakeUiThread::get().drain();
    std::this_thread::yield();
  }
  teardown.join();
  core.waitBlocks(5);
  core.stop();
  FakeUiThread::get().drain();
  EXPECT_EQ(c().callsAfterTerminate.load(), 0);
  EXPECT_EQ(c().overlappingProcess.load(), 0);
  EXPECT_EQ(c().terminated.load(), 1);
}

}  // namespace
}  // namespace tw::test
