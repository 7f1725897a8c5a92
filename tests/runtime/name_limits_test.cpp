#include "runtime/name_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// A cut never ends inside a character: every character is kept whole or left out whole.
TEST(NameLimitsTest, CutsOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";         // 3 bytes
  const std::string emoji = "\xF0\x9F\x8E\xB8";    // 4 bytes
  const std::string notUtf8(8, '\x80');            // continuation bytes only
  struct Case {
    std::string text;
    size_t limit;
    std::string kept;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"ab" + euro, 4, "ab"},
      {"ab" + euro, 5, "ab" + euro},
      {"a" + emoji + "b", 2, "a"},
      {"a" + emoji + "b", 3, "a"},
      {"a" + emoji + "b", 4, "a"},
      {"a" + emoji + "b", 5, "a" + emoji},
      {emoji, 3, ""},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
      // Not UTF-8: cut at the limit rather than walked back any further.
      {"a" + notUtf8, 6, "a" + notUtf8.substr(0, 5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutUtf8(c.text, c.limit), c.kept) << c.text.size() << " bytes to " << c.limit;
  }
}

TEST(NameLimitsTest, EachKindKeepsAtMostItsLimit) {
  for (NameKind kind : {NameKind::kTrack, NameKind::kScene, NameKind::kClip, NameKind::kTemplate, NameKind::kMapping,
                        NameKind::kUploadFile}) {
    const size_t limit = NameLimitBytes(kind);
    ASSERT_GT(limit, 0u);
    const std::string fits(limit, 'n');
    EXPECT_TRUE(NameFits(fits, kind));
    EXPECT_EQ(LimitName(fits, kind), fits);
    const std::string longer = fits + "n";
    EXPECT_FALSE(NameFits(longer, kind));
    EXPECT_EQ(LimitName(longer, kind), fits);
  }
}

}  // namespace
}  // namespace tw
