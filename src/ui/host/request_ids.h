#pragma once
// The page's names for tracks, scenes and layers, and their translation into the session's
// internal ids. The parsers never throw for string input and answer -1 for anything unusable.
// UI thread (they take the Song's structure lock themselves; a caller may already hold it).
#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw {

class Song;

// What ResolveRequestTrack found.
struct RequestTrackRef {
  int trackId = -1;        // internal id
  int trackIndex = -1;     // 0-based position in the Song's track list
  bool isReturnTrack = false;
  int kind = 0;            // the track's kind code
};

// A decimal int read as the standard string-to-int conversion reads it (leading white space
// and a sign accepted, stops at the first non-digit); false for no digits or out of range.
bool ParseLeadingInt(const std::string& text, int& value);

// The member `name` of the request: a non-negative integer as given (saturated to the int
// range); "master"/"MASTER" -> -2; "tN"/"TN" -> the id of the track at visible position N of the
// current Song; another string read as a number; everything else -1.
int ParseTrackIdField(const nlohmann::json& request, const char* name);
// The same against an explicit Song (null: positions name no track).
int ParseTrackIdField(Song* song, const nlohmann::json& request, const char* name);
// "scN" (either case) -> N - 1; otherwise -1.
int ParseSceneIdString(const std::string& text);
// "Layer_N"/"layer_N" -> max(N, 0); "lN"/"LN" or plain "N" -> N; otherwise -1.
int ParseLayerIdString(const std::string& text);

// The id of an existing track named by "trackId" (when present and not null) or "trackIndex"
// (a boolean counts as 0 or 1, a fraction is cut); -1 otherwise (the master included, and a
// "trackIndex" of another JSON type). Never throws.
int ResolveRequestTrackId(Song* song, const nlohmann::json& request);
// Fills `out` for the track ResolveRequestTrackId names; false when there is none.
bool ResolveRequestTrack(Song* song, const nlohmann::json& request, RequestTrackRef& out);

// The page's name of the track at 0-based `position` in the track list: "t" + (position + 1).
// Any thread.
std::string FormatTrackPositionForUi(size_t position);
// "master" for -2; "t" + 1-based position of the track with that id in `song`; "" otherwise.
std::string FormatTrackIdForUi(Song* song, int trackId);
// The same for the runtime's current Song.
std::string FormatTrackIdForUi(int trackId);
// Another name for FormatTrackIdForUi on the current Song, used by the snapshot.
std::string FormatUiTrackId(int trackId);

}  // namespace tw
