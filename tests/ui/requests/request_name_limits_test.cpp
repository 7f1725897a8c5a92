// Every request that carries a name the program keeps, at and around the name's limit: labels
// (track, scene and template names) are cut on a character boundary, identifiers (a mapping's
// action name, an upload's file name) are refused with their own code, and a name of 100 MB is
// never read: its request is refused whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "midimap_model/midi_mapping.h"
#include "persistence/project_files.h"
#include "runtime/bounded_json.h"
#include "runtime/name_limits.h"
#include "runtime/preferences.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/scoped_env.h"
#include "support/test_fixtures.h"
#include "ui/requests/file_requests_fixture.h"
#include "ui/requests/request_rig.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

const std::string kEmoji = "\xF0\x9F\x8E\xB8";

class RequestNameLimitsTest;

struct NameRequest {
  const char* type;
  NameKind kind;
  const char* suffix;   // what every name sent ends with (an upload's extension)
  const char* echo;     // the reply member that repeats the name; null when none does
  const char* refusal;  // the code a name past the limit is refused with; null when it is cut
  json (*request)(RequestNameLimitsTest& t, const std::string& name, int n);  // n differs per request
  std::string (*stored)(RequestNameLimitsTest& t, const json& reply);        // the name as kept
};

class RequestNameLimitsTest : public ::testing::TestWithParam<NameRequest> {
 protected:
  RequestNameLimitsTest() {
    InstallProjectFiles();
    Song& song = rig_.core.song();
    song.projectPath = (temp_.path() / "Live.twp").string();
    song.projectDir = temp_.path().string();
    SongSettings prefs = GetPreferencesSnapshot();
    prefs.templateBaseDir = (temp_.path() / "Templates").string();
    PublishPreferences(prefs);
  }
  ~RequestNameLimitsTest() override { ResetPreferencesForTesting(); }

  // Sends the request text as the page does, lets the core, the event pump and the scheduled
  // work run, and returns the request's answer; every message the page got meanwhile is kept.
  json Send(const std::string& text) {
    const size_t before = rig_.view->posted.size();
    HandleMainShellWebMessageReceived(rig_.view, rig_.view.get(), test::FakeWebView::kEntryUri, text);
    for (int i = 0; i < 3; ++i) {
      rig_.scheduler.RunDue();
      rig_.settle();
    }
    json answer;
    posted_.assign(rig_.view->posted.begin() + static_cast<std::ptrdiff_t>(before), rig_.view->posted.end());
    for (const std::string& message : posted_) {
      json m = json::parse(message);
      if (m.value("type", "") == "ack" && m.value("op", "") == GetParam().type) answer = std::move(m);
    }
    return answer;
  }
  std::string Name(const std::string& body) const { return body + GetParam().suffix; }
  std::string Body(size_t bytes) const { return std::string(bytes - std::string(GetParam().suffix).size(), 'x'); }

 public:
  test::ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", std::nullopt};
  test::ScopedTempDir temp_;
  test::RequestRig rig_;
  std::string wav_ = test::ReadFile(test::WriteTestWav(temp_.path() / "src.wav"));
  std::vector<std::string> posted_;
};

// The one template folder there is ("" for none).
std::string OnlyTemplate(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) return entry.path().filename().string();
  return std::string();
}

const NameRequest kNameRequests[] = {
    {"setTrackName", NameKind::kTrack, "", "name", nullptr,
     [](RequestNameLimitsTest&, const std::string& name, int) -> json {
       return {{"type", "setTrackName"}, {"trackId", "t1"}, {"name", name}};
     },
     [](RequestNameLimitsTest& t, const json&) { return t.rig_.core.song().tracks[0]->get_name(); }},
    {"setSceneName", NameKind::kScene, "", "name", nullptr,
     [](RequestNameLimitsTest&, const std::string& name, int) -> json {
       return {{"type", "setSceneName"}, {"sceneId", "sc1"}, {"name", name}};
     },
     [](RequestNameLimitsTest& t, const json&) { return t.rig_.core.song().get_scene_name(0); }},
    {"projectTemplates:addCurrent", NameKind::kTemplate, "", nullptr, nullptr,
     [](RequestNameLimitsTest& t, const std::string& name, int) -> json {
       // Each request starts without templates, so that a name is never numbered to be free.
       fs::remove_all(t.temp_.path() / "Templates");
       return {{"type", "projectTemplates:addCurrent"}, {"templateName", name}, {"includeAudioClips", true},
               {"includeMidiClips", true}};
     },
     [](RequestNameLimitsTest& t, const json&) { return OnlyTemplate(t.temp_.path() / "Templates"); }},
    {"midiMap:add", NameKind::kMapping, "", "controlName", "controlName too long",
     [](RequestNameLimitsTest&, const std::string& name, int n) -> json {
       return {{"type", "midiMap:add"}, {"controlName", name}, {"parentTrackIndex", -1}, {"messageKind", "note"},
               {"note", 40 + n}, {"channel", 0}};
     },
     [](RequestNameLimitsTest& t, const json&) {
       Song& song = t.rig_.core.song();
       MidiMappingLock lock(song);
       return song.midiMappings.empty() ? std::string() : song.midiMappings.back()->Name;
     }},
    {"addAudioClipFromDrop", NameKind::kUploadFile, ".wav", "fileName", "fileNameTooLong",
     [](RequestNameLimitsTest& t, const std::string& name, int) -> json {
       return {{"type", "addAudioClipFromDrop"}, {"trackId", "t1"}, {"sceneId", "sc1"}, {"fileName", name},
               {"dataUrl", "data:audio/wav;base64," + test::Base64(t.wav_)}, {"where", "grid"}};
     },
     [](RequestNameLimitsTest& t, const json&) {
       Song& song = t.rig_.core.song();
       std::lock_guard lock(song.structureMutex);
       return song.clipPool.empty() ? std::string() : song.clipPool.back()->fileName;
     }},
    {"importAudioFile", NameKind::kUploadFile, ".wav", "name", "fileNameTooLong",
     [](RequestNameLimitsTest& t, const std::string& name, int) -> json {
       return {{"type", "importAudioFile"}, {"name", name}, {"mime", "audio/wav"},
               {"dataBase64", test::Base64(t.wav_)}};
     },
     [](RequestNameLimitsTest&, const json& reply) {
       const bool written = reply.is_object() && reply.value("ok", false);
       return written ? fs::path(reply.value("path", "")).filename().string() : std::string();
     }},
};

TEST_P(RequestNameLimitsTest, ANameIsKeptUpToItsLimitAndCutOrRefusedPastIt) {
  const NameRequest& r = GetParam();
  const size_t limit = NameLimitBytes(r.kind);
  struct Case {
    const char* what;
    std::string name;
    std::string kept;  // the name the program keeps when it cuts
  } cases[] = {
      {"one byte short", Name(Body(limit - 1)), Name(Body(limit - 1))},
      {"at the limit", Name(Body(limit)), Name(Body(limit))},
      {"one byte over", Name(Body(limit + 1)), Name(Body(limit))},
      {"an emoji across the limit", Name(Body(limit - 2) + kEmoji), Name(Body(limit - 2))},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = r.stored(*this, json());
    const json reply = Send(r.request(*this, c.name, ++n).dump());
    ASSERT_TRUE(reply.is_object());
    const bool refused = r.refusal != nullptr && c.name.size() > limit;
    if (refused) {
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["error"], r.refusal);
      if (r.echo != nullptr) {
        EXPECT_FALSE(reply.contains(r.echo));
      }
      EXPECT_EQ(r.stored(*this, reply), before);
      continue;
    }
    const std::string& kept = r.refusal != nullptr ? c.name : c.kept;
    EXPECT_EQ(reply.value("ok", true), true) << reply.dump();
    if (r.echo != nullptr) {
      EXPECT_EQ(reply[r.echo], kept);
    }
    EXPECT_EQ(r.stored(*this, reply), kept);
  }
}

// Far past the name's limit, a name in a request within the request's size limit is still cut
// or refused by its handler; in a request of 100 MB it is never read: the request is refused
// before it is parsed, under its id, and nothing changes. No answer repeats the name.
TEST_P(RequestNameLimitsTest, AFarLongerNameIsCutOrRefusedAndAHundredMegabyteOneIsNeverRead) {
  const NameRequest& r = GetParam();
  const std::string before = r.stored(*this, json());
  const json reply = Send(r.request(*this, Name(Body(kPageRequestBytes / 2)), 1).dump());
  ASSERT_TRUE(reply.is_object());
  for (const std::string& message : posted_) EXPECT_LT(message.size(), size_t{64} << 10);
  if (r.refusal != nullptr) {
    EXPECT_EQ(reply["error"], r.refusal);
    EXPECT_EQ(r.stored(*this, reply), before);
  } else {
    EXPECT_EQ(r.stored(*this, reply), std::string(NameLimitBytes(r.kind), 'x'));
  }

  json request = r.request(*this, "@name@", 2);
  const std::string kept = r.stored(*this, json());
  request["_hostBridgeRequestId"] = "big";
  std::string text = request.dump();
  text.replace(text.find("@name@"), 6, Name(std::string(size_t{100} << 20, 'x')));
  EXPECT_TRUE(Send(text).is_null());
  std::vector<json> answers;
  for (const std::string& message : posted_) {
    json m = json::parse(message);
    if (m.value("_hostBridgeRequestId", "") == "big") answers.push_back(std::move(m));
  }
  ASSERT_EQ(answers.size(), 1u);
  const json& refusal = answers[0];
  EXPECT_EQ(refusal["type"], "commandAck");
  EXPECT_EQ(refusal["commandType"], r.type);
  EXPECT_EQ(refusal["ok"], false);
  EXPECT_EQ(refusal["error"], "requestTooLarge");
  EXPECT_EQ(r.stored(*this, json()), kept);
}

INSTANTIATE_TEST_SUITE_P(EveryNamedRequest, RequestNameLimitsTest, ::testing::ValuesIn(kNameRequests),
                         [](const ::testing::TestParamInfo<NameRequest>& info) {
                           std::string name = info.param.type;
                           for (char& c : name) {
                             if (c == ':') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tw
