#pragma once
// PortMidi device lookup by the names that settings and MIDI routing store. Core or UI thread.
#include <portmidi.h>

#include <string>

namespace tw {

// The PortMidi calls the lookup makes; tests install a scripted device list.
class IPortMidiDevices {
 public:
  virtual ~IPortMidiDevices() = default;
  virtual PmError initialize() = 0;
  virtual int countDevices() = 0;
  virtual const PmDeviceInfo* deviceInfo(int id) = 0;
};

// Installs `devices` (null restores PortMidi itself) and returns the one it replaces; the
// one-time initialisation runs again on the new one.
IPortMidiDevices* SetPortMidiDevices(IPortMidiDevices* devices);

// PortMidi device id for a port name: empty name -1; first an exact match ignoring letter case,
// then the first device whose name contains the name or is contained in it (logged); -1 and a
// log line when none, or when PortMidi failed to initialise. Only devices of the wanted
// direction count.
int getPmIndexByName(const std::string& name, bool input);

}  // namespace tw
