#pragma once
// What a MIDI take starts with, made ready off the core thread: the take's clip, the hand-off
// queues of its event chunks with the first empty chunks already queued, and room for the list of
// the chunks it fills. A take's start takes a ready kit and swaps its parts into the layer, so
// that the core thread neither allocates nor frees there; the kit then holds what the layer held
// before and goes to be freed off the core thread. The worker of the take spaces (take_space.h)
// keeps kits ready, as many as it keeps spaces.
#include <cstdint>
#include <memory>
#include <vector>

#include "session/layers/layer_record_chunks.h"

namespace tw {

class MidiClip;

struct MidiTakeKit {
  // Cells of each hand-off queue, and the empty chunks a take starts with.
  static constexpr uint64_t kQueueCells = 1024;
  static constexpr int32_t kChunksAtStart = 8;

  MidiTakeKit() = default;
  // Deletes the clip when it was not taken.
  ~MidiTakeKit();
  MidiTakeKit(const MidiTakeKit&) = delete;
  MidiTakeKit& operator=(const MidiTakeKit&) = delete;

  MidiClip* clip = nullptr;  // owned until taken
  std::vector<std::unique_ptr<LayerMidiChunk>> chunks;  // every chunk the queues hand out
  std::unique_ptr<LayerFreeMidiChunkQueue> freeChunks;   // holds `queuedChunks` empty chunks
  std::unique_ptr<LayerFilledMidiChunkQueue> filledChunks;
  std::vector<LayerFilledMidiChunk> takeChunks;  // empty, with room for the chunks a take fills
  int32_t queuedChunks = 0;
};

// A new kit with its clip, its queues and kChunksAtStart empty chunks queued; null when memory ran
// out. Any thread.
MidiTakeKit* MakeMidiTakeKit() noexcept;

}  // namespace tw
