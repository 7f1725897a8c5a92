/*
 * Exercises reading JSON under limits on size, nesting and string length, from memory and from
 * files, and a separate scan that fetches chosen top-level strings. Most tests are tables: each
 * row gives a text and the result it must produce, and its name is printed when a check fails.
 * Outputs are filled with a marker before the parsing calls in the tables, so a refused text that
 * altered its output is noticed. The rows sit in pairs at a limit and one past it where the exact
 * boundary matters.
 */
#include "runtime/bounded_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"

namespace tw {
namespace {

using nlohmann::json;

// Gives `depth` opening brackets and as many closing ones, so the text is twice `depth` bytes
// long: `Nested(4)` is 8 bytes and 4 levels.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The limits are 64 bytes and 4 levels. A bracket, 62 spaces and a bracket make exactly 64 bytes,
// and one more space is refused. The rows also fix which result wins: `Nested(40)` breaks both
// limits with 80 bytes and 40 levels and counts as too large, while five levels followed by broken
// text count as too deep.
TEST(BoundedJsonTest, TextIsReadWithinItsLimitsAndNothingChangesPastThem) {
  const JsonLimits limits{64, 4};
  struct Case {
    const char* name;
    std::string text;
    JsonTrailingText trailing;
    JsonReadResult expected;
  };
  const Case cases[] = {
      {"depthAtLimit", Nested(4), JsonTrailingText::kRefused, JsonReadResult::kOk},
      {"depthPastLimit", Nested(5), JsonTrailingText::kRefused, JsonReadResult::kTooDeep},
      {"objectsCountToo", R"({"a": {"b": {"c": {"d": 1}}}})", JsonTrailingText::kRefused, JsonReadResult::kOk},
      {"objectPastLimit", R"({"a": {"b": {"c": {"d": {}}}}})", JsonTrailingText::kRefused, JsonReadResult::kTooDeep},
      {"bracketsInStringsAreText", R"(["[[[[[[[[{{{{{{"])", JsonTrailingText::kRefused, JsonReadResult::kOk},
      {"sizeAtLimit", "[" + std::string(62, ' ') + "]", JsonTrailingText::kRefused, JsonReadResult::kOk},
      {"sizePastLimit", "[" + std::string(63, ' ') + "]", JsonTrailingText::kRefused, JsonReadResult::kTooLarge},
      {"deepAndLargeIsLarge", Nested(40), JsonTrailingText::kRefused, JsonReadResult::kTooLarge},
      {"notJson", "{x}", JsonTrailingText::kRefused, JsonReadResult::kSyntaxError},
      {"empty", "", JsonTrailingText::kRefused, JsonReadResult::kSyntaxError},
      {"trailingRefused", "{} x", JsonTrailingText::kRefused, JsonReadResult::kSyntaxError},
      {"trailingIgnored", "{} x", JsonTrailingText::kIgnored, JsonReadResult::kOk},
      {"deepTrailingIgnored", "{} " + Nested(9), JsonTrailingText::kIgnored, JsonReadResult::kOk},
      {"deepBeforeBrokenText", Nested(5) + "x", JsonTrailingText::kRefused, JsonReadResult::kTooDeep},
  };
  for (const Case& c : cases) {
    // Any refusal has to leave this marker in place, and it must also explain itself in `detail`.
    json out = "before";
    std::string detail;
    const JsonReadResult result = ParseBoundedJson(c.text, limits, out, c.trailing, &detail);
    EXPECT_EQ(result, c.expected) << c.name << ": " << JsonReadResultName(result) << " " << detail;
    if (result != JsonReadResult::kOk) {
      EXPECT_EQ(out, "before") << c.name;
      EXPECT_FALSE(detail.empty()) << c.name;
    }
  }
}

// The text is about 40,000 bytes, far below the limit of 1 << 20, so only the depth limit of 32
// can refuse it. `out` starts as null and has to stay so.
TEST(BoundedJsonTest, TwentyThousandLevelsAreRefusedWithoutBuildingThem) {
  json out;
  EXPECT_EQ(ParseBoundedJson(R"({"trackId":)" + Nested(20000) + "}", {1u << 20, 32}, out), JsonReadResult::kTooDeep);
  EXPECT_TRUE(out.is_null());
}

TEST(BoundedJsonTest, StringsPastTheirMembersLimitAreRefusedBeforeTheyAreBuilt) {
  static constexpr std::string_view kLong[] = {"data"};
  // 200 bytes in all, 4 levels, and 8 bytes for a string unless it belongs to a member listed in
  // `kLong`. The longest accepted row, two strings of 60 in an array, is 136 bytes, so the total
  // size does not interfere.
  const JsonLimits limits{200, 4, 8, kLong};
  const std::string eight(8, 'x');
  const std::string nine(9, 'x');
  const std::string sixty(60, 'x');
  struct Case {
    const char* name;
    std::string text;
    JsonReadResult expected;
  };
  // Lengths count the bytes as written: four escaped quotes are 8 bytes and pass, though they
  // decode to 4 characters, and one more `x` fails. The exemption of `data` covers strings in its
  // array but not the members of an object inside it. The name spelt with an escape is 9 bytes as
  // written and is refused although it decodes to `data`. A string that never closes is a syntax
  // error, not a long string.
  const Case cases[] = {
      {"valueAtItsLimit", R"({"name":")" + eight + R"("})", JsonReadResult::kOk},
      {"valuePastItsLimit", R"({"name":")" + nine + R"("})", JsonReadResult::kTooLarge},
      {"namePastItsLimit", R"({")" + nine + R"(":1})", JsonReadResult::kTooLarge},
      {"arrayElementPastItsLimit", R"({"list":["a",")" + nine + R"("]})", JsonReadResult::kTooLarge},
      {"topLevelStringPastItsLimit", "\"" + nine + "\"", JsonReadResult::kTooLarge},
      {"escapesCountAsWritten", R"({"name":"\"\"\"\""})", JsonReadResult::kOk},
      {"escapesPastTheLimitAsWritten", R"({"name":"\"\"\"\"x"})", JsonReadResult::kTooLarge},
      {"aLongMembersValue", R"({"name":"a","data":")" + sixty + R"("})", JsonReadResult::kOk},
      {"aLongMembersArray", R"({"data":[")" + sixty + R"(",")" + sixty + R"("]})", JsonReadResult::kOk},
      {"aLongMemberDeeper", R"({"x":{"data":")" + sixty + R"("}})", JsonReadResult::kOk},
      {"theNextMemberHasItsOwnLimit", R"({"data":"a","name":")" + nine + R"("})", JsonReadResult::kTooLarge},
      {"anObjectInALongMemberHasItsOwn", R"({"data":{"name":")" + nine + R"("}})", JsonReadResult::kTooLarge},
      {"aLongMembersNameSpeltWithEscapes", R"({"d\u0061ta":")" + sixty + R"("})", JsonReadResult::kTooLarge},
      {"quotesAndBracketsInsideStrings", R"({"name":"[{\"","data":"]}\\\"{[)" + sixty + R"("})", JsonReadResult::kOk},
      {"depthStillHolds", R"({"a":[[[["x"]]]]})", JsonReadResult::kTooDeep},
      {"brokenTextIsTheParsers", R"({"name":")" + sixty, JsonReadResult::kSyntaxError},
  };
  for (const Case& c : cases) {
    json out = "before";
    std::string detail;
    const JsonReadResult result = ParseBoundedJson(c.text, limits, out, JsonTrailingText::kRefused, &detail);
    EXPECT_EQ(result, c.expected) << c.name << ": " << JsonReadResultName(result) << " " << detail;
    if (result != JsonReadResult::kOk) {
      EXPECT_EQ(out, "before") << c.name;
    }
  }
}

// The scan reports for each wanted name whether it was absent, a string, too long or another type.
// Its return value tells whether the text as a whole could be read as an object. Large or deeply
// nested values before the wanted member must not stop it, and when a name occurs twice the last
// one decides, even if it is not a string.
TEST(BoundedJsonTest, TopLevelStringsAreReadWithoutParsingTheRest) {
  using Found = JsonTopLevelString::Found;
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    bool read;
    Found type;
    std::string value;  // the type read, when kString
    // Rows that leave this out also check that no `id` is reported where the text has none.
    Found id = Found::kAbsent;
  };
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Each escape is six bytes that decode to one `t`, so `escaped(2)` is 12 bytes for `tt`. This
  // tells a limit on decoded text apart from one on written bytes.
  auto escaped = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "\\u0074";
    return text;
  };
  const Case cases[] = {
      {"plain", R"({"type":"fireCell","id":"r1"})", true, Found::kString, "fireCell", Found::kString},
      {"afterLargeAndDeepValues",
       R"({"name":")" + std::string(1 << 20, 'x') + R"(","list":)" + deep + R"(,"type":"fireCell"})", true,
       Found::kString, "fireCell"},
      {"nestedMembersAreNotTopLevel", R"({"x":{"type":"inner"},"y":["type"]})", true, Found::kAbsent, ""},
      {"theLastOfTwoCounts", R"({"type":"first","type":"second"})", true, Found::kString, "second"},
      {"aLaterNonStringCounts", R"({"type":"first","type":3})", true, Found::kOther, ""},
      {"anObjectValue", R"({"type":{"a":"b"}})", true, Found::kOther, ""},
      {"tooLong", R"({"type":")" + std::string(17, 't') + R"("})", true, Found::kTooLong, ""},
      {"escapesDecoded", R"({"t\u0079pe":"fire\u0043ell"})", true, Found::kString, "fireCell"},
      // Measured as the value decodes: 96 bytes of escapes are 16 bytes of text.
      {"escapesAtTheLimitAsDecoded", R"({"type":")" + escaped(16) + R"("})", true, Found::kString,
       std::string(16, 't')},
      {"escapesPastTheLimitAsDecoded", R"({"type":")" + escaped(17) + R"("})", true, Found::kTooLong, ""},
      // The parser steps over a byte-order mark before the text, and only there.
      {"byteOrderMark", "\xEF\xBB\xBF" R"({"type":"fireCell"})", true, Found::kString, "fireCell"},
      {"byteOrderMarkAfterWhiteSpace", " \xEF\xBB\xBF" R"({"type":"fireCell"})", false, Found::kAbsent, ""},
      {"loneSurrogate", R"({"type":"a\ud83c"})", true, Found::kString, "a" + kReplacement},
      {"quotesInStrings", R"({"x":"\"type\":\"no\"","type":"yes"})", true, Found::kString, "yes"},
      {"whitespace", " \n{ \"type\" : \"fireCell\" , \"id\" :\t\"r\" } ", true, Found::kString, "fireCell",
       Found::kString},
      {"notAnObject", R"(["type","fireCell"])", false, Found::kAbsent, ""},
      {"unterminated", R"({"type":"fireCell")", false, Found::kString, "fireCell"},
      {"unterminatedString", R"({"type":"fireCell)", false, Found::kAbsent, ""},
      {"empty", "", false, Found::kAbsent, ""},
  };
  for (const Case& c : cases) {
    // The call writes its findings into this array, so each case gets a fresh one. Both names
    // allow 16 bytes, which is why 17 letters are too long.
    JsonTopLevelString wanted[] = {{"type", 16}, {"id", 16}};
    EXPECT_EQ(ReadJsonTopLevelStrings(c.text, wanted), c.read) << c.name;
    // After a failed read only the return value is checked, so the type and value given in those
    // rows are not compared.
    if (!c.read) continue;
    EXPECT_EQ(wanted[0].found, c.type) << c.name;
    EXPECT_EQ(wanted[0].value, c.value) << c.name;
    EXPECT_EQ(wanted[1].found, c.id) << c.name;
  }
}

// A surrogate escape without its partner is replaced on its own, and scanning goes on right after
// it: in high, high, low the first becomes the replacement character and the other two still form
// a pair. Broken escapes, and escapes outside strings, remain syntax errors.
TEST(BoundedJsonTest, LoneSurrogateEscapesAreReadAsTheReplacementCharacter) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  const std::string kParty = "\xF0\x9F\x8E\x89";  // U+1F389, the pair D83C DF89
  struct Case {
    const char* name;
    std::string text;
    JsonReadResult expected;
    std::string value;  // the string read, when kOk
  };
  const Case cases[] = {
      {"loneHighAtTheEnd", R"(["ab\ud83c"])", JsonReadResult::kOk, "ab" + kReplacement},
      {"loneHighBeforeText", R"(["\ud83cx"])", JsonReadResult::kOk, kReplacement + "x"},
      {"highBeforeANonSurrogate", R"(["\ud83c\u0041"])", JsonReadResult::kOk, kReplacement + "A"},
      {"highBeforeAHigh", R"(["\ud83c\ud83c\udf89"])", JsonReadResult::kOk, kReplacement + kParty},
      {"loneLow", R"(["\udf89"])", JsonReadResult::kOk, kReplacement},
      {"lowBeforeHigh", R"(["\udf89\ud83c"])", JsonReadResult::kOk, kReplacement + kReplacement},
      {"upperCaseHex", R"(["\uD83C!"])", JsonReadResult::kOk, kReplacement + "!"},
      {"aPairIsKept", R"(["\ud83c\udf89"])", JsonReadResult::kOk, kParty},
      {"anEscapedBackslashIsText", R"(["\\ud83c"])", JsonReadResult::kOk, "\\ud83c"},
      {"shortEscapeStaysAnError", R"(["\ud83"])", JsonReadResult::kSyntaxError, ""},
      {"unterminatedStaysAnError", R"(["\ud83c)", JsonReadResult::kSyntaxError, ""},
      {"outsideAStringStaysAnError", R"([\ud83c])", JsonReadResult::kSyntaxError, ""},
      {"sizeLimitStillHolds", R"(["\ud83c)" + std::string(20, 'x') + R"("])", JsonReadResult::kTooLarge, ""},
      {"depthLimitStillHolds", R"([[["\ud83c"]]])", JsonReadResult::kTooDeep, ""},
  };
  for (const Case& c : cases) {
    json out = "before";
    // 24 bytes and 2 levels leave room for the longest accepted row, which is 22 bytes. The size
    // row has 30 bytes and the depth row has three arrays.
    const JsonReadResult result = ParseBoundedJson(c.text, JsonLimits{24, 2}, out);
    ASSERT_EQ(result, c.expected) << c.name << ": " << JsonReadResultName(result);
    if (result == JsonReadResult::kOk) {
      EXPECT_EQ(out, json::array({c.value})) << c.name;
    } else {
      EXPECT_EQ(out, "before") << c.name;
    }
  }

  // Keys too, and in files: one broken name does not make a whole document unreadable.
  test::ScopedTempDir dir;
  const std::filesystem::path file = dir.path() / "project.json";
  std::ofstream(file) << R"({"Name": "Lead \ud83c", "\udf89": 1})";
  json project;
  ASSERT_EQ(ReadBoundedJsonFile(file, {1 << 20, 8}, project), JsonReadResult::kOk);
  EXPECT_EQ(project["Name"], "Lead " + kReplacement);
  // On a non-const object `operator[]` adds a null for a missing key, so a name that was not
  // repaired fails this comparison instead of throwing.
  EXPECT_EQ(project[kReplacement], 1);
}

TEST(BoundedJsonTest, FilesAreRegularFilesWithinTheSizeLimit) {
  test::ScopedTempDir dir;
  const std::filesystem::path small = dir.path() / "small.json";
  std::ofstream(small) << R"({"a": [1, 2]})";
  const std::filesystem::path big = dir.path() / "big.json";
  // Starts as valid JSON and is then extended to one byte past the limit, so its size is the
  // reason for the refusal.
  std::ofstream(big) << "{}";
  // Sparse: only its size is ever looked at.
  ASSERT_EQ(::truncate(big.c_str(), (1 << 20) + 1), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a reader that opened it that way would hang the test.
  const std::filesystem::path fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const JsonLimits limits{1 << 20, 8};
  const std::pair<std::filesystem::path, JsonReadResult> cases[] = {
      {small, JsonReadResult::kOk},
      {big, JsonReadResult::kTooLarge},
      {dir.path() / "missing.json", JsonReadResult::kOpenFailed},
      {dir.path(), JsonReadResult::kOpenFailed},
      {fifo, JsonReadResult::kOpenFailed},  // never waits for a writer
  };
  for (const auto& [path, expected] : cases) {
    json out = "before";
    EXPECT_EQ(ReadBoundedJsonFile(path, limits, out), expected) << path;
    if (expected == JsonReadResult::kOk) {
      EXPECT_EQ(out, json::parse(R"({"a": [1, 2]})"));
    } else {
      EXPECT_EQ(out, "before") << path;
    }
  }
}

}  // namespace
}  // namespace tw
