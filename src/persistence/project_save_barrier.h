#pragma once
// The save barrier: quiets audio (soft mute or engine pause, after a fade) and parks or suspends
// the core thread while a project is serialised, and restores exactly what it found.
#include <chrono>
#include <cstdint>

namespace tw {

class AudioServer;
class CoreThread;
class Song;

// One save's durations in microseconds of a steady clock (-1: the step did not run).
struct ProjectSaveTiming {
  int64_t stopUs = -1;
  int64_t coreParkUs = -1;
  int64_t streamStoppedUs = -1;
  int64_t restartUs = -1;
  int64_t serializeAndWriteUs = -1;
  int32_t restartConfirmed = -1;
  int32_t softMutedStream = 0;
  bool resumedBeforeDiskWrite = false;
  std::chrono::steady_clock::time_point releasedAt{};
};

// Microseconds from `a` to `b`, the unit of every duration above.
inline int64_t MicrosBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

// Engages at construction (never throws on an audio or core failure: `quiescent` tells), is
// released once by release(), the early-release callback or the destructor. Thread of the save.
class ScopedProjectSaveBarrier {
 public:
  ScopedProjectSaveBarrier(Song* song, ProjectSaveTiming* timing);
  ~ScopedProjectSaveBarrier();
  ScopedProjectSaveBarrier(const ScopedProjectSaveBarrier&) = delete;
  ScopedProjectSaveBarrier& operator=(const ScopedProjectSaveBarrier&) = delete;

  void release();

  bool quiescent() const { return quiescent_; }
  bool coreQuiesced() const { return coreQuiesced_; }
  bool softMuted() const { return softMuted_; }
  CoreThread* coreThread() const { return core_; }

 private:
  void engage_();

  Song* song_;
  ProjectSaveTiming* timing_;
  AudioServer* server_;
  CoreThread* core_ = nullptr;
  bool coreWasRunning_ = false;
  bool coreQuiesced_ = false;
  bool quiescent_ = true;
  bool audioPaused_ = false;
  bool softMuted_ = false;
  uint64_t globalBefore_ = 0;
  bool streamRunningBefore_ = false;
  bool transportPlayingBefore_ = false;
  std::chrono::steady_clock::time_point audioStoppedAt_{};
  bool released_ = false;
};

}  // namespace tw
