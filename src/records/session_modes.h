#pragma once
// Named values for the small integers that tracks and the song keep and compare everywhere. They
// stay plain int32 values because project files, settings and page messages carry them as
// numbers; these names are those numbers.
#include <cstdint>

namespace tw {

// A track's `type`.
namespace TrackType {
inline constexpr int32_t kAudio = 0;
inline constexpr int32_t kMidi = 1;
inline constexpr int32_t kRecordMonitor = 2;
inline constexpr int32_t kReturn = 3;
}  // namespace TrackType

// A track's `quantizeMode`: when its launches take effect while the song plays.
namespace QuantizeMode {
inline constexpr int32_t kImmediate = 0;   // starts and stops at once, open-ended takes
inline constexpr int32_t kOneBar = 1;      // on the next bar; every take is one bar long
inline constexpr int32_t kBars = 2;        // on the next bar; takes grow bar by bar
inline constexpr int32_t kRandomLength = 3;  // at once; a take stops at a random length
}  // namespace QuantizeMode

// A track's `monitorStyle`: how its input and its layers are mixed.
namespace MonitorStyle {
inline constexpr int32_t kAuto = 0;       // by the monitor level and the auto monitor state
inline constexpr int32_t kInputOnly = 1;  // the input at full gain, the layers silent
inline constexpr int32_t kOff = 2;        // the input is never added
}  // namespace MonitorStyle

// The song's `playState`.
namespace PlayState {
inline constexpr uint8_t kStopped = 0;
inline constexpr uint8_t kPlaying = 1;
inline constexpr uint8_t kStopping = 2;
}  // namespace PlayState

}  // namespace tw
