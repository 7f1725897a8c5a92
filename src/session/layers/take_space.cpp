#include "session/layers/take_space.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <pthread.h>
#include <utility>

#include "platform/memory_pages.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

// Pages the worker backs in one step, so that a hand-back between steps waits little.
constexpr size_t kBackingStep = size_t{256} << 10;
// Frames the worker copies from a ring in one step: what it may still be copying when a take
// ends, and what it then puts in place right after.
constexpr uint64_t kDrainStepFrames = 4096;
// While a take records the worker drains every this often; else it looks again at least this
// often, whether or not it is woken.
constexpr int64_t kDrainNs = 5'000'000;
constexpr int64_t kWorkerIdleNs = 100'000'000;
// The room a space's carry is made with: the frames past the closing bar line of a stereo take,
// less than one engine block of up to 2048 frames.
constexpr size_t kCarryFloats = 2 * 2048;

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

uint64_t FloorPowerOfTwo(uint64_t n) { return n == 0 ? 1 : uint64_t{1} << (63 - __builtin_clzll(n)); }

// The rings and ranges of finished takes that the worker keeps for the next spaces it makes.
using KeptPages = std::vector<platform::PageReservation>;

void Keep(KeptPages& kept, platform::PageReservation& pages) {
  if (kept.size() < static_cast<size_t>(TakeSpaces::kMaxReady)) kept.push_back(std::move(pages));
}

// The last kept, or none.
platform::PageReservation TakeLast(KeptPages& kept) {
  if (kept.empty()) return {};
  platform::PageReservation last = std::move(kept.back());
  kept.pop_back();
  return last;
}

void KeepAtMost(KeptPages& kept, int wanted) {
  if (kept.size() > static_cast<size_t>(wanted)) kept.resize(static_cast<size_t>(wanted));
}

}  // namespace

TakeSpace::TakeSpace(platform::PageReservation pages, platform::PageReservation ring)
    : pages_(std::move(pages)),
      ring_(std::move(ring)),
      data_(static_cast<float*>(pages_.data())),
      bytes_(pages_.reserved()),
      ringData_(static_cast<float*>(ring_.data())) {}

void TakeSpace::begin(int channels, size_t leadFloats, int blockFrames) noexcept {
  channels_ = std::clamp(channels, 1, Track::kMaxProcessChannels);
  leadFloats_ = leadFloats;
  padFloats_ = static_cast<size_t>(std::max(blockFrames, 1)) * 2 * static_cast<size_t>(channels_);
  ringFrames_ = FloorPowerOfTwo(kRingFloats / static_cast<size_t>(channels_));
  // A take holds at most the frames a clip can count, and what the range holds.
  const size_t floats = bytes_ / sizeof(float);
  const size_t room = floats > leadFloats_ + padFloats_ ? (floats - leadFloats_ - padFloats_) / static_cast<size_t>(channels_) : 0;
  maxFrames_ = std::min<uint64_t>(room, static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
  written_.store(0, std::memory_order_relaxed);
  claimed_.store(0, std::memory_order_relaxed);
  drained_.store(0, std::memory_order_relaxed);
  tailFrom_ = 0;
  tailTo_ = 0;
  ended_.store(false, std::memory_order_relaxed);
  whole_.store(false, std::memory_order_relaxed);
  recording_.store(true, std::memory_order_release);
  TakeSpaces::instance().wake().bump();
}

uint64_t TakeSpace::write(const float* const* inputs, const int* map, int mapCount, int inputChannels,
                          uint64_t frames) noexcept {
  if (!inputs || !map || mapCount <= 0 || frames == 0) return 0;
  const uint64_t w = written_.load(std::memory_order_relaxed);
  const uint64_t room = ringFrames_ - std::min(ringFrames_, w - drained_.load(std::memory_order_acquire));
  const uint64_t n = std::min(frames, room);
  const size_t c = static_cast<size_t>(channels_);
  std::array<const float*, Track::kMaxProcessChannels> from{};
  for (size_t ch = 0; ch < c; ++ch) {
    const int src = static_cast<int>(ch) < mapCount ? map[ch] : map[0];
    from[ch] = (src >= 0 && src < inputChannels) ? inputs[src] : nullptr;
  }
  // One or two runs, split where the ring wraps; each frame's channels lie side by side.
  uint64_t done = 0;
  while (done < n) {
    const uint64_t at = (w + done) & (ringFrames_ - 1);
    const uint64_t run = std::min(n - done, ringFrames_ - at);
    float* dst = ringData_ + at * c;
    if (c == 2 && from[0] && from[1]) {
      const float* left = from[0] + done;
      const float* right = from[1] + done;
      for (uint64_t f = 0; f < run; ++f) {
        dst[2 * f] = left[f];
        dst[2 * f + 1] = right[f];
      }
      done += run;
      continue;
    }
    for (size_t ch = 0; ch < c; ++ch) {
      const float* in = from[ch];
      float* out = dst + ch;
      if (in) {
        in += done;
        for (uint64_t f = 0; f < run; ++f) out[f * c] = in[f];
      } else {
        for (uint64_t f = 0; f < run; ++f) out[f * c] = 0.0f;
      }
    }
    done += run;
  }
  written_.store(w + n, std::memory_order_release);
  return n;
}

void TakeSpace::copy_out_(uint64_t from, uint64_t to) noexcept {
  const size_t c = static_cast<size_t>(channels_);
  while (from < to) {
    const uint64_t at = from & (ringFrames_ - 1);
    const uint64_t run = std::min(to - from, ringFrames_ - at);
    std::memcpy(data_ + leadFloats_ + from * c, ringData_ + at * c, run * c * sizeof(float));
    from += run;
  }
}

TakeSpace::Ending TakeSpace::end() noexcept {
  Ending ending;
  const uint64_t written = written_.load(std::memory_order_relaxed);
  const uint64_t frames = std::min(written, maxFrames_);
  recording_.store(false, std::memory_order_release);
  // The worker takes no step past this; one it is taking (or about to find ended) shows in
  // stepping_ (both sides sequentially consistent).
  const uint64_t claimed = claimed_.exchange(kEnded | frames, std::memory_order_seq_cst) & ~kEnded;
  const bool stepping = stepping_.load(std::memory_order_seq_cst);
  const size_t c = static_cast<size_t>(channels_);
  // Only pages the worker backed and touched are written here (they lie below what it published,
  // and it only touches pages above): the frames that fit those, which is all of them unless it
  // fell a long way behind. The rest it puts in place itself.
  const size_t ready = readyBytes() / sizeof(float);
  const uint64_t fit = ready > leadFloats_ ? (ready - leadFloats_) / c : 0;
  const uint64_t here = std::max(claimed, std::min(frames, fit));
  if (claimed < here) copy_out_(claimed, here);
  tailFrom_ = here;
  tailTo_ = frames;
  ending.frames = frames;
  ending.dropped = written - frames;
  ending.bytes = std::min(bytes_, (leadFloats_ + static_cast<size_t>(frames) * c + padFloats_) * sizeof(float));
  ending.workerCopying = stepping || drained_.load(std::memory_order_acquire) < claimed || here < frames;
  if (!ending.workerCopying) whole_.store(true, std::memory_order_release);
  ended_.store(true, std::memory_order_release);
  return ending;
}

void TakeSpace::complete_() {
  if (!ended_.load(std::memory_order_acquire) || whole_.load(std::memory_order_relaxed)) return;
  copy_out_(tailFrom_, tailTo_);
  whole_.store(true, std::memory_order_release);
}

bool TakeSpace::copy_last_frames(uint64_t from, uint64_t to, float* out) const noexcept {
  const uint64_t frames = written_.load(std::memory_order_relaxed);
  if (from > to || to > frames || frames - from > ringFrames_) return false;
  const size_t c = static_cast<size_t>(channels_);
  while (from < to) {
    const uint64_t at = from & (ringFrames_ - 1);
    const uint64_t run = std::min(to - from, ringFrames_ - at);
    std::memcpy(out, ringData_ + at * c, run * c * sizeof(float));
    out += run * c;
    from += run;
  }
  return true;
}

platform::PageReservation TakeSpace::take_front(size_t bytes) noexcept {
  platform::PageReservation back = pages_.split_from(bytes);
  std::swap(back, pages_);
  return back;
}

void TakeSpace::back_to_(size_t bytes) {
  const size_t wanted = std::min(RoundUpToPage(bytes), bytes_);
  size_t ready = ready_.load(std::memory_order_relaxed);
  while (ready < wanted) {
    const size_t step = std::min(kBackingStep, wanted - ready);
    platform::PrefaultPages(reinterpret_cast<char*>(data_) + ready, step);
    ready += step;
    ready_.store(ready, std::memory_order_release);
  }
}

bool TakeSpace::drain_step_() {
  // A step is taken only when there is something to copy, so that a take that ends while the
  // worker has caught up with it is whole at once.
  if ((claimed_.load(std::memory_order_acquire) & kEnded) != 0 ||
      written_.load(std::memory_order_acquire) <= (claimed_.load(std::memory_order_acquire) & ~kEnded)) {
    return false;
  }
  stepping_.store(true, std::memory_order_seq_cst);
  uint64_t claimed = claimed_.load(std::memory_order_seq_cst);
  const uint64_t frames = written_.load(std::memory_order_acquire);
  bool copied = false;
  if ((claimed & kEnded) == 0 && frames > claimed) {
    const uint64_t n = std::min({frames - claimed, kDrainStepFrames, maxFrames_ - std::min(maxFrames_, claimed)});
    const size_t c = static_cast<size_t>(channels_);
    // What the take's end may put in place itself once these frames are taken.
    back_to_((leadFloats_ + (claimed + n) * c) * sizeof(float) + TakeSpaces::kAheadBytes);
    if (n > 0 && claimed_.compare_exchange_strong(claimed, claimed + n, std::memory_order_acq_rel)) {
      copy_out_(claimed, claimed + n);
      drained_.store(claimed + n, std::memory_order_release);
      copied = true;
    }
  }
  stepping_.store(false, std::memory_order_release);
  return copied;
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
  for (TakeSpace* space : owned_) delete space;
}

TakeSpace* TakeSpaces::make(platform::PageReservation ring, platform::PageReservation range) noexcept {
  const bool fresh = ring.empty();
  if (fresh) {
    ring = platform::PageReservation(TakeSpace::kRingFloats * sizeof(float), platform::PageReservation::Access::kReadWrite);
    // The core writes the ring and the range's backed pages: a fork must not turn them
    // copy-on-write under it (a kept ring or range stays so).
    platform::KeepOutOfForks(ring.data(), ring.reserved());
  }
  if (ring.empty()) return nullptr;
  platform::PageReservation pages;
  if (range.reserved() >= kKeptRangeBytes) pages = std::move(range);
  for (size_t bytes = kSpaceBytes; pages.empty() && bytes >= kSmallestSpaceBytes; bytes /= 2) {
    pages = platform::PageReservation(bytes, platform::PageReservation::Access::kReadWrite);
    platform::KeepOutOfForks(pages.data(), pages.reserved());
  }
  if (pages.empty()) return nullptr;
  TakeSpace* space = nullptr;
  try {
    space = new TakeSpace(std::move(pages), std::move(ring));
    space->carry.reserve(kCarryFloats);
  } catch (const std::bad_alloc&) {
    delete space;
    return nullptr;
  }
  if (fresh) platform::PrefaultPages(space->ringData_, TakeSpace::kRingFloats * sizeof(float));
  space->back_to_(kReadyBytes);
  return space;
}

TakeSpace* TakeSpaces::take() {
  TakeSpace* space = spaces_.take(wake_, "[DIAG] TakeSpaceShortfall: a take's capture ring and space are made on the core thread",
                                  [] { return make(); });
  // The worker looks after every space taken: it drains it while its take records.
  if (space != nullptr) Push(taken_, space, &TakeSpace::takenNext_);
  return space;
}

void TakeSpaces::give_back(TakeSpace* space) noexcept {
  if (space == nullptr) return;
  space->recording_.store(false, std::memory_order_release);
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

int TakeSpaces::armed_tracks() noexcept { return std::max(0, g_armedTracks.load(std::memory_order_relaxed)); }

int TakeSpaces::wanted_spaces() noexcept { return std::clamp(armed_tracks(), kMinSpares, kMaxReady); }

void TakeSpaces::run() {
  while (running_.load()) {
    const uint32_t seen = wake_.value();
    bool recording = false;
    {
      std::lock_guard round(serving_);
      recording = serve();
    }
    wake_.sleepUntil(seen, SteadyNs() + (recording ? kDrainNs : kWorkerIdleNs));
  }
}

bool TakeSpaces::serve() {
  // The spaces handed back are taken first and released last: one that take() handed out is
  // always on its list before it is handed back, so by the time the list of taken ones is taken
  // below it is on the worker's list too, and is released from there.
  TakeSpace* returned = returned_.exchange(nullptr, std::memory_order_acquire);
  for (TakeSpace* space = taken_.exchange(nullptr, std::memory_order_acquire); space != nullptr;
       space = space->takenNext_) {
    owned_.push_back(space);
  }
  bool recording = drain_all_();
  for (; returned != nullptr;) {
    TakeSpace* next = returned->returnedNext_;
    // This thread took its last drain step and put the frames its end left in place: the take
    // is whole and can be finished.
    returned->complete_();
    FinishTake(returned->finish);
    std::erase(owned_, returned);
    Keep(rings_, returned->ring_);
    // Only a range whose front the clip took is kept: every frame written lies in that front, so
    // the rest reads as zero, as a new range does.
    if (returned->pages_.reserved() >= kKeptRangeBytes && returned->pages_.data() != static_cast<void*>(returned->data_)) {
      Keep(ranges_, returned->pages_);
    }
    delete returned;
    returned = next;
  }
  if (running_.load()) {
    const int armed = armed_tracks();
    const int wanted = wanted_spaces();
    clips_.serve(armed);
    layers_.serve(armed);
    midiKits_.fill(wanted, MakeMidiTakeKit);
    // A space at a time, draining between, so that making many never keeps the rings waiting.
    const auto makeReady = [this] { return make(TakeLast(rings_), TakeLast(ranges_)); };
    while (spaces_.fill(wanted, makeReady, 1)) recording = drain_all_() || recording;
    // Rings and ranges beyond what the spaces kept ready may ever take go.
    KeepAtMost(rings_, wanted);
    KeepAtMost(ranges_, wanted);
  }
  return recording;
}

bool TakeSpaces::drain_all_() {
  bool recording = false;
  for (bool copied = true; copied;) {
    copied = false;
    for (TakeSpace* space : owned_) {
      if (space->recording_.load(std::memory_order_acquire)) {
        recording = true;
        copied = space->drain_step_() || copied;
      } else {
        space->complete_();
      }
    }
  }
  return recording;
}

}  // namespace tw
