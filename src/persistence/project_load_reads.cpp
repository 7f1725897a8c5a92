/*
 * Reads single members of a JSON object without letting a bad one stop the caller. The Load
 * functions share one path: a ReadJson function tries the member, and Settle then picks the value
 * or the fallback. Nothing here keeps state, so the calls may come in any order.
 */
#include "persistence/project_load_reads.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <nlohmann/json.hpp>

#include "runtime/log.h"
#include "persistence/project_json_reads.h"

namespace tw {

namespace {
// An absent member falls back silently; kBad is the one result that is logged.
template <typename T>
T Settle(JsonRead result, const char* key, T value, T fallback) {
  if (result == JsonRead::kOk) return value;
  if (result == JsonRead::kBad) {
    TW_LOG(1, 1) << "[DIAG] ProjectLoadValueIgnored key=" << key << " reason=wrong_type\n";
  }
  return fallback;
}
}  // namespace

int32_t LoadInt(const nlohmann::json& o, const char* key, int32_t fallback) {
  int32_t v = fallback;
  const JsonRead r = ReadJsonInt32(o, key, v);
  return Settle(r, key, v, fallback);
}

uint32_t LoadUint(const nlohmann::json& o, const char* key, uint32_t fallback) {
  uint32_t v = fallback;
  const JsonRead r = ReadJsonUint32(o, key, v);
  return Settle(r, key, v, fallback);
}

double LoadNumber(const nlohmann::json& o, const char* key, double fallback) {
  double v = fallback;
  const JsonRead r = ReadJsonDouble(o, key, v, true);
  return Settle(r, key, v, fallback);
}

bool LoadBool(const nlohmann::json& o, const char* key, bool fallback) {
  bool v = fallback;
  const JsonRead r = ReadJsonBool(o, key, v);
  return Settle(r, key, v, fallback);
}

std::string LoadString(const nlohmann::json& o, const char* key, std::string fallback) {
  std::string v;
  const JsonRead r = ReadJsonString(o, key, v);
  return r == JsonRead::kOk ? v : Settle(r, key, std::string(), std::move(fallback));
}

float ToFloatSaturated(double v) {
  // Clamping precedes the cast: 1e300 becomes FLT_MAX, since converting it directly would be
  // undefined.
  if (std::isfinite(v)) v = std::clamp(v, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX));
  return static_cast<float>(v);
}

const char* FirstPresentKey(const nlohmann::json& o, std::initializer_list<const char*> keys) {
  if (!o.is_object()) return nullptr;
  for (const char* k : keys) {
    if (o.contains(k)) return k;
  }
  return nullptr;
}

const nlohmann::json* FindMember(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(key);
  // The pointer leads into the caller's document and holds only while that lives unchanged.
  return it == o.end() ? nullptr : &*it;
}

}  // namespace tw
