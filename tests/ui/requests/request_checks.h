#pragma once
// Checks the request tests share: what a refused request must leave as it was, and a reply that
// holds at least the expected members.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tw::test {

struct SessionMark {
  std::string fingerprint;
  size_t undo = 0;
  size_t redo = 0;
  uint64_t editRevision = 0;
  bool operator==(const SessionMark&) const = default;
};

// True when `actual` is an object holding every member of the object `expected` with its value.
inline bool HasMembers(const nlohmann::json& actual, const nlohmann::json& expected) {
  if (!actual.is_object() || !expected.is_object()) return false;
  for (const auto& [key, value] : expected.items()) {
    if (!actual.contains(key) || actual[key] != value) return false;
  }
  return true;
}

}  // namespace tw::test
