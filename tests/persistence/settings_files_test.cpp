/*
 * Exercises loading, repairing and saving of the JSON preferences file and of the device choice
 * stored in it, with fake audio and MIDI hosts and a temporary folder in place of the real ones. A
 * typical test writes raw text to the preferences file, calls a load or save, and then compares
 * three results: the published snapshot or returned record, the bytes on disk, and the captured
 * log. The published preferences outlive a single test, so the fixture resets them on both sides
 * of each test, and table-driven tests reset them again where a row must not inherit the previous
 * one. Device saves made through a posted UI thread reach the file when that thread is pumped, so
 * the pump has to come before the file is read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "runtime/preferences.h"
#include "engine/midi_server.h"
#include "session/song/preferences_file.h"
#include "session/song/song.h"
#include "support/fake_port_audio.h"
#include "support/fake_port_midi.h"
#include "support/log_capture.h"
#include "support/posted_ui_thread.h"
#include "support/test_fixtures.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

using nlohmann::json;

// Reads in binary so that comparisons see the exact bytes, carriage returns included. A file that
// cannot be opened gives an empty string, the same result as an empty file.
std::string ReadSettingsFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The members depend on their declaration order: the environment variable takes its value from the
// temporary folder, and each fake must exist before the scope object that refers to it. Reverse
// destruction then ends each scope before its fake.
class SettingsFilesTest : public ::testing::Test {
 protected:
  // The folder has to exist before a test runs, because an output stream does not create parent
  // directories and Write does not report a failed open.
  void SetUp() override {
    ResetPreferencesForTesting();
    std::filesystem::create_directories(folder());
  }
  void TearDown() override { ResetPreferencesForTesting(); }
  std::filesystem::path folder() const { return dir_.path() / "Tarnwick"; }
  std::filesystem::path prefs() const { return folder() / "SettingsPreferences.xml"; }
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // code under test opens the file. Existing content is replaced.
  void Write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Finds the set-aside copies by their name prefix. Directory order is unspecified, so callers
  // assert that there is exactly one copy before they use the first element.
  std::vector<std::filesystem::path> KeptAside() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder())) {
      if (e.path().filename().string().starts_with("SettingsPreferences.xml.corrupt-")) out.push_back(e.path());
    }
    return out;
  }
  // Parsing throws on malformed or empty text, so a missing or torn preferences file fails the
  // calling test here and does not yield a null value.
  json FileJson() const { return json::parse(ReadSettingsFile(prefs())); }

  test::ScopedTempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
  // A host without devices unless a test adds some; MIDI: one output, then one input.
  test::FakePortAudio pa_ = [] {
    // Host index 0 is the default host, and -1 twice means no default input or output device.
    // Tests that need devices replace this list through pa_, which the scope object already refers
    // to.
    test::FakePortAudio pa;
    pa.setHostApis({{"JACK Audio Connection Kit", paJACK}}, 0);
    pa.setDevices({}, -1, -1);
    return pa;
  }();
  test::ScopedFakePortAudio paScope_{pa_};
  test::FakePortMidiDevices pm_{{{"Out A", false, true}, {"Keys In", true, false}}};
  test::ScopedFakePortMidi pmScope_{pm_};
  Song song_;
};

// With no file present, the load itself must create one. The expected record has selectTrack on,
// unlike a load from an existing file that lacks the key, where it reads as false.
TEST_F(SettingsFilesTest, FirstStartWritesEveryKeyWithItsDefault) {
  LoadSettingsPreferences("SettingsPreferences.xml");
  EXPECT_EQ(GetPreferencesSnapshot(), [] {
    SongSettings d;
    d.selectTrack = true;
    return d;
  }());
  const json written = FileJson();
  // The count covers top-level members. A new preference key therefore changes this number, the
  // fixture file compared on the next line, and the same count in the damaged-file test.
  EXPECT_EQ(written.size(), 108u);
  EXPECT_EQ(written, json::parse(ReadSettingsFile(test::Fixture("preferences_defaults.json"))));
  EXPECT_TRUE(KeptAside().empty());
}

TEST_F(SettingsFilesTest, ReadingRulesCleanTheValues) {
  // Each row pairs a file's text with the changes it should make to the expected record. An empty
  // function means that the text is accepted but leaves the defaults in force.
  struct Case {
    const char* text;
    std::function<void(SongSettings&)> expect;  // applied to the load's defaults
  };
  // Out-of-range numbers are mostly pulled to the nearest bound: track types 5 and -1 become 2 and
  // 0, and zoom 500 becomes 200. Lists differ by key: one colour replaces the first and keeps
  // three defaults, while a sync list of three entries is ignored altogether. In a list of four
  // sync modes, the entry 2 becomes 0.
  const Case cases[] = {
      {R"({"uiLanguage": "es", "armBehavior": "exclusive"})", [](SongSettings& s) { s.armBehavior = 1; }},
      {R"({"videoCaptureFps": 50, "videoCaptureBitrateMbps": 24, "videoCaptureAudioKbps": 320})", [](SongSettings&) {}},
      {R"({"exclusiveArm": true})", [](SongSettings& s) { s.armBehavior = 1; }},
      {R"({"armOnTrackSelection": true})", [](SongSettings& s) { s.armBehavior = 2; }},
      {R"({"customTrackTypes": [5, -1, 1]})", [](SongSettings& s) { s.customTrackTypes = {2, 0, 1}; }},
      {R"({"customTrackTypes": [1, "x"], "projectTemplates": [1]})", [](SongSettings&) {}},
      {R"({"masterOutputChannels": [4], "pflOutputChannels": []})", [](SongSettings&) {}},
      {R"({"qModeColors": ["#111111"]})",
       [](SongSettings& s) { s.qModeColors = {"#111111", "#22C55E", "#3B82F6", "#E879F9"}; }},
      {R"({"reverseSyncModeByQMode": [1, 1, 1]})", [](SongSettings&) {}},
      {R"({"reverseSyncModeByQMode": [1, 2, 1, 0]})", [](SongSettings& s) { s.reverseSyncModeByQMode = {1, 0, 1, 0}; }},
      {R"({"uiTheme": "NEON"})", [](SongSettings&) {}},
      {R"({"uiTheme": "SLATE_TEAL"})", [](SongSettings& s) { s.uiTheme = "SLATE_TEAL"; }},
      {R"({"uiZoomPercent": 500, "diagnosticLogLevel": 7, "mainFrameWidth": 10})",
       [](SongSettings& s) { s.uiZoomPercent = 200; s.diagnosticLogLevel = 3; s.mainFrameWidth = 800; }},
      {R"({"masterLowShelfGainDb": "loud", "masterLoCutFreq": 5, "masterHiCutFreq": 1e300})",
       [](SongSettings& s) { s.masterLoCutFreq = 20.0f; }},
      {R"({"totalTracks": 3, "startRecordingOnSceneLaunch": true})", [](SongSettings& s) {
         // One key can set two fields: a file with only totalTracks 3 also gives three custom
         // audio tracks, and the scene-launch flag also turns on its while-recording counterpart
         // when that key is absent.
         s.totalTracks = 3; s.customAudioTrackCount = 3;
         s.startRecordingOnSceneLaunch = true; s.startRecordingOnSceneLaunchWhileRecording = true;
       }},
      {R"({"internalAudioSaveFormat": "WAV_FLOAT_32", "selectTrack": true})",
       [](SongSettings& s) { s.internalAudioSaveFormat = 1; s.selectTrack = true; }},
      {R"({"midiInputRouting": [{"name": "Keys", "track": true}, {"name": ""}, 7]})",
       [](SongSettings& s) { s.midiInputRouting = {{"Keys", true, false, false}}; }},
      // A stored choice is kept, whatever the default.
      {R"({"monitorAutoIndependentOfArm": true})", [](SongSettings& s) { s.monitorAutoIndependentOfArm = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResetPreferencesForTesting();
    Write(prefs(), c.text);
    LoadSettingsPreferences("SettingsPreferences.xml");
    SongSettings expected;
    // These three are the values an existing file gives when it lacks the keys. They are set
    // before the row's function runs, so a row that stores one of them can still override it.
    expected.selectTrack = false;
    expected.internalAudioSaveFormat = 0;
    expected.armBehavior = 0;
    c.expect(expected);
    EXPECT_EQ(GetPreferencesSnapshot(), expected);
    EXPECT_EQ(GetMonitorAutoIndependentOfArm(), expected.monitorAutoIndependentOfArm);
    // Odd values inside a well-formed object are cleaned in place and do not count as damage, so
    // no copy may appear for any row.
    EXPECT_TRUE(KeptAside().empty());
  }
}

// A damaged file is kept byte for byte before the repair rewrites it; the record keeps what was
// read before the fault and the defaults for the rest.
TEST_F(SettingsFilesTest, DamagedFileIsKeptAsideBeforeTheRepair) {
  // The brackets are never closed, so this text is both very deep and cut short. The next test
  // covers the balanced form, which is valid JSON.
  std::string deep = R"({"audioMidi":{"x":)";
  deep += std::string(16000, '[');
  struct Case {
    std::string text;
    std::function<void(SongSettings&)> expect;
  };
  // Text that does not parse contributes nothing, so the first row loses even its complete
  // metronomeOn. Where the text parses but a value has the wrong type or does not fit, reading
  // stops at that key: with the bad limiter threshold, metronomeOn has already been read and
  // stays, while uiZoomPercent 150 is not reached.
  const Case cases[] = {
      {R"({"metronomeOn": true, "totalScen)", [](SongSettings&) {}},
      {"\x01\x02garbage", [](SongSettings&) {}},
      {"", [](SongSettings&) {}},
      {"[1, 2]", [](SongSettings&) {}},
      {R"({"metronomeOn": true, "masterSoftLimiterThreshold": "high", "uiZoomPercent": 150})",
       [](SongSettings& s) { s.metronomeOn = true; }},
      {R"({"metronomeOn": true, "totalTracks": 1e300})", [](SongSettings& s) { s.metronomeOn = true; }},
      {R"({"totalScenes": -3000000000})", [](SongSettings&) {}},
      {R"({"masterReturnFx1": 1e300})", [](SongSettings&) {}},
      {deep, [](SongSettings&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    ResetPreferencesForTesting();
    // Copies from the previous row must go first, or the check for exactly one copy would fail
    // from the second row on.
    for (const auto& p : KeptAside()) std::filesystem::remove(p);
    Write(prefs(), c.text);
    std::string log;
    {
      test::LogCapture capture;
      LoadSettingsPreferences("SettingsPreferences.xml");
      log = capture.Finish();
    }
    const auto aside = KeptAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadSettingsFile(aside[0]), c.text);
    EXPECT_NE(log.find("[DIAG] SettingsFileKeptAside path=" + aside[0].string()), std::string::npos);
    EXPECT_NE(log.find("[DIAG] PreferencesLoadError error="), std::string::npos);
    // For example, "[1, 2]" parses but is not an object, so no key is read and selectTrack stays
    // true. The row with only totalScenes is an object, so the key counts as absent and gives
    // false.
    SongSettings expected;
    // An absent "selectTrack" reads as false once the reading of keys has begun.
    expected.selectTrack = !(json::accept(c.text) && json::parse(c.text).is_object());
    c.expect(expected);
    // The load stopped before the keys that give other values on absence.
    SongSettings published = GetPreferencesSnapshot();
    // Copying these two fields from the result takes them out of the comparison, since their value
    // depends on how far the load got.
    expected.internalAudioSaveFormat = published.internalAudioSaveFormat;
    expected.armBehavior = published.armBehavior;
    EXPECT_EQ(published, expected);
    // The repair writes a complete file again, with every key and not just those that were read.
    EXPECT_EQ(FileJson().size(), 108u);
  }
}

// A well-formed file whose foreign member is nested thousands deep: every way the file is read
// and written back sets it aside whole and writes a small file, never the deep member.
TEST_F(SettingsFilesTest, DeeplyNestedFileIsKeptAsideAndNeverWrittenBack) {
  // The brackets balance, so the text is valid JSON and only its depth is the problem. It holds
  // 32000 bracket characters, which is why the 16 KiB limit below would catch the deep member
  // being written back.
  const std::string deep = R"({"metronomeOn": true, "foreign": )" + std::string(16000, '[') + std::string(16000, ']') + "}";
  struct Case {
    const char* name;
    std::function<void(Song&)> run;
  };
  const Case cases[] = {
      {"load at start, then a preferences save",
       [](Song&) {
         // The save after the load runs on the repaired file. It must not set anything aside
         // again, which the check for a single copy confirms.
         LoadSettingsPreferences("SettingsPreferences.xml");
         SavePreferencesFile(GetPreferencesSnapshot(), "SettingsPreferences.xml");
       }},
      {"preferences save", [](Song&) { SavePreferencesFile(GetPreferencesSnapshot(), "SettingsPreferences.xml"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After this reset the row that only saves has no earlier load to rely on, so the save itself
    // has to notice the deep file and set it aside.
    ResetPreferencesForTesting();
    for (const auto& p : KeptAside()) std::filesystem::remove(p);
    Write(prefs(), deep);
    std::string log;
    {
      test::LogCapture capture;
      c.run(song_);
      log = capture.Finish();
    }
    EXPECT_LT(std::filesystem::file_size(prefs()), 16u * 1024u);
    // Saves normally carry unknown members over, as a later test shows. Here the member has to be
    // missing, because the whole old file was set aside.
    EXPECT_FALSE(FileJson().contains("foreign"));
    const auto aside = KeptAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadSettingsFile(aside[0]), deep);
    EXPECT_NE(log.find("[DIAG] SettingsFileKeptAside path="), std::string::npos);
  }
}

// When the damaged file cannot be kept aside (every name it could take is taken), nothing
// rewrites it: the user's bytes stay where they were, and the log says why.
TEST_F(SettingsFilesTest, DamagedFileThatCannotBeKeptAsideIsNotOverwritten) {
  const std::string damaged = R"({"metronomeOn": true, "totalScen)";
  Write(prefs(), damaged);
  // The names the keeping would try for the next few seconds, each with its numbered variants.
  const std::time_t now = std::time(nullptr);
  // Covers seven seconds, from one before now to five after, with 100 names each: 700 files in
  // total. The calls below must finish inside that window, since a later second would offer a free
  // name and the file could then be moved aside.
  for (std::time_t t = now - 1; t <= now + 5; ++t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = prefs().string() + ".corrupt-" + stamp;
    // Number 0 is the bare time-stamped name; the others add "-1" to "-99".
    for (int n = 0; n < 100; ++n) Write(n == 0 ? base : base + "-" + std::to_string(n), "taken");
  }
  std::string log;
  {
    test::LogCapture capture;
    // A load, a preferences save and a device save are called in turn. The byte comparison comes
    // after the last of them, so a rewrite by an earlier call would show as well.
    LoadSettingsPreferences("SettingsPreferences.xml");
    SavePreferencesFile(GetPreferencesSnapshot(), "SettingsPreferences.xml");
    song_.save_settings_audiomidi(AudioMidiSettings{});
    log = capture.Finish();
  }
  EXPECT_EQ(ReadSettingsFile(prefs()), damaged);
  EXPECT_NE(log.find("[DIAG] SettingsFileRewriteRefused reason=damaged_file_not_kept_aside"), std::string::npos);
}

TEST_F(SettingsFilesTest, SaveKeepsForeignMembersAndLoadSaveLoadIsStable) {
  // Both members lie outside what a preferences save writes itself: the device choice belongs to
  // another writer and someoneElse is unknown. Each must come through the save unchanged.
  Write(prefs(), R"({"audioMidi": {"HostApiName": "ALSA"}, "someoneElse": [1, 2]})");
  SongSettings s;
  s.uiZoomPercent = 150;
  s.masterSoftLimiterThreshold = 0.9f;
  s.midiOutputRouting = {{"Synth", false, true, true}};
  s.pluginDirectories = {"/a", "/b"};
  s.quantize_modes = {1, 2};
  s.armBehavior = 1;
  SavePreferencesFile(s, "SettingsPreferences.xml");
  // Saving also publishes the record, so the snapshot matches without a load in between.
  EXPECT_EQ(GetPreferencesSnapshot(), s);
  const json written = FileJson();
  EXPECT_EQ(written["audioMidi"], json::parse(R"({"HostApiName": "ALSA"})"));
  EXPECT_EQ(written["someoneElse"], json::parse("[1, 2]"));
  // Derived from armBehavior 1. The older boolean key is written next to the newer one, and a file
  // holding only exclusiveArm loads back as armBehavior 1.
  EXPECT_EQ(written["exclusiveArm"], true);
  EXPECT_EQ(ReadSettingsFile(prefs()).find('\r'), std::string::npos);

  // Without this reset the next comparison could pass on the snapshot left by the save, and would
  // prove nothing about the file.
  ResetPreferencesForTesting();
  LoadSettingsPreferences("SettingsPreferences.xml");
  EXPECT_EQ(GetPreferencesSnapshot(), s);
  // Taken after the load, so it includes anything the load itself rewrote. Saving the loaded
  // record again must then reproduce the file byte for byte.
  const std::string first = ReadSettingsFile(prefs());
  SavePreferencesFile(GetPreferencesSnapshot(), "SettingsPreferences.xml");
  EXPECT_EQ(ReadSettingsFile(prefs()), first);
}

TEST_F(SettingsFilesTest, ReaderAcceptsCrlfLineEnds) {
  Write(prefs(), "{\r\n    \"uiZoomPercent\": 120,\r\n    \"metronomeOn\": true\r\n}\r\n");
  LoadSettingsPreferences("SettingsPreferences.xml");
  EXPECT_EQ(GetPreferencesSnapshot().uiZoomPercent, 120);
  EXPECT_TRUE(KeptAside().empty());
}

// The parent folder does not exist, so the write has to fail. The new values still take effect in
// memory, and no file appears.
TEST_F(SettingsFilesTest, FailedWriteLeavesTheFileAndStillPublishes) {
  SongSettings s;
  s.uiZoomPercent = 77;
  const auto missing = dir_.path() / "no-such-folder" / "prefs.json";
  SavePreferencesFile(s, missing.string());
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(GetPreferencesSnapshot().uiZoomPercent, 77);
}

TEST_F(SettingsFilesTest, DeviceChoiceComesFromThePreferencesElseTheLegacyFile) {
  const auto legacy = folder() / "SettingsAudioMidi.xml";
  AudioMidiSettings out;
  // Neither file exists yet. The steps below add the legacy file and then the preferences file,
  // and reuse one output record so that left-over values would show.
  EXPECT_FALSE(song_.load_settings_audiomidi(legacy, out));
  Write(legacy, R"({"HostApiName": "ALSA", "AudioBufferSize": 256})");
  ASSERT_TRUE(song_.load_settings_audiomidi(legacy, out));
  EXPECT_EQ(out.hostApiName, "ALSA");
  EXPECT_EQ(out.framesPerBuffer, 256);
  Write(prefs(), R"({"audioMidi": {"HostApiName": "JACK Audio Connection Kit", "AudioSampleRate": 48000.0}})");
  ASSERT_TRUE(song_.load_settings_audiomidi(legacy, out));
  EXPECT_EQ(out.hostApiName, "JACK Audio Connection Kit");
  EXPECT_DOUBLE_EQ(out.sampleRate, 48000.0);
  // The record held 256 from the legacy file a moment ago. Getting 0 shows that the two files are
  // not merged and that a key missing from the chosen one does not keep its old value.
  EXPECT_EQ(out.framesPerBuffer, 0);
  // Device keys at the top level, without an audioMidi object, are accepted too. An empty list
  // stays empty, and the text entry in [0, "x", 2] is dropped, leaving 0 and 2.
  Write(prefs(), R"({"HostApiName": "OSS", "enabledInputMonoPairs": [], "enabledOutputMonoPairs": [0, "x", 2]})");
  ASSERT_TRUE(song_.load_settings_audiomidi(legacy, out));
  EXPECT_EQ(out.hostApiName, "OSS");
  EXPECT_TRUE(out.enabledInputMonoPairs.empty());
  EXPECT_EQ(out.enabledOutputMonoPairs, (std::vector<int32_t>{0, 2}));
}

// Values the device reader cannot hold, and nesting deeper than any settings file has, stop the
// read without undefined conversions; the legacy file is then not read.
TEST_F(SettingsFilesTest, DeviceReaderStopsOnValuesItCannotHold) {
  const auto legacy = folder() / "SettingsAudioMidi.xml";
  // A readable legacy file with its own host name is what makes a wrong fallback visible: the
  // record would then say ALSA.
  Write(legacy, R"({"HostApiName": "ALSA"})");
  const std::string deep = R"({"audioMidi":{"HostApiName":"X","x":)" + std::string(16000, '[') + std::string(16000, ']') + "}}";
  // 4294967296 is 2 to the power 32. Cut to 32 bits it would become 0, a valid device index, so
  // the check for -1 below tells a refused value from a truncated one.
  const std::string cases[] = {
      R"({"audioMidi": {"HostApiName": "X", "AudioBufferSize": 1e300}})",
      R"({"audioMidi": {"HostApiName": "X", "AudioInputDeviceIndex": 4294967296}})",
      R"({"audioMidi": {"HostApiName": "X", "AudioSampleRate": "fast"}})",
      R"({"audioMidi": {"HostApiName": 7}})",
      deep,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    Write(prefs(), text);
    AudioMidiSettings out;
    EXPECT_FALSE(song_.load_settings_audiomidi(legacy, out));
    EXPECT_NE(out.hostApiName, "ALSA");
    EXPECT_EQ(out.framesPerBuffer, 0);
    EXPECT_EQ(out.inputDeviceIndex, -1);
  }
}

// The stored choice is completed against the devices present now.
TEST_F(SettingsFilesTest, DeviceChoiceIsCompletedAgainstTheDevicesPresent) {
  struct Case {
    const char* name;
    std::vector<test::FakeHostApi> hosts;
    const char* text;  // the "audioMidi" object; null: no file
    AudioMidiSettings expect;
    // Serves twice: as the expected return value of the load and as the fromFile number in the
    // expected log line.
    int fromFile;
  };
  // Gives the mono and stereo lists the same pairs, as when the load fills both itself. A pair is
  // named by its first channel, so 8 channels give 0, 2, 4 and 6, and a single channel gives none.
  auto expect = [](std::string host, std::string in, int inIdx, std::string out, int outIdx,
                   std::vector<int32_t> inPairs, std::vector<int32_t> outPairs) {
    AudioMidiSettings s;
    s.hostApiName = std::move(host);
    s.inputDeviceName = std::move(in);
    s.inputDeviceIndex = inIdx;
    s.outputDeviceName = std::move(out);
    s.outputDeviceIndex = outIdx;
    s.enabledInputMonoPairs = s.enabledInputStereoPairs = std::move(inPairs);
    s.enabledOutputMonoPairs = s.enabledOutputStereoPairs = std::move(outPairs);
    return s;
  };
  const std::vector<test::FakeHostApi> alsaJack = {{"ALSA", paALSA}, {"JACK Audio Connection Kit", paJACK}};
  const std::vector<test::FakeHostApi> withAsio = {{"ALSA", paALSA}, {"ASIO", paASIO}};
  std::vector<Case> cases = {
      // Default host, the global default devices by name on it; every pair of a 3-channel input.
      {"no file", alsaJack, nullptr, expect("JACK Audio Connection Kit", "system", 2, "system", 2, {0}, {0}), 0},
      // ASIO wins over the default host; no global default lives there, so its
      // first devices with channels are taken.
      {"asio offered", withAsio, nullptr, expect("ASIO", "Card", 4, "Card", 4, {0, 2, 4, 6}, {0, 2, 4, 6}), 0},
      {"named device, pairs kept or filled", alsaJack,
       R"({"HostApiName": "JACK Audio Connection Kit", "AudioInputDeviceName": "mono", "enabledInputMonoPairs": [],
           "enabledInputStereoPairs": "all", "enabledOutputMonoPairs": [2]})",
       [&] {
         // The stored empty input list is kept. The text "all" is no list, so it is filled from
         // the device, and one channel has no pair. The stored output pair 2 is kept as well,
         // although "system" has only two output channels and filling would give pair 0.
         AudioMidiSettings s = expect("JACK Audio Connection Kit", "mono", 3, "system", 2, {}, {0});
         s.enabledOutputMonoPairs = {2};
         return s;
       }(),
       1},
      // A name missing on the host gives the host's first device with channels.
      {"unknown name", alsaJack, R"({"HostApiName": "ALSA", "AudioOutputDeviceName": "gone", "AudioBufferSize": 64})",
       [&] {
         // The input has no stored name. The global default device sits on the JACK host, so it
         // cannot serve ALSA, and both directions end at hw:0.
         AudioMidiSettings s = expect("ALSA", "hw:0", 0, "hw:0", 0, {0}, {0});
         s.framesPerBuffer = 64;
         return s;
       }(),
       1},
  };
  // MIDI: an index without a name is dropped; a name finds its port; both ways round.
  {
    Case c{"midi", alsaJack,
           R"({"HostApiName": "ALSA", "MidiInputDeviceIndex": 2, "MidiOutputDeviceName": "out a"})",
           expect("ALSA", "hw:0", 0, "hw:0", 0, {0}, {0}), 1};
    // The stored "out a" finds the port "Out A" at index 0, so case is ignored, and the record
    // keeps the stored spelling. The stored input index 2 has no name, so the expected input stays
    // at its default.
    c.expect.midiOutputDeviceName = "out a";
    c.expect.midiOutputDeviceIndex = 0;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row lists exactly two hosts. With ASIO second, the default host is set to the first, so
    // choosing ASIO proves that it beats the default.
    const bool asio = c.hosts[1].type == paASIO;
    pa_.setHostApis(c.hosts, asio ? 0 : 1);
    // The numbers after a name are host index, input channels and output channels; the position in
    // the list is the device index. Default device 2, "system", moves to host 0 in the ASIO row,
    // which leaves "Card" at index 4 as the one device on ASIO.
    pa_.setDevices({{"hw:0", 0, 2, 2}, {"dummy", asio ? 0 : 1, 0, 0}, {"system", asio ? 0 : 1, 3, 2},
                    {"mono", asio ? 0 : 1, 1, 0}, {"Card", 1, 8, 8}},
                   2, 2);
    // The row without text needs the file to be absent, not left over from another row.
    std::filesystem::remove(prefs());
    if (c.text) Write(prefs(), std::string(R"({"audioMidi": )") + c.text + "}");
    test::LogCapture log;
    AudioMidiSettings out;
    // A false return only says that no stored choice was read. The record is still completed from
    // the devices present, as the first row's expectations show.
    EXPECT_EQ(song_.load_settings_audiomidi(folder() / "SettingsAudioMidi.xml", out), c.fromFile == 1);
    EXPECT_EQ(out.hostApiName, c.expect.hostApiName);
    EXPECT_EQ(out.inputDeviceName, c.expect.inputDeviceName);
    EXPECT_EQ(out.inputDeviceIndex, c.expect.inputDeviceIndex);
    EXPECT_EQ(out.outputDeviceName, c.expect.outputDeviceName);
    EXPECT_EQ(out.outputDeviceIndex, c.expect.outputDeviceIndex);
    EXPECT_EQ(out.enabledInputMonoPairs, c.expect.enabledInputMonoPairs);
    EXPECT_EQ(out.enabledInputStereoPairs, c.expect.enabledInputStereoPairs);
    EXPECT_EQ(out.enabledOutputMonoPairs, c.expect.enabledOutputMonoPairs);
    EXPECT_EQ(out.enabledOutputStereoPairs, c.expect.enabledOutputStereoPairs);
    EXPECT_EQ(out.framesPerBuffer, c.expect.framesPerBuffer);
    EXPECT_EQ(out.midiInputDeviceIndex, c.expect.midiInputDeviceIndex);
    EXPECT_EQ(out.midiOutputDeviceIndex, c.expect.midiOutputDeviceIndex);
    EXPECT_EQ(out.midiOutputDeviceName, c.expect.midiOutputDeviceName);
    // Built from the returned record, so the log has to agree with what the caller received.
    const std::string line = "[CFG][LOAD] fromFile=" + std::to_string(c.fromFile) + " host='" + out.hostApiName +
                             "' in='" + out.inputDeviceName + "'(" + std::to_string(out.inputDeviceIndex) + ")";
    EXPECT_NE(log.Finish().find(line), std::string::npos) << line;
  }
}

// The saved object: the exact host type (255 for every other host), MIDI indices checked
// against the ports present, names from PortMidi, the record or the running engine.
TEST_F(SettingsFilesTest, DeviceSaveChecksMidiPortsAndWritesTheHostType) {
  Song song;
  test::PostedUiThread ui(&song);
  struct Case {
    const char* host;
    int hostType;
    int midiIn, midiOut;
    const char* inName;
    const char* outName;
    int engineIn;
    int expectIn, expectOut;
    const char* expectInName;
    const char* expectOutName;
  };
  // Ports 0 (output) and 1 (input) exist. In the ASIO row, input 5 matches no port, so -1 is saved
  // with the record's own name. In the WASAPI row no input is chosen but the engine has port 1
  // active, so index 1 and its name are saved; output 7 becomes -1 and "Gone" is kept.
  const Case cases[] = {
      {"Windows DirectSound", 255, 1, 0, "", "", -1, 1, 0, "Keys In", "Out A"},
      {"ASIO", 3, 5, -1, "Old Keys", "", -1, -1, -1, "Old Keys", ""},
      {"Windows WASAPI", 13, -1, 7, "", "Gone", 1, 1, -1, "Keys In", "Gone"},
      {"ALSA", 255, -1, -1, "", "", -1, -1, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    AudioMidiSettings s;
    s.hostApiName = c.host;
    s.midiInputDeviceIndex = c.midiIn;
    s.midiOutputDeviceIndex = c.midiOut;
    s.midiInputDeviceName = c.inName;
    s.midiOutputDeviceName = c.outName;
    // Set for each row, -1 included, so that an active input from one row does not leak into the
    // next.
    if (song.midiServer) song.midiServer->activeInputDeviceId.store(c.engineIn);
    song.save_settings_audiomidi(s);
    // The save only posts its write. Without the pump, the file would be missing in the first row
    // and hold the previous row's values in later ones.
    ui.pump();
    const json saved = FileJson()["audioMidi"];
    EXPECT_EQ(saved["HostApiType"], c.hostType);
    EXPECT_EQ(saved["MidiInputDeviceIndex"], c.expectIn);
    EXPECT_EQ(saved["MidiOutputDeviceIndex"], c.expectOut);
    EXPECT_EQ(saved["MidiInputDeviceName"], c.expectInName);
    EXPECT_EQ(saved["MidiOutputDeviceName"], c.expectOutName);
  }
  if (song.midiServer) song.midiServer->activeInputDeviceId.store(-1);
}

// A saved choice loads back as it was saved.
TEST_F(SettingsFilesTest, DeviceChoiceSavedAndLoadedIsUnchanged) {
  // One device with 4 inputs and 6 outputs, at index 0 on the fixture's JACK host, so the stored
  // name, index and pairs below are all valid.
  pa_.setDevices({{"system", 0, 4, 6}}, 0, 0);
  Song song;
  test::PostedUiThread ui(&song);
  AudioMidiSettings s;
  s.hostApiName = "JACK Audio Connection Kit";
  s.inputDeviceName = s.outputDeviceName = "system";
  s.inputDeviceIndex = s.outputDeviceIndex = 0;
  s.sampleRate = 48000.0;
  s.framesPerBuffer = 256;
  // Deliberately fewer pairs than the device offers, which would be 0 and 2 for input and 0, 2 and
  // 4 for output. A load that refilled the lists would therefore be noticed.
  s.enabledInputMonoPairs = {2};
  s.enabledOutputStereoPairs = {0, 4};
  s.midiInputDeviceIndex = 1;
  s.midiInputDeviceName = "Keys In";
  song.save_settings_audiomidi(s);
  ui.pump();
  AudioMidiSettings back;
  // The legacy path is empty, so the choice has to come from the preferences file just written.
  ASSERT_TRUE(song.load_settings_audiomidi({}, back));
  EXPECT_EQ(back.hostApiName, s.hostApiName);
  EXPECT_EQ(back.inputDeviceIndex, 0);
  EXPECT_EQ(back.outputDeviceName, "system");
  EXPECT_DOUBLE_EQ(back.sampleRate, 48000.0);
  EXPECT_EQ(back.framesPerBuffer, 256);
  EXPECT_EQ(back.enabledInputMonoPairs, s.enabledInputMonoPairs);
  EXPECT_EQ(back.enabledOutputStereoPairs, s.enabledOutputStereoPairs);
  EXPECT_EQ(back.midiInputDeviceIndex, 1);
  EXPECT_EQ(back.midiInputDeviceName, "Keys In");
  // No MIDI output was chosen, and the load must not pick one although the port "Out A" is
  // present.
  EXPECT_EQ(back.midiOutputDeviceIndex, -1);
}

}  // namespace
}  // namespace tw
