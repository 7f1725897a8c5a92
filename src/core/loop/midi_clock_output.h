#pragma once
// MIDI clock master: while the transport plays, 24 Timing Clock pulses per quarter note at the
// song tempo go to the outputs with the clock role, framed by Start and Stop. Placed with the
// core thread's timing (the render pacing step), not at sample positions. Core thread only.
#include <cstdint>

namespace tw {

class MidiServer;
class Song;

// Nanoseconds between two pulses: 60 / (bpm x 24) s, truncated; a tempo that is not finite or
// not above 1 counts as 120 BPM. Any thread.
int64_t MidiClockIntervalNs(double bpm);

class MidiClockOutput {
 public:
  static constexpr uint8_t kStart = 0xFA;
  static constexpr uint8_t kStop = 0xFC;
  static constexpr uint8_t kTimingClock = 0xF8;
  static constexpr uint8_t kClockRouteMask = 2;  // the clock role

  // Stopped, with the first tick at `startNs` (the thread's start time).
  explicit MidiClockOutput(int64_t startNs = 0) : nextClockTick_(startNs) {}

  // One pass in which the engine runs. `engineRestarted`: the stream stopped since the last
  // running pass, so pulses of the gap are not owed (a hold, during which the stream plays on,
  // is no restart: the pulses that fell due in it are owed and go out now). Queues Start / Stop
  // on transport changes and the pulses that are due; when clock output has just become
  // possible (an output with the clock role opened, or the engine restarted) while playing, the
  // tick is re-based to now instead of sending the pulses of the whole gap. Core thread.
  void step(MidiServer* midi, Song* song, int64_t nowNs, bool engineRestarted);
  // The same pass with what step reads already taken: whether clock output is possible (an
  // output with the clock role exists), the transport state and the tempo. Core thread.
  void step(MidiServer& midi, bool outputPossible, bool playing, double bpm, int64_t nowNs,
            bool engineRestarted);

  // The song stood still for `ns` (a hold outlasted what the ring held, and silence played):
  // the pulses still to come move later by as much, so that they stay on the song's grid.
  // Core thread.
  void delayPulses(int64_t ns) { nextClockTick_ += ns; }

  // Back to the state at thread start. Core thread, or while the core thread is stopped.
  void reset(int64_t startNs);

  bool wasPlaying() const { return wasPlaying_; }
  // Pulses go out: the transport plays and an output has the clock role.
  bool ticking() const { return wasPlaying_ && outputWasPossible_; }
  int64_t nextClockTick() const { return nextClockTick_; }

 private:
  bool wasPlaying_ = false;
  int64_t nextClockTick_ = 0;
  bool outputWasPossible_ = false;
};

}  // namespace tw
