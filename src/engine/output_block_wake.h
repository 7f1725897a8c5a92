#pragma once
// The word the device callback bumps each time it takes a block off an output ring. The core
// thread's paced wait sleeps on it, so a drained ring wakes the render at once instead of at the
// next deadline. One for the process: a wake meant for another server's ring only makes the
// waiter look at its own ring again.
#include "queue/wake_word.h"

namespace tw {

WakeWord& OutputBlockTakenWake() noexcept;

// The word the core thread sleeps on while the engine does not run and it has nothing to do:
// bumped when a command is posted, when the audio stream starts or resumes, and when the core
// is asked to stop or to park, so that its idle wait ends at once instead of at its timeout.
WakeWord& CoreIdleWake() noexcept;

}  // namespace tw
