#pragma once
// The positions of a mapping list grouped by note and channel, so that the block render finds
// the mappings of one MIDI button without walking the whole list. Rebuilt by every change of the
// list (under the Song's mapping lock, never in the render) and valid only for the mapping
// generation it was built for; a stale index is simply not used.
#include <cstdint>
#include <span>
#include <vector>

#include "midimap_model/midi_mapping.h"

namespace tw {

class MidiMappingButtonIndex {
 public:
  // Groups the list's positions by (note 0..127, channel -1..15), each group in list order;
  // mappings outside those ranges can never match a message and are left out. Allocates.
  void rebuild(const std::vector<MidiMapping*>& list, uint64_t generation);
  // Forgets everything; no generation is current afterwards.
  void clear();
  // Exchanges the two indexes (pointer work only).
  void swap(MidiMappingButtonIndex& other) noexcept;
  // The index, current for `from`, is made current for `to`: the change between them left every
  // mapping's note, channel and list position as they were. False (nothing done) when it is not
  // current for `from`.
  bool carry(uint64_t from, uint64_t to);
  // True when built for `generation`. Any thread holding the mapping lock.
  bool current(uint64_t generation) const { return valid_ && generation_ == generation; }
  // The positions with that note and channel, in list order; empty outside the ranges.
  // Allocates nothing.
  std::span<const uint32_t> bucket(int64_t note, int64_t channel) const;

 private:
  static constexpr int kChannels = 17;  // -1..15
  static constexpr int kBuckets = 128 * kChannels;
  bool valid_ = false;
  uint64_t generation_ = 0;
  std::vector<uint32_t> starts_;  // kBuckets + 1 offsets into positions_
  std::vector<uint32_t> positions_;
};

}  // namespace tw
