/*
 * Converts JSON values to fixed C++ types without letting an out-of-range number wrap or a wrong
 * kind throw. The integer conversions pass through one signed 64-bit step, and the narrower ones
 * then check their own range. Member reads first look the key up, so a non-object parent counts as
 * an absent member, and a present null is kBad. Whatever the result, `out` is written only on
 * success, so a caller can preset its default there and keep it after a failed read.
 */
#include "persistence/project_json_reads.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tw {

namespace {

// Signed 64-bit view of an integer-like value; false for other kinds and for values that do
// not fit (an unsigned integer above 2^63-1, a float outside the range or not finite).
bool ToInt64(const nlohmann::json& v, int64_t& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out = v.get<bool>() ? 1 : 0;
      return true;
    case nlohmann::json::value_t::number_integer:
      out = v.get<int64_t>();
      return true;
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // The check comes before the cast, which would otherwise turn 2^63 into a negative number.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(u);
      return true;
    }
    case nlohmann::json::value_t::number_float: {
      // Truncation toward zero comes before the range checks here and in the callers, so
      // 2147483647.9 still fits an int32 and -0.5 reads as 0 even for an unsigned target.
      const double d = std::trunc(v.get<double>());
      // 2^63 is the first double that does not fit.
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

template <typename T>
JsonRead ReadMember(const nlohmann::json& object, const char* key, T& out, bool (*convert)(const nlohmann::json&, T&)) {
  if (!object.is_object()) return JsonRead::kAbsent;
  const auto it = object.find(key);
  if (it == object.end()) return JsonRead::kAbsent;
  // Converts into a local, so that `out` keeps its value whatever `convert` does before failing.
  T value{};
  if (!convert(*it, value)) return JsonRead::kBad;
  out = value;
  return JsonRead::kOk;
}

}  // namespace

bool JsonValueToInt64(const nlohmann::json& value, int64_t& out) { return ToInt64(value, out); }

bool JsonValueToInt32(const nlohmann::json& value, int32_t& out) {
  int64_t wide = 0;
  if (!ToInt64(value, wide)) return false;
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(wide);
  return true;
}

bool JsonValueToUint32(const nlohmann::json& value, uint32_t& out) {
  int64_t wide = 0;
  if (!ToInt64(value, wide)) return false;
  // The limit widens to int64_t, so the comparison stays signed: 4294967295 passes, 4294967296 and
  // -1 fail.
  if (wide < 0 || wide > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(wide);
  return true;
}

JsonRead ReadJsonInt32(const nlohmann::json& object, const char* key, int32_t& out) {
  return ReadMember<int32_t>(object, key, out, &JsonValueToInt32);
}

JsonRead ReadJsonInt64(const nlohmann::json& object, const char* key, int64_t& out) {
  return ReadMember<int64_t>(object, key, out, &JsonValueToInt64);
}

JsonRead ReadJsonUint32(const nlohmann::json& object, const char* key, uint32_t& out) {
  return ReadMember<uint32_t>(object, key, out, &JsonValueToUint32);
}

JsonRead ReadJsonDouble(const nlohmann::json& object, const char* key, double& out, bool allowBool) {
  if (!object.is_object()) return JsonRead::kAbsent;
  const auto it = object.find(key);
  if (it == object.end()) return JsonRead::kAbsent;
  // Takes integers as well as floats; an integer beyond 2^53 may be rounded to the nearest double.
  if (it->is_number()) {
    out = it->get<double>();
    return JsonRead::kOk;
  }
  if (allowBool && it->is_boolean()) {
    out = it->get<bool>() ? 1.0 : 0.0;
    return JsonRead::kOk;
  }
  return JsonRead::kBad;
}

JsonRead ReadJsonBool(const nlohmann::json& object, const char* key, bool& out) {
  if (!object.is_object()) return JsonRead::kAbsent;
  const auto it = object.find(key);
  if (it == object.end()) return JsonRead::kAbsent;
  // Stricter than the integer reads, which accept true as 1: here a number, even 0 or 1, is kBad.
  if (!it->is_boolean()) return JsonRead::kBad;
  out = it->get<bool>();
  return JsonRead::kOk;
}

JsonRead ReadJsonString(const nlohmann::json& object, const char* key, std::string& out) {
  if (!object.is_object()) return JsonRead::kAbsent;
  const auto it = object.find(key);
  if (it == object.end()) return JsonRead::kAbsent;
  if (!it->is_string()) return JsonRead::kBad;
  out = it->get<std::string>();
  return JsonRead::kOk;
}

std::string JsonKindName(const nlohmann::json& value) { return value.type_name(); }

}  // namespace tw
