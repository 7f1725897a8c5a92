#pragma once
// The values of Track::type the core's commands and plug-in rules test for.
#include <cstdint>

namespace tw {

inline constexpr int32_t kAudioTrackType = 0;
inline constexpr int32_t kMidiTrackType = 1;
inline constexpr int32_t kReturnTrackType = 3;

}  // namespace tw
