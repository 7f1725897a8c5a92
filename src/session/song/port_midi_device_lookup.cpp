/*
 * Finds the index of the first PortMidi device with exactly the given name and the wanted
 * direction.
 */
#include "session/song/port_midi_device_lookup.h"

#include "engine/midi_device_lookup.h"

namespace tw {

std::optional<int> FindPortMidiDeviceByName(const std::string& name, bool input) {
  if (name.empty()) return std::nullopt;
  std::optional<int> found;
  WithPortMidiDevices([&](IPortMidiDevices& devices) {
    const int count = devices.countDevices();
    for (int i = 0; i < count && !found; ++i) {
      const PmDeviceInfo* info = devices.deviceInfo(i);
      if (!info || !info->name || name != info->name) continue;
      // PortMidi lists inputs and outputs as separate entries that can share a name, so the search
      // goes on past a match of the wrong direction.
      if (input ? info->input != 0 : info->output != 0) found = i;
    }
  });
  return found;
}

}  // namespace tw
