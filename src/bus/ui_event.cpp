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

using ReadyHistoryStates = BoundedMpmcQueue<SessionHistoryState*>;

// A few in flight at once: the core posts at most one a pass and the UI thread releases each as
// it tells the page.
constexpr size_t kReadyHistoryStates = 8;
// Room for the undo and redo lists of a full history (its cap, and the records an undo puts back
// before it drops one) and for the longest undo or redo text.
constexpr size_t kHistoryEntryRoom = 160;
constexpr size_t kHistoryTextRoom = 128;

std::atomic<ReadyHistoryStates*> g_readyHistoryStates{nullptr};
// Set when the core found none ready: the next state given back wakes it to post the one due.
std::atomic<bool> g_historyStateOwed{false};

bool HasRoom(const SessionHistoryState& state) noexcept {
  return state.undoText.capacity() >= kHistoryTextRoom && state.redoText.capacity() >= kHistoryTextRoom &&
         state.undoEntries.capacity() >= kHistoryEntryRoom && state.redoEntries.capacity() >= kHistoryEntryRoom;
}

}  // namespace

SessionHistoryState* TakeReadySessionHistoryState() noexcept {
  ReadyHistoryStates* ready = g_readyHistoryStates.load(std::memory_order_acquire);
  SessionHistoryState* state = nullptr;
  if (ready == nullptr || !ready->tryPop(state)) {
    g_historyStateOwed.store(true, std::memory_order_release);
    return nullptr;
  }
  return state;
}

void GiveBackSessionHistoryState(SessionHistoryState* state) noexcept {
  if (state == nullptr) return;
  ReadyHistoryStates* ready = g_readyHistoryStates.load(std::memory_order_acquire);
  // A state made without the room (a consumer's own) would allocate when filled.
  if (ready == nullptr || !HasRoom(*state)) {
    delete state;
    return;
  }
  state->undoText.clear();
  state->redoText.clear();
  state->undoEntries.clear();
  state->redoEntries.clear();
  if (!ready->tryPush(state)) {
    delete state;
    return;
  }
  if (g_historyStateOwed.exchange(false, std::memory_order_acq_rel)) CoreIdleWake().bump();
}

void PrepareSessionHistoryStates() {
  if (g_readyHistoryStates.load(std::memory_order_acquire) != nullptr) return;
  auto* ready = new ReadyHistoryStates(kReadyHistoryStates);
  ReadyHistoryStates* none = nullptr;
  // Kept for the program's life: a state given back at any time finds it.
  if (!g_readyHistoryStates.compare_exchange_strong(none, ready, std::memory_order_acq_rel)) {
    delete ready;
    return;
  }
  for (size_t i = 0; i < kReadyHistoryStates; ++i) {
    auto* state = new SessionHistoryState;
    state->undoText.reserve(kHistoryTextRoom);
    state->redoText.reserve(kHistoryTextRoom);
    state->undoEntries.reserve(kHistoryEntryRoom);
    state->redoEntries.reserve(kHistoryEntryRoom);
    if (!ready->tryPush(state)) delete state;
  }
}

void UiEvent::release() noexcept {
  if (index_ < kUiEventAlternativeCount) {
    kReleasers[index_](*this);
  }
  *this = UiEvent{};
}

}  // namespace tw
