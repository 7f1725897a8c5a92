// What the engine block's MIDI input reaches of the song: the BPM-note settings, the MIDI learn
// flags, the legacy mapping matcher, the census of a mapped control and the incoming control
// ring. Core thread, inside the block render: reads are atomic loads and the mapping list is
// only tried, never waited for.
#include <mutex>

#include "midimap_model/midi_mapping.h"
#include "session/song/song.h"

namespace tw {

EngineBpmNoteSettings Song::engine_bpm_note_settings() const {
  EngineBpmNoteSettings s;
  s.mode = bpmNoteMode.load(std::memory_order_acquire);
  s.root = bpmNoteRoot.load(std::memory_order_acquire);
  s.channel = bpmNoteChannel.load(std::memory_order_acquire);
  s.baseTempo = bpmNoteBaseTempo.load(std::memory_order_acquire);
  return s;
}

int Song::engine_held_bpm_note() const { return heldBpmNote.load(std::memory_order_acquire); }

void Song::engine_set_held_bpm_note(int note) { heldBpmNote.store(note, std::memory_order_release); }

bool Song::engine_midi_learn_active() const { return learnActive.load(std::memory_order_acquire); }

// The session ends MIDI learn at once in cancel_midi_learn, so no request ever waits for the
// engine's next message.
bool Song::engine_midi_learn_cancel_requested() const { return false; }

void Song::set_learn_capture_target(int status, int number, int channel) {
  record_learn_capture(status, number, channel);
}

bool Song::engine_cc_learn_target(int& number, int& channel) const {
  const int state = ccLearnState.load(std::memory_order_acquire);
  if (state != 1 && state != 2) return false;
  number = ccLearnNumber.load(std::memory_order_acquire);
  channel = ccLearnChannel.load(std::memory_order_acquire);
  return true;
}

void Song::process_pitchbend_mappings(const EngineMappingInput& input) {
  EngineNotification message;
  message.eventMicros = input.eventMicros;
  message.mappingRevision = midiMappingRevision.load();
  message.channel = static_cast<uint8_t>(input.channel);
  message.status = static_cast<uint8_t>(input.status & 0xF0);
  message.number = static_cast<uint8_t>(input.number);
  message.value = static_cast<uint8_t>(input.value);
  message.release = input.state == 0 ? 1 : 0;
  process_direct_midi_mappings(message);
}

EngineControlGestures Song::collect_mapped_gestures_for_control(int number, int channel, int filter) {
  EngineControlGestures out;
  std::unique_lock<std::mutex> lock(midiMappingMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    out.unusable = true;
    return out;
  }
  const int statusNibble = filter == 0xB0 ? 0xB0 : 0x90;
  const MappedGestures g = CollectMappedGesturesForControl(midiMappings, number, channel, statusNibble, -1);
  out.mask = static_cast<uint8_t>(g.mask);
  out.legacy = g.legacyMapping;
  out.unusable = g.unservedMapping;
  out.duplicate = g.duplicateGesture;
  out.valuesConflict = g.ccValueConflict;
  if (statusNibble == 0xB0) {
    // The first controller mapping with an explicit gesture gives the control's two values.
    for (const MidiMapping* m : midiMappings) {
      if (!m || m->number != number || m->channel != channel || (m->status & 0xF0) != 0xB0 || m->Gesture == "legacy") {
        continue;
      }
      out.pressValue = static_cast<uint8_t>(m->CcPressValue & 0x7F);
      out.releaseValue = static_cast<uint8_t>(m->CcReleaseValue & 0x7F);
      break;
    }
  }
  return out;
}

uint64_t Song::engine_midi_mapping_revision() const { return midiMappingRevision.load(std::memory_order_acquire); }

bool Song::push_midi_control_message(uint8_t status, uint8_t data1, uint8_t data2) {
  MidiControlMessage message{status, data1, data2};
  return midiControlRing.tryPush(message);
}

}  // namespace tw
