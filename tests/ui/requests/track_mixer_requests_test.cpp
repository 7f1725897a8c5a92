/*
 * Sends mixer requests (volume, gain, pan, feedback, EQ, FX sends) as page JSON through the
 * fixture and checks both ends of the path: the ack the handler returns at once, and what the
 * track holds after a core pass has taken the posted command. Accepted requests run as a table
 * whose rows share one session, so each starts from the values the rows before it left. Refused
 * ones must leave the command queue, the session and the history as they were. The last test
 * queues several requests before a single pass to show that none is merged or dropped.
 */
#include "ui/requests/track_mixer_requests.h"

#include <gtest/gtest.h>

#include <cmath>

#include "bus/ui_buses.h"
#include "ui/requests/track_request_fixture.h"

namespace tw::test {
namespace {

using nlohmann::json;
using TrackMixerRequestsTest = TrackRequestFixture;

// The value a float holds, as the page reads it.
json F(float v) { return static_cast<double>(v); }

// The rows depend on their order. Volume -0.5 clamps to 0, which the 1e300 row already left, so it
// expects no undo step. Band true is read as band 1 and its missing value as 0.5, which is 0 dB
// and so no change either, while band 2 still shows the 18 dB of the row before.
TEST_F(TrackMixerRequestsTest, ValuesAreConvertedAndClampedToWhatTheTrackHolds) {
  // A missing value has a default per request: 0 for volume, 1 for feedback, 0.5 for an EQ band.
  // Fractions of a band are cut, so 2.9 is band 2, and pre/post for slot 1 sets bit 1 of the mask,
  // giving 2. A track named by index gets an empty trackId in its reply.
  const Accepted cases[] = {
      {{{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", 0.7}}, {{"ok", true}, {"trackId", "t1"}, {"value", F(0.7f)}},
       "Set Track Volume", "t1", "volume", F(0.7f)},
      {{{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", 9}}, {{"ok", true}, {"trackId", "t1"}, {"value", 4.0}},
       "Set Track Volume", "t1", "volume", 4.0},
      // Finite as a double, infinite as a float: silence.
      {{{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", 1e300}}, {{"ok", true}, {"trackId", "t1"}, {"value", 0.0}},
       "Set Track Volume", "t1", "volume", 0.0},
      {{{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", -0.5}}, {{"ok", true}, {"trackId", "t1"}, {"value", 0.0}},
       "", "t1", "volume", 0.0},
      {{{"type", "setTrackVolume"}, {"trackId", "t5"}}, {{"ok", true}, {"trackId", "t5"}, {"value", 0.0}},
       "Set Track Volume", "t5", "volume", 0.0},
      {{{"type", "setTrackGain"}, {"trackIndex", 1}, {"value", 20}}, {{"ok", true}, {"trackId", ""}, {"value", 16.0}},
       "Set Track Gain", "t2", "gain", 16.0},
      // Pan replies repeat the page's number; the track holds it on 0..1.
      {{{"type", "setTrackPan"}, {"trackId", "t1"}, {"value", -1}}, {{"ok", true}, {"trackId", "t1"}, {"value", -1.0}},
       "Set Track Pan", "t1", "pan", 0.0},
      {{{"type", "setTrackPan"}, {"trackId", "t1"}, {"value", 2}}, {{"ok", true}, {"trackId", "t1"}, {"value", 2.0}},
       "Set Track Pan", "t1", "pan", 1.0},
      {{{"type", "setTrackFeedback"}, {"trackId", "t1"}, {"value", -3}}, {{"ok", true}, {"trackId", "t1"}, {"value", 0.0}},
       "Set Track Feedback", "t1", "feedback", 0.0},
      {{{"type", "setTrackFeedback"}, {"trackId", "t1"}}, {{"ok", true}, {"trackId", "t1"}, {"value", 1.0}},
       "Set Track Feedback", "t1", "feedback", 1.0},
      // The page sends a band on 0..1; the track state carries its gain in dB (-18..+18).
      {{{"type", "setTrackEq"}, {"trackId", "t1"}, {"band", 2.9}, {"value", 1.4}},
       {{"ok", true}, {"trackId", "t1"}, {"band", 2}, {"value", 1.0}}, "Set Track EQ", "t1", "eq", json({0.0, 0.0, 18.0})},
      {{{"type", "setTrackEq"}, {"trackId", "t1"}, {"band", true}}, {{"ok", true}, {"trackId", "t1"}, {"band", 1}, {"value", 0.5}},
       "", "t1", "eq", json({0.0, 0.0, 18.0})},
      {{{"type", "setTrackFx"}, {"trackId", "t3"}, {"slot", 0}, {"value", 0.25}},
       {{"ok", true}, {"trackId", "t3"}, {"slot", 0}, {"value", 0.25}}, "Set Track FX Send", "t3", "fx",
       json({0.25, 0.0, 0.0, 0.0})},
      {{{"type", "setTrackFxPre"}, {"trackId", "t3"}, {"slot", 1}, {"isPre", true}},
       {{"ok", true}, {"trackId", "t3"}, {"slot", 1}, {"isPre", true}}, "Set Track FX Pre/Post", "t3", "fxPreMask", 2},
      {{{"type", "setTrackFxPre"}, {"trackId", "t3"}, {"slot", 1}, {"isPre", true}},
       {{"ok", true}, {"trackId", "t3"}, {"slot", 1}, {"isPre", true}}, "", "t3", "fxPreMask", 2},
  };
  // expectAccepted clears the undo stack after each row, so an empty label means that this row
  // recorded nothing.
  for (const Accepted& c : cases) expectAccepted(c);
}

TEST_F(TrackMixerRequestsTest, RefusalsComeBeforeAnyPost) {
  // A band that is missing or not a number is answered as -1, and 1e20 stops at the largest 32-bit
  // int. Refusals echo the value too: feedback 1.7 comes back clamped to 1, but a gain of 30 comes
  // back as sent. t4 is the empty entry in the track list, so it counts as not found.
  const Refused cases[] = {
      {{{"type", "setTrackEq"}, {"trackId", "t1"}},
       {{"ok", false}, {"error", "invalidBand"}, {"trackId", "t1"}, {"band", -1}, {"value", 0.5}}},
      {{{"type", "setTrackEq"}, {"trackId", "t1"}, {"band", 3}, {"value", -3}},
       {{"ok", false}, {"error", "invalidBand"}, {"trackId", "t1"}, {"band", 3}, {"value", 0.0}}},
      {{{"type", "setTrackEq"}, {"trackId", "t1"}, {"band", "1"}},
       {{"ok", false}, {"error", "invalidBand"}, {"trackId", "t1"}, {"band", -1}, {"value", 0.5}}},
      {{{"type", "setTrackEq"}, {"trackId", "t1"}, {"band", 1e20}},
       {{"ok", false}, {"error", "invalidBand"}, {"trackId", "t1"}, {"band", 2147483647}, {"value", 0.5}}},
      {{{"type", "setTrackFx"}, {"trackId", "t1"}, {"slot", 4}},
       {{"ok", false}, {"error", "invalidSlot"}, {"trackId", "t1"}, {"slot", 4}, {"value", 0.0}}},
      {{{"type", "setTrackFx"}, {"trackId", "t1"}, {"slot", 0}, {"value", nullptr}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", "t1"}, {"slot", 0}, {"value", 0.0}}},
      {{{"type", "setTrackFxPre"}, {"trackId", "t1"}, {"slot", 1}, {"isPre", "yes"}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", "t1"}, {"slot", 1}, {"isPre", false}}},
      {{{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", "0.5"}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", "t1"}, {"value", 0.0}}},
      {{{"type", "setTrackPan"}, {"trackIndex", "x"}, {"value", 0.5}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", ""}, {"value", 0.5}}},
      {{{"type", "setTrackGain"}, {"trackId", 42}, {"value", 0.25}},
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 42}, {"value", 0.25}}},
      {{{"type", "setTrackGain"}, {"trackId", 42}, {"value", 30}},
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 42}, {"value", 30.0}}},
      {{{"type", "setTrackVolume"}, {"trackId", "master"}, {"value", 1}},
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", "master"}, {"value", 1.0}}},
      {{{"type", "setTrackFeedback"}, {"trackId", "t4"}, {"value", 1.7}},
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", "t4"}, {"value", 1.0}}},
  };
  for (const Refused& c : cases) expectRefused(c);

  // Fills the command queue until a post fails, so the next request passes its own checks and
  // fails only at posting.
  CoreCommand filler(cmd::RequestTrackState{-1});
  while (TryPostCoreCommand(filler)) filler = CoreCommand(cmd::RequestTrackState{-1});
  // The value is clamped before the post is tried, so the refusal carries 4 and not 9.
  json reply = send({{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", 9}});
  EXPECT_EQ(reply["error"], "queueUnavailableOrFull");
  EXPECT_EQ(reply["value"], 4.0);
  EXPECT_TRUE(reply.contains("uiBus"));
  // Takes the fillers out again; the checks for zero queued commands below need an empty queue.
  DrainCoreCommandQueue(false);

  // Only a request built in memory carries a NaN; the track would refuse it, so the handler does.
  view->Clear();
  // Called directly because send() goes through JSON text, where nlohmann writes a NaN as null.
  ExecuteSetTrackPanRequest(view.get(), {{"trackId", "t1"}, {"value", std::nan("")}});
  ExecuteSetTrackFeedbackRequest(view.get(), {{"trackId", "t1"}, {"value", std::nan("")}});
  for (const json& m : view->MessagesOfType("ack")) EXPECT_EQ(m["error"], "invalidRequest") << m.dump();
  // Without this count the loop above would also pass if no ack came back.
  EXPECT_EQ(view->MessagesOfType("ack").size(), 2u);
  EXPECT_EQ(rig.queuedCommands(), 0u);

  // With no Song published, a bad band is still reported first, even with no track named; a
  // request that is well formed gets songNotAvailable, with its value already clamped.
  PublishRuntimeContext({});
  EXPECT_EQ(send({{"type", "setTrackEq"}, {"band", 5}})["error"], "invalidBand");
  EXPECT_EQ(send({{"type", "setTrackFeedback"}, {"trackId", "t1"}, {"value", 1.7}}),
            json({{"ok", false}, {"error", "songNotAvailable"}, {"trackId", "t1"}, {"value", 1.0}}));
  EXPECT_EQ(rig.queuedCommands(), 0u);
}

TEST_F(TrackMixerRequestsTest, EveryRequestOfABatchIsAppliedInTurn) {
  // Nothing settles between the sends, so all ten commands wait for the same core pass. Each
  // volume differs from the one before, hence ten undo steps, ending at 1.0.
  for (int i = 1; i <= 10; ++i) send({{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", i * 0.1}});
  settle();
  EXPECT_EQ(track(kAudio).volume.load(), 1.0f);
  EXPECT_EQ(rig.loop().history().undoStack().size(), 10u);
  rig.loop().history().undoStack().clear();
  send({{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", 0.5}});
  // The second 0.5 finds the volume already there and records nothing, so one step remains.
  send({{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", 0.5}});
  settle();
  EXPECT_EQ(rig.loop().history().undoStack().size(), 1u);
}

}  // namespace
}  // namespace tw::test
