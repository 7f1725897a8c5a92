/*
 * Sends JSON requests about preferences, plug-in folders, zoom and layout through a RequestRig and
 * compares what comes back with what was kept. Three places are checked against each other: the
 * reply, the snapshot from GetPreferencesSnapshot and the settings file as SavedFile reads it.
 * Stored values are there as soon as the reply is, while changes to the running core need the rig
 * to settle and its scheduler to run first. Tables drive the larger tests, and where the cases
 * share one rig their order matters.
 */
#include "ui/requests/preferences_requests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "session/song/song.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;

// A missing file gives a null value and malformed text a discarded one, because parse is told not
// to throw. Neither is an object, so is_object() tells a usable settings file from both.
json SavedFile(Song& song) {
  std::ifstream in(ResolveSettingsFilePath(song.settingsPreferencesFile));
  return in ? json::parse(in, nullptr, false) : json();
}

// The members leave out "type", which the loop adds, and the predicate sees the whole snapshot, so
// it can also check values the request never sent.
struct PreferenceCase {
  const char* name;
  json members;
  std::function<bool(const SongSettings&)> stored;
};

// Each member under its own rule; the copy the request stored is also what the file holds.
TEST(PreferencesRequestsTest, EachMemberIsStoredUnderItsRule) {
  const PreferenceCase cases[] = {
      {"empty request in EMPTY mode", json::object(),
       [](const SongSettings& s) {
         return s.armBehavior == 0 && s.pluginDirectories.empty() && !s.preferVst3OverVst2 && s.totalTracks == 0 &&
                s.totalScenes == 3 && s.uiZoomPercent == 100 && s.metronomeSoundId == "ORIGINAL";
       }},
      {"zoom below the range", {{"uiZoomPercent", 20}}, [](const SongSettings& s) { return s.uiZoomPercent == 50; }},
      {"threshold above the ceiling", {{"masterSoftLimiterThreshold", 0.98}, {"masterSoftLimiterCeiling", 0.5}},
       [](const SongSettings& s) {
         // The threshold wins over the ceiling: 0.98 is kept and the requested ceiling of 0.5 is
         // lifted to 0.981, just above it.
         return s.masterSoftLimiterThreshold == 0.98f && s.masterSoftLimiterCeiling == 0.981f;
       }},
      {"threshold beyond the range", {{"masterSoftLimiterThreshold", 1.5}},
       [](const SongSettings& s) {
         // At the top of the range there is no room for that gap: 1.5 is cut to 0.9999 and the
         // ceiling ends on the same number.
         return s.masterSoftLimiterThreshold == 0.9999f && s.masterSoftLimiterCeiling == 0.9999f;
       }},
      {"fades limited by the new maximum", {{"layerFadeMsMax", 50}, {"layerFadeInMs", 80}},
       [](const SongSettings& s) { return s.layerFadeMsMax == 50.0 && s.layerFadeInMs == 50.0; }},
      {"swing ratio", {{"defaultGlobalMidiSwingRatio", 0.9}},
       [](const SongSettings& s) { return s.defaultGlobalMidiSwingRatio == 0.75f; }},
      {"video choices", {{"videoCaptureBitrateMbps", 24}, {"videoCaptureAudioKbps", 320}, {"videoCaptureFps", 59}},
       [](const SongSettings& s) {
         // Unaccepted numbers are replaced without refusing the request: 24 becomes 16, 320
         // becomes 192 and 59 becomes 30.
         return s.videoCaptureBitrateMbps == 16 && s.videoCaptureAudioKbps == 192 && s.videoCaptureFps == 30;
       }},
      {"BPM note and monitor curve", {{"bpmNoteChannel", 16}, {"bpmNoteMode", 3}, {"monMixCurve", -1}},
       [](const SongSettings& s) { return s.bpmNoteChannel == -1 && s.bpmNoteMode == 0 && s.monMixCurve == 1; }},
      {"arm behaviour in any case", {{"armBehavior", "exclusive"}}, [](const SongSettings& s) { return s.armBehavior == 1; }},
      {"older arm booleans", {{"exclusiveArm", false}, {"armOnTrackSelection", true}},
       [](const SongSettings& s) { return s.armBehavior == 2; }},
      {"custom counts limited to 64, audio first",
       {{"initSongMode", "CUSTOM"}, {"customAudioTrackCount", 40}, {"customMidiTrackCount", 40}, {"customRmTrackCount", 5}},
       [](const SongSettings& s) {
         // Audio takes 40 of the 64 places, MIDI gets the 24 left of its 40, and nothing remains
         // for the 5 rm tracks.
         return s.initSongMode == 2 && s.customAudioTrackCount == 40 && s.customMidiTrackCount == 24 &&
                s.customRmTrackCount == 0 && s.totalTracks == 64;
       }},
      {"custom track types", {{"initSongMode", "CUSTOM"}, {"customTrackTypes", {1, 1, 2, 7, "x"}}},
       [](const SongSettings& s) {
         // The type list sets the counts: 7 is lowered to 2 and "x" becomes 0, giving one 0, two
         // 1s and two 2s, five tracks in total.
         return s.customTrackTypes == std::vector<int>{1, 1, 2, 2, 0} && s.customAudioTrackCount == 1 &&
                s.customMidiTrackCount == 2 && s.customRmTrackCount == 2 && s.totalTracks == 5;
       }},
      {"template mode keeps the path", {{"initSongMode", "LOAD"}, {"templatePath", "/t/a.twp"}},
       [](const SongSettings& s) { return s.initSongMode == 1 && s.default_song_path == "/t/a.twp"; }},
      {"colours filled to four", {{"qModeColors", {"#111111", 5, ""}}},
       [](const SongSettings& s) {
         // The first colour stays; the number, the empty string and the missing fourth entry give
         // way to fixed colours. The next case differs because four strings are taken as they are,
         // even an empty one.
         return s.qModeColors == std::vector<std::string>{"#111111", "#22C55E", "#3B82F6", "#E879F9"};
       }},
      {"four colours keep an empty one", {{"qModeColors", {"#1", "", "#3", "#4"}}},
       [](const SongSettings& s) { return s.qModeColors == std::vector<std::string>{"#1", "", "#3", "#4"}; }},
      {"three reverse flags change nothing", {{"reverseSyncModeByQMode", {1, 1, 1}}},
       [](const SongSettings& s) { return s.reverseSyncModeByQMode == std::array<int, 4>{0, 1, 1, 0}; }},
      {"routing entries without a name are dropped",
       {{"midiInputRouting", {{{"name", ""}, {"track", true}}, {{"name", "Keys"}, {"track", true}}, 7}}},
       [](const SongSettings& s) {
         return s.midiInputRouting.size() == 1 && s.midiInputRouting[0].name == "Keys" && s.midiInputRouting[0].track;
       }},
      {"unknown theme and language", {{"uiTheme", "NEON"}, {"uiLanguage", "FR"}, {"cellControls", "DUAL"}},
       [](const SongSettings& s) { return s.uiTheme == "CLASSIC_DARK" && s.uiLanguage == "EN" && s.cellControls == "DUAL"; }},
      {"missing user click falls back", {{"metronomeSoundId", "USER"}, {"metronomeUserSampleName", "clap"}},
       [](const SongSettings& s) { return s.metronomeSoundId == "ORIGINAL" && s.metronomeUserSampleName.empty(); }},
  };
  for (const PreferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Some predicates rely on values their request did not set, so each case gets its own rig
    // instead of following on from the last.
    test::RequestRig rig;
    json request = c.members;
    request["type"] = "setPreferences";
    const json reply = rig.reply(request);
    // The reply reports the runtime change as still pending, yet the snapshot and the file are
    // read below without settling: both must be written before the reply is sent.
    EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true}}))
        << reply.dump();
    const SongSettings stored = GetPreferencesSnapshot();
    EXPECT_TRUE(c.stored(stored));
    const json file = SavedFile(rig.core.song());
    // Calling value() on a null JSON throws, so a missing file has to end the test here.
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file.value("uiZoomPercent", 0), stored.uiZoomPercent);
    // The fallback of -1 makes an absent member fail, where 0 could pass for a real scene count.
    EXPECT_EQ(file.value("totalScenes", -1), stored.totalScenes);
  }
}

// A plug-in folder is where code is loaded from: the page may keep, reorder and drop stored
// folders, but adds only one the performer chose in the folder dialog.
TEST(PreferencesRequestsTest, PluginFoldersAreAddedOnlyThroughTheFolderDialog) {
  test::RequestRig rig;
  for (const char* folder : {"/a", "/b"}) {
    // The answer has to be waiting before the browse request opens the dialog; RunDue then
    // finishes what was scheduled before the next folder is chosen.
    rig.dialogs.answers.push_back(folder);
    rig.send({{"type", "pluginDirectories:browse"}});
    rig.scheduler.RunDue();
  }
  // These cases share one rig, so each starts from the list the previous one stored. "/a" is
  // dropped by the third and accepted again by the fourth because it was once chosen in the
  // dialog, whereas "/c" never was.
  struct Case {
    const char* name;
    json folders;
    std::vector<std::string> stored;
  } cases[] = {
      {"chosen folders kept in order, the rest dropped", {"/b", 3, "/a", "/c"}, {"/b", "/a"}},
      {"stored folders reordered", {"/a", "/b"}, {"/a", "/b"}},
      {"a stored folder dropped", {"/b"}, {"/b"}},
      {"a chosen folder taken again later", {"/b", "/a"}, {"/b", "/a"}},
      {"not a list", "/c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = rig.reply({{"type", "setPreferences"}, {"pluginDirectories", c.folders}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(GetPreferencesSnapshot().pluginDirectories, c.stored);
    // An empty list must be written as an empty array; a missing member would read as null and not
    // match.
    EXPECT_EQ(SavedFile(rig.core.song())["pluginDirectories"], json(c.stored));
  }
  // The published preferences are not held by the rig, so the defaults are put back for whatever
  // runs next.
  PublishPreferences(SongSettings{});
}

TEST(PreferencesRequestsTest, RuntimeValuesReachTheCoreAndTheZoomTheView) {
  test::RequestRig rig;
  rig.reply({{"type", "setPreferences"},
             {"uiZoomPercent", 350},
             {"bpmNoteChannel", 3},
             {"pflMutesTrack", true},
             {"audioMidi", {{"host", "JACK Audio Connection Kit"}, {"sampleRate", 48000}, {"enabledInputMonoPairs", {1, 0}}}}});
  // 350 is limited to 200 percent, a factor of 2.0, and the view has it before anything is
  // settled.
  EXPECT_EQ(rig.view->Zoom(), 2.0);
  rig.settle();
  rig.scheduler.RunDue();
  EXPECT_EQ(rig.core.song().bpmNoteChannel.load(), 3);
  EXPECT_TRUE(rig.core.song().pflMutesTrack);
  const json file = SavedFile(rig.core.song());
  ASSERT_TRUE(file.contains("audioMidi")) << file.dump();
  // The file uses other member names than the request, and the input pairs sent as 1, 0 are saved
  // in ascending order.
  EXPECT_EQ(file["audioMidi"].value("AudioSampleRate", 0.0), 48000.0);
  EXPECT_EQ(file["audioMidi"]["enabledInputMonoPairs"], json({0, 1}));
}

TEST(PreferencesRequestsTest, RefusalsChangeNothing) {
  test::RequestRig rig;
  const SongSettings before = GetPreferencesSnapshot();
  // A valid zoom travels with the wrongly typed member, so an unchanged snapshot shows that the
  // request is refused as a whole.
  const json wrongType = rig.reply({{"type", "setPreferences"}, {"metronomeOn", "yes"}, {"uiZoomPercent", 150}});
  EXPECT_EQ(wrongType["ok"], false);
  EXPECT_EQ(wrongType["error"], "invalidPreferences");
  EXPECT_EQ(GetPreferencesSnapshot(), before);
  EXPECT_EQ(rig.core.queuedCommands(), 0u);

  // With no room on the command bus the runtime step fails, and the new zoom must then be neither
  // published nor saved.
  rig.fillCommandBus();
  const json full = rig.reply({{"type", "setPreferences"}, {"uiZoomPercent", 150}});
  EXPECT_TRUE(test::HasMembers(full, {{"ok", false}, {"error", "queueUnavailableOrFull"}, {"failedStep", "ApplyPreferencesRuntime"}}));
  EXPECT_TRUE(full.contains("uiBus"));
  rig.drainCommandBus();
  EXPECT_EQ(GetPreferencesSnapshot(), before);
  // No request has succeeded on this rig yet, so there must be no settings file at all.
  EXPECT_FALSE(SavedFile(rig.core.song()).is_object());

  // Without a Song the preferences are published all the same, and nothing is saved.
  rig.hideSong();
  EXPECT_EQ(rig.reply({{"type", "setPreferences"}, {"uiZoomPercent", 150}})["ok"], true);
  EXPECT_EQ(GetPreferencesSnapshot().uiZoomPercent, 150);
}

TEST(PreferencesRequestsTest, GetPreferencesAnswersOnceRestoresAreQuiet) {
  test::RequestRig rig;
  EXPECT_EQ(rig.send({{"type", "getPreferences"}}).at(0)["type"], "preferencesState");
  rig.setPendingPluginRestores(1);
  // While a plug-in restore is pending the request gets no immediate answer; it is held, not
  // refused.
  EXPECT_TRUE(rig.send({{"type", "getPreferences"}}).empty());
  rig.core.core().pendingPluginLoadCount.store(0);
  rig.scheduler.AdvanceMs(400);
  // One message is the first answer and the other the held one, so the delayed request is answered
  // exactly once.
  EXPECT_EQ(rig.view->MessagesOfType("preferencesState").size(), 2u);
}

TEST(PreferencesRequestsTest, ZoomPreviewAndLayoutWidth) {
  test::RequestRig rig;
  struct {
    json request;
    // Expected factor after limiting: 30 percent gives 0.5 and 250 gives 2.0. Without a member the
    // view goes to 1.0 instead of staying at the previous 2.0.
    double zoom;
  } previews[] = {{{{"uiZoomPercent", 30}}, 0.5}, {{{"uiZoomPercent", 250}}, 2.0}, {json::object(), 1.0}};
  for (auto& p : previews) {
    p.request["type"] = "previewUiZoom";
    EXPECT_TRUE(rig.send(p.request).empty());
    EXPECT_EQ(rig.view->Zoom(), p.zoom) << p.request.dump();
  }
  // Previews move the view alone; the stored percentage stays as it was.
  EXPECT_EQ(GetPreferencesSnapshot().uiZoomPercent, 100);

  struct {
    json request;
    int width;
    // Order matters here: 900 is limited to 670 and saved once, the same request again finds 670
    // already held and saves nothing, and an empty request just reports the current width.
    bool persisted;
  } layouts[] = {{{{"masterInspectorWidth", 100}}, 140, false},
                 {{{"masterInspectorWidth", 900}}, 670, true},
                 {{{"masterInspectorWidth", 900}}, 670, false},
                 {json::object(), 670, false}};
  for (auto& l : layouts) {
    l.request["type"] = "setUiLayoutState";
    const json reply = rig.reply(l.request);
    EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"masterInspectorWidth", l.width}, {"persisted", l.persisted}}))
        << reply.dump();
  }
  EXPECT_EQ(SavedFile(rig.core.song()).value("masterInspectorWidth", 0), 670);
  // A width of the wrong type gets no reply at all, unlike setPreferences, which answers with an
  // error.
  EXPECT_TRUE(rig.send({{"type", "setUiLayoutState"}, {"masterInspectorWidth", "wide"}}).empty());
}

}  // namespace
}  // namespace tw
