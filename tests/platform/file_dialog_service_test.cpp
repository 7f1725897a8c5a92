/*
 * Checks the parts of the file dialog service that can run without opening a dialog: the choice of
 * the start folder, the rewriting of filter patterns, and the replacement of the process-wide
 * service by a test's own.
 */
#include "platform/file_dialog_service.h"

#include <gtest/gtest.h>

namespace tw::platform {
namespace {

// A non-empty folder flagged as current comes first, then a non-empty last used folder, then the
// request's folder, even if that is empty.
TEST(ChooseDialogStartFolderTest, CurrentFolderWinsElseLastUsedElseDefault) {
  struct Case {
    const char* name;
    const char* folder;
    bool isCurrent;
    const char* lastUsed;
    const char* expected;
  } cases[] = {
      {"current folder beats the last used one", "/songs", true, "/elsewhere", "/songs"},
      {"default folder yields to the last used one", "/songs", false, "/elsewhere", "/elsewhere"},
      {"default folder when nothing was used", "/songs", false, "", "/songs"},
      {"current flag without a folder", "", true, "/elsewhere", "/elsewhere"},
      {"nothing at all", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileDialogRequest request;
    request.folder = c.folder;
    request.folderIsCurrent = c.isCurrent;
    EXPECT_EQ(ChooseDialogStartFolder(request, c.lastUsed), c.expected);
  }
}

// Each letter becomes a two-case set and other characters stay, so MP3 gives [mM][pP]3. The
// pattern *.* becomes * because a glob would otherwise demand a dot and hide names without one.
TEST(CaseInsensitiveGlobTest, LettersMatchEitherCase) {
  struct Case {
    const char* pattern;
    const char* glob;
  } cases[] = {
      {"*.wav", "*.[wW][aA][vV]"},
      {"*.MP3", "*.[mM][pP]3"},
      {"*.*", "*"},
      {"*.twp", "*.[tT][wW][pP]"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(CaseInsensitiveGlob(c.pattern), c.glob) << c.pattern;
}

TEST(FileDialogServiceTest, InstalledServiceIsUsedUntilRemoved) {
  struct Answering : IFileDialogService {
    std::optional<std::string> Show(const FileDialogRequest&) override { return std::string("/picked"); }
  } answering;
  SetFileDialogServiceForTesting(&answering);
  EXPECT_EQ(GetFileDialogService().Show(FileDialogRequest{}), std::optional<std::string>("/picked"));
  // The installed object is a local of this test, so its pointer must be withdrawn before the test
  // returns.
  SetFileDialogServiceForTesting(nullptr);
  EXPECT_NE(&GetFileDialogService(), &answering);
}

}  // namespace
}  // namespace tw::platform
