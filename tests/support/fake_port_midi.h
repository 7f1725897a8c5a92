#pragma once
// A scripted PortMidi device list for the MIDI device lookup.
#include <deque>
#include <string>
#include <vector>

#include "engine/midi_device_lookup.h"

namespace tw::test {

struct FakeMidiDevice {
  std::string name;
  bool input = false;
  bool output = false;
};

class FakePortMidiDevices final : public IPortMidiDevices {
 public:
  explicit FakePortMidiDevices(std::vector<FakeMidiDevice> devices);
  PmError initResult = pmNoError;
  int initializeCalls = 0;

  PmError initialize() override;
  int countDevices() override;
  const PmDeviceInfo* deviceInfo(int id) override;

 private:
  std::deque<std::string> names_;
  std::vector<PmDeviceInfo> infos_;
};

// Installs a device list for one scope (PortMidi initialisation runs again on it).
class ScopedFakePortMidi {
 public:
  explicit ScopedFakePortMidi(FakePortMidiDevices& fake) : previous_(SetPortMidiDevices(&fake)) {}
  ~ScopedFakePortMidi() { SetPortMidiDevices(previous_); }
  ScopedFakePortMidi(const ScopedFakePortMidi&) = delete;
  ScopedFakePortMidi& operator=(const ScopedFakePortMidi&) = delete;

 private:
  IPortMidiDevices* previous_;
};

}  // namespace tw::test
