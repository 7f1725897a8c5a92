// The song's MIDI mappings: the list and its edits, MIDI learn, the CC button calibration and
// the per-block passes that feed incoming controls to the mappings. Every edit of the list
// holds midiMappingMutex; the per-block passes only try it and leave the block's work for the
// next block when an edit is in progress, so the engine never walks a list being rewritten and
// never waits on the UI.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "runtime/log.h"
#include "midimap_model/midi_mapping.h"
#include "session/song/song.h"

namespace tw {

namespace {

uint64_t SteadyMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void StopTimedGesture(MidiMapping* m) {
  m->value = 0;
  m->execute();
  m->timedGestureRunning = false;
  m->timerActive = false;
}

int StatusNibbleOfMapping(const MidiMapping* m) { return m->status & 0xF0; }

bool SameKind(int mappingStatus, int statusNibble) {
  if (mappingStatus == 0) return true;
  const int kind = mappingStatus & 0xF0;
  if (kind < 0xA0 && statusNibble < 0xA0) return true;
  return kind == statusNibble;
}

// Runs the mappings of one control that ask for the recognised gesture.
void DispatchGesture(std::vector<MidiMapping*>& mappings, const MidiGestureRecognizer::ButtonSlot& slot, int code,
                     uint64_t now, bool haveTracks) {
  const std::string name = MidiGestureName(code);
  for (MidiMapping* m : mappings) {
    if (!m || m->Gesture != name || m->number != slot.number || m->channel != slot.channel ||
        !SameKind(m->status, slot.status)) {
      continue;
    }
    m->value = 127;
    m->eventMicros = now;
    if (haveTracks) m->execute();
  }
}

}  // namespace

MidiMapping* Song::find_midi_mapping(int parentTrack, const std::string& name) {
  if (name.empty()) return nullptr;
  for (MidiMapping* m : midiMappings) {
    if (m && m->ParentTrack == parentTrack && m->Name == name) return m;
  }
  return nullptr;
}

void Song::update_midi_control_name(MidiMapping* mapping, const std::string& name) {
  if (!mapping) return;
  mapping->setName(name);
  mapping->resolvedTrackCached = 0;
  mapping->resolvedActionCached = 0;
}

bool Song::add_midi_mapping(int parentTrack, const std::string& name, const std::string& controlType,
                            const std::string& messageType, int number, int channel) {
  if (name.empty() || number < 0 || channel < 0) return false;
  std::lock_guard<std::mutex> lock(midiMappingMutex);
  if (find_midi_mapping(parentTrack, name)) return false;
  auto* m = new MidiMapping();
  m->setParentTrack(parentTrack);
  m->setCtrlType(controlType);
  m->MsgType = messageType;
  m->number = number;
  m->channel = channel;
  if (messageType == "cc") {
    m->status = static_cast<uint8_t>(0xB0 | (channel & 0x0F));
  } else if (messageType == "note") {
    m->status = static_cast<uint8_t>(0x90 | (channel & 0x0F));
  } else if (messageType == "pitchbend") {
    m->status = static_cast<uint8_t>(0xE0 | (channel & 0x0F));
  }
  update_midi_control_name(m, name);
  midiMappings.push_back(m);
  midiMappingRevision.fetch_add(1);
  return true;
}

bool Song::delete_midi_mapping(int parentTrack, const std::string& name) {
  std::lock_guard<std::mutex> lock(midiMappingMutex);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (!m) return false;
  midiMappings.erase(std::find(midiMappings.begin(), midiMappings.end(), m));
  delete m;
  midiMappingRevision.fetch_add(1);
  return true;
}

int Song::clear_midi_mappings(bool globalOnly) {
  std::lock_guard<std::mutex> lock(midiMappingMutex);
  int removed = 0;
  std::vector<MidiMapping*> kept;
  for (MidiMapping* m : midiMappings) {
    if (globalOnly && m && m->ParentTrack != -1) {
      kept.push_back(m);
      continue;
    }
    delete m;
    ++removed;
  }
  midiMappings.swap(kept);
  if (removed > 0) midiMappingRevision.fetch_add(1);
  return removed;
}

int Song::replace_midi_mappings(std::vector<MidiMapping*>& incoming, bool keepTrackScoped) {
  std::lock_guard<std::mutex> lock(midiMappingMutex);
  std::vector<MidiMapping*> next;
  int dropped = 0;
  for (MidiMapping* m : midiMappings) {
    if (keepTrackScoped && m && m->ParentTrack != -1) {
      next.push_back(m);
    } else {
      delete m;
      ++dropped;
    }
  }
  for (MidiMapping*& m : incoming) {
    next.push_back(m);
    m = nullptr;
  }
  midiMappings.swap(next);
  ccLearnState.store(0);
  midiGestureRecognizer.reset();
  midiMappingRevision.fetch_add(1);
  return dropped;
}

void Song::record_learn_capture(int status, int number, int channel) {
  // The capture record is made and destroyed under the mapping lock; the render side never
  // waits for it, so a capture that meets an edit is simply not taken.
  std::unique_lock<std::mutex> lock(midiMappingMutex, std::try_to_lock);
  if (lock.owns_lock() && learnCapture) {
    learnCapturedStatus.store(status);
    learnCapturedNumber.store(number);
    learnCapturedChannel.store(channel);
    learnCaptureDiscard.store(false);
    learnActive.store(false);
    learnCapturePending.store(true);
  } else if (lock.owns_lock()) {
    learnActive.store(false);
  }
}

void Song::cancel_midi_learn() {
  learnActive.store(false);
  learnCapturePending.store(false);
  learnCapturedStatus.store(0);
  learnCapturedNumber.store(-1);
  learnCapturedChannel.store(-1);
  learnCaptureDiscard.store(true);
}

bool Song::begin_cc_value_learn(int parentTrack, const std::string& name) {
  if (ccLearnState.load() != 0 || learnActive.load() || learnCapturePending.load()) return false;
  std::lock_guard<std::mutex> lock(midiMappingMutex);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (!m || StatusNibbleOfMapping(m) != 0xB0 || !IsMomentaryOrToggleGesture(m) || m->Gesture == "legacy") return false;
  ccLearnNumber.store(m->number);
  ccLearnChannel.store(m->channel);
  ccLearnParentTrack = parentTrack;
  ccLearnControlName = name;
  ccLearnPressValue.store(-1);
  ccLearnReleaseValue.store(-1);
  midiGestureRecognizer.reset();
  midiMappingRevision.fetch_add(1);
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
  int expected = 3;
  if (!ccLearnState.compare_exchange_strong(expected, 0)) return false;
  std::lock_guard<std::mutex> lock(midiMappingMutex);
  MidiMapping* m = find_midi_mapping(ccLearnParentTrack, ccLearnControlName);
  const int number = ccLearnNumber.load();
  const int channel = ccLearnChannel.load();
  const int press = ccLearnPressValue.load();
  const int release = ccLearnReleaseValue.load();
  if (!m || StatusNibbleOfMapping(m) != 0xB0 || m->number != number || m->channel != channel) return false;
  if (press < 0 || press > 127 || release < 0 || release > 127 || press == release) return false;
  for (MidiMapping* other : midiMappings) {
    if (!other || StatusNibbleOfMapping(other) != 0xB0 || other->number != number || other->channel != channel ||
        other->Gesture == "legacy") {
      continue;
    }
    other->CcPressValue = press;
    other->CcReleaseValue = release;
  }
  midiGestureRecognizer.reset();
  midiMappingRevision.fetch_add(1);
  return true;
}

bool Song::cancel_cc_calibration() {
  if (ccLearnState.exchange(0) == 0) return false;
  std::lock_guard<std::mutex> lock(midiMappingMutex);
  midiGestureRecognizer.reset();
  midiMappingRevision.fetch_add(1);
  return true;
}

void Song::process_midi_control_input() {
  std::unique_lock<std::mutex> lock(midiMappingMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // An edit is in progress: the records wait in the ring for the next block.
    midiMappingPassesSkipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t drops = engineNotifications.dropped();
  EngineNotification record;
  if (drops != lastSeenNotificationDrops) {
    lastSeenNotificationDrops = drops;
    for (MidiMapping* m : midiMappings) {
      if (m && m->timedGestureRunning) StopTimedGesture(m);
    }
    midiGestureRecognizer.reset();
    while (engineNotifications.tryPop(record)) processedNotifications.fetch_add(1);
    return;
  }
  while (engineNotifications.tryPop(record)) {
    processedNotifications.fetch_add(1);
    if (record.mappingRevision != midiMappingRevision.load()) continue;
    const MappedGestures g =
        CollectMappedGesturesForControl(midiMappings, record.number, record.channel, record.status, record.deviceIndex);
    const bool flagged = g.legacyMapping || g.unservedMapping || g.duplicateGesture || g.ccValueConflict;
    midiGestureRecognizer.matchIncomingMessage(record.deviceIndex, record.status, record.number, record.channel,
                                               record.release != 0, record.eventMicros,
                                               (g.mask == 0 || flagged) ? 1u : g.mask);
    if (record.release) {
      for (MidiMapping* m : midiMappings) {
        if (!m || !m->timedGestureRunning || !IsTempoMomentaryTimerMapping(m)) continue;
        if (m->armedDevice != record.deviceIndex || m->number != record.number || m->channel != record.channel ||
            m->armedRevision != record.mappingRevision) {
          continue;
        }
        const bool ccMapping = StatusNibbleOfMapping(m) == 0xB0;
        if (ccMapping == (record.status == 0xB0)) StopTimedGesture(m);
      }
    }
  }
  const uint64_t now = SteadyMicros();
  const bool haveTracks = !get_track_snapshot()->empty();
  for (MidiGestureRecognizer::ButtonSlot& slot : midiGestureRecognizer.slots) {
    if (!slot.active) continue;
    if (!slot.down && slot.pressCount > 0 && now - slot.releaseMicros >= midiGestureRecognizer.multiPressGapMicros) {
      int code = -1;
      if (slot.pressCount == 1 && (slot.gestureMask & 1u)) code = 0;
      if (slot.pressCount == 2 && (slot.gestureMask & 2u)) code = 1;
      if (slot.pressCount == 3 && (slot.gestureMask & 8u)) code = 3;
      if (code >= 0) DispatchGesture(midiMappings, slot, code, now, haveTracks);
      slot = MidiGestureRecognizer::ButtonSlot{};
    } else if (slot.down && !slot.heldReported && (slot.gestureMask & 4u) &&
               now - slot.pressMicros >= midiGestureRecognizer.holdMicros) {
      slot.heldReported = true;
      DispatchGesture(midiMappings, slot, 2, now, haveTracks);
    }
  }
}

void Song::process_direct_midi_mappings(const EngineNotification& message) {
  std::unique_lock<std::mutex> lock(midiMappingMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    midiMappingPassesSkipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool haveTracks = !get_track_snapshot()->empty();
  if (message.status == 0xE0) {
    for (MidiMapping* m : midiMappings) {
      if (!m || StatusNibbleOfMapping(m) != 0xE0 || m->channel != message.channel || m->PendingVisibleTrack >= 1) {
        continue;
      }
      if (m->number != 0 && m->number != 1) continue;
      const bool match = message.number == m->number;
      if (match == m->pitchBendMatch) continue;
      m->pitchBendMatch = match;
      m->value = match ? 1 : 0;
      m->eventMicros = message.eventMicros;
      if (haveTracks) m->execute();
    }
    return;
  }
  const MappedGestures g = CollectMappedGesturesForControl(midiMappings, message.number, message.channel,
                                                           message.status, message.deviceIndex);
  const bool flagged = g.legacyMapping || g.unservedMapping || g.duplicateGesture || g.ccValueConflict;
  if (g.mask != 0 && !flagged) return;  // the gesture recogniser serves this control
  const bool legacyOnly = g.mask != 0 || g.unservedMapping;
  for (size_t i = 0; i < midiMappings.size(); ++i) {
    MidiMapping* m = midiMappings[i];
    if (!m) {
      std::printf("Warning: midi_mapping[%zu] is null\n", i);
      continue;
    }
    if (m->PendingVisibleTrack >= 1 || (legacyOnly && m->Gesture != "legacy")) continue;
    if (m->number != message.number || m->channel != message.channel || !SameKind(m->status, message.status)) continue;
    m->value = message.value;
    m->eventMicros = message.eventMicros;
    if (haveTracks) m->execute();
    break;
  }
}

void Song::tick_midi_mapping_timers(uint64_t nowMicros) {
  std::unique_lock<std::mutex> lock(midiMappingMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    midiMappingPassesSkipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t revision = midiMappingRevision.load();
  for (MidiMapping* m : midiMappings) {
    if (!m || m->PendingVisibleTrack >= 1) continue;
    if (m->timedGestureRunning && m->armedRevision != revision) {
      StopTimedGesture(m);
    } else if (m->timerActive) {
      m->tick(nowMicros);
    }
  }
}

Song::MidiMappingsOwner::~MidiMappingsOwner() {
  for (MidiMapping* m : song->midiMappings) delete m;
  song->midiMappings.clear();
  delete song->learnCapture;
  song->learnCapture = nullptr;
}

}  // namespace tw
