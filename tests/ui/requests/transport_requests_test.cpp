/*
 * Checks the requests for tempo, swing, time stretch, metronome and transport: what the page is
 * answered at once, and what the Song holds after rig.settle() has let the core run the command.
 * Replies are matched by the members a row lists, so extra members do not fail a test. The table
 * rows each use a new RequestRig, so that no setting or queued command carries over. The refusal
 * cases also check the command count, since a refused request must not leave a command behind.
 */
#include "ui/requests/transport_requests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "engine/metro.h"
#include "session/song/song.h"
#include "support/log_capture.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;

// One request with its expected answer and effect. The reply is given before the core runs, so it
// can differ from the final state, and applied checks that state separately.
struct TransportCase {
  const char* name;
  json request;
  json reply;  // members the "ack" holds; null: no "ack" at all
  std::function<bool(Song&)> applied;  // the session after the core ran the command
};

// Each row: what the page sends, what it is answered, and what the core made of the command.
TEST(TransportRequestsTest, EachRequestQueuesItsCommandAndEchoesWhatItSent) {
  // The tempo is echoed as sent, 5000, while the core limits it to 999. Swing and resolution are
  // limited before the reply: swing 1 gives 1/6 + 0.5, about 0.667, and 2 gives the same; a ratio
  // stays within 0.5 to 0.75, so 0.9 becomes 0.75 and 0.2 becomes 0.5; resolution ends at 2, even
  // for 1e30, which no int can hold.
  const TransportCase cases[] = {
      {"default tempo", {{"type", "tempo:set"}}, {{"ok", true}, {"bpm", 120.0}},
       [](Song& s) { return s.get_bpm() == 120.0; }},
      {"tempo clamped by the core", {{"type", "tempo:set"}, {"bpm", 5000}}, {{"ok", true}, {"bpm", 5000.0}},
       [](Song& s) { return s.get_bpm() == 999.0; }},
      {"swing 1", {{"type", "globalMidiSwing:set"}, {"swing", 1}},
       {{"ok", true}, {"ratio", static_cast<float>(1.0 / 6.0 + 0.5)}, {"resolution", 0}},
       [](Song& s) { return std::abs(s.get_global_midi_swing_ratio() - (1.0f / 6.0f + 0.5f)) < 1e-6; }},
      {"swing above 1", {{"type", "globalMidiSwing:set"}, {"swing", 2}},
       {{"ok", true}, {"ratio", static_cast<float>(1.0 / 6.0 + 0.5)}}, nullptr},
      {"ratio and resolution clamped", {{"type", "globalMidiSwing:set"}, {"ratio", 0.9}, {"resolution", 7}},
       {{"ok", true}, {"ratio", 0.75f}, {"resolution", 2}},
       [](Song& s) { return s.get_global_midi_swing_ratio() == 0.75f && s.get_global_midi_swing_resolution() == 2; }},
      {"ratio wins over swing", {{"type", "globalMidiSwing:set"}, {"ratio", 0.2}, {"swing", 1}},
       {{"ok", true}, {"ratio", 0.5f}}, nullptr},
      {"huge resolution saturates", {{"type", "globalMidiSwing:set"}, {"resolution", 1e30}},
       {{"ok", true}, {"resolution", 2}}, nullptr},
      {"time stretch on", {{"type", "globalTimeStretch:set"}, {"enabled", true}}, {{"ok", true}, {"enabled", true}},
       [](Song& s) { return s.globalTimeStretchEnabled.load(); }},
      {"time stretch needs a boolean", {{"type", "globalTimeStretch:set"}, {"enabled", 1}},
       {{"ok", false}, {"error", "invalidEnabled"}}, [](Song& s) { return !s.globalTimeStretchEnabled.load(); }},
      {"metronome off by default", {{"type", "metronome:setEnabled"}}, {{"ok", true}, {"enabled", false}},
       [](Song& s) { return s.metro->muted.load(); }},
      {"metronome volume", {{"type", "metronome:setVolume"}, {"volume", 0.25}}, {{"ok", true}, {"volume", 0.25f}},
       [](Song& s) { return s.metro->clickVolume.load() == 0.25f; }},
      {"route to PFL by default", {{"type", "metronome:setRoute"}}, {{"ok", true}, {"toPfl", true}},
       [](Song& s) { return s.metronomeToPfl.load(); }},
      {"full stop", {{"type", "transportFullStop"}}, {{"ok", true}, {"accepted", true}, {"applied", false}}, nullptr},
      {"toggle", {{"type", "transportToggle"}},
       {{"ok", true}, {"accepted", true}, {"applied", false}, {"operation", "toggle"}}, nullptr},
      {"tap", {{"type", "tempo:tap"}}, {{"ok", true}}, nullptr},
      {"reset", {{"type", "tempo:reset"}}, {{"ok", true}}, nullptr},
      {"panic answers nothing", {{"type", "midiPanic"}}, nullptr, nullptr},
      {"capture answers through the pump", {{"type", "bpmNote:captureBase"}}, nullptr, nullptr},
  };
  for (const TransportCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::RequestRig rig;
    const json reply = rig.reply(c.request);
    // A null row demands that there is no answer at all, which is different from an answer with
    // missing members.
    if (c.reply.is_null()) {
      EXPECT_TRUE(reply.is_null()) << reply.dump();
    } else {
      EXPECT_TRUE(test::HasMembers(reply, c.reply)) << reply.dump();
      // "uiBus" belongs to the refusals for a full bus, so a reply that got its command through
      // must not have it.
      EXPECT_FALSE(reply.contains("uiBus")) << reply.dump();
    }
    rig.settle();
    // Rows without a check still settle, so their command is run by the core as well.
    if (c.applied) {
      EXPECT_TRUE(c.applied(rig.core.song()));
    }
  }
}

TEST(TransportRequestsTest, TheCapturedBaseTempoIsAnsweredByThePump) {
  test::RequestRig rig;
  // The tempo is set and settled first, so that the core captures 97 and not the default.
  EXPECT_TRUE(rig.reply({{"type", "tempo:set"}, {"bpm", 97}}).contains("bpm"));
  rig.settle();
  // The request itself gets no reply, because only the core knows the tempo. The answer comes as
  // an "ack" during the next settle(), and the last one is read because tempo:set has left its own
  // before it.
  EXPECT_TRUE(rig.reply({{"type", "bpmNote:captureBase"}}).is_null());
  rig.settle();
  const auto acks = rig.view->MessagesOfType("ack");
  ASSERT_FALSE(acks.empty());
  EXPECT_TRUE(test::HasMembers(acks.back(), {{"op", "bpmNote:captureBase"}, {"ok", true}, {"baseBpm", 97.0}}))
      << acks.back().dump();
}

// The refusals: no Song (or no metronome), a full command bus, a stale page, and members of
// the wrong type.
TEST(TransportRequestsTest, RefusalsSayWhyAndQueueNothing) {
  struct Case {
    const char* name;
    json request;
    json reply;
  } withoutSong[] = {
      {"play", {{"type", "transportPlay"}}, {{"ok", false}, {"error", "songNotAvailable"}}},
      {"capture", {{"type", "bpmNote:captureBase"}}, {{"ok", false}, {"error", "songNotAvailable"}, {"baseBpm", nullptr}}},
      {"metronome", {{"type", "metronome:setVolume"}}, {{"ok", false}, {"error", "metronomeNotAvailable"}}},
      {"route", {{"type", "metronome:setRoute"}}, {{"ok", false}, {"error", "songNotAvailable"}}},
  };
  for (const Case& c : withoutSong) {
    SCOPED_TRACE(c.name);
    test::RequestRig rig;
    rig.hideSong();
    const json reply = rig.reply(c.request);
    EXPECT_TRUE(test::HasMembers(reply, c.reply)) << reply.dump();
    EXPECT_EQ(rig.core.queuedCommands(), 0u);
  }

  // Panic and capture answer nothing when they are queued, but a refusal still has to reach the
  // page. The ratio is written as 0.6f because the reply holds a float, and 0.6f widened to double
  // is not equal to 0.6.
  Case fullBus[] = {
      {"tempo", {{"type", "tempo:set"}, {"bpm", 80}}, {{"ok", false}, {"error", "queueUnavailableOrFull"}, {"bpm", 80.0}}},
      {"toggle", {{"type", "transportToggle"}},
       {{"ok", false}, {"error", "queueUnavailableOrFull"}, {"operation", "toggle"}}},
      {"panic", {{"type", "midiPanic"}}, {{"ok", false}, {"error", "queueUnavailableOrFull"}}},
      {"capture", {{"type", "bpmNote:captureBase"}},
       {{"ok", false}, {"error", "queueUnavailableOrFull"}, {"baseBpm", nullptr}}},
      {"swing", {{"type", "globalMidiSwing:set"}, {"ratio", 0.6}},
       {{"ok", false}, {"error", "queueUnavailableOrFull"}, {"ratio", 0.6f}, {"resolution", 0}}},
  };
  for (const Case& c : fullBus) {
    SCOPED_TRACE(c.name);
    test::RequestRig rig;
    const int filled = rig.fillCommandBus();
    const json reply = rig.reply(c.request);
    EXPECT_TRUE(test::HasMembers(reply, c.reply)) << reply.dump();
    EXPECT_TRUE(reply.contains("uiBus")) << reply.dump();
    // The bus holds exactly the fillers, so the refused request neither added a command nor pushed
    // one out.
    EXPECT_EQ(rig.core.queuedCommands(), static_cast<size_t>(filled));
    rig.drainCommandBus();
  }

  struct Mistyped {
    const char* name;
    json request;
  } mistyped[] = {
      {"bpm text", {{"type", "tempo:set"}, {"bpm", "fast"}}},
      {"volume null", {{"type", "metronome:setVolume"}, {"volume", nullptr}}},
      {"route number", {{"type", "metronome:setRoute"}, {"toPfl", 1}}},
      {"resolution text", {{"type", "globalMidiSwing:set"}, {"resolution", "2"}}},
  };
  for (const Mistyped& c : mistyped) {
    SCOPED_TRACE(c.name);
    test::RequestRig rig;
    const json reply = rig.reply(c.request);
    EXPECT_TRUE(test::HasMembers(reply, {{"op", c.request["type"]}, {"ok", false}, {"error", "invalidRequest"}}))
        << reply.dump();
    EXPECT_EQ(rig.core.queuedCommands(), 0u);
  }

  // A message from a document that is not the app's, or from another view, is not taken.
  test::RequestRig rig;
  // Each call gets one thing wrong: the first has the rig's own view but a foreign address, the
  // second the app's page address but another view. Either one alone has to be enough to drop the
  // message.
  HandleMainShellWebMessageReceived(rig.view, rig.view.get(), "https://elsewhere.example/", R"({"type":"tempo:set"})");
  test::FakeWebView other;
  HandleMainShellWebMessageReceived(rig.view, &other, test::FakeWebView::kEntryUri, R"({"type":"tempo:set"})");
  EXPECT_TRUE(rig.view->posted.empty());
  EXPECT_EQ(rig.core.queuedCommands(), 0u);
}

TEST(TransportRequestsTest, MetronomeStateComesFromTheCacheOrFromTheCore) {
  test::RequestRig rig;
  // Nothing is cached yet, so the request only queues a command for the core, and the state
  // arrives with the settle that follows.
  EXPECT_TRUE(rig.send({{"type", "getMetronomeState"}}).empty());
  rig.settle();
  auto states = rig.view->MessagesOfType("metronomeState");
  ASSERT_EQ(states.size(), 1u);
  rig.view->Clear();
  // Now the cache answers at once, without a command. The view was cleared before, so the state
  // counted here can't be the earlier one.
  const auto again = rig.send({{"type", "getMetronomeState"}});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["type"], "metronomeState");
  EXPECT_EQ(rig.core.queuedCommands(), 0u);

  // Neither cached nor queued: only logged, at verbose level.
  ClearCachedMetronomeState();
  test::LogCapture log;
  // Both conditions are needed to reach the log line: with a cached state the request would be
  // answered, and with room on the bus it would be queued.
  rig.fillCommandBus();
  EXPECT_TRUE(rig.send({{"type", "getMetronomeState"}}).empty());
  rig.drainCommandBus();
  EXPECT_NE(log.Finish().find("getMetronomeState dropped RequestMetronomeState"), std::string::npos);
}

TEST(TransportRequestsTest, ImportSoundCancelledChangesNothingAndAFailedImportSaysWhy) {
  test::RequestRig rig;
  EXPECT_TRUE(test::HasMembers(rig.reply({{"type", "metronome:importSound"}}), {{"ok", false}, {"cancelled", true}}));
  ASSERT_EQ(rig.dialogs.requests.size(), 1u);
  EXPECT_EQ(rig.dialogs.requests[0].title, "Import metronome sound");
  rig.dialogs.answers.push_back("/no/such/click.wav");
  // A file was chosen this time, so "cancelled" is false and the page can tell a failed import
  // from a closed dialog. Only the presence of an error text is checked, not its wording.
  const json failed = rig.reply({{"type", "metronome:importSound"}});
  EXPECT_TRUE(test::HasMembers(failed, {{"ok", false}, {"cancelled", false}})) << failed.dump();
  EXPECT_FALSE(failed.value("error", "").empty());
}

}  // namespace
}  // namespace tw
