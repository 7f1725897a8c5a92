#pragma once
// The pieces a recording MIDI layer hands between the block render (which fills chunks) and the
// core thread's service pass (which supplies empty chunks and collects full ones): fixed-size
// chunks and the trivially copyable queue records that carry them; and the timing of a capture
// call, which an audio take's bar alignment reads.
#include <cstdint>
#include <memory>
#include <type_traits>

#include "queue/bounded_mpmc_queue.h"
#include "records/midi_event.h"

namespace tw {

struct LayerMidiChunk {
  static constexpr uint32_t kEvents = 4096;
  std::unique_ptr<MidiEvent[]> data;
  uint32_t events = 0;
};

// A MIDI chunk and its fill count as queued between the two sides.
struct LayerFilledMidiChunk {
  LayerMidiChunk* chunk = nullptr;
  uint32_t events = 0;
};

static_assert(std::is_trivially_copyable_v<LayerFilledMidiChunk>);

using LayerFreeMidiChunkQueue = BoundedMpmcQueue<LayerMidiChunk*>;
using LayerFilledMidiChunkQueue = BoundedMpmcQueue<LayerFilledMidiChunk>;

// Where and when one capture call wrote its frames: the engine block stamp, the device timing of
// the input block it consumed and the metronome position. Written by the block render, read by
// the take's stop (same thread).
struct CaptureBoundary {
  uint64_t session = 0;
  uint64_t epoch = 0;
  uint64_t renderBlock = 0;
  uint64_t inputBlock = 0;
  uint64_t callbackSample = 0;
  uint64_t outputReadAtInput = 0;
  uint64_t capturedFrames = 0;
  double adcTime = 0.0;
  double dacTime = 0.0;
  double barPhase = 0.0;
  float barHeadFrames = 0.0f;
  int32_t barIndex = 0;
  int32_t inputL = -1;
  int32_t inputR = -1;
  bool written = false;
  bool inputConsumed = false;
  bool deviceTimeComplete = false;
};

}  // namespace tw
