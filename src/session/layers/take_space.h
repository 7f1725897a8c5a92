#pragma once
// The memory recorded takes are written into, made ready off the core thread. A take records
// into one run of address space, so that the finished take is a block its clip takes over where
// it lies. The pages the block render writes must already be backed: a first write to a fresh
// page faults on the real-time thread, which then waits in the kernel with every thread that
// maps memory or faults in its own. So a worker thread of normal priority keeps a few take spaces
// ready before any take starts, backs each recording take's pages ahead of its writing, and
// releases at the end what the take did not use, together with the space's hand-off queues. The
// core thread only takes a ready space, asks for pages and hands the space back, each through a
// lock-free hand-off that neither waits nor allocates.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/page_reservation.h"
#include "queue/wake_word.h"
#include "session/layers/layer_record_chunks.h"
#include "session/layers/midi_take_kit.h"
#include "session/layers/ready_supply.h"
#include "session/layers/ready_layers.h"
#include "session/layers/take_clips.h"

namespace tw {

// One take's memory and the queues its chunks travel through between the block render and the
// core thread's service pass. Made and finally destroyed by the worker; in between it belongs to
// the layer that records into it (core thread).
class TakeSpace {
 public:
  static constexpr uint64_t kQueueCells = 1024;

  LayerFreeAudioChunkQueue freeChunks{kQueueCells};      // service pushes, render pops
  LayerFilledAudioChunkQueue filledChunks{kQueueCells};  // render pushes, service pops
  // The pages past a finished take's samples, split off its clip's reservation at the stop:
  // released with the space by the worker. Core thread until the space is handed back.
  platform::PageReservation spare;

  explicit TakeSpace(platform::PageReservation pages);
  TakeSpace(const TakeSpace&) = delete;
  TakeSpace& operator=(const TakeSpace&) = delete;

  // The whole range, readable and writable; its first readyBytes() are backed. Any thread.
  float* data() const noexcept { return data_; }
  size_t bytes() const noexcept { return bytes_; }
  // Bytes from the start that are backed (a whole number of pages). Any thread.
  size_t readyBytes() const noexcept { return ready_.load(std::memory_order_acquire); }
  // Whether every page asked for is backed. Any thread.
  bool caught_up() const noexcept { return readyBytes() >= wanted_.load(std::memory_order_acquire); }
  // Asks for the pages up to `bytes` (within the range) to be backed; wakes the worker when that
  // is more than asked before. Core thread; never waits and never allocates.
  void want(size_t bytes) noexcept;
  // Splits the range's first `bytes` (rounded up to a page) off for the take's clip, which holds
  // them from then on; the rest stays with the space. Core thread, at the take's end, with
  // `bytes` no more than readyBytes(): the worker only ever touches the pages past those.
  platform::PageReservation take_front(size_t bytes) noexcept;

 private:
  friend class TakeSpaces;

  platform::PageReservation pages_;  // the range not yet split off (worker, then the core)
  TakeSpace* madeNext_ = nullptr;      // links of TakeSpaces' hand-off lists
  TakeSpace* returnedNext_ = nullptr;
  float* const data_;
  const size_t bytes_;
  std::atomic<size_t> ready_{0};   // the worker writes, anyone reads
  std::atomic<size_t> wanted_{0};  // the core thread writes, the worker reads
};

// The process's take spaces and the worker thread that prepares and releases them.
class TakeSpaces {
 public:
  // Spaces kept ready: one for each armed track, on which a take may start at the same bar as on
  // every other, and at least two (a take on a track armed just now, and the next take).
  static constexpr int kMinSpares = 2;
  static constexpr int kMaxSpares = 16;
  // The range each space reserves, and the least a system that grants less may give.
  static constexpr size_t kSpaceBytes = size_t{1} << 36;
  static constexpr size_t kSmallestSpaceBytes = size_t{1} << 24;
  // Bytes a ready space has backed before its take starts: room for the lead in front of the
  // first chunk and the 16 chunks a stereo take starts with (the worker backs the rest as the
  // take asks).
  static constexpr size_t kReadyBytes = (size_t{4} << 20) + (size_t{64} << 10);

  // The supply, its worker started on the first call (which the Song's construction makes, off
  // the core thread). Any thread.
  static TakeSpaces& instance();

  // A space for a take that starts now: a ready one when there is one (neither waits nor
  // allocates), else one made here, which maps and backs memory on the calling thread. Null
  // only when the system grants no memory. Core thread (a take's start).
  TakeSpace* take();
  // Hands a space back: the worker releases it with whatever pages it still holds (and its
  // spare). Any thread; never waits and never allocates.
  void give_back(TakeSpace* space) noexcept;

  // How many ready spaces wait to be taken. Any thread.
  int ready_spaces() const noexcept;
  // Adds `delta` to the tracks armed now, in every song (Track::set_armed and a track's
  // destruction report each change), and wakes the worker when the supply has started: it keeps
  // wanted_spaces() spaces and as many MIDI take kits ready. Any thread, at any time (the count
  // outlives the supply); never waits and never allocates.
  static void add_armed_tracks(int delta) noexcept;
  // The spaces kept ready for the tracks armed now, kMinSpares to kMaxSpares. Any thread.
  static int wanted_spaces() noexcept;
  // The worker's wake-up, which a space's want() bumps. Any thread.
  WakeWord& wake() noexcept { return wake_; }
  // The clip records takes start with, which the same worker keeps ready. Any thread.
  TakeClips& clips() noexcept { return clips_; }
  // The blank layers a cell's slot takes on the core thread, which the same worker keeps ready.
  // Any thread.
  ReadyLayers& layers() noexcept { return layers_; }
  // A kit for a MIDI take that starts now (midi_take_kit.h): a ready one when there is one
  // (neither waits nor allocates), else one made here (counted, and logged once). Null only when
  // memory ran out. Core thread (a take's start).
  MidiTakeKit* take_midi_kit();
  // How many MIDI take kits wait to be taken (as many as spaces are kept). Any thread.
  int ready_midi_kits() const noexcept { return midiKits_.ready(); }

  ~TakeSpaces();
  TakeSpaces(const TakeSpaces&) = delete;
  TakeSpaces& operator=(const TakeSpaces&) = delete;

 private:
  TakeSpaces();
  // A new space with its first kReadyBytes backed; null when the system grants no range.
  static TakeSpace* make() noexcept;
  void run();
  // One round of the worker: releases what came back, takes in what take() made, fills the
  // empty spare places and backs the pages every space asks for.
  void serve();
  // The fork handlers of serving_.
  static void hold_for_fork_();
  static void release_after_fork_();

  // The worker fills the first wanted_spaces() places and empties the others; take() empties any.
  std::array<std::atomic<TakeSpace*>, kMaxSpares> spares_{};
  // Spaces take() made itself, and spaces handed back: lists linked through the spaces' own
  // fields (so a hand-off never fails and never allocates), taken whole by the worker.
  std::atomic<TakeSpace*> madeElsewhere_{nullptr};
  std::atomic<TakeSpace*> returned_{nullptr};
  std::vector<TakeSpace*> spaces_;  // every space the worker looks after (worker only)
  TakeClips clips_;                 // made before the worker starts, destroyed after it ends
  ReadyLayers layers_;              // the same
  ReadySupply<MidiTakeKit, kMaxSpares> midiKits_;  // the same
  WakeWord wake_;
  std::atomic<bool> running_{true};
  // Held by the worker through each round, and by a fork of the process (pthread_atfork), so
  // that a forked child never inherits a round half done: an allocation in progress there would
  // leave the child's allocator locked for good.
  std::mutex serving_;
  std::thread worker_;
};

}  // namespace tw
