/*
 * Carries a request handler's command to the core and shapes what the page is told about it. When
 * the bus refuses a post, the reply gets the queue error and the bus counters; when it takes one,
 * the track's state refresh follows. The remaining functions find the engine's Song and read the
 * members of a request that name a track.
 */
#include "ui/requests/track_request_frame.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "session/layers/layer.h"
#include "ui/host/web_message.h"
#include "ui/requests/request_readers.h"

namespace tw {

bool PostToCore(CoreCommand command) {
  if (TryPostCoreCommand(command)) return true;
  ReleaseCoreCommand(command);
  return false;
}

std::shared_ptr<Song> GetEngineSong() {
  std::shared_ptr<EngineSong> engine = AudioServer::instance()->getSong();
  // Read before the return moves `engine` away; from then on the pointer stays valid through the
  // ownership the result takes over.
  Song* song = engine ? engine->engine_song_handle() : nullptr;
  // Shares the engine's ownership while pointing at the Song itself, whatever else the engine's
  // session object is.
  return song != nullptr ? std::shared_ptr<Song>(std::move(engine), song) : nullptr;
}

nlohmann::json Refusal(const char* error) { return {{"ok", false}, {"error", error}}; }

void MarkQueueRefused(nlohmann::json& payload) {
  payload["ok"] = false;
  payload["error"] = "queueUnavailableOrFull";
  AttachUiBusStats(payload);
}

void PostWithRefresh(nlohmann::json& reply, int32_t id, CoreCommand command) {
  if (!PostToCore(command)) return MarkQueueRefused(reply);
  PostTrackStateRefresh(id);
  reply["ok"] = true;
}

nlohmann::json TrackIdEcho(const nlohmann::json& request) { return EchoMember(request, "trackId"); }

bool TrackIndexMalformed(const nlohmann::json& request) {
  const nlohmann::json* trackId = FindMember(request, "trackId");
  if (trackId != nullptr && !trackId->is_null()) return false;
  int32_t index = -1;
  return ReadInt32Member(request, "trackIndex", IntegerForm::kNumberOrBoolean, index) == MemberRead::kWrongType;
}

}  // namespace tw
