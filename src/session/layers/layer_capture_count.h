#pragma once
// How many layers of the process capture audio or MIDI right now, each capture counted once.
// While it is 0 no layer has a record pool to service. Kept by the layers' capture start and end.
// Any thread.
#include <cstdint>

namespace tw {

int64_t LayersCapturing() noexcept;

}  // namespace tw
