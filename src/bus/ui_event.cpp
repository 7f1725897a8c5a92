#include "bus/ui_event.h"

#include <atomic>
#include <iterator>

#include "engine/output_block_wake.h"
#include "queue/bounded_mpmc_queue.h"

namespace tw {
namespace {

template <class T>
void ReleaseAlternative(UiEvent& event) noexcept {
  if constexpr (!std::is_trivially_copyable_v<T>) {
    // The box itself lives in the payload area; free what it points to.
    T* record = event.getIf<T>();
    if constexpr (std::is_same_v<T, SessionHistoryState>) {
      GiveBackSessionHistoryState(record);
    } else if constexpr (std::is_same_v<T, InfoMessage>) {
      GiveBackInfoMessage(record);
    } else {
      delete record;
    }
  }
}

using Releaser = void (*)(UiEvent&) noexcept;

#define TW_UI_EVENT_RELEASER(n, Type) &ReleaseAlternative<Type>,
constexpr Releaser kReleasers[] = {TW_UI_EVENT_CATALOGUE(TW_UI_EVENT_RELEASER)};
#undef TW_UI_EVENT_RELEASER

static_assert(std::size(kReleasers) == kUiEventAlternativeCount);

// A few in flight at once: the core posts at most one history state a pass and the UI thread
// releases each as it tells the page; a refused edit is rarer still.
constexpr size_t kReadyRecords = 8;
// Room for the undo and redo lists of a full history (its cap, and the records an undo puts back
// before it drops one) and for the longest undo or redo text.
constexpr size_t kHistoryEntryRoom = 160;
constexpr size_t kHistoryTextRoom = 128;

void MakeRoom(SessionHistoryState& state) {
  state.undoText.reserve(kHistoryTextRoom);
  state.redoText.reserve(kHistoryTextRoom);
  state.undoEntries.reserve(kHistoryEntryRoom);
  state.redoEntries.reserve(kHistoryEntryRoom);
}

bool HasRoom(const SessionHistoryState& state) noexcept {
  return state.undoText.capacity() >= kHistoryTextRoom && state.redoText.capacity() >= kHistoryTextRoom &&
         state.undoEntries.capacity() >= kHistoryEntryRoom && state.redoEntries.capacity() >= kHistoryEntryRoom;
}

void Empty(SessionHistoryState& state) noexcept {
  state.undoText.clear();
  state.redoText.clear();
  state.undoEntries.clear();
  state.redoEntries.clear();
}

void MakeRoom(InfoMessage& message) { message.text.reserve(kReadyInfoTextRoom); }

bool HasRoom(const InfoMessage& message) noexcept { return message.text.capacity() >= kReadyInfoTextRoom; }

void Empty(InfoMessage& message) noexcept {
  message.trackId = -1;
  message.code = 0;
  message.text.clear();
}

// Records made with room off the core thread, kept for the program's life once made: a record
// given back at any time finds them. The room each kind needs: MakeRoom gives it, HasRoom tells
// it (a record made without it, a consumer's own, would allocate when filled), Empty keeps it.
template <class T>
class ReadyRecords {
 public:
  // A ready record, or null when none is.
  T* take() noexcept {
    Queue* ready = ready_.load(std::memory_order_acquire);
    T* record = nullptr;
    if (ready == nullptr || !ready->tryPop(record)) return nullptr;
    return record;
  }

  // Keeps `record`, emptied; false (and `record` freed) when it lacks the room or enough are kept.
  bool giveBack(T* record) noexcept {
    Queue* ready = ready_.load(std::memory_order_acquire);
    if (ready == nullptr || !HasRoom(*record)) {
      delete record;
      return false;
    }
    Empty(*record);
    if (!ready->tryPush(record)) {
      delete record;
      return false;
    }
    return true;
  }

  // Makes `count` records, once.
  void prepare(size_t count) {
    if (ready_.load(std::memory_order_acquire) != nullptr) return;
    auto* ready = new Queue(count);
    Queue* none = nullptr;
    if (!ready_.compare_exchange_strong(none, ready, std::memory_order_acq_rel)) {
      delete ready;
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      auto* record = new T;
      MakeRoom(*record);
      if (!ready->tryPush(record)) delete record;
    }
  }

 private:
  using Queue = BoundedMpmcQueue<T*>;
  std::atomic<Queue*> ready_{nullptr};
};

ReadyRecords<SessionHistoryState> g_readyHistoryStates;
ReadyRecords<InfoMessage> g_readyInfoMessages;
// Set when the core found no history state ready: the next one given back wakes it to post the
// one due.
std::atomic<bool> g_historyStateOwed{false};

}  // namespace

SessionHistoryState* TakeReadySessionHistoryState() noexcept {
  SessionHistoryState* state = g_readyHistoryStates.take();
  if (state == nullptr) g_historyStateOwed.store(true, std::memory_order_release);
  return state;
}

void GiveBackSessionHistoryState(SessionHistoryState* state) noexcept {
  if (state == nullptr || !g_readyHistoryStates.giveBack(state)) return;
  if (g_historyStateOwed.exchange(false, std::memory_order_acq_rel)) CoreIdleWake().bump();
}

void PrepareSessionHistoryStates() { g_readyHistoryStates.prepare(kReadyRecords); }

InfoMessage* TakeReadyInfoMessage() noexcept { return g_readyInfoMessages.take(); }

void GiveBackInfoMessage(InfoMessage* message) noexcept {
  if (message != nullptr) g_readyInfoMessages.giveBack(message);
}

void PrepareInfoMessages() { g_readyInfoMessages.prepare(kReadyRecords); }

void UiEvent::release() noexcept {
  if (index_ < kUiEventAlternativeCount) {
    kReleasers[index_](*this);
  }
  *this = UiEvent{};
}

}  // namespace tw
