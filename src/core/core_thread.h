#pragma once
// The core thread object: owns the loop thread that applies commands and renders ahead. This
// form only runs and stops the thread; command intake, rendering and diagnostics come with the
// core loop itself.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/runtime/core_thread_control.h"

namespace tw {

class Song;
class AudioServer;
class MidiServer;

class CoreThread final : public CoreThreadControl {
 public:
  // Constructs without starting the thread. UI thread.
  CoreThread(Song* song, AudioServer* audioServer, MidiServer* midiServer);
  // Ends the process when the thread is still joinable (stop or join first).
  ~CoreThread();
  CoreThread(const CoreThread&) = delete;
  CoreThread& operator=(const CoreThread&) = delete;

  // Starts (or restarts) the loop thread without dropping deferred work. UI thread.
  void resumePreservingDeferredState() override;
  // Marks that project-restore work was prepared before the start. UI thread.
  void setPendingProjectRestorePrepared() override;
  // Clears the running flag; the loop leaves at its next pass. Any thread.
  void requestStop();
  // Waits for the loop thread to end. Not from the loop thread itself (then it does nothing).
  void join();
  // requestStop, then join.
  void stop() override;
  // Whether the loop is meant to run. Any thread.
  bool isRunning() const override { return running_.load(std::memory_order_acquire); }

  // The Song this thread serves. Any thread.
  Song* song() const override { return song_; }
  AudioServer* audioServer() const { return audioServer_; }
  MidiServer* midiServer() const { return midiServer_; }
  // Set while the undo or redo history keeps material that undo or redo could bring back.
  // Any thread.
  bool historyHoldsMaterial() const override { return historyHoldsMaterial_.load(std::memory_order_acquire); }

 private:
  void loop();

  Song* song_;
  AudioServer* audioServer_;
  MidiServer* midiServer_;
  std::thread thread_;                       // UI thread starts and joins it
  std::atomic<bool> running_{false};         // UI thread writes; loop reads
  std::atomic<bool> pendingProjectRestore_{false};
  std::atomic<bool> historyHoldsMaterial_{false};  // loop writes; any thread reads
  std::mutex wakeMutex_;
  std::condition_variable wake_;
};

}  // namespace tw
