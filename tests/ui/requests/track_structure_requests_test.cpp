/*
 * Sends the page's track requests (add, delete, duplicate, reorder, quantize mode, conversion,
 * selection) and checks both halves of the outcome: the immediate reply, and the Song after the
 * core has run the queued command. A test sends, compares the reply, then calls settle() or
 * settleStructure() before it reads the track list, because the reply goes out before the core
 * acts. Most tables run on one Song in order, so a row starts from what earlier rows left behind.
 * The full-queue cases fill the command ring first and drain it before they settle.
 */
#include "ui/requests/track_structure_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "bus/ui_buses.h"
#include "runtime/preferences.h"
#include "session/song/song.h"
#include "ui/host/main_window_commands.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/requests/track_request_fixture.h"

namespace tw::test {
namespace {

using nlohmann::json;

// The core numbers the tracks by their place after a delete, a copy or a move, so these tests
// name tracks by their names: "A", "B" and "C" for the audio, MIDI and record-monitor tracks.
class TrackStructureRequestsTest : public TrackRequestFixture {
 protected:
  // Runs after the base fixture's constructor, which has to have built the three tracks by then.
  TrackStructureRequestsTest() {
    track(kAudio).set_name("A");
    track(kMidi).set_name("B");
    track(kRecordMonitor).set_name("C");
  }
  // One core pass, then the pump run that sends the session snapshot the structure change asks
  // for; checks that the snapshot shows the list as it is.
  void settleStructure() {
    // The core pass has to come before the pump run, since the pump can only show a structure the
    // core has already changed.
    settle();
    host.now += 20;
    PumpMainShellSpaEvents(view.get());
    std::vector<int> shown;
    const auto snapshots = view->MessagesOfType("sessionInit");
    // A fatal assertion leaves only this helper, not the test that called it: without a snapshot
    // the comparison below is skipped and the caller goes on with its own checks.
    ASSERT_FALSE(snapshots.empty());
    // The newest snapshot counts, as earlier changes in the same test may have left older ones in
    // the view.
    for (const json& t : snapshots.back()["tracks"]) shown.push_back(t["internalTrackId"].get<int>());
    std::vector<int> held;
    std::lock_guard lock(rig.song().structureMutex);
    for (Track* t : rig.song().tracks) {
      // Empty entries are left out here, so the snapshot has to leave them out too; the order of
      // the ids still has to match.
      if (t != nullptr) held.push_back(t->id);
    }
    EXPECT_EQ(shown, held);
  }
  // The list by names ("-" for the empty entry, "R" for a Return track).
  std::vector<std::string> names() {
    std::vector<std::string> out;
    std::lock_guard lock(rig.song().structureMutex);
    // The null test comes first because the other two look into the track, and a Return gives "R"
    // before its name is asked for, so the tests don't depend on how Returns are named.
    for (Track* t : rig.song().tracks) out.push_back(t == nullptr ? "-" : t->is_return_track() ? "R" : t->get_name());
    return out;
  }
  // Gives null both for an empty entry and for a place past the end. The lock ends with the call,
  // so the pointer is good only until the core next deletes that track.
  Track* at(size_t position) {
    std::lock_guard lock(rig.song().structureMutex);
    return position < rig.song().tracks.size() ? rig.song().tracks[position] : nullptr;
  }
  // Posts commands until the queue refuses one, so that the next request finds no room. Drain with
  // DrainCoreCommandQueue before the next settle(), as the callers do.
  void fillCommandRing() {
    CoreCommand filler(cmd::RequestTrackState{-1});
    while (TryPostCoreCommand(filler)) filler = CoreCommand(cmd::RequestTrackState{-1});
  }
};

// The fixture's list at the start of a test: the empty entry is at index 3 and the Returns are at
// 4 to 7. Ids in the "t" form count from one and include the empty entry, so "t1" is A at index 0
// and "t5" is the first Return at index 4, whose internal id is 1000.
const std::vector<std::string> kStart = {"A", "B", "C", "-", "R", "R", "R", "R"};

// The whole reply to addTrack, compared member by member. "accepted" and "publishPending" go with
// "ok", while "applied" is false even on success because the core has not run yet. trackId is the
// request's own value sent back, or "t-1" if it had none; idInt is the id proposed for the new
// track.
json AddReply(bool ok, json trackId, int idInt, int mode, int insertIndex) {
  return {{"ok", ok}, {"accepted", ok}, {"applied", false}, {"publishPending", ok}, {"trackId", trackId},
          {"trackIdInt", idInt}, {"quantizeMode", mode}, {"insertIndex", insertIndex}};
}

TEST_F(TrackStructureRequestsTest, AddTrackBuildsTheTrackHereAndTheCoreAdoptsIt) {
  // The rows build on each other. The first track lands at index 4, before the Returns, and is
  // numbered 4, so the second row is offered id 5. After four additions eight entries stand before
  // the Returns, which is why the last row's huge insertAfterIndex ends at 8 and does not overflow
  // when one is added to it.
  struct Case {
    json request;
    json reply;
    size_t position;  // where the new track then stands
    // 2 stands for a record monitor, whatever contentType asked for; otherwise it is the track's
    // type, and the unknown contentType 2 in the last row gives 0.
    int kind;
    int mode;
  } cases[] = {
      {{{"type", "addTrack"}}, AddReply(true, "t-1", 3, 0, 4), 4, 0, 0},
      // A mode no launch rule knows is clamped; the track is built in the clamped mode.
      {{{"type", "addTrack"}, {"quantizeMode", 9}, {"trackId", 17}}, AddReply(true, 17, 5, 3, 5), 5, 0, 3},
      {{{"type", "addTrack"}, {"quantizeMode", -5}, {"isRecordMonitor", true}, {"contentType", 1}, {"insertIndex", 0}},
       AddReply(true, "t-1", 6, 0, 0), 0, 2, 0},
      {{{"type", "addTrack"}, {"contentType", 1}, {"insertAfterIndex", 1}, {"insertIndex", -4}},
       AddReply(true, "t-1", 7, 0, 2), 2, 1, 0},
      {{{"type", "addTrack"}, {"contentType", 2}, {"insertAfterIndex", 2147483647}},
       AddReply(true, "t-1", 8, 0, 8), 8, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.request), c.reply) << c.request.dump();
    // The track is looked up only after this, since until the core pass it is not yet in the list.
    settleStructure();
    Track* added = at(c.position);
    ASSERT_NE(added, nullptr) << c.request.dump();
    // The condition covers both tests before the question mark: a track of type 2 or one that says
    // it is a record monitor counts as 2, and any other gives its plain type.
    EXPECT_EQ(added->type.load() == 2 || added->is_record_monitor() ? 2 : added->type.load(), c.kind) << c.request.dump();
    EXPECT_EQ(added->quantizeMode, c.mode) << c.request.dump();
    // The pool has to be sized for the clamped mode, not for the one asked for: the row with mode
    // 9 expects the size for mode 3.
    EXPECT_EQ(added->layerPoolSize, Track::layer_pool_size_for_mode(c.mode)) << c.request.dump();
    EXPECT_TRUE(added->engineActive.load()) << c.request.dump();
    EXPECT_FALSE(topUndo().empty());
  }
  // The proposed id skips the ids in use, the Return tracks' included.
  rig.song().add_track(999, 0, 0, false);
  // With 999 taken by the track just added, the next candidates 1000 to 1003 belong to the four
  // Returns, so 1004 is the first free id.
  EXPECT_EQ(send({{"type", "addTrack"}})["trackIdInt"], 1004);
  settle();
}

// Where an added or duplicated track stands: whatever place is asked (none, the first, after or
// at the last ordinary track, a Return's place, past the end) it lands before the Returns, also
// the copy of a track behind them, and the reply names the place it takes. The native menu's add
// likewise. The layouts: a new project's (two tracks, then the four Returns), the same with a
// track already added, and one with a track behind the Returns, as a project saved by an earlier
// version loads.
enum class AddLayout { kNewProject, kAppended, kBehindTheReturns };

// The place is checked three ways: as the reply's insertIndex, as the new track's index in the
// list and as its id after the core's renumbering.
struct AddPlaceCase {
  AddLayout layout;
  const char* request;  // null: the native menu's add
  int place;            // where the new track then stands
};

// Each parameter gets a fixture of its own, so the layout is built from the starting list again
// and no case sees another's tracks.
class AddTrackPlaceTest : public TrackStructureRequestsTest, public ::testing::WithParamInterface<AddPlaceCase> {};

// Cuts the starting list down to the layout asked for, sends the request or the menu command, then
// finds the new track by its place and makes sure that no Return stands before it.
TEST_P(AddTrackPlaceTest, AnAddedOrCopiedTrackStandsBeforeTheReturnsWhereTheReplySays) {
  Song& song = rig.song();
  {
    // at() locks structureMutex again while it is held here, so the mutex has to be one that the
    // same thread may lock twice.
    std::lock_guard lock(song.structureMutex);
    // Deleting C moves the empty entry from index 3 to 2, which is why the next line erases at 2.
    // The other order would need a different index.
    song.delete_track(at(2));
    song.tracks.erase(song.tracks.begin() + 2);  // the empty entry
    // The list was edited directly, without the core, so the ids have to be brought back in line
    // with the places before any request names a track.
    song.renumber_tracks();
  }
  settle();
  if (GetParam().layout == AddLayout::kAppended) {
    send({{"type", "addTrack"}});
    settleStructure();
  } else if (GetParam().layout == AddLayout::kBehindTheReturns) {
    std::lock_guard lock(song.structureMutex);
    // add_track puts the track at the end of the list, behind the Returns. Renumbering then makes
    // it id 6, which the requests call "t7".
    song.add_track(2, 0, 0, false)->set_name("X");
    song.renumber_tracks();
  }
  settle();
  const std::vector<std::string> layouts[] = {{"A", "B", "R", "R", "R", "R"},
                                              {"A", "B", "Track 3", "R", "R", "R", "R"},
                                              {"A", "B", "R", "R", "R", "R", "X"}};
  // The layouts above are indexed by the enum's value, so their order has to follow AddLayout. A
  // wrong start stops the test here, before it can give a misleading place.
  ASSERT_EQ(names(), layouts[static_cast<int>(GetParam().layout)]);
  // A copy of the pointers, so that the track found afterwards can be shown to be a new one and
  // not an old one that moved.
  const std::vector<Track*> before = song.tracks;
  if (GetParam().request != nullptr) {
    EXPECT_EQ(send(json::parse(GetParam().request))["insertIndex"], GetParam().place);
  } else {
    HandleAddTrackCommand(40012);
  }
  settleStructure();
  ASSERT_EQ(song.tracks.size(), before.size() + 1);
  Track* added = at(static_cast<size_t>(GetParam().place));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(std::count(before.begin(), before.end(), added), 0);
  EXPECT_EQ(added->id, GetParam().place);
  // These layouts have no empty entry, so at() gives a track for each of these places.
  for (int i = 0; i < GetParam().place; ++i) EXPECT_FALSE(at(static_cast<size_t>(i))->is_return_track()) << i;
}

// The highest place allowed is the index of the first Return: 2 in the new project, 3 with a track
// added, and again 2 with X behind the Returns. So insertIndex 4 becomes 2 in the first layout and
// 6 becomes 3 in the second, while smaller places are kept. A copy without an insertIndex goes
// right after its source, "t1" to 1, but the copy of X ("t7", at index 6) is brought forward to 2.
INSTANTIATE_TEST_SUITE_P(
    Places, AddTrackPlaceTest,
    ::testing::Values(AddPlaceCase{AddLayout::kNewProject, R"({"type":"addTrack"})", 2},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"addTrack","insertIndex":0})", 0},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"addTrack","insertAfterIndex":1})", 2},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"addTrack","insertIndex":1})", 1},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"addTrack","insertIndex":4})", 2},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"addTrack","insertIndex":40})", 2},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"addTrack","insertAfterIndex":2147483647})", 2},
                      AddPlaceCase{AddLayout::kNewProject, nullptr, 2},
                      AddPlaceCase{AddLayout::kAppended, R"({"type":"addTrack"})", 3},
                      AddPlaceCase{AddLayout::kAppended, R"({"type":"addTrack","insertIndex":0})", 0},
                      AddPlaceCase{AddLayout::kAppended, R"({"type":"addTrack","insertAfterIndex":2})", 3},
                      AddPlaceCase{AddLayout::kAppended, R"({"type":"addTrack","insertIndex":2})", 2},
                      AddPlaceCase{AddLayout::kAppended, R"({"type":"addTrack","insertIndex":6})", 3},
                      AddPlaceCase{AddLayout::kAppended, R"({"type":"addTrack","insertIndex":40})", 3},
                      AddPlaceCase{AddLayout::kAppended, nullptr, 3},
                      AddPlaceCase{AddLayout::kBehindTheReturns, R"({"type":"addTrack"})", 2},
                      AddPlaceCase{AddLayout::kBehindTheReturns, R"({"type":"addTrack","insertIndex":0})", 0},
                      AddPlaceCase{AddLayout::kBehindTheReturns, R"({"type":"addTrack","insertAfterIndex":6})", 2},
                      AddPlaceCase{AddLayout::kBehindTheReturns, R"({"type":"addTrack","insertIndex":6})", 2},
                      AddPlaceCase{AddLayout::kBehindTheReturns, R"({"type":"addTrack","insertIndex":3})", 2},
                      AddPlaceCase{AddLayout::kBehindTheReturns, R"({"type":"addTrack","insertIndex":40})", 2},
                      AddPlaceCase{AddLayout::kBehindTheReturns, nullptr, 2},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"duplicateTrack","trackId":"t1"})", 1},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"duplicateTrack","trackId":"t2"})", 2},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"duplicateTrack","trackId":"t2","insertIndex":0})", 0},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"duplicateTrack","trackId":"t1","insertIndex":4})", 2},
                      AddPlaceCase{AddLayout::kNewProject, R"({"type":"duplicateTrack","trackId":"t1","insertIndex":40})", 2},
                      AddPlaceCase{AddLayout::kAppended, R"({"type":"duplicateTrack","trackId":"t3"})", 3},
                      AddPlaceCase{AddLayout::kBehindTheReturns, R"({"type":"duplicateTrack","trackId":"t7"})", 2},
                      AddPlaceCase{AddLayout::kBehindTheReturns, R"({"type":"duplicateTrack","trackId":"t7","insertIndex":6})", 2},
                      AddPlaceCase{AddLayout::kBehindTheReturns, R"({"type":"duplicateTrack","trackId":"t7","insertIndex":1})", 1},
                      AddPlaceCase{AddLayout::kBehindTheReturns, R"({"type":"duplicateTrack","trackId":"t1"})", 1}));

TEST_F(TrackStructureRequestsTest, AddTrackRefusalsLeaveNothingBehind) {
  // Members of the wrong type: a text for the mode and a number for the flag. The reply then holds
  // no usable id or place (-1 for both) and mode 0; the lambdas add the error that AddReply leaves
  // out.
  const Refused cases[] = {
      {{{"type", "addTrack"}, {"quantizeMode", "1"}}, [] {
         json r = AddReply(false, "t-1", -1, 0, -1);
         r["error"] = "invalidRequest";
         return r;
       }()},
      {{{"type", "addTrack"}, {"isRecordMonitor", 1}}, [] {
         json r = AddReply(false, "t-1", -1, 0, -1);
         r["error"] = "invalidRequest";
         return r;
       }()},
  };
  for (const Refused& c : cases) expectRefused(c);

  // Taken before the ring is filled, so that the comparison after draining covers the refused
  // request and the fillers together.
  const SessionMark before = mark();
  fillCommandRing();
  json reply = send({{"type", "addTrack"}, {"quantizeMode", 1}});
  EXPECT_EQ(reply["error"], "queueUnavailableOrFull");
  EXPECT_EQ(reply["accepted"], false);
  // The id is already chosen when posting fails, so the refusal still names it. Without a Song,
  // further down, no id is chosen and the reply says -1.
  EXPECT_EQ(reply["trackIdInt"], 3);
  EXPECT_TRUE(reply.contains("uiBus"));
  DrainCoreCommandQueue(false);
  settle();  // the refused track is freed on the UI thread
  EXPECT_EQ(mark(), before);

  // An empty context leaves the handlers without a Song. This comes last because nothing that
  // needs the Song can follow it.
  PublishRuntimeContext({});
  reply = send({{"type", "addTrack"}});
  EXPECT_EQ(reply["error"], "songNotAvailable");
  EXPECT_EQ(reply["trackIdInt"], -1);
  EXPECT_FALSE(reply.contains("uiBus"));
}

TEST_F(TrackStructureRequestsTest, DeleteSingleAndBatch) {
  // The refused rows leave the starting list as it was, and so does the Return row although it
  // answers ok. In the batch row "t2" and 1 are both B, so one delete is queued. 4294967298 is
  // 2^32 + 2 and would become 2, the id of C, if it were cut to 32 bits; C has to survive.
  // Afterwards C is renumbered to 1, which is why the last row's trackId 1 and trackIndex 1 agree
  // and remove it.
  struct Case {
    json request;
    json reply;
    // The names after the core pass, which also shows where a request that answered ok changed
    // nothing.
    std::vector<std::string> after;
  } cases[] = {
      {{{"type", "deleteTrack"}}, {{"ok", false}, {"error", "missingTrackTarget"}, {"trackId", ""}, {"trackIndex", -1}}, kStart},
      {{{"type", "deleteTrack"}, {"trackId", 1}, {"trackIndex", 2}},
       {{"ok", false}, {"error", "trackTargetMismatch"}, {"trackId", 1}, {"trackIndex", 2},
        {"resolvedTrackIdFromTrackId", 1}, {"resolvedTrackIdFromTrackIndex", 2}},
       kStart},
      {{{"type", "deleteTrack"}, {"trackIndex", 3}},
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", ""}, {"trackIndex", 3}, {"resolvedTrackIdFromTrackIndex", -1}},
       kStart},
      {{{"type", "deleteTrack"}, {"trackIndex", "1"}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", ""}, {"trackIndex", -1}}, kStart},
      // Not an array: a single request, without a target.
      {{{"type", "deleteTrack"}, {"trackIds", "t1"}},
       {{"ok", false}, {"error", "missingTrackTarget"}, {"trackId", ""}, {"trackIndex", -1}}, kStart},
      {{{"type", "deleteTrack"}, {"trackIds", json::array()}},
       {{"ok", false}, {"accepted", false}, {"batch", true}, {"error", "noValidBatchTargets"}, {"trackIds", json::array()},
        {"internalTrackIds", json::array()}, {"skippedTrackIds", json::array()}},
       kStart},
      // The single form leaves a Return track to the core, which keeps it.
      {{{"type", "deleteTrack"}, {"trackId", "t5"}},
       {{"ok", true}, {"trackId", "t5"}, {"trackIndex", -1}, {"resolvedTrackId", 1000}}, kStart},
      // Repeats are taken once; an id beyond the int range names no track.
      {{{"type", "deleteTrack"}, {"trackIds", {"t2", 1, "t2", "master", "x", "t5"}}, {"internalTrackIds", {4294967298u}}},
       {{"ok", true}, {"accepted", true}, {"applied", false}, {"batch", true}, {"trackIds", {"t2", 1, "t2", "master", "x", "t5"}},
        {"internalTrackIds", {4294967298u}}, {"resolvedTrackIds", {1}}, {"queuedCount", 1},
        {"skippedTrackIds", {4294967298u, "master", "x", "t5"}}},
       {"A", "C", "-", "R", "R", "R", "R"}},
      {{{"type", "deleteTrack"}, {"trackId", 1}, {"trackIndex", 1}},
       {{"ok", true}, {"trackId", 1}, {"trackIndex", 1}, {"resolvedTrackId", 1}}, {"A", "-", "R", "R", "R", "R"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.request), c.reply) << c.request.dump();
    settle();
    EXPECT_EQ(names(), c.after) << c.request.dump();
  }
  EXPECT_EQ(topUndo(), "Delete Track");
}

TEST_F(TrackStructureRequestsTest, BatchDeletesInReversePositionOrderAndNotAfterTheSessionChanged) {
  // Only whole-number ids count in internalTrackIds, so 0.0 and "1" are skipped although their
  // values would name tracks. The rest are taken from the highest place down: removing 2 first
  // leaves 1 and 0 where they were, whereas removing 0 first would shift the others.
  json reply = send({{"type", "deleteTrack"}, {"internalTrackIds", {0, 2, 0.0, "1", 1}}});
  EXPECT_EQ(reply["resolvedTrackIds"], json({2, 1, 0}));
  EXPECT_EQ(reply["skippedTrackIds"], json({0.0, "1"}));
  // The project is reopened before the core takes the batch: nothing is deleted.
  rig.song().projectSessionGeneration.fetch_add(1);
  // Marked after the generation has changed, so the comparison shows only what the core did with
  // the outdated batch.
  const SessionMark before = mark();
  settle();
  EXPECT_EQ(mark(), before);
  // Put back only after the core pass has taken the first batch. The same ids are then sent again
  // to show that it was the generation, not the ids, that stopped them.
  rig.song().projectSessionGeneration.fetch_sub(1);
  send({{"type", "deleteTrack"}, {"internalTrackIds", {0, 2, 1}}});
  settleStructure();
  EXPECT_EQ(names(), std::vector<std::string>({"-", "R", "R", "R", "R"}));
}

TEST_F(TrackStructureRequestsTest, DuplicateAndReorder) {
  // The copy stands right after its source, so A at index 0 gives insertIndex 1, and its name gets
  // " Copy" at the end.
  EXPECT_EQ(send({{"type", "duplicateTrack"}, {"trackId", "t1"}}), json({{"ok", true}, {"trackId", "t1"}, {"insertIndex", 1}}));
  settleStructure();
  EXPECT_EQ(names(), std::vector<std::string>({"A", "A Copy", "B", "C", "-", "R", "R", "R", "R"}));
  // toIndex is the place the track has in the finished list: A is taken out of index 0 and ends up
  // at 2, behind both "A Copy" and B.
  EXPECT_EQ(send({{"type", "reorderTracks"}, {"fromIndex", 0}, {"toIndex", 2}}),
            json({{"ok", true}, {"fromIndex", 0}, {"toIndex", 2}}));
  settleStructure();
  EXPECT_EQ(names(), std::vector<std::string>({"A Copy", "B", "A", "C", "-", "R", "R", "R", "R"}));

  // The list has nine entries by now, so toIndex 9 is the first index past the end. A number too
  // large for an int, such as 1e20, is a malformed request and not a bad index, and comes back as
  // -1.
  const Refused cases[] = {
      {{{"type", "duplicateTrack"}, {"trackId", 12}}, {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 12}}},
      {{{"type", "duplicateTrack"}, {"trackId", "master"}}, {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "master"}}},
      // A Return track: the core never copies one, so nothing is queued and the list stays.
      {{{"type", "duplicateTrack"}, {"trackId", "t6"}},
       {{"ok", false}, {"error", "returnTrackCannotBeDuplicated"}, {"trackId", "t6"}}},
      {{{"type", "duplicateTrack"}, {"trackId", "t1"}, {"insertIndex", "2"}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", "t1"}}},
      {{{"type", "reorderTracks"}, {"fromIndex", 2}, {"toIndex", 2}},
       {{"ok", false}, {"error", "invalidTrackIndexes"}, {"fromIndex", 2}, {"toIndex", 2}}},
      {{{"type", "reorderTracks"}, {"fromIndex", 0}, {"toIndex", 9}},
       {{"ok", false}, {"error", "invalidTrackIndexes"}, {"fromIndex", 0}, {"toIndex", 9}}},
      {{{"type", "reorderTracks"}, {"fromIndex", 0}, {"toIndex", 1e20}},
       {{"ok", false}, {"error", "invalidRequest"}, {"fromIndex", 0}, {"toIndex", -1}}},
  };
  for (const Refused& c : cases) expectRefused(c);

  // A Return track is taken by the handler; the core leaves the order alone.
  EXPECT_EQ(send({{"type", "reorderTracks"}, {"fromIndex", 5}, {"toIndex", 0}})["ok"], true);
  settle();
  EXPECT_EQ(names(), std::vector<std::string>({"A Copy", "B", "A", "C", "-", "R", "R", "R", "R"}));

  fillCommandRing();
  // The place is named only when the copy was queued; a refusal leaves the member out.
  EXPECT_EQ(send({{"type", "duplicateTrack"}, {"trackId", "t1"}}).contains("insertIndex"), false);
  DrainCoreCommandQueue(false);
  settle();  // the copy the refused request built is freed on the UI thread
}

TEST_F(TrackStructureRequestsTest, QuantizeModeBuildsLargerPoolsOnlyWhenNeeded) {
  // One track goes through the rows in order, so each previousQMode is the mode of the row before.
  // The pool of 256 is enough for mode 1 and grows to 512 for mode 3 (9 clamped to 3). Going back
  // to mode 0 keeps the 512, so the later change to 2 prepares nothing. A missing qMode means 2,
  // and asking for the mode already held answers "unchanged".
  struct Case {
    json request;
    std::string op;
    json reply;
    int mode;           // what the track then holds
    uint64_t capacity;  // and its pool capacity
  } cases[] = {
      {{{"type", "convertTrackToQModeMulti"}, {"trackId", "t1"}, {"qMode", 1}}, "",
       {{"ok", true}, {"accepted", true}, {"trackId", "t1"}, {"qMode", 1}, {"previousQMode", 0}, {"poolGrowthPrepared", false}},
       1, 256},
      {{{"type", "setTrackQuantizeMode"}, {"trackId", "t1"}, {"qMode", 9}}, "",
       {{"ok", true}, {"accepted", true}, {"trackId", "t1"}, {"qMode", 3}, {"previousQMode", 1}, {"poolGrowthPrepared", true}},
       3, 512},
      {{{"type", "setTrackQuantizeMode"}, {"trackId", "t1"}, {"qMode", -1}}, "",
       {{"ok", true}, {"accepted", true}, {"trackId", "t1"}, {"qMode", 0}, {"previousQMode", 3}, {"poolGrowthPrepared", false}},
       0, 512},
      {{{"type", "setTrackQuantizeMode"}, {"trackId", "t1"}}, "",
       {{"ok", true}, {"accepted", true}, {"trackId", "t1"}, {"qMode", 2}, {"previousQMode", 0}, {"poolGrowthPrepared", false}},
       2, 512},
      {{{"type", "setTrackQuantizeMode"}, {"trackId", "t1"}, {"qMode", 2}}, "",
       {{"ok", true}, {"trackId", "t1"}, {"qMode", 2}, {"unchanged", true}}, 2, 512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.request), c.reply) << c.request.dump();
    const auto messages = settle();
    EXPECT_EQ(track(kAudio).quantizeMode, c.mode) << c.request.dump();
    EXPECT_EQ(track(kAudio).layerPoolSize, c.capacity) << c.request.dump();
    // Only a real change has to bring a track state to the page, and the last one sent has to show
    // the new mode.
    if (!c.reply.contains("unchanged")) {
      ASSERT_FALSE(trackStates(messages, "t1").empty()) << c.request.dump();
      EXPECT_EQ(trackStates(messages, "t1").back()["quantizeMode"], c.mode) << c.request.dump();
    }
  }

  // The qMode in a refusal is not always the one sent: a Return answers 0, the master row gives
  // back the 1 it was sent, and a text falls back to the default 2.
  const Refused refused[] = {
      {{{"type", "setTrackQuantizeMode"}, {"trackId", "t5"}, {"qMode", 1}},
       {{"ok", false}, {"error", "returnTrackHasNoQMode"}, {"trackId", "t5"}, {"qMode", 0}}},
      {{{"type", "setTrackQuantizeMode"}, {"trackId", "master"}, {"qMode", 1}},
       {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "master"}, {"qMode", 1}}},
      {{{"type", "convertTrackToQModeMulti"}, {"trackId", "t1"}, {"qMode", "1"}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", "t1"}, {"qMode", 2}}},
  };
  for (const Refused& c : refused) expectRefused(c);

  fillCommandRing();
  // When the command can't be queued the reply gives the mode the track still has, 0, and not the
  // 3 asked for.
  EXPECT_EQ(send({{"type", "setTrackQuantizeMode"}, {"trackId", "t2"}, {"qMode", 3}})["qMode"], 0);
  DrainCoreCommandQueue(false);
  settle();

  EXPECT_EQ(send({{"type", "convertMidiTrackToAudio"}, {"trackId", "t2"}}), json({{"ok", true}, {"trackId", "t2"}}));
  settle();
  EXPECT_EQ(track(kMidi).type.load(), 0);
  EXPECT_EQ(topUndo(), "Convert Track To Audio");
  // The list has eight entries, so index 9 names no track; trackId is empty because the request
  // had none.
  EXPECT_EQ(send({{"type", "convertMidiTrackToAudio"}, {"trackIndex", 9}}),
            json({{"ok", false}, {"error", "trackNotFound"}, {"trackId", ""}}));
}

TEST_F(TrackStructureRequestsTest, SelectionStepsOverReturnTracksWithoutWrapping) {
  // Gives the steps a known start at A, so they don't depend on what the fixture selected.
  send({{"type", "selectTrack"}, {"trackId", 0}});
  settle();
  // Each step starts from the selection the one before it left. From C ("t3") there is no next
  // track, since only the empty entry and the Returns follow. A Return can still be selected
  // directly, and going back from "t6" passes the Return and the empty entry before it and reaches
  // "t3". A refused step keeps the selection.
  const std::pair<json, json> steps[] = {
      {{{"type", "getSelectedTrack"}}, {{"selectedTrackId", "t1"}}},
      {{{"type", "selectPrevTrack"}}, {{"ok", false}, {"error", "noPreviousTrack"}, {"selectedTrackId", "t1"}}},
      {{{"type", "selectNextTrack"}},
       {{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true}, {"selectedTrackId", "t2"}}},
      {{{"type", "selectTrack"}, {"trackId", 2}},
       {{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true}, {"selectedTrackId", "t3"}}},
      {{{"type", "selectNextTrack"}}, {{"ok", false}, {"error", "noNextTrack"}, {"selectedTrackId", "t3"}}},
      {{{"type", "selectTrack"}, {"trackId", "t6"}},
       {{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true}, {"selectedTrackId", "t6"}}},
      {{{"type", "selectPrevTrack"}},
       {{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true}, {"selectedTrackId", "t3"}}},
      {{{"type", "selectTrack"}, {"trackId", 42}}, {{"ok", false}, {"error", "trackNotFound"}, {"selectedTrackId", 42}}},
      {{{"type", "selectTrack"}, {"trackIndex", "0"}}, {{"ok", false}, {"error", "invalidRequest"}, {"selectedTrackId", ""}}},
  };
  for (const auto& [request, reply] : steps) {
    EXPECT_EQ(send(request), reply) << request.dump();
    const auto messages = settle();
    // getSelectedTrack answers without an "ok", so it counts as false here and no state message is
    // expected for it.
    if (reply.value("ok", false)) {
      EXPECT_EQ(trackStates(messages, reply["selectedTrackId"]).back()["selected"], true) << request.dump();
    }
  }
  {
    // The selection is kept both as a flag on each track and as the Song's pointer, so both are
    // cleared to leave nothing selected.
    std::lock_guard lock(rig.song().structureMutex);
    for (Track* t : rig.song().tracks) {
      if (t != nullptr) t->selected = false;
    }
    rig.song().selectedTrack = nullptr;
  }
  // With nothing selected, stepping is refused; it does not start from the first track.
  EXPECT_EQ(send({{"type", "selectNextTrack"}}), json({{"ok", false}, {"error", "noTrackSelection"}, {"selectedTrackId", ""}}));
  EXPECT_EQ(send({{"type", "getSelectedTrack"}}), json({{"selectedTrackId", ""}}));
  EXPECT_EQ(rig.queuedCommands(), 0u);
}

}  // namespace
}  // namespace tw::test
