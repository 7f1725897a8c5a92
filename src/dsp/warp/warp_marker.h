#pragma once
// A layer's warp marker: the clip frame SourceFrame must land on the beat TargetBeat.
#include <cstdint>
#include <type_traits>

namespace tw {

struct WarpMarker {
  int64_t SourceFrame = 0;
  double TargetBeat = 0.0;
};

static_assert(std::is_trivially_copyable_v<WarpMarker>);

}  // namespace tw
