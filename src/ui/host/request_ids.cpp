/*
 * Translates between the page's names, such as "t3" or "sc2", and the session's numbers. Places
 * count from 1 in names and from 0 in the track list, while a track's id is its own number and
 * says nothing of its place. ParseTrackIdField reads a name without checking that a plain number
 * belongs to a track; ResolveRequestTrackId adds that check, and ResolveRequestTrack then finds
 * the place and kind. FormatTrackIdForUi goes the other way, from id to current place.
 */
#include "ui/host/request_ids.h"

#include <cctype>
#include <climits>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "records/session_modes.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

int TrackIdAtPosition(Song* song, int position) {
  // Position 1 is tracks[0]; 0, a place past the end and a null slot all give -1.
  if (song == nullptr || position < 1) return -1;
  std::lock_guard lock(song->structureMutex);
  if (static_cast<size_t>(position) > song->tracks.size()) return -1;
  Track* track = song->tracks[static_cast<size_t>(position) - 1];
  return track != nullptr ? track->id : -1;
}

bool TrackExists(Song* song, int id) {
  std::lock_guard lock(song->structureMutex);
  for (Track* track : song->tracks) {
    if (track != nullptr && track->id == id) return true;
  }
  return false;
}

}  // namespace

// Leaves `value` untouched on failure. "  -12ab" gives -12, while "-" and "ab" fail for want of a
// digit.
bool ParseLeadingInt(const std::string& text, int& value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  long long magnitude = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Tested after each digit, so a long run of digits stops before it can overflow. The bound is
    // INT_MAX + 1 to let "-2147483648" through; the signed test below then refuses "2147483648".
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
  }
  const long long signedValue = negative ? -magnitude : magnitude;
  if (signedValue > INT_MAX || signedValue < INT_MIN) return false;
  value = static_cast<int>(signedValue);
  return true;
}

int ParseTrackIdField(Song* song, const nlohmann::json& request, const char* name) {
  if (!request.is_object()) return -1;
  auto it = request.find(name);
  if (it == request.end()) return -1;
  const nlohmann::json& field = *it;
  if (field.is_number_integer()) {
    // Saturated: a number beyond the int range names no track rather than the one its low bits
    // happen to give.
    const int32_t value = field.is_number_unsigned() ? SaturateToInt32(field.get<uint64_t>())
                                                     : SaturateToInt32(field.get<int64_t>());
    // A negative number becomes -1, so a numeric -2 does not name the master; only the two strings
    // below do.
    return value < 0 ? -1 : value;
  }
  if (!field.is_string()) return -1;
  const std::string& text = field.get_ref<const std::string&>();
  if (text == "master" || text == "MASTER") return -2;
  if (text.size() >= 2 && (text[0] == 't' || text[0] == 'T')) {
    int position = 0;
    // "t3" leaves "3" and gives the id of tracks[2]; "track" has no digit after the t and gives
    // -1.
    if (!ParseLeadingInt(text.substr(1), position)) return -1;
    return TrackIdAtPosition(song, position);
  }
  int value = 0;
  // The number is taken as an id as it stands, whether or not a track has it.
  if (!ParseLeadingInt(text, value) || value < 0) return -1;
  return value;
}

int ParseTrackIdField(const nlohmann::json& request, const char* name) {
  return ParseTrackIdField(GetRuntimeSong(), request, name);
}

int ParseSceneIdString(const std::string& text) {
  if (text.size() < 3) return -1;
  if ((text[0] != 's' && text[0] != 'S') || (text[1] != 'c' && text[1] != 'C')) return -1;
  int n = 0;
  if (!ParseLeadingInt(text.substr(2), n) || n < 1) return -1;
  // "sc1" is scene 0; "sc0" is refused above, so the result is never below 0 for a good name.
  return n - 1;
}

int ParseLayerIdString(const std::string& text) {
  if (text.empty()) return -1;
  int n = 0;
  // Tested before the short form, which would take the "L" of "Layer_4", find no digit in "ayer_4"
  // and give -1. Here "Layer_-3" becomes 0, whereas "l-3" is refused.
  if (text.rfind("Layer_", 0) == 0 || text.rfind("layer_", 0) == 0) {
    if (!ParseLeadingInt(text.substr(6), n)) return -1;
    return n > 0 ? n : 0;
  }
  if (text.size() >= 2 && (text[0] == 'l' || text[0] == 'L')) {
    if (!ParseLeadingInt(text.substr(1), n) || n < 0) return -1;
    return n;
  }
  if (!ParseLeadingInt(text, n) || n < 0) return -1;
  return n;
}

int ResolveRequestTrackId(Song* song, const nlohmann::json& request) {
  if (song == nullptr || !request.is_object()) return -1;
  auto it = request.find("trackId");
  // A "trackId" that is present decides alone: when it names no track, "trackIndex" is not tried.
  if (it != request.end() && !it->is_null()) {
    const int id = ParseTrackIdField(song, request, "trackId");
    return id >= 0 && TrackExists(song, id) ? id : -1;
  }
  // A boolean counts as 0 or 1 and a fraction is cut; another type names no track.
  int32_t index = -1;
  ReadInt32Member(request, "trackIndex", IntegerForm::kNumberOrBoolean, index);
  if (index < 0) return -1;
  std::lock_guard lock(song->structureMutex);
  if (static_cast<size_t>(index) >= song->tracks.size()) return -1;
  Track* track = song->tracks[static_cast<size_t>(index)];
  return track != nullptr ? track->id : -1;
}

bool ResolveRequestTrack(Song* song, const nlohmann::json& request, RequestTrackRef& out) {
  if (song == nullptr) return false;
  const int id = ResolveRequestTrackId(song, request);
  if (id < 0) return false;
  // The id was found under a lock already given back, so unless the caller holds it the track may
  // be gone by now. The walk then ends in false with `out` unchanged.
  std::lock_guard lock(song->structureMutex);
  for (size_t i = 0; i < song->tracks.size(); ++i) {
    Track* track = song->tracks[i];
    if (track == nullptr || track->id != id) continue;
    out.trackId = id;
    out.trackIndex = static_cast<int>(i);
    out.kind = track->type.load(std::memory_order_relaxed);
    out.isReturnTrack = out.kind == TrackType::kReturn;
    return true;
  }
  return false;
}

std::string FormatTrackPositionForUi(size_t position) {
  // Appended rather than "t" + a temporary string, of which GCC 12 warns a false overlap
  // (-Wrestrict).
  std::string id = "t";
  id += std::to_string(position + 1);
  return id;
}

std::string FormatTrackIdForUi(Song* song, int trackId) {
  if (trackId == -2) return "master";
  if (song == nullptr) return {};
  // A refresh names every cell's track, so each thread remembers where it last found a track
  // and checks that place first: a lookup then costs the same whatever the number of tracks.
  // The check makes a stale place (tracks moved, another Song) cost a walk, never a wrong name.
  thread_local std::unordered_map<int, size_t> lastPlace;
  std::lock_guard lock(song->structureMutex);
  const auto known = lastPlace.find(trackId);
  // The bound comes first because the list may have shrunk since the place was stored. If track 7
  // moved from place 2 to 5, the id test fails, the walk finds it and the entry becomes 5.
  if (known != lastPlace.end() && known->second < song->tracks.size()) {
    const Track* track = song->tracks[known->second];
    if (track != nullptr && track->id == trackId) return FormatTrackPositionForUi(known->second);
  }
  for (size_t i = 0; i < song->tracks.size(); ++i) {
    Track* track = song->tracks[i];
    if (track != nullptr && track->id == trackId) {
      lastPlace[trackId] = i;
      return FormatTrackPositionForUi(i);
    }
  }
  return {};
}

std::string FormatTrackIdForUi(int trackId) { return FormatTrackIdForUi(GetRuntimeSong(), trackId); }

std::string FormatUiTrackId(int trackId) { return FormatTrackIdForUi(trackId); }

}  // namespace tw
