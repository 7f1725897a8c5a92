#include "session/layers/take_space.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <pthread.h>
#include <utility>

#include "platform/memory_pages.h"

namespace tw {
namespace {

// Pages the worker backs in one step, so that a hand-back between steps waits little.
constexpr size_t kBackingStep = size_t{256} << 10;
// The worker looks again at least this often, whether or not a space asks.
constexpr int64_t kWorkerIdleNs = 100'000'000;

// The tracks armed now, and the supply while it exists: a track may change its flag (or go)
// before the supply starts and after it has ended.
std::atomic<int> g_armedTracks{0};
std::atomic<TakeSpaces*> g_spaces{nullptr};

size_t RoundUpToPage(size_t bytes) {
  const size_t page = platform::PageReservation::page_size();
  return (bytes + page - 1) / page * page;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Pushes `space` on a hand-off list linked through `link`; never fails. Any thread.
void Push(std::atomic<TakeSpace*>& head, TakeSpace* space, TakeSpace* TakeSpace::*link) {
  TakeSpace* top = head.load(std::memory_order_relaxed);
  do {
    space->*link = top;
  } while (!head.compare_exchange_weak(top, space, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace

TakeSpace::TakeSpace(platform::PageReservation pages)
    : pages_(std::move(pages)), data_(static_cast<float*>(pages_.data())), bytes_(pages_.reserved()) {}

void TakeSpace::want(size_t bytes) noexcept {
  const size_t wanted = std::min(RoundUpToPage(bytes), bytes_);
  if (wanted <= wanted_.load(std::memory_order_relaxed)) return;
  wanted_.store(wanted, std::memory_order_release);
  TakeSpaces::instance().wake().bump();
}

platform::PageReservation TakeSpace::take_front(size_t bytes) noexcept {
  platform::PageReservation back = pages_.split_from(bytes);
  std::swap(back, pages_);
  return back;
}

TakeSpaces& TakeSpaces::instance() {
  static TakeSpaces spaces;
  return spaces;
}

// A fork waits for the worker's round to end; parent and child go on with the lock free (the
// worker's thread does not live on in the child).
void TakeSpaces::hold_for_fork_() {
  if (TakeSpaces* spaces = g_spaces.load(std::memory_order_acquire)) spaces->serving_.lock();
}

void TakeSpaces::release_after_fork_() {
  if (TakeSpaces* spaces = g_spaces.load(std::memory_order_acquire)) spaces->serving_.unlock();
}

TakeSpaces::TakeSpaces() : worker_([this] { run(); }) {
  g_spaces.store(this, std::memory_order_release);
  ::pthread_atfork(&hold_for_fork_, &release_after_fork_, &release_after_fork_);
}

TakeSpaces::~TakeSpaces() {
  g_spaces.store(nullptr, std::memory_order_release);
  running_.store(false);
  wake_.bump();
  if (worker_.joinable()) worker_.join();
  serve();
  for (TakeSpace* space : spaces_) delete space;
}

TakeSpace* TakeSpaces::make() noexcept {
  for (size_t bytes = kSpaceBytes; bytes >= kSmallestSpaceBytes; bytes /= 2) {
    platform::PageReservation pages(bytes, platform::PageReservation::Access::kReadWrite);
    if (pages.empty()) continue;
    TakeSpace* space = nullptr;
    try {
      space = new TakeSpace(std::move(pages));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    platform::PrefaultPages(space->data_, kReadyBytes);
    space->ready_.store(kReadyBytes, std::memory_order_release);
    space->wanted_.store(kReadyBytes, std::memory_order_relaxed);
    return space;
  }
  return nullptr;
}

TakeSpace* TakeSpaces::take() {
  for (std::atomic<TakeSpace*>& spare : spares_) {
    if (TakeSpace* space = spare.exchange(nullptr, std::memory_order_acq_rel)) {
      wake_.bump();
      return space;
    }
  }
  TakeSpace* space = make();
  if (space != nullptr) {
    Push(madeElsewhere_, space, &TakeSpace::madeNext_);
    wake_.bump();
  }
  return space;
}

void TakeSpaces::give_back(TakeSpace* space) noexcept {
  if (space == nullptr) return;
  Push(returned_, space, &TakeSpace::returnedNext_);
  wake_.bump();
}

MidiTakeKit* TakeSpaces::take_midi_kit() {
  return midiKits_.take(wake_, "[DIAG] MidiTakeKitShortfall: a MIDI take's clip and queues are made on the core thread",
                        MakeMidiTakeKit);
}

void TakeSpaces::add_armed_tracks(int delta) noexcept {
  g_armedTracks.fetch_add(delta, std::memory_order_relaxed);
  if (TakeSpaces* spaces = g_spaces.load(std::memory_order_acquire)) spaces->wake_.bump();
}

int TakeSpaces::wanted_spaces() noexcept {
  return std::clamp(g_armedTracks.load(std::memory_order_relaxed), kMinSpares, kMaxSpares);
}

int TakeSpaces::ready_spaces() const noexcept {
  int ready = 0;
  for (const std::atomic<TakeSpace*>& spare : spares_) {
    if (spare.load(std::memory_order_acquire) != nullptr) ++ready;
  }
  return ready;
}

void TakeSpaces::run() {
  while (running_.load()) {
    const uint32_t seen = wake_.value();
    {
      std::lock_guard round(serving_);
      serve();
    }
    wake_.sleepUntil(seen, SteadyNs() + kWorkerIdleNs);
  }
}

void TakeSpaces::serve() {
  // The spaces handed back are taken first and released last: one that take() made is always on
  // its list before it is handed back, so by the time the list of made ones is taken below it is
  // on the worker's list too, and is released from there.
  TakeSpace* returned = returned_.exchange(nullptr, std::memory_order_acquire);
  for (TakeSpace* made = madeElsewhere_.exchange(nullptr, std::memory_order_acquire); made != nullptr;
       made = made->madeNext_) {
    spaces_.push_back(made);
  }
  for (; returned != nullptr;) {
    TakeSpace* next = returned->returnedNext_;
    std::erase(spaces_, returned);
    delete returned;
    returned = next;
  }
  if (running_.load()) {
    const int wanted = wanted_spaces();
    clips_.serve();
    layers_.serve();
    midiKits_.fill(wanted, MakeMidiTakeKit);
    for (int i = 0; i < kMaxSpares; ++i) {
      std::atomic<TakeSpace*>& spare = spares_[static_cast<size_t>(i)];
      if (i >= wanted) {
        // A track disarmed: its ready space goes.
        if (TakeSpace* space = spare.exchange(nullptr, std::memory_order_acq_rel)) {
          std::erase(spaces_, space);
          delete space;
        }
        continue;
      }
      if (spare.load(std::memory_order_acquire) != nullptr) continue;
      TakeSpace* space = make();
      if (space == nullptr) break;
      spaces_.push_back(space);
      spare.store(space, std::memory_order_release);
    }
  }
  // Back the pages each space asks for, a step at a time; a space is written by its take only
  // below what it was told is ready, and this writes only above it.
  for (TakeSpace* space : spaces_) {
    size_t ready = space->ready_.load(std::memory_order_relaxed);
    const size_t wanted = space->wanted_.load(std::memory_order_acquire);
    while (ready < wanted && running_.load()) {
      const size_t step = std::min(kBackingStep, wanted - ready);
      platform::PrefaultPages(reinterpret_cast<char*>(space->data_) + ready, step);
      ready += step;
      space->ready_.store(ready, std::memory_order_release);
    }
  }
}

}  // namespace tw
