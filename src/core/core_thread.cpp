/*
 * Runs one worker thread that sleeps until told to stop: resume sets running_ and starts it,
 * requestStop clears the flag and wakes it, join collects it.
 */
#include "core/core_thread.h"

namespace tw {

CoreThread::CoreThread(Song* song, AudioServer* audioServer, MidiServer* midiServer)
    : song_(song), audioServer_(audioServer), midiServer_(midiServer) {}

CoreThread::~CoreThread() = default;  // a joinable std::thread ends the process, as intended

void CoreThread::resumePreservingDeferredState() {
  if (thread_.joinable()) {
    if (running_.load(std::memory_order_acquire)) return;
    // A std::thread that is still joinable may not be assigned over, so a stopped run is joined
    // first.
    thread_.join();
  }
  running_.store(true, std::memory_order_release);
  pendingProjectRestore_.store(false, std::memory_order_release);
  thread_ = std::thread([this] { loop(); });
}

void CoreThread::setPendingProjectRestorePrepared() {
  pendingProjectRestore_.store(true, std::memory_order_release);
}

void CoreThread::requestStop() {
  {
    // Under the mutex the clear cannot fall between the loop's test and its sleep, which would
    // lose the wake-up.
    std::lock_guard<std::mutex> lock(wakeMutex_);
    running_.store(false, std::memory_order_release);
  }
  wake_.notify_all();
}

void CoreThread::join() {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

void CoreThread::stop() {
  requestStop();
  join();
}

void CoreThread::loop() {
  std::unique_lock<std::mutex> lock(wakeMutex_);
  wake_.wait(lock, [this] { return !running_.load(std::memory_order_acquire); });
}

}  // namespace tw
