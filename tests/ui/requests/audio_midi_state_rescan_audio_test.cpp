// A sound server started after the program: the device library starts while no server runs,
// then a JACK dummy server of the test's own starts, and the page's next "getAudioMidiState"
// offers the JACK host with its "system" device, which then opens and plays. Real PortAudio.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/audio_server.h"
#include "support/jack_system_device.h"
#include "support/output_ring_feeder.h"
#include "support/program_on_jack.h"
#include "support/scoped_env.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;

constexpr const char* kJack = "JACK Audio Connection Kit";

bool Lists(const json& names, const char* name) {
  return names.is_array() && std::find(names.begin(), names.end(), json(name)) != names.end();
}

TEST(AudioMidiStateRescanTest, ASoundServerStartedAfterTheProgramIsOfferedAndPlays) {
  if (!test::OnPath("jackd")) GTEST_SKIP() << "needs jackd";
  test::ScopedTempDir dir;
  const char* sharedName = std::getenv("JACK_DEFAULT_SERVER");
  const std::string shared = sharedName ? sharedName : "";
  // Nothing runs under this name until the test starts it; the shared server of the audio
  // tests must not be the one found.
  const std::string name = "tarnwick-late-" + std::to_string(::getpid());
  test::ScopedEnv serverName("JACK_DEFAULT_SERVER", name);
  test::ResetAudioStreamStateForTest();
  AudioServer& audio = *AudioServer::instance();
  test::RequestRig rig;
  auto state = [&rig] {
    for (json& message : rig.send({{"type", "getAudioMidiState"}})) {
      if (message.value("type", "") == "audioMidiState") return message;
    }
    return json();
  };

  const json before = state();
  ASSERT_TRUE(before.is_object());
  for (const json& host : before["hosts"]) EXPECT_NE(host.value("name", ""), kJack);

  test::OwnJackServer server;
  std::unique_ptr<test::ScopedEnv> sharedServer;
  std::string error;
  if (server.start(name, 44100, 512, dir.path() / "jackd.log", false, error) == 0) {
    // JACK's registry holds few servers per machine. When it is full, the shared server of the
    // audio tests stands in: seen from the program, it is a server that did not answer when the
    // device library started and answers now.
    const bool full = error.find("Too many servers already active") != std::string::npos;
    if (!full) FAIL() << error;
    if (shared.empty()) GTEST_SKIP() << "no further JACK server may start on this machine:\n" << error;
    sharedServer = std::make_unique<test::ScopedEnv>("JACK_DEFAULT_SERVER", shared);
    ASSERT_GT(test::JackServerSampleRate(), 0.0) << "no JACK server answers under " << shared;
  }

  const json after = state();
  ASSERT_TRUE(after.is_object());
  const json& jack = after["devicesByHost"][kJack];
  EXPECT_TRUE(Lists(jack["output"], "system")) << after.dump();
  EXPECT_TRUE(Lists(jack["input"], "system")) << after.dump();

  // The device offered now is one a stream opens on.
  test::SelectJackSystemDevice(audio, 512);
  ASSERT_EQ(audio.start_audio(0), paNoError);
  ASSERT_TRUE(AudioServer::isStreamActive());
  // While it plays, asking again reads nothing again: the stream goes on.
  const uint64_t frames = audio.streamFramePosition.load();
  EXPECT_TRUE(state().is_object());
  EXPECT_TRUE(AudioServer::hasStream());
  for (int i = 0; i < 3000 && audio.streamFramePosition.load() <= frames; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(audio.streamFramePosition.load(), frames);
  test::CloseJackSystemDevice(audio);
}

}  // namespace
}  // namespace tw
