/*
 * Checks the page's requests to add, delete, duplicate, move, convert and select tracks against
 * the open Song and posts the matching core command. The track list is read under structureMutex,
 * in short scopes that end before the reply is sent, so ids, positions and pointers taken there
 * may be out of date when the command runs. For that reason commands carry ids, a session
 * generation or a source checked by serial, and positions in replies are predictions. Tracks,
 * cells and list room are built on this thread before posting, and a failed build is answered
 * without queuing anything. Each request ends in one ack.
 */
#include "ui/requests/track_structure_requests.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "bus/core_command.h"
#include "core/commands/track_duplicate.h"
#include "core/commands/track_duplicate_plugins.h"
#include "core/commands/track_structure_support.h"
#include "core/history/session_history_action.h"
#include "core/history/session_history_operations.h"
#include "runtime/log.h"
#include "runtime/preferences.h"
#include "records/session_modes.h"
#include "runtime/runtime_context.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/project_request_helpers.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/track_preparation.h"
#include "ui/requests/track_request_frame.h"

namespace tw {
namespace {

using nlohmann::json;

// A position after another one, without passing the int range.
int32_t PositionAfter(int32_t index) {
  // Gives 5 for 4, but leaves the largest int where it is, because adding one to it would be
  // signed overflow.
  return index == std::numeric_limits<int32_t>::max() ? index : index + 1;
}

// What a batch delete resolved under the Song lock.
struct DeleteBatch {
  std::vector<std::pair<size_t, int32_t>> targets;  // (list position, id)
  std::set<int32_t> accepted;
  std::vector<std::pair<int32_t, Track*>> tracks;
  json skipped = json::array();

  // Files one element: accepted once per id, skipped (as sent) when it names no track or a
  // Return track. Caller holds the Song lock.
  void add(Song& song, int32_t id, const json& element) {
    if (id < 0) {
      skipped.push_back(element);
      return;
    }
    for (size_t i = 0; i < song.tracks.size(); ++i) {
      Track* t = song.tracks[i];
      if (t == nullptr || t->id != id) continue;
      // The type is atomic and read on its own; the lock protects the list, not this value.
      if (t->type.load(std::memory_order_relaxed) == TrackType::kReturn) {
        skipped.push_back(element);
      } else if (accepted.insert(id).second) {
        targets.emplace_back(i, id);
        tracks.emplace_back(id, t);
      }
      return;
    }
    skipped.push_back(element);
  }
};

// The id of the list entry at that position; -1 past the end or for an empty entry. Caller holds
// the Song lock.
int32_t TrackIdAtIndex(Song& song, int32_t index) {
  // The negative case is settled first, so the cast to size_t cannot wrap.
  if (index < 0 || static_cast<size_t>(index) >= song.tracks.size()) return -1;
  Track* t = song.tracks[static_cast<size_t>(index)];
  return t != nullptr ? t->id : -1;
}

// The id itself when an entry has it; else -1. Caller holds the Song lock.
int32_t ValidateInternalTrackId(Song& song, int32_t id) {
  if (id < 0) return -1;
  for (Track* t : song.tracks) {
    if (t != nullptr && t->id == id) return id;
  }
  return -1;
}

// An explicit null counts as a member that was not sent, which decides both which targets a delete
// compares and which error it reports.
bool IsPresentNotNull(const json& request, const char* name) {
  const json* field = FindMember(request, name);
  return field != nullptr && !field->is_null();
}

// Deletes the tracks of "trackIds" and "internalTrackIds" with one command. Elements that name no
// deletable track do not fail the request; they are listed in the reply, and only a batch without
// a single target is refused.
void DeleteBatchOfTracks(platform::WebView* webView, const json& request, Song& song) {
  constexpr const char* kOp = "deleteTrack";
  const json* trackIdsField = FindMember(request, "trackIds");
  const json* internalField = FindMember(request, "internalTrackIds");
  // The caller guarantees that one of the two members is an array; the other may be missing or of
  // another type and then counts as empty.
  const json trackIds = trackIdsField != nullptr && trackIdsField->is_array() ? *trackIdsField : json::array();
  const json internalIds = internalField != nullptr && internalField->is_array() ? *internalField : json::array();
  DeleteBatch batch;
  {
    // One lock spans both arrays, so all positions in `targets` refer to the same state of the
    // list.
    std::lock_guard lock(song.structureMutex);
    for (const json& element : internalIds) {
      // Unsigned is tested first because is_number_integer is true for it as well, and a value
      // above the int64_t range would otherwise be read as negative. 5000000000 saturates to
      // 2147483647.
      if (element.is_number_unsigned()) {
        batch.add(song, SaturateToInt32(element.get<uint64_t>()), element);
      } else if (element.is_number_integer()) {
        batch.add(song, SaturateToInt32(element.get<int64_t>()), element);
      } else {
        // Fractions, strings and nulls are no internal ids; they are reported as skipped exactly
        // as sent.
        batch.skipped.push_back(element);
      }
    }
    for (const json& element : trackIds) {
      // Wrapping the element lets a list entry be parsed by the same rules as a lone "trackId".
      batch.add(song, ParseTrackIdField(&song, json{{"trackId", element}}, "trackId"), element);
    }
  }
  // Highest position first, so that removing in this order does not shift an entry still to be
  // removed: of positions 1 and 3, taking out 3 leaves 1 where it was.
  std::sort(batch.targets.begin(), batch.targets.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  json resolved = json::array();
  json order = json::array();
  auto references = std::make_unique<std::vector<Track*>>();
  for (const auto& [position, id] : batch.targets) {
    resolved.push_back(id);
    order.push_back({{"trackIndex", position}, {"trackId", id}});
    // Brings the pointers into the sorted order. The lock is already released, so they are only
    // copied here and must not be dereferenced.
    for (const auto& [acceptedId, track] : batch.tracks) {
      if (acceptedId == id) references->push_back(track);
    }
  }
  TW_LOG(1, 1) << "[DIAG] TrackDeleteBatch request trackIds=" << trackIds.dump() << " internalTrackIds="
               << internalIds.dump() << " resolved=" << resolved.dump() << " deleteOrder=" << order.dump()
               << " skipped=" << batch.skipped.dump() << '\n';
  json reply = {{"batch", true}, {"trackIds", trackIds}, {"internalTrackIds", internalIds}};
  if (batch.targets.empty()) {
    reply.update({{"ok", false}, {"accepted", false}, {"error", "noValidBatchTargets"}, {"skippedTrackIds", batch.skipped}});
    return PostWebAckReply(webView, kOp, std::move(reply));
  }
  // Taken before release() below, after which `references` is null; the room and the reply both
  // need the number.
  const size_t count = references->size();
  cmd::TrackDelete payload;
  // A batch names no single track: -1 stands in the id and the vector holds the targets. release()
  // hands that vector to the payload.
  payload.trackId = -1;
  payload.batch.ptr = references.release();
  // The batch holds bare pointers, so it also carries the generation of the session they were read
  // from. The single delete needs none, since it goes by id.
  payload.sessionGeneration = song.projectSessionGeneration.load();
  payload.room = PrepareTrackDeleteRoom(song, count);
  reply["resolvedTrackIds"] = resolved;
  if (PostToCore(CoreCommand(payload))) {
    // "applied" stays false because the ack is sent when the command is queued, not when the core
    // has run it.
    reply.update({{"ok", true}, {"accepted", true}, {"applied", false}, {"queuedCount", count}});
    if (!batch.skipped.empty()) reply["skippedTrackIds"] = batch.skipped;
  } else {
    reply.update({{"accepted", false}, {"queuedCount", 0u}, {"skippedTrackIds", batch.skipped}});
    MarkQueueRefused(reply);
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

// The selection's current position for the step requests: the track the page's selection
// requests select while the core has not run them all, else the Song's selected track when it
// is in the list, else the first flagged entry; -1 when none. Caller holds the Song lock.
int CurrentSelectionPosition(Song& song) {
  // Lets quick presses add up. With position 2 selected, one "next" asks for 3; a second press
  // arriving before the core has run the first starts from 3 and asks for 4.
  const int32_t pending = song.selectionPresses.base([] { return int32_t{-1}; });
  if (pending >= 0) {
    // When the pending id is no longer in the list, the search falls through to the Song's own
    // selection.
    for (size_t i = 0; i < song.tracks.size(); ++i) {
      if (song.tracks[i] != nullptr && song.tracks[i]->id == pending) return static_cast<int>(i);
    }
  }
  Track* selected = song.get_selected_track();
  if (selected != nullptr) {
    // The selected pointer is only compared with the entries, not dereferenced, and counts only if
    // the list still holds it.
    const auto it = std::find(song.tracks.begin(), song.tracks.end(), selected);
    if (it != song.tracks.end()) return static_cast<int>(it - song.tracks.begin());
  }
  for (size_t i = 0; i < song.tracks.size(); ++i) {
    if (song.tracks[i] != nullptr && song.tracks[i]->selected) return static_cast<int>(i);
  }
  return -1;
}

// Moves the selection one selectable track forward or back, skipping empty entries and Returns. It
// does not wrap around at either end.
void StepSelection(platform::WebView* webView, bool next) {
  const char* op = next ? "selectNextTrack" : "selectPrevTrack";
  Song* song = GetRuntimeSong();
  if (song == nullptr) {
    json reply = Refusal("songNotAvailable");
    reply["selectedTrackId"] = "";
    return PostWebAckReply(webView, op, std::move(reply));
  }
  const char* error = nullptr;
  std::string position;
  int32_t targetId = -1;
  {
    // The target and its formatted position are worked out under one lock, so they belong
    // together; the scope ends before a reply is posted.
    std::lock_guard lock(song->structureMutex);
    const int current = CurrentSelectionPosition(*song);
    if (current < 0) {
      error = "noTrackSelection";
    } else {
      const int step = next ? 1 : -1;
      // The index is a signed int because stepping back ends at -1. From position 0, "previous"
      // starts at -1, the body does not run, and `targetId` stays -1.
      for (int i = current + step; i >= 0 && i < static_cast<int>(song->tracks.size()); i += step) {
        Track* t = song->tracks[static_cast<size_t>(i)];
        if (t == nullptr || t->type.load(std::memory_order_relaxed) == TrackType::kReturn) continue;
        targetId = t->id;
        position = FormatTrackPositionForUi(static_cast<size_t>(i));
        break;
      }
      if (targetId < 0) {
        error = next ? "noNextTrack" : "noPreviousTrack";
        // At either end the reply names the position where the selection remains, so the page has
        // something to show with the refusal.
        position = FormatTrackPositionForUi(static_cast<size_t>(current));
      }
    }
  }
  if (error != nullptr) {
    json reply = Refusal(error);
    reply["selectedTrackId"] = position;
    return PostWebAckReply(webView, op, std::move(reply));
  }
  QueueSelectTrackAndReply(webView, op, targetId, position,
                           next ? SelectionMove::kStepNext : SelectionMove::kStepPrevious);
}

}  // namespace

void ExecuteAddTrackRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "addTrack";
  RequestMembers members(request);
  // A mode no launch rule knows would build a track that cannot be played: the modes are 0..3.
  const int32_t mode = std::clamp(members.int32("quantizeMode", 0, IntegerForm::kInteger), 0, 3);
  const bool recordMonitor = members.boolean("isRecordMonitor", false);
  const int32_t contentType = members.int32("contentType", 0, IntegerForm::kInteger);
  const int32_t insertAfter = members.int32("insertAfterIndex", -1, IntegerForm::kInteger);
  const int32_t insertIndex = members.int32("insertIndex", -1, IntegerForm::kInteger);
  // Record monitor takes precedence over the content type: a request with both gets a
  // record-monitor track. Content types other than 1 give kind 0.
  const int32_t kind = recordMonitor ? TrackType::kRecordMonitor : contentType == 1 ? TrackType::kMidi : 0;
  // "insertIndex" wins over "insertAfterIndex". With only "insertAfterIndex" 2 the position is 3;
  // with neither it is -1, meaning that no place was asked for.
  const int32_t position = insertIndex >= 0 ? insertIndex : insertAfter >= 0 ? PositionAfter(insertAfter) : -1;
  // The reply starts out as a refusal, so an early exit has only to add its error, and the flags
  // turn true only once the command is queued.
  json reply = {{"ok", false},          {"accepted", false},   {"applied", false},   {"publishPending", false},
                {"trackId", EchoMember(request, "trackId", "t-1")}, {"trackIdInt", -1}, {"quantizeMode", mode},
                {"insertIndex", position}};
  // Moves the reply away, so each caller must return right after it.
  auto refuse = [&](const char* error) {
    reply["error"] = error;
    PostWebAckReply(webView, kOp, std::move(reply));
  };
  if (members.malformed()) return refuse("invalidRequest");
  Song* song = GetRuntimeSong();
  if (song == nullptr) return refuse("songNotAvailable");
  int32_t sceneCount = 0;
  int32_t proposedId = 0;
  int32_t place = -1;
  {
    // Scene count, free id and place are read under one lock and describe the same list. It is
    // released before the track is built, which makes all three proposals from then on.
    std::lock_guard lock(song->structureMutex);
    sceneCount = song->sceneCount;
    proposedId = NextFreeTrackId(*song);
    place = song->place_for_new_track(position);
  }
  reply["trackIdInt"] = proposedId;
  // The place the core gives the track (always before the Returns), not merely the one asked.
  reply["insertIndex"] = place;
  std::shared_ptr<ui_cmd::PreparedTrackPayload> prepared;
  int64_t prepareUs = 0;
  // Building the track can throw. It is caught here, before a command exists, so a failure leaves
  // the session untouched.
  try {
    prepared = PrepareTrackOffCore(proposedId, sceneCount, mode, prepareUs, song);
    // A MIDI track's cells are made here too: the core only links the track.
    if (kind == TrackType::kMidi && !recordMonitor) PrepareNewMidiTrackCells(*prepared->track);
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] TrackPrepareOffCore failed source=spa trackId=" << proposedId << " qmode=" << mode
                 << " scenes=" << sceneCount << " message=" << error.what() << '\n';
    return refuse("trackPreparationFailed");
  }
  TW_LOG(1, 1) << "[DIAG] TrackPrepareOffCore source=spa trackId=" << proposedId << " qmode=" << mode
               << " scenes=" << sceneCount << " prepareUs=" << prepareUs << '\n';
  cmd::TrackAdd add;
  add.trackId = proposedId;
  add.quantizeMode = mode;
  add.isRecordMonitor = recordMonitor;
  add.trackType = kind;
  // The position that was asked for, not `place`: the list may change before the command runs, so
  // `place` serves the reply only.
  add.insertIndex = position;
  // The stored preference is clamped to 0..2, the same range that "setTrackMonitorStyle" accepts.
  add.monitorStyle = std::clamp(GetPreferencesSnapshot().defaultTrackMonitorStyle, 0, 2);
  // Moves the prepared track into the command; `prepared` is empty from here on.
  add.prepared = decltype(add.prepared)::make(std::move(prepared));
  add.room = PrepareTrackAddRoom(*song);
  if (!PostToCore(CoreCommand(add))) {
    // "ok" and "accepted" are still false from the start of the handler, so only the reason is
    // added.
    reply["error"] = "queueUnavailableOrFull";
    AttachUiBusStats(reply);
  } else {
    reply.update({{"ok", true}, {"accepted", true}, {"publishPending", true}});
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteDeleteTrackRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "deleteTrack";
  int32_t index = -1;
  const bool indexGiven = IsPresentNotNull(request, "trackIndex");
  // A null index may fail to read as a number, but it counts as not given; only an index that is
  // present, not null and of a wrong type is malformed.
  const bool indexReadable =
      ReadInt32Member(request, "trackIndex", IntegerForm::kNumberOrBoolean, index) != MemberRead::kWrongType ||
      !indexGiven;
  const int32_t parsed = ParseTrackIdField(request, "trackId");
  const bool idGiven = IsPresentNotNull(request, "trackId");
  json reply = {{"trackId", TrackIdEcho(request)}, {"trackIndex", index}};
  Song* song = GetRuntimeSong();
  if (song == nullptr) {
    reply.update(Refusal("songNotAvailable"));
    return PostWebAckReply(webView, kOp, std::move(reply));
  }
  const json* trackIds = FindMember(request, "trackIds");
  const json* internalIds = FindMember(request, "internalTrackIds");
  // A single array is enough to make this a batch. "trackId" and "trackIndex" are then ignored,
  // which is why the unreadable index is refused only after this test.
  if ((trackIds != nullptr && trackIds->is_array()) || (internalIds != nullptr && internalIds->is_array())) {
    return DeleteBatchOfTracks(webView, request, *song);
  }
  if (!indexReadable) {
    reply.update(Refusal("invalidRequest"));
    return PostWebAckReply(webView, kOp, std::move(reply));
  }
  int32_t fromId = -1;
  int32_t fromIndex = -1;
  {
    // Both ways of naming the track are looked up under the same lock; otherwise a change in
    // between could make a matching pair look different.
    std::lock_guard lock(song->structureMutex);
    if (idGiven) fromId = ValidateInternalTrackId(*song, parsed);
    if (indexGiven) fromIndex = TrackIdAtIndex(*song, index);
  }
  int32_t target = -1;
  if (idGiven && indexGiven) {
    // When both are given they must name the same track. "trackId" 7 with "trackIndex" 2, where
    // position 2 holds track 9, gives no target. The test for `fromId >= 0` keeps two failed
    // lookups, both -1, from passing as a match.
    target = fromId >= 0 && fromId == fromIndex ? fromId : -1;
  } else if (idGiven) {
    target = fromId;
  } else if (indexGiven) {
    target = fromIndex;
  }
  if (target < 0) {
    // With both members given the error is the mismatch, even if neither was found; the resolved
    // ids added below show which lookup gave what.
    const char* error = idGiven && indexGiven ? "trackTargetMismatch"
                        : idGiven || indexGiven ? "trackNotFound"
                                                : "missingTrackTarget";
    reply.update(Refusal(error));
    if (idGiven) reply["resolvedTrackIdFromTrackId"] = fromId;
    if (indexGiven) reply["resolvedTrackIdFromTrackIndex"] = fromIndex;
    return PostWebAckReply(webView, kOp, std::move(reply));
  }
  reply["resolvedTrackId"] = target;
  // A single delete names its track by id; the core looks it up when it runs.
  cmd::TrackDelete payload;
  payload.trackId = target;
  // Room for the removal of one track, where the batch asks for as many as it resolved.
  payload.room = PrepareTrackDeleteRoom(*song, 1);
  if (PostToCore(CoreCommand(payload))) {
    reply["ok"] = true;
  } else {
    MarkQueueRefused(reply);
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteDuplicateTrackRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "duplicateTrack";
  const int32_t id = ParseTrackIdField(request, "trackId");
  RequestMembers members(request);
  const int32_t insertIndex = members.int32("insertIndex", -1, IntegerForm::kInteger);
  json reply = {{"trackId", TrackIdEcho(request)}};
  const char* error = nullptr;
  int32_t place = -1;
  Song* song = nullptr;
  Track* source = nullptr;
  uint64_t sourceSerial = 0;
  int32_t sceneCount = 0;
  int32_t mode = 0;
  // The checks run from cheap to costly and stop at the first that fails. GetRuntimeSong is called
  // in the condition itself, so `song` stays null when an earlier check refused.
  if (members.malformed()) {
    error = "invalidRequest";
  } else if (id < 0) {
    error = "invalidTrackId";
  } else if (song = GetRuntimeSong(); song == nullptr) {
    error = "songNotAvailable";
  } else {
    std::lock_guard lock(song->structureMutex);
    source = song->get_track_by_id(id);
    if (source == nullptr) {
      error = "trackNotFound";
    } else if (source->is_return_track()) {
      // The core keeps the Returns as they are (a copy of one could not be undone): said here,
      // before anything is queued, instead of an "ok" for a copy that never comes.
      error = "returnTrackCannotBeDuplicated";
    } else {
      // The place the core gives the copy, by the rule of an added track: never behind the
      // Returns, whatever place was asked or wherever the source stands.
      const auto at = std::find(song->tracks.begin(), song->tracks.end(), source);
      // Without a requested place the copy goes right behind its source: a source at 2 asks for 3,
      // which place_for_new_track then keeps ahead of the Returns.
      place = song->place_for_new_track(insertIndex >= 0 ? insertIndex
                                                         : static_cast<int32_t>(at - song->tracks.begin()) + 1);
      sceneCount = song->sceneCount;
      mode = source->quantizeMode;
      // Kept with the pointer because the lock is about to be released: an address alone could not
      // tell this track from a later one created in the same memory.
      sourceSerial = source->instanceSerial;
    }
  }
  cmd::TrackDuplicate duplicate;
  duplicate.srcTrackId = id;
  // The requested index is sent as it came, -1 included; `place` goes only into the reply and the
  // making of the plug-ins.
  duplicate.insertPosition = insertIndex;
  if (error == nullptr) {
    // The copy's cells with copies of the source's layers, buffers, routing, name and plug-ins
    // are built here; the core only reads the source's values a track keeps once and links the
    // copy in, or refuses it when the source's cells changed meanwhile.
    try {
      int64_t prepareUs = 0;
      // Runs without the lock, so the source may leave the list meanwhile. No id is proposed for
      // the copy, unlike for an added track: it is built with -1.
      std::shared_ptr<ui_cmd::PreparedTrackPayload> copy = PrepareTrackOffCore(-1, sceneCount, mode, prepareUs, song);
      DuplicatePluginSources plugins;
      {
        // Under the lock: the source is alive while it is in the list.
        std::lock_guard lock(song->structureMutex);
        // Must be checked again before `source` is dereferenced. If the track is gone, nothing is
        // read from it and `plugins` stays empty.
        if (ListedSource(*song, source, sourceSerial)) {
          CopyTrackRoutingForDuplicate(*source, *copy->track);
          plugins = TakeDuplicatePluginSources(*source);
        }
      }
      // Outside the lock: the plug-ins are created and take their state in their own time. The
      // copy takes the place it is given as its id.
      MakeDuplicatePlugins(plugins, *copy->track, place);
      auto kit = std::make_unique<TrackCopyKit>();
      ErasedBox room = PrepareTrackAddRoom(*song);
      if (TrackListKit* list = room.as<TrackListKit>()) {
        // The command has one field for room, so the list room is moved into the kit that also
        // takes the cells. `list` points into `room` and must not be used after the reset.
        kit->room = std::move(*list);
        room.reset();
        // Last, so that the cells are read as close to the link as the request can.
        BuildTrackCopyCells(*song, source, sourceSerial, *copy->track, *kit);
        // The box takes over the kit, and with it both the cells and the list room.
        duplicate.room = ErasedBox::own(kit.release());
      }
      // Comes last because it moves `copy` away, which the steps above still fill through
      // copy->track.
      duplicate.prepared = decltype(duplicate.prepared)::make(std::move(copy));
    } catch (const std::exception& failure) {
      TW_LOG(1, 1) << "[DIAG] TrackPrepareOffCore failed source=duplicate trackId=" << id
                   << " message=" << failure.what() << '\n';
      // This command will not be posted, so whatever it already owns, such as the kit, has to be
      // released here.
      ReleaseCoreCommandPayload(duplicate);
      error = "trackPreparationFailed";
    }
  }
  // Refusals from the checks and from the preparation meet here; in both cases nothing has been
  // queued.
  if (error != nullptr) {
    reply.update(Refusal(error));
  } else if (!PostToCore(CoreCommand(duplicate))) {
    MarkQueueRefused(reply);
  } else {
    reply.update({{"ok", true}, {"insertIndex", place}});
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

namespace {

// Room for a move's note of the track names it may renumber, so that the core copies them
// without allocating.
ErasedBox TrackNamesRoom(Song& song) {
  return ErasedBox::own(new std::vector<TrackNameNote>(MakeTrackNamesRoom(song)));
}

}  // namespace

void ExecuteReorderTracksRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "reorderTracks";
  RequestMembers members(request);
  const int32_t from = members.int32("fromIndex", -1, IntegerForm::kInteger);
  const int32_t to = members.int32("toIndex", -1, IntegerForm::kInteger);
  json reply = {{"fromIndex", from}, {"toIndex", to}};
  const char* error = nullptr;
  // A malformed request does not fetch the Song, so a null here can mean either case; the test
  // below keeps the two errors apart.
  Song* song = members.malformed() ? nullptr : GetRuntimeSong();
  if (members.malformed()) {
    error = "invalidRequest";
  } else if (song == nullptr) {
    error = "songNotAvailable";
  } else {
    size_t entries = 0;
    {
      std::lock_guard lock(song->structureMutex);
      // Counts all entries of the list, Returns and empty ones included, because the indexes are
      // list positions.
      entries = song->tracks.size();
    }
    // With four entries the valid positions are 0 to 3, so a move from 1 to 4 is refused. So is a
    // move onto itself, which would change nothing.
    if (entries <= 1 || from < 0 || to < 0 || static_cast<size_t>(from) >= entries ||
        static_cast<size_t>(to) >= entries || from == to) {
      error = "invalidTrackIndexes";
    }
  }
  if (error != nullptr) {
    // The names room is built only on this branch, where no error means that `song` is not null.
    reply.update(Refusal(error));
  } else if (!PostToCore(CoreCommand(cmd::TrackReorder{from, to, TrackNamesRoom(*song)}))) {
    MarkQueueRefused(reply);
  } else {
    reply["ok"] = true;
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteConvertTrackToQModeMultiRequest(platform::WebView* webView, const json& request) {
  const int32_t id = ParseTrackIdField(request, "trackId");
  RequestMembers members(request);
  // A missing "qMode" means 2, and values outside the range are clamped, so 9 becomes 3 and is not
  // refused.
  const int32_t mode = std::clamp(members.int32("qMode", 2, IntegerForm::kInteger), 0, 3);
  // Two request names lead here. The ack must go out under the one the page used; any other type
  // falls back to the conversion's name.
  const char* op = members.string("type") == "setTrackQuantizeMode" ? "setTrackQuantizeMode" : "convertTrackToQModeMulti";
  json reply = {{"trackId", TrackIdEcho(request)}, {"qMode", mode}};
  // Refusals made before the track was read repeat the mode asked for; later ones pass the track's
  // current mode, so the page can show what is still in force.
  auto refuse = [&](const char* error, int32_t shownMode) {
    reply.update(Refusal(error));
    reply["qMode"] = shownMode;
    PostWebAckReply(webView, op, std::move(reply));
  };
  if (members.malformed()) return refuse("invalidRequest", mode);
  if (id < 0) return refuse("invalidTrackId", mode);
  Song* song = GetRuntimeSong();
  if (song == nullptr) return refuse("songNotAvailable", mode);
  int kind = 0;
  int32_t current = 0;
  int32_t scenes = 0;
  uint64_t capacity = 0;
  // The values are copied inside the callback, so no pointer to the track is kept once the call
  // returns.
  const bool found = ReadTrackById(song, id, [&](Track& t) {
    kind = t.type.load(std::memory_order_relaxed);
    current = t.quantizeMode;
    scenes = static_cast<int32_t>(t.scenes.size());
    capacity = t.layerPoolSize;
  });
  if (!found) return refuse("trackNotFound", mode);
  if (kind == TrackType::kReturn) return refuse("returnTrackHasNoQMode", current);
  // Answered as a success with nothing posted, which also avoids building a pool for no change.
  if (mode == current) {
    reply.update({{"ok", true}, {"unchanged", true}});
    return PostWebAckReply(webView, op, std::move(reply));
  }
  // Larger layer pools are built here: the core only moves the donor's layers into the cells.
  const uint64_t desired = Track::layer_pool_size_for_mode(mode);
  std::shared_ptr<ui_cmd::PreparedTrackPayload> donor;
  // Only growth needs a donor. A track whose pool already holds 8 layers, changing to a mode that
  // wants 2, is posted with the mode alone.
  if (capacity < desired) {
    int64_t prepareUs = 0;
    try {
      donor = PrepareTrackOffCore(id, scenes, mode, prepareUs);
    } catch (const std::exception& error) {
      TW_LOG(1, 1) << "[DIAG] TrackQModePrepareOffCore failed trackId=" << id << " from=" << current << " to=" << mode
                   << " currentPool=" << capacity << " desiredPool=" << desired << " message=" << error.what() << '\n';
      return refuse("qModePoolPreparationFailed", current);
    }
    TW_LOG(1, 1) << "[DIAG] TrackQModePrepareOffCore trackId=" << id << " from=" << current << " to=" << mode
                 << " currentPool=" << capacity << " desiredPool=" << desired << " prepareUs=" << prepareUs << '\n';
  }
  // Must be read before the move below, which leaves `donor` null and would make the reply say
  // that nothing was prepared.
  const bool growth = donor != nullptr;
  cmd::TrackSetQuantizeMode change;
  change.trackId = id;
  change.mode = mode;
  if (donor) change.prepared = decltype(change.prepared)::make(std::move(donor));
  if (!PostToCore(CoreCommand(change))) {
    // The change was not queued, so the reply goes back from the requested mode to the current
    // one.
    reply["qMode"] = current;
    MarkQueueRefused(reply);
  } else {
    reply.update({{"ok", true}, {"accepted", true}, {"previousQMode", current}, {"poolGrowthPrepared", growth}});
  }
  PostWebAckReply(webView, op, std::move(reply));
}

void ExecuteConvertMidiTrackToAudioRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "convertMidiTrackToAudio";
  json reply = {{"trackId", TrackIdEcho(request)}};
  TW_LOG(3, 1) << "[HOST] RX convertMidiTrackToAudio trackId=" << ParseTrackIdField(request, "trackId") << '\n';
  Song* song = GetRuntimeSong();
  const char* error = nullptr;
  int32_t id = -1;
  if (TrackIndexMalformed(request)) {
    error = "invalidRequest";
  } else if (song == nullptr) {
    error = "songNotAvailable";
  } else if ((id = ResolveRequestTrackId(song, request)) < 0) {
    error = "trackNotFound";
  }
  if (error != nullptr) {
    reply.update(Refusal(error));
  } else if (!PostToCore(CoreCommand(cmd::ConvertMidiTrackToAudio{id}))) {
    MarkQueueRefused(reply);
  } else {
    // Sent only after the conversion was queued, so that the refresh does not run ahead of it.
    PostTrackStateRefresh(id);
    reply["ok"] = true;
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteSelectTrackRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "selectTrack";
  // Refusals repeat the id as the page sent it, while an accepted request answers with the track's
  // position as formatted from the Song.
  const json echo = TrackIdEcho(request);
  auto refuse = [&](const char* error) {
    json reply = Refusal(error);
    reply["selectedTrackId"] = echo;
    PostWebAckReply(webView, kOp, std::move(reply));
  };
  Song* song = GetRuntimeSong();
  if (song == nullptr) return refuse("songNotAvailable");
  if (TrackIndexMalformed(request)) return refuse("invalidRequest");
  const int32_t id = ResolveRequestTrackId(song, request);
  if (id < 0) return refuse("trackNotFound");
  QueueSelectTrackAndReply(webView, kOp, id, FormatTrackIdForUi(song, id));
}

void ExecuteSelectNextTrackRequest(platform::WebView* webView) { StepSelection(webView, true); }

void ExecuteSelectPrevTrackRequest(platform::WebView* webView) { StepSelection(webView, false); }

// Answers from the present selection and posts nothing to the core.
void ExecuteGetSelectedTrackRequest(platform::WebView* webView) {
  PostWebAckReply(webView, "getSelectedTrack", {{"selectedTrackId", GetSelectedTrackUiId()}});
}

}  // namespace tw
