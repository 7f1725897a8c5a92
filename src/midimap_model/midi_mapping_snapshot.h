#pragma once
// One MIDI mapping as a plain value, as the session history keeps it for undo and redo of
// mapping edits. Two snapshots are equal when every field is equal.
#include <cstdint>
#include <string>

namespace tw {

class Track;

struct MidiMappingSnapshot {
  const Track* track = nullptr;     // parent track identity; null for a global or pending mapping
  int32_t pendingVisibleTrack = 0;  // pending visible track number
  std::string name;
  std::string ctrlType;
  std::string msgType;
  std::string gesture;
  uint8_t status = 0;
  uint8_t note = 0;
  uint8_t channel = 0;
  uint8_t ccPressValue = 0;
  uint8_t ccReleaseValue = 0;

  friend bool operator==(const MidiMappingSnapshot&, const MidiMappingSnapshot&) = default;
};

}  // namespace tw
