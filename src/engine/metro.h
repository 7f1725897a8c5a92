#pragma once
// The metronome, the clock of the Song: the tempo, the length of a bar in samples, the position
// inside the current bar and the bar count, advanced once per rendered engine block. It plays a
// loud click on every bar and a softer one on every beat through a Sampler that the master bus
// mixes in, runs the Song's bar hook and every track's bar trigger on each bar line, and starts
// and stops the transport of the tracks' plug-ins with its own.
//
// Threads: process, on_bar and apply_pending_sampler run on the core thread inside the block
// render; the other operations are called by the core thread's command handlers and by Song and
// Track code, reload_sound also on the UI thread (it hands its player over through an atomic
// pointer). Every position, tempo and flag that another thread reads is an atomic.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/pi_mutex.h"
#include "engine/metronome_click.h"

namespace tw {

class Sampler;

// What the metronome asks of the session that owns it. The session installs it when it makes
// the metronome, so the engine never depends on the session.
class MetroHost {
 public:
  // The Song's is_playing flag; the metronome advances only while it is set. Core thread.
  virtual bool isPlaying() const = 0;
  // Writes the Song's is_playing flag alone (set_playing, clear_playing).
  virtual void setIsPlaying(bool playing) = 0;
  // Writes both Song mirrors of the metronome's playing flag: is_playing and the play state
  // (1 playing, 0 stopped).
  virtual void setTransportPlaying(bool playing) = 0;
  // Number of clips in the Song's clip pool.
  virtual int clipPoolCount() const = 0;
  virtual bool anyTrackRecording() const = 0;
  // The engine's output channel count and sample rate from the Song's audio configuration; 0
  // when there is none.
  virtual int outputChannelCount() const = 0;
  virtual double engineSampleRate() const = 0;
  // The tempo reaches the plug-in of every occupied track and master slot.
  virtual void tempoChanged(double tempo) = 0;
  // Starts or stops the transport of the plug-in of every occupied track slot.
  virtual void transportPlayPlugins() = 0;
  virtual void transportStopPlugins() = 0;
  // A bar line passed: the Song's bar hook, then every track's bar trigger. Core thread.
  virtual void barPassed() = 0;

 protected:
  ~MetroHost() = default;
};

// Where the metronome takes its click from: copies the prepared click and its rate, false when
// none can be had.
using MetroClickSource = bool (*)(std::vector<float>* samples, int32_t* sampleRate);

class Metro {
 public:
  // Tempo as given, unmuted, speed ratio 1, click volume 0.5, the engine rate of the host's audio
  // configuration (44100 without one), the click player built (init_sound), playing as given
  // (the Song's is_playing too). host may be null (nothing is then reported).
  Metro(MetroHost* host, float tempo, bool playing, MetroClickSource clickSource = &GetActiveMetronomeClick);
  // Frees the pending, retired and active click players.
  ~Metro();
  Metro(const Metro&) = delete;
  Metro& operator=(const Metro&) = delete;

  // Sets the tempo, builds the click player from the prepared click (an empty mono player when
  // none can be had), drops any pending or retired player and resets the position. It replaces
  // the player the master mixes, so it runs at construction or on the core thread.
  void init_sound(float tempo);
  // Builds a new click player from the prepared click and leaves it for apply_pending_sampler.
  // False with "songNull" (no host), "metronomeSoundBufferUnavailable" (no prepared click) or
  // "metronomeSamplerReloadFailed" in error; the current click then keeps playing. Any thread
  // off the audio path.
  bool reload_sound(std::string& error);
  // Swaps in a pending click player (the previous one retires until the next reload; while a
  // reload runs the swap waits for a later block), then plays the transport start's first click
  // when one was requested. Never waits. Core thread (the master, once per block before it mixes
  // the click).
  void apply_pending_sampler();
  // The click player the master mixes; never null. Core thread.
  Sampler* click_sampler() const { return clickSampler_; }
  // The click player's next value, before the click volume; 0 while it does not play. Core
  // thread, once per frame of the bus the click plays on.
  float next_click_sample();

  // tempo = max(tempo, 1) (a non-finite tempo keeps the current one); samples per bar = 60 /
  // tempo x 4 x sample rate, keeping the position's fraction of the bar; the speed ratio becomes
  // `speed` unless it is exactly 999. The new tempo goes to every track and master plug-in.
  void set_bpm(float tempo, float speed);
  // Follows the engine's sample rate (ignored unless finite and above 0): samples per bar are
  // recomputed for it, keeping the position's fraction of the bar.
  void set_sample_rate(double rate);
  float get_samples_per_bar() const { return samplesPerBar.load(); }
  // Samples into the current bar.
  float get_bar_position() const { return barPosition.load(); }

  // Starts the transport from bar 1: the Song's mirrors set, the first bar's click requested
  // (played by the next apply_pending_sampler), every track plug-in's transport started.
  void start();
  // Stops the transport: the Song's mirrors cleared, every track plug-in's transport stopped.
  void stop_transport();
  // stop_transport, then reset.
  void stop();
  // Back to bar 1 with every phase and counter 0, the tempo applied again.
  void reset();
  // Moves to a position in bars (a negative or non-finite one counts as 0); nothing while
  // samples per bar is not above 0.
  void set_position(double bars);
  void set_is_muted(bool muted);
  // Stores the click volume the master applies; a non-finite value is ignored.
  void set_volume(float volume);
  // Sets playing and the Song's is_playing.
  void set_playing(bool playing);
  // Clears the requested click, playing and the Song's is_playing.
  void clear_playing();

  // Advances the position by max(speed ratio, 0) x frames at the end of an engine block: each bar
  // line crossed runs on_bar and, unmuted, the click at gain 1; each beat plays it at gain 0.5.
  // Nothing unless the Song's is_playing is set. Core thread.
  void process(uint64_t frames);
  // Restarts the phases at a bar line, counts it, runs the Song's bar hook and every track's bar
  // trigger. Core thread.
  void on_bar();

  // Written by the core thread (and by the Song for a master clip's bar length); read by any
  // thread.
  std::atomic<float> tempo{120.0f};
  std::atomic<bool> playing{false};
  std::atomic<bool> muted{false};
  std::atomic<double> clickVolume{0.5};
  std::atomic<double> sampleRate{44100.0};
  std::atomic<float> speedRatio{1.0f};
  std::atomic<float> samplesPerBar{88200.0f};
  std::atomic<float> barPosition{0.0f};    // samples into the current bar
  std::atomic<float> quarterPhase{0.0f};   // samples since the last beat
  std::atomic<float> eighthPhase{0.0f};    // samples since the last eighth
  std::atomic<int32_t> barCounter{0};      // bars elapsed since the start
  std::atomic<int32_t> beatIndex{0};       // 0..3
  std::atomic<int32_t> eighthIndex{0};     // 0..1
  std::atomic<double> barPhase{0.0};       // fractional part of bar position / samples per bar
  std::atomic<bool> clickRequested{false};
  std::atomic<float> barFraction{0.0f};    // bar position / samples per bar after each bar step
  std::atomic<int32_t> barNumber{1};       // 1 at the start, + 1 on every bar

 private:
  // A new click player from the prepared click; null when none can be had.
  Sampler* makeClickSampler_() const;
  // Puts the position at bar 1 with every phase and counter 0.
  void rewind_();

  MetroHost* host_ = nullptr;
  MetroClickSource clickSource_ = nullptr;
  // The click player hand-over. reload_sound holds handOverMutex_ throughout; the core only
  // tries it, so the block render never waits and a swap is put off to a later block instead.
  PiMutex handOverMutex_{CoreWait::kOtherMutex};
  std::atomic<Sampler*> pendingSampler_{nullptr};  // set by reload_sound, taken by the core
  std::atomic<Sampler*> retiredSampler_{nullptr};  // set by the core, freed by reload_sound
  Sampler* clickSampler_ = nullptr;                // owned; core thread
};

}  // namespace tw
