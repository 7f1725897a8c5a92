#include "engine/midi_device_lookup.h"

#include <mutex>

#include "app/runtime/log.h"

namespace tw {
namespace {

class RealPortMidiDevices final : public IPortMidiDevices {
 public:
  PmError initialize() override { return Pm_Initialize(); }
  int countDevices() override { return Pm_CountDevices(); }
  const PmDeviceInfo* deviceInfo(int id) override { return Pm_GetDeviceInfo(id); }
};

RealPortMidiDevices gRealDevices;

std::mutex gMutex;
IPortMidiDevices* gDevices = &gRealDevices;  // under gMutex
bool gInitDone = false;                      // under gMutex
PmError gInitResult = pmNoError;             // under gMutex

// PortMidi is initialised once; a failed first initialisation disables every lookup.
IPortMidiDevices* InitializedDevices() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gInitDone) {
    gInitDone = true;
    [&] {
      gInitResult = gDevices->initialize();
      TW_LOG(3, 3) << "[MIDI] Pm_Initialize -> " << static_cast<int>(gInitResult) << '\n';
    }();
  }
  return gInitResult == pmNoError ? gDevices : nullptr;
}

std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

}  // namespace

IPortMidiDevices* SetPortMidiDevices(IPortMidiDevices* devices) {
  std::lock_guard<std::mutex> lock(gMutex);
  IPortMidiDevices* previous = gDevices;
  gDevices = devices ? devices : &gRealDevices;
  gInitDone = false;
  gInitResult = pmNoError;
  return previous;
}

int getPmIndexByName(const std::string& name, bool input) {
  if (name.empty()) return -1;
  IPortMidiDevices* devices = InitializedDevices();
  if (!devices) return -1;
  const std::string wanted = Upper(name);
  const int count = devices->countDevices();
  auto usable = [&](int id) -> const PmDeviceInfo* {
    const PmDeviceInfo* info = devices->deviceInfo(id);
    if (!info || !info->name) return nullptr;
    if (input ? !info->input : !info->output) return nullptr;
    return info;
  };
  for (int id = 0; id < count; ++id) {
    const PmDeviceInfo* info = usable(id);
    if (info && Upper(info->name) == wanted) return id;
  }
  for (int id = 0; id < count; ++id) {
    const PmDeviceInfo* info = usable(id);
    if (!info) continue;
    const std::string have = Upper(info->name);
    if (have.find(wanted) != std::string::npos || wanted.find(have) != std::string::npos) {
      TW_LOG(3, 3) << "[MIDI] Fuzzy PortMIDI match: requested '" << name << "' -> '"
                   << info->name << "' (index " << id << ")" << '\n';
      return id;
    }
  }
  TW_LOG(3, 3) << "[MIDI] PortMIDI device not found by name: '" << name
               << "' (input=" << (input ? 1 : 0) << ")" << '\n';
  return -1;
}

}  // namespace tw
