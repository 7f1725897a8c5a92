#include "video/master_audio_tap.h"

namespace tw {

void MasterAudioTap::store_(const MasterAudioOffer& offer, uint64_t position) {
  const uint64_t write = writeIndex_.load(std::memory_order_relaxed);
  if (write - readIndex_.load(std::memory_order_acquire) >= kSlots) {
    droppedAudioBlocks.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  MasterAudioBlock& block = blocks_[write & (kSlots - 1)];
  const auto frames = static_cast<uint32_t>(offer.frames);
  block.frames = frames;
  block.position = position;
  bool signal = false;
  for (uint32_t i = 0; i < frames; ++i) {
    const float l = offer.left[i];
    const float r = offer.right[i];
    block.samples[2 * i] = l;
    block.samples[2 * i + 1] = r;
    signal = signal || l > 0.0001f || l < -0.0001f || r > 0.0001f || r < -0.0001f;
  }
  audioBlocks.fetch_add(1, std::memory_order_relaxed);
  if (signal) nonSilentAudioBlocks.fetch_add(1, std::memory_order_relaxed);
  writeIndex_.store(write + 1, std::memory_order_release);
}

const MasterAudioBlock* MasterAudioTap::front() const {
  const uint64_t read = readIndex_.load(std::memory_order_relaxed);
  if (read == writeIndex_.load(std::memory_order_acquire)) return nullptr;
  return &blocks_[read & (kSlots - 1)];
}

void MasterAudioTap::advance() {
  const uint64_t read = readIndex_.load(std::memory_order_relaxed);
  if (read != writeIndex_.load(std::memory_order_acquire)) readIndex_.store(read + 1, std::memory_order_release);
}

void MasterAudioTap::reset() {
  active.store(false, std::memory_order_release);
  sampleRateChanged.store(false, std::memory_order_relaxed);
  droppedAudioBlocks.store(0, std::memory_order_relaxed);
  audioBlocks.store(0, std::memory_order_relaxed);
  nonSilentAudioBlocks.store(0, std::memory_order_relaxed);
  nextPosition.store(0, std::memory_order_relaxed);
  readIndex_.store(0, std::memory_order_relaxed);
  writeIndex_.store(0, std::memory_order_release);
}

}  // namespace tw
