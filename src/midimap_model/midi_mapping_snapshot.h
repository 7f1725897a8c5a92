#pragma once
// One MIDI mapping as a plain value: the before and after states of a mapping history edit. The
// fields keep the mapping's own widths, so a channel of -1 survives the round trip.
#include <cstdint>
#include <string>

namespace tw {

class Track;

struct MidiMappingSnapshot {
  const Track* track = nullptr;     // the parent track itself; null for a global or pending mapping
  int32_t pendingVisibleTrack = 0;  // PendingVisibleTrack
  std::string name;
  std::string ctrlType;
  std::string msgType;
  std::string gesture;
  uint64_t status = 0;
  int64_t note = 0;
  int64_t channel = 0;
  uint8_t ccPressValue = 127;
  uint8_t ccReleaseValue = 0;

  friend bool operator==(const MidiMappingSnapshot&, const MidiMappingSnapshot&) = default;
};

}  // namespace tw
