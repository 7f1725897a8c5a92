#include "ui/requests/grid_request_support.h"

#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "session/song/song.h"

namespace tw {

bool PostGridCommand(CoreCommand command) {
  if (TryPostCoreCommand(command)) return true;
  ReleaseCoreCommand(command);
  return false;
}

std::shared_ptr<Song> GetEngineSongShared() {
  std::shared_ptr<EngineSong> engine = AudioServer::instance()->getSong();
  if (!engine) return nullptr;
  Song* song = engine->engine_song_handle();
  if (song == nullptr) return nullptr;
  // Shares the engine's ownership while pointing at the Song itself.
  return std::shared_ptr<Song>(std::move(engine), song);
}

}  // namespace tw
