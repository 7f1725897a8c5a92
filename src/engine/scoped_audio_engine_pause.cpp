#include "engine/scoped_audio_engine_pause.h"

#include <mutex>

#include "runtime/pi_mutex.h"

namespace tw {
namespace {

// One count for the whole process: with a count per thread, a guard closing on one thread would
// release the engine while a guard on another thread still relies on it being held.
PiMutex gPauseMutex{CoreWait::kEnginePause};
int gOpenGuards = 0;                // under gPauseMutex
AudioServer* gHeldServer = nullptr;  // under gPauseMutex: the engine the first guard held
bool gEngineWasEnabled = false;     // under gPauseMutex: engineEnabled when the first guard held

}  // namespace

ScopedAudioEnginePause::ScopedAudioEnginePause()
    : ScopedAudioEnginePause(AudioServer::instance()) {}

ScopedAudioEnginePause::ScopedAudioEnginePause(AudioServer* server) {
  // Held across the hold's wait, so a second guard cannot go on before no block renders.
  std::lock_guard lock(gPauseMutex);
  if (gOpenGuards == 0 && server) {
    gEngineWasEnabled = server->hold_engine();
    gHeldServer = server;
    paused_ = true;
  }
  ++gOpenGuards;
}

ScopedAudioEnginePause::~ScopedAudioEnginePause() {
  std::lock_guard lock(gPauseMutex);
  if (gOpenGuards > 0) --gOpenGuards;
  if (gOpenGuards == 0 && gHeldServer) {
    // An engine that was off before the hold (a reset or a save holding the audio back) stays
    // off: the guard gives back what it found.
    gHeldServer->release_engine(gEngineWasEnabled);
    gHeldServer = nullptr;
  }
}

int ScopedAudioEnginePause::openGuardCount() {
  std::lock_guard lock(gPauseMutex);
  return gOpenGuards;
}

}  // namespace tw
