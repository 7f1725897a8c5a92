// No audio device: the page's launches reach the real core, which carries none of them out, so
// that the transport and the tracks never claim a playing that nobody hears and no stop could
// end; the page's device messages and the page-less notice say why. A device that goes away
// while the song plays stops it.
#include <gtest/gtest.h>

#include <portaudio.h>

#include <string>
#include <utility>
#include <vector>

#include "records/session_modes.h"
#include "support/fake_port_audio.h"
#include "ui/host/web_content_server.h"
#include "ui/requests/audio_midi_device_requests.h"
#include "ui/requests/grid_request_fixture.h"

namespace tw {
namespace {

using nlohmann::json;
using test::GridSession;

// The engine the page's device messages describe, with the outcome of its last stream start
// set for the test and put back afterwards.
class EngineStartOutcome {
 public:
  explicit EngineStartOutcome(int error) : before_(server_.lastStreamStartError.load()) {
    server_.lastStreamStartError.store(error);
  }
  ~EngineStartOutcome() { server_.lastStreamStartError.store(before_); }
  EngineStartOutcome(const EngineStartOutcome&) = delete;
  EngineStartOutcome& operator=(const EngineStartOutcome&) = delete;

 private:
  AudioServer& server_ = *AudioServer::instance();
  int before_;
};

class AudioOutputMissingTest : public ::testing::Test {
 protected:
  AudioOutputMissingTest() { grid_.song().get_track_by_id(test::kAudioTrack)->quantizeMode = 1; }

  // The "ack" of the request, found among what it posted at once.
  json Ack(const json& request) {
    for (const json& m : grid_.answer(request)) {
      if (m.value("type", "") == "ack") return m;
    }
    return nullptr;
  }
  bool AnythingPlays() {
    Song& song = grid_.song();
    bool plays = song.playState.load() != PlayState::kStopped || song.transportRunning.load();
    for (Track* t : song.tracks) {
      plays = plays || t->isPlaying.load() || t->isRecording.load() || t->isTriggeredForPlaying.load();
    }
    return plays;
  }
  // The member "audioOutput" of the device message the request is answered with.
  json AudioOutputOf(const char* request, const char* reply) {
    const auto sent = GridSession::ofType(grid_.answer({{"type", request}}), reply);
    return sent.size() == 1 ? sent[0].value("audioOutput", json()) : json();
  }

  test::FakePortAudio portAudio_;  // no host API and no device
  test::ScopedFakePortAudio installed_{portAudio_};
  GridSession grid_;
};

TEST_F(AudioOutputMissingTest, NothingIsLaunchedAndEveryStateIsPublishedStopped) {
  ASSERT_EQ(grid_.rig_.audio().start_audio(0), paInvalidChannelCount);  // no output to open
  EngineStartOutcome engine(paInvalidChannelCount);
  const json launches[] = {
      {{"type", "fireCell"}, {"trackId", "t1"}, {"sceneId", "sc1"}},
      {{"type", "fireTrack"}, {"trackId", "t1"}},
      {{"type", "fireScene"}, {"sceneId", "sc1"}},
      {{"type", "transportPlay"}},
      {{"type", "transportToggle"}},
      {{"type", "stopTrack"}, {"trackId", "t1"}},
  };
  for (const json& launch : launches) {
    SCOPED_TRACE(launch.dump());
    // The page's request is taken as always; the core is what refuses to start anything.
    EXPECT_EQ(Ack(launch).value("ok", false), true);
    const auto sent = grid_.pass();
    EXPECT_FALSE(AnythingPlays());
    for (const json& state : GridSession::ofType(sent, "trackState")) {
      EXPECT_EQ(state["isPlaying"], false);
      EXPECT_EQ(state["isTriggeredForPlaying"], false);
    }
    for (const json& transport : GridSession::ofType(sent, "stateChanged")) EXPECT_EQ(transport["playing"], false);
  }
  // A launch is answered with the state as it stands, so a page that lit the cell early sees it go out.
  EXPECT_FALSE(GridSession::ofType(grid_.answer(launches[0]), "ack").empty());
  EXPECT_FALSE(GridSession::ofType(grid_.pass(), "trackState").empty());

  const std::pair<const char*, const char*> deviceMessages[] = {{"getAudioConfig", "audioConfig"},
                                                                {"getAudioMidiState", "audioMidiState"}};
  for (auto [request, reply] : deviceMessages) {
    const json output = AudioOutputOf(request, reply);
    EXPECT_EQ(output["running"], false) << request;
    EXPECT_EQ(output["reason"], "noOutputDevice") << request;
    EXPECT_NE(output.value("text", "").find("no output device was found"), std::string::npos) << output.dump();
  }
}

TEST_F(AudioOutputMissingTest, ADeviceThatStartsLetsTheCellPlayAndOneThatGoesStopsIt) {
  // Before any start, and after one that succeeded, a fire plays as always.
  EngineStartOutcome engine(paNoError);
  EXPECT_EQ(AudioOutputOf("getAudioConfig", "audioConfig"), json({{"running", true}}));
  grid_.answer({{"type", "fireCell"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
  grid_.pass();
  ASSERT_TRUE(grid_.song().get_track_by_id(test::kAudioTrack)->isPlaying.load());
  ASSERT_TRUE(grid_.song().transportRunning.load());

  // The device goes: a restart of the stream finds none. The next pass stops the song, which
  // no block would ever carry on, or end at its bar.
  ASSERT_NE(grid_.rig_.audio().start_audio(0), paNoError);
  const auto sent = grid_.pass();
  EXPECT_FALSE(AnythingPlays());
  const auto transport = GridSession::ofType(sent, "stateChanged");
  ASSERT_FALSE(transport.empty());
  EXPECT_EQ(transport.back()["playing"], false);
}

// The sentence the performer reads, by cause and language; nothing while a device plays.
TEST(AudioOutputMissingText, NamesTheCauseInTheUsersLanguageAndHeadsThePageLessNotice) {
  AudioServer server;
  struct Case {
    int error;
    bool streamPlays;
    bool spanish;
    const char* phrase;  // null: no sentence
  } cases[] = {
      {paNoError, false, false, nullptr},
      {paInvalidChannelCount, true, false, nullptr},
      {paInvalidChannelCount, false, false,
       "no output device was found. Start the sound server, then choose its output device in the audio settings."},
      {paInvalidDevice, false, true,
       "no se encontr\xC3\xB3 ning\xC3\xBAn dispositivo de salida. Pon en marcha el servidor de sonido y "
       "despu\xC3\xA9s elige su dispositivo de salida en los ajustes de audio."},
      {paUnanticipatedHostError, false, false, "the audio device could not be started ("},
      {paUnanticipatedHostError, false, true, "no se pudo poner en marcha el dispositivo de audio ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server.lastStreamStartError.store(c.error);
    server.streamActive.store(c.streamPlays ? 1 : 0);
    const std::string text = DescribeMissingAudioOutput(server, c.spanish);
    if (c.phrase == nullptr) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(BuildAudioOutputStateJson(server), json({{"running", true}}));
      continue;
    }
    EXPECT_NE(text.find(c.phrase), std::string::npos) << text;
    EXPECT_EQ(BuildAudioOutputStateJson(server)["reason"],
              c.error == paUnanticipatedHostError ? "deviceStartFailed" : "noOutputDevice");
    const std::string notice = BuildMissingPageNotice({"/opt/tw/web"}, c.spanish, text);
    const size_t said = notice.find(text.substr(0, 20));
    ASSERT_NE(said, std::string::npos) << notice;
    EXPECT_LT(said, notice.find("<code>index.html</code>")) << "the missing sound is said first";
  }
  server.streamActive.store(0);
}

}  // namespace
}  // namespace tw
