/*
 * Turns transport state and tempo into MIDI clock messages, comparing each pass with the previous
 * one. The pointer overload gathers the inputs; the other queues Start or Stop on a change, then
 * every pulse due by now.
 */
#include "core/loop/midi_clock_output.h"

#include <cmath>

#include "engine/midi_server.h"
#include "session/song/song.h"

namespace tw {

int64_t MidiClockIntervalNs(double bpm) {
  // The negated comparison keeps the divisor below well above zero.
  if (!std::isfinite(bpm) || !(bpm > 1.0)) bpm = 120.0;
  // At 120 BPM this is 60e9 / 2880, truncated to 20833333 ns.
  return static_cast<int64_t>(60e9 / (bpm * 24.0));
}

void MidiClockOutput::reset(int64_t startNs) {
  wasPlaying_ = false;
  nextClockTick_ = startNs;
  outputWasPossible_ = false;
}

void MidiClockOutput::step(MidiServer* midi, Song* song, int64_t nowNs, bool engineRestarted) {
  const bool playing = song != nullptr && song->transportRunning.load();
  if (midi == nullptr) {
    outputWasPossible_ = false;
    wasPlaying_ = playing;
    return;
  }
  const bool possible = midi->outputSync.load(std::memory_order_acquire) != 0 && midi->hasOutput();
  step(*midi, possible, playing, song != nullptr ? song->get_bpm() : 120.0, nowNs, engineRestarted);
}

void MidiClockOutput::step(MidiServer& midi, bool outputPossible, bool playing, double bpm,
                           int64_t nowNs, bool engineRestarted) {
  if (outputPossible) {
    const int64_t interval = MidiClockIntervalNs(bpm);
    if (playing && !wasPlaying_) {
      midi.queueOutputMessage(kStart, 0, 0, kClockRouteMask);
      // Makes the first pulse due at once, so it follows Start in this same pass.
      nextClockTick_ = nowNs;
    } else if (playing && (!outputWasPossible_ || engineRestarted)) {
      // No clock went out since the last running pass with output: the pulses of that gap are
      // not owed, and a burst of them would jolt the receiving gear.
      nextClockTick_ = nowNs;
    }
    if (!playing && wasPlaying_) midi.queueOutputMessage(kStop, 0, 0, kClockRouteMask);
    if (playing) {
      // A late pass sends several: with the tick at 0, 120 BPM and now at 50 ms, three pulses go
      // out and the next is due at 62499999 ns.
      while (nowNs >= nextClockTick_) {
        midi.queueOutputMessage(kTimingClock, 0, 0, kClockRouteMask);
        nextClockTick_ += interval;
      }
    }
  }
  outputWasPossible_ = outputPossible;
  wasPlaying_ = playing;
}

}  // namespace tw
