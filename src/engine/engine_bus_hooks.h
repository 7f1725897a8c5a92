#pragma once
// What the engine posts upward: the transport commands and the tempo event that the MIDI clock
// follower raises. The engine lies below the command and event buses, so the bus library
// installs these functions when it creates the buses and removes them when it destroys them;
// with none installed the engine's posts are dropped.
#include <cstdint>

namespace tw {

struct EngineBusHooks {
  // Each returns false when the bus is absent or full (the drop is counted by the bus).
  bool (*postTransportResetPosition)(double position) = nullptr;  // rewind to `position`
  bool (*postTransportPlay)() = nullptr;                          // play, not from a launch
  bool (*postTransportPause)() = nullptr;
  bool (*publishTempoChanged)(double bpm) = nullptr;
};

// Installs `hooks` (null removes them). `hooks` must outlive its installation. Any thread.
void InstallEngineBusHooks(const EngineBusHooks* hooks);
// The installed hooks, or null. Any thread, lock-free.
const EngineBusHooks* GetEngineBusHooks();

}  // namespace tw
