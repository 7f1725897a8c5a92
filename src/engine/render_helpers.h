#pragma once
// Helpers the engine's block render and device callback share. Not for use outside the engine
// library's own files.
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tw {

// A send level at or below this is silent: the send is skipped.
inline constexpr float kSendFloor = 0.000001f;

// Turns on flush-to-zero and denormals-are-zero for the calling thread, so that decaying tails
// cost no denormal arithmetic. Audio or core thread.
inline void FlushDenormalsOnThisThread() {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
}

}  // namespace tw
