/*
 * Keeps finished MIDI take kits in a row of atomic places, which a worker fills and a take's start
 * empties. serve() builds kits into the empty places; take() swaps the first kit it finds for null
 * and wakes the worker to replace it. When every place is empty, take() builds a kit on the
 * calling thread instead.
 */
#include "session/layers/midi_take_kits.h"

#include <new>

#include "runtime/log.h"
#include "session/layers/take_space.h"
#include "session/media/midi_clip.h"

namespace tw {

namespace {

// Room for the list of filled chunks a take keeps, as a take starts with.
constexpr size_t kChunkListRoom = 24;

}  // namespace

// Defined where MidiClip is complete, as the header only declares it. A null clip, as in a kit
// that ran out of memory early, is ignored by delete.
MidiTakeKit::~MidiTakeKit() { delete clip; }

MidiTakeKit* MakeMidiTakeKit() noexcept {
  try {
    auto kit = std::make_unique<MidiTakeKit>();
    kit->clip = new MidiClip();
    kit->freeChunks = std::make_unique<LayerFreeMidiChunkQueue>(MidiTakeKit::kQueueCells);
    kit->filledChunks = std::make_unique<LayerFilledMidiChunkQueue>(MidiTakeKit::kQueueCells);
    kit->chunks.reserve(kChunkListRoom);
    kit->takeChunks.reserve(kChunkListRoom);
    for (int32_t i = 0; i < MidiTakeKit::kChunksAtStart; ++i) {
      auto chunk = std::make_unique<LayerMidiChunk>();
      chunk->data = std::make_unique<MidiEvent[]>(LayerMidiChunk::kEvents);
      LayerMidiChunk* queued = chunk.get();
      if (!kit->freeChunks->tryPush(queued)) break;
      kit->chunks.push_back(std::move(chunk));
      ++kit->queuedChunks;
    }
    return kit.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

MidiTakeKits::~MidiTakeKits() {
  for (std::atomic<MidiTakeKit*>& place : ready_) delete place.exchange(nullptr);
}

MidiTakeKit* MidiTakeKits::take() {
  for (std::atomic<MidiTakeKit*>& place : ready_) {
    // The exchange empties the place in the same step as it reads it, so two takers can't get the
    // same kit.
    if (MidiTakeKit* kit = place.exchange(nullptr, std::memory_order_acq_rel)) {
      TakeSpaces::instance().wake().bump();
      return kit;
    }
  }
  // fetch_add gives the count before the addition, so only the first shortfall is logged.
  if (shortfalls_.fetch_add(1, std::memory_order_relaxed) == 0) {
    TW_LOG(1, 1) << "[DIAG] MidiTakeKitShortfall: a MIDI take's clip and queues are made on the core thread\n";
  }
  TakeSpaces::instance().wake().bump();
  return MakeMidiTakeKit();
}

int MidiTakeKits::ready() const noexcept {
  int count = 0;
  for (const std::atomic<MidiTakeKit*>& place : ready_) {
    if (place.load(std::memory_order_acquire) != nullptr) ++count;
  }
  return count;
}

void MidiTakeKits::serve(int wanted) {
  for (int i = 0; i < kMaxReady; ++i) {
    std::atomic<MidiTakeKit*>& place = ready_[static_cast<size_t>(i)];
    // With `wanted` at 3, places 0 to 2 are kept filled and kits in later places are deleted.
    if (i >= wanted) {
      delete place.exchange(nullptr, std::memory_order_acq_rel);
      continue;
    }
    // A plain store can follow this check because takers only turn a place null; serve() must
    // therefore run on one thread at a time.
    if (place.load(std::memory_order_acquire) != nullptr) continue;
    MidiTakeKit* kit = MakeMidiTakeKit();
    if (kit == nullptr) break;
    place.store(kit, std::memory_order_release);
  }
}

}  // namespace tw
