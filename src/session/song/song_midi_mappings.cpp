// The song's MIDI mapping list and the edits of one mapping. Every read or change off the block
// render holds structureMutex and then midiMappingMutex (MidiMappingLock); every change ends
// with midi_mappings_changed, which counts the mapping generation and rebuilds the per-button
// index that the render uses.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "runtime/log.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

std::atomic<MidiActionBinder> g_midiActionBinder{nullptr};

bool IsControllerMapping(const MidiMapping* m) { return m != nullptr && (m->status & 0xF0) == 0xB0; }

}  // namespace

void SetMidiActionBinder(MidiActionBinder binder) { g_midiActionBinder.store(binder, std::memory_order_release); }

void Song::midi_mappings_changed() {
  std::lock_guard lock(midiMappingMutex);
  const uint64_t generation = midiMappingGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
  midiMappingIndex.rebuild(midiMappings, generation);
}

MidiMapping* Song::find_midi_mapping(int parentTrack, const std::string& name) {
  if (name.empty()) return nullptr;
  std::lock_guard lock(midiMappingMutex);
  for (MidiMapping* m : midiMappings) {
    if (m != nullptr && m->ParentTrack == parentTrack && m->Name == name) return m;
  }
  return nullptr;
}

void Song::update_midi_control_name(MidiMapping* mapping, std::string name) {
  if (mapping == nullptr) return;
  MidiMappingLock lock(*this);
  mapping->setName(std::move(name));
  if (mapping->inactive()) return;
  const int parent = mapping->ParentTrack;
  if (parent != -1 && (parent < 0 || static_cast<size_t>(parent) >= tracks.size())) return;
  if (MidiActionBinder binder = g_midiActionBinder.load(std::memory_order_acquire)) binder(*this, *mapping);
}

bool Song::add_midi_mapping(int parentTrack, const std::string& name, const std::string& controlType,
                            const std::string& messageType, int64_t note, int64_t channel) {
  if (name.empty() || note < 0 || channel < 0) return false;
  MidiMappingLock lock(*this);
  if (find_midi_mapping(parentTrack, name) != nullptr) return false;
  auto m = std::make_unique<MidiMapping>();
  m->ParentTrack = parentTrack;
  m->setCtrlType(controlType);
  m->MsgType = messageType;
  m->Note = note;
  m->Channel = channel;
  update_midi_control_name(m.get(), name);
  midiMappings.push_back(m.release());
  midi_mappings_changed();
  return true;
}

bool Song::delete_midi_mapping(int parentTrack, const std::string& name) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (m == nullptr) return false;
  midiMappings.erase(std::find(midiMappings.begin(), midiMappings.end(), m));
  delete m;
  midi_mappings_changed();
  return true;
}

int Song::clear_midi_mappings(bool globalOnly) {
  MidiMappingLock lock(*this);
  int removed = 0;
  std::vector<MidiMapping*> kept;
  kept.reserve(midiMappings.size());
  for (MidiMapping* m : midiMappings) {
    if (globalOnly && m->ParentTrack != -1) {
      kept.push_back(m);
      continue;
    }
    delete m;
    ++removed;
  }
  midiMappings.swap(kept);
  if (removed > 0) midi_mappings_changed();
  return removed;
}

int Song::replace_midi_mappings(std::vector<MidiMapping*>& incoming, bool keepTrackMappings) {
  MidiMappingLock lock(*this);
  std::vector<MidiMapping*> next;
  next.reserve(midiMappings.size() + incoming.size());
  int removed = 0;
  for (MidiMapping* m : midiMappings) {
    if (keepTrackMappings && m->ParentTrack != -1) {
      next.push_back(m);
    } else {
      delete m;
      ++removed;
    }
  }
  for (MidiMapping*& m : incoming) {
    if (m != nullptr) next.push_back(m);
    m = nullptr;
  }
  midiMappings.swap(next);
  ccLearnState.store(0);
  midiGestureRecognizer.reset();
  midi_mappings_changed();
  return removed;
}

bool Song::update_midi_control_cc_values(int parentTrack, const std::string& name, int32_t press, int32_t release) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (!IsControllerMapping(m) || m->Gesture == "legacy" || !IsMomentaryOrToggleGesture(m)) return false;
  if (press < 0 || press > 127 || release < 0 || release > 127 || press == release) return false;
  const int64_t note = m->Note;
  const int64_t channel = m->Channel;
  for (MidiMapping* other : midiMappings) {
    if (!IsControllerMapping(other) || other->Note != note || other->Channel != channel || other->Gesture == "legacy") {
      continue;
    }
    other->CcPressValue = static_cast<uint8_t>(press);
    other->CcReleaseValue = static_cast<uint8_t>(release);
  }
  midiGestureRecognizer.reset();
  midi_mappings_changed();
  return true;
}

bool Song::update_midi_control_gesture(int parentTrack, const std::string& name, const std::string& gesture) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (m == nullptr) return false;
  if (m->Gesture == gesture) return true;
  if (IsTempoMomentaryTimerMapping(m) && m->timerActive) {
    m->eventState = 0;
    m->execute();
  }
  m->held = false;
  m->setGesture(gesture);
  midi_mappings_changed();
  return true;
}

bool Song::update_midi_control_input(int parentTrack, const std::string& name, const std::string& controlType,
                                     const std::string& messageKind) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (m == nullptr) return false;
  const uint8_t status = MidiStatusForMessageKind(messageKind, m->Channel);
  if (status == 0) return false;
  if (m->status == status && m->CtrlType == controlType) return true;
  if (m->timerActive) {
    m->eventState = 0;
    m->execute();
  }
  m->timerActive = false;
  m->held = false;
  m->pendingFire = false;
  m->eventState = 0;
  m->status = status;
  m->setCtrlType(controlType);
  midiGestureRecognizer.reset();
  midi_mappings_changed();
  return true;
}

bool Song::update_midi_control_note(int parentTrack, const std::string& name, int64_t note, int64_t channel,
                                    int64_t* outNote, int64_t* outChannel) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (m == nullptr) return false;
  if (note >= 0) {
    m->Note = note;
    TW_LOG(3, 1) << "Song::update_midi_control_note() new note: " << note << '\n';
  }
  if (channel >= 0) m->Channel = channel;
  if (note >= 0 || channel >= 0) midi_mappings_changed();
  if (outNote != nullptr) *outNote = m->Note;
  if (outChannel != nullptr) *outChannel = m->Channel;
  return true;
}

bool Song::update_midi_control_track(int fromIndex, int toIndex, const std::string& name) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(fromIndex, name);
  if (m == nullptr || toIndex < 0) return false;
  if (fromIndex == toIndex) return true;
  if (find_midi_mapping(toIndex, name) != nullptr) return false;
  m->ParentTrack = toIndex;
  m->PendingVisibleTrack = 0;
  update_midi_control_name(m, m->Name);
  midi_mappings_changed();
  return true;
}

Song::MidiMappingsOwner::~MidiMappingsOwner() {
  for (MidiMapping* m : song->midiMappings) delete m;
  song->midiMappings.clear();
  delete song->learnCapture;
  song->learnCapture = nullptr;
}

}  // namespace tw
