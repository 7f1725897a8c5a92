#pragma once
// A test standing in for the core thread's service pass of a recording layer, for tests that
// record faster than real time: the take-space worker backs the pages a take asks for on its
// own thread, in about the time a take plays one chunk, so such a test lets it catch up before
// the render would find its supply of empty chunks short.
#include "session/layers/layer.h"
#include "session/layers/take_space.h"
#include "support/wait_until.h"

namespace tw::test {

// Services `layer`, waits (at most 5 s) until its take's space has backed every page asked for,
// and services it again, so its supply is full.
inline void ServiceTakeAndCatchUp(Layer& layer) {
  layer.service_record_pools();
  WaitUntil([&] { return layer.takeSpace == nullptr || layer.takeSpace->caught_up(); });
  layer.service_record_pools();
}

}  // namespace tw::test
