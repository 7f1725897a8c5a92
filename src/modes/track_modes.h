#pragma once
// The small sets of modes a track is in, named once for every library from the engine up. The
// values are the numbers project files, settings and page messages store, so a mode crosses a
// stored int32 field with a static_cast and never by a bare number.
#include <cstdint>

namespace tw {

// What a track is.
enum class TrackKind : int32_t { kAudio = 0, kMidi = 1, kRecordMonitor = 2, kReturn = 3 };

// When a track's launches take effect while the song plays.
enum class TrackQuantize : int32_t {
  kImmediate = 0,     // starts and stops at once, open-ended takes
  kOneBar = 1,        // on the next bar; every take is one bar long
  kBars = 2,          // on the next bar; takes grow bar by bar
  kRandomLength = 3,  // at once; a take stops at a random length
};

// How a track's input and its layers are mixed.
enum class TrackMonitor : int32_t {
  kAuto = 0,       // by the monitor level and the auto monitor behaviour
  kInputOnly = 1,  // the input at full gain, the layers silent
  kOff = 2,        // the input is never added
};

// When an audio track in automatic monitoring hears its input.
enum class MonitorAuto : int32_t {
  kByPreference = -1,  // as the preference "monitorAutoIndependentOfArm" says
  kAlways = 0,         // whether or not the track is armed
  kWhenArmed = 1,      // only while the track is armed
};

// Where a track takes its internal input from instead of a device.
enum class InternalInput : int32_t { kNone = 0, kFromTrack = 1, kFromMaster = 2 };

// The stored number of a mode.
template <typename Mode>
constexpr int32_t StoredMode(Mode mode) {
  return static_cast<int32_t>(mode);
}

}  // namespace tw
