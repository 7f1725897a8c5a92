#pragma once
// The command and event posts the engine makes through its bus hooks (engine/engine_bus_hooks.h).

namespace tw {

// Installs the engine's bus hooks: transport rewind (TransportResetPosition), play
// (TransportPlay, not from a launch) and pause (TransportPause) pushed straight onto the command
// bus, and the tempo event (TempoChanged) published on the event bus. CreateUiBuses calls it;
// DestroyUiBuses removes the hooks. UI thread.
void InstallEngineBusPosting();

}  // namespace tw
