// The song's MIDI mapping list and the edits of one mapping. Every read or change off the block
// render holds structureMutex and then midiMappingMutex (MidiMappingLock); every change counts the
// mapping generation and leaves a per-button index current for it, which the render uses. The
// edits are made in two steps: a prepare_ operation makes all the change needs (the new list and
// index, new mappings, a moved mapping's callbacks) while blocks render, and the commit swaps it
// in, so that the page's edits hold the engine for pointer and field work only.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "runtime/log.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// Null until SetMidiActionBinder runs. While it is null, update_midi_control_name still sets the
// name but leaves the mapping's callbacks as they were.
std::atomic<MidiActionBinder> g_midiActionBinder{nullptr};

// The mask drops the channel nibble, so 0xB0 and 0xB3 both count as controller messages and 0x90
// does not. Null gives false, which lets a caller pass the result of find_midi_mapping unchecked
// and read the mapping afterwards.
bool IsControllerMapping(const MidiMapping* m) { return m != nullptr && (m->status & 0xF0) == 0xB0; }

}  // namespace

void SetMidiActionBinder(MidiActionBinder binder) { g_midiActionBinder.store(binder, std::memory_order_release); }

// The full form, for a change of the list itself. fetch_add returns the old count, so the 1 added
// gives the generation the new index is stamped with. cleanup_song calls this with
// midiMappingMutex already held, so that mutex has to stay recursive.
void Song::midi_mappings_changed() {
  std::lock_guard lock(midiMappingMutex);
  const uint64_t generation = midiMappingGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
  midiMappingIndex.rebuild(midiMappings, generation);
}

// The cheap form, for edits that leave the list and each mapping's button alone. If the count was
// 7, it becomes 8 and carry(7, 8) keeps the index under the new number; when carry refuses, the
// index is rebuilt.
void Song::midi_mapping_values_changed() {
  std::lock_guard lock(midiMappingMutex);
  const uint64_t generation = midiMappingGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!midiMappingIndex.carry(generation - 1, generation)) midiMappingIndex.rebuild(midiMappings, generation);
}

// A linear scan that returns the first mapping with this scope and name; an empty name finds
// nothing. The lock ends with the call, so a caller that goes on using the pointer must hold
// MidiMappingLock around both, as the prepare_ operations do.
MidiMapping* Song::find_midi_mapping(int parentTrack, const std::string& name) {
  if (name.empty()) return nullptr;
  std::lock_guard lock(midiMappingMutex);
  for (MidiMapping* m : midiMappings) {
    if (m != nullptr && m->ParentTrack == parentTrack && m->Name == name) return m;
  }
  return nullptr;
}

// Sets the name, then lets the binder attach the action for that name and scope.
// prepare_midi_mapping_add and prepare_midi_control_track run it on a mapping that is not in the
// list yet, so blocks do not see a half-bound one.
void Song::update_midi_control_name(MidiMapping* mapping, std::string name) {
  if (mapping == nullptr) return;
  MidiMappingLock lock(*this);
  mapping->setName(std::move(name));
  if (mapping->inactive()) return;
  const int parent = mapping->ParentTrack;
  // Scope -1 belongs to no track and passes. With 8 tracks, 0 to 7 pass too, while 8 and -2 return
  // before the binder can look up a track that does not exist. The sign is tested before the cast,
  // which would turn a negative index into a huge one.
  if (parent != -1 && (parent < 0 || static_cast<size_t>(parent) >= tracks.size())) return;
  if (MidiActionBinder binder = g_midiActionBinder.load(std::memory_order_acquire)) binder(*this, *mapping);
}

namespace {

// The list positions of `m`; the list's size when it is not there.
size_t PositionOf(const std::vector<MidiMapping*>& list, const MidiMapping* m) {
  return static_cast<size_t>(std::find(list.begin(), list.end(), m) - list.begin());
}

// Runs `prepare` into a fresh change and commits it at once (both under the caller's lock): the
// in-place form of a prepared change.
template <class Prepare>
auto PrepareAndCommit(Song& song, Prepare&& prepare) {
  // The result is the prepare's answer, not the commit's. The caller's lock spans both calls, so
  // no other holder of it can move the generation between them.
  PreparedMidiMappingChange change;
  const auto result = prepare(change);
  song.commit_midi_mapping_change(change);
  return result;
}

}  // namespace

bool Song::add_midi_mapping(int parentTrack, const std::string& name, const std::string& controlType,
                            const std::string& messageType, int64_t note, int64_t channel) {
  // Held over both steps, while the prepare and the commit each take it again, so MidiMappingLock
  // must remain re-entrant. The other in-place edits below rely on the same thing.
  MidiMappingLock lock(*this);
  return PrepareAndCommit(*this, [&](PreparedMidiMappingChange& c) {
    return prepare_midi_mapping_add(parentTrack, name, controlType, messageType, note, channel, c);
  });
}

bool Song::delete_midi_mapping(int parentTrack, const std::string& name) {
  MidiMappingLock lock(*this);
  return PrepareAndCommit(*this, [&](PreparedMidiMappingChange& c) {
    return prepare_midi_mapping_delete(parentTrack, name, c);
  });
}

int Song::clear_midi_mappings(bool globalOnly) {
  MidiMappingLock lock(*this);
  return PrepareAndCommit(*this, [&](PreparedMidiMappingChange& c) {
    return prepare_midi_mappings_clear(globalOnly, c);
  });
}

int Song::replace_midi_mappings(std::vector<MidiMapping*>& incoming, bool keepTrackMappings) {
  MidiMappingLock lock(*this);
  std::vector<MidiMapping*> taken;
  // Reserved before the first pointer is taken: an allocation failure here leaves `incoming`
  // untouched, and the push_backs below cannot throw halfway.
  taken.reserve(incoming.size());
  for (MidiMapping*& m : incoming) {
    if (m != nullptr) taken.push_back(m);
    // Ownership leaves the caller's vector here; the nulled slots keep the caller from freeing
    // mappings that the song now holds.
    m = nullptr;
  }
  return PrepareAndCommit(*this, [&](PreparedMidiMappingChange& c) {
    return prepare_midi_mappings_replace(taken, keepTrackMappings, c);
  });
}

bool Song::update_midi_control_cc_values(int parentTrack, const std::string& name, int32_t press, int32_t release) {
  MidiMappingLock lock(*this);
  return PrepareAndCommit(*this, [&](PreparedMidiMappingChange& c) {
    return prepare_midi_control_cc_values(parentTrack, name, press, release, c);
  });
}

bool Song::update_midi_control_gesture(int parentTrack, const std::string& name, const std::string& gesture) {
  MidiMappingLock lock(*this);
  return PrepareAndCommit(*this, [&](PreparedMidiMappingChange& c) {
    return prepare_midi_control_gesture(parentTrack, name, gesture, c);
  });
}

bool Song::update_midi_control_input(int parentTrack, const std::string& name, const std::string& controlType,
                                     const std::string& messageKind) {
  MidiMappingLock lock(*this);
  return PrepareAndCommit(*this, [&](PreparedMidiMappingChange& c) {
    return prepare_midi_control_input(parentTrack, name, controlType, messageKind, c);
  });
}

bool Song::update_midi_control_note(int parentTrack, const std::string& name, int64_t note, int64_t channel,
                                    int64_t* outNote, int64_t* outChannel) {
  MidiMappingLock lock(*this);
  return PrepareAndCommit(*this, [&](PreparedMidiMappingChange& c) {
    return prepare_midi_control_note(parentTrack, name, note, channel, c, outNote, outChannel);
  });
}

bool Song::update_midi_control_track(int fromIndex, int toIndex, const std::string& name) {
  MidiMappingLock lock(*this);
  return PrepareAndCommit(*this, [&](PreparedMidiMappingChange& c) {
    return prepare_midi_control_track(fromIndex, toIndex, name, c);
  });
}

// ---- Prepared changes ----

bool Song::prepare_midi_mapping_add(int parentTrack, const std::string& name, const std::string& controlType,
                                    const std::string& messageType, int64_t note, int64_t channel,
                                    PreparedMidiMappingChange& change) {
  // A negative note or channel is refused here, whereas in prepare_midi_control_note it means
  // "keep the present value".
  if (name.empty() || note < 0 || channel < 0) return false;
  MidiMappingLock lock(*this);
  // A name is unique within its scope only: "Volume" may exist for track 0 and for track 1, but
  // not twice for track 0.
  if (find_midi_mapping(parentTrack, name) != nullptr) return false;
  // Has to come before the index is built, because the index is stamped from baseGeneration_.
  begin_midi_mapping_change_(change);
  auto m = std::make_unique<MidiMapping>();
  m->ParentTrack = parentTrack;
  m->setCtrlType(controlType);
  m->MsgType = messageType;
  m->Note = note;
  m->Channel = channel;
  // ParentTrack must be set by now, since this call checks it against the tracks before it binds.
  update_midi_control_name(m.get(), name);
  change.list_.reserve(midiMappings.size() + 1);
  change.list_.assign(midiMappings.begin(), midiMappings.end());
  change.list_.push_back(m.get());
  // The change owns the new mapping until the commit releases it, so a change that is thrown away
  // frees it. The list holds just the raw pointer.
  change.made_ = std::move(m);
  change.replacesList_ = true;
  // Stamped with the generation the commit will produce. Prepared at 12, the index says 13; the
  // commit goes through only if the count is still 12, and its increment then gives 13.
  change.index_.rebuild(change.list_, change.baseGeneration_ + 1);
  change.indexRebuilt_ = true;
  change.changes_ = true;
  return true;
}

bool Song::prepare_midi_mapping_delete(int parentTrack, const std::string& name, PreparedMidiMappingChange& change) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (m == nullptr) return false;
  begin_midi_mapping_change_(change);
  change.list_.reserve(midiMappings.size());
  for (MidiMapping* other : midiMappings) {
    if (other != m) change.list_.push_back(other);
  }
  // Only noted here. The mapping stays in the live list until the commit swaps the lists, and
  // neither step deletes it, as blocks may still be using it.
  change.dropped_.push_back(m);
  change.replacesList_ = true;
  change.index_.rebuild(change.list_, change.baseGeneration_ + 1);
  change.indexRebuilt_ = true;
  change.changes_ = true;
  return true;
}

// With parents -1, 0, -1 and 2, globalOnly drops the two at -1, keeps 0 and 2 in their order, and
// returns 2. Without globalOnly all four go.
int Song::prepare_midi_mappings_clear(bool globalOnly, PreparedMidiMappingChange& change) {
  MidiMappingLock lock(*this);
  begin_midi_mapping_change_(change);
  change.list_.reserve(midiMappings.size());
  for (MidiMapping* m : midiMappings) {
    if (globalOnly && m->ParentTrack != -1) {
      change.list_.push_back(m);
    } else {
      change.dropped_.push_back(m);
    }
  }
  const int removed = static_cast<int>(change.dropped_.size());
  // Nothing to drop leaves changes_ unset, so the commit succeeds without counting a generation or
  // touching the index.
  if (removed == 0) return 0;
  change.replacesList_ = true;
  change.index_.rebuild(change.list_, change.baseGeneration_ + 1);
  change.indexRebuilt_ = true;
  change.changes_ = true;
  return removed;
}

// Kept mappings come first, in their old order, then the incoming ones. Names are not compared, so
// where a kept and an incoming mapping share scope and name, find_midi_mapping returns the kept
// one. The result counts the mappings dropped, not those installed.
int Song::prepare_midi_mappings_replace(const std::vector<MidiMapping*>& incoming, bool keepTrackMappings,
                                        PreparedMidiMappingChange& change) {
  MidiMappingLock lock(*this);
  begin_midi_mapping_change_(change);
  change.list_.reserve(midiMappings.size() + incoming.size());
  for (MidiMapping* m : midiMappings) {
    if (keepTrackMappings && m->ParentTrack != -1) {
      change.list_.push_back(m);
    } else {
      change.dropped_.push_back(m);
    }
  }
  for (MidiMapping* m : incoming) {
    if (m != nullptr) change.list_.push_back(m);
  }
  change.replacesList_ = true;
  change.index_.rebuild(change.list_, change.baseGeneration_ + 1);
  change.indexRebuilt_ = true;
  change.resetCcLearn_ = true;
  change.resetGestures_ = true;
  // Set even when both lists are empty, so that a replace always resets controller learning and
  // the gesture recognizer.
  change.changes_ = true;
  return static_cast<int>(change.dropped_.size());
}

bool Song::prepare_midi_control_cc_values(int parentTrack, const std::string& name, int32_t press, int32_t release,
                                          PreparedMidiMappingChange& change) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  // The order matters: IsControllerMapping rejects null before Gesture is read.
  if (!IsControllerMapping(m) || m->Gesture == "legacy" || !IsMomentaryOrToggleGesture(m)) return false;
  // Both values must be 7-bit and must differ: 127 and 0 pass, 64 and 64 do not, since equal
  // values could not tell a press from a release.
  if (press < 0 || press > 127 || release < 0 || release > 127 || press == release) return false;
  begin_midi_mapping_change_(change);
  // Every explicit-gesture mapping of the same controller button shares the pair.
  std::vector<MidiMapping*> button;
  for (MidiMapping* other : midiMappings) {
    if (IsControllerMapping(other) && other->Note == m->Note && other->Channel == m->Channel &&
        other->Gesture != "legacy") {
      button.push_back(other);
    }
  }
  // The captured pointers remain valid up to the commit because removing a mapping counts a
  // generation, and the commit refuses a change from an older one. Notes and channels do not move,
  // so no new index is prepared and the commit carries the present one over.
  change.apply_ = [button = std::move(button), press, release] {
    for (MidiMapping* other : button) {
      other->CcPressValue = static_cast<uint8_t>(press);
      other->CcReleaseValue = static_cast<uint8_t>(release);
    }
  };
  change.resetGestures_ = true;
  change.changes_ = true;
  return true;
}

bool Song::prepare_midi_control_gesture(int parentTrack, const std::string& name, const std::string& gesture,
                                        PreparedMidiMappingChange& change) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (m == nullptr) return false;
  begin_midi_mapping_change_(change);
  // Success with nothing to do. The base was recorded just above, so the commit can still check
  // it, and with changes_ unset it stops there.
  if (m->Gesture == gesture) return true;
  change.apply_ = [m, gesture] {
    // A running timer is finished with eventState 0 while the mapping still has its old gesture;
    // once setGesture has run, this test might no longer recognise it.
    if (IsTempoMomentaryTimerMapping(m) && m->timerActive) {
      m->eventState = 0;
      m->execute();
    }
    m->held = false;
    m->setGesture(gesture);
  };
  change.changes_ = true;
  return true;
}

bool Song::prepare_midi_control_input(int parentTrack, const std::string& name, const std::string& controlType,
                                      const std::string& messageKind, PreparedMidiMappingChange& change) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (m == nullptr) return false;
  // The status byte is made from the message kind and the mapping's own channel; 0 is taken as a
  // kind that cannot be mapped, and the edit is refused.
  const uint8_t status = MidiStatusForMessageKind(messageKind, m->Channel);
  if (status == 0) return false;
  begin_midi_mapping_change_(change);
  if (m->status == status && m->CtrlType == controlType) return true;
  // The new control type is copied now and swapped in later, so the commit allocates nothing for
  // it; `mutable` is what allows the swap out of the capture.
  change.apply_ = [m, status, type = std::string(controlType)]() mutable {
    if (m->timerActive) {
      m->eventState = 0;
      m->execute();
    }
    // Cleared after execute(), so that whatever it left in these fields does not carry over to the
    // new kind of input.
    m->timerActive = false;
    m->held = false;
    m->pendingFire = false;
    m->eventState = 0;
    m->status = status;
    m->CtrlType.swap(type);
  };
  change.resetGestures_ = true;
  change.changes_ = true;
  return true;
}

bool Song::prepare_midi_control_note(int parentTrack, const std::string& name, int64_t note, int64_t channel,
                                     PreparedMidiMappingChange& change, int64_t* outNote, int64_t* outChannel) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(parentTrack, name);
  if (m == nullptr) return false;
  begin_midi_mapping_change_(change);
  // A negative argument keeps the present value: on note 60, channel 2, the arguments -1 and 5
  // give 60 and 5. The outputs are filled even when both are negative and nothing changes, but not
  // when the mapping is missing.
  const int64_t finalNote = note >= 0 ? note : m->Note;
  const int64_t finalChannel = channel >= 0 ? channel : m->Channel;
  if (outNote != nullptr) *outNote = finalNote;
  if (outChannel != nullptr) *outChannel = finalChannel;
  if (note < 0 && channel < 0) return true;
  // The index of the list as the change leaves it: the mapping's button moves.
  MidiMapping moved;
  moved.Note = finalNote;
  moved.Channel = finalChannel;
  std::vector<MidiMapping*> view = midiMappings;
  view[PositionOf(view, m)] = &moved;
  change.index_.rebuild(view, change.baseGeneration_ + 1);
  change.indexRebuilt_ = true;
  change.apply_ = [m, note, channel] {
    if (note >= 0) {
      m->Note = note;
      TW_LOG(3, 1) << "Song::update_midi_control_note() new note: " << note << '\n';
    }
    if (channel >= 0) m->Channel = channel;
  };
  change.changes_ = true;
  return true;
}

bool Song::prepare_midi_control_track(int fromIndex, int toIndex, const std::string& name,
                                      PreparedMidiMappingChange& change) {
  MidiMappingLock lock(*this);
  MidiMapping* m = find_midi_mapping(fromIndex, name);
  // A mapping can leave scope -1 for a track, but this edit cannot move one back there.
  if (m == nullptr || toIndex < 0) return false;
  begin_midi_mapping_change_(change);
  // Tested before the duplicate check, which would otherwise find the mapping itself and refuse.
  if (fromIndex == toIndex) return true;
  if (find_midi_mapping(toIndex, name) != nullptr) return false;
  // The action bound for the new scope, on a stand-in: the mapping takes its callbacks (and the
  // control type the binding sets) at the commit.
  auto binding = std::make_unique<MidiMapping>();
  binding->ParentTrack = toIndex;
  binding->CtrlType = m->CtrlType;
  // The present callbacks are the starting point, so if update_midi_control_name returns without
  // binding, for instance because toIndex has no track, the swap at the commit gives the mapping
  // back what it had.
  binding->trigger = m->trigger;
  binding->valueCallback = m->valueCallback;
  update_midi_control_name(binding.get(), m->Name);
  MidiMapping* bound = binding.get();
  change.binding_ = std::move(binding);
  change.apply_ = [m, bound, toIndex] {
    m->ParentTrack = toIndex;
    m->PendingVisibleTrack = 0;
    m->CtrlType.swap(bound->CtrlType);
    m->trigger.swap(bound->trigger);
    m->valueCallback.swap(bound->valueCallback);
  };
  change.changes_ = true;
  return true;
}

// Returns false when the change is out of date; nothing has been altered then, and the caller has
// to prepare again. True also covers a prepared edit that had nothing to do.
bool Song::commit_midi_mapping_change(PreparedMidiMappingChange& change) {
  MidiMappingLock lock(*this);
  // Two changes prepared at generation 5 cannot both be applied: the first makes it 6 and the
  // second is refused. The track snapshot is compared as well, because a binding was made against
  // the tracks of that moment.
  if (midiMappingGeneration.load(std::memory_order_acquire) != change.baseGeneration_ ||
      get_track_snapshot().get() != change.tracksSeen_.get()) {
    return false;
  }
  change.committed_ = true;
  if (!change.changes_) return true;
  if (change.apply_) change.apply_();
  // The old list ends up in the change, so its storage is freed with the change and not in the
  // middle of the commit.
  if (change.replacesList_) midiMappings.swap(change.list_);
  // Only after the swap does the live list hold the new mapping, and from here on the song owns
  // it.
  if (change.made_) static_cast<void>(change.made_.release());
  if (change.resetCcLearn_) ccLearnState.store(0);
  if (change.resetGestures_) midiGestureRecognizer.reset();
  const uint64_t generation = midiMappingGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (change.indexRebuilt_) {
    // This index already carries the number just counted. Without a prepared one, the old index is
    // carried over, or rebuilt as the fallback.
    midiMappingIndex.swap(change.index_);
  } else if (!midiMappingIndex.carry(change.baseGeneration_, generation)) {
    midiMappingIndex.rebuild(midiMappings, generation);
  }
  return true;
}

// Called with MidiMappingLock held, so that the two values describe the same moment. They are what
// commit_midi_mapping_change compares.
void Song::begin_midi_mapping_change_(PreparedMidiMappingChange& change) {
  change.baseGeneration_ = midiMappingGeneration.load(std::memory_order_acquire);
  change.tracksSeen_ = get_track_snapshot();
}

Song::MidiMappingsOwner::~MidiMappingsOwner() {
  // The list owns its mappings through raw pointers, so they are deleted one by one; clearing it
  // and nulling learnCapture leaves no dangling pointer behind.
  for (MidiMapping* m : song->midiMappings) delete m;
  song->midiMappings.clear();
  delete song->learnCapture;
  song->learnCapture = nullptr;
}

}  // namespace tw
