/*
 * Drives the page's audio and MIDI device requests against scripted PortAudio and PortMidi device
 * tables. A request goes in as JSON through the rig; state and configuration queries are judged by
 * the message that comes back, changes also by the commands they leave on the core command bus.
 * Commands taken off the bus have to be released by the test that took them. The audio server and
 * the preferences are process-wide, so the fixture and the tests set the values they depend on
 * before sending a request.
 */
#include "ui/requests/audio_midi_device_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/midi_server.h"
#include "runtime/preferences.h"
#include "session/song/song.h"
#include "support/fake_port_audio.h"
#include "support/fake_port_midi.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;

// The scripted devices come first: no MidiServer may exist when PortMidi is replaced.
class DeviceRequestsTest : public ::testing::Test {
 protected:
  // Runs after every member is built, so the fakes are already in place and the rig exists when
  // the tables are filled. The tables therefore take effect for the requests a test sends, and a
  // test can replace them again before its own request.
  DeviceRequestsTest() {
    pa_.setHostApis({{"JACK Audio Connection Kit", paJACK}, {"ALSA", paALSA}});
    // Each entry gives a name, a host index, and the input and output channel counts. The two
    // equal "hw:0" entries show that duplicate names are both listed, and "silent", with no
    // channels either way, must appear in neither list.
    pa_.setDevices({{"system", 0, 2, 2}, {"hw:0", 1, 0, 2}, {"hw:0", 1, 0, 2}, {"mic", 1, 1, 0}, {"silent", 1, 0, 0}},
                   0, 0);
    // The engine's stream is taken to have started well, whatever an earlier test's start left,
    // and no host is chosen yet, whatever an earlier test chose.
    AudioServer& audio = *AudioServer::instance();
    audio.lastStreamStartError.store(paNoError);
    // The chosen host index is written under the server's configuration mutex, which stays held
    // until the constructor ends.
    std::lock_guard lock(audio.configMutex);
    audio.selectedHostApiIndex = -1;
  }

  // Drops the sequence number so that a whole message can be compared with a fixed expectation.
  // The message is taken by value, so the caller's copy keeps it.
  json Strip(json message) {
    message.erase("uiStateSeq");
    return message;
  }
  // The commands queued so far, taken off the bus (the caller's to release).
  std::vector<CoreCommand> TakeCommands() {
    // Empties the bus in queue order and yields an empty list when there is no bus.
    std::vector<CoreCommand> taken;
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand command;
    while (bus && bus->tryPop(command)) {
      taken.push_back(command);
      // Starts the next pop from a blank command, so nothing of the one just stored is carried
      // over.
      command = CoreCommand{};
    }
    return taken;
  }

  // Declaration order matters: each fake is built before the scope that installs it, and the rig
  // comes last. Destruction runs in reverse, so the rig is gone before the fakes are taken away.
  test::FakePortAudio pa_;
  test::ScopedFakePortAudio paScope_{pa_};
  // Each entry gives a name, whether it is an input, whether it is an output, and optionally the
  // error that opening it returns. The position is the device id: "Keys In" is 0, "Out A" 1,
  // "Pads" 2 and "Broken" 3.
  test::FakePortMidiDevices pm_{{{"Keys In", true, false},
                                 {"Out A", false, true},
                                 {"Pads", true, false},
                                 {"Broken", true, false, pmHostError}}};
  test::ScopedFakePortMidi pmScope_{pm_};
  test::RequestRig rig_;
};

// The same input routing is supplied twice because the answer draws on both: the published
// preferences for the routing lists, and the ports the MIDI server really opened for
// midiTrackInputs.
TEST_F(DeviceRequestsTest, StateListsHostsDevicesPortsAndRouting) {
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.midiInputRouting = {{"Keys In", true, false, false}, {"Pads", false, true, true}, {"Broken", true, false, false}};
  prefs.midiOutputRouting = {{"Out A", true, true, false}};
  PublishPreferences(prefs);
  rig_.core.song().midiServer->rebuildInputPorts({{"Keys In", true, false, false},
                                                  {"Pads", false, true, true},
                                                  {"Broken", true, false, false}});
  const auto sent = rig_.send({{"type", "getAudioMidiState"}});
  ASSERT_EQ(sent.size(), 1u);
  // The whole message is compared, so a member too many fails as well as one missing. No host was
  // chosen, hence no selectedHost is expected. "Broken" stays in midiInputs, which lists devices
  // whether or not they open.
  const json expected = {
      {"type", "audioMidiState"},
      {"hosts", {{{"name", "JACK Audio Connection Kit"}}, {{"name", "ALSA"}}}},
      {"devicesByHost",
       {{"JACK Audio Connection Kit", {{"input", {"system"}}, {"output", {"system"}}}},
        {"ALSA", {{"input", {"mic"}}, {"output", {"hw:0", "hw:0"}}}}}},
      {"midiInputs", {"Keys In", "Pads", "Broken"}},
      {"midiOutputs", {"Out A"}},
      // Only the open port that feeds tracks: Pads serves sync and remote, Broken did not open.
      {"midiTrackInputs", {{{"deviceId", 0}, {"name", "Keys In"}}}},
      {"midiInputRouting",
       {{{"name", "Keys In"}, {"track", true}, {"sync", false}, {"remote", false}},
        {{"name", "Pads"}, {"track", false}, {"sync", true}, {"remote", true}},
        {{"name", "Broken"}, {"track", true}, {"sync", false}, {"remote", false}}}},
      {"midiOutputRouting", {{{"name", "Out A"}, {"track", true}, {"sync", true}, {"remote", false}}}},
      {"selectedMidiInput", "Keys In"},
      {"audioOutput", {{"running", true}}}};
  EXPECT_EQ(Strip(sent[0]), expected) << sent[0].dump(2);
}

// With no audio hosts the page still gets a complete message: an empty array for the hosts and an
// empty object for the devices by host. The selected members are left out rather than sent as
// null.
TEST_F(DeviceRequestsTest, StateWithoutHostsOrPortMidiStillAnswers) {
  pa_.setHostApis({});
  pa_.setDevices({}, paNoDevice, paNoDevice);
  const auto sent = rig_.send({{"type", "getAudioMidiState"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["hosts"], json::array());
  EXPECT_EQ(sent[0]["devicesByHost"], json::object());
  EXPECT_FALSE(sent[0].contains("selectedHost"));
  EXPECT_FALSE(sent[0].contains("selectedInputDevice"));
  EXPECT_FALSE(sent[0].contains("selectedOutputDevice"));
}

// The request is neither refused nor dropped while plugin restores are pending. It stays
// unanswered through the first 300 ms, and once the count reaches zero the scheduler delivers
// exactly one answer without a new request.
TEST_F(DeviceRequestsTest, StateWaitsWhileRestoresRun) {
  rig_.setPendingPluginRestores(2);
  EXPECT_TRUE(rig_.send({{"type", "getAudioMidiState"}}).empty());
  rig_.scheduler.AdvanceMs(300);
  EXPECT_TRUE(rig_.view->MessagesOfType("audioMidiState").empty());
  rig_.core.core().pendingPluginLoadCount.store(0);
  rig_.scheduler.AdvanceMs(300);
  EXPECT_EQ(rig_.view->MessagesOfType("audioMidiState").size(), 1u);
}

TEST_F(DeviceRequestsTest, ConfigWithoutASavedChoiceComesFromTheRunningServer) {
  const auto sent = rig_.send({{"type", "getAudioConfig"}});
  ASSERT_EQ(sent.size(), 1u);
  const json& config = sent[0];
  EXPECT_EQ(config["type"], "audioConfig");
  EXPECT_EQ(config["programName"], "Tarnwick");
  EXPECT_EQ(config["releaseType"], "Beta");
  EXPECT_EQ(config["minBpm"], 1.0);
  EXPECT_EQ(config["maxBpm"], 999.0);
  EXPECT_FALSE(config["computerName"].get<std::string>().empty());
  // The name itself depends on the machine, so only its limits are checked: not empty and at most
  // 15 bytes.
  EXPECT_LE(config["computerName"].get<std::string>().size(), 15u);
  EXPECT_TRUE(config["sampleRate"].is_number());
  for (const char* key : {"enabledInputMonoPairs", "enabledInputStereoPairs", "enabledOutputMonoPairs",
                          "enabledOutputStereoPairs"}) {
    EXPECT_TRUE(config[key].is_array()) << key;
  }
  // Sizes are divided by 2^30. The results below ten keep one decimal, as in "8.0 GB", while 10
  // and 16 are written without one. 8482560000 bytes is just under 7.9, so the text must be
  // rounded and not cut off at 7.8.
  struct {
    unsigned long long bytes;
    const char* text;
  } ram[] = {{8589934592ull, "8.0 GB"}, {17179869184ull, "16 GB"}, {8482560000ull, "7.9 GB"}, {10737418240ull, "10 GB"}};
  for (const auto& r : ram) EXPECT_EQ(FormatTotalRam(r.bytes), r.text);
}

// A pair list comes out sorted and without duplicates, and entries that are negative, fractional
// or not numbers are skipped: 3, 1, 3, -2, 2.5, "4", 0 becomes 0, 1, 3. The old content is
// replaced, and a value that is not an array leaves the list empty.
TEST_F(DeviceRequestsTest, PairListsAndDeviceNames) {
  std::vector<int> list{9};
  ReadChannelPairList(json{{"k", {3, 1, 3, -2, 2.5, "4", 0}}}, "k", list);
  EXPECT_EQ(list, (std::vector<int>{0, 1, 3}));
  ReadChannelPairList(json{{"k", "1,2"}}, "k", list);
  EXPECT_TRUE(list.empty());
  bool present = false;
  list = {5};
  // The optional reader separates a missing key from a bad value. Missing leaves the list as it
  // was and reports it absent; text in place of an array counts as present and clears the list.
  ReadOptionalChannelPairList(json{{"other", {1}}}, "k", present, list);
  EXPECT_FALSE(present);
  EXPECT_EQ(list, std::vector<int>{5});
  ReadOptionalChannelPairList(json{{"k", "text"}}, "k", present, list);
  EXPECT_TRUE(present);
  EXPECT_TRUE(list.empty());

  // The id is the position in the whole device table, inputs and outputs together, so "Pads" is 2.
  // The name must match in case and the device must have the asked direction; an empty name finds
  // nothing.
  EXPECT_EQ(FindMidiDeviceIdByName("Pads", true), 2);
  EXPECT_EQ(FindMidiDeviceIdByName("pads", true), std::nullopt);
  EXPECT_EQ(FindMidiDeviceIdByName("Pads", false), std::nullopt);
  EXPECT_EQ(FindMidiDeviceIdByName("Out A", false), 1);
  EXPECT_EQ(FindMidiDeviceIdByName("", true), std::nullopt);
}

// The expected content of the final ApplyAudioConfig command. A rate or block size of -1 means
// that the request gave none.
struct ApplyExpect {
  double sampleRate;
  int framesPerBuffer;
  std::vector<bool> present;        // empty: no list carried
  // Both vectors run in the order input mono, input stereo, output mono, output stereo. Only the
  // first and last lists are compared with the command.
  std::vector<std::vector<int32_t>> lists;
};

// What each "setAudioMidiState" puts on the bus, in order, and what it answers.
TEST_F(DeviceRequestsTest, ChangesBecomeOrderedCommands) {
  // Every case ends in one ApplyAudioConfig, even an empty request. The selections come before it
  // in a fixed order: host, input, output, MIDI input, MIDI output. In the list cases, [1, 0]
  // arrives sorted as 0, 1, and the top-level list [2] replaces the [1] inside audioConfig. A
  // sampleRate of 96000 outside audioConfig is not used, so the rate stays -1.
  struct Case {
    const char* name;
    json request;
    std::vector<uint16_t> alternatives;
    ApplyExpect apply;
  } cases[] = {
      {"nothing but the apply", json::object(), {kCoreCommandAlternative<cmd::ApplyAudioConfig>}, {-1, -1, {}, {}}},
      {"every selection in order",
       {{"host", "ALSA"}, {"inputDevice", "mic"}, {"outputDevice", "hw:0"}, {"midiInput", "Pads"}, {"midiOutput", "Out A"},
        {"audioConfig", {{"sampleRate", 48000}, {"framesPerBuffer", 256}}}},
       {kCoreCommandAlternative<cmd::SelectHostApi>, kCoreCommandAlternative<cmd::SelectInputDevice>,
        kCoreCommandAlternative<cmd::SelectOutputDevice>, kCoreCommandAlternative<cmd::SelectMidiInputDevice>,
        kCoreCommandAlternative<cmd::SelectMidiOutputDevice>, kCoreCommandAlternative<cmd::ApplyAudioConfig>},
       {48000, 256, {}, {}}},
      {"an empty list alone keeps the pairs", {{"enabledInputMonoPairs", json::array()}},
       {kCoreCommandAlternative<cmd::ApplyAudioConfig>}, {-1, -1, {}, {}}},
      {"one list replaces only itself", {{"enabledOutputStereoPairs", {1, 0}}},
       {kCoreCommandAlternative<cmd::ApplyAudioConfig>},
       {-1, -1, {false, false, false, true}, {{}, {}, {}, {0, 1}}}},
      {"the top level wins over the holder",
       {{"audioConfig", {{"enabledInputMonoPairs", {1}}}}, {"enabledInputMonoPairs", {2}}},
       {kCoreCommandAlternative<cmd::ApplyAudioConfig>}, {-1, -1, {true, false, false, false}, {{2}, {}, {}, {}}}},
      {"the rate is read from the holder only", {{"sampleRate", 96000}, {"audioConfig", json::object()}},
       {kCoreCommandAlternative<cmd::ApplyAudioConfig>}, {-1, -1, {}, {}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    json request = c.request;
    request["type"] = "setAudioMidiState";
    const json reply = rig_.reply(request);
    EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"queuedCommandCount", c.alternatives.size()}})) << reply.dump();
    std::vector<CoreCommand> queued = TakeCommands();
    // Has to stop the test on a mismatch, because the lines below index the expected list and take
    // the first and last command.
    ASSERT_EQ(queued.size(), c.alternatives.size());
    for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i].alternative(), c.alternatives[i]);
    const auto* apply = queued.back().getIf<cmd::ApplyAudioConfig>();
    ASSERT_NE(apply, nullptr);
    EXPECT_EQ(apply->sampleRate, c.apply.sampleRate);
    EXPECT_EQ(apply->framesPerBuffer, c.apply.framesPerBuffer);
    const std::vector<bool> present = {apply->hasInputMono, apply->hasInputStereo, apply->hasOutputMono,
                                       apply->hasOutputStereo};
    EXPECT_EQ(present, c.apply.present.empty() ? std::vector<bool>(4, false) : c.apply.present);
    if (!c.apply.lists.empty()) {
      EXPECT_EQ(*apply->enabledInputMonoPairs, c.apply.lists[0]);
      EXPECT_EQ(*apply->enabledOutputStereoPairs, c.apply.lists[3]);
    }
    // Only the case that selects everything begins with a host command; the other cases pass over
    // this check.
    if (const auto* host = queued.front().getIf<cmd::SelectHostApi>()) {
      EXPECT_EQ(*host->hostApiName, "ALSA");
    }
    // Released only after the last check, since the host name and pair lists are read through
    // pointers the commands hold.
    for (CoreCommand& command : queued) ReleaseCoreCommand(command);
  }
}

// Covers two kinds of refusal: a bus that fills up partway, where earlier commands stay queued and
// the reply says so, and a malformed request, which queues nothing.
TEST_F(DeviceRequestsTest, RefusedChangesSayWhichStepFailed) {
  // Room for exactly one command: the host is queued, the input device is not.
  rig_.fillCommandBus();
  {
    // Frees a single slot in the full bus. The popped command now belongs to the test, so it is
    // released here. The reference is dropped at the end of the block, before the request is sent.
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand one;
    ASSERT_TRUE(bus->tryPop(one));
    ReleaseCoreCommand(one);
  }
  const json partial = rig_.reply({{"type", "setAudioMidiState"}, {"host", "ALSA"}, {"inputDevice", "mic"}});
  EXPECT_TRUE(test::HasMembers(partial, {{"ok", false},
                                         {"error", "queueUnavailableOrFull"},
                                         {"failedStep", "SelectInputDevice"},
                                         {"queuedCommandCount", 1},
                                         {"partialEnqueuePossible", true}}))
      << partial.dump();
  EXPECT_TRUE(partial.contains("uiBus"));
  // Empties the bus so that the counts of zero below speak only for the requests that follow.
  rig_.drainCommandBus();

  // One value of the wrong type refuses the whole request: a number for a name, null for a name,
  // and a rate given as text. The check comes before any queueing, so the reply carries no failed
  // step or count.
  for (const json& bad : {json{{"type", "setAudioMidiState"}, {"host", 5}},
                          json{{"type", "setAudioMidiState"}, {"midiOutput", nullptr}},
                          json{{"type", "setAudioMidiState"}, {"audioConfig", {{"sampleRate", "48000"}}}}}) {
    json reply = Strip(rig_.reply(bad));
    // The bridge's request id is not part of the answer being checked, and the rest is compared as
    // a whole.
    reply.erase("_hostBridgeRequestId");
    EXPECT_EQ(reply, (json{{"type", "ack"}, {"op", "setAudioMidiState"}, {"ok", false}})) << bad.dump();
    EXPECT_EQ(rig_.core.queuedCommands(), 0u);
  }
  // The older operation is answered with a reason naming its replacement, and its sample rate
  // never reaches the bus.
  const json legacy = rig_.reply({{"type", "setAudioConfig"}, {"sampleRate", 48000}});
  EXPECT_TRUE(test::HasMembers(legacy, {{"ok", false}, {"reason", "LEGACY_IGNORED_USE_setAudioMidiState"}}));
  EXPECT_EQ(rig_.core.queuedCommands(), 0u);
}

}  // namespace
}  // namespace tw
