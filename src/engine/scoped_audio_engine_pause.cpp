#include "engine/scoped_audio_engine_pause.h"

#include <mutex>

namespace tw {
namespace {

// One count for the whole process: with a count per thread, a guard closing on one thread would
// restart the stream while a guard on another thread still relies on it being stopped.
std::mutex gPauseMutex;
int gOpenGuards = 0;          // under gPauseMutex
bool gPausedByGuard = false;  // under gPauseMutex
bool gEngineWasEnabled = false;  // under gPauseMutex: engineEnabled when the first guard paused

}  // namespace

ScopedAudioEnginePause::ScopedAudioEnginePause()
    : ScopedAudioEnginePause(AudioServer::instance()) {}

ScopedAudioEnginePause::ScopedAudioEnginePause(AudioServer* server) : server_(server) {
  // Held across the pause itself, so a second guard cannot go on before the stream is stopped.
  std::lock_guard<std::mutex> lock(gPauseMutex);
  if (gOpenGuards == 0 && server_) {
    gEngineWasEnabled = server_->engineEnabled.load() != 0;
    server_->pause_engine(false);
    paused_ = true;
    gPausedByGuard = true;
  }
  ++gOpenGuards;
}

ScopedAudioEnginePause::~ScopedAudioEnginePause() {
  std::lock_guard<std::mutex> lock(gPauseMutex);
  if (gOpenGuards > 0) --gOpenGuards;
  if (gOpenGuards == 0 && gPausedByGuard) {
    gPausedByGuard = false;
    if (server_) {
      server_->resume_engine();
      // The stream runs again as it did, but an engine that was off before the pause (a reset or
      // a save holding the audio back) stays off: the guard gives back what it found.
      if (!gEngineWasEnabled) server_->engineEnabled.store(0);
    }
  }
}

int ScopedAudioEnginePause::openGuardCount() {
  std::lock_guard<std::mutex> lock(gPauseMutex);
  return gOpenGuards;
}

}  // namespace tw
