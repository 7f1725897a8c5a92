#pragma once
// A MIDI layer's events and loop length, with a pending replacement list that the engine side
// takes over at a block boundary without ever waiting.
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/pi_mutex.h"
#include "records/midi_event.h"

namespace tw {

class Layer;

// Canonical event order: sample offset, then status kind (high nibble), status, data1, data2.
bool MidiEventLess(const MidiEvent& a, const MidiEvent& b);
// Sorts events in canonical order (stable, so equal events keep their order).
void SortMidiEvents(std::vector<MidiEvent>& events);

class MidiClip {
 public:
  MidiClip() = default;
  MidiClip(const MidiClip&) = delete;
  MidiClip& operator=(const MidiClip&) = delete;

  // Replaces the content: events at or past a non-zero length move to length - 1, then the
  // list (changed in place) is sorted and copied in; any pending list is dropped. Core thread.
  static void set_events(MidiClip* clip, std::vector<MidiEvent>& events, uint32_t lengthSamples);
  // Copies out the newest content (the pending list when one waits). Any thread; may wait.
  static void get_events(MidiClip* clip, std::vector<MidiEvent>& out, uint32_t& lengthSamples);
  // Hands a replacement list over unchanged; the caller gets the previous pending list back.
  // Core thread.
  static void set_pending_events(MidiClip* clip, std::vector<MidiEvent>& events,
                                 uint32_t lengthSamples);
  // Takes a pending list over. Returns false at once when nothing is pending or the mutex is
  // busy. Core thread block render: never waits, never allocates.
  static bool apply_pending(MidiClip* clip);
  // Gives target its own clip copied (clamped and sorted) from source's, or removes target's
  // MIDI data when source has none; resets target's MIDI playback state. Core thread.
  static void copy_from_layer(Layer* source, Layer* target);

  // Read by the engine block between apply_pending calls (same thread writes them there).
  std::vector<MidiEvent> events;
  uint32_t lengthSamples = 0;
  std::vector<MidiEvent> pendingEvents;
  uint32_t pendingLengthSamples = 0;
  bool pendingValid = false;
  PiMutex mutex{CoreWait::kClipMutex};  // guards all of the above against the core and UI threads
};

}  // namespace tw
