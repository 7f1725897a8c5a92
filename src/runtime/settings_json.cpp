#include "runtime/settings_json.h"

#include <fstream>

namespace tw {

bool ReadSettingsJsonObject(const std::filesystem::path& path, nlohmann::json& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  try {
    out = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[CFG][ERR] settings parse failed path=" << path.string()
                 << " error=" << e.what() << '\n';
    return false;
  }
  return out.is_object();
}

}  // namespace tw
