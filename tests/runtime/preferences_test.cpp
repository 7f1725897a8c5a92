/*
 * Publishes SongSettings records and checks what readers get back: the shared record, the copied
 * snapshot, and the single runtime values, some of which are limited on the way. A publish can
 * also start or stop the log writer, so two tests drive that switch through a start hook. The last
 * tests skip publishing and read two startup values straight from files. The published state
 * outlives a test, so the fixture resets it before and after each one.
 */
#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPreferencesForTesting(); }
  void TearDown() override {
    // The hook goes first: a test's hook may refer to that test's locals, which are gone once the
    // body has returned.
    SetLogWriterStartHookForTesting(nullptr);
    ResetPreferencesForTesting();
  }
  // Must stay declared before env_, whose initializer reads dir_.path(). Destruction runs in
  // reverse, so env_ ends while the directory object still exists.
  test::ScopedTempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
};

// The runtime values have start values of their own, not taken from a default record:
// SongSettings{} holds monMixCurve 2, yet GetMonMixCurve() gives 1 until something is published.
TEST_F(PreferencesTest, BeforeAnyPublishReadersSeeDefaultsAndStartValues) {
  EXPECT_EQ(GetPreferencesSnapshot(), SongSettings{});
  MidiPressHoldSettings ph = GetMidiPressHoldSettings();
  EXPECT_FALSE(ph.accelerationEnabled);
  EXPECT_EQ(ph.initialDelayMs, 600);
  EXPECT_EQ(ph.repeatIntervalMs, 150);
  EXPECT_EQ(ph.accelerationStartMs, 1500);
  EXPECT_EQ(ph.fastestRepeatMs, 75);
  EXPECT_EQ(SongSettings{}.monMixCurve, 2);
  EXPECT_EQ(GetMonMixCurve(), 1);
  EXPECT_FALSE(GetMonitorAutoIndependentOfArm());
  EXPECT_TRUE(GetReturnTracksRequireFxToPassAudio());
  EXPECT_TRUE(GetPlayLockRetriggerOnOwnSceneLaunch());
  EXPECT_FALSE(IsDiagnosticLoggingEnabled());
}

TEST_F(PreferencesTest, SharedSnapshotIsThePublishedRecordUntilTheNextPublish) {
  const std::shared_ptr<const SongSettings> before = SharedPreferencesSnapshot();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(*before, SongSettings{});

  SongSettings edited;
  edited.layerFadeInMs = 37.0;
  PublishPreferences(edited);
  const std::shared_ptr<const SongSettings> first = SharedPreferencesSnapshot();
  EXPECT_EQ(first->layerFadeInMs, 37.0);
  // Compares the pointers, not the contents, so an equal copy would fail here.
  EXPECT_EQ(SharedPreferencesSnapshot(), first) << "readers share one record, nobody copies it";
  EXPECT_EQ(before->layerFadeInMs, SongSettings{}.layerFadeInMs) << "a held record never changes";

  // Reusing edited after its publish also shows that the published record is detached from the
  // caller's object: first must still read 37.0.
  edited.layerFadeInMs = 41.0;
  PublishPreferences(edited);
  EXPECT_EQ(SharedPreferencesSnapshot()->layerFadeInMs, 41.0);
  EXPECT_EQ(first->layerFadeInMs, 37.0);
}

// Looks at a bare SongSettings and publishes nothing, so a changed default shows up here apart
// from any limiting done on publish.
TEST_F(PreferencesTest, DefaultRecordHoldsTheListedDefaults) {
  SongSettings s;
  EXPECT_EQ(s.reverseSyncModeByQMode, (std::array<int, 4>{0, 1, 1, 0}));
  EXPECT_EQ(s.masterOutputChannels, (std::vector<int>{0, 1}));
  EXPECT_EQ(s.pflOutputChannels, (std::vector<int>{2, 3}));
  EXPECT_EQ(s.qModeColors,
            (std::vector<std::string>{"#F97316", "#22C55E", "#3B82F6", "#E879F9"}));
  EXPECT_EQ(s.metronomeSoundId, "ORIGINAL");
  EXPECT_EQ(s.uiLanguage, "EN");
  EXPECT_EQ(s.uiTheme, "CLASSIC_DARK");
  EXPECT_TRUE(s.allowMultipleAppInstances);
  EXPECT_FLOAT_EQ(s.masterSoftLimiterThreshold, 0.95f);
  EXPECT_FLOAT_EQ(s.masterHiCutFreq, 12000.0f);
  EXPECT_EQ(s.mainFrameWidth, 1890);
  EXPECT_EQ(s.mainFrameHeight, 1050);
  EXPECT_EQ(s.bpmNoteChannel, -1);
  EXPECT_EQ(s.armBehavior, 2);
  EXPECT_EQ(s.diagnosticLogLevel, 1);
}

struct PressHoldCase {
  int initial, repeat, accelStart, fastest;
  int wantInitial, wantRepeat, wantAccelStart, wantFastest;
};

// The limits apply to what GetMidiPressHoldSettings() returns, while the snapshot keeps the
// numbers as given. In the second row 5000, 10, 100 and 1 come back as 1000, 75, 750 and 25, yet
// the snapshot still says 5000 and 1. In the first row the fastest repeat drops from 500 to 150,
// which is also that row's repeat interval. The last row is within the limits and passes
// unchanged.
TEST_F(PreferencesTest, PressHoldTimingsAreClampedWhenAppliedButKeptInTheSnapshot) {
  const PressHoldCase cases[] = {
      {0, 150, 1500, 500, 200, 150, 1500, 150},
      {5000, 10, 100, 1, 1000, 75, 750, 25},
      {-3, 9999, 99999, 60, 200, 400, 3000, 60},
      {600, 150, 1500, 75, 600, 150, 1500, 75},
  };
  for (const auto& c : cases) {
    // The initial delay differs in each row, so it is enough to tell which row failed.
    SCOPED_TRACE(c.initial);
    SongSettings s;
    s.midiPressHoldInitialDelayMs = c.initial;
    s.midiPressHoldRepeatIntervalMs = c.repeat;
    s.midiPressHoldAccelerationStartMs = c.accelStart;
    s.midiPressHoldFastestRepeatMs = c.fastest;
    PublishPreferences(s);
    MidiPressHoldSettings ph = GetMidiPressHoldSettings();
    EXPECT_EQ(ph.initialDelayMs, c.wantInitial);
    EXPECT_EQ(ph.repeatIntervalMs, c.wantRepeat);
    EXPECT_EQ(ph.accelerationStartMs, c.wantAccelStart);
    EXPECT_EQ(ph.fastestRepeatMs, c.wantFastest);
    EXPECT_EQ(GetPreferencesSnapshot().midiPressHoldInitialDelayMs, c.initial);
    EXPECT_EQ(GetPreferencesSnapshot().midiPressHoldFastestRepeatMs, c.fastest);
  }
}

// Uses the largest values the clamping test gets back, so publishing leaves them alone and each
// field is filled as far as it can be. The switch is bit 0, and the four times start at bits 1,
// 12, 22 and 34.
TEST_F(PreferencesTest, PressHoldWordPutsEachValueInItsBits) {
  SongSettings s;
  s.midiPressHoldAccelerationEnabled = true;
  s.midiPressHoldInitialDelayMs = 1000;
  s.midiPressHoldRepeatIntervalMs = 400;
  s.midiPressHoldAccelerationStartMs = 3000;
  s.midiPressHoldFastestRepeatMs = 150;
  PublishPreferences(s);
  // The times are widened to 64 bits before shifting: 3000 << 22 is about 12.6 billion, too large
  // for a 32-bit int, and a shift by 34 exceeds its width.
  const uint64_t want = 1u | (uint64_t{1000} << 1) | (uint64_t{400} << 12) |
                        (uint64_t{3000} << 22) | (uint64_t{150} << 34);
  EXPECT_EQ(GetMidiPressHoldWord(), want);
  EXPECT_EQ(GetMidiPressHoldWord() >> 43, 0u);
  EXPECT_TRUE(GetMidiPressHoldSettings().accelerationEnabled);
}

// An invalid curve falls back to 1 instead of moving to the nearest valid one: 3 gives 1, not 2,
// and -1 gives 1, not 0.
TEST_F(PreferencesTest, MonitorCurveOutsideItsRangeReadsAsOne) {
  for (auto [given, want] : {std::pair{3, 1}, {-1, 1}, {0, 0}, {2, 2}, {1, 1}}) {
    SongSettings s;
    s.monMixCurve = given;
    PublishPreferences(s);
    EXPECT_EQ(GetMonMixCurve(), want) << given;
  }
}

// Each flag is set to the opposite of its start value, so a getter that ignored the publish would
// fail. The level, unlike the curve, goes to the nearest end of its range: 9 reads as 3 and -2 as
// 1.
TEST_F(PreferencesTest, RuntimeFlagsAndLevelFollowThePublishedRecord) {
  SongSettings s;
  s.monitorAutoIndependentOfArm = true;
  s.returnTracksRequireFxToPassAudio = false;
  s.playLockRetriggerOnOwnSceneLaunch = false;
  s.diagnosticLogLevel = 9;
  PublishPreferences(s);
  EXPECT_TRUE(GetMonitorAutoIndependentOfArm());
  EXPECT_FALSE(GetReturnTracksRequireFxToPassAudio());
  EXPECT_FALSE(GetPlayLockRetriggerOnOwnSceneLaunch());
  EXPECT_EQ(GetDiagnosticLogLevel(), 3);
  s.diagnosticLogLevel = -2;
  PublishPreferences(s);
  EXPECT_EQ(GetDiagnosticLogLevel(), 1);
}

TEST_F(PreferencesTest, LoggingSwitchStartsTheWriterOnceAndStopsIt) {
  int starts = 0;
  SetLogWriterStartHookForTesting([&] { ++starts; });
  SongSettings s;
  s.diagnosticLoggingEnabled = true;
  PublishPreferences(s);
  // Publishing the same record again finds the writer running, so the hook must not be called a
  // second time.
  PublishPreferences(s);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(IsLogWriterRunning());
  s.diagnosticLoggingEnabled = false;
  PublishPreferences(s);
  EXPECT_FALSE(IsLogWriterRunning());
  EXPECT_FALSE(IsDiagnosticLoggingEnabled());
}

// The throwing hook stands for a writer thread that can't be created. PublishPreferences must
// swallow the exception and still apply the rest. The snapshot equals s, whose logging switch is
// on, while IsDiagnosticLoggingEnabled() reports off.
TEST_F(PreferencesTest, WriterThatCannotStartLeavesLoggingOffButTheRecordPublished) {
  SetLogWriterStartHookForTesting([] { throw std::runtime_error("no thread"); });
  SongSettings s;
  s.diagnosticLoggingEnabled = true;
  s.monMixCurve = 0;
  s.uiLanguage = "ES";
  PublishPreferences(s);
  EXPECT_FALSE(IsDiagnosticLoggingEnabled());
  EXPECT_FALSE(IsLogWriterRunning());
  EXPECT_EQ(GetMonMixCurve(), 0);
  EXPECT_EQ(GetPreferencesSnapshot(), s);  // runtime values and snapshot agree
  SetLogWriterStartHookForTesting(nullptr);
  PublishPreferences(s);  // the next publish tries again
  EXPECT_TRUE(IsDiagnosticLoggingEnabled());
  EXPECT_TRUE(IsLogWriterRunning());
}

struct EarlyCase {
  const char* name;
  const char* content;  // null: no file
  bool wantAllowMultiple;
  bool wantSpanish;
};

// A file counts as a whole or not at all: a wrong type in one value also discards the other, valid
// one, so "ES" beside a bad flag is ignored. A missing key is no error and just keeps its default.
// The language match is case-sensitive.
TEST_F(PreferencesTest, EarlyReadTakesTwoValuesOrFallsBackToDefaults) {
  const EarlyCase cases[] = {
      {"no file", nullptr, true, false},
      {"spanish", R"({"uiLanguage":"ES"})", true, true},
      {"lower case es", R"({"uiLanguage":"es"})", true, false},
      {"single instance", R"({"allowMultipleAppInstances":false,"uiLanguage":"EN"})", false, false},
      {"wrong type", R"({"allowMultipleAppInstances":"no","uiLanguage":"ES"})", true, false},
      {"language wrong type", R"({"allowMultipleAppInstances":false,"uiLanguage":3})", true, false},
      {"array", R"([{"uiLanguage":"ES"}])", true, false},
      {"malformed", R"({"allowMultipleAppInstances":false,)", true, false},
      {"empty", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto primary = dir_.path() / "primary.json";
    // Keeps a row without content from finding the file of an earlier row.
    std::filesystem::remove(primary);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // read. Empty content still creates a file, unlike null.
    if (c.content) std::ofstream(primary) << c.content;
    EarlyStartupPreferences p = ReadEarlyStartupPreferencesFrom(primary, {});
    EXPECT_EQ(p.allowMultipleAppInstances, c.wantAllowMultiple);
    EXPECT_EQ(p.uiLanguageSpanish, c.wantSpanish);
  }
}

TEST_F(PreferencesTest, EarlyReadUsesTheApplicationFolderFileOnlyWhenNoPerUserFileExists) {
  auto primary = dir_.path() / "user.json";
  auto fallback = dir_.path() / "app.json";
  std::ofstream(fallback) << R"({"uiLanguage":"ES"})";
  EXPECT_TRUE(ReadEarlyStartupPreferencesFrom(primary, fallback).uiLanguageSpanish);
  // Once the first file exists it decides alone, although the second still says ES.
  std::ofstream(primary) << R"({"uiLanguage":"EN"})";
  EXPECT_FALSE(ReadEarlyStartupPreferencesFrom(primary, fallback).uiLanguageSpanish);
}

// Covers the overload without paths, which finds its file through LOCALAPPDATA; env_ points that
// at the temporary directory. The content is JSON in spite of the .xml name.
TEST_F(PreferencesTest, EarlyReadFindsThePerUserPreferencesFile) {
  std::filesystem::create_directories(dir_.path() / "Tarnwick");
  std::ofstream(dir_.path() / "Tarnwick" / "SettingsPreferences.xml")
      << R"({"allowMultipleAppInstances":false,"uiLanguage":"ES"})";
  EarlyStartupPreferences p = ReadEarlyStartupPreferences();
  EXPECT_FALSE(p.allowMultipleAppInstances);
  EXPECT_TRUE(p.uiLanguageSpanish);
}

}  // namespace
}  // namespace tw
