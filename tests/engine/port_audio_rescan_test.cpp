// PortAudio's lists read again over a scripted PortAudio whose lists change between two
// initialisations, as they do when a sound server starts: the server's choice is found again by
// name, never by the index it had, and nothing is read again while a stream is open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/audio_server.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_rescan.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"

namespace tw {
namespace {

using test::FakeDevice;
using test::FakeHostApi;
using test::FakePortAudio;

const std::vector<FakeHostApi> kAlsaOss = {{"ALSA", paALSA}, {"OSS", paOSS}};
// Device 0 "hw out" (ALSA, output), 1 "hw in" (ALSA, input), 2 "dsp" (OSS).
const std::vector<FakeDevice> kAlsaOssDevices = {
    {"hw out", 0, 0, 2}, {"hw in", 0, 2, 0}, {"dsp", 1, 2, 2}};

class PortAudioRescanTest : public ::testing::Test {
 protected:
  PortAudioRescanTest() : installed_(fake_) {
    test::ResetAudioStreamStateForTest();
    fake_.setHostApis(kAlsaOss);
    fake_.setDevices(kAlsaOssDevices, 1, 0);
  }
  ~PortAudioRescanTest() override {
    server_.stop_audio();
    test::ResetAudioStreamStateForTest();
  }

  // The lists the next initialisation finds.
  void ListsAfterRescan(std::vector<FakeHostApi> hosts, std::vector<FakeDevice> devices) {
    fake_.beforeInitialize = [this, hosts, devices] {
      fake_.setHostApis(hosts);
      fake_.setDevices(devices, paNoDevice, paNoDevice);
    };
  }

  FakePortAudio fake_;
  test::ScopedFakePortAudio installed_;
  AudioServer server_;
};

struct RescanCase {
  const char* what;
  bool explicitChoice;  // chosen on the page; else the default devices of the first start
  std::vector<FakeHostApi> hosts;
  std::vector<FakeDevice> devices;
  const char* host;  // expected afterwards ("" none)
  const char* input;
  int inputIndex;
  const char* output;
  int outputIndex;
};

TEST_F(PortAudioRescanTest, ChoicesAreFoundAgainByNameInTheNewLists) {
  const std::vector<FakeHostApi> withJack = {{"ALSA", paALSA}, {"JACK Audio Connection Kit", paJACK}, {"OSS", paOSS}};
  // JACK's device comes first, so every earlier index now names another device.
  const std::vector<FakeDevice> jackFirst = {
      {"system", 1, 2, 2}, {"dsp", 2, 2, 2}, {"hw in", 0, 2, 0}, {"hw out", 0, 0, 2}};
  const RescanCase cases[] = {
      {"a sound server started", true, withJack, jackFirst, "ALSA", "hw in", 2, "hw out", 3},
      {"a sound server started, default devices", false, withJack, jackFirst, "ALSA", "hw in", 2, "hw out", 3},
      {"the input unplugged", true, kAlsaOss, {{"hw out", 0, 0, 2}, {"dsp", 1, 2, 2}}, "ALSA", "", -1, "hw out", 0},
      {"a device of that name on another host only", true, {{"ALSA", paALSA}, {"JACK", paJACK}},
       {{"hw in", 1, 2, 0}, {"hw out", 0, 0, 2}}, "ALSA", "", -1, "hw out", 1},
      {"the host gone", true, {{"OSS", paOSS}}, {{"dsp", 0, 2, 2}}, "", "", -1, "", -1},
  };
  for (const RescanCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.beforeInitialize = nullptr;
    fake_.setHostApis(kAlsaOss);
    fake_.setDevices(kAlsaOssDevices, 1, 0);
    AudioServer server;
    ASSERT_TRUE(server.ensurePortAudioInitialized());
    if (c.explicitChoice) {
      ASSERT_TRUE(server.selectHostApiByName("ALSA"));
      server.selectInputDevice(1);
      server.selectOutputDevice(0);
    } else {
      server.selectDefaultDevices();
    }
    ASSERT_EQ(server.getSelectedOutputName(), "hw out");

    ListsAfterRescan(c.hosts, c.devices);
    ASSERT_EQ(RescanPortAudioDevices(server), DeviceRescanResult::kRescanned);
    EXPECT_EQ(getPaHostApis().size(), c.hosts.size());
    EXPECT_EQ(server.getHostApiName(), c.host);
    EXPECT_EQ(server.getSelectedInputName(), c.input);
    EXPECT_EQ(server.getSelectedInputIndex(), c.inputIndex);
    EXPECT_EQ(server.getSelectedOutputName(), c.output);
    EXPECT_EQ(server.getSelectedOutputIndex(), c.outputIndex);
    EXPECT_EQ(server.explicitOutputDeviceIndex, c.explicitChoice ? c.outputIndex : -1);
    // Every record the server keeps is one of the new lists'.
    const PaDeviceInfo* out = c.outputIndex >= 0 ? fake_.deviceInfo(c.outputIndex) : nullptr;
    EXPECT_EQ(server.selectedOutputDeviceInfo(), c.explicitChoice ? out : nullptr);
    EXPECT_EQ(server.selectedHostApiInfo(), server.selectedHostApiIndex >= 0
                                              ? fake_.hostApiInfo(server.selectedHostApiIndex)
                                              : nullptr);
    EXPECT_EQ(server.hasSelectedDevice(), c.outputIndex >= 0 || c.inputIndex >= 0);
  }
}

TEST_F(PortAudioRescanTest, ListsAreReadAgainOnlyWhileNoStreamIsOpen) {
  // Never initialised: initialised once, nothing ended.
  EXPECT_EQ(RescanPortAudioDevices(server_), DeviceRescanResult::kRescanned);
  EXPECT_EQ(fake_.initializeCalls, 1);
  EXPECT_EQ(fake_.terminateCalls, 0);

  ASSERT_EQ(server_.start_audio(1), paNoError);
  EXPECT_EQ(RescanPortAudioDevices(server_), DeviceRescanResult::kStreamOpen);
  EXPECT_EQ(fake_.initializeCalls, 1);
  EXPECT_EQ(fake_.terminateCalls, 0);
  EXPECT_TRUE(fake_.streamStarted());
  EXPECT_TRUE(AudioServer::isStreamActive());

  server_.stop_audio();
  EXPECT_EQ(RescanPortAudioDevices(server_), DeviceRescanResult::kRescanned);
  EXPECT_EQ(fake_.terminateCalls, 1);
  EXPECT_EQ(fake_.initializeCalls, 2);
  // The default devices of the stopped stream are still the ones a restart opens.
  ASSERT_EQ(server_.start_audio(0), paNoError);
  EXPECT_EQ(fake_.openedOutput.device, 0);
}

TEST_F(PortAudioRescanTest, AFailedInitialisationLeavesNothingPointingIntoTheOldListsAndIsRetried) {
  ASSERT_TRUE(server_.ensurePortAudioInitialized());
  ASSERT_TRUE(server_.selectHostApiByName("ALSA"));
  server_.selectInputDevice(1);
  server_.selectOutputDevice(0);
  fake_.initializeResult = paInternalError;

  EXPECT_EQ(RescanPortAudioDevices(server_), DeviceRescanResult::kFailed);
  EXPECT_EQ(server_.portAudioInitialized.load(), 0);
  EXPECT_EQ(server_.selectedHostApiIndex, -1);
  EXPECT_EQ(server_.selectedHostApiInfo(), nullptr);
  EXPECT_EQ(server_.selectedInputDeviceInfo(), nullptr);
  EXPECT_EQ(server_.selectedOutputDeviceInfo(), nullptr);
  EXPECT_EQ(server_.getSelectedInputIndex(), -1);
  EXPECT_EQ(server_.getSelectedOutputIndex(), -1);

  fake_.initializeResult = paNoError;
  const int before = fake_.initializeCalls;
  EXPECT_TRUE(server_.ensurePortAudioInitialized());
  EXPECT_EQ(fake_.initializeCalls, before + 1);
}

}  // namespace
}  // namespace tw
