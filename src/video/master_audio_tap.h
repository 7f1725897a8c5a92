#pragma once
// The ring through which the core thread hands every master block to the video worker: one
// producer, one consumer, no lock. Each stored block carries its place on the run's audio
// timeline so that the worker can keep sound and picture in step when blocks arrive late or
// are lost.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tw {

struct MasterAudioBlock {
  static constexpr uint32_t kMaxFrames = 2048;
  uint32_t frames = 0;    // stereo frames, 1..kMaxFrames
  uint64_t position = 0;  // the first frame's index on the run's timeline, at the run's rate
  float samples[kMaxFrames * 2] = {};  // left, right interleaved
};
static_assert(std::is_trivially_copyable_v<MasterAudioBlock>);

// One block from the core thread, as the engine offers it.
struct MasterAudioOffer {
  const float* left = nullptr;
  const float* right = nullptr;
  size_t frames = 0;
  unsigned sampleRate = 0;
};

class MasterAudioTap {
 public:
  static constexpr uint64_t kSlots = 128;

  // What the producer needs of the run: its rate and the steady-clock millisecond at which
  // capture began (0 before), and the steady clock's current millisecond.
  struct Run {
    unsigned sampleRate = 0;
    int64_t startMs = 0;
    int64_t nowMs = 0;
  };

  // Stores one block, stamped on the timeline. Gives up at once when the tap is inactive, marks
  // a changed rate (and stores nothing), ignores a block of 0 or more than 2048 frames or with
  // a missing channel, and counts a block lost to a full ring (its place on the timeline is
  // still taken). `nowMs` is read only when the run has started. Core thread: never allocates,
  // locks or waits.
  template <typename NowMs>
  void push(const MasterAudioOffer& offer, unsigned runRate, int64_t startMs, NowMs&& nowMs);

  // Consumer side, worker thread: the oldest stored block, or null when the ring is empty; the
  // block stays valid until advance().
  const MasterAudioBlock* front() const;
  void advance();

  // Clears the ring and every counter. Only while the tap is inactive and no worker runs.
  void reset();

  std::atomic<bool> active{false};           // set by the worker while it captures with audio
  std::atomic<uint32_t> inFlight{0};         // pushes in progress
  std::atomic<bool> sampleRateChanged{false};
  std::atomic<int64_t> droppedAudioBlocks{0};  // lost to a full ring
  std::atomic<int64_t> audioBlocks{0};         // stored
  std::atomic<int64_t> nonSilentAudioBlocks{0};  // stored with a sample beyond +-0.0001
  // The timeline position the next block takes. Written by the producer only (and by reset());
  // the worker reads it at the end of a run, once no push is in flight.
  std::atomic<uint64_t> nextPosition{0};

 private:
  void store_(const MasterAudioOffer& offer, uint64_t position);

  std::atomic<uint64_t> readIndex_{0};
  std::atomic<uint64_t> writeIndex_{0};
  std::array<MasterAudioBlock, kSlots> blocks_{};
};

template <typename NowMs>
void MasterAudioTap::push(const MasterAudioOffer& offer, unsigned runRate, int64_t startMs, NowMs&& nowMs) {
  if (!active.load(std::memory_order_acquire)) return;
  inFlight.fetch_add(1, std::memory_order_seq_cst);
  // The worker clears the flag, then waits for inFlight to reach 0: looking again after the
  // increment means no block is half-written when its final drain starts.
  if (active.load(std::memory_order_seq_cst)) {
    if (offer.sampleRate != runRate) {
      sampleRateChanged.store(true, std::memory_order_release);
    } else if (offer.left != nullptr && offer.right != nullptr && offer.frames != 0 &&
               offer.frames <= MasterAudioBlock::kMaxFrames) {
      uint64_t position = nextPosition.load(std::memory_order_relaxed);
      if (startMs != 0) {
        const int64_t elapsed = nowMs() - startMs;
        const uint64_t expected =
            elapsed > 0 ? static_cast<uint64_t>(elapsed) * runRate / 1000 : 0;
        // More than a quarter second behind the clock (the engine paused): the block takes the
        // clock's place and the worker fills the gap with silence.
        if (position + runRate / 4 < expected) position = expected;
      }
      nextPosition.store(position + offer.frames, std::memory_order_relaxed);
      store_(offer, position);
    }
  }
  inFlight.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace tw
