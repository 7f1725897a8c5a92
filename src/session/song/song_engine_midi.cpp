// What the engine block's MIDI input reaches of the song: the BPM-note settings, the pedal copy,
// and the mapping work of the block's remote-control messages: MIDI learn, the legacy road, the
// controller value learn, the gesture road, the drain into the gesture recogniser and the timer
// pass. Core thread, inside the block render. The mapping work runs only while the render can
// have structureMutex and then the mapping lock without waiting; else the block's messages wait
// in order for the next block that can, and the skip is counted. Nothing here allocates.
#include <mutex>
#include <span>

#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "runtime/preferences.h"
#include "session/song/song.h"

namespace tw {

namespace {

// Turns the engine block's remote MIDI messages into runs of the song's mappings. Messages pass
// one by one through intake_remote_midi_, which hands them to an active learn, or runs the
// directly served mappings and queues button messages in midiControlRing.
// process_midi_control_input then drains that ring into midiGestureRecognizer, whose gestures come
// back to onMidiGesture, and the timer pass runs last. ButtonCensus keeps the two roads apart:
// where it is valid, process_pitchbend_mappings stands back and onMidiGesture acts. Queued records
// carry the mapping generation they were made under, so an edit makes them stale.
constexpr uint8_t kRealtimeFirst = 0xF8;

// 0 down, 1 up, 2 the centre zone 8000..8384 of the 14-bit value.
int PitchBendDirection(uint8_t data1, uint8_t data2) {
  // data2 holds the high seven bits: 62 and 63 give 7999, which is down, 62 and 64 give 8000,
  // which is centre, and 65 and 65 give 8385, which is up.
  const int v = static_cast<int>(data2) * 128 + static_cast<int>(data1);
  if (v >= 8385) return 1;
  if (v < 8000) return 0;
  return 2;
}

bool IsNoteKind(uint64_t kind) { return kind == 0x80 || kind == 0x90; }

// A mapping's status matches a message kind: a status below 16 matches any kind, and note-on and
// note-off are one kind.
bool StatusMatchesKind(uint64_t status, uint64_t kind) {
  if (status < 16) return true;
  // The channel nibble of the stored status plays no part: 0x93 matches kind 0x80, while 0xB3 does
  // not.
  const uint64_t own = status & 0xF0;
  return own == kind || (IsNoteKind(own) && IsNoteKind(kind));
}

// Visits the mappings with that note and channel in list order, through the button index when
// it is current, else over the whole list. `visit` returns false to stop.
template <class Visit>
void ForEachOnButton(const Song& song, int64_t note, int64_t channel, Visit&& visit) {
  const std::vector<MidiMapping*>& list = song.midiMappings;
  // The index holds positions in the list, not pointers, so one built for an older generation
  // could name the wrong mapping or run past the end.
  if (song.midiMappingIndex.current(song.midiMappingGeneration.load(std::memory_order_acquire))) {
    for (uint32_t position : song.midiMappingIndex.bucket(note, channel)) {
      if (!visit(*list[position])) return;
    }
    return;
  }
  for (MidiMapping* m : list) {
    if (m->Note == note && m->Channel == channel && !visit(*m)) return;
  }
}

// Gathers what the mappings on one button ask for together. FinishMidiButtonCensus must come after
// the last mapping is added. Callers pass 0xB0 for a controller and 0x90 for both note kinds, so a
// press and its release get the same census.
MidiButtonGestureInfo ButtonCensus(const Song& song, int64_t note, int64_t channel, int statusKind) {
  MidiButtonGestureInfo info;
  const bool controller = statusKind == 0xB0;
  ForEachOnButton(song, note, channel, [&](const MidiMapping& m) {
    if (IsOnCensusButton(m, note, channel, statusKind)) AddToMidiButtonCensus(info, m, controller);
    return true;
  });
  FinishMidiButtonCensus(info);
  return info;
}

}  // namespace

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

bool Song::engine_midi_pedal_capture() const { return midiPedalSubscribed.load(std::memory_order_acquire) != 0; }

void Song::push_midi_pedal_event(uint8_t status, uint8_t data1, uint8_t data2) {
  MidiPedalEvent event{status, data1, data2};
  // The result is ignored: when the ring takes no more, the pedal event is lost rather than the
  // render made to wait.
  midiPedalRing.tryPush(event);
}

// Counts only the records the ring took. The callers here ignore a false result, because
// process_midi_control_input learns of a loss from the ring's own drop count.
bool Song::push_engine_notification(const MidiControlMessage& message) {
  MidiControlMessage copy = message;
  if (!midiControlRing.tryPush(copy)) return false;
  midiControlPushes.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Song::process_remote_midi_block(const MidiRemoteMessage* messages, uint32_t count, int64_t nowNs) {
  std::unique_lock structure(structureMutex, std::try_to_lock);
  // Stays empty when structureMutex was not won, so the one test below covers a failure of either
  // lock.
  std::unique_lock<RecursivePiMutex> mappings;
  if (structure.owns_lock()) mappings = std::unique_lock(midiMappingMutex, std::try_to_lock);
  if (!mappings.owns_lock()) {
    // An edit holds the mappings: this block's messages wait, in order, for a block that can
    // serve them. Gesture records already queued stay in their ring.
    midiMappingPassesSkipped.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
      // With the buffer full the newest messages are lost and counted, while those already stored
      // keep their order.
      if (deferredRemoteMidiCount < deferredRemoteMidi.size()) {
        deferredRemoteMidi[deferredRemoteMidiCount++] = messages[i];
      } else {
        deferredRemoteMidiOverflow.fetch_add(1, std::memory_order_relaxed);
      }
    }
    return;
  }
  ScopedMidiMappingClock clock(nowNs);
  // Deferred messages are older than this block's, so they go first; otherwise a release could
  // overtake its press. The count is cleared afterwards, or they would be served again in the next
  // block.
  for (uint32_t i = 0; i < deferredRemoteMidiCount; ++i) intake_remote_midi_(deferredRemoteMidi[i]);
  deferredRemoteMidiCount = 0;
  for (uint32_t i = 0; i < count; ++i) intake_remote_midi_(messages[i]);
  // Nanoseconds become microseconds, so 1,500,000 gives 1500. A clock at or below zero gives 0,
  // since a negative value cast to unsigned would be huge.
  process_midi_control_input(static_cast<uint64_t>(nowNs > 0 ? nowNs / 1000 : 0));
  tick_midi_mapping_timers(nowNs);
}

void Song::intake_remote_midi_(const MidiRemoteMessage& message) {
  const uint8_t status = message.status;
  const uint8_t kind = status & 0xF0;
  const bool isNote = IsNoteKind(kind);
  const bool isController = kind == 0xB0;
  const bool isPitchBend = kind == 0xE0;
  // Only notes, controllers and pitch bend get a channel here: status 0x93 gives 3, and other
  // kinds give -1.
  const int channel = (isNote || isController || isPitchBend) ? (status & 0x0F) : -1;
  // A note-on with velocity 0 counts as a release, as MIDI defines it. Messages that are not notes
  // have no press state and get -1.
  const int state = (kind == 0x90 && message.data2 > 0) ? 1 : (isNote ? 0 : -1);

  // Learning swallows every message, so the control being taught does not also fire a mapping it
  // already has.
  if (learnActive.load(std::memory_order_acquire)) {
    // A controller's clock and active sensing never stand for the control the user moves.
    if (status >= kRealtimeFirst) return;
    if (isPitchBend) {
      const int direction = PitchBendDirection(message.data1, message.data2);
      // A bend inside the centre zone leaves the learn armed. A clear one is captured as 0 or 1 in
      // place of a note number, which is what process_pitchbend_mappings later compares with Note.
      if (direction != 2) record_learn_capture(status, direction, channel);
    } else {
      record_learn_capture(status, message.data1, channel);
    }
    return;
  }

  MidiMapping scratch;
  scratch.MsgType = "std";
  scratch.status = status;
  scratch.Note = isPitchBend ? PitchBendDirection(message.data1, message.data2) : message.data1;
  scratch.eventState = state;
  scratch.eventValue = message.data2;
  scratch.Channel = channel;
  process_pitchbend_mappings(scratch);

  const int ccState = ccLearnState.load(std::memory_order_acquire);
  // The message has already passed the direct road above. Returning here keeps it out of the
  // gesture ring, so teaching a button its values does not fire its gestures.
  if (isController && (ccState == 1 || ccState == 2) && message.data1 == ccLearnNumber.load() &&
      channel == ccLearnChannel.load()) {
    capture_cc_learn_value(message.data1, channel, message.data2);
    return;
  }

  MidiControlMessage record;
  record.time = message.timeMicros;
  record.generation = midiMappingGeneration.load(std::memory_order_acquire);
  record.port = message.port;
  // The field is unsigned, so -1 cannot be stored. The fallback to 0 never reaches the ring,
  // because only notes and controllers are pushed below.
  record.channel = static_cast<uint8_t>(channel < 0 ? 0 : channel);
  record.status = kind;
  record.data1 = message.data1;
  record.data2 = message.data2;
  if (isNote) {
    record.release = state == 1 ? 0 : 1;
    push_engine_notification(record);
  } else if (isController) {
    const MidiButtonGestureInfo census = ButtonCensus(*this, message.data1, channel, 0xB0);
    // A controller acts as a button at exactly two values. With press 127 and release 0, a 127 is
    // queued as a press, a 0 as a release, and a 64 is ignored. Equal values could not tell the
    // two apart.
    if (census.valid() && census.ccPressValue != census.ccReleaseValue &&
        (message.data2 == census.ccPressValue || message.data2 == census.ccReleaseValue)) {
      record.release = message.data2 == census.ccPressValue ? 0 : 1;
      push_engine_notification(record);
    }
  }
}

void Song::process_pitchbend_mappings(const MidiMapping& scratch) {
  const bool haveTracks = !tracks.empty();
  const uint64_t kind = scratch.status & 0xF0;
  if (kind == 0xE0) {
    auto serve = [&](MidiMapping& m) {
      if (m.inactive() || (m.status & 0xF0) != 0xE0 || m.Channel != scratch.Channel) return true;
      const bool reached = scratch.Note == m.Note;
      // Only a mapping whose reached state differs from pendingFire runs. A centre message carries
      // Note 2, which matches neither direction, so it releases the mappings that have pendingFire
      // set.
      if (reached != m.pendingFire) {
        m.eventState = reached ? 1 : 0;
        m.eventValue = scratch.eventValue;
        if (haveTracks) m.execute();
      }
      return true;
    };
    if (midiMappingIndex.current(midiMappingGeneration.load(std::memory_order_acquire))) {
      // Both directions' mappings, merged back into list order.
      const std::span<const uint32_t> down = midiMappingIndex.bucket(0, scratch.Channel);
      const std::span<const uint32_t> up = midiMappingIndex.bucket(1, scratch.Channel);
      size_t i = 0;
      size_t j = 0;
      while (i < down.size() || j < up.size()) {
        // The smaller position goes first, and when one list is used up the other follows: down 1,
        // 4 and up 2 are served as 1, 2, 4. The size tests come before the reads they guard.
        const bool takeDown = j >= up.size() || (i < down.size() && down[i] < up[j]);
        serve(*midiMappings[takeDown ? down[i++] : up[j++]]);
      }
    } else {
      for (MidiMapping* m : midiMappings) {
        if (m->Note == 0 || m->Note == 1) serve(*m);
      }
    }
    return;
  }

  bool legacyOnly = false;
  if (IsNoteKind(kind) || kind == 0xB0) {
    const MidiButtonGestureInfo census = ButtonCensus(*this, scratch.Note, scratch.Channel, kind == 0xB0 ? 0xB0 : 0x90);
    if (census.valid()) return;  // the gesture road serves this button
    // The button has gesture mappings, but its census is not valid, so none of them may run here;
    // only its legacy mappings still do.
    legacyOnly = census.gestureMask != 0 || census.unsupported;
  }
  ForEachOnButton(*this, scratch.Note, scratch.Channel, [&](MidiMapping& m) {
    if (m.inactive() || (legacyOnly && m.Gesture != "legacy") || !StatusMatchesKind(m.status, kind)) return true;
    m.eventState = scratch.eventState;
    m.eventValue = scratch.eventValue;
    if (haveTracks) m.execute();
    // The first mapping that fits takes the message, so list order decides between several on one
    // button.
    return false;
  });
}

void Song::process_midi_control_input(uint64_t nowMicros) {
  MidiControlMessage message;
  const uint64_t drops = midiControlRing.dropped();
  if (drops != lastSeenNotificationDrops) {
    // A lost message may be a lost release: every hold ends and gesture tracking starts again.
    lastSeenNotificationDrops = drops;
    for (MidiMapping* m : midiMappings) {
      if (!m->held) continue;
      m->eventState = 0;
      m->execute();
      m->held = false;
    }
    // The rest of the ring is thrown away as well, since a press left there may have lost its
    // release. Discarded records still count as popped.
    midiGestureRecognizer.reset();
    while (midiControlRing.tryPop(message)) midiControlPops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t generation = midiMappingGeneration.load(std::memory_order_acquire);
  while (midiControlRing.tryPop(message)) {
    midiControlPops.fetch_add(1, std::memory_order_relaxed);
    // The mappings changed after this record was queued. If it was the release of a hold,
    // tick_midi_mapping_timers ends that hold instead.
    if (message.generation != generation) continue;
    const int statusKind = message.status == 0xB0 ? 0xB0 : 0x90;
    const MidiButtonGestureInfo census = ButtonCensus(*this, message.data1, message.channel, statusKind);
    // Without a valid census the recogniser still follows the message, under mask 1, but
    // onMidiGesture takes its own census and turns the gesture away.
    midiGestureRecognizer.matchIncomingMessage(message, census.valid() ? census.gestureMask : uint8_t{1}, *this);
    if (message.release) {
      ForEachOnButton(*this, message.data1, message.channel, [&](MidiMapping& m) {
        // Port, generation and kind must all match the press, so the same note let go on a second
        // controller does not end this hold. The walk goes on, because several mappings may be
        // held by one button.
        if (m.held && IsTempoMomentaryTimerMapping(&m) && m.heldPort == message.port &&
            m.heldGeneration == message.generation && IsNoteKind(m.status & 0xF0) == IsNoteKind(message.status)) {
          m.eventState = 0;
          m.execute();
          m.held = false;
        }
        return true;
      });
    }
  }
  // Runs even when no message came in, since a gesture may fall due by time alone.
  midiGestureRecognizer.timeoutPass(nowMicros, *this);
}

void Song::onMidiGesture(const MidiGestureEvent& event) {
  const MidiControlMessage& m = event.message;
  const uint64_t generation = midiMappingGeneration.load(std::memory_order_acquire);
  if (m.generation != generation) return;
  const int statusKind = m.status == 0xB0 ? 0xB0 : 0x90;
  // Kinds are bit positions in the gesture mask: kind 2 is tested as 4 and kind 4 as 16.
  const uint32_t bit = 1u << event.kind;
  const MidiButtonGestureInfo census = ButtonCensus(*this, m.data1, m.channel, statusKind);
  if (!census.valid() || (census.gestureMask & bit) == 0) return;
  MidiMapping* target = nullptr;
  ForEachOnButton(*this, m.data1, m.channel, [&](MidiMapping& candidate) {
    if (!candidate.inactive() && IsOnCensusButton(candidate, m.data1, m.channel, statusKind) &&
        MidiGestureBitFromName(candidate.Gesture.c_str()) == bit && IsMomentaryOrToggleGesture(&candidate)) {
      target = &candidate;
      return false;
    }
    return true;
  });
  if (target == nullptr || tracks.empty()) return;
  if (IsTempoMomentaryTimerMapping(target)) {
    if (event.kind == 2 || event.kind == 4) {
      // A hold already running is left alone, so its press is not executed twice and its port and
      // generation stay those of the first press.
      if (target->held) return;
      target->eventState = 1;
      target->eventValue = m.data2;
      target->execute();
      target->held = true;
      target->heldPort = m.port;
      target->heldGeneration = m.generation;
      if (event.kind == 4) {
        const int64_t now = MidiMappingNowNs();
        target->pressStartTime = now;
        // The delay is in milliseconds and the clock in nanoseconds: a delay of 400 puts the next
        // fire 400,000,000 after now.
        target->nextFireTime = now + static_cast<int64_t>(GetMidiPressHoldSettings().initialDelayMs) * 1'000'000;
      }
    } else {
      target->fireTrigger();
    }
    return;
  }
  // Press and release both run within this call, so nothing stays held and no later release is
  // needed.
  target->eventState = 1;
  target->eventValue = m.data2;
  target->execute();
  target->eventState = 0;
  target->execute();
}

void Song::tick_midi_mapping_timers(int64_t nowNs) {
  const uint64_t generation = midiMappingGeneration.load(std::memory_order_acquire);
  for (MidiMapping* m : midiMappings) {
    if (m->inactive()) continue;
    // The drain drops a release queued under an older generation, so without this step an edit
    // made during a hold would leave the mapping held.
    if (m->held && m->heldGeneration != generation) {
      m->eventState = 0;
      m->execute();
      m->held = false;
    }
    if (m->timerActive) m->tick(nowNs);
  }
}

}  // namespace tw
