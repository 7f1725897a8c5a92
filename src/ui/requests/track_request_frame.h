#pragma once
// What the track, mixer and plug-in slot request handlers share: posting a command (and giving
// back what it owns when the bus refuses it), looking a track up under the Song's structure lock
// without holding it any longer, the refusal payloads, and the checks of slot targets. UI thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "bus/core_command.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

// Hands `command` to the command bus; when the bus refuses it (absent, shutting down or full),
// whatever the command owns is released here, on the calling thread. Any thread.
bool PostToCore(CoreCommand command);

// Runs read(track) under the Song's structure lock for the first non-empty entry of its track
// list with that id, and releases the lock before returning; false (read not run) when there is
// no such entry or no Song. Handlers read only what their checks and predictions need.
template <class Read>
bool ReadTrackById(Song* song, int32_t id, Read&& read) {
  if (song == nullptr || id < 0) return false;
  std::lock_guard lock(song->structureMutex);
  for (Track* track : song->tracks) {
    if (track != nullptr && track->id == id) {
      read(*track);
      return true;
    }
  }
  return false;
}

// The Song the audio engine holds (shared, so it outlives the request), or null.
std::shared_ptr<Song> GetEngineSong();

// True when `generation` (0: none) is still the project session `song` holds, so that a reply
// or a deferred step of an earlier session is dropped.
inline bool MatchesSession(const Song* song, uint64_t generation) {
  return song != nullptr && generation != 0 &&
         generation == song->projectSessionGeneration.load(std::memory_order_acquire);
}

// {"ok": false, "error": error}.
nlohmann::json Refusal(const char* error);
// Marks `payload` as refused by the bus: "ok" false, "error" "queueUnavailableOrFull" and the
// bus drop counters under "uiBus".
void MarkQueueRefused(nlohmann::json& payload);
// Posts `command` for track `id` and then the track's state refresh, and marks `reply` "ok"
// true, or refused by the bus as above (no refresh then).
void PostWithRefresh(nlohmann::json& reply, int32_t id, CoreCommand command);

// A plug-in slot target: a track id (0 or more) or the master bus (-2).
inline bool IsSlotTarget(int32_t id) { return id >= 0 || id == -2; }
// One of the 32 insert slots.
inline bool IsInsertSlot(int32_t slot) { return slot >= 0 && slot < Track::kPluginSlotCount; }

// The echo of "trackId": the member as sent, or "" when it is missing.
nlohmann::json TrackIdEcho(const nlohmann::json& request);

// "trackIndex" present with a type no track index can be read from (anything but a number or a
// boolean, null included) while "trackId" is missing or null, so that the track would be taken
// from it: the request is malformed.
bool TrackIndexMalformed(const nlohmann::json& request);

}  // namespace tw
