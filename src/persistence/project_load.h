#pragma once
// Reading project files: the validation that runs before a session is reset, and the loader.
#include <string>

namespace tw {

class Song;

// Opens and parses a project file and checks that its root is a JSON object. False with an
// error text ("openFailed", "parseFailed", "rootNotObject") otherwise. Any thread.
bool LoadProjectJsonForValidation(const std::string& path, std::string& error);

// Reads the project at path into the song (after its reset): scene count and names, current
// scene and tracks. False with the song's lastProjectLoadError set when it is not usable.
// UI thread.
bool LoadProjectIntoSong(Song& song, const std::string& path);

}  // namespace tw
