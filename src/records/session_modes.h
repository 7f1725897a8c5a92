#pragma once
// Named values for the small integers that tracks and the song keep and compare everywhere. They
// stay plain int32 values because project files, settings and page messages carry them as
// numbers; the track modes among them are the stored numbers of the modes' enumerations.
#include <cstdint>

#include "modes/track_modes.h"

namespace tw {

// A track's `type`.
namespace TrackType {
inline constexpr int32_t kAudio = StoredMode(TrackKind::kAudio);
inline constexpr int32_t kMidi = StoredMode(TrackKind::kMidi);
inline constexpr int32_t kRecordMonitor = StoredMode(TrackKind::kRecordMonitor);
inline constexpr int32_t kReturn = StoredMode(TrackKind::kReturn);
}  // namespace TrackType

// A track's `quantizeMode`: when its launches take effect while the song plays.
namespace QuantizeMode {
inline constexpr int32_t kImmediate = StoredMode(TrackQuantize::kImmediate);
inline constexpr int32_t kOneBar = StoredMode(TrackQuantize::kOneBar);
inline constexpr int32_t kBars = StoredMode(TrackQuantize::kBars);
inline constexpr int32_t kRandomLength = StoredMode(TrackQuantize::kRandomLength);
}  // namespace QuantizeMode

// A track's `monitorStyle`: how its input and its layers are mixed.
namespace MonitorStyle {
inline constexpr int32_t kAuto = StoredMode(TrackMonitor::kAuto);
inline constexpr int32_t kInputOnly = StoredMode(TrackMonitor::kInputOnly);
inline constexpr int32_t kOff = StoredMode(TrackMonitor::kOff);
}  // namespace MonitorStyle

// A track's `monitorAutoBehavior`: when automatic monitoring hears an audio track's input.
namespace MonitorAutoBehavior {
inline constexpr int32_t kByPreference = StoredMode(MonitorAuto::kByPreference);
inline constexpr int32_t kAlways = StoredMode(MonitorAuto::kAlways);
inline constexpr int32_t kWhenArmed = StoredMode(MonitorAuto::kWhenArmed);
}  // namespace MonitorAutoBehavior

// A track's `internalInputSourceKind`: where its internal input comes from.
namespace InternalInputSource {
inline constexpr int32_t kNone = StoredMode(InternalInput::kNone);
inline constexpr int32_t kFromTrack = StoredMode(InternalInput::kFromTrack);
inline constexpr int32_t kFromMaster = StoredMode(InternalInput::kFromMaster);
}  // namespace InternalInputSource

// The song's `playState`.
namespace PlayState {
inline constexpr uint8_t kStopped = 0;
inline constexpr uint8_t kPlaying = 1;
inline constexpr uint8_t kStopping = 2;
}  // namespace PlayState

}  // namespace tw
