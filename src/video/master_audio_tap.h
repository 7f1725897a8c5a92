#pragma once
// The store through which the core thread hands every master block to the video worker: one
// producer, one consumer, no lock. It holds seconds of sound, sized from the run's rate, so the
// worker may fall behind while it encodes a picture and catch up afterwards. Each stored block
// carries its place on the run's audio timeline so that the worker can keep sound and picture
// in step when blocks arrive late or are lost.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace tw {

// One stored block as the worker reads it: valid until MasterAudioTap::advance().
struct MasterAudioBlock {
  static constexpr uint32_t kMaxFrames = 2048;
  uint32_t frames = 0;             // stereo frames, 1..kMaxFrames
  uint64_t position = 0;           // the first frame's index on the run's timeline, at the run's rate
  const float* samples = nullptr;  // left, right interleaved
};

// One block from the core thread, as the engine offers it.
struct MasterAudioOffer {
  const float* left = nullptr;
  const float* right = nullptr;
  size_t frames = 0;
  unsigned sampleRate = 0;
};

// The frame of a run's timeline that steady-clock time `ns` falls on, for a run whose timeline
// began at `startNs` (0 at or before it), at `rate`.
uint64_t RunTimelineFrameAt(int64_t ns, int64_t startNs, unsigned rate);

class MasterAudioTap {
 public:
  // The sound the store holds, in blocks of 64 frames or more.
  static constexpr unsigned kStoreSeconds = 10;

  // Makes the store hold kStoreSeconds at `sampleRate`, with every page of it already touched.
  // Allocates only when the store held so far is smaller. Only while the tap is inactive and no
  // worker runs (a start, on the UI thread).
  void prepare(unsigned sampleRate);

  // Stores one block, stamped on the timeline; one longer than kMaxFrames goes in as pieces of at
  // most that length, one after the other, each stored and counted as a block of its own. Gives
  // up at once when the tap is inactive, marks a changed rate (and stores nothing), ignores a
  // block of 0 frames or with a missing channel, counts a block that does not fit in the store
  // (its place on the timeline is still taken), and neither stores nor counts one that starts at
  // or after the close (see closeAt). Core thread: never allocates, locks, waits or calls the
  // system, the clock included.
  void push(const MasterAudioOffer& offer, unsigned runRate);

  // Worker thread, as it reads the clock: when the blocks have fallen more than a quarter second
  // behind `clockFrame` (the engine paused), the next block takes the clock's place, and the
  // worker fills the gap with silence.
  void keepUpWithClock(uint64_t clockFrame, unsigned runRate);

  // The run's sound ends at `position`, the stop's place: from now on a block that starts at or
  // after it is neither stored nor counted as dropped, and a dropped block across it counts only
  // its frames before it. The first close counts; later ones change nothing. Any thread.
  void closeAt(uint64_t position);
  // Takes back from the dropped counts what was counted before the close for places at or after
  // its position (the engine renders ahead of the clock, so the last blocks before the stop may
  // lie beyond it): the dropped counts then hold only sound of the run. Worker thread, once the
  // tap is inactive and no push is in flight.
  void uncountDropsFromClose();

  // Consumer side, worker thread: the oldest stored block, or nothing when the store is empty;
  // the block stays valid until advance().
  bool front(MasterAudioBlock& block);
  void advance();

  // Clears the store and every counter. Only while the tap is inactive and no worker runs.
  void reset();

  std::atomic<bool> active{false};           // set by the worker while it captures with audio
  std::atomic<uint32_t> inFlight{0};         // pushes in progress
  std::atomic<bool> sampleRateChanged{false};
  std::atomic<int64_t> droppedAudioBlocks{0};  // lost to a full store
  std::atomic<int64_t> droppedAudioFrames{0};  // the frames of those blocks
  std::atomic<int64_t> audioBlocks{0};         // stored
  std::atomic<int64_t> nonSilentAudioBlocks{0};  // stored with a sample beyond +-0.0001
  // The timeline position the next block takes, unless the clock's place is later. Written by
  // the producer only (and by reset()); the worker reads it.
  std::atomic<uint64_t> nextPosition{0};

 private:
  // A block in the store: this header, then its samples. A header of 0 frames, or an end too
  // short for a header, means the next block starts at the store's beginning.
  struct Header {
    uint64_t position;
    uint32_t frames;
    uint32_t unused;
  };
  static constexpr size_t kHeaderFloats = sizeof(Header) / sizeof(float);
  static_assert(sizeof(Header) % sizeof(float) == 0);

  // Stores the block, or counts it as dropped (no more than `counted` of its frames) when it
  // does not fit.
  void store_(const MasterAudioOffer& offer, uint64_t position, uint32_t counted);
  void countDrop_(uint64_t position, uint32_t counted);

  // The last drops, newest at dropSerial_ - 1: position and the frames counted for it. Written
  // by the producer only; read by the worker once no push is in flight.
  struct Drop {
    uint64_t position;
    uint32_t counted;
  };
  static constexpr size_t kRecentDrops = 64;
  std::array<Drop, kRecentDrops> recentDrops_{};
  uint64_t dropSerial_ = 0;
  // The stop's place; no block starts there or later. Set once per run, by any thread.
  std::atomic<uint64_t> endPosition_{std::numeric_limits<uint64_t>::max()};

  // Written by prepare() only; read by both sides while the tap is active.
  std::unique_ptr<float[]> floats_;
  size_t capacity_ = 0;  // in floats
  // Counted in floats, only growing; the store holds writeIndex - readIndex of them.
  std::atomic<uint64_t> readIndex_{0};
  std::atomic<uint64_t> writeIndex_{0};
  // The clock's place that the next block takes when its own lies before it; only grows while
  // a run lasts. Written by the worker, read by the producer.
  std::atomic<uint64_t> clockFloor_{0};
};

}  // namespace tw
