/*
 * Holds a clip's current event list and a pending one behind a mutex, so that an edit can reach
 * playback without making it wait. An edit either replaces the current list or is parked as
 * pending, and apply_pending later swaps it in.
 */
#include "session/media/midi_clip.h"

#include <algorithm>

namespace tw {

// Note-offs (0x8n) come before note-ons (0x9n) at the same offset, whatever the channel: 0x85
// sorts before 0x90.
bool MidiEventLess(const MidiEvent& a, const MidiEvent& b) {
  if (a.sampleOffset != b.sampleOffset) return a.sampleOffset < b.sampleOffset;
  const unsigned kindA = a.status & 0xF0u;
  const unsigned kindB = b.status & 0xF0u;
  if (kindA != kindB) return kindA < kindB;
  if (a.status != b.status) return a.status < b.status;
  if (a.data1 != b.data1) return a.data1 < b.data1;
  return a.data2 < b.data2;
}

void SortMidiEvents(std::vector<MidiEvent>& events) {
  std::stable_sort(events.begin(), events.end(), MidiEventLess);
}

void MidiClip::set_events(MidiClip* clip, std::vector<MidiEvent>& events, uint32_t lengthSamples) {
  if (!clip) return;
  if (lengthSamples > 0) {
    for (MidiEvent& e : events) {
      // Done before sorting, since clamping creates ties: with length 48000, events at 48500 and
      // 50000 both land on 47999 and are then ordered by status.
      if (e.sampleOffset >= lengthSamples) e.sampleOffset = lengthSamples - 1;
    }
  }
  SortMidiEvents(events);
  std::lock_guard lock(clip->mutex);
  clip->events = events;
  clip->lengthSamples = lengthSamples;
  clip->pendingEvents.clear();
  clip->pendingLengthSamples = 0;
  // Otherwise the next apply_pending would replace this content with an older edit.
  clip->pendingValid = false;
}

void MidiClip::get_events(MidiClip* clip, std::vector<MidiEvent>& out, uint32_t& lengthSamples) {
  if (!clip) {
    out.clear();
    lengthSamples = 0;
    return;
  }
  std::lock_guard lock(clip->mutex);
  // An edit is visible to readers before playback has taken it over.
  if (clip->pendingValid) {
    out = clip->pendingEvents;
    lengthSamples = clip->pendingLengthSamples;
  } else {
    out = clip->events;
    lengthSamples = clip->lengthSamples;
  }
}

void MidiClip::set_pending_events(MidiClip* clip, std::vector<MidiEvent>& events,
                                  uint32_t lengthSamples) {
  if (!clip) return;
  std::lock_guard lock(clip->mutex);
  // After an apply this slot holds the list playback has retired, so the swap passes its memory to
  // the caller to free or reuse.
  clip->pendingEvents.swap(events);
  clip->pendingLengthSamples = lengthSamples;
  clip->pendingValid = true;
}

bool MidiClip::apply_pending(MidiClip* clip) {
  if (!clip) return false;
  // When the lock is busy, pendingValid stays set and a later call can take the list over.
  std::unique_lock lock(clip->mutex, std::try_to_lock);
  if (!lock.owns_lock() || !clip->pendingValid) return false;
  // Swapping neither allocates nor frees; the old events stay in pendingEvents, ignored while
  // pendingValid is false.
  clip->events.swap(clip->pendingEvents);
  clip->lengthSamples = clip->pendingLengthSamples;
  clip->pendingValid = false;
  return true;
}

}  // namespace tw
