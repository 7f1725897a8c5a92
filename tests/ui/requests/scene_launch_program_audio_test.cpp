// The grid played from a page, heard end to end: the real program, on a JACK dummy server of the
// test's own and a display, opens a start-up project this test saved (a quantize-mode-1 track
// whose first two scenes hold one-bar clips made from WAV files the test writes, each opening
// with its own mark), and a test page fires the first scene's cell (the transport starts with
// it), then the second scene's cell 1.5 bars after the track reports that it plays. A JACK
// client of the test listens to the program's outputs: the first mark on two bar lines, the
// second from the end of the block in which the next bar line falls (the bar pass runs after
// the block is rendered) and again one loop length later, nothing of it before.
//
// Past its mark each clip holds a quiet square wave, so that once the first clip sounds the
// output is never exactly silent: a block the program did not render in time reaches the
// listener as a run of exact zeros. A run that had one is not judged and the program is run
// again, a few times at most; the server's long blocks leave the core thread room on a busy
// machine. Where no further JACK server may start, the test uses the one the audio tests share.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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


namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kRate = 44100;
constexpr size_t kPeriod = 8192;  // the test server's block
constexpr int kBar = 88200;    // 120 BPM, four beats
constexpr float kLevel = 0.01f;
// The marks: the first clip opens with 64 frames at 0.5, the second with 512; after its mark
// each holds a square wave of kBody, far below kLevel and never zero.
constexpr int kFirstMark = 64;
constexpr int kSecondMark = 512;
constexpr float kBody = 0.002f;
// A run of exact zeros this long, once the first clip sounds, is a block that came too late.
constexpr size_t kDropoutRun = 16;
constexpr int kAttempts = 4;

// A stretch of frames: [begin, end).
struct Span {
  size_t begin;
  size_t end;
};

// The stretches above kLevel.
std::vector<Span> Loud(const std::vector<float>& x, size_t frames) {
  std::vector<Span> out;
  for (size_t i = 0; i < frames; ++i) {
    if (std::fabs(x[i]) <= kLevel) continue;
    if (out.empty() || out.back().end != i) out.push_back({i, i});
    out.back().end = i + 1;
  }
  return out;
}

// The stretches the listener must hear above kLevel, counted from the first mark, up to the
// second clip's second mark: the first clip's mark on each bar line until the switch, then the
// second clip's mark at the switch and one loop length later. Touching stretches are one.
std::vector<Span> Expected(size_t switchFrame) {
  std::vector<Span> marks;
  for (size_t bar = 0; bar * kBar < switchFrame; ++bar) {
    marks.push_back({bar * kBar, std::min(bar * kBar + kFirstMark, switchFrame)});
  }
  for (size_t loop = 0; loop < 2; ++loop) {
    marks.push_back({switchFrame + loop * kBar, switchFrame + loop * kBar + kSecondMark});
  }
  std::vector<Span> merged;
  for (const Span& s : marks) {
    if (!merged.empty() && s.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

class SceneLaunchProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !tw::test::OnPath("jackd")) GTEST_SKIP() << "needs a display and jackd";
    ASSERT_TRUE(fs::exists(tw::test::ProgramBesideTests())) << tw::test::ProgramBesideTests();
    std::string error;
    period_ = server_.start("tw-scene-launch-" + std::to_string(::getpid()), kRate, kPeriod,
                            dir_.path() / "jackd.txt", true, error);
    ASSERT_GT(period_, 0u) << "no JACK server: " << error;
  }

  void TearDown() override { tw::test::StopChild(program_, SIGKILL); }

  // This process's environment (the server's name included) without the per-user folders.
  static std::vector<std::string> Environment() {
    return tw::test::EnvironmentWithout({"LOCALAPPDATA=", "XDG_RUNTIME_DIR="});
  }

  // A fresh folder for one run: the page, the project and its WAVs, the preferences.
  void Prepare(const fs::path& root) {
    fs::create_directories(root / "web");
    fs::copy_file(tw::test::Fixture("ui/scene_launch_page/index.html"), root / "web" / "index.html");
    fs::create_directories(root / "project" / "audio");
    ASSERT_TRUE(tw::test::WriteMarkedClip(root / "project" / "audio" / "first.wav", kRate, kBar, kFirstMark, kBody));
    ASSERT_TRUE(tw::test::WriteMarkedClip(root / "project" / "audio" / "second.wav", kRate, kBar, kSecondMark, kBody));
    const json project = {
        {"TotalTracks", 1},
        {"TotalScenes", 2},
        {"MetroBPM", 120.0},
        {"SceneNames", {"Scene 1", "Scene 2"}},
        {"AudioClips",
         {{{"Id", 1}, {"Filename", "first.wav"}, {"Name", "first"}, {"KeepInPool", false}},
          {{"Id", 2}, {"Filename", "second.wav"}, {"Name", "second"}, {"KeepInPool", false}}}},
        {"AudioTracks",
         {tw::test::BarTrackJson(0, "Launch",
                                 {tw::test::CellJson(0, {tw::test::OneBarLayerJson(0, 1, kBar)}),
                                  tw::test::CellJson(1, {tw::test::OneBarLayerJson(0, 2, kBar)})})}},
    };
    std::ofstream(root / "project" / "launch.twp") << project.dump(2);
    fs::create_directories(root / "appdata" / "Tarnwick");
    fs::create_directories(root / "runtime");
    const json preferences = {
        {"initSongMode", 1},
        {"default_song_path", (root / "project" / "launch.twp").string()},
        {"metronomeOn", false},
        {"diagnosticLoggingEnabled", true},
        {"diagnosticLogLevel", 1},
        {"audioMidi",
         {{"HostApiName", "JACK Audio Connection Kit"},
          {"AudioSampleRate", kRate},
          {"AudioBufferSize", period_},
          {"AudioInputDeviceName", "system"},
          {"AudioOutputDeviceName", "system"}}},
    };
    std::ofstream(root / "appdata" / "Tarnwick" / "SettingsPreferences.xml") << preferences.dump(2);
  }

  static bool Reported(const fs::path& root, const std::string& what) {
    return tw::test::ReadFile(root / "stderr.txt").find("Mensaje no manejado: report:" + what) != std::string::npos;
  }
  static bool WaitFor(const fs::path& root, const std::string& what, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (Reported(root, what)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // One run of the program; false when a block came too late, so that the run says nothing of
  // the timing. Failures of the run itself are reported.
  bool Run(int attempt) {
    const fs::path root = dir_.path() / ("run" + std::to_string(attempt));
    Prepare(root);
    if (HasFatalFailure()) return true;
    tw::test::JackCaptureClient capture(static_cast<size_t>(kRate) * 120);
    std::string error;
    if (!capture.open("tarnwick-scene-listener", error)) {
      ADD_FAILURE() << error;
      return true;
    }
    std::vector<std::string> env = Environment();
    env.push_back("LOCALAPPDATA=" + (root / "appdata").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
    program_ = tw::test::SpawnProgram({tw::test::ProgramBesideTests().string()}, env, root, root / "stderr.txt");
    if (program_ <= 0) {
      ADD_FAILURE() << "the program did not start";
      return true;
    }
    bool listening = false;
    for (int i = 0; i < 900 && !listening; ++i) {
      listening = capture.connect("PortAudio:out_0", 0) && capture.connect("PortAudio:out_1", 1);
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!listening) {
      ADD_FAILURE() << "the program's outputs never appeared\n" << tw::test::ReadFile(root / "stderr.txt");
      return true;
    }
    capture.setRecording(true);
    if (!WaitFor(root, "fired-sc2", 120)) {
      ADD_FAILURE() << tw::test::ReadFile(root / "stderr.txt");
      return true;
    }
    EXPECT_TRUE(Reported(root, "ack-fire1-true")) << tw::test::ReadFile(root / "stderr.txt");
    EXPECT_TRUE(Reported(root, "ack-fire2-true")) << tw::test::ReadFile(root / "stderr.txt");
    // The second clip's first two loops, with room for the output's lead.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 2000 + 1500));
    capture.setRecording(false);
    tw::test::StopChild(program_, SIGTERM);
    capture.close();

    const std::vector<float>& heard = capture.channel(0);
    const std::vector<Span> loud = Loud(heard, capture.frames());
    if (loud.empty()) {
      ADD_FAILURE() << "nothing was heard";
      return true;
    }
    const size_t start = loud.front().begin;
    // The first clip starts on a block boundary; the bar pass of the bar line 2 bars later takes
    // effect from the end of the block it falls in.
    const size_t switchFrame = (2 * kBar + period_ - 1) / period_ * period_;
    const std::vector<Span> expected = Expected(switchFrame);
    const size_t end = std::min(capture.frames(), start + expected.back().end + period_);
    if (const size_t dropout = tw::test::FirstExactZeroRun(heard, start, end, kDropoutRun); dropout < end) {
      std::printf("run %d: a block came too late %zu frames after the first mark; run again\n", attempt,
                  dropout - start);
      return false;
    }
    std::vector<Span> got;
    for (const Span& s : loud) {
      if (s.begin >= start && s.begin < end) got.push_back({s.begin - start, s.end - start});
    }
    EXPECT_EQ(start % period_, 0u) << "the first mark at " << start;
    EXPECT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
      EXPECT_NEAR(static_cast<double>(got[i].begin), static_cast<double>(expected[i].begin), 2.0) << "sound " << i;
      EXPECT_NEAR(static_cast<double>(got[i].end), static_cast<double>(expected[i].end), 2.0) << "sound " << i;
    }
    return true;
  }

  tw::test::ScopedTempDir dir_;
  size_t period_ = kPeriod;
  tw::test::OwnJackServer server_;
  pid_t program_ = -1;
};

TEST_F(SceneLaunchProgramTest, ScenesFiredFromThePageAreHeardOnTheBarLines) {
  bool judged = false;
  for (int attempt = 1; attempt <= kAttempts && !judged; ++attempt) judged = Run(attempt);
  EXPECT_TRUE(judged) << "every run of the program missed a block";
}

}  // namespace
