#pragma once
// Reading project files: the validation that runs before a session is reset. The loader itself
// is the Song's load_project, defined beside this.
#include <string>

namespace tw {

// Opens and parses a project file and checks that its root is a JSON object. False with an
// error text ("openFailed", "parseFailed", "rootNotObject") otherwise. Any thread.
bool LoadProjectJsonForValidation(const std::string& path, std::string& error);

}  // namespace tw
