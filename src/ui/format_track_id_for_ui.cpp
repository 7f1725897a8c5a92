/*
 * Turns a track id into the short label shown to the user, numbered by place in the Song's list
 * and not by the id.
 */
#include "ui/format_track_id_for_ui.h"

#include <mutex>

#include "app/runtime/runtime_context.h"
#include "session/song.h"
#include "session/track.h"

namespace tw {

std::string FormatTrackIdForUi(int32_t trackId) {
  if (trackId == -2) {
    return "master";
  }
  Song* song = GetRuntimeSong();
  if (song == nullptr) {
    return {};
  }
  std::lock_guard<std::recursive_mutex> lock(song->structureMutex);
  for (size_t i = 0; i < song->tracks.size(); ++i) {
    const Track* track = song->tracks[i];
    if (track != nullptr && track->id == trackId) {
      // Null entries keep their place: index 2 gives "t3".
      return "t" + std::to_string(i + 1);
    }
  }
  return {};
}

}  // namespace tw
