// MIDI learn and the controller value learn. The block render captures the next remote message
// (record_learn_capture, capture_cc_learn_value) under the mapping lock it tried; the UI thread
// commits or rejects the capture (flush_pending_midi_learn_capture) under the same lock.
#include <memory>
#include <mutex>

#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "runtime/log.h"
#include "session/song/midi_mapping_labels.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// Binds a control to the next MIDI message that arrives, and separately teaches controller
// mappings which two values mean press and release. start_midi_learn puts a candidate in
// learnCapture, the render records a message for it and sets learnCapturePending, and the next
// flush either moves the candidate into midiMappings or deletes it and publishes a rejection. The
// value learn steps through ccLearnState: 0 is idle, 1 waits for the press value, 2 for the
// release value, and 3 is ready to finalize. The two do not overlap: starting a MIDI learn resets
// ccLearnState, and begin_cc_value_learn refuses while either is busy.
bool IsButtonClass(uint64_t status) { return status >= 0x80 && status <= 0xBF && !(status >= 0xA0 && status <= 0xAF); }

}  // namespace

bool Song::midi_learn_busy() const {
  // A capture waiting for its flush still counts as busy, although learnActive is already false by
  // then.
  return ccLearnState.load(std::memory_order_acquire) != 0 || learnActive.load(std::memory_order_acquire) ||
         learnCapturePending.load(std::memory_order_acquire);
}

// Takes ownership of next and deletes the earlier candidate, so the caller must hold the mapping
// lock, under which the render tests learnCapture. Clearing the captured values keeps a message
// meant for the old candidate from being committed to the new one.
void Song::replace_learn_capture(MidiMapping* next) {
  learnActive.store(false);
  learnCapturePending.store(false);
  learnCaptureDiscard.store(false);
  learnCapturedStatus.store(0);
  learnCapturedNumber.store(-1);
  learnCapturedChannel.store(-1);
  delete learnCapture;
  learnCapture = next;
}

void Song::start_midi_learn(int parentTrack, const std::string& name, uint64_t captureId,
                            const std::string& controlType, const std::string& gesture) {
  // Commits a capture that is already complete; replace_learn_capture below would otherwise delete
  // its candidate.
  flush_pending_midi_learn_capture();
  auto candidate = std::make_unique<MidiMapping>();
  candidate->setName(name);
  candidate->setCtrlType(controlType);
  candidate->setGesture(gesture);
  candidate->ParentTrack = parentTrack;
  MidiMappingLock lock(*this);
  ccLearnState.store(0);
  replace_learn_capture(candidate.release());
  learnCaptureId.store(captureId);
  // Armed last, when the candidate and its capture id are in place.
  learnActive.store(true);
}

void Song::record_learn_capture(int status, int number, int channel) {
  // The render already holds this mutex when it calls, which works because the mutex is recursive.
  std::lock_guard lock(midiMappingMutex);
  if (learnCapture != nullptr) {
    learnCapturedStatus.store(status);
    learnCapturedNumber.store(number);
    learnCapturedChannel.store(channel);
    learnCaptureDiscard.store(false);
    // One message ends the learn, so the next ones reach the mappings again. The pending flag is
    // set last, after the values it announces.
    learnActive.store(false);
    learnCapturePending.store(true);
  } else {
    // With no candidate to fill, the learn is disarmed, or it would go on swallowing messages.
    learnActive.store(false);
  }
}

void Song::cancel_midi_learn() {
  std::lock_guard lock(midiMappingMutex);
  learnActive.store(false);
  learnCapturePending.store(false);
  learnCapturedStatus.store(0);
  learnCapturedNumber.store(-1);
  learnCapturedChannel.store(-1);
  // The candidate is not deleted here: the next flush does that when it sees this flag, or the
  // next start_midi_learn when it replaces the candidate.
  learnCaptureDiscard.store(true);
}

void Song::flush_pending_midi_learn_capture() {
  MidiMappingLock lock(*this);
  auto clearCaptured = [this] {
    learnCapturedStatus.store(0);
    learnCapturedNumber.store(-1);
    learnCapturedChannel.store(-1);
  };
  // Tested before the pending flag, so a cancelled learn is never committed.
  if (learnCaptureDiscard.exchange(false)) {
    delete learnCapture;
    learnCapture = nullptr;
    clearCaptured();
    return;
  }
  // The exchange lets a capture be committed only once.
  if (!learnCapturePending.exchange(false) || learnCapture == nullptr) return;

  MidiMapping* candidate = learnCapture;
  candidate->MsgType = "std";
  candidate->status = static_cast<uint64_t>(static_cast<uint8_t>(learnCapturedStatus.load()));
  candidate->Note = learnCapturedNumber.load();
  candidate->Channel = learnCapturedChannel.load();

  const bool exists = find_midi_mapping(candidate->ParentTrack, candidate->Name) != nullptr;
  const char* buttonText = nullptr;
  if (IsButtonClass(candidate->status)) {
    const int kind = IsControllerStatus(candidate->status) ? 0xB0 : 0x90;
    MidiButtonGestureInfo census;
    for (const MidiMapping* m : midiMappings) {
      if (IsOnCensusButton(*m, candidate->Note, candidate->Channel, kind)) AddToMidiButtonCensus(census, *m, kind == 0xB0);
    }
    // The candidate is counted as if it were already mapped, so the check judges the button as it
    // would be after the commit.
    AddToMidiButtonCensus(census, *candidate, kind == 0xB0);
    FinishMidiButtonCensus(census);
    buttonText = MidiMappingValidationMessage(census);
  }
  const MidiMapping* conflict = FindLegacyGestureConflict(midiMappings, *candidate);
  const uint64_t kind = candidate->status & 0xF0;
  // A legacy mapping accepts any message. Other gestures need a note or controller and a momentary
  // or toggle control, and press_hold also needs a tempo timer mapping. Status 0xE3, a pitch bend,
  // therefore fails with any gesture but legacy.
  bool needsButton = candidate->Gesture != "legacy";
  if (needsButton && (kind == 0x80 || kind == 0x90 || kind == 0xB0) && IsMomentaryOrToggleGesture(candidate) &&
      (candidate->Gesture != "press_hold" || IsTempoMomentaryTimerMapping(candidate))) {
    needsButton = false;
  }

  std::string reason;
  // Only the first reason that applies is reported.
  if (exists) {
    reason = "mapping already exists";
  } else if (needsButton) {
    reason = "gesture requires a Note/CC button control";
  } else if (conflict != nullptr) {
    reason = "MIDI input already mapped to " + BuildMidiLearnConflictLabels(this, *candidate);
  } else if (buttonText != nullptr) {
    reason = buttonText;
  }

  if (!reason.empty()) {
    if (IsDiagnosticLoggingEnabled()) {
      LogLine(1, "flush_pending_midi_learn_capture", static_cast<uint32_t>(__LINE__)).stream()
          << "[DIAG] MidiLearnRejected control=" << candidate->Name << " reason=" << reason << '\n';
    }
    MidiLearnRejected rejected;
    rejected.text = "MIDI Learn rejected: " + reason;
    rejected.projectSessionGeneration = projectSessionGeneration.load();
    rejected.captureId = learnCaptureId.load();
    PublishMidiLearnRejectedEvent(rejected);
    delete candidate;
    learnCapture = nullptr;
    clearCaptured();
    return;
  }
  // The list takes over the candidate here, so unlike the rejected path nothing is deleted.
  midi_learn_process(candidate, candidate->ParentTrack, candidate->Name, candidate->CtrlType, candidate->MsgType,
                     candidate->Note, candidate->Channel, true);
  clearCaptured();
}

void Song::midi_learn_process(MidiMapping* m, int parentTrack, const std::string& name, const std::string& controlType,
                              const std::string& messageType, int64_t note, int64_t channel, bool publish) {
  if (m == nullptr) return;
  // flush_pending_midi_learn_capture calls in with this lock already held, so it has to nest.
  MidiMappingLock lock(*this);
  // The arguments may be the mapping's own fields: copy them before writing any.
  const std::string nameCopy = name;
  const std::string ctrlCopy = controlType;
  const std::string msgCopy = messageType;
  m->ParentTrack = parentTrack;
  m->CtrlType = ctrlCopy;
  m->MsgType = msgCopy;
  m->Note = note;
  m->Channel = channel;
  update_midi_control_name(m, nameCopy);
  midiMappings.push_back(m);
  // The list holds the mapping now; a pointer left here would let replace_learn_capture delete it.
  if (learnCapture == m) learnCapture = nullptr;
  midi_mappings_changed();
  int32_t trackId = -1;
  // A negative track means the mapping follows the selected track, and trackId then stays -1. The
  // same goes for an index past the end or an empty entry.
  if (parentTrack >= 0 && static_cast<size_t>(parentTrack) < tracks.size() && tracks[static_cast<size_t>(parentTrack)]) {
    trackId = tracks[static_cast<size_t>(parentTrack)]->id;
  }
  if (IsLogLevelEnabled(3)) {
    LogLine(3, "midi_learn_process", static_cast<uint32_t>(__LINE__)).stream()
        << "[MIDI MAP] created controlName=" << m->Name << " msgType=" << m->MsgType << " note=" << m->Note
        << " channel=" << m->Channel << " scope=" << (parentTrack < 0 ? "selected" : "track") << " trackId=" << trackId
        << '\n';
  }
  if (!publish) return;
  MidiMapCreated created;
  created.controlName = m->Name;
  created.msgType = m->MsgType;
  created.messageKind = MidiStatusKindName(m->status);
  created.note = static_cast<int32_t>(m->Note);
  created.channel = static_cast<int32_t>(m->Channel);
  created.parentTrackIndex = parentTrack;
  created.trackId = trackId;
  created.projectSessionGeneration = projectSessionGeneration.load();
  created.captureId = learnCaptureId.load();
  PublishMidiMapCreated(created);
}

bool Song::begin_cc_value_learn(int parentTrack, const std::string& name) {
  MidiMappingLock lock(*this);
  if (midi_learn_busy()) return false;
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  // Only a controller mapping that works as a button through the gesture road has press and
  // release values to learn.
  if (m == nullptr || (m->status & 0xF0) != 0xB0 || !IsMomentaryOrToggleGesture(m) || m->Gesture == "legacy") {
    return false;
  }
  ccLearnNumber.store(static_cast<int32_t>(m->Note));
  ccLearnChannel.store(static_cast<int32_t>(m->Channel));
  ccLearnParentTrack = parentTrack;
  ccLearnControlName = name;
  ccLearnPressValue.store(-1);
  ccLearnReleaseValue.store(-1);
  midiGestureRecognizer.reset();
  midi_mapping_values_changed();
  // Set last, so the render starts capturing only once the number, the channel and the cleared
  // values are in place.
  ccLearnState.store(1);
  return true;
}

void Song::capture_cc_learn_value(int number, int channel, int value) {
  if (number != ccLearnNumber.load() || channel != ccLearnChannel.load()) return;
  const int state = ccLearnState.load();
  if (state == 1) {
    ccLearnPressValue.store(value);
    ccLearnState.store(2);
  } else if (state == 2 && value != ccLearnPressValue.load()) {
    ccLearnReleaseValue.store(value);
    ccLearnState.store(3);
  }
}

bool Song::finalize_cc_calibration_capture() {
  MidiMappingLock lock(*this);
  int expected = 3;
  // Succeeds only from state 3 and leaves any other state as it was. The state is 0 from here on,
  // so if a check below fails the learn has to begin again.
  if (!ccLearnState.compare_exchange_strong(expected, 0)) return false;
  MidiMapping* m = find_midi_mapping(ccLearnParentTrack, ccLearnControlName);
  const int number = ccLearnNumber.load();
  const int channel = ccLearnChannel.load();
  const int press = ccLearnPressValue.load();
  const int release = ccLearnReleaseValue.load();
  // The mapping was looked up afresh by track and name, because it may have been removed or bound
  // to another control since the learn began.
  if (m == nullptr || (m->status & 0xF0) != 0xB0 || m->Note != number || m->Channel != channel) return false;
  if (press < 0 || press > 127 || release < 0 || release > 127 || press == release) return false;
  // Every gesture mapping on this controller gets the same pair, since they share one button and
  // must agree on what a press is.
  for (MidiMapping* other : midiMappings) {
    if ((other->status & 0xF0) != 0xB0 || other->Note != number || other->Channel != channel ||
        other->Gesture == "legacy") {
      continue;
    }
    other->CcPressValue = static_cast<uint8_t>(press);
    other->CcReleaseValue = static_cast<uint8_t>(release);
  }
  // Presses tracked under the old values could no longer be matched with their releases.
  midiGestureRecognizer.reset();
  midi_mapping_values_changed();
  return true;
}

bool Song::cancel_cc_calibration() {
  MidiMappingLock lock(*this);
  // Also drops a completed capture that was not finalized. The mappings keep their earlier values,
  // as only finalize_cc_calibration_capture writes them.
  if (ccLearnState.exchange(0) == 0) return false;
  midiGestureRecognizer.reset();
  midi_mapping_values_changed();
  return true;
}

// State 3 lasts until the capture is finalized or cancelled, or a new MIDI learn starts.
bool Song::is_cc_calibration_capture_complete() const { return ccLearnState.load() == 3; }

}  // namespace tw
