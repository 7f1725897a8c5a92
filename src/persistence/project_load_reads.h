#pragma once
// Tolerant reads for the project loader: a member that is absent takes the default; one of an
// unexpected kind, or an integer that does not fit its field, takes the default too and is
// logged, so that nothing after the session reset can end a load half-way.
#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw {

int32_t LoadInt(const nlohmann::json& object, const char* key, int32_t fallback);
uint32_t LoadUint(const nlohmann::json& object, const char* key, uint32_t fallback);
double LoadNumber(const nlohmann::json& object, const char* key, double fallback);
bool LoadBool(const nlohmann::json& object, const char* key, bool fallback);
std::string LoadString(const nlohmann::json& object, const char* key, std::string fallback);

// A double as a float without undefined behaviour: finite values beyond the float range become
// the largest float of their sign; infinities and not-a-number pass through for the setters.
float ToFloatSaturated(double value);

// The first of `keys` that the object holds (the older spellings come last), or null.
const char* FirstPresentKey(const nlohmann::json& object, std::initializer_list<const char*> keys);
// The member's value when present, else null.
const nlohmann::json* FindMember(const nlohmann::json& object, const char* key);

}  // namespace tw
