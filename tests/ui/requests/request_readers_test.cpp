/*
 * Checks how single members are read out of a JSON request, from one value up to a whole request.
 * Table-driven tests put a value under a key, pass it to the readers and compare both the returned
 * MemberRead and the output variable, so a right status with a wrong value still fails. Numbers
 * out of range are expected to saturate, absent members to leave the caller's default alone, and
 * wrong types to be reported rather than converted. The last test covers RequestMembers, which
 * returns fallbacks and carries one malformed flag across successive reads.
 */
#include "ui/requests/request_readers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tw {
namespace {

using nlohmann::json;

constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// One member value read by every integer reader. The rows beyond each target's range are the
// conversions that would be undefined without saturation; the sanitizer build checks them.
struct IntegerCase {
  json value;
  // Decides which JSON types pass: 2.9 is a wrong type under kInteger but reads as 2 under
  // kNumber, and true passes only under kNumberOrBoolean.
  IntegerForm form;
  // One outcome for all three widths: a value beyond a target's range still counts as kRead,
  // because it is clamped and not refused.
  MemberRead expected;
  // The three results differ only where a range ends: -7 stays -7 in the signed targets and
  // becomes 0 in the unsigned one.
  int32_t i32;
  int64_t i64;
  uint64_t u64;
};

// The rows sit on the edges where a plain cast goes wrong. 4294967299 is 2^32 + 3, so truncation
// to 32 bits would give 3 where kI32Max is expected. 18446744073709551616.0 is 2^64, one past
// kU64Max, and 9223372036854775808.0 is 2^63, which overflows int64_t but still fits uint64_t.
// Fractions are cut toward zero, so -3.7 gives -3, not -4.
TEST(RequestReadersTest, IntegerReadsSaturateCutFractionsAndReportWrongTypes) {
  const IntegerCase cases[] = {
      {7, IntegerForm::kInteger, MemberRead::kRead, 7, 7, 7},
      {-7, IntegerForm::kInteger, MemberRead::kRead, -7, -7, 0},
      {1e20, IntegerForm::kNumber, MemberRead::kRead, kI32Max, kI64Max, kU64Max},
      {-1e20, IntegerForm::kNumber, MemberRead::kRead, kI32Min, kI64Min, 0},
      {1e300, IntegerForm::kNumber, MemberRead::kRead, kI32Max, kI64Max, kU64Max},
      {-1e300, IntegerForm::kNumber, MemberRead::kRead, kI32Min, kI64Min, 0},
      {18446744073709551616.0, IntegerForm::kNumber, MemberRead::kRead, kI32Max, kI64Max, kU64Max},
      {9223372036854775808.0, IntegerForm::kNumber, MemberRead::kRead, kI32Max, kI64Max, 9223372036854775808u},
      {kU64Max, IntegerForm::kInteger, MemberRead::kRead, kI32Max, kI64Max, kU64Max},
      {kI64Min, IntegerForm::kInteger, MemberRead::kRead, kI32Min, kI64Min, 0},
      {int64_t{4294967299}, IntegerForm::kInteger, MemberRead::kRead, kI32Max, 4294967299, 4294967299u},
      {2147483648.0, IntegerForm::kNumber, MemberRead::kRead, kI32Max, 2147483648, 2147483648u},
      {-2147483649.0, IntegerForm::kNumber, MemberRead::kRead, kI32Min, -2147483649, 0},
      {2.9, IntegerForm::kNumber, MemberRead::kRead, 2, 2, 2},
      {-0.5, IntegerForm::kNumber, MemberRead::kRead, 0, 0, 0},
      {-3.7, IntegerForm::kNumber, MemberRead::kRead, -3, -3, 0},
      {2.9, IntegerForm::kInteger, MemberRead::kWrongType, 0, 0, 0},
      {true, IntegerForm::kNumberOrBoolean, MemberRead::kRead, 1, 1, 1},
      {false, IntegerForm::kNumberOrBoolean, MemberRead::kRead, 0, 0, 0},
      {true, IntegerForm::kNumber, MemberRead::kWrongType, 0, 0, 0},
      {"3", IntegerForm::kNumberOrBoolean, MemberRead::kWrongType, 0, 0, 0},
      {nullptr, IntegerForm::kNumberOrBoolean, MemberRead::kWrongType, 0, 0, 0},
      {json::object(), IntegerForm::kNumber, MemberRead::kWrongType, 0, 0, 0},
      {json::array({1}), IntegerForm::kNumber, MemberRead::kWrongType, 0, 0, 0},
      // Only a request built in memory holds these; they never pass for an integer.
      {std::numeric_limits<double>::quiet_NaN(), IntegerForm::kNumber, MemberRead::kWrongType, 0, 0, 0},
      {std::numeric_limits<double>::infinity(), IntegerForm::kNumber, MemberRead::kWrongType, 0, 0, 0},
  };
  for (const IntegerCase& c : cases) {
    const json request = {{"slot", c.value}};
    // Fresh zeros for each row, so no result carries over from the row before; the wrong-type rows
    // expect these zeros to remain.
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    EXPECT_EQ(ReadInt32Member(request, "slot", c.form, i32), c.expected) << c.value;
    EXPECT_EQ(ReadInt64Member(request, "slot", c.form, i64), c.expected) << c.value;
    EXPECT_EQ(ReadUint64Member(request, "slot", c.form, u64), c.expected) << c.value;
    EXPECT_EQ(i32, c.i32) << c.value;
    EXPECT_EQ(i64, c.i64) << c.value;
    EXPECT_EQ(u64, c.u64) << c.value;
  }
}

// The defaults differ from their types' zero values, so a reader that cleared its output before
// finding nothing would be caught.
TEST(RequestReadersTest, AbsentMembersAndNonObjectRequestsKeepTheDefault) {
  // A request that is no object counts as lacking the member, not as having a wrong type, even
  // when it is a string equal to the key.
  for (const json& request : {json::object(), json{{"other", 1}}, json(nullptr), json::array({1}), json("slot")}) {
    int32_t i32 = -1;
    double d = 0.5;
    bool b = true;
    std::string s = "keep";
    EXPECT_EQ(ReadInt32Member(request, "slot", IntegerForm::kNumberOrBoolean, i32), MemberRead::kAbsent);
    EXPECT_EQ(ReadDoubleMember(request, "slot", true, d), MemberRead::kAbsent);
    EXPECT_EQ(ReadBoolMember(request, "slot", b), MemberRead::kAbsent);
    EXPECT_EQ(ReadStringMember(request, "slot", s), MemberRead::kAbsent);
    EXPECT_EQ(i32, -1);
    EXPECT_EQ(d, 0.5);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(EchoMember(request, "slot"), "");
  }
}

TEST(RequestReadersTest, DoubleBoolAndStringReadsTakeOnlyTheirTypes) {
  struct Case {
    json value;
    MemberRead number;      // boolean not taken
    MemberRead numberBool;  // boolean taken
    // The value after the read that takes booleans. kU64Max has no exact double and rounds up to
    // 2^64, hence 18446744073709551616.0.
    double d;
    MemberRead boolean;
    MemberRead string;
  } cases[] = {
      {0.25, MemberRead::kRead, MemberRead::kRead, 0.25, MemberRead::kWrongType, MemberRead::kWrongType},
      {3, MemberRead::kRead, MemberRead::kRead, 3.0, MemberRead::kWrongType, MemberRead::kWrongType},
      {kU64Max, MemberRead::kRead, MemberRead::kRead, 18446744073709551616.0, MemberRead::kWrongType, MemberRead::kWrongType},
      {true, MemberRead::kWrongType, MemberRead::kRead, 1.0, MemberRead::kRead, MemberRead::kWrongType},
      {"0.5", MemberRead::kWrongType, MemberRead::kWrongType, 0.0, MemberRead::kWrongType, MemberRead::kRead},
      {nullptr, MemberRead::kWrongType, MemberRead::kWrongType, 0.0, MemberRead::kWrongType, MemberRead::kWrongType},
  };
  for (const Case& c : cases) {
    const json request = {{"value", c.value}};
    double d = 0.0;
    EXPECT_EQ(ReadDoubleMember(request, "value", false, d), c.number) << c.value;
    // Cleared so that the value checked below comes from the second read alone: for true, the
    // first read is refused and the second must yield 1.0.
    d = 0.0;
    EXPECT_EQ(ReadDoubleMember(request, "value", true, d), c.numberBool) << c.value;
    EXPECT_EQ(d, c.d) << c.value;
    bool b = false;
    EXPECT_EQ(ReadBoolMember(request, "value", b), c.boolean) << c.value;
    std::string s;
    EXPECT_EQ(ReadStringMember(request, "value", s), c.string) << c.value;
  }
}

TEST(RequestReadersTest, MembersReaderGivesFallbacksAndRemembersAWrongType) {
  const json request = {{"slot", 40.7}, {"path", "x.vst3"}, {"copy", "yes"}};
  RequestMembers m(request);
  EXPECT_EQ(m.int32("slot", -1, IntegerForm::kNumberOrBoolean), 40);
  EXPECT_EQ(m.string("path"), "x.vst3");
  // An absent member yields the fallback without marking the request malformed, which the next
  // check relies on.
  EXPECT_EQ(m.int32("toSlot", -1, IntegerForm::kNumberOrBoolean), -1);
  EXPECT_FALSE(m.malformed());
  // The text "yes" is present but not a boolean, so the fallback is returned and the flag is set.
  EXPECT_FALSE(m.boolean("copy", false));
  EXPECT_TRUE(m.malformed());
  // A later good read still returns its value, here with the fraction kept, and does not clear the
  // flag.
  EXPECT_EQ(m.number("slot", 0.0), 40.7);
  EXPECT_TRUE(m.malformed());
}

}  // namespace
}  // namespace tw
