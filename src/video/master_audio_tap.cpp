#include "video/master_audio_tap.h"

#include <algorithm>
#include <cstring>

namespace tw {

uint64_t RunTimelineFrameAt(int64_t ns, int64_t startNs, unsigned rate) {
  if (ns <= startNs) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ns - startNs) * rate / 1000000000u);
}

void MasterAudioTap::prepare(unsigned sampleRate) {
  const size_t frames = static_cast<size_t>(sampleRate) * kStoreSeconds;
  // Two samples a frame, a header per 64 frames, and the end of the store that a block too
  // long for it leaves unused.
  const size_t needed = frames * 2 + frames / 64 * kHeaderFloats + kHeaderFloats + MasterAudioBlock::kMaxFrames * 2;
  if (capacity_ >= needed) return;
  floats_.reset();
  // Written whole here, on this thread, so that the core thread's first write to a page never
  // waits for the kernel to bring it in (nor, in a sanitizer build, its check of the page).
  floats_ = std::make_unique<float[]>(needed);
  capacity_ = needed;
}

void MasterAudioTap::push(const MasterAudioOffer& offer, unsigned runRate) {
  if (!active.load(std::memory_order_acquire)) return;
  inFlight.fetch_add(1, std::memory_order_seq_cst);
  // The worker clears the flag, then waits for inFlight to reach 0: looking again after the
  // increment means no block is half-written when its final drain starts.
  if (active.load(std::memory_order_seq_cst)) {
    if (offer.sampleRate != runRate) {
      sampleRateChanged.store(true, std::memory_order_release);
    } else if (offer.left != nullptr && offer.right != nullptr && offer.frames != 0) {
      uint64_t position =
          std::max(nextPosition.load(std::memory_order_relaxed), clockFloor_.load(std::memory_order_acquire));
      const uint64_t end = endPosition_.load(std::memory_order_acquire);
      // A block longer than a stored one (a long device period) goes in as pieces, one after
      // the other on the timeline.
      for (size_t done = 0; done < offer.frames;) {
        const size_t frames = std::min<size_t>(offer.frames - done, MasterAudioBlock::kMaxFrames);
        // Sound past the stop is not the run's: kept out of the store and out of the counts.
        if (position < end) {
          store_(MasterAudioOffer{offer.left + done, offer.right + done, frames, offer.sampleRate}, position,
                 static_cast<uint32_t>(std::min<uint64_t>(frames, end - position)));
        }
        position += frames;
        done += frames;
      }
      nextPosition.store(position, std::memory_order_release);
    }
  }
  inFlight.fetch_sub(1, std::memory_order_seq_cst);
}

void MasterAudioTap::keepUpWithClock(uint64_t clockFrame, unsigned runRate) {
  if (nextPosition.load(std::memory_order_acquire) + runRate / 4 < clockFrame &&
      clockFrame > clockFloor_.load(std::memory_order_relaxed)) {
    clockFloor_.store(clockFrame, std::memory_order_release);
  }
}

void MasterAudioTap::countDrop_(uint64_t position, uint32_t counted) {
  droppedAudioBlocks.fetch_add(1, std::memory_order_relaxed);
  droppedAudioFrames.fetch_add(counted, std::memory_order_relaxed);
  recentDrops_[dropSerial_ % kRecentDrops] = Drop{position, counted};
  ++dropSerial_;
}

void MasterAudioTap::store_(const MasterAudioOffer& offer, uint64_t position, uint32_t counted) {
  const auto frames = static_cast<uint32_t>(offer.frames);
  const size_t size = kHeaderFloats + 2 * static_cast<size_t>(frames);
  const uint64_t write = writeIndex_.load(std::memory_order_relaxed);
  if (capacity_ == 0) {
    countDrop_(position, counted);
    return;
  }
  const size_t offset = static_cast<size_t>(write % capacity_);
  // A block is kept whole: one that does not fit before the end starts again at the beginning.
  const size_t skipped = capacity_ - offset < size ? capacity_ - offset : 0;
  if (write + skipped + size - readIndex_.load(std::memory_order_acquire) > capacity_) {
    countDrop_(position, counted);
    return;
  }
  float* at = floats_.get() + offset;
  if (skipped != 0) {
    if (skipped >= kHeaderFloats) {
      const Header wrap{0, 0, 0};
      std::memcpy(at, &wrap, sizeof wrap);
    }
    at = floats_.get();
  }
  const Header header{position, frames, 0};
  std::memcpy(at, &header, sizeof header);
  float* samples = at + kHeaderFloats;
  bool signal = false;
  for (uint32_t i = 0; i < frames; ++i) {
    const float l = offer.left[i];
    const float r = offer.right[i];
    samples[2 * i] = l;
    samples[2 * i + 1] = r;
    signal = signal || l > 0.0001f || l < -0.0001f || r > 0.0001f || r < -0.0001f;
  }
  audioBlocks.fetch_add(1, std::memory_order_relaxed);
  if (signal) nonSilentAudioBlocks.fetch_add(1, std::memory_order_relaxed);
  writeIndex_.store(write + skipped + size, std::memory_order_release);
}

void MasterAudioTap::closeAt(uint64_t position) {
  uint64_t open = std::numeric_limits<uint64_t>::max();
  endPosition_.compare_exchange_strong(open, position, std::memory_order_acq_rel);
}

void MasterAudioTap::uncountDropsFromClose() {
  const uint64_t end = endPosition_.load(std::memory_order_acquire);
  // Places only grow from push to push, so the drops beyond the close are the newest ones.
  for (uint64_t n = dropSerial_; n > 0 && dropSerial_ - n < kRecentDrops; --n) {
    Drop& drop = recentDrops_[(n - 1) % kRecentDrops];
    if (drop.position + drop.counted <= end) break;
    const uint64_t beyond = std::min<uint64_t>(drop.counted, drop.position + drop.counted - end);
    droppedAudioFrames.fetch_sub(static_cast<int64_t>(beyond), std::memory_order_relaxed);
    if (beyond == drop.counted) droppedAudioBlocks.fetch_sub(1, std::memory_order_relaxed);
    drop.counted -= static_cast<uint32_t>(beyond);
  }
}

bool MasterAudioTap::front(MasterAudioBlock& block) {
  uint64_t read = readIndex_.load(std::memory_order_relaxed);
  for (;;) {
    if (read == writeIndex_.load(std::memory_order_acquire)) return false;
    const size_t offset = static_cast<size_t>(read % capacity_);
    const size_t rest = capacity_ - offset;
    Header header{0, 0, 0};
    if (rest >= kHeaderFloats) std::memcpy(&header, floats_.get() + offset, sizeof header);
    if (header.frames != 0) {
      block.frames = header.frames;
      block.position = header.position;
      block.samples = floats_.get() + offset + kHeaderFloats;
      return true;
    }
    // The producer went on at the beginning.
    read += rest;
    readIndex_.store(read, std::memory_order_release);
  }
}

void MasterAudioTap::advance() {
  MasterAudioBlock block;
  if (!front(block)) return;
  const uint64_t read = readIndex_.load(std::memory_order_relaxed);
  readIndex_.store(read + kHeaderFloats + 2 * static_cast<uint64_t>(block.frames), std::memory_order_release);
}

void MasterAudioTap::reset() {
  active.store(false, std::memory_order_release);
  sampleRateChanged.store(false, std::memory_order_relaxed);
  droppedAudioBlocks.store(0, std::memory_order_relaxed);
  droppedAudioFrames.store(0, std::memory_order_relaxed);
  audioBlocks.store(0, std::memory_order_relaxed);
  nonSilentAudioBlocks.store(0, std::memory_order_relaxed);
  nextPosition.store(0, std::memory_order_relaxed);
  clockFloor_.store(0, std::memory_order_relaxed);
  readIndex_.store(0, std::memory_order_relaxed);
  dropSerial_ = 0;
  endPosition_.store(std::numeric_limits<uint64_t>::max(), std::memory_order_relaxed);
  writeIndex_.store(0, std::memory_order_release);
}

}  // namespace tw
