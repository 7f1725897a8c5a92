#pragma once
// What the grid's request handlers (cells, scenes, the scene chain, layers, MIDI clips,
// waveforms and record-monitor takes) share: posting a command, the Song the audio engine
// renders, and the refusal of a request whose members have types it cannot read. UI thread.
#include <memory>

#include <nlohmann/json.hpp>

#include "bus/core_command.h"

namespace tw {

class Song;

// Hands `command` to the command bus; a refused command (no bus, shutting down, full ring) is
// released here. True when the bus took it.
bool PostGridCommand(CoreCommand command);

// The Song the audio engine holds, shared so that it outlives the request; null when none.
std::shared_ptr<Song> GetEngineSongShared();

// The code of a request with a member of a type it does not read, where the request has no
// malformed-request code of its own.
inline constexpr const char* kInvalidRequest = "invalidRequest";

}  // namespace tw
