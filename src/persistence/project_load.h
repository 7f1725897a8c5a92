#pragma once
// Reading a project file into the emptied session.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw {

class Song;

// Rebuilds the open session from the project at `path`: tempo and swing, scene names and
// chain, clip pool, tracks with their plug-ins, cells and layers, master bus, MIDI mappings,
// master clip and selected track. `document` is the root the preflight already parsed and
// checked (null: the file is read and checked here). False, with the song untouched and its
// lastProjectLoadError set, when the file cannot be opened, parsed or passes no check; after
// that only I/O or allocation can fail, since every member is read tolerantly. UI thread,
// inside Song::new_project (core thread stopped, audio paused, session cleared).
bool LoadProjectIntoSong(Song& song, const std::string& path, const nlohmann::json* document);

}  // namespace tw
