#pragma once
// What one pass of the core loop tells the steps after it, and what the render pacing step sees
// of the pass. Core thread only.
#include <cstdint>

namespace tw {

class AudioServer;
class CoreClock;
class Song;

struct CorePassFlags {
  bool rendered = false;  // a block was rendered in this pass
  bool workDone = false;  // commands, a commit, render or deferred-stop progress happened
};

struct CorePacingContext {
  Song* song = nullptr;
  AudioServer* audio = nullptr;
  CoreClock* clock = nullptr;
  double sampleRate = 0.0;
  uint64_t framesPerBuffer = 0;
};

}  // namespace tw
