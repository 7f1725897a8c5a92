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
