#pragma once
// Resolving a stored MIDI device name to a PortMidi device index for the project loader.
#include <optional>
#include <string>

namespace tw {

// The index of the first PortMidi device whose name equals `name` exactly and that is an input
// (or an output when `input` is false). Empty for an empty name, no match, or when PortMidi
// failed to initialise (shared with the engine's PortMidi initialisation). Any thread.
std::optional<int> FindPortMidiDeviceByName(const std::string& name, bool input);

}  // namespace tw
