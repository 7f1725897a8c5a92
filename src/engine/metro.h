#pragma once
// The metronome, holder of the song tempo. This is the least the session model needs: the
// tempo and bar geometry, transport start and stop, and the click mute. The tempo is read
// without a lock by the engine and the session model, so the shared values are atomics.
#include <atomic>
#include <cstdint>
#include <memory>

namespace tw {

class Sampler;

// What the metronome asks of the session that owns it. The session installs it when it makes
// the metronome, so the engine never depends on the session.
class MetroHost {
 public:
  // Size of the click sampler (at least 1 is used).
  virtual int clickSamplerVoices() const = 0;
  // The tempo reaches the plug-in of every occupied track slot. Core thread.
  virtual void tempoChanged(float tempo) = 0;
  // The transport started (play state 1). Core thread.
  virtual void transportStarted() = 0;
  // The transport stopped: not running, play state 0. Core thread.
  virtual void transportStopped() = 0;
  // Playing was cleared without a stop: not running. Core thread.
  virtual void playingCleared() = 0;
  // A bar line passed: the session's bar hook, then every track's bar trigger. Core thread.
  virtual void barPassed() = 0;

 protected:
  ~MetroHost() = default;
};

class Metro {
 public:
  // Built by the Song at 44100 Hz, speed ratio 1, click volume 0.5, unmuted. host may be null.
  Metro(MetroHost* host, float tempo, bool playing);
  ~Metro();
  Metro(const Metro&) = delete;
  Metro& operator=(const Metro&) = delete;

  // Sets the tempo and builds the click sampler (sized by the Song's clickSamplerVoices).
  void init_sound(float tempo);
  // tempo = max(tempo, 1); samples per bar = 60 / tempo x 4 x rate, keeping the position's
  // fraction of the bar; the speed ratio becomes `speedRatio` unless it is exactly 999. The new
  // tempo goes to the plug-in of every occupied track slot.
  void set_bpm(float tempo, float speedRatio);
  float get_samples_per_bar() const;
  // Frames elapsed since the current bar line.
  float get_bar_position() const;
  void start();
  void stop();
  void reset();
  void clear_playing();
  void set_is_muted(bool muted);
  // Advances the position by `frames` at the end of an engine block (after every track rendered
  // it); each bar line crossed calls on_bar. Nothing while not playing. Core thread.
  void process(uint64_t frames);
  // Counts the bar, then tells the host (the Song's bar hook, then every track's bar trigger).
  // Core thread.
  void on_bar();
  // Swaps a pending click sampler into play and plays a requested click. The master calls it
  // once per block before it mixes the click. Core thread.
  void apply_pending_sampler();
  // The next value of the click sampler plus the one-shot sample players, before the click
  // volume; 0 while nothing plays. Core thread, once per frame of the bus the click plays on.
  float next_click_sample();

  // Core thread writes; any thread reads.
  std::atomic<float> tempo{120.0f};
  std::atomic<float> speedRatio{1.0f};
  std::atomic<float> samplesPerBar{88200.0f};
  std::atomic<int32_t> barNumber{1};
  std::atomic<float> barFraction{0.0f};
  std::atomic<int32_t> barCounter{0};
  std::atomic<double> barPhase{0.0};
  std::atomic<bool> playing{false};
  std::atomic<bool> muted{false};
  std::atomic<bool> clickRequested{false};
  double sampleRate = 44100.0;
  float clickVolume = 0.5f;
  int clickVoices = 1;  // size of the click sampler (the Song's clickSamplerVoices, at least 1)

 private:
  MetroHost* host_ = nullptr;
  std::unique_ptr<Sampler> clickSampler_;
};

}  // namespace tw
