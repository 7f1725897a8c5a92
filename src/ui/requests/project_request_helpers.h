#pragma once
// Small pieces the project, transport, device and settings requests share: the JSON object
// builder, the selected track's page id, queueing a track selection with its reply, and posting
// a command with the queue-failure reply every handler gives. UI thread.
#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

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

// Posts the track selection and answers `op`: "accepted" when queued, "queueUnavailableOrFull"
// with "uiBus" when refused, "selectedTrackId" echoing `trackIdEcho` in both. A negative id
// posts and answers nothing. True when the command was queued.
bool QueueSelectTrackAndReply(platform::WebView* webView, const char* op, int internalTrackId,
                              const nlohmann::json& trackIdEcho);

// Member reads with a default for an absent member. A member of a type that does not convert
// throws nlohmann::json::type_error (the dispatcher answers the request as invalid): numbers
// accept any JSON number or a boolean (0 or 1); integers are truncated and saturated to the
// int range (NaN reads 0); booleans and strings only their own type.
double ReadNumberMember(const nlohmann::json& request, const char* name, double fallback);
int ReadIntMember(const nlohmann::json& request, const char* name, int fallback);
bool ReadBoolMember(const nlohmann::json& request, const char* name, bool fallback);
std::string ReadStringMember(const nlohmann::json& request, const char* name, const std::string& fallback = {});
// The same conversions of a value.
int JsonToSaturatedInt(const nlohmann::json& value);

// Queues `command`; a refused command is released. True when queued.
bool TryPostRequestCommand(CoreCommand command);
// {"ok": false, "error": "queueUnavailableOrFull", "uiBus"} with `extra`'s members, under `op`.
void ReplyQueueUnavailable(platform::WebView* webView, const std::string& op,
                           nlohmann::json extra = nlohmann::json::object());

}  // namespace tw
