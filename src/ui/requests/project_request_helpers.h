#pragma once
// Small pieces the project, transport, device and settings requests share: the JSON object
// builder, the selected track's page id, queueing a track selection with its reply, and posting
// a command with the queue-failure reply every handler gives. UI thread.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "bus/core_command.h"
#include "platform/web_view.h"

namespace tw {

class Song;

// The selected track: internal id, position in the track list, page id ("t" + position).
struct SelectedTrackRef {
  int trackId = -1;
  int trackIndex = -1;
  std::string uiTrackId;
};

// An object holding each pair, assigned in list order (a later key replaces an earlier one).
nlohmann::json MakeJsonObject(std::initializer_list<std::pair<const char*, nlohmann::json>> pairs);

// "t" + the 1-based list position of the track with that id in `song`; "" for a null Song, a
// negative id (the master included) or no such track.
std::string FormatUiTrackIdForSong(Song* song, int internalTrackId);

// Fills `out` from the first track of the list whose selected flag is set, leaving it as it was
// when none is; false only for a null Song.
bool FindSelectedTrack(Song* song, SelectedTrackRef& out);
// The page id of the runtime Song's selected track; "" when there is no Song or no selection.
std::string GetSelectedTrackUiId();

// How a selection request reaches the core: the select of its track, or a step to the next or
// previous track that the core takes from the selection it holds when it runs it (so that every
// step counts, however fast they come).
enum class SelectionMove : uint8_t { kSelect, kStepPrevious, kStepNext };

// Posts the track selection and answers `op`: "accepted" when queued, "queueUnavailableOrFull"
// with "uiBus" when refused, "selectedTrackId" echoing `trackIdEcho` in both. A step posts the
// step, predicting `internalTrackId`. A queued move is noted in the Song's selection ledger. A
// negative id posts and answers nothing. True when the command was queued.
bool QueueSelectTrackAndReply(platform::WebView* webView, const char* op, int internalTrackId,
                              const nlohmann::json& trackIdEcho, SelectionMove move = SelectionMove::kSelect);

// Queues `command`; a refused command is released. True when queued.
bool TryPostRequestCommand(CoreCommand command);
// {"ok": false, "error": "queueUnavailableOrFull", "uiBus"} with `extra`'s members, under `op`;
// the short form adds none.
void ReplyQueueUnavailable(platform::WebView* webView, const std::string& op, nlohmann::json extra);
void ReplyQueueUnavailable(platform::WebView* webView, const std::string& op);
// {"ok": false, "error": "invalidRequest"} under `op` for a request with a member of the wrong
// type, logged; nothing was queued or changed.
void RefuseMalformedRequest(platform::WebView* webView, const std::string& op);

}  // namespace tw
