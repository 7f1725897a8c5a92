/*
 * Sends the page's cell requests (fire, record, stop button, clear, empty MIDI layer, drag and
 * drop) through a grid session and checks the reply and what the session does afterwards. A
 * request is first checked and answered at once; the core carries it out later, when `pass()`
 * runs. So "ok" in a reply means that the request was queued, not that the core did what it asks.
 * Most cases are table rows for `RunRows`; the session generation, number limits and the full bus
 * need several steps on one `GridSession` and are written out.
 */
#include "ui/requests/cell_requests.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "ui/requests/grid_request_fixture.h"

namespace tw {
namespace {

using nlohmann::json;
using test::GridSession;
using test::Row;
using test::RunRows;
using test::With;
using test::kAudioTrack;
using test::kMidiTrack;
using test::kRecordMonitorTrack;
using test::kReturnTrack;

// Fire and record share the echo of ids, `reqId` and `t0Ms`, but differ in how they refuse a
// missing generation: "staleSession" for fire, "invalidRecordIntentOrSession" for record.
TEST(CellRequests, FireAndRecordFromThePage) {
  // What a reply repeats from the request. `With` lays the given keys over a base object, so a row
  // states just its differences: `With(echo, {{"trackId", "t9"}})` replaces "t1" and keeps the
  // other three.
  const json echo = {{"trackId", "t1"}, {"sceneId", "sc2"}, {"reqId", 7}, {"t0Ms", 12.5}};
  const json fire = {{"type", "fireCell"}, {"trackId", "t1"}, {"sceneId", "sc2"}, {"reqId", 7}, {"t0Ms", 12.5}};
  // The rows also pin the order of the checks. A value of the wrong JSON type gives
  // "invalidRequest" and is echoed as its default (scene 2 as "", stamp "12" as 0). With both ids
  // bad, the track is reported. An id that cannot be read is "invalid...", one that reads well but
  // leads nowhere is "...NotFound": "sc0" against "SC5", which also shows that the scene prefix
  // ignores case. The track id 2.0 is refused although its value is whole.
  RunRows({
      {"plain fire makes the cell current", fire, With(echo, {{"ok", true}}), true, "", "trackState"},
      {"cancelRecording alone is a plain fire", With(fire, {{"cancelRecording", true}}), With(echo, {{"ok", true}}),
       true},
      {"a return track answers ok and stays", With(fire, {{"trackId", kReturnTrack}}),
       With(echo, {{"ok", true}, {"trackId", kReturnTrack}})},
      {"a record-monitor track answers ok and stays", With(fire, {{"trackId", kRecordMonitorTrack}}),
       With(echo, {{"ok", true}, {"trackId", kRecordMonitorTrack}})},
      {"finishing without a generation is stale", With(fire, {{"finishRecording", true}}),
       With(echo, {{"ok", false}, {"error", "staleSession"}})},
      {"cancelling without a generation is stale", With(fire, {{"cancelPending", true}}),
       With(echo, {{"ok", false}, {"error", "staleSession"}})},
      {"the master", With(fire, {{"trackId", "master"}}),
       With(echo, {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "master"}})},
      {"a position beyond the tracks", With(fire, {{"trackId", "t9"}}),
       With(echo, {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "t9"}})},
      {"a fractional id", With(fire, {{"trackId", 2.0}}),
       With(echo, {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", 2.0}})},
      {"both bad: the track is named", With(fire, {{"trackId", -3}, {"sceneId", "scene2"}}),
       With(echo, {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", -3}, {"sceneId", "scene2"}})},
      {"no track bears the id", With(fire, {{"trackId", 40}}),
       With(echo, {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 40}})},
      {"scene number 0", With(fire, {{"sceneId", "sc0"}}),
       With(echo, {{"ok", false}, {"error", "invalidSceneId"}, {"sceneId", "sc0"}})},
      {"no scene string", json{{"type", "fireCell"}, {"trackId", "t1"}},
       {{"ok", false}, {"error", "invalidSceneId"}, {"trackId", "t1"}, {"sceneId", ""}, {"reqId", 0}, {"t0Ms", 0}}},
      {"a scene beyond the cells", With(fire, {{"sceneId", "SC5"}}),
       With(echo, {{"ok", false}, {"error", "sceneNotFound"}, {"sceneId", "SC5"}})},
      {"a numeric scene is malformed", With(fire, {{"sceneId", 2}}),
       With(echo, {{"ok", false}, {"error", "invalidRequest"}, {"sceneId", ""}})},
      {"a numeric flag is malformed", With(fire, {{"finishRecording", 1}}),
       With(echo, {{"ok", false}, {"error", "invalidRequest"}})},
      {"a textual stamp is malformed and echoed as 0", With(fire, {{"t0Ms", "12"}}),
       With(echo, {{"ok", false}, {"error", "invalidRequest"}, {"t0Ms", 0}})},
  });
  // Without `recordMode` the intent counts as 0, which is why the first row passes with neither an
  // intent nor a generation.
  const json record = {{"type", "recordCell"}, {"trackId", "t1"}, {"sceneId", "sc2"}, {"reqId", 7}, {"t0Ms", 12.5}};
  // Whole intents outside the range and intents that lack their generation share one error, while
  // 1.5 fails earlier, as a malformed request. Intent 2 is accepted in the next test, where a
  // generation comes with it.
  RunRows({
      {"intent 0 needs no generation (the unarmed track ignores it)", record, With(echo, {{"ok", true}})},
      {"intent 3", With(record, {{"recordMode", 3}}),
       With(echo, {{"ok", false}, {"error", "invalidRecordIntentOrSession"}})},
      {"intent -1", With(record, {{"recordMode", -1}}),
       With(echo, {{"ok", false}, {"error", "invalidRecordIntentOrSession"}})},
      {"intent 1 without a generation", With(record, {{"recordMode", 1}}),
       With(echo, {{"ok", false}, {"error", "invalidRecordIntentOrSession"}})},
      {"a fractional intent is malformed", With(record, {{"recordMode", 1.5}}),
       With(echo, {{"ok", false}, {"error", "invalidRequest"}})},
      {"the master", With(record, {{"trackId", "MASTER"}}),
       With(echo, {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "MASTER"}})},
  });
}

// A generation is compared for equality, so one from the future is as stale as one from the past.
// The request objects are reused after the session changes, to show that the same message stops
// being valid.
TEST(CellRequests, GenerationGuardedFlagsNeedTheCurrentSession) {
  GridSession grid;
  // Kept in a variable because the second half needs this value after `new_project` has made it
  // old.
  const uint64_t current = grid.generation();
  json request = {{"type", "fireCell"}, {"trackId", kAudioTrack}, {"sceneId", "sc1"}, {"finishRecording", true}};
  request["sessionGeneration"] = current;
  EXPECT_EQ(grid.reply(request)["ok"], true);
  // One ahead of the session: a check that merely refused older generations would let this
  // through.
  request["sessionGeneration"] = current + 1;
  EXPECT_EQ(grid.reply(request)["error"], "staleSession");
  json record = {{"type", "recordCell"}, {"trackId", kAudioTrack}, {"sceneId", "sc2"}, {"recordMode", 2}};
  record["sessionGeneration"] = current;
  EXPECT_EQ(grid.reply(record)["ok"], true);
  // Lets the core take the accepted fire and record before the project is replaced, so that they
  // are not still queued in the new session.
  grid.pass();

  // A new project starts a new session: the page's old generation is stale from then on.
  ASSERT_TRUE(grid.song().new_project(2, 4, ""));
  // Settles the new project first; the mark taken next must not pick up changes that belong to
  // `new_project` itself.
  grid.pass();
  const test::SessionMark before = grid.mark();
  request["sessionGeneration"] = current;
  EXPECT_EQ(grid.reply(request)["error"], "staleSession");
  // `record` still carries the old generation set above. Its refusal has another name than the
  // fire's, though the cause is the same.
  EXPECT_EQ(grid.reply(record)["error"], "invalidRecordIntentOrSession");
  grid.pass();
  // The replies alone would not show a command queued in spite of the refusal; after a pass it
  // would have changed the mark.
  EXPECT_EQ(grid.mark(), before);
}

// `reqId` is echoed as an unsigned 64-bit number: too large becomes the maximum, negative becomes
// 0, and a fraction is cut off, so 12.9 gives 12 and not 13. 18446744073709551616 is 2^64, one
// more than the maximum; it is parsed from text because no standard integer type holds it as a
// literal.
TEST(CellRequests, NumbersBeyondTheirTypesAreSaturated) {
  GridSession grid;
  struct Case {
    json reqId;
    json echoed;
  } cases[] = {
      {1e30, std::numeric_limits<uint64_t>::max()},
      {json::parse("18446744073709551616"), std::numeric_limits<uint64_t>::max()},
      {-5, 0},
      {json::parse("-1e300"), 0},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
      {12.9, 12},
  };
  for (const Case& c : cases) {
    const json reply = grid.reply({{"type", "fireCell"}, {"trackId", kAudioTrack}, {"sceneId", "sc2"}, {"reqId", c.reqId}});
    // A number out of range does not make the request malformed, unlike text in a numeric field:
    // the fire is still taken.
    EXPECT_EQ(reply["ok"], true) << c.reqId;
    EXPECT_EQ(reply["reqId"], c.echoed) << c.reqId;
  }
}

// The three edits name the same mistake differently: an unknown track is "trackNotFound" for the
// stop button and the MIDI layer, but "sceneNotFound" for the clear.
TEST(CellRequests, CellEdits) {
  // Has no `enabled`, which is read as true; rows that switch the button off must say so.
  const json stop = {{"type", "setCellStopButton"}, {"trackId", kAudioTrack}, {"sceneId", "sc2"}};
  const json clear = {{"type", "cellClear"}, {"trackId", kAudioTrack}, {"sceneId", "sc1"}};
  // Has no `bars`, so the preferred length applies, here 4. Given lengths are held to 1 to 128: 0
  // becomes 1 and 500 becomes 128, and the reply carries the length after clamping.
  const json midi = {{"type", "cellAddEmptyMidiLayer"}, {"trackId", kMidiTrack}, {"sceneId", "sc2"}};
  // Clear and add-layer replies say outright that the edit is accepted but not yet applied. The
  // stop button's reply has no such fields, even where the core then refuses the change.
  const json queued = {{"accepted", true}, {"applied", false}, {"publishPending", true}};
  // The stop button's echo gives the value asked for, not the cell's state: the row on "sc1"
  // answers `enabled` false although the core leaves that cell as it was.
  RunRows({
      {"stop button off on an empty cell", With(stop, {{"enabled", false}}),
       {{"ok", true}, {"trackId", kAudioTrack}, {"sceneId", "sc2"}, {"enabled", false}}, true, "",
       "cellStopButtonChanged"},
      {"stop button absent means on (no change)", stop,
       {{"ok", true}, {"trackId", kAudioTrack}, {"sceneId", "sc2"}, {"enabled", true}}},
      {"stop button off on a cell with a layer is refused by the core",
       With(stop, {{"sceneId", "sc1"}, {"enabled", false}}),
       {{"ok", true}, {"trackId", kAudioTrack}, {"sceneId", "sc1"}, {"enabled", false}}, false, "",
       "cellStopButtonChanged"},
      {"stop button on an unknown track", With(stop, {{"trackId", 17}}),
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 17}, {"sceneId", "sc2"}, {"enabled", true}}},
      {"stop button with a textual flag", With(stop, {{"enabled", "no"}}),
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", kAudioTrack}, {"sceneId", "sc2"}, {"enabled", true}}},
      {"clear a cell with a layer", clear, With(queued, {{"ok", true}, {"trackId", kAudioTrack}, {"sceneId", "sc1"}}),
       true, "Edit Cell", "trackState"},
      {"clear on an unknown track is a missing cell", With(clear, {{"trackId", 17}}),
       {{"ok", false}, {"error", "sceneNotFound"}, {"trackId", 17}, {"sceneId", "sc1"}}},
      {"clear with a bad scene", With(clear, {{"sceneId", "x"}}),
       {{"ok", false}, {"error", "invalidSceneId"}, {"trackId", kAudioTrack}, {"sceneId", "x"}}},
      {"an empty MIDI layer of the preferred length", midi,
       With(queued, {{"ok", true}, {"trackId", kMidiTrack}, {"sceneId", "sc2"}, {"bars", 4.0}}), true, "Add Layer"},
      {"bars clamped up", With(midi, {{"bars", 0}}),
       With(queued, {{"ok", true}, {"trackId", kMidiTrack}, {"sceneId", "sc2"}, {"bars", 1.0}}), true, "Add Layer"},
      {"bars clamped down", With(midi, {{"bars", 500}}),
       With(queued, {{"ok", true}, {"trackId", kMidiTrack}, {"sceneId", "sc2"}, {"bars", 128.0}}), true, "Add Layer"},
      {"an audio track is no MIDI track", With(midi, {{"trackId", kAudioTrack}}),
       {{"ok", false}, {"error", "trackNotMidi"}, {"trackId", kAudioTrack}, {"sceneId", "sc2"}}},
      {"a missing track", With(midi, {{"trackId", 9}}),
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 9}, {"sceneId", "sc2"}}},
      {"textual bars", With(midi, {{"bars", "8"}}),
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", kMidiTrack}, {"sceneId", "sc2"}}},
  });
}

// Drag and drop checks the form of its four ids and the flag, and reports any fault there as
// "invalidCellDnDRequest". Whether the tracks exist is left to the core, so tracks 20 and 21 are
// answered with ok.
TEST(CellRequests, CellDragAndDrop) {
  // `extra` defaults to an empty object because `update` throws when given a null value.
  auto dnd = [](json src, const char* srcScene, json dest, const char* destScene, json extra = json::object()) {
    json r = {{"type", "cellDnD"}, {"srcTrackId", src}, {"srcSceneId", srcScene}, {"destTrackId", dest},
              {"destSceneId", destScene}};
    r.update(extra);
    return r;
  };
  // Takes `copy` as an argument since the reply states it even when the request does not; an
  // absent or malformed flag is echoed as false, a move.
  auto echo = [](json src, const char* srcScene, json dest, const char* destScene, bool copy, json extra) {
    json r = {{"srcTrackId", src}, {"srcSceneId", srcScene}, {"destTrackId", dest}, {"destSceneId", destScene},
              {"copy", copy}};
    r.update(extra);
    return r;
  };
  RunRows({
      {"move onto an empty cell", dnd(kAudioTrack, "sc1", kAudioTrack, "sc3"),
       echo(kAudioTrack, "sc1", kAudioTrack, "sc3", false, {{"ok", true}}), true, "Move Cell"},
      {"copy onto a cell with layers replaces them", dnd(kAudioTrack, "sc1", kMidiTrack, "sc1", {{"copy", true}}),
       echo(kAudioTrack, "sc1", kMidiTrack, "sc1", true, {{"ok", true}}), true, "Edit Cell"},
      {"copy onto its own cell is left alone by the core", dnd(kAudioTrack, "sc1", kAudioTrack, "sc1", {{"copy", true}}),
       echo(kAudioTrack, "sc1", kAudioTrack, "sc1", true, {{"ok", true}})},
      {"move onto its own cell changes nothing", dnd(kAudioTrack, "sc1", kAudioTrack, "sc1"),
       echo(kAudioTrack, "sc1", kAudioTrack, "sc1", false, {{"ok", true}})},
      {"unknown tracks are left to the core", dnd(20, "sc1", 21, "sc2"),
       echo(20, "sc1", 21, "sc2", false, {{"ok", true}})},
      {"an absent id", json{{"type", "cellDnD"}, {"srcTrackId", kAudioTrack}, {"srcSceneId", "sc1"}},
       echo(kAudioTrack, "sc1", "", "", false, {{"ok", false}, {"error", "invalidCellDnDRequest"}})},
      {"a numeric copy flag", dnd(kAudioTrack, "sc1", kAudioTrack, "sc2", {{"copy", 1}}),
       echo(kAudioTrack, "sc1", kAudioTrack, "sc2", false, {{"ok", false}, {"error", "invalidCellDnDRequest"}})},
  });
}

// The requests are well formed, so the full bus is the one reason left to refuse them.
TEST(CellRequests, AFullBusRefusesAndCountsTheDrop) {
  GridSession grid;
  const test::SessionMark before = grid.mark();
  const std::vector<json> requests = {
      {{"type", "fireCell"}, {"trackId", kAudioTrack}, {"sceneId", "sc2"}},
      {{"type", "recordCell"}, {"trackId", kAudioTrack}, {"sceneId", "sc2"}},
      {{"type", "setCellStopButton"}, {"trackId", kAudioTrack}, {"sceneId", "sc2"}},
      {{"type", "cellClear"}, {"trackId", kAudioTrack}, {"sceneId", "sc1"}},
      {{"type", "cellAddEmptyMidiLayer"}, {"trackId", kMidiTrack}, {"sceneId", "sc2"}},
      {{"type", "cellDnD"}, {"srcTrackId", 0}, {"srcSceneId", "sc1"}, {"destTrackId", 0}, {"destSceneId", "sc2"}},
  };
  grid.fillCommandBus();
  for (const json& request : requests) {
    // Read anew for each request, as every refusal raises the counter; a single reading before the
    // loop would fit the first request alone.
    const uint64_t dropped = CoreCommandQueueDroppedCount();
    const json reply = grid.reply(request);
    EXPECT_EQ(reply["ok"], false) << request;
    EXPECT_EQ(reply["error"], "queueUnavailableOrFull") << request;
    EXPECT_EQ(reply["uiBus"]["cmdDropped"], dropped + 1) << request;
    // Clear and add-layer would otherwise report "accepted"; a refused command must not carry it.
    EXPECT_FALSE(reply.contains("accepted")) << request;
  }
  // The bus has to be emptied before the pass and the comparison, so that the mark reflects the
  // refused requests and not the commands that filled it.
  grid.drainCommandBus();
  grid.pass();
  EXPECT_EQ(grid.mark(), before);
}

}  // namespace
}  // namespace tw
