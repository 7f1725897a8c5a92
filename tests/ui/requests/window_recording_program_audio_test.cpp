// The first clip fired and the window recorded, heard end to end: the real program, on a JACK
// dummy server of the test's own and a display, opens a start-up project this test saved (one
// quantize-mode-1 track whose first cell holds a one-bar clip made from a WAV the test writes,
// opening with a mark and then never exactly silent), and a test page fires that cell (the
// transport starts with it) and then records the program's window for four seconds. Once the
// recording runs and the clip is heard, the test holds the display server for longer than the
// output ring lasts, as a display server busy with the capture and the page's painting answers
// late. A JACK client of the test listens to the program's outputs: from the first mark to the
// end of the recording it never hears a run of exact zeros, which is what a block the core
// thread rendered too late sounds like.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/jack_capture_client.h"
#include "support/program_on_jack.h"
#include "support/scoped_env.h"
#include "support/spawned_program.h"
#include "support/test_files.h"
#include "support/test_fixtures.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr int kRecordingRate = 44100;
// Long blocks leave a busy machine's scheduler room; the display is held far longer than the
// two blocks the core keeps rendered ahead.
constexpr size_t kRecordingPeriod = 8192;
constexpr int kClipFrames = 88200;  // one bar at 120 BPM
constexpr int kClipMark = 64;
constexpr float kClipBody = 0.002f;
constexpr float kMarkLevel = 0.01f;
constexpr size_t kGapRun = 16;  // exact zeros this long are a block that was not there
constexpr auto kDisplayHold = std::chrono::milliseconds(1500);

// Holds the display server (a server grab on a connection of the test's own): every other
// client's requests wait, as they would behind a busy server.
void HoldDisplayServer(std::chrono::milliseconds hold) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    ADD_FAILURE() << "no display connection for the hold";
    return;
  }
  xcb_grab_server(connection);
  // A round trip: the grab is in force once its reply arrives.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  std::this_thread::sleep_for(hold);
  xcb_ungrab_server(connection);
  xcb_flush(connection);
  xcb_disconnect(connection);
}

class WindowRecordingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !test::OnPath("jackd")) GTEST_SKIP() << "needs a display and jackd";
    ASSERT_TRUE(fs::exists(test::ProgramBesideTests())) << test::ProgramBesideTests();
    std::string error;
    period_ = server_.start("tw-window-rec-" + std::to_string(::getpid()), kRecordingRate, kRecordingPeriod,
                            dir_.path() / "jackd.txt", true, error);
    ASSERT_GT(period_, 0u) << "no JACK server: " << error;
  }

  void TearDown() override { test::StopChild(program_, SIGKILL); }

  // The page, the project and its WAV, the preferences (the device at the server's block).
  void Prepare() {
    const fs::path root = dir_.path();
    fs::create_directories(root / "web");
    fs::copy_file(test::Fixture("ui/window_recording_page/index.html"), root / "web" / "index.html");
    fs::create_directories(root / "project" / "audio");
    ASSERT_TRUE(test::WriteMarkedClip(root / "project" / "audio" / "marked.wav", kRecordingRate, kClipFrames,
                                      kClipMark, kClipBody));
    const nlohmann::json project = {
        {"TotalTracks", 1},
        {"TotalScenes", 1},
        {"MetroBPM", 120.0},
        {"SceneNames", {"Scene 1"}},
        {"AudioClips", {{{"Id", 1}, {"Filename", "marked.wav"}, {"Name", "marked"}, {"KeepInPool", false}}}},
        {"AudioTracks",
         {test::BarTrackJson(0, "Launch", {test::CellJson(0, {test::OneBarLayerJson(0, 1, kClipFrames)})})}},
    };
    std::ofstream(root / "project" / "launch.twp") << project.dump(2);
    fs::create_directories(root / "appdata" / "Tarnwick");
    fs::create_directories(root / "runtime");
    fs::create_directories(root / "videos");
    const nlohmann::json preferences = {
        {"initSongMode", 1},
        {"default_song_path", (root / "project" / "launch.twp").string()},
        {"metronomeOn", false},
        {"videoCaptureDirectory", (root / "videos").string()},
        {"diagnosticLoggingEnabled", true},
        {"diagnosticLogLevel", 1},
        {"audioMidi",
         {{"HostApiName", "JACK Audio Connection Kit"},
          {"AudioSampleRate", kRecordingRate},
          {"AudioBufferSize", period_},
          {"AudioInputDeviceName", "system"},
          {"AudioOutputDeviceName", "system"}}},
    };
    std::ofstream(root / "appdata" / "Tarnwick" / "SettingsPreferences.xml") << preferences.dump(2);
  }

  bool Reported(const std::string& what) const {
    return test::ReadFile(dir_.path() / "stderr.txt").find("Mensaje no manejado: report:" + what) != std::string::npos;
  }
  bool AwaitReport(const std::string& what, int seconds) const {
    for (int i = 0; i < seconds * 10; ++i) {
      if (Reported(what)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits until the listener has heard the clip's mark; false after `seconds` without it.
  static bool AwaitHeard(const test::JackCaptureClient& capture, int seconds) {
    size_t scanned = 0;
    for (int i = 0; i < seconds * 100; ++i) {
      const size_t frames = capture.frames();
      const std::vector<float>& heard = capture.channel(0);
      for (; scanned < frames; ++scanned) {
        if (std::fabs(heard[scanned]) > kMarkLevel) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string ProgramOutput() const {
    return test::ReadFile(dir_.path() / "stderr.txt") + test::ReadFile(dir_.path() / "appdata" / "Tarnwick" /
                                                                        "tarnwick_log.txt");
  }

  test::ScopedTempDir dir_;
  size_t period_ = kRecordingPeriod;
  test::OwnJackServer server_;
  pid_t program_ = -1;
};

TEST_F(WindowRecordingProgramTest, TheFirstFiredClipPlaysWithoutAGapWhileTheWindowIsRecordedAndTheDisplayIsBusy) {
  Prepare();
  if (HasFatalFailure()) return;
  test::JackCaptureClient capture(static_cast<size_t>(kRecordingRate) * 90);
  std::string error;
  ASSERT_TRUE(capture.open("tarnwick-recording-listener", error)) << error;
  std::vector<std::string> env = test::EnvironmentWithout({"LOCALAPPDATA=", "XDG_RUNTIME_DIR="});
  env.push_back("LOCALAPPDATA=" + (dir_.path() / "appdata").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string());
  program_ = test::SpawnProgram({test::ProgramBesideTests().string()}, env, dir_.path(), dir_.path() / "stderr.txt");
  ASSERT_GT(program_, 0) << "the program did not start";
  bool listening = false;
  for (int i = 0; i < 900 && !listening; ++i) {
    listening = capture.connect("PortAudio:out_0", 0) && capture.connect("PortAudio:out_1", 1);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listening) << "the program's outputs never appeared\n" << ProgramOutput();
  capture.setRecording(true);

  // The hold needs the recording running and the clip playing. The recording is reported when
  // its worker has the first picture, and the clip reaches the listener a few of the server's
  // periods after the fire (the fire waits for the core's next pass, its first block plays
  // behind the blocks already rendered, and the server hands it on to the listener a cycle
  // later): at long periods the clip comes after the report, by as much as a period's phase
  // decides. Both are waited for, not a time.
  ASSERT_TRUE(AwaitReport("recording", 120)) << ProgramOutput();
  ASSERT_TRUE(AwaitHeard(capture, 60)) << "the clip was never heard\n" << ProgramOutput();
  ASSERT_FALSE(Reported("capture-")) << "the recording ended before the clip was heard\n" << ProgramOutput();
  const size_t heardBeforeHold = capture.frames();
  HoldDisplayServer(kDisplayHold);
  const size_t heardAfterHold = capture.frames();
  ASSERT_TRUE(AwaitReport("capture-", 60)) << ProgramOutput();
  capture.setRecording(false);
  EXPECT_TRUE(Reported("capture-saved")) << ProgramOutput();
  test::StopChild(program_, SIGTERM);
  capture.close();

  const std::vector<float>& heard = capture.channel(0);
  const size_t frames = capture.frames();
  size_t start = 0;
  while (start < frames && std::fabs(heard[start]) <= kMarkLevel) ++start;
  ASSERT_LT(start, frames) << "the clip was never heard";
  // The clip sounded before the hold, and the listener heard on for a second after it.
  ASSERT_LT(start, heardBeforeHold);
  ASSERT_GT(frames, heardAfterHold + static_cast<size_t>(kRecordingRate));
  const size_t gap = test::FirstExactZeroRun(heard, start, frames, kGapRun);
  EXPECT_EQ(gap, frames) << "silence " << static_cast<double>(gap - start) / kRecordingRate
                         << " s after the clip began\n"
                         << test::ReadFile(dir_.path() / "appdata" / "Tarnwick" / "tarnwick_log.txt");
}

}  // namespace
}  // namespace tw
