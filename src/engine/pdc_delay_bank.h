#pragma once
// A bank of stereo delay lines that lines a set of sources up with the latest of them: each
// source is delayed by the difference between the largest latency and its own, and a newly
// delayed source fades from its undelayed to its delayed signal over a short ramp instead of
// jumping. The master bus keeps five: one for its own inputs and one per return bus.
#include <cstddef>
#include <cstdint>

namespace tw {

inline constexpr size_t kPdcLineCount = 69;
inline constexpr uint64_t kPdcMaxDelayFrames = 8192;
inline constexpr uint64_t kPdcRingFrames = kPdcMaxDelayFrames + 1;

struct PdcDelayLine {
  uint64_t writeIndex = 0;
  uint64_t filled = 0;  // frames written, at most kPdcMaxDelayFrames
  uint64_t delayFrames = 0;
  uint64_t rampStart = 0;
  uint64_t rampLength = 0;
  uint64_t position = 0;  // frames since the line was set up
};

struct PdcInput {
  const void* source = nullptr;  // identity only, never dereferenced
  uint64_t latencyFrames = 0;
  bool excluded = false;  // delayed by nothing and not raising the common latency

  bool operator==(const PdcInput&) const = default;
};

// What makes one configuration the same as the last one.
struct PdcBankIdentity {
  uint64_t sessionGeneration = 0;
  uint64_t songKey = 0;
  uint64_t counter = 0;
  uint64_t sampleRate = 0;
  uint64_t blockFrames = 0;

  bool operator==(const PdcBankIdentity&) const = default;
};

class PdcDelayBank {
 public:
  // Maps the zeroed rings of every line at once; throws std::bad_alloc when it cannot.
  PdcDelayBank();
  ~PdcDelayBank();
  PdcDelayBank(const PdcDelayBank&) = delete;
  PdcDelayBank& operator=(const PdcDelayBank&) = delete;

  // Sets the lines up for `count` inputs. A line keeps its ring and ramp position when the
  // identity, its input and its delay are all unchanged. False (bank off, no lines, latency 0)
  // when count is outside 1..69, the rate or block length is 0, or a latency exceeds 8192
  // frames. Core thread, outside the per-frame loop; never allocates.
  bool configure(const PdcInput* inputs, size_t count, const PdcBankIdentity& identity, bool noRamp);

  // Passes one frame of line `line` (frame `frame` of the block) through its delay, in place.
  // Inactive bank, missing line or a line with no delay: the frame passes unchanged. Core thread.
  void process_line(size_t line, uint64_t frame, float& left, float& right);

  // After a block: every line's position advances by `frames`, capped at the end of its ramp.
  void advance(uint64_t frames);

  // Off: lines pass their input through; the set-up is kept for a later unchanged configure.
  void switch_off() { active_ = false; }
  // Off and forgotten: the next configure sets every line up from scratch.
  void forget();

  // True while some line has a ramp it has not finished.
  bool fading() const;

  bool active() const { return active_; }
  uint64_t lineCount() const { return lineCount_; }
  uint64_t maxLatency() const { return maxLatency_; }
  const PdcDelayLine& line(size_t j) const { return lines_[j]; }
  const PdcInput& input(size_t j) const { return inputs_[j]; }

 private:
  void fail_();

  float* buffer_ = nullptr;  // kPdcLineCount rings of kPdcRingFrames interleaved stereo frames
  PdcDelayLine lines_[kPdcLineCount];
  PdcInput inputs_[kPdcLineCount];
  uint64_t lineCount_ = 0;
  uint64_t maxLatency_ = 0;
  PdcBankIdentity identity_;
  bool active_ = false;
};

}  // namespace tw
