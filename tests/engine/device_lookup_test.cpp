// Host API and device lookup by name, host and ASIO selection, channel maps, PortMidi lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/audio_server.h"
#include "engine/midi_device_lookup.h"
#include "engine/pa_device_lookup.h"
#include "support/fake_port_audio.h"
#include "support/fake_port_midi.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

using test::FakePortAudio;

// Matching is case-sensitive: "ASIO" gives 3, but "asio" gives 0, the answer for every name not in
// the table of known ones. "Core Audio" is among the unknown names, although PortAudio has an id
// for that host.
TEST(HostApiTypeIdTest, NamesMapToPortAudioTypeIdsExactly) {
  const struct {
    const char* name;
    int type;
  } cases[] = {
      {"ASIO", 3},        {"asio", 0},
      {"WASAPI", 13},     {"Windows WASAPI", 13},
      {"MME", 2},         {"Windows MME", 2},
      {"DirectSound", 1}, {"Windows DirectSound", 1},
      {"WDM-KS", 11},     {"Windows WDM-KS", 11},
      {"ALSA", 8},        {"JACK Audio Connection Kit", 12},
      {"JACK", 12},       {"OSS", 7},
      {"alsa", 0},        {"", 0},
      {"Core Audio", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostApiTypeIdFromName(c.name), c.type) << c.name;
  }
}

// Five devices on two hosts, with the name "dup" used three times, so that a lookup has to get
// both the host and the order right. Tests create their own servers, and the process-wide stream
// state is reset around each test.
class PaLookupTest : public ::testing::Test {
 protected:
  PaLookupTest() : installed_(fake_) {
    test::ResetAudioStreamStateForTest();
    // Host 0 ALSA, host 1 JACK.
    fake_.setHostApis({{"ALSA", paALSA}, {"JACK Audio Connection Kit", paJACK}});
    // The second value is the host index, and the position is the device index: "dup" is 1 and 2
    // on JACK and 4 on ALSA, and "system" is 3.
    fake_.setDevices({{"hw:0", 0, 2, 2},
                      {"dup", 1, 2, 2},
                      {"dup", 1, 4, 4},
                      {"system", 1, 2, 2},
                      {"dup", 0, 2, 2}},
                     0, 0);
  }
  ~PaLookupTest() override { test::ResetAudioStreamStateForTest(); }

  FakePortAudio fake_;
  test::ScopedFakePortAudio installed_;
};

// On host 1 both 1 and 2 are called "dup", and the lower index wins. On host 0 the search has to
// pass those two and reach 4. The variants by type first need a host of that type, so paASIO gives
// -1 here.
TEST_F(PaLookupTest, DeviceByNameIsExactPerHostAndFirstInOrder) {
  EXPECT_EQ(getPaDeviceIndexByName("dup", 1), 1);
  EXPECT_EQ(getPaDeviceIndexByName("dup", 0), 4);
  EXPECT_EQ(getPaDeviceIndexByName("DUP", 1), -1);
  EXPECT_EQ(getPaDeviceIndexByName("system", 0), -1);
  EXPECT_EQ(getPaDeviceIndexByNameForHostType("system", paJACK), 3);
  EXPECT_EQ(getPaDeviceIndexByNameForHostType(std::string("system"), paJACK), 3);
  EXPECT_EQ(getPaDeviceIndexByNameForHostType(std::string(""), paJACK), -1);
  EXPECT_EQ(getPaDeviceIndexByNameForHostType("system", paASIO), -1);
  // The two lookups chained: "ALSA" becomes type id 8, which leads to host 0, where "hw:0" is
  // device 0.
  EXPECT_EQ(getPaDeviceIndexByNameForHostType("hw:0", hostApiTypeIdFromName("ALSA")), 0);
}

TEST_F(PaLookupTest, DeviceCountErrorGivesNothingAndSaysSoOnStandardOutput) {
  // PortAudio reports failure as a negative count, so the value has to be checked before it is
  // used as a loop limit.
  fake_.deviceCountOverride = paNotInitialized;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(getPaDeviceIndexByName("dup", 1), -1);
  EXPECT_TRUE(getPaDevicesForHostApi(1).empty());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: Pa_GetDeviceCount returned 0x"), std::string::npos);
}

// The position in the returned list is not the PortAudio index: jack[0] is device 1, and device 4
// is left out because it belongs to ALSA. The 4 input channels tell the second "dup" from the
// first.
TEST_F(PaLookupTest, DeviceAndHostListsFollowPortAudioOrder) {
  const auto jack = getPaDevicesForHostApi(1);
  ASSERT_EQ(jack.size(), 3u);
  EXPECT_STREQ(jack[0]->name, "dup");
  EXPECT_EQ(jack[1]->maxInputChannels, 4);
  EXPECT_STREQ(jack[2]->name, "system");
  const auto hosts = getPaHostApis();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_STREQ(hosts[1]->name, "JACK Audio Connection Kit");
}

// Changing the host clears the device info but not the explicit index, so the two can disagree:
// index 0 still names an ALSA device while JACK is selected. A name that does not match leaves the
// earlier selection in place.
TEST_F(PaLookupTest, HostSelectionByNameIsExactAndForgetsDeviceInfos) {
  AudioServer server;
  server.selectOutputDevice(0);
  ASSERT_NE(server.selectedOutputDeviceInfo(), nullptr);
  EXPECT_TRUE(server.selectHostApiByName("JACK Audio Connection Kit"));
  EXPECT_EQ(server.selectedHostApiIndex, 1);
  EXPECT_EQ(server.selectedOutputDeviceInfo(), nullptr);
  EXPECT_EQ(server.explicitOutputDeviceIndex, 0);  // explicit indices stay
  EXPECT_EQ(server.getHostApiName(), "JACK Audio Connection Kit");
  EXPECT_FALSE(server.selectHostApiByName("jack audio connection kit"));
  EXPECT_EQ(server.selectedHostApiIndex, 1);
}

// PortAudio frees its lists and builds new ones when it is initialised again: the server names
// its choice from the lists as they are now, and one no longer listed is no choice at all.
TEST_F(PaLookupTest, ChoicesAreReadFromTheListsAsTheyAreNow) {
  AudioServer server;
  // Device 3 is "system" on host 1, so both the device and the host index lie beyond the shorter
  // lists set below.
  server.selectInputDevice(3);
  server.selectOutputDevice(3);
  ASSERT_EQ(server.getHostApiName(), "JACK Audio Connection Kit");
  ASSERT_EQ(server.getSelectedOutputName(), "system");

  fake_.setHostApis({{"ALSA", paALSA}});
  fake_.setDevices({{"hw:0", 0, 2, 2}}, 0, 0);
  EXPECT_EQ(server.getHostApiName(), "");
  // The lookup must give null here; a pointer kept from the earlier lists would refer to memory
  // PortAudio has freed.
  EXPECT_EQ(server.selectedHostApiInfo(), nullptr);
  EXPECT_EQ(server.getSelectedInputName(), "");
  EXPECT_EQ(server.getSelectedOutputName(), "");
  EXPECT_EQ(server.selectedOutputDeviceInfo(), nullptr);
}

// Each of the three calls writes its own message. The device selection fails because no ASIO host
// was selected before it, and the dump ends with a message when there is no such host.
TEST_F(PaLookupTest, AsioIsNeverFoundAmongLinuxHosts) {
  test::ScopedTempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  test::LogCapture log;
  AudioServer server;
  EXPECT_FALSE(server.requireAsioHost());
  EXPECT_FALSE(server.selectAsioDeviceByName("dup"));
  dumpAsioDevices();
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[ASIO][ERR] Host API ASIO no disponible en PortAudio."), std::string::npos);
  EXPECT_NE(text.find("[ASIO][ERR] Host no es ASIO o no está seleccionado."), std::string::npos);
  EXPECT_NE(text.find("[DBG] No hay host ASIO disponible."), std::string::npos);
}

TEST_F(PaLookupTest, AsioHostAndDeviceSelectionWhenTheHostExists) {
  // Only the hosts are replaced. The devices keep their host index, so those of host 1 now belong
  // to ASIO, and "dup" is found as device 1, the first of the two.
  fake_.setHostApis({{"ALSA", paALSA}, {"ASIO", paASIO}});
  AudioServer server;
  // An index left from an earlier choice: requireAsioHost has to drop it, since it was not chosen
  // for the newly selected host.
  server.explicitInputDeviceIndex = 3;
  ASSERT_TRUE(server.requireAsioHost());
  EXPECT_EQ(server.selectedHostApiIndex, 1);
  EXPECT_EQ(server.explicitInputDeviceIndex, -1);
  EXPECT_FALSE(server.selectAsioDeviceByName("hw:0"));  // on the other host
  ASSERT_TRUE(server.selectAsioDeviceByName("dup"));
  EXPECT_EQ(server.explicitInputDeviceIndex, 1);
  // One ASIO choice sets both sides to the same device, and the input count follows from its 2
  // inputs.
  EXPECT_EQ(server.explicitOutputDeviceIndex, 1);
  EXPECT_EQ(server.getInputChannelCount(), 2);
}

class ChannelPairsTest : public PaLookupTest {
 protected:
  // The function returns void because ASSERT needs that. A failed ASSERT leaves only this helper,
  // and the test goes on after the call.
  void UseAsio(int inputs, int outputs) {
    fake_.setHostApis({{"ASIO", paASIO}});
    fake_.setDevices({{"card", 0, inputs, outputs}}, 0, 0);
    ASSERT_TRUE(server_.requireAsioHost());
    ASSERT_TRUE(server_.selectAsioDeviceByName("card"));
  }
  // As a member of the derived class, this server is destroyed before the base class resets the
  // stream state and before the fake is removed.
  AudioServer server_;
};

// Each entry is the first channel of a pair. {0} and {0, 6} together give 0, 1, 6, 7, with the
// repeated 0 taken once. The map goes from device channel to place in the stream: channel 6 is the
// third one opened, so its entry is 2, and unused channels hold -1.
TEST_F(ChannelPairsTest, AsioPairsBuildSelectorsAndMaps) {
  UseAsio(8, 2);
  server_.applyAudioIoPairs({0}, {0, 6}, {}, {1});
  EXPECT_EQ(server_.asioInputSelectors, (std::vector<int>{0, 1, 6, 7}));
  EXPECT_EQ(server_.streamInputChannels.load(), 4u);
  EXPECT_EQ(server_.inputChannelMap, (std::vector<int>{0, 1, -1, -1, -1, -1, 2, 3}));
  EXPECT_TRUE(server_.asioOutputSelectors.empty());  // 1 + 1 is not below 2
  EXPECT_EQ(server_.streamOutputChannels.load(), 0u);
  EXPECT_EQ(server_.asioInputStreamInfo.size, 24u);
  EXPECT_EQ(server_.asioInputStreamInfo.hostApiType, paASIO);
  EXPECT_EQ(server_.asioInputStreamInfo.flags, 1u);
  // The stream info points into the selector vector itself, so whenever the vector changes, the
  // pointer has to be set again.
  EXPECT_EQ(server_.asioInputStreamInfo.channelSelectors, server_.asioInputSelectors.data());
  EXPECT_EQ(server_.asioOutputStreamInfo.channelSelectors, nullptr);
  EXPECT_EQ(server_.asioInputSelectorCount.load(), 4);

  // Each call starts afresh: the inputs chosen before are gone. Of the outputs, -2 is dropped as
  // negative and the second 0 as a repeat, which leaves the single pair 0, 1.
  server_.applyAudioIoPairs({}, {}, {0, -2, 0}, {});
  EXPECT_EQ(server_.asioOutputSelectors, (std::vector<int>{0, 1}));
  EXPECT_EQ(server_.outputChannelMap, (std::vector<int>{0, 1}));
  EXPECT_EQ(server_.streamInputChannels.load(), 0u);
}

// Selectors are built for ASIO first, so the second call has old ones to clear. On another host
// the pair {0} does not narrow the stream: all 8 channels are opened, each mapped to itself.
TEST_F(ChannelPairsTest, OtherHostsGetIdentityMapsAndNoSelectors) {
  UseAsio(8, 8);
  server_.applyAudioIoPairs({0}, {}, {0}, {});
  ASSERT_FALSE(server_.asioInputSelectors.empty());
  // The host list read again: the selected index now names ALSA.
  fake_.setHostApis({{"ALSA", paALSA}});
  ASSERT_EQ(server_.getHostApiName(), "ALSA");
  server_.applyAudioIoPairs({0}, {}, {0}, {});
  EXPECT_TRUE(server_.asioInputSelectors.empty());
  EXPECT_TRUE(server_.asioOutputSelectors.empty());
  EXPECT_EQ(server_.streamInputChannels.load(), 8u);
  EXPECT_EQ(server_.outputChannelMap, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

class MidiLookupTest : public ::testing::Test {
 protected:
  // Each row is a name with its input and output flags, and the position is the PortMidi id, from
  // 0 to 5. Three launchpad names are there so that a partial match comes earlier in the list than
  // the exact one.
  MidiLookupTest()
      : devices_({{"Midi Through Port-0", true, true},
                  {"nanoKONTROL2 MIDI 1", true, false},
                  {"Keystation", false, true},
                  {"launchpad mini mk3", true, false},
                  {"Launchpad Mini MK3 LPMiniMK3 MIDI", true, false},
                  {"LAUNCHPAD MINI", true, false}}),
        installed_(devices_) {}

  test::FakePortMidiDevices devices_;
  test::ScopedFakePortMidi installed_;
};

// A whole-name match is looked for over all devices before a partial one counts, and partial means
// either name may contain the other. Devices without the wanted direction are skipped. The empty
// name has to be refused separately, because it is contained in every name.
TEST_F(MidiLookupTest, ExactMatchIgnoresCaseAndBeatsAnEarlierPartialMatch) {
  struct {
    const char* name;
    bool input;
    int id;
  } cases[] = {
      {"NANOKONTROL2 midi 1", true, 1},
      {"Launchpad Mini", true, 5},         // exact (later) wins over contained (earlier)
      {"nanoKONTROL2", true, 1},           // part of a name
      {"Keystation 49 MkII", false, 2},    // a device name inside the wanted one
      {"Keystation", true, -1},            // output only
      {"nanoKONTROL2 MIDI 1", false, -1},  // input only
      {"Unknown Device", true, -1},
      {"", true, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getPmIndexByName(c.name, c.input), c.id) << c.name;
  }
  // All eight lookups share one initialisation of PortMidi.
  EXPECT_EQ(devices_.initializeCalls, 1);
}

// A partial match still returns a device, so the log gives both the requested and the found name
// to make a wrong guess visible. The direction is printed as a number, 0 for an output lookup.
TEST_F(MidiLookupTest, FuzzyAndMissingMatchesAreLogged) {
  test::ScopedTempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  test::LogCapture log;
  EXPECT_EQ(getPmIndexByName("kontrol2", true), 1);
  EXPECT_EQ(getPmIndexByName("Nothing", false), -1);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[MIDI] Fuzzy PortMIDI match: requested 'kontrol2' -> 'nanoKONTROL2 MIDI "
                      "1' (index 1)"),
            std::string::npos);
  EXPECT_NE(text.find("[MIDI] PortMIDI device not found by name: 'Nothing' (input=0)"),
            std::string::npos);
}

// Six devices make 5 the last id, so 6 is just past the end and -1 just before the start; both
// give an empty name.
TEST_F(MidiLookupTest, DeviceNamesAndHostErrorTextById) {
  EXPECT_EQ(getPmDeviceName(2), "Keystation");
  EXPECT_EQ(getPmDeviceName(-1), "");
  EXPECT_EQ(getPmDeviceName(6), "");
  EXPECT_EQ(getPmHostErrorText(), "");
  devices_.hostError = std::string(300, 'x');  // cut to PortMidi's 256-byte buffer
  // 255 characters and the closing null byte fill the 256 bytes.
  EXPECT_EQ(getPmHostErrorText(), std::string(255, 'x'));
}

// The one call of this program: the inventory is written once per process.
TEST(DeviceInventoryTest, LogsEveryNamedHostDeviceAndMidiPortOnce) {
  FakePortAudio pa;
  test::ScopedFakePortAudio paScope(pa);
  pa.setHostApis({{"ALSA", paALSA}, {"JACK Audio Connection Kit", paJACK}});
  pa.setDevices({{"hw:0", 0, 2, 0}, {"system", 1, 2, 2}}, 0, 0);
  test::FakePortMidiDevices pm({{"Keys", true, false}, {"Synth", false, true}});
  test::ScopedFakePortMidi pmScope(pm);
  test::ScopedTempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  test::LogCapture log;
  LogAudioMidiInventoryVerboseOnce();
  // The second call must add nothing; the last check of this test looks for another "begin" after
  // the first inventory has ended.
  LogAudioMidiInventoryVerboseOnce();
  const std::string text = log.Finish();
  const std::vector<std::string> lines = {
      "[CFG][INVENTORY] begin",
      "[CFG][INVENTORY][AUDIO][HOST] index=0 name='ALSA'",
      "[CFG][INVENTORY][AUDIO][DEVICE] host='ALSA' name='hw:0' inCh=2 outCh=0",
      "[CFG][INVENTORY][AUDIO][HOST] index=1 name='JACK Audio Connection Kit'",
      "[CFG][INVENTORY][AUDIO][DEVICE] host='JACK Audio Connection Kit' name='system' inCh=2 outCh=2",
      "[CFG][INVENTORY][MIDI][IN] name='Keys'",
      "[CFG][INVENTORY][MIDI][OUT] name='Synth'",
      "[CFG][INVENTORY] end",
  };
  // Each search starts where the previous match ended, so the loop checks the order as well: every
  // host comes before its own devices, and audio before MIDI. Other log lines in between do no
  // harm.
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found + line.size();
  }
  EXPECT_EQ(text.find("[CFG][INVENTORY] begin", at), std::string::npos);
}

// The device would match in both directions, so -1 can come only from the failed initialisation.
// The count of 1 shows that the failure is remembered, whereas the AudioServer tries a failed
// PortAudio initialisation again.
TEST(MidiLookupInitTest, FailedInitialisationDisablesEveryLookup) {
  test::FakePortMidiDevices devices({{"Keystation", true, true}});
  devices.initResult = pmHostError;
  test::ScopedFakePortMidi installed(devices);
  EXPECT_EQ(getPmIndexByName("Keystation", true), -1);
  EXPECT_EQ(getPmIndexByName("Keystation", false), -1);
  EXPECT_EQ(devices.initializeCalls, 1);
}

}  // namespace
}  // namespace tw
