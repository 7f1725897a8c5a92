// The priorities the core thread and the audio callback take, on the real AudioServer and
// PortAudio: JACK dummy servers of the test's own, started real-time at priority 70, at JACK's
// default priority and at the lowest that still makes its clients real-time, and one started
// without real-time scheduling; and PortAudio's ALSA host where it has a device (a machine
// without a sound card skips that row). The core thread starts before any stream exists and
// follows each one: one step below a real-time callback, normal beside any other, never above.
// Each row prints what both threads got, as the kernel reports it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus/ui_buses.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_api.h"
#include "engine/thread_scheduling.h"
#include "runtime/log.h"
#include "runtime/preferences.h"
#include "session/song/song.h"
#include "support/jack_system_device.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/program_on_jack.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;
using JackOptions = std::vector<std::string>;

constexpr int kPriorityBlock = 256;

// The scheduling of thread `tid` of this process as the kernel reports it now.
ThreadScheduling SchedulingOf(pid_t tid) {
  ThreadScheduling s;
  const int policy = sched_getscheduler(tid);
  sched_param param{};
  if (policy < 0 || sched_getparam(tid, &param) != 0) return s;
  s.policy = policy & ~SCHED_RESET_ON_FORK;
  s.priority = param.sched_priority;
  return s;
}

std::string Describe(const ThreadScheduling& s) {
  std::ostringstream out;
  out << SchedulingPolicyName(s.policy);
  if (s.realTime()) out << ' ' << s.priority;
  return out.str();
}

// One row: how the sound server runs; no JACK options: PortAudio's ALSA host.
struct PriorityRow {
  const char* name;
  JackOptions jack;
  bool realTimeServer;
};

class CoreThreadPriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::OnPath("jackd")) GTEST_SKIP() << "needs jackd";
    ResetPreferencesForTesting();
    DestroyUiBuses();
    CreateUiBuses();
    test::ResetAudioStreamStateForTest();
    server_ = AudioServer::instance();
    // Every row starts PortAudio afresh: its JACK host finds the server of that moment.
    if (server_->portAudioInitialized.load() != 0) test::CloseJackSystemDevice(*server_);
    song_ = std::make_shared<Song>();
    song_->audioCfg_ = server_;
    server_->setSong(song_);
  }

  // Starts the core thread (its first pass starts PortAudio, whose JACK host then finds the
  // server of that moment) and waits until it runs.
  void StartCore() {
    core_ = std::make_unique<CoreThread>(song_.get(), server_, nullptr, SystemCoreClock());
    core_->setThreadStarterForTesting([this](std::function<void()> body) {
      return std::thread([this, body = std::move(body)] {
        coreTid_.store(gettid(), std::memory_order_release);
        body();
      });
    });
    ASSERT_TRUE(core_->resumePreservingDeferredState());
    ASSERT_TRUE(WaitFor([&] { return coreTid_.load() != 0; }));
  }

  void TearDown() override {
    if (core_) core_->stop();
    core_.reset();
    Close();
    if (server_) server_->setSong(nullptr);
    test::ResetAudioStreamStateForTest();
    DestroyUiBuses();
  }

  static bool WaitFor(const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Starts a JACK server with `options`, named in JACK_DEFAULT_SERVER while it runs. False when
  // it did not start: a failure is reported, or skip_ says why the machine cannot run the case.
  bool StartJack(const JackOptions& options) {
    jack_.emplace();
    std::string error;
    const std::string name = "tarnwick-prio-" + std::to_string(::getpid());
    if (jack_->start(name, 48000, kPriorityBlock, dir_.path() / "jackd.log", false, error, {options}) != 0) return true;
    jack_.reset();
    if (error.find("Too many servers already active") != std::string::npos) {
      skip_ = "no further JACK server may start on this machine:\n" + error;
    } else {
      ADD_FAILURE() << "the JACK server did not start:\n" << error;
    }
    return false;
  }

  // Opens the engine's stream on the JACK server's "system" device.
  bool OpenJackStream() {
    test::SelectJackSystemDevice(*server_, kPriorityBlock);
    if (HasFatalFailure()) return false;
    const PaError started = server_->start_audio(0);
    EXPECT_EQ(started, paNoError);
    return started == paNoError;
  }

  // Opens the stream on the ALSA host's first device with outputs; false with skip_ set when the
  // host has none.
  bool PlayOnAlsa() {
    if (!server_->ensurePortAudioInitialized()) {
      skip_ = "PortAudio does not start here";
      return false;
    }
    IPortAudioApi& pa = PortAudioApi();
    const PaHostApiIndex host = pa.hostApiTypeIdToHostApiIndex(paALSA);
    const PaHostApiInfo* info = host >= 0 ? pa.hostApiInfo(host) : nullptr;
    int device = -1;
    for (int i = 0; info && i < info->deviceCount && device < 0; ++i) {
      const PaDeviceIndex d = pa.hostApiDeviceIndexToDeviceIndex(host, i);
      const PaDeviceInfo* di = pa.deviceInfo(d);
      if (di && di->maxOutputChannels > 0) device = d;
    }
    if (device < 0) {
      skip_ = "PortAudio's ALSA host has no output device here";
      return false;
    }
    server_->selectInputDevice(-1);
    server_->selectOutputDevice(device);
    const PaDeviceInfo* di = pa.deviceInfo(device);
    EXPECT_TRUE(server_->reconfigure(di->defaultSampleRate > 0 ? di->defaultSampleRate : 48000.0, kPriorityBlock));
    server_->applyAudioIoPairs({}, {}, {}, {});
    const PaError started = server_->start_audio(0);
    EXPECT_EQ(started, paNoError);
    return started == paNoError;
  }

  void Close() {
    if (server_ && server_->portAudioInitialized.load() != 0) test::CloseJackSystemDevice(*server_);
    jack_.reset();
  }

  // The callback's thread as its first callback reported it, and that thread's scheduling as
  // the kernel reports it now.
  bool CallbackThread(pid_t& tid, ThreadScheduling& reported) {
    if (!WaitFor([&] { return server_->callbackScheduling.load() != 0; })) return false;
    reported = UnpackThreadScheduling(server_->callbackScheduling.load(), tid);
    return tid > 0;
  }

  // Returns once the core thread has begun a pass after this call, having followed whatever the
  // callback reported before it: the loop follows at each pass head, and the second park of two
  // is reached at a pass head that began after the first park ended.
  bool CoreFollowedSinceNow() {
    for (int park = 0; park < 2; ++park) {
      if (!core_->waitForSuspended()) return false;
      core_->clearSuspendRequest();
    }
    return true;
  }

  // What the two threads got on the stream just opened, printed as the table's row `name`: the
  // core one step below a real-time callback, else at normal priority, so never above it.
  void CheckBothThreads(const std::string& name, ThreadScheduling* callbackOut = nullptr) {
    pid_t callbackTid = 0;
    ThreadScheduling reported;
    ASSERT_TRUE(CallbackThread(callbackTid, reported)) << name << ": the callback never reported its thread";
    const ThreadScheduling callback = SchedulingOf(callbackTid);
    EXPECT_EQ(callback, reported) << name << ": the callback's thread changed after its first callback";
    ASSERT_TRUE(CoreFollowedSinceNow()) << name << ": the core thread did not come round";
    const ThreadScheduling core = SchedulingOf(coreTid_.load());
    std::printf("[ PRIORITY ] %-34s callback %-8s core %s\n", name.c_str(), Describe(callback).c_str(),
                Describe(core).c_str());
    if (callback.realTime() && callback.priority > 1) {
      EXPECT_EQ(core, (ThreadScheduling{SCHED_FIFO, callback.priority - 1}))
          << name << ": the core is not one step below the real-time callback";
    } else {
      EXPECT_EQ(core, (ThreadScheduling{SCHED_OTHER, 0}))
          << name << ": beside a callback at " << Describe(callback) << " the core must run at normal priority";
    }
    if (callbackOut) *callbackOut = callback;
  }

  AudioServer* server_ = nullptr;
  std::shared_ptr<Song> song_;
  std::unique_ptr<CoreThread> core_;
  std::atomic<pid_t> coreTid_{0};
  std::optional<test::OwnJackServer> jack_;
  std::string skip_;  // why this machine cannot run the case
  test::ScopedTempDir dir_;
  test::ScopedEnv appData_{"LOCALAPPDATA", (dir_.path() / "appdata").string()};
};

class CoreThreadPriorityTable : public CoreThreadPriorityTest, public ::testing::WithParamInterface<PriorityRow> {};

TEST_P(CoreThreadPriorityTable, TheCoreRunsOneStepBelowTheCallbackAndNeverAbove) {
  const PriorityRow& row = GetParam();
  const bool serverUp = row.jack.empty() || StartJack(row.jack);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  if (!serverUp) return;
  StartCore();
  if (HasFatalFailure()) return;
  // No stream yet: no callback to follow, so the core starts at normal priority.
  ASSERT_TRUE(CoreFollowedSinceNow());
  EXPECT_EQ(SchedulingOf(coreTid_.load()), (ThreadScheduling{SCHED_OTHER, 0})) << "before any stream";
  test::LogCapture log;
  const bool playing = row.jack.empty() ? PlayOnAlsa() : OpenJackStream();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  if (!playing) return;
  ThreadScheduling callback;
  CheckBothThreads(row.name, &callback);
  if (HasFailure()) return;
  if (row.realTimeServer && !callback.realTime()) {
    GTEST_SKIP() << "the callback got no real-time priority here (" << Describe(callback)
                 << "): this row is the one of a server without it";
  }
  if (!row.realTimeServer) {
    EXPECT_FALSE(callback.realTime()) << "a server without real-time scheduling";
  }

  // The log says what each thread got.
  const ThreadScheduling core = SchedulingOf(coreTid_.load());
  std::ostringstream expected;
  expected << "[DIAG] CoreThreadPriority callbackPolicy=" << SchedulingPolicyName(callback.policy)
           << " callbackPriority=" << callback.priority << " callbackThread=";
  const std::string text = log.Finish();
  const size_t line = text.rfind(expected.str());
  ASSERT_NE(line, std::string::npos) << "no log line for this callback:\n" << text;
  const std::string logged = text.substr(line, text.find('\n', line) - line);
  EXPECT_NE(logged.find(std::string(" corePolicy=") + SchedulingPolicyName(core.policy) +
                        " corePriority=" + std::to_string(core.priority)),
            std::string::npos)
      << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CoreThreadPriorityTable,
    ::testing::Values(PriorityRow{"JackRealTimeAt70", {"-R", "-P", "70"}, true},
                      PriorityRow{"JackRealTimeAtItsDefault", {"-R"}, true},
                      // Its clients run at the lowest real-time priority: nothing lies below.
                      PriorityRow{"JackRealTimeAt6", {"-R", "-P", "6"}, true},
                      PriorityRow{"JackWithoutRealTime", {"-r"}, false},
                      PriorityRow{"Alsa", {}, true}),
    [](const ::testing::TestParamInfo<PriorityRow>& info) { return std::string(info.param.name); });

// The stream reopened on other servers, the core thread running all along: it follows each
// callback, down to normal priority beside one that is not real-time and back up.
TEST_F(CoreThreadPriorityTest, TheCoreFollowsTheCallbackWhenTheStreamMovesToAnotherServer) {
  const std::vector<PriorityRow> moves = {
      {"JACK -R -P 70", {"-R", "-P", "70"}, true},
      {"then JACK -r", {"-r"}, false},
      {"then JACK -R -P 40", {"-R", "-P", "40"}, true},
  };
  for (const PriorityRow& move : moves) {
    SCOPED_TRACE(move.name);
    const bool serverUp = StartJack(move.jack);
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (!serverUp) return;
    if (!core_) StartCore();
    if (HasFatalFailure() || !OpenJackStream()) return;
    CheckBothThreads(move.name);
    if (HasFailure()) return;
    Close();
    // No stream: the core no longer sits above a normal thread it cannot see.
    ASSERT_TRUE(CoreFollowedSinceNow());
    EXPECT_EQ(SchedulingOf(coreTid_.load()), (ThreadScheduling{SCHED_OTHER, 0})) << "after the stream closed";
  }
}

}  // namespace
}  // namespace tw
