#pragma once
// Stops the audio stream for the length of a scope (editing what the render reads without a
// lock). Guards are counted across all threads: the first guard to open pauses the engine and
// the stream starts again only when the last open guard, on whatever thread, closes.
#include "engine/audio_server.h"

namespace tw {

class ScopedAudioEnginePause {
 public:
  // Pauses AudioServer::instance() (stop, not abort) unless a guard is already open; a guard
  // opened while another thread is pausing waits until the pause is done. Any non-audio thread.
  ScopedAudioEnginePause();
  explicit ScopedAudioEnginePause(AudioServer* server);
  // Resumes the engine when this is the last open guard and a guard paused it.
  ~ScopedAudioEnginePause();
  ScopedAudioEnginePause(const ScopedAudioEnginePause&) = delete;
  ScopedAudioEnginePause& operator=(const ScopedAudioEnginePause&) = delete;

  // True when this guard was the one that paused the engine.
  bool paused() const { return paused_; }
  // Number of guards open now, over all threads. Any thread.
  static int openGuardCount();

 private:
  AudioServer* server_;
  bool paused_ = false;
};

}  // namespace tw
