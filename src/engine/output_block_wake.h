#pragma once
// The word the device callback bumps each time it takes a block off an output ring. The core
// thread's paced wait sleeps on it, so a drained ring wakes the render at once instead of at the
// next deadline. One for the process: a wake meant for another server's ring only makes the
// waiter look at its own ring again.
#include "queue/wake_word.h"

namespace tw {

WakeWord& OutputBlockTakenWake() noexcept;

}  // namespace tw
