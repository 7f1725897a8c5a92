// Every request that names a file or folder by a path, and every request that gives a MIDI
// mapping a kind: a path longer than the system takes, or a kind the mapping does not know, is
// refused with its code before anything looks at it, nothing changes, and no reply repeats more
// of it than a short echo, however long it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midimap_model/midi_mapping.h"
#include "runtime/name_limits.h"
#include "runtime/preferences.h"
#include "session/song/song.h"
#include "support/scoped_env.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;

constexpr const char* kLong = "@long@";  // where the long value goes in a request
constexpr const char* kId = "long";

enum class Value { kPath, kKind };

struct LongMemberRequest {
  const char* name;    // the case: the request and its member
  Value value;         // what the member holds
  const char* answer;  // the message that answers the request: an "ack" or its own type
  const char* error;   // the code or text of the refusal
  json request;        // kLong stands for the long value
  const char* known = nullptr;  // a kind the mapping knows (a path: one as long as the system takes)
};

const LongMemberRequest kRequests[] = {
    {"listDir", Value::kPath, "browser:dir", "pathTooLong", {{"type", "browser:listDir"}, {"path", kLong}}},
    {"openExternal", Value::kPath, "ack", "pathTooLong", {{"type", "browser:openExternal"}, {"path", kLong}}},
    {"revealInExplorer", Value::kPath, "ack", "pathTooLong", {{"type", "browser:revealInExplorer"}, {"path", kLong}}},
    {"importToCell", Value::kPath, "ack", "pathTooLong",
     {{"type", "browser:importToCell"}, {"path", kLong}, {"trackId", "t1"}, {"sceneId", "sc1"}}},
    {"addToClipsPool", Value::kPath, "ack", "pathTooLong", {{"type", "browser:addToClipsPool"}, {"path", kLong}}},
    {"projectLoad", Value::kPath, "ack", "pathTooLong", {{"type", "projectLoad"}, {"filepath", kLong}}},
    {"trackLoadPlugin", Value::kPath, "ack", "pathTooLong",
     {{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 0}, {"path", kLong}}},
    {"setPreferences_templatePath", Value::kPath, "ack", "pathTooLong",
     {{"type", "setPreferences"}, {"initSongMode", "TEMPLATE"}, {"templatePath", kLong}}},
    {"setPreferences_pluginDirectories", Value::kPath, "ack", "pathTooLong",
     {{"type", "setPreferences"}, {"pluginDirectories", {kLong}}}},
    {"setPreferences_plugins", Value::kPath, "ack", "pathTooLong",
     {{"type", "setPreferences"}, {"plugins", {{{"path", kLong}, {"enabled", false}}}}}},
    {"videoCaptureConfigure", Value::kPath, "ack", "pathTooLong",
     {{"type", "videoCapture:configure"}, {"videoCaptureDirectory", kLong}}},
    {"add_msgType", Value::kKind, "ack", "unsupported MIDI message type",
     {{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 40}, {"channel", 0},
      {"msgType", kLong}},
     "note"},
    {"add_ctrlType", Value::kKind, "ack", "unsupported MIDI control type",
     {{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 40}, {"channel", 0},
      {"ctrlType", kLong}},
     "toggle"},
    {"add_messageKind", Value::kKind, "ack", "unsupported MIDI message kind",
     {{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 40}, {"channel", 0},
      {"messageKind", kLong}},
     "cc"},
    {"add_gesture", Value::kKind, "ack", "invalid MIDI gesture",
     {{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 40}, {"channel", 0},
      {"gesture", kLong}},
     "single"},
    {"capture_ctrlType", Value::kKind, "ack", "unsupported MIDI control type",
     {{"type", "midiMap:capture"}, {"scope", "global"}, {"controlName", "PLAY_SONG"}, {"ctrlType", kLong}},
     "toggle"},
    {"capture_gesture", Value::kKind, "ack", "invalid MIDI gesture",
     {{"type", "midiMap:capture"}, {"scope", "global"}, {"controlName", "PLAY_SONG"}, {"gesture", kLong}},
     "single"},
    {"updateInput_ctrlType", Value::kKind, "ack", "control type, message kind or gesture is incompatible with action",
     {{"type", "midiMap:updateInput"}, {"parentTrackIndex", -1}, {"controlName", "STOP_SONG"}, {"messageKind", "note"},
      {"ctrlType", kLong}},
     "toggle"},
    {"updateInput_messageKind", Value::kKind, "ack", "invalid mapping or message kind",
     {{"type", "midiMap:updateInput"}, {"parentTrackIndex", -1}, {"controlName", "STOP_SONG"}, {"ctrlType", "toggle"},
      {"messageKind", kLong}},
     "cc"},
    {"updateGesture", Value::kKind, "ack", "invalid mapping or gesture",
     {{"type", "midiMap:updateGesture"}, {"parentTrackIndex", -1}, {"controlName", "STOP_SONG"}, {"gesture", kLong}},
     "single"},
};

// What a refused request must leave as it was, read without letting anything run.
struct World {
  std::string session;
  std::vector<std::string> mappings;  // parent, name, control type, message type
  size_t queuedCommands = 0;
  size_t shellCalls = 0;
  size_t scheduledCalls = 0;
  std::vector<std::string> pathPreferences;
  bool operator==(const World&) const = default;
};

class RequestPathLimitsTest : public ::testing::TestWithParam<LongMemberRequest> {
 protected:
  RequestPathLimitsTest() {
    Song& song = rig_.core.song();
    song.add_midi_mapping(-1, "STOP_SONG", "momentary", "std", 41, 0);
  }
  ~RequestPathLimitsTest() override { ResetPreferencesForTesting(); }

  World world() {
    World w;
    Song& song = rig_.core.song();
    w.session = rig_.core.fingerprint();
    {
      MidiMappingLock lock(song);
      for (const MidiMapping* m : song.midiMappings) {
        w.mappings.push_back(std::to_string(m->ParentTrack) + ":" + m->Name + ":" + m->CtrlType + ":" + m->MsgType);
      }
    }
    w.queuedCommands = rig_.core.queuedCommands();
    w.shellCalls = rig_.launcher.opened.size() + rig_.launcher.revealed.size();
    w.scheduledCalls = rig_.scheduler.PendingCalls();
    const SongSettings prefs = GetPreferencesSnapshot();
    w.pathPreferences = {prefs.default_song_path, prefs.sessionRecordFixedDir, prefs.videoCaptureDirectory};
    w.pathPreferences.insert(w.pathPreferences.end(), prefs.pluginDirectories.begin(), prefs.pluginDirectories.end());
    return w;
  }

  // Sends the request with `value` in its long member, as the page does, then lets the scheduled
  // work, the core and the event pump run; returns every message the page got.
  std::vector<json> send(const std::string& value) {
    json request = GetParam().request;
    request["_hostBridgeRequestId"] = kId;
    std::string text = request.dump();
    text.replace(text.find(std::string("\"") + kLong + "\""), std::string(kLong).size() + 2, json(value).dump());
    // Only the texts of a size the page sends become fuzzing seeds.
    if (PathFits(value)) test::KeepPageMessageSeed(text);
    const size_t before = rig_.view->posted.size();
    HandleMainShellWebMessageReceived(rig_.view, rig_.view.get(), test::FakeWebView::kEntryUri, text);
    after_ = world();
    rig_.scheduler.AdvanceMs(1000);
    rig_.settle();
    std::vector<json> posted;
    for (size_t i = before; i < rig_.view->posted.size(); ++i) posted.push_back(json::parse(rig_.view->posted[i]));
    return posted;
  }
  // The message that answers the request: its "ack", or the message of its own type.
  json answer(const std::vector<json>& posted) const {
    const std::string op = GetParam().request["type"];
    for (const json& m : posted) {
      const std::string type = m.value("type", "");
      if (type == GetParam().answer && (type != "ack" || m.value("op", "") == op)) return m;
    }
    return nullptr;
  }

  test::ScopedTempDir temp_;
  test::ScopedEnv appdata_{"LOCALAPPDATA", temp_.path().string()};
  test::RequestRig rig_;
  World after_;  // the world as the request's dispatch left it
};

TEST_P(RequestPathLimitsTest, ALongPathOrAnUnknownKindIsRefusedAndNotRepeated) {
  const LongMemberRequest& r = GetParam();
  struct Case {
    const char* what;
    std::string value;
  };
  const std::vector<Case> cases =
      r.value == Value::kPath
          ? std::vector<Case>{{"one byte past the system's limit", "/" + std::string(kPathLimitBytes, 'x')},
                              {"PATH_MAX + 1 bytes", "/" + std::string(PATH_MAX, 'x')},
                              {"1 MB", "/" + std::string(1'000'000, 'x')}}
          : std::vector<Case>{{"a kind no mapping knows", "latch"}, {"1 MB", std::string(1'000'000, 'x')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const World before = world();
    const std::vector<json> posted = send(c.value);
    EXPECT_TRUE(after_ == before);
    const json reply = answer(posted);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.value("ok", false), false);
    EXPECT_EQ(reply["error"], r.error);
    const std::string pastAnEcho(kReplyEchoLimitBytes + 1, 'x');
    for (const json& m : posted) {
      const std::string text = m.dump();
      EXPECT_EQ(text.find(pastAnEcho), std::string::npos) << text.substr(0, 200);
      if (m == reply || m.value("_hostBridgeRequestId", "") == kId) {
        EXPECT_LT(text.size(), 1024u) << text.substr(0, 200);
      }
    }
  }
}

// A path as long as the system takes, or a kind the mapping knows, is not refused for it: the
// request goes on to its next check (for a path, the file call that answers for it).
TEST_P(RequestPathLimitsTest, APathTheSystemTakesOrAKnownKindGoesOn) {
  const LongMemberRequest& r = GetParam();
  const std::vector<json> posted =
      send(r.value == Value::kPath ? "/" + std::string(kPathLimitBytes - 1, 'x') : r.known);
  ASSERT_FALSE(posted.empty());
  for (const json& m : posted) EXPECT_NE(m.value("error", json()), json(r.error)) << m.dump().substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(EveryPathOrKindRequest, RequestPathLimitsTest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<LongMemberRequest>& info) { return info.param.name; });

}  // namespace
}  // namespace tw
