// A layer's MIDI playback state, the tidying of recorded takes and MIDI clip copies.
#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "queue/off_core_reclaimer.h"
#include "runtime/log.h"
#include "session/layers/layer.h"
#include "session/layers/ready_layers.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace tw {

// Replaces the layer's clip and hands the previous one over for deletion off the core thread;
// passing the current clip again keeps it but still clears its sounding notes. False means no note
// tables were available, though the clip is set.
bool Layer::set_midi_clip(MidiClip* clip) {
  if (clip != midi) DeleteOffCoreThread(midi);
  midi = clip;
  if (!midi) {
    GiveBackLayerMidiNotes(std::exchange(midiNotes, nullptr));
    return true;
  }
  // A new clip starts with no sounding notes.
  if (midiNotes) midiNotes->clear();
  return take_midi_notes();
}

bool Layer::take_midi_notes() {
  // True also covers a layer that needs nothing: it has tables, holds no MIDI or is not on a MIDI
  // track.
  if (midiNotes || !midi || !track || track->type.load() != TrackType::kMidi) return true;
  // New tables start cleared.
  midiNotes = TakeLayerMidiNotes();
  if (!midiNotes) {
    TW_LOG(1, 1) << "[DIAG] LayerMidiNotesExhausted trackId=" << track->id
                 << " sceneId=" << (scene ? scene->id : -1) << " layerId=" << Id << '\n';
    return false;
  }
  return true;
}

void Layer::reset_midi_playback_state() {
  midiCursor = -1;
  midiLoopKey = LayerMidiLoopKey{};
  midiNextEvent = 0;
  if (midiNotes) midiNotes->clear();
}

void Layer::rewind_midi_playback(bool resync) {
  playhead = 0.0f;
  reset_midi_playback_state();
  midiResync = resync;
}

void Layer::normalize_midi_events() {
  if (!midi) return;
  std::lock_guard lock(midi->mutex);
  std::vector<MidiEvent>& events = midi->events;
  if (events.empty()) return;
  uint32_t length = midi->lengthSamples;
  // Events past the end are pulled back, not dropped: with length 1000, an offset of 1200 becomes
  // 999.
  if (length != 0) {
    for (MidiEvent& e : events) {
      if (e.sampleOffset >= length) e.sampleOffset = length - 1;
    }
  }
  SortMidiEvents(events);
  if (length == 0) {
    // The list is sorted, so the back event is the latest: offset 499 gives length 500.
    length = events.back().sampleOffset + 1;
    midi->lengthSamples = length;
  }
  if (length == 0) return;  // the last offset was the largest value: nothing fits after it
  const uint32_t last = length - 1;

  auto isController = [last](const MidiEvent& e, uint8_t controller) {
    return e.sampleOffset == last && (e.status & 0xF0u) == 0xB0 && e.data1 == controller;
  };
  std::array<bool, 16> allNotesOff{};
  std::array<bool, 16> allSoundOff{};
  for (const MidiEvent& e : events) {
    if (isController(e, 123)) allNotesOff[e.status & 0x0Fu] = true;
    if (isController(e, 120)) allSoundOff[e.status & 0x0Fu] = true;
  }
  // Controllers 123 and 120 are removed only when the last sample holds both for each of the 16
  // channels; a partial set stays in the take.
  bool fullBurst = true;
  for (int ch = 0; ch < 16; ++ch) fullBurst = fullBurst && allNotesOff[ch] && allSoundOff[ch];
  if (fullBurst) {
    events.erase(std::remove_if(events.begin(), events.end(),
                                [&](const MidiEvent& e) { return isController(e, 123) || isController(e, 120); }),
                 events.end());
  }

  std::array<std::array<uint32_t, 128>, 16> open{};
  std::array<std::array<uint32_t, 128>, 16> lastOn{};
  // Counts unended note-ons in time order; a note-on with velocity 0 ends a note, and a stray
  // note-off cannot take a count below zero.
  for (const MidiEvent& e : events) {
    const unsigned kind = e.status & 0xF0u;
    const unsigned ch = e.status & 0x0Fu;
    const unsigned note = e.data1 & 0x7Fu;
    if (kind == 0x90 && e.data2 > 0) {
      if (open[ch][note] < 65535u) ++open[ch][note];
      lastOn[ch][note] = e.sampleOffset;
    } else if (kind == 0x80 || (kind == 0x90 && e.data2 == 0)) {
      if (open[ch][note] > 0) --open[ch][note];
    }
  }
  bool appended = false;
  for (unsigned ch = 0; ch < 16; ++ch) {
    for (unsigned note = 0; note < 128; ++note) {
      // A note begun on the last sample gets no note-off, as no later sample is left for it.
      // Otherwise, with length 1000, two unended note-ons at 100 and 200 add two note-offs at 999.
      if (open[ch][note] == 0 || lastOn[ch][note] >= last) continue;
      for (uint32_t k = 0; k < open[ch][note]; ++k) {
        events.push_back(MidiEvent{static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(note), 0, last});
      }
      appended = true;
    }
  }
  if (appended) SortMidiEvents(events);
}

// Gives the target a new clip of its own; a source that is null or without MIDI leaves the target
// with none.
void MidiClip::copy_from_layer(Layer* source, Layer* target) {
  if (!target) return;
  target->set_midi_clip(nullptr);
  if (source && source->midi) {
    std::vector<MidiEvent> events;
    uint32_t length = 0;
    MidiClip::get_events(source->midi, events, length);
    auto* copy = new MidiClip();
    MidiClip::set_events(copy, events, length);
    target->set_midi_clip(copy);
  }
  target->reset_midi_playback_state();
}

}  // namespace tw
