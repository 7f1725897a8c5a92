/*
 * Sends the page's track requests (switches, arming, naming, undo, clear, fire and stop) and
 * checks the immediate reply apart from what the track holds later. A handler answers at once and
 * posts a command that waits in a queue until settle() lets the core run it, so a test can look at
 * the reply, the queue length and the final state separately. Single requests sit in tables passed
 * to expectAccepted and expectRefused of the fixture, while the PressRun table posts several
 * presses before one settle. Rows of a table share one session and run in order, so a later row
 * may build on the state an earlier one left.
 */
#include "ui/requests/track_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bus/ui_buses.h"
#include "core/history/session_history_action.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/requests/request_rig.h"
#include "ui/requests/track_request_fixture.h"

namespace tw::test {
namespace {

using nlohmann::json;

using TrackRequestsTest = TrackRequestFixture;

// Replies echo the track id in the form it was sent, while the state is looked up under the page's
// own id. So "0" and "T1" both reach t1, and kMidi sent as a number reaches t2, but the reply
// repeats what came in.
TEST_F(TrackRequestsTest, TogglesFlipTheFlagTheCoreLastApplied) {
  // Row order matters. The two mute rows expect true and then false because the second starts from
  // the first one's result. The three reverse rows of t1 chain likewise: false to true, true kept,
  // then true to false. A row with an empty undo label is one where the core records no undo step,
  // although the reply is still ok.
  const Accepted cases[] = {
      {{{"type", "toggleTrackMute"}, {"trackId", "t1"}}, {{"ok", true}, {"trackId", "t1"}, {"muted", true}},
       "Toggle Track Mute", "t1", "muted", true},
      {{{"type", "toggleTrackMute"}, {"trackId", "t1"}}, {{"ok", true}, {"trackId", "t1"}, {"muted", false}},
       "Toggle Track Mute", "t1", "muted", false},
      {{{"type", "toggleTrackSolo"}, {"trackId", kMidi}}, {{"ok", true}, {"trackId", kMidi}, {"solo", true}},
       "Toggle Track Solo", "t2", "solo", true},
      {{{"type", "toggleTrackPfl"}, {"trackId", "t3"}}, {{"ok", true}, {"trackId", "t3"}, {"pfl", true}},
       "Toggle Track PFL", "t3", "pfl", true},
      {{{"type", "toggleTrackPlayLock"}, {"trackId", "t1"}}, {{"ok", true}, {"trackId", "t1"}, {"playLock", true}},
       "Set Track Play Lock", "t1", "playLock", true},
      {{{"type", "toggleTrackAutoSpread"}, {"trackId", "0"}}, {{"ok", true}, {"trackId", "0"}, {"autoSpread", true}},
       "Set Track Auto Spread", "t1", "autoSpread", true},
      {{{"type", "toggleTrackContinuousOverdub"}, {"trackId", "T1"}},
       {{"ok", true}, {"trackId", "T1"}, {"continuousOverdub", true}}, "Set Track Continuous Overdub", "t1",
       "continuousOverdub", true},
      {{{"type", "toggleTrackRmStartWithMaster"}, {"trackId", "t3"}}, {{"ok", true}, {"trackId", "t3"}, {"enabled", true}},
       "Set RM Start With Master", "t3", "rmStartWithMaster", true},
      // The handler takes the record-monitor options on any track; the core keeps them for
      // record-monitor tracks only.
      {{{"type", "toggleTrackRmLinkStart"}, {"trackId", "t1"}}, {{"ok", true}, {"trackId", "t1"}, {"enabled", true}}, "",
       "t1", "rmLinkStart", false},
      {{{"type", "toggleTrackRmStartWithTransport"}, {"trackId", "t3"}},
       {{"ok", true}, {"trackId", "t3"}, {"enabled", true}}, "Set RM Start With Transport", "t3", "rmStartWithTransport",
       true},
      {{{"type", "toggleTrackRmLinkStart"}, {"trackId", "t3"}}, {{"ok", true}, {"trackId", "t3"}, {"enabled", true}},
       "Set RM Link Start", "t3", "rmLinkStart", true},
      {{{"type", "toggleTrackLayersRandomPanning"}, {"trackId", "t1"}},
       {{"ok", true}, {"trackId", "t1"}, {"layersRandomPanning", true}}, "Set Track Random Panning", "t1",
       "layersRandomPanning", true, [](TrackRequestFixture& f) { f.track(kAudio).layersRandomPanning = false; }},
      // A Return track is accepted here; the core leaves its layers' panning alone.
      {{{"type", "toggleTrackLayersRandomPanning"}, {"trackId", "t5"}},
       {{"ok", true}, {"trackId", "t5"}, {"layersRandomPanning", true}}, "", "t5", "layersRandomPanning", false,
       [](TrackRequestFixture& f) { f.track(kReturn).layersRandomPanning = false; }},
      // A number is not an explicit value: the request toggles.
      {{{"type", "toggleTrackReverse"}, {"trackId", "t1"}, {"reverse", 1}},
       {{"ok", true}, {"trackId", "t1"}, {"reverse", true}, {"applyToAllLayers", false}}, "Reverse Track Layers", "t1",
       "reverse", true},
      // An explicit value sets; the track already has it, so nothing changes.
      {{{"type", "toggleTrackReverse"}, {"trackId", "t1"}, {"reverse", true}},
       {{"ok", true}, {"trackId", "t1"}, {"reverse", true}, {"applyToAllLayers", false}}, "", "t1", "reverse", true},
      {{{"type", "toggleTrackReverse"}, {"trackId", "t1"}, {"applyToAllLayers", false}, {"applyUniformToLayers", true}},
       {{"ok", true}, {"trackId", "t1"}, {"reverse", false}, {"applyToAllLayers", true}}, "Set Track Reverse", "t1",
       "reverse", false},
  };
  // A single pass in table order; sorting or dropping rows would change the starting state of the
  // rows after them.
  for (const Accepted& c : cases) expectAccepted(c);
}

// One press as the page sends it, and the value its reply reports under `key` (none when null).
struct Press {
  // Kept whole, so rows can mix different requests, or the same request with and without an
  // explicit value.
  json request;
  // Null for replies that carry no flag, such as toggleGlobalContinuousOverdub; then just "ok" is
  // checked.
  const char* key = nullptr;
  // The value as it should stand after this press and the ones still waiting before it, not the
  // value the core last applied.
  json value = nullptr;
};

// `n` presses of one toggle whose first press leaves `first`.
std::vector<Press> Toggles(const json& request, const char* key, bool first, int n = 3) {
  std::vector<Press> presses;
  // Even presses leave `first` and odd ones its opposite. With first = true and n = 3 the replies
  // are true, false, true, so an odd n ends on `first`, which is why the rows below use that same
  // value for `after`.
  for (int i = 0; i < n; ++i) presses.push_back({request, key, i % 2 == 0 ? first : !first});
  return presses;
}

using Reader = std::function<json(TrackRequestFixture&)>;

// A switch of a track, as the core holds it.
template <auto Member>
Reader Flag(int id) {
  // The cast gives a JSON boolean even for a member such as armed, which is reset with the number
  // 0; a JSON number 1 would not compare equal to true. The track is looked up when the reader is
  // called, so the table can be built before the switches are reset.
  return [id](TrackRequestFixture& f) { return json(static_cast<bool>(f.track(id).*Member)); };
}

// Presses sent back to back before the core runs any of them; then the core runs them all.
struct PressRun {
  // Shown in the trace of a failing run, since all runs share the same checks.
  const char* what;
  std::vector<Press> presses;
  Reader state;  // what the presses act on, once the core ran them
  // Compared with the reader's result, so its shape has to match: one boolean for a single flag,
  // an array in the reader's order for two tracks.
  json after;
  std::vector<std::string> history;  // the undo steps they recorded, oldest first
  // Optional setup, run after the common reset and before the undo stack is cleared, so what it
  // changes leaves no step in the expected history.
  std::function<void(TrackRequestFixture&)> start = {};
};

// The default count matches that of Toggles: three presses that each change the flag record three
// steps. Rows where a press changes nothing, or where one press changes several tracks, pass their
// own count.
std::vector<std::string> Steps(const std::string& label, int n = 3) { return std::vector<std::string>(n, label); }

// A handler that worked from the flag the core last applied would answer true, true, true to three
// quick mute presses. The replies must alternate and the history must hold one step for each
// change, so both are checked, because the final flag alone would be true either way.
TEST_F(TrackRequestsTest, EveryPressCountsWhenThePressesComeBeforeTheCoreRuns) {
  // Builds a setup step that changes armBehavior and keeps the other preferences. The snapshot is
  // taken when the step runs, not when the table is built. With 1, arming a track disarms the
  // others; with 0 they stay armed.
  auto arming = [](int behavior) {
    return [behavior](TrackRequestFixture&) {
      SongSettings prefs = GetPreferencesSnapshot();
      prefs.armBehavior = behavior;
      PublishPreferences(prefs);
    };
  };
  // Requests used by several rows are named once. Mute goes to t1 and play lock to t2, so the row
  // that interleaves them shows that waiting presses are kept apart by track and by switch.
  const json mute = {{"type", "toggleTrackMute"}, {"trackId", "t1"}};
  const json solo = {{"type", "toggleTrackSolo"}, {"trackId", "t2"}};
  const json lock = {{"type", "toggleTrackPlayLock"}, {"trackId", "t2"}};
  const json reverse = {{"type", "toggleTrackReverse"}, {"trackId", "t1"}};
  // Arms t2, which leaves t1 free to be the armed track that the exclusive run has to disarm.
  const json arm = {{"type", "toggleTrackArm"}, {"trackId", "t2"}};
  const json next = {{"type", "selectNextTrack"}};
  // Each row lists name, presses, reader, expected state, expected history and optional setup. The
  // row that sets reverse between toggles goes true, true, false: the middle press changes
  // nothing, so three presses leave two steps. The selection row expects an empty history because
  // moving the selection records no undo step.
  const PressRun runs[] = {
      {"mute", Toggles(mute, "muted", true), Flag<&Track::muted>(kAudio), true, Steps("Toggle Track Mute")},
      {"solo", Toggles(solo, "solo", true), Flag<&Track::solo>(kMidi), true, Steps("Toggle Track Solo")},
      {"pfl", Toggles({{"type", "toggleTrackPfl"}, {"trackId", "t3"}}, "pfl", true), Flag<&Track::pfl>(kRecordMonitor),
       true, Steps("Toggle Track PFL")},
      {"play lock", Toggles({{"type", "toggleTrackPlayLock"}, {"trackId", "t1"}}, "playLock", true),
       Flag<&Track::playLock>(kAudio), true, Steps("Set Track Play Lock")},
      {"auto spread", Toggles({{"type", "toggleTrackAutoSpread"}, {"trackId", "t1"}}, "autoSpread", true),
       Flag<&Track::autoSpread>(kAudio), true, Steps("Set Track Auto Spread")},
      {"continuous overdub",
       Toggles({{"type", "toggleTrackContinuousOverdub"}, {"trackId", "t1"}}, "continuousOverdub", true),
       Flag<&Track::continuousOverdub>(kAudio), true, Steps("Set Track Continuous Overdub")},
      {"record-monitor start with master",
       Toggles({{"type", "toggleTrackRmStartWithMaster"}, {"trackId", "t3"}}, "enabled", true),
       Flag<&Track::rmStartWithMaster>(kRecordMonitor), true, Steps("Set RM Start With Master")},
      {"record-monitor start with transport",
       Toggles({{"type", "toggleTrackRmStartWithTransport"}, {"trackId", "t3"}}, "enabled", true),
       Flag<&Track::rmStartWithTransport>(kRecordMonitor), true, Steps("Set RM Start With Transport")},
      {"record-monitor link start", Toggles({{"type", "toggleTrackRmLinkStart"}, {"trackId", "t3"}}, "enabled", true),
       Flag<&Track::rmLinkStart>(kRecordMonitor), true, Steps("Set RM Link Start")},
      {"random panning (on at first)",
       Toggles({{"type", "toggleTrackLayersRandomPanning"}, {"trackId", "t1"}}, "layersRandomPanning", false),
       Flag<&Track::layersRandomPanning>(kAudio), false, Steps("Set Track Random Panning")},
      {"reverse", Toggles(reverse, "reverse", true), Flag<&Track::reverse>(kAudio), true, Steps("Reverse Track Layers")},
      {"reverse of every layer", Toggles({{"type", "toggleTrackReverse"}, {"trackId", "t1"}, {"applyUniformToLayers", true}},
                                         "reverse", true),
       Flag<&Track::reverse>(kAudio), true, Steps("Set Track Reverse")},
      // An explicit value sets, and the toggle after it goes on from that value.
      {"reverse set between toggles",
       {{reverse, "reverse", true},
        {{{"type", "toggleTrackReverse"}, {"trackId", "t1"}, {"reverse", true}}, "reverse", true},
        {reverse, "reverse", false}},
       Flag<&Track::reverse>(kAudio), false, Steps("Reverse Track Layers", 2)},
      {"arm", Toggles(arm, "armed", true), Flag<&Track::armed>(kMidi), true, Steps("Set Track Arm"), arming(0)},
      // The first press disarms t1; the third finds it disarmed by then and disarms nothing.
      {"exclusive arm",
       Toggles(arm, "armed", true),
       [](TrackRequestFixture& f) { return json::array({f.track(kAudio).is_armed(), f.track(kMidi).is_armed()}); },
       json::array({false, true}), Steps("Set Track Arm", 4),
       [arming](TrackRequestFixture& f) {
         // The preference has to be published before the first press, as it decides whether arming
         // t2 also disarms t1. The run then records four steps: arm t2, disarm t1, disarm t2, arm
         // t2.
         arming(1)(f);
         // Set on the track directly, without a request, so no arm command and no toggle are
         // waiting when the presses begin.
         f.track(kAudio).set_armed(true);
       }},
      {"continuous overdub of every track",
       {{{{"type", "toggleGlobalContinuousOverdub"}}}, {{{"type", "toggleGlobalContinuousOverdub"}}},
        {{{"type", "toggleGlobalContinuousOverdub"}}}},
       [](TrackRequestFixture& f) {
         // One request switches both tracks, so three presses record 3 x 2 = 6 steps. load() takes
         // plain values out of the atomics for the JSON array.
         return json::array({f.track(kAudio).continuousOverdub.load(), f.track(kMidi).continuousOverdub.load()});
       },
       json::array({true, true}), Steps("Set Track Continuous Overdub", 6)},
      {"two toggles on two tracks",
       {{mute, "muted", true}, {lock, "playLock", true}, {mute, "muted", false}, {lock, "playLock", false},
        {mute, "muted", true}},
       [](TrackRequestFixture& f) { return json::array({f.track(kAudio).muted.load(), f.track(kMidi).playLock.load()}); },
       json::array({true, false}),
       {"Toggle Track Mute", "Set Track Play Lock", "Toggle Track Mute", "Set Track Play Lock", "Toggle Track Mute"}},
      // The steps go on from the track the step before selects (the Returns are stepped over).
      {"selection steps",
       {{next, "selectedTrackId", "t2"}, {next, "selectedTrackId", "t3"}, {{{"type", "selectPrevTrack"}}, "selectedTrackId", "t2"}},
       [](TrackRequestFixture& f) { return json(f.track(kMidi).selected.load()); }, true, {},
       [](TrackRequestFixture& f) { f.send({{"type", "selectTrack"}, {"trackId", "t1"}}); }},
  };
  for (const PressRun& run : runs) {
    // Adds the run's name to the failures inside this loop pass.
    SCOPED_TRACE(run.what);
    // Each run starts with the switches off (random panning on) and nothing armed.
    for (int id : {kAudio, kMidi, kRecordMonitor}) {
      // The switches are written directly, not toggled by request, so the start does not depend on
      // how the run before ended. The selection is not reset here; the selection run picks t1 in
      // its own setup.
      Track& t = track(id);
      t.muted = false;
      t.solo = false;
      t.pfl = false;
      t.playLock = false;
      t.autoSpread = false;
      t.continuousOverdub = false;
      t.rmStartWithMaster = false;
      t.rmStartWithTransport = false;
      t.rmLinkStart = false;
      // Starts on, unlike the rest, so the first press of the random panning run reports false.
      t.layersRandomPanning = true;
      t.reverse = false;
      t.armed = 0;
    }
    // Calling an empty std::function throws, and most rows give no setup.
    if (run.start) run.start(*this);
    // Runs what the setup posted, such as the selectTrack request, before any press is sent.
    // Otherwise those commands would run together with the presses.
    settle(2);
    // Cleared after the settle, so steps of earlier runs and of the setup are gone and the
    // comparison below sees the presses' steps alone.
    rig.loop().history().undoStack().clear();
    // There must be no settle inside this loop: the test depends on the commands still waiting
    // while the next press is answered.
    for (const Press& press : run.presses) {
      const json reply = send(press.request);
      EXPECT_EQ(reply["ok"], true) << press.request.dump();
      if (press.key != nullptr) {
        // This is where pending presses show. The track itself still holds its old value, so the
        // second mute press can report false only if the first one was counted.
        EXPECT_EQ(reply[press.key], press.value) << press.request.dump();
      }
    }
    // Runs the waiting presses in the order they were posted; neither the state nor the history is
    // final before this.
    settle(2);
    // The reader looks at the track and not at a reply, so a reply that promised a value the core
    // never reached fails here.
    EXPECT_EQ(run.state(*this), run.after);
    std::vector<std::string> history;
    // Walks the stack from its oldest step to its newest, the order in which the rows list their
    // labels.
    for (const SessionHistoryAction& step : rig.loop().history().undoStack()) history.push_back(step.displayName(true));
    EXPECT_EQ(history, run.history);
  }
  // Preferences are shared by the whole process and the exclusive run left armBehavior at 1, so it
  // is put back to 0.
  arming(0)(*this);
}

// A session undo, a redo or a new session between presses: the core runs each in its turn, so the
// flag ends as the last press and the history say, and the new session's track owes nothing to
// the presses of the old one.
TEST(TogglePressesAmongSessionEditsTest, TheFlagEndsAsTheLastPressAndTheHistorySay) {
  // The preferences are published before the rig is built, so they are in force when its song is
  // constructed. Four fields matter here no further than that the session has a first track to
  // press.
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.initSongMode = 2;
  prefs.totalTracks = 2;
  prefs.totalScenes = 4;
  PublishPreferences(prefs);
  RequestRig rig;
  // The core as the program runs it: the new session stops it and starts it again.
  PublishRuntimeContext({&rig.core.song(), &rig.core.control(), nullptr, true, false});
  Song& song = rig.core.song();
  const json mute = {{"type", "toggleTrackMute"}, {"trackId", "t1"}};
  const json undo = {{"type", "sessionUndo"}};
  const json redo = {{"type", "sessionRedo"}};
  // The track list is read under structureMutex because a new session replaces the tracks. The
  // list is indexed afresh on each call, so after newProject this reads the new session's first
  // track and not an old one.
  auto muted = [&song] {
    std::lock_guard lock(song.structureMutex);
    return song.tracks[0]->muted.load();
  };
  // Called after a settle, when the core has finished with the commands that change the stack.
  auto history = [&rig] {
    std::vector<std::string> labels;
    for (const SessionHistoryAction& step : rig.core.loop().history().undoStack()) {
      labels.push_back(step.displayName(true));
    }
    return labels;
  };

  // The undo takes the first press back; the second press sets the flag again.
  EXPECT_EQ(rig.reply(mute)["muted"], true);
  // The flag goes false, true (press), false (undo), true (press). The undo takes the first step
  // off the stack and the second press adds one, so one step is left. A press fixed to "off" when
  // it was sent, because the first press was still waiting, would end the flag wrong.
  for (const json& request : {undo, mute}) rig.send(request);
  rig.settle();
  EXPECT_TRUE(muted());
  EXPECT_EQ(history(), Steps("Toggle Track Mute", 1));

  // Starts from muted with one step. The press gives false (2 steps), undo gives true (1), redo
  // gives false (2) and the last press gives true (3).
  for (const json& request : {mute, undo, redo, mute}) rig.send(request);
  rig.settle();
  EXPECT_TRUE(muted());
  EXPECT_EQ(history(), Steps("Toggle Track Mute", 3));

  // A press the new session drops, then one on the new session's first track.
  rig.send(mute);
  // Makes the session count as saved by matching the two revisions, just before newProject is
  // sent.
  song.savedRevision = song.editRevision.load();
  rig.send({{"type", "newProject"}});
  // The new session's track starts unmuted, so one press turns it on. If the press sent before
  // newProject also reached this track, two toggles would leave it off with two steps instead of
  // one.
  EXPECT_EQ(rig.reply(mute)["muted"], true);
  rig.settle();
  EXPECT_TRUE(muted());
  EXPECT_EQ(history(), Steps("Toggle Track Mute", 1));
  // This test has no fixture, so it clears its own changes to the process-wide preferences.
  ResetPreferencesForTesting();
}

// A refusal is decided in the handler, before anything is posted, and still reports the switch so
// that the page can show a value.
TEST_F(TrackRequestsTest, ToggleRefusalsPostNothing) {
  // A missing trackId comes back as an empty string, while null, 0.0 and 42 are echoed as sent.
  // 0.0 is refused although the integer 0 names t1. The MIDI row turns random panning on first, so
  // its reply of true shows that the current flag is read, not a fixed false. The trackIndex rows
  // show that "0" as text is an invalid request, while a number past the tracks is a track not
  // found.
  const Refused cases[] = {
      {{{"type", "toggleTrackMute"}}, {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", ""}, {"muted", false}}},
      {{{"type", "toggleTrackMute"}, {"trackId", nullptr}},
       {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", nullptr}, {"muted", false}}},
      {{{"type", "toggleTrackSolo"}, {"trackId", 0.0}},
       {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", 0.0}, {"solo", false}}},
      {{{"type", "toggleTrackPfl"}, {"trackId", "master"}},
       {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "master"}, {"pfl", false}}},
      {{{"type", "toggleTrackMute"}, {"trackId", "t4"}},
       {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "t4"}, {"muted", false}}},
      {{{"type", "toggleTrackMute"}, {"trackId", "t9"}},
       {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "t9"}, {"muted", false}}},
      {{{"type", "toggleTrackRmLinkStart"}, {"trackId", 42}},
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 42}, {"enabled", false}}},
      {{{"type", "toggleTrackLayersRandomPanning"}, {"trackId", "t2"}},
       {{"ok", false}, {"error", "notSupportedForMidiTrack"}, {"trackId", "t2"}, {"layersRandomPanning", true}},
       [](TrackRequestFixture& f) { f.track(kMidi).layersRandomPanning = true; }},
      {{{"type", "toggleTrackReverse"}, {"trackId", "master"}, {"applyToAllLayers", true}},
       {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "master"}, {"reverse", false}}},
      {{{"type", "toggleTrackRecordMonitor"}, {"trackId", "t3"}},
       {{"ok", false},
        {"error", "Record/Monitor is not toggleable anymore. Create an RM track instead."},
        {"trackId", "t3"}}},
      {{{"type", "toggleTrackArm"}, {"trackId", "t5"}},
       {{"ok", false}, {"error", "returnTrackCannotBeArmed"}, {"trackId", "t5"}}},
      // A "trackId" that names no track never falls back to "trackIndex".
      {{{"type", "toggleTrackArm"}, {"trackId", "t9"}, {"trackIndex", 0}},
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", "t9"}}},
      {{{"type", "toggleTrackArm"}, {"trackIndex", "0"}}, {{"ok", false}, {"error", "invalidRequest"}, {"trackId", ""}}},
      {{{"type", "toggleTrackArm"}, {"trackIndex", 3}}, {{"ok", false}, {"error", "trackNotFound"}, {"trackId", ""}}},
  };
  for (const Refused& c : cases) expectRefused(c);
}

// Covers how the target is found, how many commands an arm posts under both behaviours, and which
// pages hear of it.
TEST_F(TrackRequestsTest, ArmByIndexAndExclusiveArmDisarmsTheOthersInListOrder) {
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.armBehavior = 1;
  PublishPreferences(prefs);
  // Two other tracks are armed directly, so the queue is still empty when the request is sent and
  // the count below is the request's own.
  track(kAudio).set_armed(true);
  track(kRecordMonitor).set_armed(true);
  // A null trackId counts as not given, so trackIndex 1 picks t2; an unknown id such as "t9" would
  // be refused instead. The reply still echoes the null.
  EXPECT_EQ(send({{"type", "toggleTrackArm"}, {"trackId", nullptr}, {"trackIndex", 1}}),
            json({{"ok", true}, {"trackId", nullptr}, {"armed", true}}));
  EXPECT_EQ(rig.queuedCommands(), 6u);  // arm, refresh, then disarm and refresh of t1 and t3
  const auto messages = settle();
  EXPECT_TRUE(track(kMidi).is_armed());
  EXPECT_FALSE(track(kAudio).is_armed());
  EXPECT_FALSE(track(kRecordMonitor).is_armed());
  // The disarmed tracks must be republished too, or their pages would go on showing them as armed.
  for (const char* page : {"t1", "t2", "t3"}) EXPECT_FALSE(trackStates(messages, page).empty()) << page;
  // The last state sent is the one the page ends up showing, so earlier ones are not compared.
  EXPECT_EQ(trackStates(messages, "t2").back()["armed"], true);

  // Disarming posts only the target's command, also under the exclusive behaviour.
  track(kAudio).set_armed(true);
  // t2 is still armed from the first request, so this press disarms it. With no trackId in the
  // request the reply carries an empty one.
  EXPECT_EQ(send({{"type", "toggleTrackArm"}, {"trackIndex", 1}}), json({{"ok", true}, {"trackId", ""}, {"armed", false}}));
  // One command for the arm flag and one refresh, against six above, where two more tracks had to
  // follow.
  EXPECT_EQ(rig.queuedCommands(), 2u);
  settle();
  // t1 was armed again just before, and staying armed shows that exclusivity applies to arming and
  // not to disarming.
  EXPECT_TRUE(track(kAudio).is_armed());

  prefs.armBehavior = 0;
  PublishPreferences(prefs);
  // With behaviour 0, t3 is armed beside t1, and the queue again holds just the arm and its
  // refresh.
  EXPECT_EQ(send({{"type", "toggleTrackArm"}, {"trackId", "t3"}}), json({{"ok", true}, {"trackId", "t3"}, {"armed", true}}));
  EXPECT_EQ(rig.queuedCommands(), 2u);
  settle();
  EXPECT_TRUE(track(kAudio).is_armed());
  EXPECT_TRUE(track(kRecordMonitor).is_armed());
}

// These requests carry values, so the tables mostly check how odd input is brought into range and
// what the reply says about it.
TEST_F(TrackRequestsTest, NameRecordMonitorAndTrackActions) {
  // A blank name is kept as sent, not trimmed. Seconds lose their fraction and are held to at most
  // 3600, so 90.9 gives 90 and 1e20 gives 3600; text falls back to 120. The capture issue row
  // raises an issue first, since a mask of 0 would prove nothing on a track that never had one.
  const Accepted accepted[] = {
      {{{"type", "setTrackName"}, {"trackIndex", 0}, {"name", "  "}},
       {{"ok", true}, {"trackId", ""}, {"name", "  "}, {"accepted", true}, {"applied", false}, {"publishPending", true}},
       "Rename Track", "t1", "name", "  "},
      {{{"type", "setTrackRmMaxRecordSeconds"}, {"trackId", "t3"}, {"seconds", 90.9}},
       {{"ok", true}, {"trackId", "t3"}, {"seconds", 90}}, "Set RM Max Record Seconds", "t3", "rmMaxRecordSeconds", 90},
      {{{"type", "setTrackRmMaxRecordSeconds"}, {"trackId", "t3"}, {"seconds", 1e20}},
       {{"ok", true}, {"trackId", "t3"}, {"seconds", 3600}}, "Set RM Max Record Seconds", "t3", "rmMaxRecordSeconds",
       3600},
      // Not a record-monitor track: the core changes nothing and only republishes.
      {{{"type", "setTrackRmMaxRecordSeconds"}, {"trackId", "t1"}, {"seconds", "abc"}},
       {{"ok", true}, {"trackId", "t1"}, {"seconds", 120}}, "", "t1", "rmMaxRecordSeconds", 120},
      {{{"type", "clearTrackRmCaptureIssue"}, {"trackId", "t3"}}, {{"ok", true}, {"trackId", "t3"}}, "Clear RM Capture Issue",
       "t3", "rmCaptureIssueMask", 0, [](TrackRequestFixture& f) { f.track(kRecordMonitor).set_rm_capture_issue(3, 5); }},
      {{{"type", "trackUndo"}, {"trackId", "t1"}}, {{"ok", true}, {"trackId", "t1"}}, "", "t1", "canUndoLayer", false},
      {{{"type", "trackClear"}, {"trackId", "t2"}}, {{"ok", true}, {"trackId", "t2"}}, "Clear Track", "t2", "numLayers", 0,
       {}, false},
  };
  for (const Accepted& c : accepted) expectAccepted(c);

  // Without a name there is nothing to rename, so the reply is ok but not accepted even for
  // unknown t9; with a name the same id is an error. Seconds of 0 are reported as 1, the lower
  // limit. A reqId of 3.7 becomes 3 and -5 becomes 0, and a t0Ms that is no number is reported as
  // 0.0 with the request refused.
  const Refused refused[] = {
      {{{"type", "setTrackName"}, {"trackId", "t9"}},
       {{"ok", true}, {"trackId", "t9"}, {"name", ""}, {"accepted", false}, {"applied", false}, {"publishPending", false}}},
      {{{"type", "setTrackName"}, {"trackId", "t9"}, {"name", "X"}},
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", "t9"}, {"name", "X"}, {"accepted", false}, {"applied", false},
        {"publishPending", false}}},
      {{{"type", "setTrackName"}, {"trackId", "t1"}, {"name", 5}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", "t1"}, {"name", ""}, {"accepted", false},
        {"applied", false}, {"publishPending", false}}},
      {{{"type", "setTrackRmMaxRecordSeconds"}, {"trackIndex", 2}, {"seconds", 0}},
       {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", ""}, {"seconds", 1}}},
      {{{"type", "clearTrackRmCaptureIssue"}, {"trackId", "master"}},
       {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "master"}}},
      {{{"type", "fireTrack"}, {"trackId", "master"}, {"reqId", 3.7}, {"t0Ms", 1234.5}},
       {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "master"}, {"reqId", 3}, {"t0Ms", 1234.5}}},
      {{{"type", "fireTrack"}, {"trackId", "t1"}, {"reqId", -5}, {"t0Ms", "now"}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", "t1"}, {"reqId", 0}, {"t0Ms", 0.0}}},
      {{{"type", "stopTrack"}, {"trackId", 77}}, {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 77}}},
  };
  for (const Refused& c : refused) expectRefused(c);

  // A fire is taken with the page's numbers back and no republish of its own.
  EXPECT_EQ(send({{"type", "fireTrack"}, {"trackId", "t1"}, {"reqId", 1e30}}),
            json({{"ok", true}, {"trackId", "t1"}, {"reqId", UINT64_MAX}, {"t0Ms", 0.0}}));
  // Just the fire command. The reqId of 1e30 is past the 64-bit range and is held at UINT64_MAX.
  EXPECT_EQ(rig.queuedCommands(), 1u);
  EXPECT_EQ(send({{"type", "stopTrack"}, {"trackId", "t1"}}), json({{"ok", true}, {"trackId", "t1"}}));
  // The queue has not been settled since the fire, so the total of 2 means that stopTrack added a
  // single command.
  EXPECT_EQ(rig.queuedCommands(), 2u);
}

// Goes through three conditions in turn: a full queue, a queue with room again, and no song at
// all.
TEST_F(TrackRequestsTest, FullRingNoSongAndGlobalOverdub) {
  // With the command ring full every member answers with the unchanged state and the counters.
  CoreCommand filler(cmd::RequestTrackState{-1});
  while (TryPostCoreCommand(filler)) filler = CoreCommand(cmd::RequestTrackState{-1});
  // Taken after the queue is filled and before any request, to show later that the refused
  // requests changed nothing.
  const SessionMark before = mark();
  // Read after the filling loop, whose last post failed, so that failure is not mistaken for one
  // caused by the requests.
  const uint64_t dropped = CoreCommandQueueDroppedCount();
  json reply = send({{"type", "toggleTrackMute"}, {"trackId", "t1"}});
  EXPECT_EQ(reply["error"], "queueUnavailableOrFull");
  EXPECT_EQ(reply["muted"], false);
  // One more than the baseline: a toggle that cannot be posted is tried once, not repeated.
  EXPECT_EQ(reply["uiBus"]["cmdDropped"], dropped + 1);
  reply = send({{"type", "toggleTrackReverse"}, {"trackId", "t1"}, {"applyUniformToLayers", true}});
  // The reply's own uiBus goes into the expected object because its counters vary, so the
  // comparison is about the other members. "reverse" is the track's unchanged state, while
  // applyToAllLayers repeats what was asked.
  EXPECT_EQ(reply, json({{"ok", false}, {"error", "queueUnavailableOrFull"}, {"trackId", "t1"}, {"reverse", false},
                         {"applyToAllLayers", true}, {"uiBus", reply["uiBus"]}}));
  EXPECT_EQ(send({{"type", "toggleGlobalContinuousOverdub"}})["error"], "queueUnavailableOrFull");
  EXPECT_EQ(send({{"type", "setTrackName"}, {"trackId", "t1"}, {"name", "N"}})["accepted"], false);
  // Empties the filler out of the queue; without this the request below would be refused as well.
  DrainCoreCommandQueue(false);
  settle();
  // None of the refused requests left an edit behind that runs once there is room.
  EXPECT_EQ(mark(), before);

  EXPECT_EQ(send({{"type", "toggleGlobalContinuousOverdub"}}), json({{"ok", true}}));
  settle();
  // One request without a track id switches both the audio and the MIDI track on.
  EXPECT_TRUE(track(kAudio).continuousOverdub);
  EXPECT_TRUE(track(kMidi).continuousOverdub);

  // An empty context takes the song away from the handlers. It comes last because the checks above
  // need one.
  PublishRuntimeContext({});
  EXPECT_EQ(send({{"type", "toggleTrackSolo"}, {"trackId", 0}}),
            json({{"ok", false}, {"error", "songNotAvailable"}, {"trackId", 0}, {"solo", false}}));
  EXPECT_EQ(send({{"type", "toggleGlobalContinuousOverdub"}}), json({{"ok", false}, {"error", "songNotAvailable"}}));
  // This request is refused whatever the track, and still answers when there is no song and no
  // trackId.
  EXPECT_EQ(send({{"type", "toggleTrackRecordMonitor"}})["trackId"], "");
  EXPECT_EQ(rig.queuedCommands(), 0u);
}

}  // namespace
}  // namespace tw::test
