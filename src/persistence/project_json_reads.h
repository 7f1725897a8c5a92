#pragma once
// Typed, range-checked reads of project document members, shared by the validation and the
// loader. A read reports whether the member was absent, read, or present with a kind (or a
// value) the target cannot hold, so that the validation can refuse what the loader would
// otherwise have to guess at, and the loader can fall back to its default instead of throwing.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw {

enum class JsonRead { kAbsent, kOk, kBad };

// Integer read: an integer in range, a finite floating number whose truncation is in range,
// or a boolean (0 or 1). Anything else, including 1e300 or 2^32 for a 32-bit field, is kBad.
JsonRead ReadJsonInt32(const nlohmann::json& object, const char* key, int32_t& out);
JsonRead ReadJsonInt64(const nlohmann::json& object, const char* key, int64_t& out);
// Unsigned read: as the integer read, and the value lies in 0..2^32-1.
JsonRead ReadJsonUint32(const nlohmann::json& object, const char* key, uint32_t& out);
// Floating read: any number; a boolean only when `allowBool` (then 0 or 1).
JsonRead ReadJsonDouble(const nlohmann::json& object, const char* key, double& out, bool allowBool);
JsonRead ReadJsonBool(const nlohmann::json& object, const char* key, bool& out);
JsonRead ReadJsonString(const nlohmann::json& object, const char* key, std::string& out);

// The same conversions applied to one value (an array element).
bool JsonValueToInt32(const nlohmann::json& value, int32_t& out);
bool JsonValueToInt64(const nlohmann::json& value, int64_t& out);
bool JsonValueToUint32(const nlohmann::json& value, uint32_t& out);

// The name of a value's JSON kind, as the library's messages name it ("string", "array", ...).
std::string JsonKindName(const nlohmann::json& value);

}  // namespace tw
