/*
 * Reads typed members out of JSON requests from the page without throwing on a wrong type, and
 * prepares request values for repeating in replies. The integer readers share one path: FindMember
 * locates the field, TakeNumber sorts it into a signed, unsigned or floating value, and a
 * saturating conversion fits that into the wanted width. Each reader reports absent, wrong type or
 * read, and writes its output only when read. RequestMembers builds on this by passing its
 * fallback as that output and remembering whether a member had the wrong type.
 */
#include "ui/requests/request_readers.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/name_limits.h"
#include "ui/host/web_message.h"

namespace tw {
namespace {

// 2^63 and 2^64, both exact as doubles; the largest int64 and uint64 are not.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// The member as an int64, an uint64 or a double, whichever JSON holds; false for a type `form`
// does not take. A boolean becomes a signed 1 or 0.
struct NumberValue {
  // Tells which one of s, u and d holds the value; the other two keep their zeros.
  enum class Kind { kSigned, kUnsigned, kFloat } kind = Kind::kSigned;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
};

// Expects the unsigned test first: is_number_integer() is also true for unsigned values, and
// reading 2^63 or more as int64 would turn it negative.
bool TakeNumber(const nlohmann::json& field, IntegerForm form, NumberValue& out) {
  if (field.is_number_unsigned()) {
    out.kind = NumberValue::Kind::kUnsigned;
    out.u = field.get<uint64_t>();
    return true;
  }
  if (field.is_number_integer()) {
    out.kind = NumberValue::Kind::kSigned;
    out.s = field.get<int64_t>();
    return true;
  }
  // With kInteger even 3.0 is refused, because the JSON type decides and not the value.
  if (field.is_number_float() && form != IntegerForm::kInteger) {
    const double d = field.get<double>();
    // Infinity and NaN count as a wrong type, so the conversions behind ReadInteger never receive
    // them.
    if (!std::isfinite(d)) return false;
    out.kind = NumberValue::Kind::kFloat;
    out.d = d;
    return true;
  }
  if (field.is_boolean() && form == IntegerForm::kNumberOrBoolean) {
    out.kind = NumberValue::Kind::kSigned;
    out.s = field.get<bool>() ? 1 : 0;
    return true;
  }
  return false;
}

// T is the caller's integer type, and convert maps a NumberValue to it. An out-of-range number is
// not an error: it is clamped and reported as kRead.
template <class T, class Convert>
MemberRead ReadInteger(const nlohmann::json& request, std::string_view name, IntegerForm form, T& out,
                       Convert convert) {
  const nlohmann::json* field = FindMember(request, name);
  if (field == nullptr) return MemberRead::kAbsent;
  NumberValue value;
  if (!TakeNumber(*field, form, value)) return MemberRead::kWrongType;
  out = convert(value);
  return MemberRead::kRead;
}

}  // namespace

// The pointer refers into request, so it is good only while request lives unchanged. A member that
// is present but null gives a pointer to that null, which the typed readers report as kWrongType
// and not as kAbsent.
const nlohmann::json* FindMember(const nlohmann::json& request, std::string_view name) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(name);
  return it == request.end() ? nullptr : &*it;
}

// Only strings can be too long here; a value of another type gives false and is left to the typed
// readers to refuse.
bool IsOverlongPath(const nlohmann::json& value) {
  return value.is_string() && !PathFits(value.get_ref<const std::string&>());
}

bool MemberPathTooLong(const nlohmann::json& request, std::string_view name) {
  const nlohmann::json* member = FindMember(request, name);
  return member != nullptr && IsOverlongPath(*member);
}

// The value of absent is returned only when the member is missing; a member holding null is echoed
// as null.
nlohmann::json EchoMember(const nlohmann::json& request, std::string_view name, nlohmann::json absent) {
  const nlohmann::json* field = FindMember(request, name);
  if (field == nullptr) return absent;
  return EchoValue(*field);
}

nlohmann::json EchoValue(const nlohmann::json& value) {
  if (value.is_string()) return EchoText(value.get_ref<const std::string&>());
  // Numbers, booleans and null are returned with their type kept.
  if (!value.is_structured()) return value;
  // An array or object where an identifier belongs: repeated as it is only while it is short,
  // else as the start of its text.
  std::string text;
  // dump() throws when a string inside the value is not valid UTF-8.
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return nullptr;  // text that is not UTF-8 cannot be repeated
  }
  // The limit is measured in bytes of the compact text. Within it the reply keeps the real array
  // or object; beyond it the reply holds a string.
  if (text.size() <= kReplyEchoLimitBytes) return value;
  return EchoText(text);
}

nlohmann::json EchoMember(const nlohmann::json& request, std::string_view name) {
  return EchoMember(request, name, "");
}

// Clamps to the nearest bound instead of wrapping: 3000000000 gives 2147483647, where a plain cast
// would give a negative number.
int32_t SaturateToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The bound is cast to uint64_t so that both sides compare as unsigned; only the upper end can be
// exceeded.
int32_t SaturateToInt32(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                           : static_cast<int32_t>(value);
}

// Drops the fraction toward zero, so -2.9 gives -2, and NaN gives 0. The bounds must be tested
// before the cast, since casting a double that does not fit is undefined behaviour. Both int32
// limits are exact as doubles.
int32_t SaturateToInt32(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(t);
}

int64_t SaturateToInt64(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(value);
}

int64_t SaturateToInt64(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  // Compared with 2^63 and not with the int64 maximum, which would round up to 2^63 as a double.
  // 2^63 itself does not fit, hence >=.
  if (t >= kTwoPow63) return std::numeric_limits<int64_t>::max();
  if (t <= -kTwoPow63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

uint64_t SaturateToUint64(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

uint64_t SaturateToUint64(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  // Covers negative values and fractions such as 0.7, which truncate to zero.
  if (t <= 0.0) return 0;
  if (t >= kTwoPow64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(t);
}

// The kind picks the overload that clamps. Booleans arrive as kSigned and so leave through the
// return after the switch.
MemberRead ReadInt32Member(const nlohmann::json& request, std::string_view name, IntegerForm form, int32_t& out) {
  return ReadInteger(request, name, form, out, [](const NumberValue& v) {
    switch (v.kind) {
      case NumberValue::Kind::kUnsigned: return SaturateToInt32(v.u);
      case NumberValue::Kind::kFloat: return SaturateToInt32(v.d);
      case NumberValue::Kind::kSigned: break;
    }
    return SaturateToInt32(v.s);
  });
}

// Signed values already fit and pass unchanged; only unsigned and floating ones may need clamping.
MemberRead ReadInt64Member(const nlohmann::json& request, std::string_view name, IntegerForm form, int64_t& out) {
  return ReadInteger(request, name, form, out, [](const NumberValue& v) {
    switch (v.kind) {
      case NumberValue::Kind::kUnsigned: return SaturateToInt64(v.u);
      case NumberValue::Kind::kFloat: return SaturateToInt64(v.d);
      case NumberValue::Kind::kSigned: break;
    }
    return v.s;
  });
}

// Negative input becomes 0 and still counts as read: -5 gives 0, and 2.9 gives 2.
MemberRead ReadUint64Member(const nlohmann::json& request, std::string_view name, IntegerForm form, uint64_t& out) {
  return ReadInteger(request, name, form, out, [](const NumberValue& v) {
    switch (v.kind) {
      case NumberValue::Kind::kUnsigned: return v.u;
      case NumberValue::Kind::kFloat: return SaturateToUint64(v.d);
      case NumberValue::Kind::kSigned: break;
    }
    return SaturateToUint64(v.s);
  });
}

// Integers are accepted whatever their sign, but beyond 2^53 they may be rounded to the nearest
// double. The unsigned test comes first for the same reason as in TakeNumber.
MemberRead ReadDoubleMember(const nlohmann::json& request, std::string_view name, bool acceptBoolean, double& out) {
  const nlohmann::json* field = FindMember(request, name);
  if (field == nullptr) return MemberRead::kAbsent;
  if (field->is_number_unsigned()) {
    out = static_cast<double>(field->get<uint64_t>());
  } else if (field->is_number_integer()) {
    out = static_cast<double>(field->get<int64_t>());
  } else if (field->is_number_float()) {
    out = field->get<double>();
  } else if (field->is_boolean() && acceptBoolean) {
    out = field->get<bool>() ? 1.0 : 0.0;
  } else {
    return MemberRead::kWrongType;
  }
  return MemberRead::kRead;
}

// Strict about the type: 1, 0 and "true" are wrong types, not booleans.
MemberRead ReadBoolMember(const nlohmann::json& request, std::string_view name, bool& out) {
  const nlohmann::json* field = FindMember(request, name);
  if (field == nullptr) return MemberRead::kAbsent;
  if (!field->is_boolean()) return MemberRead::kWrongType;
  out = field->get<bool>();
  return MemberRead::kRead;
}

MemberRead ReadStringMember(const nlohmann::json& request, std::string_view name, std::string& out) {
  const nlohmann::json* field = FindMember(request, name);
  if (field == nullptr) return MemberRead::kAbsent;
  if (!field->is_string()) return MemberRead::kWrongType;
  out = field->get_ref<const std::string&>();
  return MemberRead::kRead;
}

// Sets the flag and never clears it here, so one wrong type stays recorded however many good reads
// follow. An absent member does not set it.
MemberRead RequestMembers::note_(MemberRead result) {
  if (result == MemberRead::kWrongType) malformed_ = true;
  return result;
}

// The by-value fallback doubles as the reader's output, so it survives unless a value was read.
// With fallback -1, a member of 4000000000 returns 2147483647, a missing one returns -1, and "7"
// returns -1 and sets malformed_.
int32_t RequestMembers::int32(std::string_view name, int32_t fallback, IntegerForm form) {
  note_(ReadInt32Member(request_, name, form, fallback));
  return fallback;
}

int64_t RequestMembers::int64(std::string_view name, int64_t fallback, IntegerForm form) {
  note_(ReadInt64Member(request_, name, form, fallback));
  return fallback;
}

uint64_t RequestMembers::uint64(std::string_view name, uint64_t fallback, IntegerForm form) {
  note_(ReadUint64Member(request_, name, form, fallback));
  return fallback;
}

double RequestMembers::number(std::string_view name, double fallback, bool acceptBoolean) {
  note_(ReadDoubleMember(request_, name, acceptBoolean, fallback));
  return fallback;
}

bool RequestMembers::boolean(std::string_view name, bool fallback) {
  note_(ReadBoolMember(request_, name, fallback));
  return fallback;
}

// An empty string in the request is a value that was read, so it replaces the fallback.
std::string RequestMembers::string(std::string_view name, std::string fallback) {
  note_(ReadStringMember(request_, name, fallback));
  return fallback;
}

}  // namespace tw
