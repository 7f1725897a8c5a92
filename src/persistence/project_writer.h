#pragma once
// The project document's text rules and the save token; the writer itself is
// Song::save_project (session/song.h), defined in project_writer.cpp.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tw {

// One token per save: steady-clock nanoseconds, "_", and a process-wide counter from 0.
std::string MakeProjectSaveToken();

// The document as saved: members in byte order of their keys, indent 4, LF line ends, raw
// UTF-8, no newline after the last brace. Throws nlohmann::json::type_error on a string that is
// not valid UTF-8.
std::string SerializeProjectJson(const nlohmann::json& doc);

}  // namespace tw
