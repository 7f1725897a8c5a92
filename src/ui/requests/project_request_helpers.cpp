/*
 * Holds what several requests share: naming tracks for the page, posting commands to the core and
 * sending the common refusals. A selection request combines them: it stamps a command, posts it,
 * then notes the press or reports the full queue. Both track lookups walk the list under the
 * Song's structureMutex.
 */
#include "ui/requests/project_request_helpers.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "bus/ui_buses.h"
#include "queue/press_ledger.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"

namespace tw {

// Starting from an object makes an empty list give {} and not null; of two pairs with the same
// key, the later one wins.
nlohmann::json MakeJsonObject(std::initializer_list<std::pair<const char*, nlohmann::json>> pairs) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : pairs) object[key] = value;
  return object;
}

// The result names a position, so it goes stale once tracks move. Null entries keep their place:
// with a null at 0 and id 7 at 1, id 7 is formatted from 1.
std::string FormatUiTrackIdForSong(Song* song, int internalTrackId) {
  if (song == nullptr || internalTrackId < 0) return {};
  std::lock_guard lock(song->structureMutex);
  for (size_t i = 0; i < song->tracks.size(); ++i) {
    const Track* track = song->tracks[i];
    if (track != nullptr && track->id == internalTrackId) return FormatTrackPositionForUi(i);
  }
  return {};
}

// True means only that there was a Song. With no track selected `out` is left untouched, so
// callers must start from its defaults; with several, the first wins.
bool FindSelectedTrack(Song* song, SelectedTrackRef& out) {
  if (song == nullptr) return false;
  std::lock_guard lock(song->structureMutex);
  for (size_t i = 0; i < song->tracks.size(); ++i) {
    const Track* track = song->tracks[i];
    if (track == nullptr || !track->selected) continue;
    out.trackId = track->id;
    out.trackIndex = static_cast<int>(i);
    out.uiTrackId = FormatTrackPositionForUi(i);
    break;
  }
  return true;
}

std::string GetSelectedTrackUiId() {
  SelectedTrackRef selected;
  if (!FindSelectedTrack(GetRuntimeSong(), selected)) return {};
  return selected.uiTrackId;
}

bool QueueSelectTrackAndReply(platform::WebView* webView, const char* op, int internalTrackId,
                              const nlohmann::json& trackIdEcho, SelectionMove move) {
  // False without any reply, unlike the false at the end, where the refusal has already been sent.
  if (internalTrackId < 0) return false;
  // Drawn once before posting, so that the command and the noted press carry the same stamp.
  const uint64_t stamp = PressLedger::NextPressStamp();
  const CoreCommand command =
      move == SelectionMove::kSelect
          ? CoreCommand(cmd::TrackSelect{internalTrackId, stamp})
          : CoreCommand(cmd::TrackSelectStep{static_cast<uint8_t>(move == SelectionMove::kStepNext ? 1 : 0), stamp});
  if (TryPostRequestCommand(command)) {
    // Noted only once the queue has taken the command, so a refused press leaves no trace.
    if (Song* song = GetRuntimeSong()) song->selectionPresses.note(stamp, static_cast<int32_t>(internalTrackId));
    PostWebAckReply(webView, op,
                    {{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true},
                     {"selectedTrackId", trackIdEcho}});
    return true;
  }
  ReplyQueueUnavailable(webView, op, {{"selectedTrackId", trackIdEcho}});
  return false;
}

bool TryPostRequestCommand(CoreCommand command) {
  if (TryPostCoreCommand(command)) return true;
  // A command the queue did not take is released here; callers must not release it again.
  ReleaseCoreCommand(command);
  return false;
}

void ReplyQueueUnavailable(platform::WebView* webView, const std::string& op, nlohmann::json extra) {
  nlohmann::json reply = nlohmann::json::object();
  reply["ok"] = false;
  reply["error"] = "queueUnavailableOrFull";
  // Merged after the defaults, so a member of `extra` named "ok" or "error" replaces them;
  // anything but an object is ignored.
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) reply[it.key()] = it.value();
  }
  AttachUiBusStats(reply);
  PostWebAckReply(webView, op, std::move(reply));
}

void ReplyQueueUnavailable(platform::WebView* webView, const std::string& op) {
  ReplyQueueUnavailable(webView, op, nlohmann::json::object());
}

void RefuseMalformedRequest(platform::WebView* webView, const std::string& op) {
  TW_LOG(1, 1) << "[DIAG] WebRequestError request=" << op << " message=member of the wrong type\n";
  PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalidRequest"}});
}

}  // namespace tw
