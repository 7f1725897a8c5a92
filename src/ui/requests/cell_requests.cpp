/*
 * Turns the page's requests on a grid cell into commands for the core. Each handler reads its
 * members through RequestMembers and builds the echo payload before it tests malformed(), so that
 * a refusal carries the ids too. The checks then run against the open Song, and the command goes
 * through PostToCore. A request gets one reply, either from Refuse or from AnswerPost. "ok" true
 * means that the command was queued, not that the cell has changed: the Song may differ again by
 * the time the core takes the command.
 */
#include "ui/requests/cell_requests.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/commands/session_edit_kits.h"
#include "records/session_modes.h"
#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/track_request_frame.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

using nlohmann::json;

// What the lookup of a cell's track found, read under the Song's lock.
struct CellTrack {
  // The other two fields mean something only while this is true; a failed lookup leaves both at 0.
  bool found = false;
  size_t cellCount = 0;
  int32_t kind = 0;
};

// Copies what the checks need while the lock is held, so that no Track pointer leaves this
// function and replies are posted without the lock. The result is a snapshot: the track can change
// or go before the command is handled. A null Song or a negative id returns "not found" without
// locking.
CellTrack LookUpCellTrack(Song* song, int trackId) {
  CellTrack out;
  if (song == nullptr || trackId < 0) return out;
  std::lock_guard lock(song->structureMutex);
  if (Track* track = song->get_track_by_id(trackId)) {
    out.found = true;
    out.cellCount = track->scenes.size();
    out.kind = track->type.load();
  }
  return out;
}

// The first failing check of a cell request's ids, Song and track, in the order the page relies
// on; null when all pass.
const char* CheckCell(int trackId, int sceneIndex, Song* song, const CellTrack& track) {
  // The ids and the Song come before track.found, because LookUpCellTrack reports "not found" for
  // a negative id and a null Song as well. Tested later, they would all be answered
  // "trackNotFound".
  if (trackId < 0) return "invalidTrackId";
  if (sceneIndex < 0) return "invalidSceneId";
  if (song == nullptr) return "songNotAvailable";
  if (!track.found) return "trackNotFound";
  // The cast relies on the negative test above. With 8 cells, index 7 passes and index 8 is
  // refused.
  if (static_cast<size_t>(sceneIndex) >= track.cellCount) return "sceneNotFound";
  return nullptr;
}

// A monotonic clock, so changes of the system time do not disturb it. Its zero point is arbitrary:
// compare the value only with other readings of the same clock, not with the page's "t0Ms".
int64_t SteadyClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The page's own stamp, echoed as sent: 0 when absent or not a number.
json TimeStampEcho(const json& request) {
  const json* t0 = FindMember(request, "t0Ms");
  return t0 != nullptr && t0->is_number() ? *t0 : json(0);
}

// Takes the payload by value, so callers move theirs in and must not use it afterwards. It returns
// void, which lets a handler refuse and leave in one return statement.
void Refuse(platform::WebView* webView, const char* op, json payload, const char* error) {
  payload["ok"] = false;
  payload["error"] = error;
  PostWebAckReply(webView, op, std::move(payload));
}

// Answers a posted command: "ok" true, or the bus refusal with its drop counters.
void AnswerPost(platform::WebView* webView, const char* op, json payload, bool posted) {
  payload["ok"] = posted;
  if (!posted) {
    payload["error"] = "queueUnavailableOrFull";
    AttachUiBusStats(payload);
  }
  PostWebAckReply(webView, op, std::move(payload));
}

}  // namespace

void ExecuteFireCellRequest(platform::WebView* webView, const json& request) {
  const char* op = "fireCell";
  RequestMembers members(request);
  const int trackId = ParseTrackIdField(request, "trackId");
  const std::string sceneText = members.string("sceneId");
  const int sceneIndex = ParseSceneIdString(sceneText);
  const uint64_t reqId = members.uint64("reqId", 0, IntegerForm::kNumber);
  // Read for its type check alone: a stamp that is no number makes the request malformed. The
  // value sent back comes from TimeStampEcho.
  members.number("t0Ms", 0.0);
  // Taken before the track lookup, so a wait for the Song's lock counts as part of the time since
  // this stamp.
  const int64_t stampUs = SteadyClockMicros();
  const bool finishRecording = members.boolean("finishRecording", false);
  const bool cancelPending = members.boolean("cancelPending", false);
  const bool cancelRecording = members.boolean("cancelRecording", false);
  const uint64_t generation = members.uint64("sessionGeneration", 0, IntegerForm::kNumber);
  json payload{{"trackId", EchoMember(request, "trackId")}, {"sceneId", EchoText(sceneText)}, {"reqId", reqId}, {"t0Ms", TimeStampEcho(request)}};
  if (members.malformed()) return Refuse(webView, op, std::move(payload), "invalidRequest");

  Song* song = GetRuntimeSong();
  const CellTrack track = LookUpCellTrack(song, trackId);
  if (const char* error = CheckCell(trackId, sceneIndex, song, track)) {
    return Refuse(webView, op, std::move(payload), error);
  }
  // Ending a recording or withdrawing a queued action refers to a state the page has seen, so it
  // must come from the session that is still open. A plain fire passes without a generation.
  if ((finishRecording || cancelPending) && !MatchesSession(song, generation)) {
    return Refuse(webView, op, std::move(payload), "staleSession");
  }
  cmd::CellFire fire;
  fire.trackId = trackId;
  fire.sceneId = sceneIndex;
  // The core only logs the number; its bits travel unchanged.
  fire.reqId = static_cast<int64_t>(reqId);
  fire.enqueueUs = stampUs;
  fire.finishRecording = finishRecording ? 1 : 0;
  fire.sessionGeneration = generation;
  fire.cancelPending = cancelPending ? 1 : 0;
  fire.cancelRecording = cancelRecording ? 1 : 0;
  AnswerPost(webView, op, std::move(payload), PostToCore(CoreCommand(fire)));
}

void ExecuteRecordCellRequest(platform::WebView* webView, const json& request) {
  const char* op = "recordCell";
  RequestMembers members(request);
  const int trackId = ParseTrackIdField(request, "trackId");
  const std::string sceneText = members.string("sceneId");
  const int sceneIndex = ParseSceneIdString(sceneText);
  const uint64_t reqId = members.uint64("reqId", 0, IntegerForm::kNumber);
  members.number("t0Ms", 0.0);
  const int32_t recordMode = members.int32("recordMode", 0, IntegerForm::kInteger);
  // Handed to the core unchecked; -1 goes out when the page names no layer.
  const int32_t expectedLayerId = members.int32("expectedLayerId", -1, IntegerForm::kInteger);
  const uint64_t generation = members.uint64("sessionGeneration", 0, IntegerForm::kNumber);
  json payload{{"trackId", EchoMember(request, "trackId")}, {"sceneId", EchoText(sceneText)}, {"reqId", reqId}, {"t0Ms", TimeStampEcho(request)}};
  if (members.malformed()) return Refuse(webView, op, std::move(payload), "invalidRequest");

  Song* song = GetRuntimeSong();
  const CellTrack track = LookUpCellTrack(song, trackId);
  if (const char* error = CheckCell(trackId, sceneIndex, song, track)) {
    return Refuse(webView, op, std::move(payload), error);
  }
  // The cast folds both range tests into one: -1 becomes 4294967295 and fails like 3 does. Mode 0
  // passes without a generation, while 1 and 2 must match the open session.
  if (static_cast<uint32_t>(recordMode) > 2u || (recordMode != 0 && !MatchesSession(song, generation))) {
    return Refuse(webView, op, std::move(payload), "invalidRecordIntentOrSession");
  }
  cmd::CellRecord record;
  record.trackId = trackId;
  record.sceneId = sceneIndex;
  record.recordMode = recordMode;
  record.expectedLayerId = expectedLayerId;
  record.sessionGeneration = generation;
  AnswerPost(webView, op, std::move(payload), PostToCore(CoreCommand(record)));
}

void ExecuteSetCellStopButtonRequest(platform::WebView* webView, const json& request) {
  const char* op = "setCellStopButton";
  RequestMembers members(request);
  const int trackId = ParseTrackIdField(request, "trackId");
  const std::string sceneText = members.string("sceneId");
  const int sceneIndex = ParseSceneIdString(sceneText);
  const bool enabled = members.boolean("enabled", true);
  // Echoes the value as read, so a page that left "enabled" out sees the true that was applied for
  // it.
  json payload{{"trackId", EchoMember(request, "trackId")}, {"sceneId", EchoText(sceneText)}, {"enabled", enabled}};
  if (members.malformed()) return Refuse(webView, op, std::move(payload), "invalidRequest");

  Song* song = GetRuntimeSong();
  const CellTrack track = LookUpCellTrack(song, trackId);
  if (const char* error = CheckCell(trackId, sceneIndex, song, track)) {
    return Refuse(webView, op, std::move(payload), error);
  }
  cmd::CellSetStopButton set;
  set.trackId = trackId;
  set.sceneId = sceneIndex;
  set.enabled = enabled ? 1 : 0;
  AnswerPost(webView, op, std::move(payload), PostToCore(CoreCommand(set)));
}

void ExecuteCellClearRequest(platform::WebView* webView, const json& request) {
  const char* op = "cellClear";
  RequestMembers members(request);
  const int trackId = ParseTrackIdField(request, "trackId");
  const std::string sceneText = members.string("sceneId");
  const int sceneIndex = ParseSceneIdString(sceneText);
  json payload{{"trackId", EchoMember(request, "trackId")}, {"sceneId", EchoText(sceneText)}};
  if (members.malformed()) return Refuse(webView, op, std::move(payload), "invalidRequest");

  Song* song = GetRuntimeSong();
  // Written out instead of calling CheckCell, since get_scene below answers for track and cell
  // together. Both ids and the Song must pass first, as get_scene is called through that pointer
  // with those ids.
  if (trackId < 0) return Refuse(webView, op, std::move(payload), "invalidTrackId");
  if (sceneIndex < 0) return Refuse(webView, op, std::move(payload), "invalidSceneId");
  if (song == nullptr) return Refuse(webView, op, std::move(payload), "songNotAvailable");
  // A missing track and a missing cell are the same answer here.
  if (song->get_scene(trackId, sceneIndex) == nullptr) return Refuse(webView, op, std::move(payload), "sceneNotFound");

  // The empty cell that takes the old one's place is built here: the core only swaps it in.
  cmd::CellClear clear{trackId, sceneIndex, {}};
  // The preparation can throw. It runs before anything is posted, so a failure leaves the queue
  // untouched and the old cell in place.
  try {
    clear.prepared = ErasedBox::own(PrepareEmptyCell(*song, trackId, sceneIndex));
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] CellPrepareOffCore failed trackId=" << trackId << " message=" << error.what() << '\n';
    return Refuse(webView, op, std::move(payload), "preparationFailed");
  }
  const bool posted = PostToCore(CoreCommand(clear));
  // The refresh is requested only once the clear has been queued, and after it. The three extra
  // members tell the page that the change is taken on but not yet visible, so it should wait for
  // the track's new state.
  if (posted) {
    PostTrackStateRefresh(trackId);
    payload["accepted"] = true;
    payload["applied"] = false;
    payload["publishPending"] = true;
  }
  AnswerPost(webView, op, std::move(payload), posted);
}

void ExecuteCellAddEmptyMidiLayerRequest(platform::WebView* webView, const json& request) {
  const char* op = "cellAddEmptyMidiLayer";
  RequestMembers members(request);
  const int trackId = ParseTrackIdField(request, "trackId");
  const std::string sceneText = members.string("sceneId");
  const int sceneIndex = ParseSceneIdString(sceneText);
  const double preferred = GetPreferencesSnapshot().defaultEmptyMidiLayerBars;
  // Not const, because an unusable number is replaced further down, after the checks on the cell.
  double bars = members.number("bars", preferred);
  json payload{{"trackId", EchoMember(request, "trackId")}, {"sceneId", EchoText(sceneText)}};
  if (members.malformed()) return Refuse(webView, op, std::move(payload), "invalidRequest");

  Song* song = GetRuntimeSong();
  const CellTrack track = LookUpCellTrack(song, trackId);
  if (trackId < 0) return Refuse(webView, op, std::move(payload), "invalidTrackId");
  if (sceneIndex < 0) return Refuse(webView, op, std::move(payload), "invalidSceneId");
  if (song == nullptr) return Refuse(webView, op, std::move(payload), "songNotAvailable");
  if (!track.found) return Refuse(webView, op, std::move(payload), "trackNotFound");
  if (song->get_scene(trackId, sceneIndex) == nullptr) return Refuse(webView, op, std::move(payload), "sceneNotFound");
  // Must stay behind the track.found test: a track that was not found leaves kind at 0, which says
  // nothing about its type.
  if (track.kind != TrackType::kMidi) return Refuse(webView, op, std::move(payload), "trackNotMidi");

  // Has to come before the clamp: comparisons with NaN are false, so std::clamp would return NaN
  // unchanged, and an infinity would turn into a limit instead of the preference.
  if (!std::isfinite(bars)) bars = preferred;
  // A preference that is itself unusable still gives a layer the core can build.
  if (!std::isfinite(bars)) bars = 4.0;
  // Fractions inside the range are kept: 0.25 becomes 1, 2.5 stays 2.5 and 200 becomes 128.
  bars = std::clamp(bars, 1.0, 128.0);
  const bool posted = PostToCore(CoreCommand(cmd::CellAddEmptyMidiLayer{trackId, sceneIndex, bars}));
  if (posted) {
    PostTrackStateRefresh(trackId);
    // The length actually sent to the core, which can differ from the one requested; a refusal
    // does not carry it.
    payload["bars"] = bars;
    payload["accepted"] = true;
    payload["applied"] = false;
    payload["publishPending"] = true;
  }
  AnswerPost(webView, op, std::move(payload), posted);
}

void ExecuteCellDnDRequest(platform::WebView* webView, const json& request) {
  const char* op = "cellDnD";
  RequestMembers members(request);
  const int srcTrack = ParseTrackIdField(request, "srcTrackId");
  const int destTrack = ParseTrackIdField(request, "destTrackId");
  const std::string srcSceneText = members.string("srcSceneId");
  const std::string destSceneText = members.string("destSceneId");
  const int srcScene = ParseSceneIdString(srcSceneText);
  const int destScene = ParseSceneIdString(destSceneText);
  const bool copy = members.boolean("copy", false);
  // Logged ahead of the validity test, so refused requests show up in the log too.
  TW_LOG(3, 3) << "[HOST] RX cellDnD srcTrack=" << srcTrack << " srcScene=" << srcScene << " destTrack=" << destTrack
               << " destScene=" << destScene << " copy=" << (copy ? 1 : 0) << '\n';
  json payload{{"srcTrackId", EchoMember(request, "srcTrackId")},
               {"srcSceneId", EchoText(srcSceneText)},
               {"destTrackId", EchoMember(request, "destTrackId")},
               {"destSceneId", EchoText(destSceneText)},
               {"copy", copy}};
  // One error covers wrong types and all four ids, unlike the cell checks above, which name the id
  // at fault. No track is looked up here, so ids that are merely unknown still reach the core.
  if (members.malformed() || srcTrack < 0 || srcScene < 0 || destTrack < 0 || destScene < 0) {
    return Refuse(webView, op, std::move(payload), "invalidCellDnDRequest");
  }
  if (!GetEngineSong()) return Refuse(webView, op, std::move(payload), "songNotAvailable");
  cmd::CellDnD move;
  move.srcTrackId = srcTrack;
  move.srcSceneIndex = srcScene;
  move.dstTrackId = destTrack;
  move.dstSceneIndex = destScene;
  move.copy = copy;
  AnswerPost(webView, op, std::move(payload), PostToCore(CoreCommand(move)));
}

}  // namespace tw
