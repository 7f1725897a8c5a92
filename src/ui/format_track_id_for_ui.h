#pragma once
#include <cstdint>
#include <string>

namespace tw {

// "master" for -2; else "t" and the 1-based place of the first list entry with that id in the
// runtime Song (under its lock); "" without a Song or such a track. UI thread.
std::string FormatTrackIdForUi(int32_t trackId);

}  // namespace tw
