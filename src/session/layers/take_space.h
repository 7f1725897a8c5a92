#pragma once
// What a recorded take needs, made ready off the core thread for every armed track: a capture
// ring, which the block render copies each block's input into, and a run of address space that
// the take is gathered into, so that the finished take is a block its clip takes over where it
// lies. On the real-time side a take is a copy and a marker: the render only copies into the ring,
// and the take's start and end only mark where in the ring it begins and ends. A worker thread of
// normal priority keeps the spaces ready, drains each recording take's ring into its space (the
// pages it writes there are its own to fault in), keeps backed and touched the few pages past
// what it drained that the take's end may write, and at the end finishes the take: the lines it
// logs, the messages that tell the core and the page that it ended, and the pages it releases
// (its ring goes to the next space). The core thread only takes a ready space, copies into its
// ring, puts in place at the take's end the few frames the worker has not drained yet and hands
// the space back, each without waiting or allocating. Every page the core thread writes was
// touched from user space before: under a hypervisor that maps a page for the guest only on its
// first access from there, that first access costs a trap of tens to hundreds of microseconds.
// The ring and the range are left out of what a fork copies, so that a library starting a helper
// process never turns them copy-on-write, which would make each page fault again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/page_reservation.h"
#include "queue/bounded_mpmc_queue.h"
#include "queue/wake_word.h"
#include "session/layers/midi_take_kit.h"
#include "session/layers/ready_layers.h"
#include "session/layers/ready_supply.h"
#include "session/layers/take_clips.h"
#include "session/layers/take_finish.h"

namespace tw {

// One take's ring and memory. Made and finally destroyed by the worker; in between it belongs to
// the layer that records into it (core thread), and the worker drains it while it records.
class TakeSpace {
 public:
  // Floats of the capture ring: about 1.4 s of stereo at 48 kHz that the worker may fall behind
  // by before the render finds the ring full and drops frames.
  static constexpr size_t kRingFloats = size_t{1} << 17;

  // The pages past a finished take's samples, split off its clip's reservation at the take's end:
  // released with the space by the worker. Core thread until the space is handed back.
  platform::PageReservation spare;
  // What the worker does once the space is handed back at the end of a take (nothing unless
  // finish.pending). Written by the core thread before it hands the space back.
  TakeFinish finish;
  // Room for the frames an aligned take keeps for the next take on the same inputs, made with
  // the space: the take's end fills it and trades it for the layer's own, which the space takes
  // away to be freed with it. Core thread at the take's end.
  std::vector<float> carry;

  TakeSpace(platform::PageReservation pages, platform::PageReservation ring);
  TakeSpace(const TakeSpace&) = delete;
  TakeSpace& operator=(const TakeSpace&) = delete;

  // The whole range, readable and writable; its first readyBytes() are backed and were touched
  // from user space. Any thread.
  float* data() const noexcept { return data_; }
  size_t bytes() const noexcept { return bytes_; }
  size_t readyBytes() const noexcept { return ready_.load(std::memory_order_acquire); }

  // Starts a take of `channels` interleaved channels whose first frame lands `leadFloats` floats
  // into the range, with blocks of up to `blockFrames` frames (the take's end may pad up to two
  // of them past its last frame). Core thread, before the render writes; never waits.
  void begin(int channels, size_t leadFloats, int blockFrames) noexcept;
  // Copies up to `frames` frames of the block into the ring, channel k from `inputs[map[k]]`
  // (map[0] past `mapCount`; silence for a channel the device lacks), and returns how many it
  // took: fewer when the worker fell a whole ring behind (the rest of the block is dropped).
  // Block render (core thread); never waits and never allocates.
  uint64_t write(const float* const* inputs, const int* map, int mapCount, int inputChannels, uint64_t frames) noexcept;
  // Frames the render wrote since begin(). Any thread.
  uint64_t written() const noexcept { return written_.load(std::memory_order_acquire); }
  // Frames the worker copied from the ring into the range. Any thread.
  uint64_t drained() const noexcept { return drained_.load(std::memory_order_acquire); }
  // Whether the worker has drained every frame written. Any thread.
  bool caught_up() const noexcept { return drained() >= written(); }

  // What end() found.
  struct Ending {
    uint64_t frames = 0;   // the take's frames, at data() + leadFloats (some of them soon)
    uint64_t dropped = 0;  // frames written past the longest take the range holds
    // The bytes from the range's start that the take's clip takes over: the frames and room for
    // the padding behind them.
    size_t bytes = 0;
    // Whether the worker still puts some of the frames in place: the step it was taking when the
    // take ended, and any frames past the pages it had backed (it fell that far behind). The take
    // is whole() once it has.
    bool workerCopying = false;
  };
  // Ends the take: the render writes no more and the worker takes no more frames from the ring;
  // the frames it had not taken yet are copied into place here, into pages it backed ahead, and
  // any past those it puts in place itself, at once. Core thread, at the take's end, after the
  // render's last write; never waits and never allocates.
  Ending end() noexcept;
  // After end(): whether every frame of the take is in place. Any thread.
  bool whole() const noexcept { return whole_.load(std::memory_order_acquire); }
  // Copies frames [from, to) of the take (counted from its first) into `out`, interleaved, from
  // the ring, which still holds the last frames of an ended take; false, with nothing copied,
  // when the ring no longer holds them all. Core thread, after end().
  bool copy_last_frames(uint64_t from, uint64_t to, float* out) const noexcept;
  // Splits the range's first `bytes` (rounded up to a page) off for the take's clip, which holds
  // them from then on; the rest stays with the space. Core thread, after end(): what the worker
  // still writes there lands before it finishes the take (and the clip is kept meanwhile).
  platform::PageReservation take_front(size_t bytes) noexcept;

 private:
  friend class TakeSpaces;

  static constexpr uint64_t kEnded = uint64_t{1} << 63;

  // One step of the worker's drain: backs the pages a later end() may write, then copies the
  // next frames from the ring into the range. False when there was nothing to copy or the take
  // ended. The worker.
  bool drain_step_();
  // After end(): puts the frames end() left in place, and marks the take whole. The worker, after
  // its last drain step of the take.
  void complete_();
  // Backs (and touches) the range up to `bytes`, in steps. The worker.
  void back_to_(size_t bytes);
  // Copies frames [from, to) from the ring to their place in the range.
  void copy_out_(uint64_t from, uint64_t to) noexcept;

  platform::PageReservation pages_;  // the range not yet split off (worker, then the core)
  platform::PageReservation ring_;   // the capture ring's floats
  TakeSpace* takenNext_ = nullptr;    // links of TakeSpaces' hand-off lists
  TakeSpace* returnedNext_ = nullptr;
  float* const data_;
  const size_t bytes_;
  float* const ringData_;
  std::atomic<size_t> ready_{0};  // the worker writes, anyone reads

  // The take's layout, set by begin() before the space is published as recording (release of
  // recording_), read by the worker after it saw recording_ set.
  int channels_ = 1;
  size_t leadFloats_ = 0;
  size_t padFloats_ = 0;
  uint64_t ringFrames_ = 1;  // a power of two
  uint64_t maxFrames_ = 0;   // the longest take the range holds
  std::atomic<bool> recording_{false};  // begin() sets it; the worker drains while set
  std::atomic<uint64_t> written_{0};    // the render writes
  // Frames whose copy into the range was claimed: by the worker, a step at a time, until end()
  // swaps in the take's last frame count with kEnded set.
  std::atomic<uint64_t> claimed_{0};
  std::atomic<uint64_t> drained_{0};  // the worker writes once a claimed step is copied
  // Set by the worker for the length of a drain step, which end() reads: a step under way may
  // still be touching the range.
  std::atomic<bool> stepping_{false};
  // The frames end() left to the worker, [tailFrom_, tailTo_): written before ended_ is set
  // (release), read by the worker after it saw it (acquire).
  uint64_t tailFrom_ = 0;
  uint64_t tailTo_ = 0;
  std::atomic<bool> ended_{false};
  std::atomic<bool> whole_{false};  // end() or the worker sets it
};

// The process's take spaces and the worker thread that prepares, drains and releases them.
class TakeSpaces {
 public:
  // Spaces kept ready: one for each armed track, on which a take may start at the same bar as on
  // every other, and at least two (a take on a track armed just now, and the next take). At most
  // kMaxReady wait at once.
  static constexpr int kMinSpares = 2;
  static constexpr int kMaxReady = 1024;
  // The range each space reserves, and the least a system that grants less may give.
  static constexpr size_t kSpaceBytes = size_t{1} << 36;
  static constexpr size_t kSmallestSpaceBytes = size_t{1} << 24;
  // What a finished take must leave of its space's range for the range to serve the next space:
  // three quarters of a new one, so that a take in it may run nearly as long (a stereo take as
  // long as a clip counts).
  static constexpr size_t kKeptRangeBytes = kSpaceBytes / 4 * 3;
  // Bytes the worker keeps backed and touched ahead of what it drained, for the frames a take's
  // end puts in place itself; and what a ready space has backed before its take starts (that
  // much behind the lead in front of the take's first frame, of up to 8192 stereo frames).
  static constexpr size_t kAheadBytes = size_t{64} << 10;
  static constexpr size_t kReadyBytes = kAheadBytes + (size_t{64} << 10);

  // The supply, its worker started on the first call (which the Song's construction makes, off
  // the core thread). Any thread.
  static TakeSpaces& instance();

  // A space for a take that starts now: a ready one when there is one (neither waits nor
  // allocates), else one made here, which maps and backs memory on the calling thread (a
  // shortfall: one log line names it). Null only when the system grants no memory. Core thread
  // (a take's start).
  TakeSpace* take();
  // Hands a space back: the worker finishes its take (when the core filled space->finish) and
  // releases it with whatever pages it still holds (and its spare). Any thread; never waits and
  // never allocates.
  void give_back(TakeSpace* space) noexcept;

  // How many ready spaces wait to be taken, and the takes that found none since start. Any
  // thread.
  int ready_spaces() const noexcept { return spaces_.ready(); }
  uint64_t space_shortfalls() const noexcept { return spaces_.shortfalls(); }
  // Adds `delta` to the tracks armed now, in every song (Track::set_armed and a track's
  // destruction report each change), and wakes the worker when the supply has started: it keeps
  // a take ready for each, as wanted_spaces() says. Any thread, at any time (the count outlives
  // the supply); never waits and never allocates.
  static void add_armed_tracks(int delta) noexcept;
  // The tracks armed now.
  static int armed_tracks() noexcept;
  // The spaces (and MIDI take kits) kept ready for the tracks armed now: one each, at least
  // kMinSpares, at most kMaxReady. Any thread.
  static int wanted_spaces() noexcept;
  // The worker's wake-up. Any thread.
  WakeWord& wake() noexcept { return wake_; }
  // The clip records takes start with, which the same worker keeps ready. Any thread.
  TakeClips& clips() noexcept { return clips_; }
  // The blank layers a cell's slot takes on the core thread, which the same worker keeps ready.
  // Any thread.
  ReadyLayers& layers() noexcept { return layers_; }
  // A kit for a MIDI take that starts now (midi_take_kit.h): a ready one when there is one
  // (neither waits nor allocates), else one made here (a shortfall, logged). Null only when
  // memory ran out. Core thread (a take's start).
  MidiTakeKit* take_midi_kit();
  // How many MIDI take kits wait to be taken (as many as spaces are kept). Any thread.
  int ready_midi_kits() const noexcept { return midiKits_.ready(); }

  ~TakeSpaces();
  TakeSpaces(const TakeSpaces&) = delete;
  TakeSpaces& operator=(const TakeSpaces&) = delete;

 private:
  TakeSpaces();
  // A new space with its first kReadyBytes backed and touched, and `ring` (a ring a finished
  // take left, its pages still touched) or a new one, in `range` (what a finished take left of
  // its space) when that is at least kKeptRangeBytes, else in a new range; null when the
  // system grants no range.
  static TakeSpace* make(platform::PageReservation ring = {}, platform::PageReservation range = {}) noexcept;
  void run();
  // One round of the worker: drains every recording take and puts the frames of every ended one
  // in place, finishes and releases the spaces that came back, and keeps the ready spaces at
  // their count, draining again after each one it makes. Returns whether a take records (the
  // worker then comes back soon).
  bool serve();
  // Drains every recording take's ring, a step at a time round the takes, until none has more,
  // and completes every ended take. Returns whether a take records. The worker.
  bool drain_all_();
  // The fork handlers of serving_.
  static void hold_for_fork_();
  static void release_after_fork_();

  // Spaces take() handed out, and spaces handed back: lists linked through the spaces' own
  // fields (so a hand-off never fails and never allocates), taken whole by the worker.
  std::atomic<TakeSpace*> taken_{nullptr};
  std::atomic<TakeSpace*> returned_{nullptr};
  std::vector<TakeSpace*> owned_;  // every space the worker looks after (worker only)
  // The rings of finished takes, kept for the next spaces (worker only): a new ring's pages cost
  // a first touch each, a kept one's nothing.
  std::vector<platform::PageReservation> rings_;
  // What finished takes left of their spaces' ranges, kept for the next spaces (worker only):
  // unmapping one while the core renders costs the core's CPU the whole address space's
  // translations (milliseconds on a virtual machine), at the bar where takes end.
  std::vector<platform::PageReservation> ranges_;
  TakeClips clips_;                // made before the worker starts, destroyed after it ends
  ReadyLayers layers_;             // the same
  ReadySupply<MidiTakeKit, kMaxReady> midiKits_;  // the same
  ReadySupply<TakeSpace, kMaxReady> spaces_;      // the ready spaces, the same
  WakeWord wake_;
  std::atomic<bool> running_{true};
  // Held by the worker through each round, and by a fork of the process (pthread_atfork), so
  // that a forked child never inherits a round half done: an allocation in progress there would
  // leave the child's allocator locked for good.
  std::mutex serving_;
  std::thread worker_;
};

}  // namespace tw
