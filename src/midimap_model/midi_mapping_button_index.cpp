/*
 * Groups list positions by button with a counting sort into two flat arrays. rebuild() counts the
 * mappings of each bucket, sums the counts into start offsets and then places the positions;
 * bucket() returns the slice between two neighbouring offsets. That slice points into positions_,
 * so a rebuild, clear or swap ends its use.
 */
#include "midimap_model/midi_mapping_button_index.h"

#include <utility>

namespace tw {

namespace {

int BucketOf(int64_t note, int64_t channel) {
  // Channel -1 takes the first of a note's 17 places: note 60 on channel 0 is bucket 60 * 17 + 1 =
  // 1021, and the highest is 2175.
  if (note < 0 || note > 127 || channel < -1 || channel > 15) return -1;
  return static_cast<int>(note) * 17 + static_cast<int>(channel + 1);
}

}  // namespace

void MidiMappingButtonIndex::rebuild(const std::vector<MidiMapping*>& list, uint64_t generation) {
  starts_.assign(kBuckets + 1, 0);
  for (const MidiMapping* m : list) {
    const int b = m != nullptr ? BucketOf(m->Note, m->Channel) : -1;
    // Counted one place further on, so that the running sum leaves each bucket's start at its own
    // index.
    if (b >= 0) ++starts_[static_cast<size_t>(b) + 1];
  }
  for (size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
  positions_.assign(starts_.back(), 0);
  std::vector<uint32_t> fill(starts_.begin(), starts_.end() - 1);
  for (size_t i = 0; i < list.size(); ++i) {
    const MidiMapping* m = list[i];
    const int b = m != nullptr ? BucketOf(m->Note, m->Channel) : -1;
    if (b >= 0) positions_[fill[static_cast<size_t>(b)]++] = static_cast<uint32_t>(i);
  }
  generation_ = generation;
  valid_ = true;
}

void MidiMappingButtonIndex::clear() {
  valid_ = false;
  starts_.clear();
  positions_.clear();
}

void MidiMappingButtonIndex::swap(MidiMappingButtonIndex& other) noexcept {
  std::swap(valid_, other.valid_);
  std::swap(generation_, other.generation_);
  starts_.swap(other.starts_);
  positions_.swap(other.positions_);
}

bool MidiMappingButtonIndex::carry(uint64_t from, uint64_t to) {
  if (!current(from)) return false;
  generation_ = to;
  return true;
}

std::span<const uint32_t> MidiMappingButtonIndex::bucket(int64_t note, int64_t channel) const {
  const int b = BucketOf(note, channel);
  if (!valid_ || b < 0) return {};
  const uint32_t begin = starts_[static_cast<size_t>(b)];
  const uint32_t end = starts_[static_cast<size_t>(b) + 1];
  return std::span<const uint32_t>(positions_.data() + begin, end - begin);
}

}  // namespace tw
