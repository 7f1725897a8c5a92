/*
 * Turns page requests about undo, history, a track's reverse mode and the clips pool into core
 * commands. Each handler checks the JSON members first, then posts through Post; the song is only
 * read here. A reply with "ok" true says the command was queued, not that it took effect. Gesture
 * requests are never answered, and the pool handlers reply here only on failure.
 */
#include "ui/requests/inline_history_requests.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "records/session_modes.h"
#include "runtime/runtime_context.h"
#include "bus/ui_buses.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

// A refused command still belongs to the caller, so it is released here; without that, what it
// owns would leak.
bool Post(CoreCommand command) {
  if (TryPostCoreCommand(command)) return true;
  ReleaseCoreCommand(command);
  return false;
}

bool ReadUnsigned(const nlohmann::json& request, const char* name, uint64_t& out) {
  auto it = request.find(name);
  if (it == request.end() || !it->is_number_integer()) return false;
  // Unsigned values are taken as they are, because through int64_t 18446744073709551615 would read
  // as -1 and be refused. A fraction, even 1.0, is not an integer to the library and fails above.
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  const int64_t value = it->get<int64_t>();
  if (value < 0) return false;
  out = static_cast<uint64_t>(value);
  return true;
}

}  // namespace

void HandleUndoGestureRequest(const std::string& type, const nlohmann::json& request) {
  uint64_t id = 0;
  // Id 0 counts as no gesture, and a bad id is dropped without a reply.
  if (!ReadUnsigned(request, "gestureId", id) || id == 0) return;
  // Any type other than "undoGestureBegin" ends the gesture, so the caller must route only the two
  // gesture types here.
  if (type == "undoGestureBegin") {
    Post(CoreCommand(cmd::UndoGestureBegin{id}));
  } else {
    Post(CoreCommand(cmd::UndoGestureEnd{id}));
  }
}

void HandleSessionHistoryJumpRequest(platform::WebView* webView, const nlohmann::json& request) {
  const char* op = "sessionHistoryJump";
  uint64_t steps = 0, revision = 0, generation = 0;
  if (GetRuntimeSong() == nullptr || !ReadUnsigned(request, "steps", steps) ||
      !ReadUnsigned(request, "revision", revision) || !ReadUnsigned(request, "sessionGeneration", generation)) {
    PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalidHistoryRequest"}});
    return;
  }
  // Checked while still 64 bits wide: 4294967297 would become 1 if narrowed to int32_t first.
  if (steps < 1 || steps > 128) {
    PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalidStepCount"}});
    return;
  }
  auto redo = request.find("redo");
  if (redo != request.end() && !redo->is_boolean()) {
    PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalidDirection"}});
    return;
  }
  cmd::SessionHistoryJump jump;
  // A missing "redo" means undo. Revision and generation travel with the jump and are not compared
  // here.
  jump.redo = redo != request.end() && redo->get<bool>();
  jump.steps = static_cast<int32_t>(steps);
  jump.revision = revision;
  jump.sessionGeneration = generation;
  PostWebAckReply(webView, op, {{"ok", Post(CoreCommand(jump))}});
}

void HandleTrackSetReverseModeRequest(platform::WebView* webView, const nlohmann::json& request) {
  const char* op = "track:setReverseMode";
  Song* song = GetRuntimeSong();
  const int trackId = ParseTrackIdField(song, request, "trackId");
  auto mode = request.find("mode");
  // Tested in the number's own signedness before narrowing, so 4294967297 is refused instead of
  // passing as 1. Only 0 and 1 are modes.
  const bool modeValid = mode != request.end() && mode->is_number_integer() &&
                         (mode->is_number_unsigned() ? mode->get<uint64_t>() <= 1
                                                     : (mode->get<int64_t>() == 0 || mode->get<int64_t>() == 1));
  bool exists = false;
  if (song != nullptr && trackId >= 0) {
    // The lock covers only the walk over the tracks and is gone before the command is posted.
    std::lock_guard lock(song->structureMutex);
    for (Track* track : song->tracks) exists = exists || (track != nullptr && track->id == trackId);
  }
  if (trackId < 0 || !modeValid || !exists) {
    PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalidTrackOrMode"}});
    return;
  }
  const bool posted = Post(CoreCommand(cmd::TrackSetReverseSyncMode{trackId, mode->get<int32_t>()}));
  PostWebAckReply(webView, op,
                  {{"ok", posted}, {"trackId", request["trackId"]}, {"mode", *mode},
                   {"error", posted ? "" : "queueUnavailableOrFull"}});
}

void HandleClipsPoolRequestStateRequest(platform::WebView* webView) {
  if (!Post(CoreCommand(cmd::ClipsPoolRequestState{}))) {
    PostWebAckReply(webView, "clipsPool:requestState", {{"ok", false}, {"error", "queueUnavailableOrFull"}});
  }
}

void HandleClipsPoolAddToCellRequest(platform::WebView* webView, const nlohmann::json& request) {
  const char* op = "clipsPool:addToCell";
  // Read without a conversion that a number of any size could overflow.
  RequestMembers members(request);
  const int sceneIndex = ParseSceneIdString(members.string("targetSceneId"));
  const std::string targetTrack = members.string("targetTrackId");
  const int clipId = members.int32("clipId", -1, IntegerForm::kNumberOrBoolean);
  const uint64_t generation = members.uint64("sessionGeneration", 0, IntegerForm::kNumberOrBoolean);
  Song* song = GetRuntimeSong();
  RequestTrackRef track;
  // The order matters: the song is tested before its generation is read. A request made for an
  // earlier project session fails the generation test, so its clip id cannot pick a clip of the
  // present one. A missing "clipId" reads as -1 and fails too.
  const bool valid = !members.malformed() && song != nullptr &&
                     generation == song->projectSessionGeneration.load(std::memory_order_acquire) &&
                     clipId >= 0 && sceneIndex >= 0 &&
                     ResolveRequestTrack(song, nlohmann::json{{"trackId", targetTrack}}, track) &&
                     !track.isReturnTrack && track.kind == TrackType::kAudio;
  if (!valid) {
    PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalidPoolClipDestination"}});
    return;
  }
  // The generation goes along, as the session may change between this check and the command's
  // turn.
  if (!Post(CoreCommand(cmd::ClipsPoolAddToCell{clipId, track.trackId, sceneIndex, generation}))) {
    PostWebAckReply(webView, op, {{"ok", false}, {"error", "queueUnavailableOrFull"}});
  }
}

}  // namespace tw
