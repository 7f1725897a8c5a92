#include "runtime/settings_json.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace tw {

nlohmann::json ParseSettingsJson(std::istream& in) {
  using nlohmann::json;
  // The parser itself keeps its own stack; the callback stops it at the first container that
  // would open past the limit, so nothing deeper is ever built.
  const json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kSettingsJsonMaxDepth) {
      throw std::runtime_error("settings nesting deeper than " + std::to_string(kSettingsJsonMaxDepth));
    }
    return true;
  };
  return json::parse(in, limit);
}

bool ReadSettingsJsonObject(const std::filesystem::path& path, nlohmann::json& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  try {
    out = ParseSettingsJson(in);
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[CFG][ERR] settings parse failed path=" << path.string()
                 << " error=" << e.what() << '\n';
    return false;
  }
  return out.is_object();
}

}  // namespace tw
