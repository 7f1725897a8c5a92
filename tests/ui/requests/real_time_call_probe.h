#pragma once
// What lets a real-stream test count the calls of the core thread and the audio callback's
// (support/real_time_call_counter.h) and trust a 0: the real PortAudio with a callback that marks
// its thread as the callback's, and a probe that shows the counter sees both threads, making one
// counted call of each kind on each (an allocation, a free, a wait on a plain lock the test's
// thread holds, and a file call). The core's part is a reserved core command, whose handler is
// put in place before the core thread starts (the loop must not see it replaced while it runs)
// and put back after it stopped. The program includes support/real_time_lock_waits.h and
// support/real_time_file_calls.h in one of its sources.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/loop/core_dispatch.h"
#include "engine/port_audio_api.h"
#include "support/forwarding_port_audio.h"
#include "support/real_time_call_counter.h"

namespace tw::test {

class RealTimeCallProbe {
 public:
  // Before the stream opens: the callback runs through the marking PortAudio.
  void UsePortAudio() {
    previousApi_ = SetPortAudioApi(&portAudio_);
    usesPortAudio_ = true;
  }
  // Before the core thread starts.
  void InstallOnCore() {
    previousHandler_ = SetCoreCommandHandlerForTesting(kAlternative, &ExerciseOnCore);
    installedOnCore_ = true;
  }
  // Once the stream closed and the core thread stopped.
  void Uninstall() {
    if (installedOnCore_) SetCoreCommandHandlerForTesting(kAlternative, previousHandler_);
    if (usesPortAudio_) SetPortAudioApi(previousApi_);
    installedOnCore_ = usesPortAudio_ = false;
  }

  // Whether the callback's thread runs under a real-time policy (false until it ran).
  bool CallbackRealTime() const { return portAudio_.realTime.load(); }

  // Runs one counted call of each kind on the core thread and the callback's, while this thread
  // holds the lock they wait on, and returns what the counter took meanwhile (counted before it
  // is cleared). `idleUntil` runs the UI thread's part until its condition holds.
  std::vector<RtCallRow> Exercise(const std::function<bool(const std::function<bool()>&)>& idleUntil) {
    RealTimeCallCounter::Take();
    CoreArrived().store(false);
    CoreExercised().store(false);
    {
      std::unique_lock hold(Lock());
      portAudio_.exercise.store(true);
      CoreCommand probe{cmd::Reserved32{}};
      PostCoreCommand(probe);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while ((!CoreArrived().load() || !portAudio_.arrived.load()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Long enough for both to be waiting on the lock, short enough for the server.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    idleUntil([&] { return CoreExercised().load() && portAudio_.exercised.load(); });
    return RealTimeCallCounter::Take();
  }

 private:
  static constexpr uint16_t kAlternative = kCoreCommandAlternative<cmd::Reserved32>;

  // The real PortAudio, whose callback marks its thread as the callback's, notes its policy
  // and, when asked, exercises the counter there.
  class MarkingPortAudio : public ForwardingPortAudio {
   public:
    std::atomic<bool> exercise{false};
    std::atomic<bool> arrived{false};
    std::atomic<bool> exercised{false};
    std::atomic<bool> realTime{false};

   protected:
    void beforeEngineCallback() override {
      RealTimeCallCounter::MarkThisThread(RtThread::kCallback);
      if (!policySeen_) {
        policySeen_ = true;
        const int policy = sched_getscheduler(0);
        realTime.store(policy == SCHED_FIFO || policy == SCHED_RR);
      }
      if (!exercise.exchange(false)) return;
      arrived.store(true);
      RealTimeCallCounter::Exercise(Lock());
      exercised.store(true);
    }

   private:
    bool policySeen_ = false;  // callback thread only
  };

  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::atomic<bool>& CoreArrived() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static std::atomic<bool>& CoreExercised() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static CoreDispatchResult ExerciseOnCore(CoreDispatchContext&, CoreCommand&) {
    CoreArrived().store(true);
    RealTimeCallCounter::Exercise(Lock());
    CoreExercised().store(true);
    return CoreDispatchResult::kDone;
  }

  MarkingPortAudio portAudio_;
  IPortAudioApi* previousApi_ = nullptr;
  bool usesPortAudio_ = false;
  CoreCommandHandler previousHandler_ = nullptr;
  bool installedOnCore_ = false;
};

}  // namespace tw::test
