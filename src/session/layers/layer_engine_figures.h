#pragma once
// The engine figures a layer's render and recording read through the track that owns it.
#include <cmath>

namespace tw {

class Track;

// True for a finite value above zero. Any thread.
inline bool Positive(double x) { return std::isfinite(x) && x > 0.0; }
// The sample rate of the track's engine, else the running engine's rate, else 44100. Core thread.
double EngineRateOf(const Track* track);
// The block size of the track's engine (or the running engine without one); 0 without any. Core
// thread.
int FramesPerBufferOf(const Track* track);

}  // namespace tw
