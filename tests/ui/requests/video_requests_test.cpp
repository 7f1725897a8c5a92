/*
 * Sends video requests straight to HandleVideoWebRequest and reads the answers from the messages
 * posted to a fake web view. No capture runs: SetStatus plants a state in the shared
 * VideoCaptureService, and the handler answers from that. Settings travel through the published
 * preferences, which the fixture resets before and after each test. Dialogs, message boxes and the
 * shell are fakes that the tests load with answers or ask what was shown and opened.
 */
#include "ui/requests/video_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/preferences.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_message_box.h"
#include "support/fake_shell_launcher.h"
#include "support/fake_web_view.h"
#include "support/scoped_env.h"
#include "video/video_capture_service.h"

namespace tw {
namespace {

using nlohmann::json;

class VideoRequestsTest : public ::testing::Test {
 protected:
  // temp_ is declared before appdata_, so its path is ready when the variable is set; the reset
  // comes last, with the variable already in force.
  VideoRequestsTest() : appdata_("LOCALAPPDATA", temp_.path().string()) { ResetPreferencesForTesting(); }
  ~VideoRequestsTest() override {
    VideoCaptureService::instance().setStatusForTesting({});
    ResetPreferencesForTesting();
  }
  // The path and the time are fixed so that a case can tell whether an answer passes them on or
  // blanks them. State 2 reads as "recording" when not live and as "sending" when live.
  void SetStatus(int state, bool live) {
    VideoCaptureStatus s;
    s.state = state;
    s.isLive = live;
    s.outputPath = "/v/take.mp4";
    s.elapsedMs = 1500;
    VideoCaptureService::instance().setStatusForTesting(s);
  }
  // Returns the single message of this type. ASSERT macros cannot be used in a function that
  // returns a value, hence the expectation and the fallback to null.
  json Only(const std::string& type) {
    const auto found = view_.MessagesOfType(type);
    EXPECT_EQ(found.size(), 1u) << type;
    return found.empty() ? json() : found[0];
  }

  test::ScopedTempDir temp_;
  test::ScopedEnv appdata_;
  test::FakeWebView view_;
  test::FakeFileDialogService dialogs_;
  test::FakeMessageBoxService boxes_;
  test::FakeShellLauncher launcher_;
};

// Values off the supported steps are stored as supported ones: 25 fps becomes 30, 12 Mbps becomes
// 16, 320 kbps becomes 192 and size 7 becomes 2, while the directory is kept as sent.
TEST_F(VideoRequestsTest, ConfigureNormalisesEachSettingAndAnswersWithTheStoredValues) {
  HandleVideoWebRequest(&view_, "videoCapture:configure",
                        json{{"videoCaptureFps", 25}, {"videoCaptureBitrateMbps", 12}, {"videoCaptureAudioKbps", 320},
                             {"videoCaptureSize", 7}, {"videoCaptureDirectory", "/videos"}});
  const json settings = Only("videoCaptureSettings");
  EXPECT_EQ(settings["videoCaptureFps"], 30);
  EXPECT_EQ(settings["videoCaptureBitrateMbps"], 16);
  EXPECT_EQ(settings["videoCaptureAudioKbps"], 192);
  EXPECT_EQ(settings["videoCaptureSize"], 2);
  EXPECT_EQ(settings["videoCaptureDirectory"], "/videos");
  EXPECT_EQ(GetPreferencesSnapshot().videoCaptureSize, 2);
  EXPECT_EQ(Only("videoCaptureState")["phase"], "idle");
}

// The 30 expected here is the value left by the fixture's reset; the 60 asked for is ignored, yet
// the page still gets both messages.
TEST_F(VideoRequestsTest, ConfigureDuringARecordingKeepsTheSettings) {
  SetStatus(2, false);
  HandleVideoWebRequest(&view_, "videoCapture:configure", json{{"videoCaptureFps", 60}});
  EXPECT_EQ(Only("videoCaptureSettings")["videoCaptureFps"], 30);
  EXPECT_EQ(Only("videoCaptureState")["phase"], "recording");
}

// A stop meant for one kind must not touch the other: stopping the local recording while live
// answers idle with an empty path and zero time, though the planted status has both.
TEST_F(VideoRequestsTest, LiveStreamAndLocalRecordingExcludeEachOther) {
  struct Case {
    int state;
    bool live;
    const char* type;
    const char* messageType;
    json expected;  // members checked
  } cases[] = {
      {3, false, "youtubeLive:start", "youtubeLiveState",
       {{"phase", "error"}, {"error", "Stop local REC before starting YouTube LIVE"}}},
      {4, false, "youtubeLive:start", "youtubeLiveState", {{"phase", "error"}}},  // started; here it fails at once
      {2, true, "videoCapture:start", "videoCaptureState",
       {{"phase", "error"}, {"error", "Stop YouTube LIVE before starting local REC"}}},
      {2, true, "videoCapture:stop", "videoCaptureState", {{"phase", "idle"}, {"path", ""}, {"elapsedMs", 0}}},
      {2, false, "youtubeLive:stop", "youtubeLiveState", {{"phase", "idle"}, {"error", ""}}},
      {2, false, "videoCapture:stop", "videoCaptureState", {{"phase", "stopping"}, {"path", "/v/take.mp4"}}},
      {2, true, "youtubeLive:status", "youtubeLiveState", {{"phase", "sending"}, {"elapsedMs", 1500}}},
  };
  for (const auto& c : cases) {
    // Planted anew for each case, since a request may change the state.
    SetStatus(c.state, c.live);
    view_.Clear();
    // One body serves all the types; the key is in it so that the last check can search for it.
    HandleVideoWebRequest(&view_, c.type, json{{"streamKey", "secret-key"}, {"url", "rtmps://x"}});
    ASSERT_EQ(view_.posted.size(), 1u) << c.type;
    const json message = view_.Message(0);
    EXPECT_EQ(message["type"], c.messageType) << c.type;
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(message[key], value) << c.type << " " << key;
    // Searches the raw text of the message, so the key is caught in whichever member it might
    // appear.
    EXPECT_EQ(view_.posted[0].find("secret-key"), std::string::npos) << c.type;
  }
}

TEST_F(VideoRequestsTest, PublishChecksTheFileAndReportsTheFirstFailure) {
  // The upper-case extension must be accepted too.
  const auto mp4 = temp_.path() / "Take.MP4";
  std::ofstream(mp4) << "x";
  // Has the right extension but is a directory, so the name alone must not be enough.
  std::filesystem::create_directory(temp_.path() / "dir.mp4");
  struct Case {
    std::optional<std::string> chosen;
    bool opens;
    const char* phase;
    const char* message;
  } cases[] = {
      {std::nullopt, true, "cancelled", nullptr},
      {mp4.string(), true, "ready", "In YouTube Studio choose Create > Upload videos, then select or drag the "
                                     "highlighted MP4. Upload is not automatic."},
      {mp4.string(), false, "error", "Could not open YouTube Studio"},
      {(temp_.path() / "dir.mp4").string(), true, "error", "Not a valid MP4 file"},
  };
  for (const auto& c : cases) {
    view_.Clear();
    // One answer per request; nullopt is the performer cancelling the dialog.
    dialogs_.answers.push_back(c.chosen);
    launcher_.openResult = c.opens;
    HandleVideoWebRequest(&view_, "youtube:publish", json::object());
    const json state = Only("youtubePublishState");
    EXPECT_EQ(state["phase"], c.phase);
    if (c.message != nullptr) {
      EXPECT_EQ(state["message"], c.message);
    }
  }
  // The two cases with the real file each reveal it, even the one where opening YouTube Studio
  // fails; the cancelled one and the directory reveal nothing.
  EXPECT_EQ(launcher_.revealed.size(), 2u);
}

TEST_F(VideoRequestsTest, OpenFolderWithARelativeSettingShowsTheResolversError) {
  // Publishing a changed copy puts the relative path in place without going through the configure
  // request.
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.videoCaptureDirectory = "relative/videos";
  PublishPreferences(prefs);
  HandleVideoWebRequest(&view_, "videoCapture:openFolder", json::object());
  // The error goes to a message box: the page gets no message, and no folder is opened.
  ASSERT_EQ(boxes_.requests.size(), 1u);
  EXPECT_EQ(boxes_.requests[0].text, "Video directory must be an absolute path");
  EXPECT_TRUE(view_.posted.empty());
  EXPECT_TRUE(launcher_.opened.empty());
}

}  // namespace
}  // namespace tw
