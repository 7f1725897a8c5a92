#pragma once
// The engine's one-shot sample player (the metronome click and the tracks' sample players) and
// the sum over a list of them.
//
// A Sampler is used by one thread at a time: the core thread during the block render. The
// metronome hands a new click player over through an atomic pointer, never by editing one.
#include <cstdint>
#include <vector>

namespace tw {

class Sampler {
 public:
  // An empty player: max(channels, 1) channels (1 unless channels is 2 or more), 44100 Hz,
  // gain 1, not playing, plays once.
  explicit Sampler(int channels);
  // A mono player holding a copy of `sound` at `rate` (44100 when below 1), with a work buffer of
  // max(bufferFrames, 1) zeros; gain 1, not playing, plays once.
  Sampler(const std::vector<float>& sound, int rate, int bufferFrames);

  // Stores the gain; with at least one sample loaded, rewinds and starts playing. Core thread.
  void trigger(float gain);
  // The next sample times the gain, or 0 when not playing. Reaching the end stops playback
  // (loop mode 0) or rewinds (loop mode 1). Core thread.
  float nextSample();
  // For frames > 0 the work buffer becomes frames x channels zeros. Core thread.
  void setBufferFrames(int frames);
  // Takes max(channels, 1) unless a loaded sound was laid out for another channel count (then
  // the request is refused and logged); for frames > 0 resizes the work buffer; a read index
  // outside the sound goes back to 0. Core thread.
  void setNumChannels(int channels, int frames);

  bool isPlaying() const { return playing_; }
  float gain() const { return gain_; }
  int channels() const { return channels_; }
  int sampleRate() const { return sampleRate_; }
  int sampleCount() const { return sampleCount_; }
  int readIndex() const { return readIndex_; }
  const std::vector<float>& frameBuffer() const { return frameBuffer_; }
  const std::vector<float>& samples() const { return samples_; }

  int loopMode = 0;  // 0 plays once, 1 loops

 private:
  int readIndex_ = 0;
  bool playing_ = false;
  float gain_ = 1.0f;
  int sampleCount_ = 0;
  int channels_ = 1;
  int sampleRate_ = 44100;
  std::vector<float> frameBuffer_;
  std::vector<float> samples_;  // walked linearly whatever the channel count
};

// The sum, over every player of the list, of its next n values; afterwards the players that no
// longer play leave the list (the others keep their order; none is freed). Core thread.
float mixSamplers(std::vector<Sampler*>& list, uint64_t n);

}  // namespace tw
