/*
 * Checks the path, text, Base64, settings folder, file search, number, random and clock helpers,
 * largely through tables of inputs and expected results. Tests that need files build them with
 * Touch in a temporary folder of their own. The folder choices depend on environment variables and
 * the working folder, which the whole process shares, so the tests set these before they call the
 * helper.
 */
#include "runtime/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/scoped_env.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

// An output stream creates no folders, so the missing parents are made first. The temporary stream
// closes at the end of its statement, and the file is complete on return.
void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// Both kinds of slash separate folders on every platform. The last dot ends the stem unless it
// starts the name or the name is "..". A colon ends the stem's part of the name first:
// "file.txt:stream.bin" is reduced to "file.txt" and then to "file", while the file name keeps the
// whole text.
TEST(SplitFilePathTest, SplitsStemNameAndParent) {
  struct Case {
    const char* path;
    const char* stem;
    const char* fileName;
    const char* parent;
  };
  const Case cases[] = {
      {"C:\\a\\b.c.wav", "b.c", "b.c.wav", "C:\\a"},
      {"C:\\a\\.hidden", ".hidden", ".hidden", "C:\\a"},
      {"/home/u/song.twp", "song", "song.twp", "/home/u"},
      {"/take.wav", "take", "take.wav", "/"},
      {"mixed/dir\\name.", "name", "name.", "mixed/dir"},
      {"plain", "plain", "plain", ""},
      {"dir/..", "..", "..", "dir"},
      {"dir/file.txt:stream.bin", "file", "file.txt:stream.bin", "dir"},
  };
  for (const auto& c : cases) {
    SplitPathParts parts = SplitFilePath(c.path);
    EXPECT_EQ(parts.stem, c.stem) << c.path;
    EXPECT_EQ(parts.fileName, c.fileName) << c.path;
    EXPECT_EQ(parts.parentFolder, c.parent) << c.path;
    EXPECT_EQ(parts.fullPath, c.path);
  }
}

// A surrogate pair becomes one character: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600,
// four bytes in UTF-8. A lone surrogate of either half becomes U+FFFD, and the unit after it is
// kept.
TEST(TextConversionTest, WideToUtf8HandlesSurrogates) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00e9", "\xC3\xA9"},
      {u"\u20ac", "\xE2\x82\xAC"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u16string{0xD800}, "\xEF\xBF\xBD"},
      {std::u16string{0xDC00, u'a'}, "\xEF\xBF\xBD" "a"},
      {std::u16string{0xD800, u'a'}, "\xEF\xBF\xBD" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
}

TEST(TextConversionTest, Utf8ToWideRoundTripsAndReplacesInvalidBytes) {
  const std::string valid = "Canci\xC3\xB3n \xF0\x9F\x98\x80 \xE2\x82\xAC";
  EXPECT_EQ(WideToUtf8(Utf8ToWide(valid)), valid);
  EXPECT_EQ(Utf8ToWide(""), u"");
  // The literal is split because a hex escape would otherwise take in the "b" as another digit.
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), (std::u16string{u'a', 0xFFFD, u'b'}));
  EXPECT_EQ(Utf8ToWide("\xC3"), (std::u16string{0xFFFD}));            // truncated sequence
  // These bytes would decode to D800, which UTF-8 does not allow, so each of the three is replaced
  // by itself.
  EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));  // encoded surrogate
}

// Four characters carry three bytes, and line breaks between them are skipped. "TQ==" holds T = 19
// and Q = 16, the bits 010011 010000, of which the first eight are "M" and the rest are dropped. A
// single "T" has six bits, too few for a byte, and is refused.
TEST(Base64Test, DecodesOrRefuses) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"", true, ""},
      {"TWFu", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {"TW\r\nFu", true, "Man"},
      {"TW*u", false, ""},
      {"T", false, ""},
      {"TQ===", false, ""},
  };
  for (const auto& c : cases) {
    // The old contents show that success replaces the vector rather than appending to it, and that
    // a refusal leaves it empty.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(DecodeBase64(c.text, out), c.ok) << c.text;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

// The whole name has to match, case included. A path that merely ends in a known name is not a
// per-user file.
TEST(SettingsPathTest, PerUserNamesAreExactAndBare) {
  EXPECT_TRUE(IsPerUserSettingsFileName("SettingsPreferences.xml"));
  EXPECT_TRUE(IsPerUserSettingsFileName("plugin_metadata.json"));
  EXPECT_FALSE(IsPerUserSettingsFileName("settingspreferences.xml"));
  EXPECT_FALSE(IsPerUserSettingsFileName("sub/SettingsPreferences.xml"));
  EXPECT_FALSE(IsPerUserSettingsFileName("sub\\SettingsPreferences.xml"));
  EXPECT_FALSE(IsPerUserSettingsFileName("/abs/SettingsPreferences.xml"));
  EXPECT_FALSE(IsPerUserSettingsFileName(""));
}

TEST(SettingsPathTest, PerUserFileGoesToThePerUserFolder) {
  test::ScopedTempDir dir;
  test::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  fs::path resolved = ResolveSettingsFilePath("SettingsPreferences.xml");
  // The temporary folder may be reached through a link, so the resolved path is compared with the
  // canonical one.
  EXPECT_EQ(resolved, fs::canonical(dir.path()) / "Tarnwick" / "SettingsPreferences.xml");
  // Resolving the path has already created the folder, although no file was written.
  EXPECT_TRUE(fs::is_directory(dir.path() / "Tarnwick"));
  // A name with a folder part falls under the application's base folder instead.
  EXPECT_EQ(ResolveSettingsFilePath("sub/SettingsPreferences.xml"),
            GetAppBasePath() / "sub" / "SettingsPreferences.xml");
}

// All three variables have to be unset, as any one left over could still supply a per-user root.
TEST(SettingsPathTest, WithoutAnyPerUserRootTheExecutableFolderIsUsed) {
  test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(ResolveSettingsFilePath("SettingsPreferences.xml"),
            GetExecutableDirectory() / "SettingsPreferences.xml");
}

TEST(BaseFolderTest, MarkersAndCandidates) {
  test::ScopedTempDir dir;
  fs::path root = fs::canonical(dir.path());
  EXPECT_FALSE(IsAppBaseFolder(""));
  EXPECT_FALSE(IsAppBaseFolder(root));
  // This page alone turns the folder, refused just above, into a base folder.
  Touch(root / "web" / "index.html");
  EXPECT_TRUE(IsAppBaseFolder(root));

  fs::create_directories(root / "a" / "b");
  std::vector<fs::path> list;
  AddPathAndParentCandidates(list, root / "a" / "b", 4);
  AddPathAndParentCandidates(list, root / "a" / "b", 4);  // the same folder twice is listed once
  // A set keeps equal paths once, so equal sizes mean that the list has no duplicates.
  std::set<fs::path> unique(list.begin(), list.end());
  EXPECT_EQ(unique.size(), list.size());
  ASSERT_GE(list.size(), 3u);
  // The folder itself comes first and its parents follow, nearest first: b, then a, then root.
  EXPECT_EQ(list[0], root / "a" / "b");
  EXPECT_EQ(list[2], root);
}

TEST(BaseFolderTest, ExecutableSideWinsOverTheWorkingFolder) {
  // The test program lives inside the source tree's build folder, so its parents qualify; a
  // working folder below a page of its own must not be able to override that.
  std::vector<fs::path> executableSide;
  AddPathAndParentCandidates(executableSide, GetExecutableDirectory(), 4);
  bool executableSideQualifies = false;
  for (const auto& c : executableSide) executableSideQualifies |= IsAppBaseFolder(c);
  // Without a qualifying folder on the executable's side, the working folder may rightly be chosen
  // and there is nothing to compare.
  if (!executableSideQualifies) GTEST_SKIP() << "the test program is not inside a source tree";
  test::ScopedTempDir dir;
  fs::path root = fs::canonical(dir.path());
  // The marker lies two levels above the working folder set below, within reach of a search
  // through its parents.
  Touch(root / "web" / "index.html");
  fs::create_directories(root / "x" / "y");
  // The working folder belongs to the whole process, so it is put back before the checks and
  // before `dir` is destroyed.
  fs::path before = fs::current_path();
  fs::current_path(root / "x" / "y");
  fs::path base = GetAppBasePath();
  fs::current_path(before);
  EXPECT_NE(base, root);
  EXPECT_TRUE(IsAppBaseFolder(base));
}

// Case is ignored in the file's extension and in the argument, but the extension has to match in
// full, so "c.wave" is left out. The last argument adds subfolders, which brings in "d.wav" as the
// third match. An empty or missing folder gives an empty list.
TEST(FindFilesTest, MatchesExtensionCaseInsensitively) {
  test::ScopedTempDir dir;
  Touch(dir.path() / "a.wav");
  Touch(dir.path() / "b.WAV");
  Touch(dir.path() / "c.wave");
  Touch(dir.path() / "sub" / "d.wav");
  EXPECT_EQ(FindFilesWithExtension(dir.path().string(), "wav", false).size(), 2u);
  EXPECT_EQ(FindFilesWithExtension(dir.path().string(), "WAV", true).size(), 3u);
  EXPECT_TRUE(FindFilesWithExtension("", "wav", true).empty());
  EXPECT_TRUE(FindFilesWithExtension((dir.path() / "missing").string(), "wav", true).empty());
}

TEST(NumericHelpersTest, MapRangeLerpAndFloatRange) {
  EXPECT_FLOAT_EQ(MapRange(5, 0, 10, 0, 100), 50);
  // An input range of zero width would divide by zero, so the result is the lower output bound.
  EXPECT_FLOAT_EQ(MapRange(42, 3, 3, 7, 9), 7);
  EXPECT_FLOAT_EQ(MapRange(-1, 0, 10, 0, 100), -10);  // not clamped
  EXPECT_FLOAT_EQ(Lerp(2, 4, 0.25f), 2.5f);
  // Both ends are included, so five values from 0 to 1 lie 1 / (5 - 1) = 0.25 apart.
  auto r = MakeFloatRange(0, 1, 5);
  ASSERT_GE(r.size(), 4u);
  EXPECT_FLOAT_EQ(r[1], 0.25f);
  EXPECT_EQ(MakeFloatRange(1, 1, 1), std::vector<float>{1});
  // A start above the end gives no values, whatever the count.
  EXPECT_EQ(MakeFloatRange(2, 1, 3), std::vector<float>{});
  // Adding a rounded 1 / 44099 over and over would drift, so a long ramp shows whether the count
  // and the last value still hold.
  auto ramp = MakeFloatRange(0, 1, 44100);
  ASSERT_EQ(ramp.size(), 44100u);
  EXPECT_FLOAT_EQ(ramp.back(), 1.0f);
}

TEST(RandomTest, RangesHoldInEitherBoundOrder) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    // The bounds are passed the wrong way round on purpose; both 1 and 5 can be drawn.
    int v = RandomIntInRange(5, 1);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 5);
    seen.insert(v);
    float f = RandomUnitFloat();
    ASSERT_GT(f, 0.0f);
    ASSERT_LT(f, 1.0f);
  }
  // With even draws, the chance that 2000 of them miss one of the five values is negligible.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(RandomIntInRange(3, 3), 3);
}

TEST(ClockTest, MonotonicAndTimestampForm) {
  int64_t a = MonotonicMs();
  int64_t b = MonotonicMs();
  EXPECT_GE(a, 0);
  // Both calls may fall within the same millisecond, so equal values are allowed.
  EXPECT_GE(b, a);
  test::ScopedEnv tz("TZ", "UTC");
  // The C library takes up the changed TZ here. Local time is then UTC, which matches timegm
  // reading `t` as UTC.
  tzset();
  std::tm t{};
  // Years count from 1900 and months from 0, so 126 and 2 mean March 2026, printed as "2603".
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  EXPECT_EQ(FormatLocalTimestamp(timegm(&t)), "260304_050607");
}

}  // namespace
}  // namespace tw
