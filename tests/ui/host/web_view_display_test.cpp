// The real program under a display, started in a fresh folder whose "web" holds the protocol
// test page: the page's request gets its receipt and reply, a message is pushed to it, a frame
// with an opaque origin cannot reach the host, and files beside the web folder stay out of
// reach; a track the page adds takes the volume the page sets by the id the reply gave. The page
// reports what it saw as unknown request types, which the host prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_files.h"
#include "support/test_fixtures.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path ProgramPath() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnwick"; }

class WebViewProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ProgramPath())) << ProgramPath();
    root_ = dir_.path();
    fs::create_directories(root_ / "web");
    fs::create_directories(root_ / "appdata");
    fs::copy_file(tw::test::Fixture("ui/test_page/index.html"), root_ / "web" / "index.html");
    std::ofstream(root_ / "secret.txt") << "not for the page";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  void Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("LOCALAPPDATA=", 0) != 0) env.push_back(*e);
    }
    env.push_back("LOCALAPPDATA=" + (root_ / "appdata").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ProgramPath().string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
    const std::string err = (root_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  std::string Stderr() { return tw::test::ReadFile(root_ / "stderr.txt"); }
  bool Reported(const std::string& what) { return Stderr().find("Mensaje no manejado: report:" + what) != std::string::npos; }
  // Waits (at most about 90 s) until every report is in.
  bool WaitForReports(const std::vector<std::string>& reports) {
    for (int i = 0; i < 900; ++i) {
      bool all = true;
      for (const auto& r : reports) all = all && Reported(r);
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  tw::test::ScopedTempDir dir_;
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(WebViewProgramTest, ThePageTalksToTheHostOnlyFromItsOwnTopDocument) {
  Start();
  ASSERT_TRUE(WaitForReports({"receipt-p1", "reply-p1-toggleTrackRecordMonitor", "pushed-projectOperation-false",
                              "frame-ran", "fetch-404-404-404-200"}))
      << Stderr();
  // The frame's posts never became requests.
  EXPECT_EQ(Stderr().find("fromFrame"), std::string::npos) << Stderr();
  EXPECT_FALSE(Reported("frame-message-reached-host"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = 0;
  for (int i = 0; i < 600 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Stderr();
}

TEST_F(WebViewProgramTest, ATrackAddedByThePageTakesTheVolumeSetByTheIdItsReplyGave) {
  Start();
  ASSERT_TRUE(WaitForReports({"reply-p3-true-0.5", "added-t"})) << Stderr();
  // The page id the snapshot gave the new track, then the state the page saw for it.
  const std::string marker = "report:added-";
  const std::string text = Stderr();
  const size_t at = text.find(marker) + marker.size();
  const std::string pageId = text.substr(at, text.find('-', at) - at);
  ASSERT_EQ(pageId.rfind('t', 0), 0u) << text;
  EXPECT_TRUE(WaitForReports({"trackState-" + pageId + "-volume-0.5"})) << Stderr();
}

}  // namespace
