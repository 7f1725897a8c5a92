#include "engine/port_audio_startup.h"

#include <system_error>
#include <thread>

#include "engine/audio_server.h"

namespace tw {
namespace {

struct EarlyInitialization {
  std::mutex threadMutex;  // guards thread
  std::thread thread;
  std::mutex initMutex;
};

// Never destroyed: a process that ends while the thread runs must not destroy it joinable.
EarlyInitialization& Early() {
  static auto* early = new EarlyInitialization;
  return *early;
}

// Set on the early thread: its own ensurePortAudioInitialized must not wait for itself, nor
// take threadMutex, which a waiter holds while it joins this thread.
thread_local bool tOnEarlyThread = false;

}  // namespace

void BeginPortAudioInitialization(AudioServer& server) {
  if (server.portAudioInitialized.load()) return;
  EarlyInitialization& early = Early();
  std::lock_guard<std::mutex> lock(early.threadMutex);
  if (early.thread.joinable()) return;
  try {
    early.thread = std::thread([&server] {
      tOnEarlyThread = true;
      server.ensurePortAudioInitialized();
    });
  } catch (const std::system_error&) {
    // Without a thread the library is initialised at its first use, as it would be anyway.
  }
}

void WaitForPortAudioInitialization() {
  if (tOnEarlyThread) return;
  EarlyInitialization& early = Early();
  std::lock_guard<std::mutex> lock(early.threadMutex);
  if (early.thread.joinable()) early.thread.join();
}

std::mutex& PortAudioInitializationMutex() { return Early().initMutex; }

}  // namespace tw
