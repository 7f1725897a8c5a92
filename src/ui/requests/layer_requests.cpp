/*
 * Handles the page's structural edits of layers: deleting, duplicating, moving between cells and
 * spreading. Each handler parses the ids, checks them against the current song, posts one core
 * command and answers the page itself, where success means only that the command was queued. Typed
 * members must be read before the malformed() check, which reports on the reads made so far. The
 * two deletes also compare the session generation, so that ids from an earlier session do not hit
 * layers of the present one. Spreading a track's last layer differs in that its data is prepared
 * here before the post.
 */
#include "ui/requests/layer_requests.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/commands/session_edit_kits.h"
#include "records/session_modes.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/layer_target.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/track_request_frame.h"

namespace tw {
namespace {

using nlohmann::json;

// Both limits are inclusive: a batch delete takes 2 to 128 entries, and a single layer goes
// through "layer:delete".
constexpr size_t kMinBatch = 2;
constexpr size_t kMaxBatch = 128;

// The ids of a layer request, parsed, with whether any member had a type the request does not
// read. "trackId" takes every form of a track reference, so it is never malformed.
struct LayerIds {
  // -1 stands for an id that has not been read; the handlers treat a negative id as invalid.
  int trackId = -1;
  int sceneIndex = -1;
  int layerValue = -1;
};

// A scene or layer of the wrong type is only noted in `members`, so the caller has to check
// malformed() before it relies on the result.
LayerIds ParseLayerIds(RequestMembers& members, const json& request) {
  LayerIds ids;
  ids.trackId = ParseTrackIdField(request, "trackId");
  ids.sceneIndex = ParseSceneIdString(members.string("sceneId"));
  ids.layerValue = ParseLayerIdString(members.string("layerId"));
  return ids;
}

// The reply of a posted layer command: "ok" true with the stage flags, or the bus refusal with
// its drop counters.
void AnswerQueued(platform::WebView* webView, const char* op, json payload, bool posted) {
  if (posted) {
    payload["ok"] = true;
    payload["accepted"] = true;
    payload["applied"] = false;
    payload["publishPending"] = true;
  } else {
    MarkQueueRefused(payload);
  }
  PostWebAckReply(webView, op, std::move(payload));
}

}  // namespace

void ExecuteLayerDeleteRequest(platform::WebView* webView, const json& request) {
  RequestMembers members(request);
  const LayerIds ids = ParseLayerIds(members, request);
  const uint64_t generation = members.uint64("sessionGeneration", 0, IntegerForm::kNumber);
  const LayerRequestEcho echo = ReadLayerRequestEcho(request);
  if (members.malformed()) return ReplyLayerDeleteError(webView, echo, "invalidRequest");
  const std::shared_ptr<Song> song = GetEngineSong();
  // Compared before the lookup, since an id that named one layer in an earlier session may name a
  // different one now.
  if (!MatchesSession(song.get(), generation)) return ReplyLayerDeleteError(webView, echo, "staleSession");
  LayerTargetInfo target;
  if (!ResolveLayerTargetInfo(song.get(), ids.trackId, ids.sceneIndex, ids.layerValue, target)) {
    return ReplyLayerDeleteError(webView, echo);
  }
  // A single delete uses the batch command with layerId set and no list. The batch handler does
  // the reverse: layerId is -1 and the list names the layers.
  cmd::LayerDeleteBatch remove;
  remove.trackId = target.trackId;
  remove.sceneIndex = target.sceneIndex;
  remove.layerId = target.layerId;
  // Travels with the command, since the session can change between the check above and the moment
  // the core thread takes the command.
  remove.sessionGeneration = generation;
  // The echo and the post are both arguments, so the order in which they are evaluated is not
  // fixed; neither depends on the other.
  AnswerQueued(webView, "layer:delete", LayerRequestEchoJson(echo), PostToCore(CoreCommand(remove)));
}

void ExecuteLayerDeleteBatchRequest(platform::WebView* webView, const json& request) {
  RequestMembers members(request);
  const int trackId = ParseTrackIdField(request, "trackId");
  const int sceneIndex = ParseSceneIdString(members.string("sceneId"));
  const uint64_t generation = members.uint64("sessionGeneration", 0, IntegerForm::kNumber);
  const LayerRequestEcho echo = ReadLayerRequestEcho(request);
  if (members.malformed()) return ReplyLayerDeleteBatchError(webView, echo, "invalidRequest");
  const json* list = FindMember(request, "layerIds");
  // The size is limited before the list is walked, which also bounds the duplicate search below,
  // as that scans the accepted ids again for each entry.
  if (list == nullptr || !list->is_array() || list->size() < kMinBatch || list->size() > kMaxBatch) {
    return ReplyLayerDeleteBatchError(webView, echo, "invalidLayerSelection");
  }
  const std::shared_ptr<Song> song = GetEngineSong();
  if (!song || trackId < 0 || sceneIndex < 0) return ReplyLayerDeleteBatchError(webView, echo, "invalidLayerTarget");
  if (!MatchesSession(song.get(), generation)) return ReplyLayerDeleteBatchError(webView, echo, "staleSession");
  std::vector<int32_t> layerIds;
  layerIds.reserve(list->size());
  for (const json& entry : *list) {
    LayerTargetInfo target;
    // The string test must come first, because get<std::string>() throws on another type.
    // Duplicates are found by the resolved layerId, not by the text, so two spellings of one layer
    // also count as a repeat. One bad entry refuses the whole batch.
    if (!entry.is_string() ||
        !ResolveLayerTargetInfo(song.get(), trackId, sceneIndex, ParseLayerIdString(entry.get<std::string>()), target) ||
        std::find(layerIds.begin(), layerIds.end(), target.layerId) != layerIds.end()) {
      return ReplyLayerDeleteBatchError(webView, echo, "invalidLayerSelection");
    }
    layerIds.push_back(target.layerId);
  }
  cmd::LayerDeleteBatch remove;
  remove.trackId = trackId;
  remove.sceneIndex = sceneIndex;
  remove.layerId = -1;
  remove.layerIds = HeapBox<std::vector<int32_t>>::make(std::move(layerIds));
  remove.sessionGeneration = generation;
  if (!PostToCore(CoreCommand(remove))) return ReplyLayerDeleteBatchError(webView, echo, "queueUnavailableOrFull");
  PostWebAckReply(webView, "layer:deleteBatch",
                  {{"ok", true},
                   {"trackId", echo.trackId},
                   {"sceneId", echo.sceneId},
                   {"accepted", true},
                   {"applied", false},
                   {"publishPending", true}});
}

void ExecuteLayerDuplicateRequest(platform::WebView* webView, const json& request) {
  RequestMembers members(request);
  const LayerIds ids = ParseLayerIds(members, request);
  const LayerRequestEcho echo = ReadLayerRequestEcho(request);
  if (members.malformed()) return ReplyLayerDuplicateError(webView, echo, "invalidRequest");
  const std::shared_ptr<Song> song = GetEngineSong();
  LayerTargetInfo target;
  if (!ResolveLayerTargetInfo(song.get(), ids.trackId, ids.sceneIndex, ids.layerValue, target)) {
    return ReplyLayerDuplicateError(webView, echo);
  }
  // The copy lands in the layer's own cell.
  const cmd::LayerDuplicate duplicate{target.trackId, target.sceneIndex, target.layerId, target.sceneIndex};
  AnswerQueued(webView, "layer:duplicate", LayerRequestEchoJson(echo), PostToCore(CoreCommand(duplicate)));
}

// Moves or copies a layer to another cell, checking form, song, tracks and kind in that order. The
// source layer itself is not looked up and the scene indexes are not compared with the tracks'
// cells; they are only required not to be negative.
void ExecuteLayerDnDRequest(platform::WebView* webView, const json& request) {
  const char* op = "layerDnD";
  RequestMembers members(request);
  const int srcTrack = ParseTrackIdField(request, "srcTrackId");
  const int destTrack = ParseTrackIdField(request, "destTrackId");
  const std::string srcSceneText = members.string("srcSceneId");
  const std::string destSceneText = members.string("destSceneId");
  const int srcScene = ParseSceneIdString(srcSceneText);
  const int destScene = ParseSceneIdString(destSceneText);
  const int32_t srcLayer = ReadLayerIdField(request, "srcLayerId");
  const bool copy = members.boolean("copy", false);
  TW_LOG(3, 3) << "[HOST] RX layerDnD srcTrack=" << srcTrack << " srcScene=" << srcScene << " srcLayerId=" << srcLayer
               << " destTrack=" << destTrack << " destScene=" << destScene << " copy=" << (copy ? 1 : 0) << '\n';
  // Starts with "ok" false, so a refusal only has to add its error; the end of the handler turns
  // it to true.
  json payload{{"srcTrackId", EchoMember(request, "srcTrackId")},
               {"srcSceneId", EchoText(srcSceneText)},
               {"srcLayerId", EchoMember(request, "srcLayerId")},
               {"destTrackId", EchoMember(request, "destTrackId")},
               {"destSceneId", EchoText(destSceneText)},
               {"copy", copy},
               {"ok", false}};
  // Moves the payload away, so it can run only once and the handler must return straight after it.
  auto refuse = [&](const char* error) {
    payload["error"] = error;
    PostWebAckReply(webView, op, std::move(payload));
  };
  if (members.malformed() || srcTrack < 0 || srcScene < 0 || srcLayer < 0 || destTrack < 0 || destScene < 0) {
    return refuse("invalidLayerDnDRequest");
  }
  const std::shared_ptr<Song> song = GetEngineSong();
  if (!song) return refuse("songNotAvailable");
  RequestTrackRef src;
  RequestTrackRef dest;
  // ResolveRequestTrack takes an object with a "trackId" member, so each of the two track fields
  // is wrapped under that name.
  auto asTrackId = [&](const char* name) {
    const json* field = FindMember(request, name);
    return json{{"trackId", field != nullptr ? *field : json("")}};
  };
  if (!ResolveRequestTrack(song.get(), asTrackId("srcTrackId"), src) ||
      !ResolveRequestTrack(song.get(), asTrackId("destTrackId"), dest)) {
    return refuse("trackNotFound");
  }
  // Both tracks must be of the same kind, for a copy as well as for a move.
  if (src.kind != dest.kind) {
    TW_LOG(3, 3) << "[HOST] layerDnD rejected: contentType mismatch src=" << src.kind << " dest=" << dest.kind << '\n';
    return refuse("contentTypeMismatch");
  }
  cmd::LayerDnD move;
  // The command takes the resolved track ids; the parsed srcTrack and destTrack served only the
  // log and the first check.
  move.srcTrackId = src.trackId;
  move.srcSceneIndex = srcScene;
  move.layerId = srcLayer;
  move.dstTrackId = dest.trackId;
  move.dstSceneIndex = destScene;
  move.copy = copy;
  if (!PostToCore(CoreCommand(move))) {
    // Has to happen before refuse(), which moves the payload away.
    AttachUiBusStats(payload);
    return refuse("queueUnavailableOrFull");
  }
  payload["ok"] = true;
  PostWebAckReply(webView, op, std::move(payload));
}

// Has two modes: "acrossScenesBelow" spreads over the following cells, and "bars" cuts slices of a
// given length. The mode and its length are checked first, then the layer, then the track's
// quantize mode and cells.
void ExecuteLayerSpreadRequest(platform::WebView* webView, const json& request) {
  RequestMembers members(request);
  const LayerIds ids = ParseLayerIds(members, request);
  const std::string mode = members.string("mode");
  const double bars = members.number("bars", 0.0);
  const LayerRequestEcho echo = ReadLayerRequestEcho(request);
  if (members.malformed()) return ReplyLayerSpreadError(webView, echo, mode);
  const bool acrossScenesBelow = mode == "acrossScenesBelow";
  if (!acrossScenesBelow && mode != "bars") return ReplyLayerSpreadError(webView, echo, mode, "invalidSpreadMode");
  // The length matters only in "bars" mode. An absent one is read as 0 and refused, as are
  // negative, infinite and NaN values.
  if (!acrossScenesBelow && !(std::isfinite(bars) && bars > 0.0)) {
    return ReplyLayerSpreadError(webView, echo, mode, "invalidBarsPerSlice");
  }
  const std::shared_ptr<Song> song = GetEngineSong();
  LayerTargetInfo target;
  if (!ResolveLayerTargetInfo(song.get(), ids.trackId, ids.sceneIndex, ids.layerValue, target)) {
    return ReplyLayerSpreadError(webView, echo, mode, "invalidLayerTarget");
  }
  if (!target.hasClip || target.frames <= 0) return ReplyLayerSpreadError(webView, echo, mode, "spreadRequiresAudioLayer");
  size_t cellCount = 0;
  int32_t quantizeMode = -1;
  // Copies the two values out inside the callback, so no reference to the track is kept after it.
  // If the track is not found, the answer is the same as for a failed layer lookup.
  if (!ReadTrackById(song.get(), target.trackId, [&](Track& track) {
        cellCount = track.scenes.size();
        quantizeMode = track.quantizeMode;
      })) {
    return ReplyLayerSpreadError(webView, echo, mode, "invalidLayerTarget");
  }
  if (quantizeMode != QuantizeMode::kImmediate && quantizeMode != QuantizeMode::kBars) {
    return ReplyLayerSpreadError(webView, echo, mode, "spreadUnsupportedQMode");
  }
  // Cells count from 0: with 4 cells, index 3 is the last one accepted.
  if (static_cast<size_t>(target.sceneIndex) >= cellCount) return ReplyLayerSpreadError(webView, echo, mode, "sceneNotFound");
  cmd::LayerSpread spread;
  spread.trackId = target.trackId;
  spread.sceneIndex = target.sceneIndex;
  spread.layerId = target.layerId;
  spread.overFollowingCells = acrossScenesBelow;
  // When spreading over cells the slice length is sent as 0, and a "bars" value from the page is
  // ignored.
  spread.barsPerSlice = acrossScenesBelow ? 0.0 : bars;
  json payload = LayerRequestEchoJson(echo);
  payload["mode"] = mode;
  if (!acrossScenesBelow) payload["bars"] = bars;
  const bool posted = PostToCore(CoreCommand(spread));
  // A refused spread does not echo "bars". Erasing a key that is absent does nothing, so the other
  // mode needs no test here.
  if (!posted) payload.erase("bars");
  AnswerQueued(webView, "layer:spread", std::move(payload), posted);
}

void ExecuteSpreadLastLayerRequest(platform::WebView* webView, const json& request) {
  const char* op = "spreadLastLayer";
  const int trackId = ParseTrackIdField(request, "trackId");
  json payload{{"ok", false}, {"trackId", EchoMember(request, "trackId")}, {"queued", false}};
  // As in the drag handler, this moves the payload away and must be followed by a return.
  auto refuse = [&](const char* error) {
    payload["error"] = error;
    PostWebAckReply(webView, op, std::move(payload));
  };
  if (trackId < 0) return refuse("invalidTrackId");
  Song* song = GetRuntimeSong();
  if (song == nullptr) return refuse("songNotAvailable");
  // The empty callback makes this a plain test that the track exists, done before the costlier
  // preparation.
  if (!ReadTrackById(song, trackId, [](Track&) {})) return refuse("trackNotFound");
  // The copy of the track's cells the undo keeps, and the layers the spread fills, are made here;
  // the core only links them.
  cmd::TrackSpreadLastLayer spread{trackId, {}};
  // The preparation copies cells and makes layers, so it can throw, for instance when memory runs
  // out. Catching that here still gives the page its reply, and nothing has been posted yet.
  try {
    spread = PrepareTrackSpread(*song, trackId);
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] SpreadPrepareOffCore failed trackId=" << trackId << " message=" << error.what() << '\n';
    return refuse("preparationFailed");
  }
  if (!PostToCore(CoreCommand(spread))) {
    AttachUiBusStats(payload);
    return refuse("queueUnavailableOrFull");
  }
  // Requested only once the spread is queued; a refused one has changed nothing that would need a
  // refresh.
  PostTrackStateRefresh(trackId);
  payload["ok"] = true;
  payload["queued"] = true;
  PostWebAckReply(webView, op, std::move(payload));
}

}  // namespace tw
