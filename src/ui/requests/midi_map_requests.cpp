/*
 * Carries out the page's MIDI-mapping requests: listing, adding, deleting, clearing, learning,
 * editing, and moving mappings to and from files. The dispatcher at the end picks a handler by
 * request type. An edit validates its input, prepares a change inside EditMidiMappings and returns
 * either nothing or a refusal, which becomes the error reply; success is announced only after the
 * edit has returned. Learning instead pauses the engine and locks the mappings directly, and is
 * tracked by capture ids. File requests run later from a queued call, so they carry the window
 * session, Song and project generation they began with and compare them again after each wait.
 */
#include "ui/requests/midi_map_requests.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "bus/ui_event_publishers.h"
#include "engine/scoped_audio_engine_pause.h"
#include "midimap/midi_map_conflicts.h"
#include "midimap/midi_map_entry_format.h"
#include "midimap/midi_map_files.h"
#include "midimap/midi_map_history_edit.h"
#include "midimap/midi_mapping_edit.h"
#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/request_dialog_guard.h"
#include "ui/host/request_ids.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/requests/midi_map_replies.h"
#include "ui/requests/request_readers.h"

namespace tw {

namespace {

using json = nlohmann::json;

// Stands for an absent "parentTrackIndex". It can't be -1, because -1 is the real value for global
// scope.
constexpr int32_t kMissingIndex = -999999;
constexpr const char* kBusyChanging = "finish or cancel MIDI Learn before changing mappings";
constexpr const char* kBusyEditing = "finish or cancel MIDI Learn before editing mappings";
constexpr const char* kUnknownControlType = "unsupported MIDI control type";
constexpr const char* kUnknownMessageType = "unsupported MIDI message type";

// Counting starts at 1, which leaves 0 free: a mapping added without learning is published with
// capture id 0, and a cancel request with id 0 means whichever capture is current.
std::atomic<uint64_t> MidiLearnCaptureIdCounter{1};

// An error answer: the text and the members that repeat what was asked.
struct MidiMapRefusal {
  std::string error;
  JsonMembers extra;
};
using MidiMapOutcome = std::optional<MidiMapRefusal>;

MidiMapRefusal Refuse(std::string error, JsonMembers extra = {}) {
  return MidiMapRefusal{std::move(error), std::move(extra)};
}

// No generation is passed, so the reply carries the runtime Song's number at the time of
// answering. File requests use FileError instead, which keeps the number they began with.
void Answer(platform::WebView* webView, const std::string& op, const MidiMapRefusal& refusal) {
  SendMidiMapErrorReply(webView, op, refusal.error, refusal.extra, std::nullopt);
}

void Ok(platform::WebView* webView, const std::string& op, const JsonMembers& members) {
  SendMidiMapOkReply(webView, op, members, std::nullopt);
}

// Sends global and track mappings together, with control types and track details. Handlers call it
// after their "ack", so the page first learns that its edit succeeded and then gets the list that
// shows it.
void PostAllList(platform::WebView* webView, Song* song) {
  SendMidiMapListToWebView(webView, "midiMapAllList", song, false, true, true);
}

// "legacy" is accepted by name; another gesture counts as known when its name maps to a non-zero
// bit.
bool IsGestureName(const std::string& g) {
  return g == "legacy" || MidiGestureBitFromName(g.c_str()) != 0;
}

// These actions are accepted at global scope only. Both adding and learning check this, so a new
// action of this sort must be listed here to be kept off single tracks in both.
bool IsTrackNavigation(const std::string& name) {
  return name == "TRACK_PREV" || name == "TRACK_NEXT" || name == "PREVIOUS_TRACK" || name == "NEXT_TRACK";
}

uint64_t CurrentProjectGeneration(Song* song) { return song->projectSessionGeneration.load(std::memory_order_acquire); }

// A copy of a mapping's input, names and values outside the Song, for the conflict check.
std::unique_ptr<MidiMapping> CandidateFrom(const MidiMapping& m) {
  // Handlers change the copy and pass it to ValidateMidiMapConflicts next to the original, so an
  // edit refused for a conflict has not touched the live mapping.
  auto c = std::make_unique<MidiMapping>();
  c->status = m.status;
  c->Note = m.Note;
  c->Channel = m.Channel;
  c->CcPressValue = m.CcPressValue;
  c->CcReleaseValue = m.CcReleaseValue;
  c->CtrlType = m.CtrlType;
  c->Name = m.Name;
  c->Gesture = m.Gesture;
  c->ParentTrack = m.ParentTrack;
  c->PendingVisibleTrack = m.PendingVisibleTrack;
  return c;
}

// ---- List, add, delete, clear ----

void SendMidiMapListReply(platform::WebView* webView, const std::string& op, const std::string& listType,
                          bool globalOnly, bool withCtrlType, bool withTrack) {
  // Success is answered with the list message alone, without an "ack"; only a missing Song gives
  // an error "ack".
  Song* song = GetRuntimeSong();
  if (song == nullptr) {
    Answer(webView, op, Refuse("song nullptr"));
    return;
  }
  // A read of the list under the mapping locks, which the block render only tries: no hold.
  const MidiMapListCopy copy = CopyMidiMapList(song, globalOnly);
  SendMidiMapListToWebView(webView, listType, song, copy, withCtrlType, withTrack);
}

void ExecuteMidiMapAddRequest(platform::WebView* webView, const std::string& controlName, const std::string& ctrlType,
                              const std::string& msgType, const std::string& messageKind, const std::string& gesture,
                              int32_t parentTrackIndex, int32_t note, int32_t channel) {
  const std::string op = "midiMap:add";
  // An omitted track is refused rather than taken as global, so a caller that wants global scope
  // must send -1.
  if (controlName.empty() || parentTrackIndex == kMissingIndex) {
    return Answer(webView, op, Refuse("missing controlName/parentTrackIndex"));
  }
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Answer(webView, op, Refuse("song nullptr", {{"controlName", controlName}}));
  if (IsTrackNavigation(controlName) && parentTrackIndex != -1) {
    return Answer(webView, op, Refuse("track navigation mappings require GLOBAL scope"));
  }
  // The index is not checked until the edit runs below. The id is kept for the created event,
  // which is reached only when that check has passed.
  const int trackId = parentTrackIndex == -1 ? -1 : GetTrackIdAtIndex(song, parentTrackIndex);
  // The checks run inside the edit, so the state they judge is the state the change is prepared
  // against. Returning a refusal gives up the edit and becomes the error reply; returning nothing
  // lets it be applied.
  const MidiMapOutcome outcome = EditMidiMappings<MidiMapRefusal>(
      *song, "Add MIDI Mapping", [&](PreparedMidiMappingChange& change) -> MidiMapOutcome {
      if (song->midi_learn_busy()) return Refuse(kBusyChanging);
      // -1 skips this test because global scope has no track. For another index, a visible number
      // below 1 means the track can't own a mapping.
      if (parentTrackIndex != -1 && song->get_visible_track_number(parentTrackIndex) < 1) {
        return Refuse("ordinary track not found");
      }
      if (!IsGestureName(gesture)) return Refuse("invalid MIDI gesture");
      if (messageKind != "note" && messageKind != "cc" && messageKind != "pitchbend") {
        return Refuse("unsupported MIDI message kind");
      }
      // Kept with the mapping and saved with it: only what a mapping knows.
      if (!IsKnownMidiMessageType(msgType)) return Refuse(kUnknownMessageType);
      if (!IsKnownMidiControlType(ctrlType)) return Refuse(kUnknownControlType);
      // The dispatcher fills a missing note or channel with -1, so omissions are refused here too.
      // For Pitch Bend the note field holds a direction, 0 or 1: note 2 is refused with
      // "pitchbend" but valid with "note" or "cc".
      if (note < 0 || note > 127 || channel < 0 || channel > 15 || (messageKind == "pitchbend" && note > 1)) {
        return Refuse("invalid note/channel or Pitch Bend direction", {{"controlName", controlName}});
      }
      const JsonMembers pair{{"controlName", controlName}, {"parentTrackIndex", parentTrackIndex}};
      // A track index and a control name together identify a mapping, and later edits find it by
      // that pair, so the pair has to stay unique.
      if (song->find_midi_mapping(parentTrackIndex, controlName) != nullptr) return Refuse("mapping already exists", pair);
      // A local mapping that never enters the Song. It exists so that the gesture rules and the
      // conflict check can judge the finished result before a change is prepared.
      MidiMapping candidate;
      candidate.status = MidiStatusForMessageKind(messageKind, channel);
      candidate.Note = note;
      candidate.Channel = channel;
      candidate.ParentTrack = parentTrackIndex;
      candidate.setName(controlName);
      candidate.setCtrlType(ctrlType);
      candidate.setGesture(gesture);
      // Gestures other than "legacy" need a button-like input. Pitch Bend, expression actions and
      // control types that are neither momentary nor toggle in the sense of the helper are turned
      // away.
      if (gesture != "legacy" &&
          (messageKind == "pitchbend" || IsExpressionMidiAction(controlName) || !IsMomentaryOrToggleGesture(&candidate))) {
        return Refuse("gesture requires a Note/CC button control");
      }
      if (gesture == "press_hold" && !IsTempoMomentaryTimerMapping(&candidate)) {
        return Refuse("Press & Hold is supported only by INC_BPM and DEC_BPM");
      }
      // The null argument says that no existing mapping is being edited; the edit handlers pass
      // the mapping they are changing instead.
      if (std::string text = ValidateMidiMapConflicts(song, nullptr, candidate); !text.empty()) return Refuse(text);
      if (!song->prepare_midi_mapping_add(parentTrackIndex, controlName, ctrlType, msgType, note, channel, change)) {
        return Refuse("mapping already exists", pair);
      }
      // The prepare call receives neither the message kind nor the gesture, so both are written to
      // the new mapping here, while it still belongs to the change. Leaving this out would lose
      // the requested kind and gesture.
      MidiMapping* added = change.made();
      added->status = candidate.status;
      added->setGesture(gesture);
      return std::nullopt;
    });
  if (outcome) return Answer(webView, op, *outcome);
  // The event is published after the edit has succeeded, so listeners don't hear of a mapping that
  // was refused.
  MidiMapCreated created;
  created.controlName = controlName;
  created.msgType = msgType;
  created.messageKind = messageKind;
  created.note = note;
  created.channel = channel;
  created.parentTrackIndex = parentTrackIndex;
  created.trackId = trackId;
  created.projectSessionGeneration = CurrentProjectGeneration(song);
  created.captureId = 0;
  PublishMidiMapCreated(created);
  Ok(webView, op,
     {{"controlName", controlName}, {"parentTrackIndex", parentTrackIndex}, {"note", note}, {"channel", channel}});
}

// Finds the mapping's track in one of three ways, then removes the mapping as one edit. A readable
// "parentTrackIndex" wins over the scope, and the scope "selected" wins over a track reference in
// the request.
void ExecuteMidiMapDeleteRequest(platform::WebView* webView, const json& request) {
  const std::string op = "midiMap:delete";
  const std::string controlName = GetMidiMapControlNameField(request);
  const std::string scope = GetMidiMapTrackScopeField(request);
  if (controlName.empty()) return Answer(webView, op, Refuse("missing controlName"));
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Answer(webView, op, Refuse("song nullptr", {{"controlName", controlName}}));
  int32_t index = -1;
  int trackId = -1;
  if (ReadInt32Member(request, "parentTrackIndex", IntegerForm::kInteger, index) == MemberRead::kRead) {
    // The placeholder for an absent index is read as global if a request sends it. Index -1
    // likewise gives track id -1, while index 2 is looked up and gives that track's id.
    if (index == kMissingIndex) index = -1;
    trackId = index == -1 ? -1 : GetTrackIdAtIndex(song, index);
  } else if (scope == "selected") {
    // "selected" is treated as global here, as it is when learning starts, so the track id stays
    // -1.
    index = -1;
  } else {
    // With neither an index nor the "selected" scope, the request must name a track that resolves;
    // a delete does not fall back on global.
    RequestTrackRef ref;
    if (!ResolveRequestTrack(song, request, ref)) {
      return Answer(webView, op, Refuse("track not found", {{"controlName", controlName}}));
    }
    index = ref.trackIndex;
    trackId = ref.trackId;
  }
  const MidiMapOutcome outcome = EditMidiMappings<MidiMapRefusal>(
      *song, "Delete MIDI Mapping", [&](PreparedMidiMappingChange& change) -> MidiMapOutcome {
        if (song->midi_learn_busy()) return Refuse(kBusyChanging);
        // The preparation doubles as the lookup: false means that no such mapping was found, and
        // nothing is changed.
        if (!song->prepare_midi_mapping_delete(index, controlName, change)) {
          return Refuse("mapping not found", {{"controlName", controlName}, {"parentTrackIndex", index}});
        }
        return std::nullopt;
      });
  if (outcome) return Answer(webView, op, *outcome);
  MidiMapDeleted deleted;
  deleted.controlName = controlName;
  deleted.parentTrackIndex = index;
  deleted.trackId = trackId;
  deleted.projectSessionGeneration = CurrentProjectGeneration(song);
  PublishMidiMapDeleted(deleted);
  // A negative index is reported back as "selected", the word the page uses for global scope in a
  // delete, and not as "global".
  Ok(webView, op, {{"controlName", controlName}, {"scope", index < 0 ? "selected" : "track"}});
}

// Removes the global mappings or the whole list, depending on the flag. The number removed leaves
// the edit through a captured variable, and clearing an empty list is not treated as an error
// here.
void ExecuteMidiMapClearRequest(platform::WebView* webView, const std::string& op, bool globalOnly,
                                bool publishCleared) {
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Answer(webView, op, Refuse("song nullptr"));
  int count = 0;
  const MidiMapOutcome outcome = EditMidiMappings<MidiMapRefusal>(
      *song, "Clear MIDI Mappings", [&](PreparedMidiMappingChange& change) -> MidiMapOutcome {
        if (song->midi_learn_busy()) return Refuse(kBusyChanging);
        count = song->prepare_midi_mappings_clear(globalOnly, change);
        return std::nullopt;
      });
  if (outcome) return Answer(webView, op, *outcome);
  // Only the global clear asks for this event; clearing everything is reported through the reply
  // alone.
  if (publishCleared) {
    MidiMapGlobalCleared cleared;
    cleared.deletedCount = count;
    cleared.projectSessionGeneration = CurrentProjectGeneration(song);
    PublishMidiMapGlobalCleared(cleared);
  }
  Ok(webView, op, {{"deletedCount", count}});
}

// ---- MIDI learn ----

void ExecuteMidiMapCaptureRequest(platform::WebView* webView, const json& request) {
  // Starts learning a new mapping: the action, control type and gesture are fixed now, and the
  // note or controller comes from the incoming MIDI later. Cheap checks on the request come first,
  // then a check that no learn is running, and last the start itself under the pause and the
  // mapping lock. The capture id in the reply is what the page sends back to cancel.
  const std::string op = "midiMap:capture";
  RequestMembers members(request);
  const std::string controlName = GetMidiMapControlNameField(request);
  const std::string scope = GetMidiMapTrackScopeField(request);
  const std::string gesture = members.string("gesture", "legacy");
  const std::string ctrlType = members.string("ctrlType", "momentary");
  if (!IsGestureName(gesture)) return Answer(webView, op, Refuse("invalid MIDI gesture"));
  if (!IsKnownMidiControlType(ctrlType)) return Answer(webView, op, Refuse(kUnknownControlType));
  // Used only to test the gesture against the control type and action. It has no note, channel or
  // message kind yet, so the conflict check that adding performs can't be made at this point.
  MidiMapping candidate;
  candidate.setName(controlName);
  candidate.setCtrlType(ctrlType);
  candidate.setGesture(gesture);
  if (gesture != "legacy" && (IsExpressionMidiAction(controlName) || !IsMomentaryOrToggleGesture(&candidate))) {
    return Answer(webView, op, Refuse("gesture requires a Note/CC button control"));
  }
  if (gesture == "press_hold" && !IsTempoMomentaryTimerMapping(&candidate)) {
    return Answer(webView, op, Refuse("Press & Hold is supported only by INC_BPM and DEC_BPM"));
  }
  if (controlName.empty()) return Answer(webView, op, Refuse("missing controlName"));
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Answer(webView, op, Refuse("song nullptr", {{"controlName", controlName}}));
  // Covers both kinds of learning: the CC button calibration, and an ordinary learn that is either
  // listening or has a capture waiting to be applied. They exclude each other, so either one
  // blocks a new start.
  auto learnRunning = [song]() -> MidiMapOutcome {
    if (song->ccLearnState.load() != 0) return Refuse("CC button learn already active; cancel it first");
    if (song->learnActive.load() || song->learnCapturePending.load()) {
      return Refuse("MIDI Learn already active; finish or cancel it first");
    }
    return std::nullopt;
  };
  MidiMapOutcome running;
  {
    // This first look gives an early answer before the scope and track are resolved. The pause
    // ends with the block, so its result can be out of date by the time learning starts, and the
    // test is repeated there.
    ScopedAudioEnginePause pause;
    running = learnRunning();
  }
  if (running) return Answer(webView, op, *running);
  // Three spellings mean global scope. Other text, including an empty scope, goes on to the track
  // path and needs a track that resolves.
  const bool global = scope == "global" || scope == "selected" || scope == "g";
  if (global) {
    uint64_t captureId = 0;
    MidiMapOutcome outcome;
    {
      ScopedAudioEnginePause pause;
      MidiMappingLock lock(*song);
      // The decisive test: it shares one pause and one lock with the duplicate check and the
      // start, so another learn can't slip in between them.
      outcome = learnRunning();
      if (!outcome && song->find_midi_mapping(-1, controlName) != nullptr) {
        outcome = Refuse("mapping already exists for GLOBAL");
      }
      if (!outcome) {
        // The id is drawn only after the checks have passed, so a refused request doesn't use one
        // up. The same id goes to the Song and to the page, which is how a later cancel is
        // matched.
        captureId = TakeMidiLearnCaptureId();
        song->start_midi_learn(-1, controlName, captureId, ctrlType, gesture);
      }
    }
    if (outcome) return Answer(webView, op, *outcome);
    return Ok(webView, op, {{"scope", "global"}, {"controlName", controlName}, {"captureId", captureId}});
  }
  // Global requests have already returned, so what arrives here is bound to a track.
  if (IsTrackNavigation(controlName)) {
    return Answer(webView, op, Refuse("track navigation mappings require GLOBAL scope"));
  }
  RequestTrackRef ref;
  if (!ResolveRequestTrack(song, request, ref)) {
    return Answer(webView, op, Refuse("track not found", {{"controlName", controlName}}));
  }
  uint64_t captureId = 0;
  MidiMapOutcome outcome;
  {
    ScopedAudioEnginePause pause;
    MidiMappingLock lock(*song);
    outcome = learnRunning();
    // Duplicates are looked for on this track only. The same action mapped globally, or on another
    // track, doesn't block learning at this point.
    if (!outcome && song->find_midi_mapping(ref.trackIndex, controlName) != nullptr) {
      outcome = Refuse("mapping already exists for this track");
    }
    if (!outcome) {
      captureId = TakeMidiLearnCaptureId();
      song->start_midi_learn(ref.trackIndex, controlName, captureId, ctrlType, gesture);
    }
  }
  if (outcome) return Answer(webView, op, *outcome);
  // The page gets the track id in its formatted form, along with the plain index.
  Ok(webView, op,
     {{"scope", "track"},
      {"controlName", controlName},
      {"trackIndex", ref.trackIndex},
      {"trackId", FormatTrackIdForUi(song, ref.trackId)},
      {"captureId", captureId}});
}

// Ends the running learn, but a capture that is already complete is applied and not thrown away.
// In that case the answer is an error, which tells the page that its cancel came too late.
void ExecuteMidiMapCancelCaptureRequest(platform::WebView* webView, const json& request) {
  const std::string op = "midiMap:cancelCapture";
  RequestMembers members(request);
  const uint64_t requested = members.uint64("captureId", 0, IntegerForm::kInteger);
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Answer(webView, op, Refuse("song nullptr", {{"captureId", requested}}));
  uint64_t current = 0;
  MidiMapOutcome outcome;
  {
    // Its snapshots are read under the locks alone, before and after the hold.
    ScopedMidiMappingHistoryEdit history(song, "MIDI Learn");
    // Locals are destroyed in reverse order, so the lock and the pause end before the history edit
    // does. Declaring the history edit after them would move its closing work inside the hold.
    ScopedAudioEnginePause pause;
    MidiMappingLock lock(*song);
    const int ccState = song->ccLearnState.load();
    // The two kinds of learning keep separate ids; a non-zero calibration state decides which one
    // counts as current.
    current = ccState != 0 ? song->ccLearnCaptureId.load() : song->learnCaptureId.load();
    // Protects a newer capture from a late cancel: if the page asks for 7 while 8 is running, 8
    // goes on and the request is refused. A request for 0 skips this test.
    if (requested != 0 && requested != current) {
      outcome = Refuse("capture no longer current", {{"captureId", requested}});
    } else if (ccState == 0) {
      // Must be tested before the listening flag. A capture that is waiting already has its input,
      // so it is flushed into the mappings and reported as completed.
      if (song->learnCapturePending.load()) {
        song->flush_pending_midi_learn_capture();
        outcome = Refuse("MIDI capture already completed", {{"captureId", current}});
      } else if (song->learnActive.load()) {
        song->cancel_midi_learn();
        song->flush_pending_midi_learn_capture();
      } else {
        outcome = Refuse("no active MIDI capture", {{"captureId", current}});
      }
    } else if (ccState == 3) {
      // In state 3 the calibration is finalized instead of cancelled. Both results are refusals,
      // because the cancel did not take place either way; the text tells whether the values were
      // applied.
      outcome = Refuse(song->finalize_cc_calibration_capture() ? "MIDI capture already completed"
                                                               : "CC calibration could not be applied",
                       {{"captureId", current}});
    } else {
      // The remaining non-zero states have nothing to finalize here, so the calibration is dropped
      // and the request succeeds.
      song->cancel_cc_calibration();
    }
  }
  if (outcome) return Answer(webView, op, *outcome);
  Ok(webView, op, {{"captureId", current}});
}

// Starts learning the press and release values of a mapping that already exists, unlike a capture,
// which makes a new one. It shares the id counter with ordinary learning, so a cancel request
// works the same way for both.
void ExecuteMidiMapLearnCcButtonRequest(platform::WebView* webView, const json& request) {
  const std::string op = "midiMap:learnCcButton";
  RequestMembers members(request);
  const std::string controlName = members.string("controlName");
  const int32_t parentTrackIndex = members.int32("parentTrackIndex", kMissingIndex, IntegerForm::kInteger);
  Song* song = GetRuntimeSong();
  if (song == nullptr || controlName.empty() || parentTrackIndex == kMissingIndex) {
    return Answer(webView, op, Refuse("invalid mapping"));
  }
  uint64_t captureId = 0;
  MidiMapOutcome outcome;
  {
    ScopedAudioEnginePause pause;
    MidiMappingLock lock(*song);
    if (song->ccLearnState.load() != 0) {
      outcome = Refuse("CC button learn already active; finish or cancel it first");
    } else if (song->learnActive.load() || song->learnCapturePending.load()) {
      // An ordinary learn blocks calibration just as calibration blocks an ordinary learn, which
      // keeps the cancel handler's choice of current id unambiguous.
      outcome = Refuse("MIDI Learn already active; finish or cancel it first");
    } else if (!song->begin_cc_value_learn(parentTrackIndex, controlName)) {
      outcome = Refuse("mapping is not an explicit CC button gesture");
    } else {
      // The id is stored only once calibration has begun, but still under the same pause and lock,
      // so a cancel request that takes them next finds the new id and not the previous one.
      captureId = TakeMidiLearnCaptureId();
      song->ccLearnCaptureId.store(captureId);
    }
  }
  if (outcome) return Answer(webView, op, *outcome);
  Ok(webView, op, {{"controlName", controlName}, {"parentTrackIndex", parentTrackIndex}, {"captureId", captureId}});
}

// Sets the two controller values by hand instead of learning them.
void ExecuteMidiMapUpdateCcValuesRequest(platform::WebView* webView, const json& request) {
  const std::string op = "midiMap:updateCcValues";
  RequestMembers members(request);
  const std::string controlName = members.string("controlName");
  const int32_t parentTrackIndex = members.int32("parentTrackIndex", kMissingIndex, IntegerForm::kInteger);
  const int32_t press = members.int32("press", -1, IntegerForm::kInteger);
  const int32_t release = members.int32("release", -1, IntegerForm::kInteger);
  // Missing values arrive as -1 and fail the range test. Equal values are refused because a press
  // could not be told from a release: 127 and 0 pass, 64 and 64 do not.
  if (controlName.empty() || parentTrackIndex == kMissingIndex || press < 0 || press > 127 || release < 0 ||
      release > 127 || press == release) {
    return Answer(webView, op, Refuse("CC press/release must be different values from 0 to 127"));
  }
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Answer(webView, op, Refuse("song nullptr"));
  const MidiMapOutcome outcome = EditMidiMappings<MidiMapRefusal>(
      *song, "Edit MIDI CC Values", [&](PreparedMidiMappingChange& change) -> MidiMapOutcome {
        const MidiMapping* m = song->find_midi_mapping(parentTrackIndex, controlName);
        if (song->midi_learn_busy()) return Refuse(kBusyEditing);
        // These values have a meaning only for a controller mapping with an explicit gesture, so
        // notes, "legacy" mappings and continuous controls are refused.
        if (m == nullptr || !IsControllerStatus(m->status) || m->Gesture == "legacy" ||
            !IsMomentaryOrToggleGesture(m)) {
          return Refuse("mapping is not an explicit CC button gesture");
        }
        if (!song->prepare_midi_control_cc_values(parentTrackIndex, controlName, press, release, change)) {
          return Refuse("mapping changed during edit");
        }
        return std::nullopt;
      });
  if (outcome) return Answer(webView, op, *outcome);
  Ok(webView, op,
     {{"controlName", controlName}, {"parentTrackIndex", parentTrackIndex}, {"press", press}, {"release", release}});
  // The list follows the reply so that the page's table shows the new values without asking again.
  PostAllList(webView, song);
}

// ---- Edits of one mapping ----

// The shared frame of the edits of one mapping (EditMidiMappings: prepared under the mapping
// locks, swapped in with the engine held, one history edit): the busy check and the lookup;
// `body` then checks the found mapping and prepares its change.
template <class Body>
MidiMapOutcome RunMappingEdit(Song* song, const char* label, const char* busyText, int parentTrack,
                              const std::string& controlName, const MidiMapRefusal& notFound, Body&& body) {
  return EditMidiMappings<MidiMapRefusal>(*song, label, [&](PreparedMidiMappingChange& change) -> MidiMapOutcome {
    // Busy comes before the lookup, so during a learn the caller is told to finish it, even when
    // the mapping doesn't exist.
    if (song->midi_learn_busy()) return Refuse(busyText);
    MidiMapping* m = song->find_midi_mapping(parentTrack, controlName);
    // The caller supplies this refusal, because the text and the repeated members differ between
    // requests.
    if (m == nullptr) return notFound;
    return body(*m, change);
  });
}

// Shared by the track and global updates. A negative note or channel means "leave as it is", so
// one can be changed without the other.
void ExecuteMidiMapUpdateNote(platform::WebView* webView, const std::string& op, const std::string& controlName,
                              int32_t parentTrackIndex, int32_t note, int32_t channel, bool global) {
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Answer(webView, op, Refuse("song nullptr"));
  const int index = global ? -1 : parentTrackIndex;
  const JsonMembers notFoundExtra =
      global ? JsonMembers{{"controlName", controlName}}
             : JsonMembers{{"controlName", controlName}, {"parentTrackIndex", parentTrackIndex}};
  // These begin as the requested numbers and are passed by pointer to the prepare call, which can
  // write the resulting values into them for the global reply.
  int64_t finalNote = note;
  int64_t finalChannel = channel;
  const MidiMapOutcome outcome = RunMappingEdit(
      song, global ? "Edit Global MIDI Mapping" : "Edit MIDI Mapping", kBusyChanging, index, controlName,
      Refuse("mapping not found", notFoundExtra),
      [&](MidiMapping& m, PreparedMidiMappingChange& change) -> MidiMapOutcome {
        // Only the upper limits are tested, because negative numbers are the "unchanged" marker.
        // The Pitch Bend limit depends on the mapping found, not on the request: note 1 is a
        // direction there and note 2 is refused.
        if (note > 127 || channel > 15 || (IsPitchBendStatus(m.status) && note > 1)) {
          return Refuse("note/channel or Pitch Bend direction out of range");
        }
        std::unique_ptr<MidiMapping> candidate = CandidateFrom(m);
        // The conflict check needs the mapping as it would be after the edit. With note -1 and
        // channel 5, the copy keeps its old note and takes only the new channel.
        if (note >= 0) candidate->Note = note;
        if (channel >= 0) candidate->Channel = channel;
        if (std::string text = ValidateMidiMapConflicts(song, &m, *candidate); !text.empty()) return Refuse(text);
        if (!song->prepare_midi_control_note(index, controlName, note, channel, change, &finalNote, &finalChannel)) {
          return Refuse("mapping not found", notFoundExtra);
        }
        return std::nullopt;
      });
  if (outcome) return Answer(webView, op, *outcome);
  if (global) {
    Ok(webView, op, {{"controlName", controlName}, {"note", finalNote}, {"channel", finalChannel}});
  } else {
    Ok(webView, op,
       {{"controlName", controlName}, {"parentTrackIndex", parentTrackIndex}, {"note", note}, {"channel", channel}});
  }
}

void ExecuteMidiMapUpdateRequest(platform::WebView* webView, const std::string& controlName, int32_t parentTrackIndex,
                                 int32_t note, int32_t channel) {
  if (controlName.empty() || parentTrackIndex == kMissingIndex) {
    // The track update insists on an index, though -1 is let through; the global update below
    // takes none and supplies -1 itself.
    return Answer(webView, "midiMap:update", Refuse("missing controlName/parentTrackIndex"));
  }
  ExecuteMidiMapUpdateNote(webView, "midiMap:update", controlName, parentTrackIndex, note, channel, false);
}

void ExecuteMidiMapUpdateGlobalRequest(platform::WebView* webView, const std::string& controlName, int32_t note,
                                       int32_t channel) {
  if (controlName.empty()) return Answer(webView, "midiMap:updateGlobal", Refuse("missing controlName"));
  ExecuteMidiMapUpdateNote(webView, "midiMap:updateGlobal", controlName, -1, note, channel, true);
}

// Changes how presses are interpreted and leaves the note and channel alone. Which gestures fit
// depends on the stored status, control type and action, so those tests wait until the mapping has
// been found under the locks.
void ExecuteMidiMapUpdateGestureRequest(platform::WebView* webView, const json& request) {
  const std::string op = "midiMap:updateGesture";
  RequestMembers members(request);
  const std::string controlName = members.string("controlName");
  const int32_t parentTrackIndex = members.int32("parentTrackIndex", kMissingIndex, IntegerForm::kInteger);
  const std::string gesture = members.string("gesture");
  if (controlName.empty() || parentTrackIndex == kMissingIndex || !IsGestureName(gesture)) {
    return Answer(webView, op, Refuse("invalid mapping or gesture"));
  }
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Answer(webView, op, Refuse("song nullptr"));
  // One refusal serves both a failed lookup and a mapping of the wrong kind, so the page sees the
  // same text for either.
  const MidiMapRefusal notButton = Refuse("mapping not found or not a Note/CC button");
  const MidiMapOutcome outcome = RunMappingEdit(
      song, "Edit MIDI Gesture", kBusyChanging, parentTrackIndex, controlName, notButton,
      [&](MidiMapping& m, PreparedMidiMappingChange& change) -> MidiMapOutcome {
        // The low four bits of a channel status byte are the channel, so the mask leaves the kind:
        // 0x93 becomes 0x90, a note-on. Note-off, note-on and control change are accepted for
        // gestures; going back to "legacy" is allowed for other kinds too.
        const uint64_t kind = m.status & 0xF0;
        if (gesture != "legacy" && kind != 0x80 && kind != 0x90 && kind != 0xB0) return notButton;
        if (gesture == "press_hold" && !IsTempoMomentaryTimerMapping(&m)) {
          return Refuse("Press & Hold is supported only by INC_BPM and DEC_BPM");
        }
        if (gesture != "legacy" && !IsMomentaryOrToggleGesture(&m)) return Refuse("control type does not support gestures");
        // A new gesture can clash with other mappings even though the input stays the same, so the
        // conflict check runs on a changed copy before the edit is prepared.
        std::unique_ptr<MidiMapping> candidate = CandidateFrom(m);
        candidate->setGesture(gesture);
        if (std::string text = ValidateMidiMapConflicts(song, &m, *candidate); !text.empty()) return Refuse(text);
        if (!song->prepare_midi_control_gesture(parentTrackIndex, controlName, gesture, change)) {
          return Refuse("mapping not found");
        }
        return std::nullopt;
      });
  if (outcome) return Answer(webView, op, *outcome);
  Ok(webView, op, {{"controlName", controlName}, {"parentTrackIndex", parentTrackIndex}, {"gesture", gesture}});
  PostAllList(webView, song);
}

// The control type, message kind and gesture an action can take.
bool InputFitsAction(const std::string& action, const std::string& ctrlType, const std::string& messageKind,
                     const std::string& gesture) {
  // Actions fall into three groups, tested in this order. Expression actions need the type
  // "expression" and a CC; the two tempo actions need "momentary_timer" and accept either kind of
  // message; the rest need "momentary" or "toggle". For example, INC_BPM with "toggle" is refused.
  const bool continuous = IsExpressionMidiAction(action);
  const bool tempo = action == "INC_BPM" || action == "DEC_BPM";
  if (continuous) {
    if (ctrlType != "expression" || messageKind != "cc") return false;
  } else if (tempo) {
    if (ctrlType != "momentary_timer") return false;
  } else if (ctrlType != "momentary" && ctrlType != "toggle") {
    return false;
  }
  // Expression actions take no gesture but "legacy", and "press_hold" is left to the tempo
  // actions. Other gesture names pass, since this function judges only whether the parts fit
  // together.
  if (gesture != "legacy" && (continuous || (gesture == "press_hold" && !tempo))) return false;
  return true;
}

// Switches a mapping between note and CC input and sets its control type, keeping its number,
// channel and gesture for the checks.
void ExecuteMidiMapUpdateInputRequest(platform::WebView* webView, const json& request) {
  const std::string op = "midiMap:updateInput";
  RequestMembers members(request);
  const std::string controlName = members.string("controlName");
  const int32_t parentTrackIndex = members.int32("parentTrackIndex", kMissingIndex, IntegerForm::kInteger);
  const std::string ctrlType = members.string("ctrlType");
  const std::string messageKind = members.string("messageKind");
  // Pitch Bend can be chosen when a mapping is added, but an existing mapping can't be switched to
  // it here.
  if (controlName.empty() || parentTrackIndex == kMissingIndex || (messageKind != "note" && messageKind != "cc")) {
    return Answer(webView, op, Refuse("invalid mapping or message kind"));
  }
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Answer(webView, op, Refuse("song nullptr"));
  const MidiMapOutcome outcome = RunMappingEdit(
      song, "Edit MIDI Input Type", kBusyEditing, parentTrackIndex, controlName, Refuse("mapping not found"),
      [&](MidiMapping& m, PreparedMidiMappingChange& change) -> MidiMapOutcome {
        // The gesture tested is the one already stored. A mapping whose gesture doesn't fit the
        // new input is refused, and the gesture is not reset to make it fit.
        if (!InputFitsAction(controlName, ctrlType, messageKind, m.Gesture)) {
          return Refuse("control type, message kind or gesture is incompatible with action");
        }
        std::unique_ptr<MidiMapping> candidate = CandidateFrom(m);
        // The status byte is rebuilt from the new kind and the mapping's present channel, so the
        // conflict check compares the input that would be listened to after the edit.
        candidate->status = MidiStatusForMessageKind(messageKind, m.Channel);
        candidate->CtrlType = ctrlType;
        if (std::string text = ValidateMidiMapConflicts(song, &m, *candidate); !text.empty()) return Refuse(text);
        if (!song->prepare_midi_control_input(parentTrackIndex, controlName, ctrlType, messageKind, change)) {
          return Refuse("mapping changed during edit");
        }
        return std::nullopt;
      });
  if (outcome) return Answer(webView, op, *outcome);
  Ok(webView, op,
     {{"controlName", controlName}, {"parentTrackIndex", parentTrackIndex}, {"ctrlType", ctrlType},
      {"messageKind", messageKind}});
  PostAllList(webView, song);
}

// Moves a mapping to another track. The source is an index from 0, while the destination is the
// number the user sees, which starts at 1.
void ExecuteMidiMapUpdateTrackRequest(platform::WebView* webView, const std::string& controlName,
                                      int32_t parentTrackIndex, int32_t visibleTrackNumber) {
  const std::string op = "midiMap:updateTrack";
  Song* song = GetRuntimeSong();
  // A negative source index is refused, so a global mapping can't be turned into a track mapping
  // by this request.
  if (song == nullptr || controlName.empty() || parentTrackIndex < 0 || visibleTrackNumber < 1) {
    return Answer(webView, op, Refuse("invalid mapping or track"));
  }
  const MidiMapOutcome outcome = EditMidiMappings<MidiMapRefusal>(
      *song, "Move MIDI Mapping", [&](PreparedMidiMappingChange& change) -> MidiMapOutcome {
      if (song->midi_learn_busy()) return Refuse(kBusyChanging);
      // The visible number is turned into an index inside the edit, next to the checks that use
      // it, and a number without a matching track stops the edit.
      const int target = GetTrackIndexForVisibleNumber(song, visibleTrackNumber);
      if (target < 0) return Refuse("ordinary track not found");
      if (song->find_midi_mapping(parentTrackIndex, controlName) == nullptr) return Refuse("mapping not found");
      // Moving a mapping to the track it is already on must not count as a duplicate of itself,
      // hence the first half of the test.
      if (target != parentTrackIndex && song->find_midi_mapping(target, controlName) != nullptr) {
        return Refuse("mapping already exists on destination track");
      }
      if (!song->prepare_midi_control_track(parentTrackIndex, target, controlName, change)) {
        return Refuse("could not reassign mapping");
      }
      return std::nullopt;
    });
  if (outcome) return Answer(webView, op, *outcome);
  Ok(webView, op, {{"controlName", controlName}, {"visibleTrackNumber", visibleTrackNumber}});
  PostAllList(webView, song);
}

// ---- Files ----

bool ProjectCurrent(Song* song, uint64_t projectSessionGeneration) {
  // The Song and its generation must both match those noted when the request arrived. A request
  // made without a Song fails here too, since a null Song never matches.
  Song* current = GetRuntimeSong();
  return current != nullptr && current == song && CurrentProjectGeneration(current) == projectSessionGeneration;
}

// Replies with the generation the request began under, so that the page can tie a late answer to
// the right project.
void FileError(platform::WebView* webView, const std::string& op, const std::string& text, uint64_t generation) {
  SendMidiMapErrorReply(webView, op, text, {}, generation);
}

// Notes the window session, Song and project before queuing, because any of them may have changed
// by the time the call runs. Reading them inside the call would make the later comparisons pass
// without proving anything.
void ScheduleFileRequest(const WebViewPtr& webView, const std::string& type) {
  Song* song = GetRuntimeSong();
  const uint64_t session = GetMainShellSessionGeneration();
  const uint64_t project = song != nullptr ? CurrentProjectGeneration(song) : 0;
  ScheduleUiCall(0, [webView, type, session, song, project]() {
    // Without a live window session there is no page to answer, so the call ends silently.
    if (session == 0 || !IsMainShellSessionGenerationCurrent(session)) return;
    if (type == "midiMap:exportAll") {
      ExecuteMidiMapExportDialog(webView.get(), type, "Export ALL MIDI maps", "Tarnwick_MidiMap_All.json", false,
                                 session, song, project);
    } else if (type == "midiMap:exportGlobal") {
      ExecuteMidiMapExportDialog(webView.get(), type, "Export global MIDI map", "Tarnwick_MidiMap_Global.json", true,
                                 session, song, project);
    } else if (type == "midiMap:importAll") {
      ExecuteMidiMapImportDialog(webView.get(), type, "Import ALL MIDI maps", false, false, session, song, project);
    } else {
      // The dispatcher sends only four types here, so the last branch is the global import. A
      // fifth type would fall into it unless given its own branch.
      ExecuteMidiMapImportDialog(webView.get(), type, "Import global MIDI map", true, true, session, song, project);
    }
  });
}

// Session 0 stands for no window and is refused before the comparison. The file handlers call this
// again after steps that can take time, and stop without a reply when it fails.
bool SessionCurrent(uint64_t session) { return session != 0 && IsMainShellSessionGenerationCurrent(session); }

// The request types that name a mapping by its action: "controlName", or "control" where the
// type falls back on it.
bool NamesAMapping(const std::string& type) {
  static const char* const kTypes[] = {"midiMap:add",           "midiMap:capture",       "midiMap:delete",
                                       "midiMap:learnCcButton", "midiMap:update",        "midiMap:updateGlobal",
                                       "midiMap:updateGesture", "midiMap:updateInput",   "midiMap:updateCcValues",
                                       "midiMap:updateTrack"};
  // A new request type that carries a mapping name must be added to the table, or its name skips
  // the length check in the dispatcher.
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&type](const char* t) { return type == t; });
}

// Both keys are examined, because some handlers fall back on the second. A missing or non-text
// member is passed over here and left for the handler to deal with.
bool MappingNameTooLong(const json& request) {
  for (const char* key : {"controlName", "control"}) {
    const json* member = FindMember(request, key);
    if (member == nullptr || !member->is_string()) continue;
    if (!NameFits(member->get_ref<const std::string&>(), NameKind::kMapping)) return true;
  }
  return false;
}

}  // namespace

// Returns the value before the increment, so the first id is 1, and two callers can't receive the
// same one.
uint64_t TakeMidiLearnCaptureId() { return MidiLearnCaptureIdCounter.fetch_add(1, std::memory_order_acq_rel); }

// Asks for a file name, then copies the mappings, builds the document and writes it. The checks
// are repeated after the dialog because the window or project can change while it is open. A lost
// window ends the work silently, whereas a changed project is reported to the page.
void ExecuteMidiMapExportDialog(platform::WebView* webView, const std::string& op, const std::string& title,
                                const std::string& defaultFileName, bool globalOnly, uint64_t session, Song* song,
                                uint64_t project) {
  try {
    if (!SessionCurrent(session)) return;
    if (!ProjectCurrent(song, project)) return FileError(webView, op, "project changed before MIDI dialog", project);
    // The guard lives until the function returns, so it covers the writing as well as the dialog.
    // If another dialog already holds it, the request is refused and not queued.
    RequestDialogGuard dialog(op);
    if (!dialog.held()) return FileError(webView, op, kDialogBusyError, project);
    const DialogResult path = ShowSaveJsonFileDialog(title, defaultFileName);
    if (!SessionCurrent(session)) return;
    if (!path) return FileError(webView, op, "cancelled", project);
    if (!ProjectCurrent(song, project)) return FileError(webView, op, "project changed during MIDI export", project);
    // A read of the list under the mapping locks, which the block render only tries: no hold.
    const std::vector<std::unique_ptr<MidiMapping>> mappings = CopyMidiMappingList(song, globalOnly);
    const json document = BuildMidiMapExportDocumentJson(song, mappings, globalOnly);
    const std::string failure = WriteMidiMapExportFile(*path, document);
    // Losing the window at this point suppresses only the reply; the write has already been
    // attempted.
    if (!SessionCurrent(session)) return;
    if (!failure.empty()) return FileError(webView, op, failure, project);
    SendMidiMapOkReply(webView, op, {{"path", *path}}, project);
  } catch (const std::exception& e) {
    // The exception's own text goes to the log, while the page gets only the word "exception".
    if (IsLogLevelEnabled(1)) {
      LogLine(1, "ExecuteMidiMapExportDialog", static_cast<uint32_t>(__LINE__)).stream()
          << "[DIAG] WebRequestError request=" << op << " message=" << e.what() << '\n';
    }
    if (SessionCurrent(session)) FileError(webView, op, "exception", project);
  }
}

// Reads and parses the chosen file completely before the Song's mappings are changed, so an
// unreadable or malformed file leaves them as they were. The window and project are checked around
// the dialog and again on both sides of the document parsing; the import is applied last.
void ExecuteMidiMapImportDialog(platform::WebView* webView, const std::string& op, const std::string& title,
                                bool globalOnly, bool publishCleared, uint64_t session, Song* song, uint64_t project) {
  try {
    if (!SessionCurrent(session)) return;
    if (!ProjectCurrent(song, project)) return FileError(webView, op, "project changed before MIDI dialog", project);
    RequestDialogGuard dialog(op);
    if (!dialog.held()) return FileError(webView, op, kDialogBusyError, project);
    const DialogResult path = ShowOpenJsonFileDialog(title);
    if (!SessionCurrent(session)) return;
    if (!path) return FileError(webView, op, "cancelled", project);
    std::string bytes;
    std::string error;
    if (!ReadMidiMapFile(*path, bytes, error)) return FileError(webView, op, error, project);
    json document;
    if (!ParseMidiMapFileText(bytes, document, error)) return FileError(webView, op, error, project);
    bytes.clear();
    if (!SessionCurrent(session)) return;
    // Parsing the document uses the Song, so the Song has to be confirmed as current before it is
    // touched again after the dialog.
    if (!ProjectCurrent(song, project)) return FileError(webView, op, "project changed during MIDI import", project);
    std::vector<std::unique_ptr<MidiMapping>> read;
    if (!ParseMidiMapDocumentJson(song, document, globalOnly, read, error)) return FileError(webView, op, error, project);
    if (!SessionCurrent(session)) return;
    if (!ProjectCurrent(song, project)) return FileError(webView, op, "project changed during MIDI import", project);
    MidiMapImportCounts counts;
    // The parsed mappings replace nothing until this call. A non-empty text means failure, and the
    // counts are used only when it is empty.
    const std::string failure = ApplyMidiMapImport(song, read, globalOnly, counts);
    if (!failure.empty()) return FileError(webView, op, failure, project);
    // Published before the last window check, because the mappings have changed whether or not the
    // page is still there to be told.
    if (publishCleared) {
      MidiMapGlobalCleared cleared;
      cleared.deletedCount = counts.deletedCount;
      cleared.projectSessionGeneration = CurrentProjectGeneration(song);
      PublishMidiMapGlobalCleared(cleared);
    }
    if (!SessionCurrent(session)) return;
    SendMidiMapOkReply(webView, op,
                       {{"path", *path},
                        {"deletedCount", counts.deletedCount},
                        {"importedCount", counts.importedCount},
                        {"skippedConflictingCount", counts.skippedConflictingCount}},
                       project);
  } catch (const std::exception& e) {
    if (IsLogLevelEnabled(1)) {
      LogLine(1, "ExecuteMidiMapImportDialog", static_cast<uint32_t>(__LINE__)).stream()
          << "[DIAG] WebRequestError request=" << op << " message=" << e.what() << '\n';
    }
    // An exception can also arrive after the window has gone, so the session is tested before the
    // page is answered.
    if (SessionCurrent(session)) FileError(webView, op, "exception", project);
  }
}

// Routes one request by its type. True means the type belongs here, even if it was refused; false
// tells the caller that it was not handled. Numbers that may be missing are given defaults here
// which the handlers recognise as absent.
bool ExecuteMidiMapWebRequest(const WebViewPtr& webView, GtkWidget* /*window*/, const std::string& type,
                              const json& msg) {
  platform::WebView* view = webView.get();
  // No action has a name that long: refused before anything reads it, and not repeated back.
  if (NamesAMapping(type) && MappingNameTooLong(msg)) {
    SendMidiMapErrorReply(view, type, "controlName too long", {}, std::nullopt);
    return true;
  }
  RequestMembers members(msg);
  if (type == "midiMap:capture") {
    ExecuteMidiMapCaptureRequest(view, msg);
  } else if (type == "midiMap:cancelCapture") {
    ExecuteMidiMapCancelCaptureRequest(view, msg);
  } else if (type == "midiMap:delete") {
    ExecuteMidiMapDeleteRequest(view, msg);
  } else if (type == "midiMap:getGlobal") {
    SendMidiMapListReply(view, type, "midiMapGlobalList", true, false, false);
  } else if (type == "midiMap:getAll") {
    SendMidiMapListReply(view, type, "midiMapAllList", false, true, true);
  } else if (type == "midiMap:clearAll") {
    ExecuteMidiMapClearRequest(view, type, false, false);
  } else if (type == "midiMap:learnCcButton") {
    ExecuteMidiMapLearnCcButtonRequest(view, msg);
  } else if (type == "midiMap:updateInput") {
    ExecuteMidiMapUpdateInputRequest(view, msg);
  } else if (type == "midiMap:updateCcValues") {
    ExecuteMidiMapUpdateCcValuesRequest(view, msg);
  } else if (type == "midiMap:updateGesture") {
    ExecuteMidiMapUpdateGestureRequest(view, msg);
  } else if (type == "midiPedal:subscribe") {
    const bool enabled = members.boolean("enabled", false);
    // The flag is stored whether or not a Song exists, and passed on to the Song when there is
    // one. No reply is sent from here.
    MidiPedalSubscribed.store(enabled ? 1 : 0, std::memory_order_release);
    if (Song* song = GetRuntimeSong()) song->set_midi_pedal_subscribed(enabled);
  } else if (type == "midiMap:updateTrack") {
    ExecuteMidiMapUpdateTrackRequest(view, members.string("controlName"),
                                     members.int32("parentTrackIndex", kMissingIndex, IntegerForm::kInteger),
                                     members.int32("visibleTrackNumber", -1, IntegerForm::kInteger));
  } else if (type == "midiMap:update") {
    ExecuteMidiMapUpdateRequest(view, members.string("controlName"),
                                members.int32("parentTrackIndex", kMissingIndex, IntegerForm::kInteger),
                                members.int32("note", -1, IntegerForm::kInteger),
                                members.int32("channel", -1, IntegerForm::kInteger));
  } else if (type == "midiMap:add") {
    int32_t parentTrackIndex = members.int32("parentTrackIndex", kMissingIndex, IntegerForm::kInteger);
    // A "trackId" takes precedence over "parentTrackIndex". It must resolve to a track that isn't
    // a return track and has a visible number, so an id that fails is refused and the index isn't
    // tried instead.
    if (FindMember(msg, "trackId") != nullptr) {
      RequestTrackRef ref;
      Song* song = GetRuntimeSong();
      if (!ResolveRequestTrack(song, msg, ref) || ref.isReturnTrack ||
          song->get_visible_track_number(ref.trackIndex) < 1) {
        SendMidiMapErrorReply(view, type, "ordinary track not found", {}, std::nullopt);
        return true;
      }
      parentTrackIndex = ref.trackIndex;
    }
    // Optional members get defaults that describe a plain momentary note. The note and channel
    // have none: their -1 fails the range check, so both must be sent.
    ExecuteMidiMapAddRequest(view, members.string("controlName"), members.string("ctrlType", "momentary"),
                             members.string("msgType", "std"), members.string("messageKind", "note"),
                             members.string("gesture", "legacy"), parentTrackIndex,
                             members.int32("note", -1, IntegerForm::kInteger),
                             members.int32("channel", -1, IntegerForm::kInteger));
  } else if (type == "midiMap:exportAll" || type == "midiMap:importAll" || type == "midiMap:exportGlobal" ||
             type == "midiMap:importGlobal") {
    // Takes the WebViewPtr and not the raw pointer used by the other branches, because the work
    // runs after this function has returned.
    ScheduleFileRequest(webView, type);
  } else if (type == "midiMap:clearGlobal") {
    ExecuteMidiMapClearRequest(view, type, true, true);
  } else if (type == "midiMap:updateGlobal") {
    ExecuteMidiMapUpdateGlobalRequest(view, members.string("controlName"), members.int32("note", -1, IntegerForm::kInteger),
                                      members.int32("channel", -1, IntegerForm::kInteger));
  } else {
    return false;
  }
  return true;
}

}  // namespace tw
