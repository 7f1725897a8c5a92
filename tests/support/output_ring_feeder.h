#pragma once
// Feeds an AudioServer's output ring the way the engine render does: write the slot at the
// write index while the ring is not full, mark it written, then publish with one increment.
#include <cstddef>
#include <cstdint>

#include "engine/audio_server.h"

namespace tw::test {

// Publishes one block whose channel c holds value + c on every frame. False when the ring is
// full or has no storage. One producer thread at a time.
inline bool PushOutputBlock(AudioServer& server, float value) {
  const uint64_t w = server.outputWriteIndex.load(std::memory_order_relaxed);
  if (w - server.outputReadIndex.load(std::memory_order_acquire) >= AudioServer::kRingSize) {
    return false;
  }
  const int slot = static_cast<int>(w % AudioServer::kRingSize);
  float** channels = server.outputSlots[static_cast<size_t>(slot)];
  if (!channels) return false;
  const uint64_t count = server.allocatedOutputChannels.load();
  const uint64_t fpb = server.allocatedFramesPerBuffer.load();
  for (uint64_t c = 0; c < count; ++c) {
    for (uint64_t f = 0; f < fpb; ++f) channels[c][f] = value + static_cast<float>(c);
  }
  server.lastOutputSlotWritten.store(slot);
  server.currentOutputSlot.store(slot);
  server.currentOutputBlock.store(channels);
  server.outputWriteIndex.fetch_add(1, std::memory_order_release);
  return true;
}

// A block renderer (RenderPacer::setBlockRendererForTesting) that publishes silence.
inline void PushSilentOutputBlock(AudioServer& server) { PushOutputBlock(server, 0.0f); }

// Takes the next input block, as the render does before it renders one; nothing when the input
// ring is empty.
inline void TakeInputBlock(AudioServer& server) {
  if (server.inputReadIndex.load() < server.inputWriteIndex.load()) server.inputReadIndex.fetch_add(1);
}

// Writes the next input block as the callback does, stereo, with samples that count the frames
// captured (left `frame + f`, right its negative) and a valid timing record, then advances
// `frame` by `frames`. One producer thread at a time; the ring is not checked for room.
inline void PushCountingInputBlock(AudioServer& server, uint64_t& frame, uint64_t frames) {
  const uint64_t index = server.inputWriteIndex.load();
  const size_t slot = static_cast<size_t>(index % AudioServer::kRingSize);
  for (uint64_t f = 0; f < frames; ++f) {
    server.inputSlots[slot][0][f] = static_cast<float>(frame + f);
    server.inputSlots[slot][1][f] = -static_cast<float>(frame + f);
  }
  InputTimingRecord& timing = server.inputTiming[slot];
  timing = InputTimingRecord{};
  timing.inputBlockSequence = index;
  timing.streamFramePosition = frame + 4096;
  timing.timingValid = 1;
  frame += frames;
  server.inputWriteIndex.store(index + 1);
}

// Resets the process-wide stream flags that tests change directly.
inline void ResetAudioStreamStateForTest() {
  AudioStreamState& st = GetAudioStreamState();
  st.stream.store(nullptr);
  st.streamRunning.store(0);
  st.streamStarted.store(0);
  st.callbackDepth.store(0);
  st.outputMute.store(0);
  st.outputFadeState.store(0);
  st.outputFadeFramesLeft.store(0);
  st.mutedCallbackCount.store(0);
}

}  // namespace tw::test
