#include "runtime/bounded_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"

namespace tw {
namespace {

using nlohmann::json;

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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

TEST(BoundedJsonTest, TwentyThousandLevelsAreRefusedWithoutBuildingThem) {
  json out;
  EXPECT_EQ(ParseBoundedJson(R"({"trackId":)" + Nested(20000) + "}", {1u << 20, 32}, out), JsonReadResult::kTooDeep);
  EXPECT_TRUE(out.is_null());
}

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
  EXPECT_EQ(project[kReplacement], 1);
}

TEST(BoundedJsonTest, FilesAreRegularFilesWithinTheSizeLimit) {
  test::ScopedTempDir dir;
  const std::filesystem::path small = dir.path() / "small.json";
  std::ofstream(small) << R"({"a": [1, 2]})";
  const std::filesystem::path big = dir.path() / "big.json";
  std::ofstream(big) << "{}";
  // Sparse: only its size is ever looked at.
  ASSERT_EQ(::truncate(big.c_str(), (1 << 20) + 1), 0);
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
