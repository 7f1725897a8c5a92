/*
 * Builds a take's kit in one go, so that a caller gets either a kit with its clip, queues and
 * chunks or null, and frees the clip along with a kit that still owns it.
 */
#include "session/layers/midi_take_kit.h"

#include <new>

#include "session/media/midi_clip.h"

namespace tw {

namespace {

// Room for the list of filled chunks a take keeps, as a take starts with.
constexpr size_t kChunkListRoom = 24;

}  // namespace

MidiTakeKit::~MidiTakeKit() { delete clip; }

MidiTakeKit* MakeMidiTakeKit() noexcept {
  try {
    auto kit = std::make_unique<MidiTakeKit>();
    kit->clip = new MidiClip();
    kit->freeChunks = std::make_unique<LayerFreeMidiChunkQueue>(MidiTakeKit::kQueueCells);
    kit->filledChunks = std::make_unique<LayerFilledMidiChunkQueue>(MidiTakeKit::kQueueCells);
    // Room for 24 covers the 8 chunks pushed below, so push_back cannot throw after a chunk's raw
    // pointer has been queued.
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

}  // namespace tw
