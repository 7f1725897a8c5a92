#include "support/fake_port_midi.h"

namespace tw::test {

FakePortMidiDevices::FakePortMidiDevices(std::vector<FakeMidiDevice> devices) {
  for (const FakeMidiDevice& d : devices) {
    names_.push_back(d.name);
    PmDeviceInfo info{};
    info.structVersion = 1;
    info.interf = "ALSA";
    info.name = names_.back().c_str();
    info.input = d.input ? 1 : 0;
    info.output = d.output ? 1 : 0;
    infos_.push_back(info);
  }
}

PmError FakePortMidiDevices::initialize() {
  ++initializeCalls;
  return initResult;
}

int FakePortMidiDevices::countDevices() { return static_cast<int>(infos_.size()); }

const PmDeviceInfo* FakePortMidiDevices::deviceInfo(int id) {
  if (id < 0 || static_cast<size_t>(id) >= infos_.size()) return nullptr;
  return &infos_[static_cast<size_t>(id)];
}

}  // namespace tw::test
