/*
 * Exercises how a capture file gets its place on disk: first the folder is resolved, then a file
 * named after the clock's local time is created in it. The tests set a fixed local time on the
 * fake clock, so repeated calls compete for the same name and the numbered suffixes can be
 * predicted. Files go under a temporary folder, and the returned object supplies the path, the
 * open descriptor and the removal that the tests check.
 */
#include "video/video_capture_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_video_clock.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class VideoCapturePathsTest : public ::testing::Test {
 protected:
  VideoCaptureSettings In(const fs::path& folder) const {
    VideoCaptureSettings s;
    s.directory = folder.string();
    return s;
  }
  test::ScopedTempDir temp_;
  test::FakeVideoClock clock_;
};

TEST_F(VideoCapturePathsTest, FoldersMustBeAbsoluteAndEmptyMeansVideosTarnwick) {
  struct Case {
    const char* configured;
    // The drive-letter path is refused too: with no leading slash it is relative under POSIX
    // rules.
    const char* error;  // nullptr: returned unchanged
  } cases[] = {
      {"/srv/videos", nullptr},
      {"//server/share/videos", nullptr},
      {"videos", "Video directory must be an absolute path"},
      {"./videos", "Video directory must be an absolute path"},
      {"C:\\Videos", "Video directory must be an absolute path"},
  };
  for (const Case& c : cases) {
    if (c.error == nullptr) {
      EXPECT_EQ(ResolveVideoCaptureDirectory(c.configured), c.configured);
    } else {
      try {
        ResolveVideoCaptureDirectory(c.configured);
        ADD_FAILURE() << c.configured;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
  // Only the last component is compared, because the folders above it depend on the environment.
  EXPECT_EQ(fs::path(ResolveVideoCaptureDirectory("")).filename(), "Tarnwick");
}

TEST_F(VideoCapturePathsTest, NamesCarryTheLocalTimeAndANumberOnCollision) {
  clock_.setLocal({2025, 3, 4, 5, 6, 7, 89});
  const fs::path folder = temp_.path() / "a" / "b";  // made with its parents
  const std::string stem = (folder / "Tarnwick_20250304_050607_089").string();
  std::vector<std::string> made;
  std::vector<VideoCaptureFile> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(MakeUniqueVideoCapturePath(In(folder), clock_));
    made.push_back(open.back().path());
  }
  EXPECT_EQ(made, (std::vector<std::string>{stem + ".mp4", stem + "_1.mp4", stem + "_2.mp4"}));
  // Three names are taken already, so these 97 calls bring the total to 100: the plain stem plus
  // _1 to _99.
  for (int n = 3; n <= 99; ++n) open.push_back(MakeUniqueVideoCapturePath(In(folder), clock_));
  EXPECT_EQ(open.back().path(), stem + "_99.mp4");
  try {
    MakeUniqueVideoCapturePath(In(folder), clock_);
    ADD_FAILURE() << "a 101st name";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot create unique MP4 filename");
  }
}

TEST_F(VideoCapturePathsTest, ALinkPlantedAtTheNameIsSkippedAndItsTargetUntouched) {
  clock_.setLocal({2025, 1, 2, 3, 4, 5, 6});
  const fs::path folder = temp_.path() / "videos";
  fs::create_directories(folder);
  const fs::path target = temp_.path() / "precious.txt";
  std::ofstream(target) << "keep me";
  const fs::path base = folder / "Tarnwick_20250102_030405_006.mp4";
  fs::create_symlink(target, base);
  // This link dangles, so a check that follows links would report the name as free; the expected
  // _2 shows that the link itself counts as taken.
  fs::create_symlink(temp_.path() / "missing", folder / "Tarnwick_20250102_030405_006_1.mp4");

  VideoCaptureFile file = MakeUniqueVideoCapturePath(In(folder), clock_);
  EXPECT_EQ(file.path(), (folder / "Tarnwick_20250102_030405_006_2.mp4").string());
  ASSERT_GE(file.fd(), 0);
  // Had the file been opened through a link, this byte would land in the target, which is read
  // back below.
  EXPECT_EQ(::write(file.fd(), "x", 1), 1);

  // Removing deletes only the file it made: once the name leads elsewhere, that stays.
  fs::rename(file.path(), folder / "moved.mp4");
  fs::create_symlink(target, file.path());
  // True here means nothing of its own is left at that name, not that something was deleted.
  EXPECT_TRUE(file.remove());
  EXPECT_TRUE(fs::is_symlink(file.path()));
  EXPECT_TRUE(fs::exists(folder / "moved.mp4"));
  std::ifstream in(target);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_TRUE(fs::is_symlink(base));

  // The plain name, _1 and _2 are all links by now, so this call has to go on to _3.
  VideoCaptureFile second = MakeUniqueVideoCapturePath(In(folder), clock_);
  const std::string secondPath = second.path();
  EXPECT_TRUE(second.remove());
  EXPECT_FALSE(fs::exists(secondPath));
  EXPECT_TRUE(second.remove());  // already gone counts as deleted
}

TEST_F(VideoCapturePathsTest, AFolderThatCannotBeMadeThrowsTheFileSystemsError) {
  // A regular file stands where a parent folder is needed, so creating the subfolder must fail.
  std::ofstream(temp_.path() / "file") << "x";
  EXPECT_THROW(MakeUniqueVideoCapturePath(In(temp_.path() / "file" / "sub"), clock_), fs::filesystem_error);
}

}  // namespace
}  // namespace tw
