/*
 * Builds the JSON of the "sessionInit" message and of single tracks. The session message carries
 * the Song's generation when there is a Song, empty "tracks" and "scenes" arrays, and the UI bus
 * statistics.
 */
#include "ui/session_init.h"

#include "session/song.h"
#include "ui/web_message.h"

namespace tw {

SessionInitSnapshot CollectSessionInitSnapshot(Song*) { return {}; }

TrackInitSnapshot CaptureTrackInitSnapshot(Track*, int index) {
  TrackInitSnapshot snapshot;
  snapshot.index = index;
  return snapshot;
}

nlohmann::json BuildTrackInitJson(const TrackInitSnapshot& track) {
  // A negative index yields JSON null instead of an object.
  if (track.index < 0) return nullptr;
  return {{"id", track.id}, {"index", track.index}, {"internalTrackId", track.internalTrackId}};
}

void AppendSceneChainStateJson(nlohmann::json&, const SessionInitSnapshot&) {}

nlohmann::json BuildSessionInitJson(Song* song, std::optional<bool> fullReset) {
  nlohmann::json message = {{"type", "sessionInit"}};
  if (song != nullptr) message["projectSessionGeneration"] = song->projectSessionGeneration.load();
  // Left out when the caller gave no value, so the page can tell that from false.
  if (fullReset.has_value()) message["fullReset"] = *fullReset;
  message["tracks"] = nlohmann::json::array();
  message["scenes"] = nlohmann::json::array();
  AttachUiBusStats(message);
  return message;
}

}  // namespace tw
