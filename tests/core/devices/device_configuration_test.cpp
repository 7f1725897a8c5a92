// The device apply against scripted PortAudio and PortMidi devices: the helpers, sanitizing,
// every failure code, the page's selections and apply with its change test and rollback, the
// device list, the MIDI routing live apply and the saved choice.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "core/devices/audio_midi_settings_apply.h"
#include "core/loop/core_dispatch.h"
#include "core/devices/device_configuration.h"
#include "core/commands/midi_routing_live_apply.h"
#include "engine/audio_server.h"
#include "engine/midi_server.h"
#include "support/device_apply_rig.h"
#include "support/fake_port_audio.h"
#include "support/fake_port_midi.h"
#include "support/log_capture.h"

namespace tw {
namespace {

using test::DeviceApplyRig;
using test::FakeDevice;
using test::FakeMidiDevice;
using test::FakePortAudio;
using test::FakePortMidiDevices;
using test::LogCapture;

// Each test scripts host and device tables, sends a request through the apply functions or the
// command dispatcher, and then compares what the server selected, what the fakes counted, which
// events were published, what was logged and what the preferences file holds. The scripted fakes
// must be installed before the rig touches PortAudio or PortMidi, and must outlive it. Most tests
// share a fixture that builds both fakes and one rig afresh per test; its start helper gives them
// a running stream and an emptied event queue to measure from. Events are taken from the queue
// first and the latest one of a type is read afterwards. Stream state and the allocation hook
// belong to the process, so tests that alter them put them back.
constexpr const char* kJack = "JACK Audio Connection Kit";
// Events are compared by their type's index, so an expected publishing order can be written as a
// plain vector of integers.
constexpr int kConfig = kUiEventIndex<AudioEngineConfig>;
constexpr int kSelection = kUiEventIndex<AudioDeviceSelection>;
constexpr int kList = kUiEventIndex<AudioDeviceList>;

// The page's choice of `output` (and "system" as input) on JACK.
AudioMidiSettings Jack(const std::string& output, double rate = 0.0, int frames = 0) {
  // Device indices are not set here and keep their default of -1, so a request made this way
  // identifies devices by name alone. A rate or block size of 0 means that the request leaves that
  // value open.
  AudioMidiSettings s;
  s.hostApiName = kJack;
  s.inputDeviceName = "system";
  s.outputDeviceName = output;
  s.sampleRate = rate;
  s.framesPerBuffer = frames;
  return s;
}

// ---------------------------------------------------------------- helpers without devices

TEST(DeviceNameHelpers, PlaceholderNamesInAnyLetterCase) {
  // "None" counts only as the whole name, bare or in brackets, so "None Such Card" is a real
  // device. The phrases for "no input" and "no output", in English or Spanish, count wherever they
  // stand in the name: "sin salida 2" is a placeholder in spite of its suffix.
  struct Case {
    const char* name;
    bool placeholder;
  } cases[] = {
      {"", true},
      {"(none)", true},
      {"<NONE>", true},
      {"None", true},
      {"None Such Card", false},
      {"Phone", false},
      {"Line 1 (NO INPUT)", true},
      {"Speakers - no output", true},
      {"Sin Entrada", true},
      {"sin salida 2", true},
      {"Canal \xC3\xB9 no", true},
      {"system", false},
  };
  for (const Case& c : cases) {
    // The name is added to the failure message because all rows share this one check.
    EXPECT_EQ(isNoDevicePlaceholderName(c.name), c.placeholder) << "'" << c.name << "'";
  }
}

// The ASIO test looks for the four letters anywhere and in any letter case, at the end of
// "Focusrite USB ASIO" as well as at the start of "asio4all". Equality of names, by contrast, does
// respect letter case.
TEST(DeviceNameHelpers, AsioNamesAndExactEquality) {
  EXPECT_TRUE(IsAsioDeviceName("Focusrite USB ASIO"));
  EXPECT_TRUE(IsAsioDeviceName("asio4all"));
  EXPECT_FALSE(IsAsioDeviceName("ASI"));
  EXPECT_FALSE(IsAsioDeviceName("system"));
  EXPECT_TRUE(namesEqual("system", "system"));
  EXPECT_FALSE(namesEqual("system", "System"));
  // The explicit length of 3 keeps the zero byte inside the strings. A comparison that stopped at
  // the first zero would see "a" on both sides and call them equal.
  EXPECT_FALSE(namesEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// The output device has a name but no index and prints as (-1), and the unset MIDI output prints
// as an empty name with (-1). Other tests search the log for this exact layout, so a changed
// format breaks them too.
TEST(DeviceNameHelpers, SummaryLineHasEveryNameAndIndex) {
  AudioMidiSettings s;
  s.hostApiName = kJack;
  s.inputDeviceName = "system";
  s.inputDeviceIndex = 0;
  s.outputDeviceName = "out";
  s.midiInputDeviceName = "Keys";
  s.midiInputDeviceIndex = 2;
  EXPECT_EQ(DescribeAudioMidiSettings(s),
            "host='JACK Audio Connection Kit' in='system'(0) out='out'(-1) midiIn='Keys'(2) "
            "midiOut=''(-1)");
}

TEST(DeviceNameHelpers, ChannelPairsSortedWithoutRepeats) {
  // Sorting and dropping repeats turns {3, 1, 1} into {1, 3}. The change test further down expects
  // the same two lists to count as equal.
  EXPECT_EQ(SortedUniqueChannelPairs({3, 1, 1}), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(SortedUniqueChannelPairs({}), std::vector<int32_t>{});
}

// A null server is a valid argument: the result is a filled-in default configuration, with no
// selected device and a latency of 0 rather than one worked out from 512 frames.
TEST(DeviceNameHelpers, EngineConfigOfNoServerIsTheDefaults) {
  const AudioEngineConfig c = MakeAudioEngineConfig(nullptr);
  EXPECT_EQ(c.sampleRate, 44100.0);
  EXPECT_EQ(c.framesPerBuffer, 512);
  EXPECT_EQ(c.latencyMs, 0.0);
  EXPECT_FALSE(c.hasSelectedDevice);
}

TEST(MidiRoutingNormalize, OrderRepeatsAndEmptyRolesAreNormalizedAway) {
  // The flags stand in the order track, sync, remote. "Pads" appears once with sync and once with
  // track, and the two are merged into one entry with both; "Keys" likewise ends with track and
  // remote. The nameless entry goes although it has every role, "Idle" goes because it has none,
  // and the rest is sorted by name, which puts "Keys" ahead of "Pads".
  const std::vector<MidiRoutingEntry> list = {
      {"Pads", false, true, false}, {"", true, true, true},  {"Keys", true, false, false},
      {"Pads", true, false, false}, {"Idle", false, false, false}, {"Keys", false, false, true}};
  const std::vector<MidiRoutingEntry> out = NormalizeMidiRoutingList(list);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "Keys");
  EXPECT_TRUE(out[0].track && !out[0].sync && out[0].remote);
  EXPECT_EQ(out[1].name, "Pads");
  EXPECT_TRUE(out[1].track && out[1].sync && !out[1].remote);
}

// ---------------------------------------------------------------- scripted devices

// Without a saved choice (or with one whose devices are gone) the first apply plays on the
// default host and devices, at the output's default rate and 64 frames.
TEST(DeviceApplyFirstStart, ChoiceWithoutAPresentDeviceTakesTheDefaults) {
  FakePortAudio pa;
  test::ScopedFakePortAudio paScope(pa);
  pa.setHostApis({{"ALSA", paALSA}, {kJack, paJACK}}, 1);
  // A device row holds name, host index, input channels, output channels and default rate; the two
  // last arguments are the default input and output. The rates differ on purpose: 44100 in the
  // result can come only from "system", not from "hw:0".
  pa.setDevices({{"hw:0", 0, 2, 2, 48000.0}, {"system", 1, 2, 2, 44100.0}}, 1, 1);
  FakePortMidiDevices pm({});
  test::ScopedFakePortMidi pmScope(pm);
  struct Case {
    const char* what;
    AudioMidiSettings choice;
  } cases[] = {{"no saved choice", AudioMidiSettings{}}, {"saved device gone", Jack("USB Interface")}};
  // A new rig for each case keeps the devices selected by one case from serving as the previous
  // choice of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceApplyRig fresh;
    ASSERT_TRUE(applyAudioMidiSettings(fresh.core(), c.choice));
    EXPECT_EQ(fresh.audio().getHostApiName(), kJack);
    EXPECT_EQ(fresh.audio().getSelectedOutputName(), "system");
    EXPECT_EQ(fresh.audio().getSampleRate(), 44100.0);
    EXPECT_EQ(fresh.audio().getFramesPerBuffer(), 64);
    ASSERT_TRUE(ensureAudioStreamRunning(fresh.core()));
    // The stream is queried through static members of AudioServer, so it is not tied to this rig.
    // Stopping it here lets the next case begin without an open stream.
    fresh.audio().stop_audio();
  }
}


// Every failure returns false before the common tail: no MIDI ports, no events.
TEST(DeviceApplyFailure, EveryCodeStopsBeforeTheCommonTail) {
  // Each row pairs an expected log code with the smallest setup that reaches it. The events column
  // is empty except for asio_host_unavailable, which expects one selection event with empty names
  // and no channels.
  struct Case {
    const char* code;
    std::vector<test::FakeHostApi> hosts;
    AudioMidiSettings request;
    std::vector<double> supportedRates;
    bool failAllocation;
    std::vector<int> events;
  };
  // Both request builders name the MIDI input "Keys", which the fake does offer. If a failing
  // apply went on to the MIDI step, port 0 would be open and the check on open streams would
  // notice.
  auto asio = [](const std::string& in, const std::string& out) {
    AudioMidiSettings s;
    s.hostApiName = "ASIO";
    s.inputDeviceName = in;
    s.outputDeviceName = out;
    s.midiInputDeviceName = "Keys";
    return s;
  };
  auto jack = [](const std::string& out, double rate) {
    AudioMidiSettings s = Jack(out, rate, 128);
    s.midiInputDeviceName = "Keys";
    return s;
  };
  const std::vector<test::FakeHostApi> withAsio = {{"ASIO", paASIO}, {kJack, paJACK}};
  const std::vector<test::FakeHostApi> jackOnly = {{"ALSA", paALSA}, {kJack, paJACK}};
  // The ASIO rows move one step further each time. "Mic" and "Speakers" do not say ASIO, so there
  // is no candidate; "Other ASIO" does but is not in the device table; "Card ASIO" is found and
  // selected, so that only the failing allocation can stop it. The JACK rows do the same with a
  // missing output, a 48000 request against a device limited to 44100, and a failing allocation.
  const Case cases[] = {
      {"asio_host_unavailable", jackOnly, asio("", "Focusrite ASIO"), {}, false, {kSelection}},
      {"asio_device_missing", withAsio, asio("Mic", "Speakers"), {}, false, {}},
      {"asio_select_failed", withAsio, asio("", "Other ASIO"), {}, false, {}},
      {"asio_reconfigure_failed", withAsio, asio("Card ASIO", "Speakers"), {}, true, {}},
      {"output_device_missing", jackOnly, jack("gone", 0.0), {}, false, {}},
      {"format_not_supported", jackOnly, jack("studio", 48000.0), {44100.0}, false, {}},
      {"portaudio_reconfigure_failed", jackOnly, jack("studio", 48000.0), {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakePortAudio local;
    test::ScopedFakePortAudio scope(local);
    FakePortMidiDevices pm({{"Keys", true, false}});
    test::ScopedFakePortMidi pmScope(pm);
    local.setHostApis(c.hosts, 1);
    // With -1 for both defaults there is no default device to fall back on. Otherwise the request
    // for "gone" could end on the default output, as in the first-start test, and never reach
    // output_device_missing.
    local.setDevices({{"Card ASIO", 0, 2, 2, 44100.0},
                      {"system", 1, 2, 2, 44100.0},
                      {"studio", 1, 0, 4, 44100.0}},
                     -1, -1);
    // An empty list puts no limit on the rates, so only the row that lists 44100 refuses its 48000
    // request.
    local.supportedRates = c.supportedRates;
    DeviceApplyRig caseRig;
    if (c.failAllocation) {
      // The hook throws in place of the buffer allocation, which makes the reconfigure step fail
      // after the device has already been accepted.
      AudioServer::SetBufferAllocationHookForTesting([] { throw std::bad_alloc(); });
    }
    LogCapture log;
    EXPECT_FALSE(applyAudioMidiSettings(caseRig.core(), c.request));
    // The hook is static and would make the following cases fail as well. It is cleared straight
    // after the apply, ahead of the ASSERT below that can leave the test early.
    AudioServer::SetBufferAllocationHookForTesting({});
    EXPECT_NE(log.Finish().find(std::string("[DIAG] AudioConfigApplyError code=") + c.code),
              std::string::npos);
    EXPECT_EQ(caseRig.takeEventIndices(), c.events);
    EXPECT_EQ(pm.openStreams(0, true), 0);
    // The published selection must be truly empty, with neither a host nor an output name and 0
    // channels, so that the page does not go on showing a device.
    if (!c.events.empty()) {
      const AudioDeviceSelection* empty = caseRig.last<AudioDeviceSelection>();
      ASSERT_NE(empty, nullptr);
      EXPECT_TRUE(empty->hostApi.empty() && empty->outputDevice.empty());
      EXPECT_EQ(empty->outputChannels, 0);
    }
  }
}


// Hosts: 0 ALSA, 1 JACK (default). Devices: 0 "hw:0" (ALSA, 2/2), 1 "system" (JACK, 2/2),
// 2 "studio" (JACK, 0/4), 3 "Line (No Input)" (JACK, 2/0). MIDI: 0 "Keys" in, 1 "Synth" out,
// 2 "Pads" in and out.
class DeviceApply : public testing::Test {
 protected:
  // The body runs after all members are built, so the rig already exists when the tables are
  // scripted. Nothing has been applied by then, and a test may therefore replace the tables once
  // more before its first apply.
  DeviceApply() {
    pa.setHostApis({{"ALSA", paALSA}, {kJack, paJACK}}, 1);
    pa.setDevices({{"hw:0", 0, 2, 2, 48000.0},
                   {"system", 1, 2, 2, 44100.0},
                   {"studio", 1, 0, 4, 44100.0},
                   {"Line (No Input)", 1, 2, 0, 44100.0}},
                  1, 1);
  }

  // "system" on JACK at 44100 / 256, stream running, events taken.
  void StartOnSystem() {
    // ASSERT macros need a function that returns void, and a failing one leaves only this helper,
    // not the test that called it.
    ASSERT_TRUE(applyAudioMidiSettings(rig.core(), Jack("system", 44100.0, 256)));
    ASSERT_TRUE(ensureAudioStreamRunning(rig.core()));
    // The pending choice is written by hand so that it matches the running stream. Tests copy it
    // as their previous choice, and the change test and the rollback both work from that copy.
    rig.core().audioMidiSettings_ = Jack("system", 44100.0, 256);
    // Events of the start are dropped here, so that the lists compared later hold only what the
    // tested step published.
    rig.takeEvents();
  }

  nlohmann::json SavedAudioMidi() {
    // A missing file, text that does not parse and a file without the section all give a null
    // value. The parser is told not to throw and returns a discarded value instead, which is not
    // an object.
    std::ifstream in(rig.preferencesFile());
    if (!in) return nlohmann::json();
    nlohmann::json root = nlohmann::json::parse(in, nullptr, false);
    return root.is_object() && root.contains("audioMidi") ? root["audioMidi"] : nlohmann::json();
  }

  // The order of these members matters. Each fake is built before the scope that installs it, and
  // the rig comes last; destruction runs backwards, so the rig is gone before the fakes are
  // uninstalled.
  FakePortAudio pa;
  test::ScopedFakePortAudio paScope{pa};
  FakePortMidiDevices pm{{{"Keys", true, false}, {"Synth", false, true}, {"Pads", true, true}}};
  test::ScopedFakePortMidi pmScope{pm};
  DeviceApplyRig rig;
};

TEST_F(DeviceApply, SanitizeRederivesIndicesOnTheCurrentHostOnly) {
  rig.audio().ensurePortAudioInitialized();
  // Indices are looked up on the host the server has selected at the time, so JACK has to be
  // current before anything is sanitized.
  ASSERT_TRUE(rig.audio().selectHostApiByName(kJack));

  AudioMidiSettings same = Jack("studio");
  same.hostApiName = "jack audio connection kit";  // letter case does not matter here
  // A stale index loses against the name: 7 is replaced by 1, the position of "system" in the
  // device table. Indices count over all hosts, which is why "studio" becomes 2.
  same.inputDeviceIndex = 7;
  same.midiInputDeviceName = "Pads";
  // The mapper's name is treated as no MIDI output at all, so both the name and the index 4 are
  // wiped.
  same.midiOutputDeviceName = "Microsoft MIDI Mapper";
  same.midiOutputDeviceIndex = 4;
  AudioMidiSettings dto = sanitizeAudioMidiSettings(same, rig.audio());
  EXPECT_EQ(dto.inputDeviceIndex, 1);
  EXPECT_EQ(dto.outputDeviceIndex, 2);
  EXPECT_EQ(dto.midiInputDeviceIndex, 2);
  EXPECT_EQ(dto.midiOutputDeviceName, "");
  EXPECT_EQ(dto.midiOutputDeviceIndex, -1);

  // A name that is not found loses its index but is itself kept: "Unplugged" stays in the settings
  // while its index goes from 3 to -1.
  AudioMidiSettings unknownMidi = Jack("gone");
  unknownMidi.midiInputDeviceName = "Unplugged";
  unknownMidi.midiInputDeviceIndex = 3;
  unknownMidi.midiOutputDeviceIndex = 1;  // no name: the index stays
  dto = sanitizeAudioMidiSettings(unknownMidi, rig.audio());
  EXPECT_EQ(dto.outputDeviceIndex, -1);
  EXPECT_EQ(dto.midiInputDeviceName, "Unplugged");
  EXPECT_EQ(dto.midiInputDeviceIndex, -1);
  EXPECT_EQ(dto.midiOutputDeviceIndex, 1);

  // The server is still on JACK while the request names ALSA. "system" exists, but not for this
  // request, so both audio indices of 5 become -1 instead of being looked up on the wrong host.
  AudioMidiSettings other = Jack("system");
  other.hostApiName = "ALSA";
  other.inputDeviceIndex = 5;
  other.outputDeviceIndex = 5;
  other.midiInputDeviceName = "Microsoft MIDI Mapper";
  dto = sanitizeAudioMidiSettings(other, rig.audio());
  EXPECT_EQ(dto.inputDeviceIndex, -1);
  EXPECT_EQ(dto.outputDeviceIndex, -1);
  EXPECT_EQ(dto.midiInputDeviceName, "Microsoft MIDI Mapper");  // returned before the MIDI part
}

TEST_F(DeviceApply, ApplySelectsTheNamedDevicesAndPublishesConfigThenSelection) {
  // A rate and a block size of 0 leave both to the apply.
  AudioMidiSettings s = Jack("studio", 0.0, 0);
  s.midiInputDeviceName = "Keys";
  s.midiOutputDeviceName = "Synth";
  rig.audio().framesPerBuffer.store(0);  // neither a rate nor a block size yet: 44100 and 64
  ASSERT_TRUE(applyAudioMidiSettings(rig.core(), s));
  EXPECT_EQ(rig.audio().getSelectedInputName(), "system");
  EXPECT_EQ(rig.audio().getSelectedOutputName(), "studio");
  EXPECT_EQ(rig.audio().getSampleRate(), 44100.0);
  EXPECT_EQ(rig.audio().getFramesPerBuffer(), 64);
  EXPECT_EQ(rig.core().lastSelectedHost_, kJack);
  EXPECT_EQ(rig.core().lastSelectedMidiIn_, "Keys");
  EXPECT_EQ(rig.core().lastSelectedMidiOut_, "Synth");
  // Ports are identified by their place in the fake's MIDI table plus a flag that is true for
  // input: 0 is "Keys" as input, 1 is "Synth" as output.
  EXPECT_EQ(pm.openStreams(0, true), 1);
  EXPECT_EQ(pm.openStreams(1, false), 1);
  EXPECT_FALSE(AudioServer::hasStream());  // the apply never starts the stream

  EXPECT_EQ(rig.takeEventIndices(), (std::vector<int>{kConfig, kSelection}));
  const AudioEngineConfig* config = rig.last<AudioEngineConfig>();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->outputChannels, 2);  // the engine keeps its stereo width on a wider device
  // The latency is the length of one block: 64 * 1000 / 44100 is about 1.451 ms.
  EXPECT_NEAR(config->latencyMs, 64 * 1000.0 / 44100.0, 1e-9);
  const AudioDeviceSelection* selection = rig.last<AudioDeviceSelection>();
  ASSERT_NE(selection, nullptr);
  EXPECT_EQ(selection->hostApi, kJack);
  EXPECT_EQ(selection->outputDevice, "studio");
}

TEST_F(DeviceApply, UnknownNamesKeepThePreviousDevicesAndAnEmptyHostFindsNone) {
  StartOnSystem();
  LogCapture log;
  // Both names are unknown, yet the apply succeeds because "system" is already selected and can be
  // kept. Without an earlier selection or a default device the same kind of request fails with
  // output_device_missing.
  AudioMidiSettings s = Jack("gone");
  s.inputDeviceName = "gone too";
  ASSERT_TRUE(applyAudioMidiSettings(rig.core(), s));
  EXPECT_EQ(rig.audio().getSelectedOutputName(), "system");
  EXPECT_EQ(rig.audio().getSelectedInputName(), "system");

  // "studio" is present on JACK, so it is the cleared host name alone that makes it impossible to
  // find here.
  AudioMidiSettings noHost = Jack("studio");
  noHost.hostApiName.clear();  // host type 0: the lookups by name find nothing
  ASSERT_TRUE(applyAudioMidiSettings(rig.core(), noHost));
  EXPECT_EQ(rig.audio().getSelectedOutputName(), "system");
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] AudioConfigFallback field=input requested=\"gone too\" action=keep_previous"),
            std::string::npos);
  EXPECT_NE(text.find("[DIAG] AudioConfigFallback field=output requested=\"gone\" action=keep_previous"),
            std::string::npos);
}

TEST_F(DeviceApply, WasapiWithoutARequestedRateTakesTheOutputDevicesDefault) {
  pa.setHostApis({{"Windows WASAPI", paWASAPI}}, 0);
  // The two default rates differ so that the result shows its source: 48000 belongs to "Speakers",
  // while taking the input's default would have given 96000.
  pa.setDevices({{"Mic", 0, 2, 0, 96000.0}, {"Speakers", 0, 0, 2, 48000.0}}, 0, 1);
  AudioMidiSettings s;
  s.hostApiName = "Windows WASAPI";
  s.inputDeviceName = "Mic";
  s.outputDeviceName = "Speakers";
  ASSERT_TRUE(applyAudioMidiSettings(rig.core(), s));
  EXPECT_EQ(rig.audio().getSampleRate(), 48000.0);
}

TEST_F(DeviceApply, AsioRequestTakesTheInputNameWhenOnlyItSaysAsio) {
  pa.setHostApis({{"ASIO", paASIO}}, 0);
  // The output name "Speakers" does not say ASIO and the input name does, so "Card ASIO" becomes
  // the output device too. The 8 channels confirm it, as "Speakers" has only 2.
  pa.setDevices({{"Card ASIO", 0, 8, 8, 48000.0}, {"Speakers", 0, 0, 2, 48000.0}}, -1, -1);
  AudioMidiSettings s;
  s.hostApiName = "ASIO";
  s.inputDeviceName = "Card ASIO";
  s.outputDeviceName = "Speakers";
  s.sampleRate = 48000.0;
  ASSERT_TRUE(applyAudioMidiSettings(rig.core(), s));
  EXPECT_EQ(rig.audio().getSelectedOutputName(), "Card ASIO");
  EXPECT_EQ(rig.audio().getOutputChannelCount(), 8);
}

// A saved device that is gone at start-up: the apply fails and the page is told that no device
// plays, instead of the start-up only logging it.
TEST_F(DeviceApply, StartupApplyOfAGoneDeviceTellsThePageNoDevicePlays) {
  // The defaults are removed as well. With "system" as default output the first apply would
  // succeed on it and there would be no failure to report.
  pa.setDevices({{"hw:0", 0, 2, 2, 48000.0}, {"system", 1, 2, 2, 44100.0}}, -1, -1);
  LogCapture log;
  AudioMidiSettings saved = Jack("USB Interface", 48000.0, 128);
  saved.inputDeviceName = "USB Interface";
  ASSERT_FALSE(applyAudioMidiSettings(rig.core(), saved));
  // The failed apply published nothing, so the page depends on this report. The caller picks what
  // it says from the selected output index: 0 or above describes the devices in use, while -1, as
  // here, publishes a config without a device and an empty selection.
  ReportAudioConfigNotApplied(rig.core(), saved, "startup_failed",
                              rig.audio().getSelectedOutputIndex() >= 0
                                  ? NotAppliedPublish::kRunningDevices
                                  : NotAppliedPublish::kNoDevices);
  EXPECT_EQ(rig.takeEventIndices(), (std::vector<int>{kConfig, kSelection}));
  EXPECT_FALSE(rig.last<AudioEngineConfig>()->hasSelectedDevice);
  EXPECT_EQ(rig.last<AudioEngineConfig>()->outputChannels, 0);
  EXPECT_TRUE(rig.last<AudioDeviceSelection>()->outputDevice.empty());
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] AudioConfigApplyError code=output_device_missing"), std::string::npos);
  EXPECT_NE(text.find("[DIAG] AudioConfigNotApplied outcome=startup_failed requested=host='JACK "
                      "Audio Connection Kit' in='USB Interface'(-1) out='USB Interface'(-1)"),
            std::string::npos);
  EXPECT_NE(text.find("running=none"), std::string::npos);
}

// ---------------------------------------------------------------- the page's commands

CoreDispatchResult Dispatch(DeviceApplyRig& rig, CoreCommand command) {
  // The command is released after it has been dispatched, whatever the result. Tests can therefore
  // hand over payloads with boxed names or lists and need not free them.
  CoreDispatchContext ctx{rig.core(), rig.loop(), &rig.song(), false};
  const CoreDispatchResult result = DispatchCoreCommand(ctx, command);
  ReleaseCoreCommand(command);
  return result;
}

// Builds a selection command from a name, for commands that carry their name in hostApiName or in
// deviceName. The caller chooses the type explicitly, since it cannot be deduced from the string.
template <class P>
CoreCommand NameCommand(const std::string& name) {
  P payload;
  // The choice must be made at compile time: an ordinary if would compile both branches for every
  // payload type and fail on the field that type does not have.
  if constexpr (std::is_same_v<P, cmd::SelectHostApi>) {
    payload.hostApiName = HeapBox<std::string>::make(name);
  } else {
    payload.deviceName = HeapBox<std::string>::make(name);
  }
  return CoreCommand(payload);
}

TEST_F(DeviceApply, SelectionCommandsEditThePendingChoice) {
  rig.audio().ensurePortAudioInitialized();
  // An existing host takes effect on the server at once, not only in the pending choice.
  Dispatch(rig, NameCommand<cmd::SelectHostApi>("ALSA"));
  EXPECT_EQ(rig.audio().getHostApiName(), "ALSA");
  EXPECT_EQ(rig.core().lastSelectedHost_, "ALSA");
  EXPECT_EQ(rig.core().audioMidiSettings_.hostApiName, "ALSA");
  // An unknown host leaves the server on ALSA but is still written to the pending choice, so the
  // two may differ until an apply.
  Dispatch(rig, NameCommand<cmd::SelectHostApi>("No Such Host"));
  EXPECT_EQ(rig.audio().getHostApiName(), "ALSA");
  EXPECT_EQ(rig.core().audioMidiSettings_.hostApiName, "No Such Host");

  Dispatch(rig, NameCommand<cmd::SelectInputDevice>("system"));
  Dispatch(rig, NameCommand<cmd::SelectOutputDevice>("studio"));
  EXPECT_EQ(rig.core().audioMidiSettings_.inputDeviceName, "system");
  EXPECT_EQ(rig.core().lastSelectedOutput_, "studio");
  // For audio devices a placeholder is stored as an empty name, whichever of its spellings the
  // page sends.
  Dispatch(rig, NameCommand<cmd::SelectInputDevice>("(none)"));
  Dispatch(rig, NameCommand<cmd::SelectOutputDevice>("Speakers (no output)"));
  EXPECT_EQ(rig.core().audioMidiSettings_.inputDeviceName, "");
  EXPECT_EQ(rig.core().lastSelectedInput_, "");
  EXPECT_EQ(rig.core().audioMidiSettings_.outputDeviceName, "");

  // MIDI names are stored exactly as sent: "(none)" stays "(none)" here, unlike the audio names
  // above.
  Dispatch(rig, NameCommand<cmd::SelectMidiInputDevice>("(none)"));
  Dispatch(rig, NameCommand<cmd::SelectMidiOutputDevice>("Synth"));
  EXPECT_EQ(rig.core().audioMidiSettings_.midiInputDeviceName, "(none)");
  EXPECT_EQ(rig.core().lastSelectedMidiIn_, "(none)");
  EXPECT_EQ(rig.core().lastSelectedMidiOut_, "Synth");
  EXPECT_TRUE(rig.takeEvents().empty());  // the page learns only from an apply
}

TEST_F(DeviceApply, ApplyCommandReplacesOnlyTheListsItCarries) {
  StartOnSystem();
  // This is a reference to the core's own pending choice, so the checks after the dispatch see
  // what the command changed.
  AudioMidiSettings& pending = rig.core().audioMidiSettings_;
  pending.enabledInputMonoPairs = {0};
  pending.enabledOutputStereoPairs = {0, 2};
  cmd::ApplyAudioConfig p;
  p.framesPerBuffer = 128;
  // The flag marks the list as carried by the command. The output stereo list has no flag set and
  // therefore stays {0, 2}, just as the rate, which the command does not set, stays 44100.
  p.hasInputMono = true;
  p.enabledInputMonoPairs = HeapBox<std::vector<int32_t>>::make(std::vector<int32_t>{1});
  Dispatch(rig, CoreCommand(p));
  EXPECT_EQ(rig.audio().getFramesPerBuffer(), 128);
  EXPECT_EQ(pending.enabledInputMonoPairs, (std::vector<int32_t>{1}));
  EXPECT_EQ(pending.enabledOutputStereoPairs, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(pending.framesPerBuffer, 128);
  EXPECT_EQ(pending.sampleRate, 44100.0);
}

// The saved choice applied at start-up is the pending one: a later apply from the page that
// names only the block size saves the lists the file had, not empty ones.
TEST_F(DeviceApply, StartupChoiceKeepsItsListsThroughAnApplyOfTheBlockSizeOnly) {
  AudioMidiSettings saved = Jack("system", 44100.0, 256);
  // The four lists are not empty and are checked one by one, so a list that was cleared on the way
  // would show up as a difference.
  saved.enabledInputMonoPairs = {1};
  saved.enabledInputStereoPairs = {0};
  saved.enabledOutputMonoPairs = {0, 1};
  saved.enabledOutputStereoPairs = {0};
  // This start-up function also stores the choice as the pending one. The plain apply in
  // StartOnSystem is followed by a manual assignment for that.
  ASSERT_TRUE(applyStartupAudioMidiSettings(rig.core(), saved));
  ASSERT_TRUE(ensureAudioStreamRunning(rig.core()));
  cmd::ApplyAudioConfig p;
  p.framesPerBuffer = 128;
  Dispatch(rig, CoreCommand(p));
  ASSERT_EQ(rig.audio().getFramesPerBuffer(), 128);
  // The result is read back from the file into fresh settings, which proves what was saved and not
  // merely what is held in memory.
  AudioMidiSettings reloaded;
  ASSERT_TRUE(rig.song().load_settings_audiomidi("", reloaded));
  EXPECT_EQ(reloaded.framesPerBuffer, 128);
  EXPECT_EQ(reloaded.enabledInputMonoPairs, saved.enabledInputMonoPairs);
  EXPECT_EQ(reloaded.enabledInputStereoPairs, saved.enabledInputStereoPairs);
  EXPECT_EQ(reloaded.enabledOutputMonoPairs, saved.enabledOutputMonoPairs);
  EXPECT_EQ(reloaded.enabledOutputStereoPairs, saved.enabledOutputStereoPairs);
}

// The change test: with a stream open an unchanged request is skipped (no events, no save); a
// change reopens the stream.
TEST_F(DeviceApply, ChangeTestDecidesWhetherTheStreamReopens) {
  // The flag applies decides three checks at once: whether a stream was opened, whether events
  // came, and whether the preferences file was written. They must agree in every row.
  struct Case {
    const char* what;
    void (*edit)(AudioMidiSettings&);
    bool applies;
  } cases[] = {
      {"nothing", [](AudioMidiSettings&) {}, false},
      {"empty names", [](AudioMidiSettings& s) { s.hostApiName.clear(); s.outputDeviceName.clear(); }, false},
      {"pairs [3,1,1] vs [1,3]", [](AudioMidiSettings& s) { s.enabledInputMonoPairs = {3, 1, 1}; }, false},
      {"rate off by 1e-10", [](AudioMidiSettings& s) { s.sampleRate = 44100.0 + 1e-10; }, false},
      {"MIDI names", [](AudioMidiSettings& s) { s.midiInputDeviceName = "Keys"; }, false},
      {"rate off by 1e-6", [](AudioMidiSettings& s) { s.sampleRate = 44100.0 + 1e-6; }, true},
      {"block size", [](AudioMidiSettings& s) { s.framesPerBuffer = 512; }, true},
      {"output device", [](AudioMidiSettings& s) { s.outputDeviceName = "studio"; }, true},
      {"host", [](AudioMidiSettings& s) { s.hostApiName = "ALSA"; }, true},
      {"output pairs", [](AudioMidiSettings& s) { s.enabledOutputStereoPairs = {2}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round returns to "system" at 44100 and 256, because an applied row may have left
    // another device or block size behind. This also resets the pair lists, so the input pairs
    // have to be set after it.
    StartOnSystem();
    rig.core().audioMidiSettings_.enabledInputMonoPairs = {1, 3};
    // A file saved by an earlier round would make a skipped request look as if it had been saved.
    std::filesystem::remove(rig.preferencesFile());
    const AudioMidiSettings previous = rig.core().audioMidiSettings_;
    AudioMidiSettings request = previous;
    c.edit(request);
    const int opensBefore = pa.openCalls;
    // A skipped request returns true as well, so the return value cannot tell a skip from an
    // apply. The counter of opens can.
    EXPECT_TRUE(applyAudioConfigFromUi(rig.core(), request, &previous));
    EXPECT_EQ(pa.openCalls > opensBefore, c.applies);
    EXPECT_EQ(rig.takeEvents().empty(), !c.applies);
    EXPECT_EQ(std::filesystem::exists(rig.preferencesFile()), c.applies);
    EXPECT_TRUE(AudioServer::isStreamActive());
  }
}

TEST_F(DeviceApply, SuccessfulApplySavesPublishesInOrderAndRemembersTheNames) {
  StartOnSystem();
  const AudioMidiSettings previous = rig.core().audioMidiSettings_;
  AudioMidiSettings request = previous;
  request.outputDeviceName = "studio";
  request.midiInputDeviceName = "Pads";
  ASSERT_TRUE(applyAudioConfigFromUi(rig.core(), request, &previous));
  // The first config and selection come from the device apply itself, before the stream is
  // started. The list and the second pair follow once the stream runs; when the start fails, as in
  // a later test, no list is published.
  EXPECT_EQ(rig.takeEventIndices(),
            (std::vector<int>{kConfig, kSelection, kList, kConfig, kSelection}));
  const AudioDeviceList* list = rig.last<AudioDeviceList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->selectedOutput, "studio");
  EXPECT_EQ(list->selectedMidiIn, "Pads");
  EXPECT_TRUE(AudioServer::isStreamActive());
  EXPECT_EQ(rig.audio().streamActive.load(), 1);
  EXPECT_EQ(rig.core().lastSelectedOutput_, "studio");
  EXPECT_EQ(rig.core().lastSelectedMidiIn_, "Pads");
  // The remembered index is the port's place in the MIDI table, where "Pads" is number 2, and the
  // same value goes into the file.
  EXPECT_EQ(rig.core().lastSelectedMidiInIndex_, 2);

  const nlohmann::json saved = SavedAudioMidi();
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["HostApiName"], kJack);
  EXPECT_EQ(saved["HostApiType"], 255) << "only the four Windows hosts have their own number";
  EXPECT_EQ(saved["AudioOutputDeviceName"], "studio");
  EXPECT_EQ(saved["AudioOutputDeviceIndex"], 2);
  EXPECT_EQ(saved["AudioSampleRate"], 44100.0);
  EXPECT_EQ(saved["AudioBufferSize"], 256);
  EXPECT_EQ(saved["MidiInputDeviceName"], "Pads");
  EXPECT_EQ(saved["MidiInputDeviceIndex"], 2);
  EXPECT_EQ(rig.core().audioMidiSettings_.outputDeviceName, "studio");
}

TEST_F(DeviceApply, RefusedRateRollsBackToThePreviousDevicesAndSavesThem) {
  StartOnSystem();
  // The limit is set only after the start. It refuses the requested 48000 but still accepts 44100,
  // so the rollback can succeed.
  pa.supportedRates = {44100.0};
  const AudioMidiSettings previous = rig.core().audioMidiSettings_;
  AudioMidiSettings request = previous;
  request.outputDeviceName = "studio";
  request.sampleRate = 48000.0;
  LogCapture log;
  // True here means that audio is running again, not that the request was met: the devices, the
  // rate and the saved file are all those of before.
  EXPECT_TRUE(applyAudioConfigFromUi(rig.core(), request, &previous));
  EXPECT_EQ(rig.audio().getSelectedOutputName(), "system");
  EXPECT_EQ(rig.audio().getSampleRate(), 44100.0);
  EXPECT_TRUE(AudioServer::isStreamActive());
  EXPECT_EQ(rig.core().audioMidiSettings_.sampleRate, 44100.0);
  EXPECT_EQ(SavedAudioMidi()["AudioOutputDeviceName"], "system");
  // The refused attempt adds no events because it fails before publishing. These five are those of
  // the rollback, in the same order as after a successful apply.
  EXPECT_EQ(rig.takeEventIndices(),
            (std::vector<int>{kConfig, kSelection, kList, kConfig, kSelection}));
  EXPECT_EQ(rig.last<AudioDeviceSelection>()->outputDevice, "system");
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] AudioConfigApplyError code=format_not_supported"), std::string::npos);
  EXPECT_NE(text.find("[DIAG] AudioConfigRollbackResult result=success"), std::string::npos);
  EXPECT_NE(text.find("[DIAG] AudioConfigNotApplied outcome=rolled_back"), std::string::npos);
  EXPECT_NE(text.find("running=host='JACK Audio Connection Kit' in='system' out='system'"),
            std::string::npos);
}

// Both attempts fail: nothing saved, no stream, the previous choice pending, the page told that
// no device plays; the next apply then runs although nothing changed.
TEST_F(DeviceApply, FailedRollbackTellsThePageAndTheNextApplyRunsUnchanged) {
  StartOnSystem();
  std::filesystem::remove(rig.preferencesFile());
  pm.hostError = "sequencer went away";
  // The copy has to be taken before the pending rate is edited. The request below is the pending
  // choice itself, so this copy is all that still holds 44100.
  const AudioMidiSettings previous = rig.core().audioMidiSettings_;
  rig.core().audioMidiSettings_.sampleRate = 48000.0;
  // Only 96000 is accepted, which refuses both the requested 48000 and the 44100 of the rollback.
  pa.supportedRates = {96000.0};
  LogCapture log;
  EXPECT_FALSE(applyAudioConfigFromUi(rig.core(), rig.core().audioMidiSettings_, &previous));
  EXPECT_FALSE(AudioServer::hasStream());
  EXPECT_EQ(rig.audio().streamActive.load(), 0);
  EXPECT_EQ(rig.core().audioMidiSettings_.sampleRate, 44100.0);
  EXPECT_FALSE(std::filesystem::exists(rig.preferencesFile()));
  // There is a single pair, the one that reports no device. Both attempts failed on the rate and
  // so published nothing of their own.
  EXPECT_EQ(rig.takeEventIndices(), (std::vector<int>{kConfig, kSelection}));
  EXPECT_FALSE(rig.last<AudioEngineConfig>()->hasSelectedDevice);
  EXPECT_TRUE(rig.last<AudioDeviceSelection>()->outputDevice.empty());
  EXPECT_EQ(rig.last<AudioDeviceSelection>()->outputChannels, 0);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] AudioConfigRollbackResult result=failed engineReady=0"), std::string::npos);
  EXPECT_NE(text.find("[DIAG] MidiHostError detail=\"sequencer went away\""), std::string::npos);
  EXPECT_NE(text.find("[DIAG] AudioConfigPersistSkipped reason=apply_failed"), std::string::npos);
  EXPECT_NE(text.find("[DIAG] AudioConfigNotApplied outcome=rollback_failed"), std::string::npos);
  EXPECT_NE(text.find("running=none"), std::string::npos);

  pa.supportedRates.clear();
  // The empty command changes nothing, but the skip for unchanged requests needs an open stream,
  // and there is none. The apply therefore runs and brings "system" back, now that the rates are
  // no longer limited.
  Dispatch(rig, CoreCommand(cmd::ApplyAudioConfig{}));
  EXPECT_TRUE(AudioServer::isStreamActive());
  EXPECT_EQ(rig.audio().getSelectedOutputName(), "system");
  EXPECT_TRUE(std::filesystem::exists(rig.preferencesFile()));
}

TEST_F(DeviceApply, StreamThatDoesNotStartRollsBack) {
  StartOnSystem();
  const AudioMidiSettings previous = rig.core().audioMidiSettings_;
  AudioMidiSettings request = previous;
  request.framesPerBuffer = 512;
  // Device and format are accepted and only starting the stream fails. The error stays set, so the
  // rollback meets it too and the call returns false.
  pa.startResult = paInternalError;
  LogCapture log;
  EXPECT_FALSE(applyAudioConfigFromUi(rig.core(), request, &previous));
  EXPECT_NE(log.Finish().find("[DIAG] AudioConfigStreamStartFailed rc=" +
                              std::to_string(paInternalError)),
            std::string::npos);
  // The failed apply and the failed rollback each published their pair before the stream
  // failed; then the page is told that none plays.
  EXPECT_EQ(rig.takeEventIndices(),
            (std::vector<int>{kConfig, kSelection, kConfig, kSelection, kConfig, kSelection}));
  EXPECT_TRUE(rig.last<AudioDeviceSelection>()->outputDevice.empty());
}

// ---------------------------------------------------------------- the device list

TEST_F(DeviceApply, DeviceListShowsTheSelectedHostsNamedDevicesAndMidiPorts) {
  StartOnSystem();
  rig.core().lastSelectedHost_ = "Gone Host";  // falls back to the server's host
  rig.core().lastSelectedInput_ = "hw:0";      // not a device of that host: sent empty
  // An empty remembered output falls back to the device the server has selected, "system". A
  // remembered name that is not on the list, like the input above, is sent empty instead.
  rig.core().lastSelectedOutput_ = "";
  rig.core().lastSelectedMidiIn_ = "Unplugged";
  // This opens "Pads" directly on the MIDI server, so an active input exists that differs from the
  // remembered "Unplugged".
  ASSERT_TRUE(rig.song().midiServer->rebuildInputPorts({{"Pads", true, false, false}}));
  rig.core().emitAudioDeviceListFromPA_();
  rig.takeEvents();
  const AudioDeviceList* list = rig.last<AudioDeviceList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->hostApis, (std::vector<std::string>{"ALSA", kJack}));
  EXPECT_EQ(list->selectedHostApi, kJack);
  // "Line (No Input)" has two input channels on this host but is left out, because its name counts
  // as a placeholder. It is missing from the outputs for having no output channels, and "hw:0" is
  // missing from both lists as an ALSA device.
  EXPECT_EQ(list->inputDevices, (std::vector<std::string>{"system"}));
  EXPECT_EQ(list->outputDevices, (std::vector<std::string>{"system", "studio"}));
  EXPECT_EQ(list->selectedInput, "");
  EXPECT_EQ(list->selectedOutput, "system");
  EXPECT_EQ(list->midiInputs, (std::vector<std::string>{"Keys", "Pads"}));
  EXPECT_EQ(list->midiOutputs, (std::vector<std::string>{"Synth", "Pads"}));
  EXPECT_EQ(list->selectedMidiIn, "Pads");  // the active input, still listed
  EXPECT_EQ(list->selectedMidiOut, "");
}

TEST_F(DeviceApply, DeviceListWithoutHostsPublishesNothing) {
  // Without hosts there is nothing to select from, and the function leaves without even an empty
  // list.
  pa.setHostApis({}, -1);
  pa.setDevices({}, -1, -1);
  rig.audio().ensurePortAudioInitialized();
  rig.core().emitAudioDeviceListFromPA_();
  EXPECT_TRUE(rig.takeEvents().empty());
}

TEST(DeviceListPortMidiUnusable, AudioPartIsStillPublished) {
  FakePortAudio pa;
  test::ScopedFakePortAudio paScope(pa);
  FakePortMidiDevices pm({{"Keys", true, false}});
  // PortMidi has to fail from its first use, so the error is set before the fake is installed and
  // the rig is built. The fixture, whose members are ready before a test body starts, is not used
  // here.
  pm.initResult = pmHostError;
  test::ScopedFakePortMidi pmScope(pm);
  DeviceApplyRig rig;
  // "Keys" is in the fake's table but cannot be listed while PortMidi fails to initialize, so the
  // remembered name is not sent either.
  rig.core().lastSelectedMidiIn_ = "Keys";
  rig.audio().ensurePortAudioInitialized();
  ASSERT_TRUE(rig.audio().selectHostApiByName(kJack));
  rig.core().emitAudioDeviceListFromPA_();
  rig.takeEvents();
  const AudioDeviceList* list = rig.last<AudioDeviceList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->outputDevices, (std::vector<std::string>{"system"}));
  EXPECT_TRUE(list->midiInputs.empty());
  EXPECT_EQ(list->selectedMidiIn, "");
}

// ---------------------------------------------------------------- MIDI routing live apply

cmd::PreferencesRuntimeApply Routing(std::vector<MidiRoutingEntry> in,
                                     std::vector<MidiRoutingEntry> out) {
  // The flag tells an apply that the payload carries routing; the lists are boxed even when empty,
  // because an empty list is itself a request. The caller must release the payload after use.
  cmd::PreferencesRuntimeApply p;
  p.hasMidiRouting = 1;
  p.midiInputRouting = HeapBox<std::vector<MidiRoutingEntry>>::make(std::move(in));
  p.midiOutputRouting = HeapBox<std::vector<MidiRoutingEntry>>::make(std::move(out));
  return p;
}

// Runs one live routing apply against the fixture's ports and hands back the event it published.
// The result is a reference to an event held by the rig, so tests that apply twice look only at
// the result of the second call.
class MidiRoutingLive : public DeviceApply {
 protected:
  const MidiRoutingChanged& Apply(std::vector<MidiRoutingEntry> in,
                                  std::vector<MidiRoutingEntry> out) {
    cmd::PreferencesRuntimeApply p = Routing(std::move(in), std::move(out));
    applyMidiRoutingLive(rig.core(), p);
    ReleaseCoreCommandPayload(p);
    rig.takeEvents();
    const MidiRoutingChanged* changed = rig.last<MidiRoutingChanged>();
    EXPECT_NE(changed, nullptr);
    // If no event was published, the check above has already failed the test. The static default
    // then gives callers something valid to refer to instead of a null pointer.
    static const MidiRoutingChanged none;
    return changed ? *changed : none;
  }
};

TEST_F(MidiRoutingLive, ReorderedAndRepeatedListsChangeNothing) {
  Apply({{"Keys", true, false, false}, {"Pads", false, true, false}}, {{"Synth", true, false, false}});
  const int keysOpens = pm.opens(0, true);
  // After normalizing, this equals the first request: the order differs, "Keys" is repeated and
  // "Off" has no role. "Off" is not even a known device, but it is dropped before it could be
  // missed, so the input side stays good.
  const MidiRoutingChanged& r = Apply({{"Pads", false, true, false},
                                       {"Keys", true, false, false},
                                       {"Off", false, false, false},
                                       {"Keys", true, false, false}},
                                      {{"Synth", true, false, false}});
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.inputOk && r.outputOk);
  EXPECT_EQ(pm.opens(0, true), keysOpens);
}

TEST_F(MidiRoutingLive, OnlyChangedOutputsRebuildWhileTheStreamPausesAndResumes) {
  StartOnSystem();
  Apply({{"Keys", true, false, false}}, {{"Synth", true, false, false}});
  // The counters are read after the first routing, so only what the second one does is measured.
  const int keysOpens = pm.opens(0, true);
  const int stops = pa.stopCalls;
  const int starts = pa.startCalls;
  const MidiRoutingChanged& r = Apply({{"Keys", true, false, false}}, {{"Pads", true, true, false}});
  EXPECT_TRUE(r.changed && r.inputOk && r.outputOk);
  EXPECT_EQ(pm.opens(0, true), keysOpens);
  EXPECT_EQ(pm.openStreams(1, false), 0);
  EXPECT_EQ(pm.openStreams(2, false), 1);
  // Exactly one stop and one start show that the stream pauses once for the exchange of outputs.
  // "Keys" keeps its open port, since the input list did not change.
  EXPECT_EQ(pa.stopCalls, stops + 1);
  EXPECT_EQ(pa.startCalls, starts + 1);
  EXPECT_TRUE(AudioServer::isStreamActive());
  EXPECT_EQ(rig.audio().engineEnabled.load(), 1);
  ASSERT_EQ(r.midiTrackInputs.size(), 1u);
  EXPECT_EQ(r.midiTrackInputs[0].name, "Keys");
  EXPECT_EQ(r.selectedMidiInput, "Keys");
  EXPECT_EQ(r.selectedMidiOutput, "Pads");
  EXPECT_EQ(rig.core().lastSelectedMidiOut_, "Pads");
  EXPECT_EQ(rig.core().lastSelectedMidiOutIndex_, 2);
}

TEST_F(MidiRoutingLive, MissingDeviceFailsItsSideAndOthersStayOpen) {
  const MidiRoutingChanged& r =
      Apply({{"Keys", true, false, false}, {"Unplugged", true, false, false}}, {});
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.inputOk);
  EXPECT_TRUE(r.outputOk);
  EXPECT_EQ(pm.openStreams(0, true), 1);
}

TEST_F(MidiRoutingLive, InputsStayWhileACallbackRuns) {
  Apply({{"Keys", true, false, false}}, {});
  // A depth of 1 stands for an audio callback in progress. The state is reached through a free
  // function and is not part of the rig, so it goes back to 0 before the checks.
  GetAudioStreamState().callbackDepth.store(1);
  const MidiRoutingChanged& r = Apply({{"Pads", true, false, false}}, {});
  GetAudioStreamState().callbackDepth.store(0);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.inputOk);
  // The input side reports failure and keeps its old port: "Keys" stays open and "Pads" is not
  // opened.
  EXPECT_EQ(pm.openStreams(0, true), 1);
  EXPECT_EQ(pm.openStreams(2, true), 0);
}

TEST_F(MidiRoutingLive, EmptyListsCloseEveryPort) {
  Apply({{"Keys", true, false, false}}, {{"Synth", true, false, false}});
  // Empty lists are a request to close everything, and the remembered index returns to -1. A
  // payload without the routing flag, as in the next test, is ignored instead.
  const MidiRoutingChanged& r = Apply({}, {});
  EXPECT_TRUE(r.changed && r.inputOk && r.outputOk);
  EXPECT_TRUE(r.midiTrackInputs.empty());
  EXPECT_EQ(r.selectedMidiInput, "");
  EXPECT_EQ(r.selectedMidiOutput, "");
  EXPECT_EQ(pm.openStreams(0, true), 0);
  EXPECT_EQ(pm.openStreams(1, false), 0);
  EXPECT_EQ(rig.core().lastSelectedMidiInIndex_, -1);
}

TEST_F(MidiRoutingLive, PayloadWithoutRoutingPublishesNothing) {
  cmd::PreferencesRuntimeApply p;
  applyMidiRoutingLive(rig.core(), p);
  EXPECT_TRUE(rig.takeEvents().empty());
}

TEST(MidiRoutingLivePortMidiUnusable, NonEmptyListsAbortAndEmptyListsStillApply) {
  FakePortAudio pa;
  test::ScopedFakePortAudio paScope(pa);
  FakePortMidiDevices pm({{"Keys", true, false}});
  pm.initResult = pmHostError;
  test::ScopedFakePortMidi pmScope(pm);
  DeviceApplyRig rig;
  LogCapture log;
  // Only the input list needs PortMidi here. The abort therefore marks the input side as failed,
  // while the empty output list still reports success.
  cmd::PreferencesRuntimeApply p = Routing({{"Keys", true, false, false}}, {});
  applyMidiRoutingLive(rig.core(), p);
  ReleaseCoreCommandPayload(p);
  rig.takeEvents();
  const MidiRoutingChanged* r = rig.last<MidiRoutingChanged>();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->changed);
  EXPECT_FALSE(r->inputOk);
  EXPECT_TRUE(r->outputOk);
  EXPECT_NE(log.Finish().find("[MIDI][ROUTING] live apply aborted: PortMidi is not initialized"),
            std::string::npos);

  cmd::PreferencesRuntimeApply empty = Routing({}, {});
  applyMidiRoutingLive(rig.core(), empty);
  ReleaseCoreCommandPayload(empty);
  rig.takeEvents();
  ASSERT_NE(rig.last<MidiRoutingChanged>(), nullptr);
  EXPECT_FALSE(rig.last<MidiRoutingChanged>()->changed);  // nothing was open: nothing changed
}

// ---------------------------------------------------------------- the saved choice

TEST_F(DeviceApply, SaveKeepsOtherPreferencesAndKeepsAnUnreadableFileAside) {
  {
    // The inner block closes the file, and so writes it out, before the save reads it.
    std::ofstream out(rig.preferencesFile());
    out << R"({"uiLanguage":"es","audioMidi":{"HostApiName":"old","Extra":1}})";
  }
  AudioMidiSettings s = Jack("system", 48000.0, 128);
  s.enabledOutputStereoPairs = {0, 2};
  rig.song().save_settings_audiomidi(s);
  std::ifstream in(rig.preferencesFile());
  const nlohmann::json root = nlohmann::json::parse(in);
  EXPECT_EQ(root["uiLanguage"], "es");
  EXPECT_EQ(root["audioMidi"]["HostApiName"], kJack);
  // The audioMidi section is replaced as a whole, so its unknown key "Extra" goes, while keys
  // beside the section, such as uiLanguage, are kept.
  EXPECT_FALSE(root["audioMidi"].contains("Extra"));
  EXPECT_EQ(root["audioMidi"]["enabledOutputStereoPairs"], nlohmann::json::array({0, 2}));
  // No temporary file may be left next to the preferences once the save is done.
  EXPECT_FALSE(std::filesystem::exists(rig.preferencesFile().string() + ".tmp"));

  // The text breaks off inside the object, so it cannot be parsed, yet it still holds a setting of
  // the user that must not be lost.
  const std::string damaged = "{\"uiLanguage\": \"es\", ";
  {
    std::ofstream out(rig.preferencesFile(), std::ios::trunc);
    out << damaged;
  }
  LogCapture log;
  rig.song().save_settings_audiomidi(s);
  const std::string logText = log.Finish();
  const std::string tag = "[DIAG] SettingsFileKeptAside path=";
  const size_t at = logText.find(tag);
  ASSERT_NE(at, std::string::npos);
  // The path is taken from the log, from the end of the tag to the end of that line; the length
  // subtracts both the start of the tag and its size.
  const std::string copy = logText.substr(at + tag.size(), logText.find('\n', at) - at - tag.size());
  std::ifstream kept(copy);
  const std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  // The copy must match the damaged text byte for byte. The preferences file itself is written
  // anew and holds the saved choice as valid JSON.
  EXPECT_EQ(text, damaged);
  std::ifstream again(rig.preferencesFile());
  EXPECT_EQ(nlohmann::json::parse(again)["audioMidi"]["HostApiName"], kJack);
}

}  // namespace
}  // namespace tw
