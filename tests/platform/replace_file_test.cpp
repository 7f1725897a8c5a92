// The durable file replacement through its file-system seam: the order of the steps, a leftover
// temporary, links refused, and a failure at any step leaving the target as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/replace_file.h"
#include "support/recording_file_system.h"
#include "support/scoped_env.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing target fails the comparisons
// with "old" and "new".
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts with a target that holds "old". The temporary sits in the same folder, which
// keeps the rename within one file system.
class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = (dir_.path() / "settings.xml").string();
    temp_ = target_ + ".tmp";
    std::ofstream(target_) << "old";
  }
  test::ScopedTempDir dir_;
  std::string target_;
  std::string temp_;
};

TEST_F(ReplaceFileTest, LeftoverIsUnlinkedThenWriteSyncRenameSyncFolder) {
  std::ofstream(temp_) << "half-written by a crashed run";
  test::RecordingFileSystem rfs;
  ASSERT_EQ(ReplaceFileThroughTemp(rfs, target_, temp_, "new", true), 0);
  const std::string folder = dir_.path().string();
  // The order is what makes the replacement durable: the data is synced before the rename, so the
  // target's name does not come to stand for unwritten content after a crash, and the folder is
  // synced last to make the rename itself last.
  EXPECT_EQ(rfs.calls(), (std::vector<std::string>{"unlink " + temp_, "create " + temp_, "write " + temp_,
                                                   "fsync " + temp_, "close " + temp_,
                                                   "rename " + temp_ + " -> " + target_, "fsyncdir " + folder}));
  EXPECT_EQ(Read(target_), "new");
  EXPECT_FALSE(fs::exists(temp_));
}

// Each step up to the rename fails once with its own error, which must come back unchanged. A
// failed row leaves "old" in place, so the next row starts from the same state.
TEST_F(ReplaceFileTest, AFailedStepLeavesTheTargetAndNoTemporary) {
  struct Case {
    const char* op;
    int error;
  } cases[] = {{"create", EACCES}, {"write", ENOSPC}, {"fsync", EIO}, {"close", EIO}, {"rename", EXDEV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    test::RecordingFileSystem rfs;
    // The rename is matched by its source path, so temp_ fits that row too.
    rfs.failWhen(c.op, temp_, c.error);
    EXPECT_EQ(ReplaceFileThroughTemp(rfs, target_, temp_, "new", true), c.error);
    EXPECT_EQ(Read(target_), "old");
    EXPECT_FALSE(fs::exists(temp_));
  }
}

TEST_F(ReplaceFileTest, LinksAreNeverWrittenThroughAndLinkedFoldersNeverRetired) {
  const fs::path outside = dir_.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, temp_);
  // The link already occupies the name, so creating the file fails with EEXIST instead of writing
  // to what the link points at.
  EXPECT_EQ(WriteNewFileDurably(PosixFileSystem(), temp_, "x"), EEXIST);
  EXPECT_EQ(Read(outside), "keep");

  const fs::path real = dir_.path() / "real";
  fs::create_directories(real);
  std::ofstream(real / "a.wav") << "audio";
  fs::create_directory_symlink(real, dir_.path() / "audio");
  // The file itself is an ordinary one; the refusal comes from the linked folder on its path. The
  // same file is retired without error through its real folder below.
  EXPECT_EQ(RetireFile(PosixFileSystem(), (dir_.path() / "audio" / "a.wav").string()), ELOOP);
  EXPECT_TRUE(fs::exists(real / "a.wav"));
  EXPECT_EQ(RetireFile(PosixFileSystem(), (real / "a.wav").string()), 0);
  EXPECT_FALSE(fs::exists(real / "a.wav"));
}

// Once the rename is done the new content is in place, so the commit returns 0 and reports the
// failed folder sync separately through folderError.
TEST_F(ReplaceFileTest, FolderSyncFailureAfterTheRenameStillCountsAsReplaced) {
  test::RecordingFileSystem rfs;
  rfs.failWhen("fsyncdir", dir_.path().string(), EIO);
  ASSERT_EQ(WriteNewFileDurably(rfs, temp_, "new"), 0);
  int folderError = 0;
  EXPECT_EQ(CommitFileReplace(rfs, temp_, target_, &folderError), 0);
  EXPECT_EQ(folderError, EIO);
  EXPECT_EQ(Read(target_), "new");
}

}  // namespace
}  // namespace tw::platform
