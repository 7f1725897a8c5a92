// The real program under a display with a page that drives the project requests: a project the
// test wrote is loaded, edited, saved, replaced by a new project and loaded again, and what the
// host sends back holds the saved values; and a sample rate the JACK dummy server refuses
// leaves the devices that were running. The page reports as unknown request types, which the
// host prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "persistence/project_files.h"
#include "session/song/song.h"
#include "support/program_on_jack.h"
#include "support/scoped_env.h"
#include "support/small_song.h"
#include "support/spawned_program.h"
#include "support/test_files.h"
#include "support/test_fixtures.h"


namespace fs = std::filesystem;

namespace tw {
namespace {

fs::path ProgramPath() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnwick"; }

class ProjectPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ProgramPath())) << ProgramPath();
    root_ = dir_.path();
    fs::create_directories(root_ / "web");
    fs::create_directories(root_ / "appdata" / "Tarnwick");
    project_ = root_ / "songs" / "set.twp";
    fs::create_directories(project_.parent_path());
  }
  void TearDown() override {
    test::StopChild(pid_, SIGKILL);
    // A killed JACK server keeps its entry in JACK's short registry; asked to end, it frees it.
    test::StopChild(jack_, SIGTERM);
  }

  void WritePage(const std::string& scenario) {
    std::string page = test::ReadFile(test::Fixture("ui/project_page/index.html"));
    page = std::regex_replace(page, std::regex("__PROJECT__"), project_.string());
    page = std::regex_replace(page, std::regex("__SCENARIO__"), scenario);
    std::ofstream(root_ / "web" / "index.html") << page;
  }
  void WritePreferences(const nlohmann::json& prefs) {
    std::ofstream(root_ / "appdata" / "Tarnwick" / "SettingsPreferences.xml") << prefs.dump();
  }

  pid_t Spawn(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& extraEnv,
              const fs::path& err) {
    std::vector<std::string> env = test::EnvironmentWithout({"LOCALAPPDATA=", "JACK_DEFAULT_SERVER="});
    env.push_back("LOCALAPPDATA=" + (root_ / "appdata").string());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    args.insert(args.begin(), program);
    const pid_t pid = test::SpawnProgram(std::move(args), std::move(env), root_, err);
    EXPECT_GT(pid, 0) << program << " did not start";
    return pid;
  }
  void Start(const std::vector<std::string>& extraEnv = {}) {
    pid_ = Spawn(ProgramPath().string(), {}, extraEnv, root_ / "stderr.txt");
  }

  std::string Stderr() { return test::ReadFile(root_ / "stderr.txt"); }
  // The text of the report that starts with `prefix`, waiting at most about 120 s.
  std::string WaitForReport(const std::string& prefix) {
    const std::string marker = "Mensaje no manejado: report:" + prefix;
    for (int i = 0; i < 1200; ++i) {
      const std::string text = Stderr();
      const size_t at = text.find(marker);
      if (at != std::string::npos) {
        const size_t start = at + marker.size();
        return text.substr(start, text.find('\n', start) - start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "<none>";
  }

  test::ScopedTempDir dir_;
  fs::path root_;
  fs::path project_;
  pid_t pid_ = -1;
  pid_t jack_ = -1;
};

TEST_F(ProjectPageTest, ASavedProjectComesBackAsItWasSaved) {
  {
    // The starting project: two tracks and three scenes, at the factory tempo and swing.
    test::ScopedEnv appdata("LOCALAPPDATA", (root_ / "writer").string());
    fs::create_directories(root_ / "writer");
    InstallProjectFiles();
    test::SmallSong song(3, {0, 1});
    ASSERT_TRUE(song->save_project_consistent(project_.string()));
  }
  WritePage("roundTrip");
  Start();
  const std::string result = WaitForReport("result-");
  ASSERT_NE(result, "<none>") << Stderr();
  EXPECT_NE(Stderr().find("report:saved"), std::string::npos);
  EXPECT_NE(Stderr().find("report:new-ok"), std::string::npos) << Stderr();
  const nlohmann::json seen = nlohmann::json::parse(result);
  EXPECT_EQ(seen["swing"], 0.625) << result;
  EXPECT_EQ(seen["resolution"], 2) << result;
  EXPECT_GE(seen["tracks"].get<int>(), 2) << result;  // the Return tracks a load adds come too
  EXPECT_EQ(seen["scenes"], 3) << result;
  EXPECT_EQ(seen["bpm"], 133.0) << result;
  EXPECT_EQ(seen["volume"], 0.25) << result;
}

TEST_F(ProjectPageTest, ARateTheDeviceRefusesLeavesTheRunningDevices) {
  const std::string server = "tw-projreq-" + std::to_string(::getpid());
  jack_ = Spawn("jackd", {"-n", server, "-r", "-d", "dummy", "-r", "44100", "-p", "512"},
                {"JACK_NO_AUDIO_RESERVATION=1"}, root_ / "jackd.txt");
  ASSERT_GT(jack_, 0);
  // The program must find the server running, however long a loaded machine takes to start it.
  const pid_t waiter = Spawn("jack_wait", {"-s", server, "-w", "-t", "60"}, {}, root_ / "jack_wait.txt");
  int status = -1;
  ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A machine allows only a few JACK servers at once; without one there is nothing to refuse.
    GTEST_SKIP() << "no JACK dummy server could be started: " << test::ReadFile(root_ / "jackd.txt");
  }
  WritePreferences({{"audioMidi",
                     {{"HostApiName", "JACK Audio Connection Kit"},
                      {"AudioInputDeviceName", "system"},
                      {"AudioOutputDeviceName", "system"},
                      {"AudioSampleRate", 44100},
                      {"AudioBufferSize", 512}}}});
  WritePage("rate");
  Start({"JACK_DEFAULT_SERVER=" + server});
  EXPECT_EQ(WaitForReport("rate-queued-"), "true") << Stderr();
  const std::string devices = WaitForReport("devices-");
  ASSERT_NE(devices, "<none>") << Stderr();
  const nlohmann::json seen = nlohmann::json::parse(devices);
  EXPECT_EQ(seen["host"], "JACK Audio Connection Kit") << devices;
  EXPECT_EQ(seen["input"], "system") << devices;
  EXPECT_EQ(seen["output"], "system") << devices;
}

}  // namespace
}  // namespace tw
