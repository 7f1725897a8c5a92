#pragma once
// Keeps the page's messages that the request tests send as seeds of the page message fuzzer:
// when TW_PAGE_MESSAGE_SEEDS names a folder, the first two different texts of each request type
// are written there, one file each ("<type>.<n>", a ':' written as '_').
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tw::test {

inline void KeepPageMessageSeed(const std::string& text) {
  const char* folder = std::getenv("TW_PAGE_MESSAGE_SEEDS");
  if (folder == nullptr || *folder == '\0') return;
  const nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
  if (!request.is_object() || !request.contains("type") || !request["type"].is_string()) return;
  std::string type = request["type"].get<std::string>();
  for (char& c : type) {
    if (c == ':' || c == '/') c = '_';
  }
  std::filesystem::create_directories(folder);
  for (int n = 0; n < 2; ++n) {
    const std::filesystem::path file = std::filesystem::path(folder) / (type + "." + std::to_string(n));
    std::ifstream existing(file, std::ios::binary);
    if (!existing) {
      std::ofstream(file, std::ios::binary) << text;
      return;
    }
    const std::string kept((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (kept == text) return;
  }
}

}  // namespace tw::test
