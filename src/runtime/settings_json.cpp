/*
 * Reads settings text in chunks, parses it within the limits and throws on failure; the path-based
 * reader turns that exception into a log line and false.
 */
#include "runtime/settings_json.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include "runtime/bounded_json.h"

namespace tw {

nlohmann::json ParseSettingsJson(std::istream& in) {
  // One byte past the limit is enough to know the file is too large.
  std::string text;
  char chunk[16384];
  // A short final read fails the stream but still counts its bytes: 100 bytes arrive in one pass,
  // then a count of 0 ends the loop.
  while (text.size() <= kSettingsJsonLimits.maxBytes && in.read(chunk, sizeof chunk).gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  nlohmann::json root;
  std::string detail;
  if (ParseBoundedJson(text, kSettingsJsonLimits, root, JsonTrailingText::kRefused, &detail) != JsonReadResult::kOk) {
    throw std::runtime_error("settings file " + detail);
  }
  return root;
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
  // A parsed array or number has already replaced out when this returns false.
  return out.is_object();
}

}  // namespace tw
