#pragma once
// Reading the settings files' JSON text member by member, where a damaged file or a member of the
// wrong type keeps what the caller already had.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <istream>

#include "runtime/log.h"

namespace tw {

// Parses settings text within kSettingsJsonLimits (ours nest three deep; the limits keep a
// damaged or hostile file from reaching the recursive writer, whose stack and indentation grow
// with the depth). Throws std::runtime_error naming the reason ("settings file nested deeper
// than 64", "settings file larger than ... bytes", "settings file not JSON: ...") so that every
// reader treats such a file as damaged. Any thread.
nlohmann::json ParseSettingsJson(std::istream& in);

// Parses the file at path into out. False when it cannot be opened, cannot be parsed (logged as
// "[CFG][ERR] settings parse failed") or is not a JSON object. Any thread.
bool ReadSettingsJsonObject(const std::filesystem::path& path, nlohmann::json& out);

// Reads one member into field when present and of a fitting type; anything else keeps field (a
// wrong type is logged as "[CFG][WARN] settings key has the wrong type"). Any thread.
template <typename T>
void ReadSettingsMember(const nlohmann::json& root, const char* key, T& field) {
  auto it = root.find(key);
  if (it == root.end()) return;
  try {
    field = it->template get<T>();
  } catch (const std::exception&) {
    TW_LOG(2, 2) << "[CFG][WARN] settings key has the wrong type key=" << key << '\n';
  }
}

}  // namespace tw
