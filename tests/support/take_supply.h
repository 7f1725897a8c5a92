#pragma once
// A test standing in for the core thread while a take records faster than real time: the take's
// worker drains the take's capture ring on its own thread every few milliseconds, so such a test
// lets it catch up before the render would find the ring full; and after the take's end, waits
// for the worker to have put the take's last frames in place.
#include "session/layers/layer.h"
#include "session/layers/take_space.h"
#include "session/media/audio_clip.h"
#include "support/wait_until.h"

namespace tw::test {

// Services `layer` (a MIDI take's chunks) and waits (at most 5 s) until its take's worker has
// drained every frame written into the ring.
inline void ServiceTakeAndCatchUp(Layer& layer) {
  layer.service_record_pools();
  TakeSpaces::instance().wake().bump();
  WaitUntil([&] { return layer.takeSpace == nullptr || layer.takeSpace->caught_up(); });
}

// After the take's end: waits (at most 5 s) until the worker has put the frames it was still
// copying in place (its clip stays pinned until then).
inline void WaitForTakeFinished(const Layer& layer) {
  WaitUntil([&] { return layer.clip == nullptr || !layer.clip->is_pinned(); });
}

}  // namespace tw::test
