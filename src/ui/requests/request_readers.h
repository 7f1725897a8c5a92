#pragma once
// Reading the members of a page request without ever throwing: each reader reports whether the
// member was absent, read, or present with a JSON type it does not take, so that a handler can
// keep its default for an absent member and refuse a malformed one. Integer reads saturate at
// the bounds of their type (a fraction is cut toward zero first), so that no number the page
// sends can overflow a conversion. Any thread; nothing here touches the session.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tw {

// What reading one member found. The output is written only for kRead.
enum class MemberRead : uint8_t {
  kAbsent,     // no such member (or the request is not an object)
  kRead,       // present, of an accepted type, converted into the output
  kWrongType,  // present with a type the reader does not take (null included)
};

// Which JSON values an integer reader takes.
enum class IntegerForm : uint8_t {
  kInteger,          // JSON integers only
  kNumber,           // any finite number; a fraction is cut toward zero
  kNumberOrBoolean,  // as kNumber, and true as 1, false as 0
};

// The member, or null when it is absent or the request is not an object.
const nlohmann::json* FindMember(const nlohmann::json& request, std::string_view name);

// The member as a reply repeats it (EchoValue), or `absent` when it is missing (the echo of an
// identifying member). The short form answers "" for a missing member.
nlohmann::json EchoMember(const nlohmann::json& request, std::string_view name, nlohmann::json absent);
nlohmann::json EchoMember(const nlohmann::json& request, std::string_view name);

// The code of a request refused for a path longer than the system takes (PathFits): refused
// before any file call, and repeated back no further than an echo.
inline constexpr const char* kPathTooLongError = "pathTooLong";

// True when the value is a string longer than the system takes for a path (PathFits); false
// for one that fits and for any other value, which is left to the member's own reader.
bool IsOverlongPath(const nlohmann::json& value);
// IsOverlongPath of the member; false when it is absent.
bool MemberPathTooLong(const nlohmann::json& request, std::string_view name);

// A request's value as a reply repeats it: a string cut to kReplyEchoLimitBytes (EchoText); a
// number, boolean or null as it is; an array or object as it is while its text fits that limit,
// else the start of its text as a string.
nlohmann::json EchoValue(const nlohmann::json& value);

// Saturating conversions: values beyond the target's range give its nearest bound; a double is
// cut toward zero first. A NaN double gives 0.
int32_t SaturateToInt32(int64_t value);
int32_t SaturateToInt32(uint64_t value);
int32_t SaturateToInt32(double value);
int64_t SaturateToInt64(uint64_t value);
int64_t SaturateToInt64(double value);
uint64_t SaturateToUint64(int64_t value);
uint64_t SaturateToUint64(double value);

// Integer members, saturated to the output's type. A number that is not finite (only a
// request built in memory can hold one) counts as the wrong type.
MemberRead ReadInt32Member(const nlohmann::json& request, std::string_view name, IntegerForm form, int32_t& out);
MemberRead ReadInt64Member(const nlohmann::json& request, std::string_view name, IntegerForm form, int64_t& out);
MemberRead ReadUint64Member(const nlohmann::json& request, std::string_view name, IntegerForm form, uint64_t& out);
// Any JSON number as a double (a boolean as 1 or 0 when `acceptBoolean`).
MemberRead ReadDoubleMember(const nlohmann::json& request, std::string_view name, bool acceptBoolean, double& out);
// JSON booleans only.
MemberRead ReadBoolMember(const nlohmann::json& request, std::string_view name, bool& out);
// JSON strings only.
MemberRead ReadStringMember(const nlohmann::json& request, std::string_view name, std::string& out);

// A handler's reads of one request, remembering whether any member had the wrong type: each
// read returns the member's value, or `fallback` when it is absent or of the wrong type.
class RequestMembers {
 public:
  explicit RequestMembers(const nlohmann::json& request) : request_(request) {}

  int32_t int32(std::string_view name, int32_t fallback, IntegerForm form);
  int64_t int64(std::string_view name, int64_t fallback, IntegerForm form);
  uint64_t uint64(std::string_view name, uint64_t fallback, IntegerForm form);
  double number(std::string_view name, double fallback, bool acceptBoolean = false);
  bool boolean(std::string_view name, bool fallback);
  std::string string(std::string_view name, std::string fallback = {});

  // True once any read met a member of the wrong type.
  bool malformed() const { return malformed_; }

 private:
  MemberRead note_(MemberRead result);

  const nlohmann::json& request_;
  bool malformed_ = false;
};

}  // namespace tw
