#pragma once
// Tap tempo: a series of taps becomes a tempo. The tap history is process-wide and kept without
// a lock: only the core thread taps.
#include "core/loop/core_clock.h"

namespace tw {

// Notes one tap at `clock`'s time. True with `bpm` (forced into [1, 999]) once the taps give a
// tempo: the mean of up to the 4 latest intervals. False for the first tap and for a tap more
// than 2.5 s after the previous one (the count starts over). Core thread.
bool TapTempo(CoreClock& clock, double& bpm);

// Forgets the tap history (tests; a fresh process starts with none).
void ResetTapTempoForTesting();

}  // namespace tw
