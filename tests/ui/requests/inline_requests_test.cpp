/*
 * Calls the inline request handlers directly with JSON and checks both places their effect can
 * show: the messages posted to a fake view and the commands queued on the bus. A valid request
 * becomes a typed command carrying resolved ids, while a refused one must queue nothing. The table
 * tests therefore drain the bus once at the end and compare the number of commands with the number
 * of accepted rows. Replies are read after each request, because reading one also empties the view
 * for the next. Nothing here applies the commands; they are only inspected.
 */
#include "ui/requests/inline_history_requests.h"

#include <gtest/gtest.h>

#include <vector>

#include "bus/ui_buses.h"
#include "session/tracks/track.h"
#include "support/fake_ui_scheduler.h"
#include "support/fake_web_view.h"
#include "support/small_song.h"

namespace tw {
namespace {

using nlohmann::json;

// The inline requests against a Song of three tracks (the third a return track) and a live
// command bus whose commands the test drains.
class InlineRequestsTest : public ::testing::Test {
 protected:
  // The ids 4, 5 and 6 differ from the tracks' positions, so a handler that confuses the two is
  // caught: "t1" must resolve to 4 and "t2" to 5.
  InlineRequestsTest() : song_(2, {4, 5, 6}), scheduler_(song_.get()) {
    CreateUiBuses();
    song_->tracks[2]->type = 3;
  }
  ~InlineRequestsTest() override { DestroyUiBuses(); }

  // Empties the bus in queue order, so a second call returns only what was posted since the first.
  // Without a bus the result is empty.
  std::vector<CoreCommand> Drain() {
    std::vector<CoreCommand> out;
    auto bus = AcquireCoreCommandBus();
    CoreCommand c;
    while (bus && bus->tryPop(c)) out.push_back(c);
    return out;
  }
  // Expects exactly one message since the view was last cleared. The sequence stamp is removed so
  // that callers can compare the whole reply for equality.
  json Reply() {
    EXPECT_EQ(view_.posted.size(), 1u);
    json r = view_.posted.empty() ? json() : view_.Message(0);
    r.erase("uiStateSeq");
    view_.Clear();
    return r;
  }

  // Declaration order matters: the scheduler is constructed from song_.get(), so the song has to
  // be initialised before it.
  test::SmallSong song_;
  test::FakeUiScheduler scheduler_;
  test::FakeWebView view_;
};

TEST_F(InlineRequestsTest, GestureBracketsPostNonZeroIdsAndNeverReply) {
  HandleUndoGestureRequest("undoGestureBegin", json{{"gestureId", 9}});
  HandleUndoGestureRequest("undoGestureEnd", json{{"gestureId", 9}});
  // Zero, a string, a negative number and a missing id must each be dropped silently, which leaves
  // the drained count at the two valid brackets.
  for (const json& bad : {json{{"gestureId", 0}}, json{{"gestureId", "9"}}, json{{"gestureId", -1}}, json::object()}) {
    HandleUndoGestureRequest("undoGestureBegin", bad);
  }
  const auto commands = Drain();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].getIf<cmd::UndoGestureBegin>()->gestureId, 9u);
  EXPECT_EQ(commands[1].getIf<cmd::UndoGestureEnd>()->gestureId, 9u);
  EXPECT_TRUE(view_.posted.empty());
}

TEST_F(InlineRequestsTest, HistoryJumpValidation) {
  // Each row patches this valid request. The step count is accepted from 1 to 128; 0 and 129 are
  // reported as a bad count, whereas -1 and 2.0 fail earlier as malformed. "redo" may be absent,
  // meaning undo, but must be a boolean when present.
  const json base = {{"steps", 3}, {"revision", 7}, {"sessionGeneration", 11}};
  struct Case {
    json patch;
    json reply;
  } cases[] = {
      {json::object(), {{"ok", true}}},
      {{{"steps", 128}}, {{"ok", true}}},
      {{{"steps", 129}}, {{"ok", false}, {"error", "invalidStepCount"}}},
      {{{"steps", 0}}, {{"ok", false}, {"error", "invalidStepCount"}}},
      {{{"steps", -1}}, {{"ok", false}, {"error", "invalidHistoryRequest"}}},
      {{{"steps", 2.0}}, {{"ok", false}, {"error", "invalidHistoryRequest"}}},
      {{{"revision", nullptr}}, {{"ok", false}, {"error", "invalidHistoryRequest"}}},
      {{{"redo", 1}}, {{"ok", false}, {"error", "invalidDirection"}}},
      {{{"redo", true}}, {{"ok", true}}},
  };
  for (const auto& c : cases) {
    json request = base;
    // update() stores a null as a value instead of removing the member, so the "revision" row
    // tests a member that is present but null.
    request.update(c.patch);
    HandleSessionHistoryJumpRequest(&view_, request);
    json expected = c.reply;
    expected["type"] = "ack";
    expected["op"] = "sessionHistoryJump";
    EXPECT_EQ(Reply(), expected) << c.patch.dump();
  }
  // Three rows are accepted: the unpatched request, 128 steps and redo. The last command therefore
  // comes from the redo row and still carries the base's 3 steps.
  const auto commands = Drain();
  ASSERT_EQ(commands.size(), 3u);
  const auto* last = commands[2].getIf<cmd::SessionHistoryJump>();
  EXPECT_TRUE(last->redo);
  EXPECT_EQ(last->steps, 3);
  EXPECT_EQ(last->revision, 7u);
  EXPECT_EQ(last->sessionGeneration, 11u);
  EXPECT_FALSE(commands[0].getIf<cmd::SessionHistoryJump>()->redo);
}

TEST_F(InlineRequestsTest, ReverseModeNeedsAnExistingTrackAndModeZeroOrOne) {
  struct Case {
    json trackId;
    json mode;
    bool ok;
  } cases[] = {{"t2", 1, true}, {4, 0, true}, {"t2", 2, false}, {"t2", 1.0, false},
               {"master", 1, false}, {99, 1, false}, {"t2", "1", false}};
  // A track may be named by its page id or by its number, and a successful reply echoes whichever
  // form was sent. The mode must be an integer, so 1.0 is refused although it equals 1.
  for (const auto& c : cases) {
    HandleTrackSetReverseModeRequest(&view_, json{{"trackId", c.trackId}, {"mode", c.mode}});
    const json reply = Reply();
    EXPECT_EQ(reply["ok"], c.ok) << c.trackId << c.mode;
    if (c.ok) {
      EXPECT_EQ(reply["trackId"], c.trackId);
      EXPECT_EQ(reply["mode"], c.mode);
      EXPECT_EQ(reply["error"], "");
    } else {
      EXPECT_EQ(reply["error"], "invalidTrackOrMode");
    }
  }
  const auto commands = Drain();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].getIf<cmd::TrackSetReverseSyncMode>()->trackId, 5);
}

TEST_F(InlineRequestsTest, ClipPoolDestinationRules) {
  // Only the first row is valid; the others each spoil one thing. "t3" is the return track, g + 1
  // is another session's generation, and "sc0" names no scene because scene ids count from 1.
  const uint64_t g = song_->projectSessionGeneration;
  struct Case {
    json request;
    bool posted;
  } cases[] = {
      {{{"clipId", 3}, {"targetTrackId", "t1"}, {"targetSceneId", "sc2"}, {"sessionGeneration", g}}, true},
      {{{"clipId", 3}, {"targetTrackId", "t3"}, {"targetSceneId", "sc2"}, {"sessionGeneration", g}}, false},
      {{{"clipId", 3}, {"targetTrackId", "t1"}, {"targetSceneId", "sc2"}, {"sessionGeneration", g + 1}}, false},
      {{{"clipId", 3}, {"targetTrackId", "t1"}, {"targetSceneId", "sc2"}}, false},
      {{{"clipId", -1}, {"targetTrackId", "t1"}, {"targetSceneId", "sc2"}, {"sessionGeneration", g}}, false},
      {{{"clipId", 3}, {"targetTrackId", "t1"}, {"targetSceneId", "sc0"}, {"sessionGeneration", g}}, false},
      // A number past its field's range saturates (no generation is 0); a member of the wrong
      // type is refused like the rest.
      {{{"clipId", 3}, {"targetTrackId", "t1"}, {"targetSceneId", "sc2"}, {"sessionGeneration", -1e300}}, false},
      {{{"clipId", "3"}, {"targetTrackId", "t1"}, {"targetSceneId", "sc2"}, {"sessionGeneration", g}}, false},
  };
  for (const auto& c : cases) {
    HandleClipsPoolAddToCellRequest(&view_, c.request);
    // Success is silent here: the queued command is the only sign of it, while every refusal gives
    // the same error.
    if (c.posted) {
      EXPECT_TRUE(view_.posted.empty()) << c.request.dump();
    } else {
      EXPECT_EQ(Reply()["error"], "invalidPoolClipDestination") << c.request.dump();
    }
  }
  const auto commands = Drain();
  ASSERT_EQ(commands.size(), 1u);
  const auto* add = commands[0].getIf<cmd::ClipsPoolAddToCell>();
  EXPECT_EQ(add->trackId, 4);
  // "sc2" becomes the zero-based index 1.
  EXPECT_EQ(add->sceneIndex, 1);
  EXPECT_EQ(add->clipId, 3);
}

TEST_F(InlineRequestsTest, AMissingBusIsReportedWhereTheRequestAnswersFailures) {
  DestroyUiBuses();
  HandleClipsPoolRequestStateRequest(&view_);
  EXPECT_EQ(Reply()["error"], "queueUnavailableOrFull");
  HandleTrackSetReverseModeRequest(&view_, json{{"trackId", "t1"}, {"mode", 0}});
  const json reverse = Reply();
  EXPECT_EQ(reverse["ok"], false);
  EXPECT_EQ(reverse["error"], "queueUnavailableOrFull");
  EXPECT_FALSE(reverse.contains("uiBus"));
  // This reply is compared whole, so it also proves that a failed jump carries no "error" member,
  // unlike the two requests above.
  HandleSessionHistoryJumpRequest(&view_, json{{"steps", 1}, {"revision", 0}, {"sessionGeneration", 0}});
  EXPECT_EQ(Reply(), (json{{"type", "ack"}, {"op", "sessionHistoryJump"}, {"ok", false}}));
  // The fixture's destructor destroys the buses again, so they are recreated to keep each
  // destruction paired with a creation.
  CreateUiBuses();
}

}  // namespace
}  // namespace tw
