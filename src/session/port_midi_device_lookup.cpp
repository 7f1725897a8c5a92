/*
 * Finds a PortMidi device index by exact name and direction. The first lookup with a non-empty
 * name starts the library; that outcome is kept, so a failed start is not retried.
 */
#include "session/port_midi_device_lookup.h"

#include <portmidi.h>

#include <mutex>

#include "app/runtime/log.h"

namespace tw {

namespace {
bool PortMidiUsable() {
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [] {
    const PmError result = Pm_Initialize();
    TW_LOG(3, 3) << "[MIDI] Pm_Initialize -> " << static_cast<int>(result) << '\n';
    usable = result == pmNoError;
  });
  return usable;
}
}  // namespace

std::optional<int> FindPortMidiDeviceByName(const std::string& name, bool input) {
  if (name.empty() || !PortMidiUsable()) return std::nullopt;
  const int count = Pm_CountDevices();
  for (int i = 0; i < count; ++i) {
    const PmDeviceInfo* info = Pm_GetDeviceInfo(i);
    if (!info || !info->name || name != info->name) continue;
    // An input and an output may share a name, so a match in the wrong direction continues the
    // search.
    if (input ? info->input != 0 : info->output != 0) return i;
  }
  return std::nullopt;
}

}  // namespace tw
