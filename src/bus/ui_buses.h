#pragma once
// The two process-wide buses between the UI and the core: the command bus (many producers,
// the core thread consumes) and the event bus (many producers, the UI event pump consumes).
//
// A bus is reached only through a BusRef, which counts the caller as a user while it is held.
// DestroyUiBuses first swaps the bus pointer out, so every later caller sees an absent bus and
// fails cleanly, then waits until the users that got in before the swap have left, and only
// then frees the ring. A thread that races shutdown therefore never touches freed memory.
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "queue/bounded_mpmc_queue.h"
#include "bus/core_command.h"
#include "bus/ui_event.h"

namespace tw {

inline constexpr uint64_t kUiBusCapacity = 8192;

// Set (release) when something the page is owed could not be queued: a refresh command the bus
// refused, or a track or cell the core's pending lists had no room for. The event pump exchanges
// it back to 0 and sends the page a full refresh. Process-wide; any thread.
extern std::atomic<uint8_t> CoarseFullRefreshPending;

// Each bus is popped by one thread at a time: the core thread (the command bus) and the UI
// thread (the event bus); DrainCoreCommandQueue pops both while the core thread is stopped,
// on the thread that resets the session.
using CoreCommandQueue = BoundedMpmcQueue<CoreCommand, QueueConsumers::kOne>;

// The event bus, with typed pushes that claim a cell before they wrap the record.
class UiEventQueue : public BoundedMpmcQueue<UiEvent, QueueConsumers::kOne> {
 public:
  using BoundedMpmcQueue<UiEvent, QueueConsumers::kOne>::BoundedMpmcQueue;
  using BoundedMpmcQueue<UiEvent, QueueConsumers::kOne>::tryPush;

  // Claims a cell, then wraps `record` into an event inside it. On a full bus the drop counter
  // grows and `record` is untouched; on success its owned parts have moved into the bus.
  // False also when memory for the record's box ran out (the cell then holds an empty event).
  // Any thread.
  template <UiEventAlternative T>
  bool tryPush(T& record) noexcept {
    bool wrapped = false;
    const bool claimed = tryPushWith([&record, &wrapped](UiEvent& cell) noexcept {
      cell = UiEvent::From(record);
      wrapped = !cell.empty();
    });
    return claimed && wrapped;
  }

  // Pushes an event holding `record` (made on the heap), which the bus owns once this returns
  // true; on a full bus the caller keeps it. Any thread; never allocates.
  template <UiEventAlternative T>
  bool tryPushHeld(T* record) noexcept {
    return tryPushWith([record](UiEvent& cell) noexcept { cell = UiEvent::Holding(record); });
  }
};

// A bus pointer together with the count of threads currently using it.
template <class Q>
class BusSlot {
 public:
  constexpr BusSlot() noexcept = default;

  // Registers the caller as a user and returns the bus, or null (not registered) when absent.
  Q* enter() noexcept {
    users_.fetch_add(1, std::memory_order_seq_cst);
    Q* q = queue_.load(std::memory_order_seq_cst);
    if (q == nullptr) {
      users_.fetch_sub(1, std::memory_order_seq_cst);
    }
    return q;
  }
  void leave() noexcept { users_.fetch_sub(1, std::memory_order_seq_cst); }

  // Installs `q` when no bus is present; false (and `q` not taken) otherwise. UI thread.
  bool install(Q* q) noexcept {
    Q* expected = nullptr;
    return queue_.compare_exchange_strong(expected, q, std::memory_order_seq_cst);
  }

  // Swaps the bus out and waits until every user that still holds it has left; the caller
  // then owns the returned ring (null when none was present). UI thread.
  Q* retire() noexcept {
    Q* q = queue_.exchange(nullptr, std::memory_order_seq_cst);
    while (users_.load(std::memory_order_seq_cst) != 0) {
      std::this_thread::yield();
    }
    return q;
  }

  bool present() const noexcept { return queue_.load(std::memory_order_seq_cst) != nullptr; }

 private:
  std::atomic<Q*> queue_{nullptr};      // written by create/destroy (UI thread), read by users
  std::atomic<uint32_t> users_{0};      // written by users, read by destroy
};

// Holds a bus for the duration of one use; empty when the bus is absent. Hold it only around
// pushes and pops, never across a wait: DestroyUiBuses waits for every holder to let go.
template <class Q>
class BusRef {
 public:
  explicit BusRef(BusSlot<Q>& slot) noexcept : slot_(&slot), queue_(slot.enter()) {}
  BusRef(BusRef&& other) noexcept : slot_(other.slot_), queue_(std::exchange(other.queue_, nullptr)) {}
  BusRef(const BusRef&) = delete;
  BusRef& operator=(const BusRef&) = delete;
  BusRef& operator=(BusRef&&) = delete;
  ~BusRef() {
    if (queue_ != nullptr) {
      slot_->leave();
    }
  }

  explicit operator bool() const noexcept { return queue_ != nullptr; }
  Q* get() const noexcept { return queue_; }
  Q* operator->() const noexcept { return queue_; }

 private:
  BusSlot<Q>* slot_;
  Q* queue_;
};

using CoreCommandBusRef = BusRef<CoreCommandQueue>;
using UiEventBusRef = BusRef<UiEventQueue>;

// The command bus for one use (the core thread pops through it). Any thread.
CoreCommandBusRef AcquireCoreCommandBus() noexcept;
// The event bus for one use (the event pump pops and typed pushes go through it). Any thread.
UiEventBusRef AcquireUiEventBus() noexcept;

// Creates the command bus, then the event bus, 8,192 cells each. A bus whose object cannot be
// allocated stays absent; a failed cell allocation throws std::bad_alloc. A bus that already
// exists is kept. UI thread, at start-up.
void CreateUiBuses();

// Takes the command bus, then the event bus, out of use: later callers see them absent, users
// in flight finish first, then the commands and events still queued are released and the rings
// freed. UI thread, at shutdown, never while the calling thread itself holds a BusRef.
void DestroyUiBuses() noexcept;

// Queues `command`. False when the command bus is absent, the application is shutting down, or
// the ring is full (a drop is counted); the command then stays intact with the caller, who
// releases it. On success the caller's command is reset to a default one. Any thread.
bool TryPostCoreCommand(CoreCommand& command) noexcept;

// TryPostCoreCommand for callers that do not care: a refused command is released here.
void PostCoreCommand(CoreCommand& command) noexcept;

// Pushes refused by the command bus (0 when absent). Any thread.
uint64_t CoreCommandQueueDroppedCount() noexcept;
// Pushes refused by the event bus (0 when absent). Any thread.
uint64_t GetUiBusDropCounters() noexcept;

// Pushes `event` onto the event bus; a refused event is released (lost). Any thread.
void PublishUiEvent(UiEvent& event) noexcept;
// Pushes `event`; false when the bus is absent or full, the event then staying with the caller
// (release it). Any thread.
bool TryPublishUiEvent(UiEvent& event) noexcept;

struct CoreQueueDrainCounts {
  uint64_t commands = 0;  // commands discarded
  uint64_t edits = 0;     // of those, the edits: all but requests for state, moves of the
                          // transport and history bookkeeping
  uint64_t events = 0;    // events discarded
  bool commandsLeftToCore = false;  // the core thread was running, so its bus was not touched
};

// Empties both buses around a session reset. With `keepDeferredPluginLoads`, plug-in loads that
// restore a project's slots are pushed back in their order; every other command is released and
// counted (a kept command that no longer fits counts too). Information messages for the user
// are pushed back in their order; every other event is released and counted. The command bus is
// left alone (logged) while the runtime's core thread runs, its only consumer. UI thread.
CoreQueueDrainCounts DrainCoreCommandQueue(bool keepDeferredPluginLoads);

// Packs a track id and a scene index for PostSceneLayersRefreshCommand.
constexpr uint64_t PackSceneLayersRefresh(int32_t trackId, int32_t sceneId) noexcept {
  return (uint64_t{static_cast<uint32_t>(sceneId)} << 32) | uint64_t{static_cast<uint32_t>(trackId)};
}

// Posts a refresh of one cell's layers (RequestCellLayers) for the packed track id (low 32
// bits) and scene index (high 32 bits); the result is ignored. While a core loop pass runs on
// the calling thread the refresh goes to its sink instead (CoreRefreshSink). Any thread.
void PostSceneLayersRefreshCommand(uint64_t packedTrackAndScene) noexcept;

// Where the thread that runs the core loop's passes puts the refreshes it asks of itself (the
// bar pass ending and starting every take of a bar asks several per track): marked on the core's
// own lists of what to publish, which its next pass publishes once per track and cell, in place
// of a command per refresh through the bus that the same pass would take back and dispatch.
// Core thread.
class CoreRefreshSink {
 public:
  virtual void refreshTrackState(int32_t trackId) noexcept = 0;
  virtual void refreshSceneLayers(int32_t trackId, int32_t sceneId) noexcept = 0;

 protected:
  ~CoreRefreshSink() = default;
};
// Installs (or with null removes) the calling thread's sink. The core loop, for the length of a
// pass, on the thread that runs it.
void SetCoreRefreshSinkForThisThread(CoreRefreshSink* sink) noexcept;
// The calling thread's sink; null except on the thread in a core loop pass. Any thread.
CoreRefreshSink* CoreRefreshSinkOfThisThread() noexcept;

}  // namespace tw
