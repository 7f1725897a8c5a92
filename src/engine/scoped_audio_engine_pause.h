#pragma once
// Holds the audio engine for the length of a scope (editing what the block render reads without
// a lock): no engine block renders meanwhile, while the stream plays on (AudioServer::hold_engine).
// Guards are counted across all threads: the first guard to open holds the engine and it is
// released only when the last open guard, on whatever thread, closes.
#include "engine/audio_server.h"

namespace tw {

class ScopedAudioEnginePause {
 public:
  // Holds AudioServer::instance() unless a guard is already open; a guard opened while another
  // thread is holding waits until the hold is in place. Any non-audio thread.
  ScopedAudioEnginePause();
  explicit ScopedAudioEnginePause(AudioServer* server);
  // Releases the hold when this is the last open guard, giving the engine back as it was found.
  ~ScopedAudioEnginePause();
  ScopedAudioEnginePause(const ScopedAudioEnginePause&) = delete;
  ScopedAudioEnginePause& operator=(const ScopedAudioEnginePause&) = delete;

  // True when this guard was the one that held the engine.
  bool paused() const { return paused_; }
  // Number of guards open now, over all threads. Any thread.
  static int openGuardCount();

 private:
  bool paused_ = false;
};

}  // namespace tw
