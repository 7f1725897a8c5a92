/*
 * Posts track list commands (add, delete, reorder, duplicate, change quantize mode) to a core loop
 * and checks what each leaves behind in the song, the undo stack, the published events and the
 * log. Small builders at the top turn plain arguments into a CoreCommand; the tests hand it to the
 * fixture's run(), or post it to a rig and run passes themselves. The song and undo stack of a
 * fixture live for a whole test, so a test that loops over cases either builds a fresh rig for
 * each case, undoes the previous case first, or uses only edits that must change nothing. Refusals
 * are checked by comparing the rig's fingerprint from before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/command_handler_fixture.h"
#include "bus/prepared_track_payload.h"
#include "bus/track_list.h"
#include "core/loop/core_thread.h"
#include "core/commands/track_structure_support.h"
#include "midimap_model/midi_mapping.h"
#include "records/session_modes.h"
#include "support/log_capture.h"

namespace tw {
namespace {

using test::CommandHandlerTest;

// Lists the ids in track order, so one comparison checks both membership and order. A null entry
// shows as -99 and fails the comparison instead of crashing the test.
std::vector<int32_t> Ids(Song& song) {
  std::vector<int32_t> ids;
  for (const Track* t : song.tracks) ids.push_back(t ? t->id : -99);
  return ids;
}

// Returns a copy of the pointer list, so an order saved before an edit stays unchanged while the
// song's own list moves on.
std::vector<Track*> Tracks(Song& song) { return song.tracks; }

// Builds a payload around a heap track with the placeholder id -1. The destroy callback uses
// delete to match the new above it. A caller that keeps its shared_ptr can see adoption happen,
// because the payload's track pointer is then null.
std::shared_ptr<ui_cmd::PreparedTrackPayload> Prepared(int scenes, int mode) {
  auto payload = std::make_shared<ui_cmd::PreparedTrackPayload>();
  payload->track = new Track(-1, scenes, mode);
  payload->destroy = [](Track* t) { delete t; };
  return payload;
}

// An id of -1 leaves the choice of id to the handler, and an insertIndex of -1 asks for no
// particular place.
CoreCommand Add(int32_t id, int32_t insertIndex, std::shared_ptr<ui_cmd::PreparedTrackPayload> prepared = nullptr,
                int32_t type = TrackType::kAudio, bool recordMonitor = false) {
  cmd::TrackAdd p;
  p.trackId = id;
  p.quantizeMode = 0;
  p.trackType = type;
  p.isRecordMonitor = recordMonitor ? 1 : 0;
  p.insertIndex = insertIndex;
  // The value sent differs on purpose from the result: the placement test sends this 9 and expects
  // ordinary tracks to end up with 2.
  p.monitorStyle = 9;
  // The box is filled only when there is a payload, so a plain add carries none. The box holds its
  // own shared_ptr, and the caller's copy still points at the same payload.
  if (prepared) p.prepared = HeapBox<std::shared_ptr<ui_cmd::PreparedTrackPayload>>::make(std::move(prepared));
  return CoreCommand(p);
}

CoreCommand DeleteTrack(int32_t id) {
  cmd::TrackDelete p;
  p.trackId = id;
  return CoreCommand(p);
}

// Deletes by pointer instead of by id: trackId is -1 and the box carries the tracks. The
// generation ties the batch to one project session, and a mismatch makes the whole batch do
// nothing.
CoreCommand DeleteBatch(std::vector<Track*> tracks, uint64_t generation) {
  cmd::TrackDelete p;
  p.trackId = -1;
  p.batch = HeapBox<std::vector<Track*>>::make(std::move(tracks));
  p.sessionGeneration = generation;
  return CoreCommand(p);
}

CoreCommand ReorderTracks(int32_t from, int32_t to) {
  cmd::TrackReorder p;
  p.fromIndex = from;
  p.toIndex = to;
  return CoreCommand(p);
}

// The growth payload is needed only when the new mode wants bigger layer pools than the track has;
// left null, the command carries no box.
CoreCommand QuantizeMode(int32_t id, int32_t mode, std::shared_ptr<ui_cmd::PreparedTrackPayload> growth = nullptr) {
  cmd::TrackSetQuantizeMode p;
  p.trackId = id;
  p.mode = mode;
  if (growth) p.prepared = HeapBox<std::shared_ptr<ui_cmd::PreparedTrackPayload>>::make(std::move(growth));
  return CoreCommand(p);
}

// Starts with three tracks, ids 0 to 2, and four scenes, so Prepared(4, ...) fits this song and
// any other scene count does not.
class TrackStructureTest : public CommandHandlerTest {
 protected:
  TrackStructureTest() : CommandHandlerTest(3, 4) {}
};

TEST_F(TrackStructureTest, CreateAddsATrackWithItsUndoRecordAndPublishesTheList) {
  cmd::TrackCreate p;
  p.trackId = 7;
  p.quantizeMode = 1;
  // Empties the event queue first, so the events read below come from this command alone.
  rig_.takeEvents();
  ASSERT_TRUE(rig_.post(CoreCommand(p)));
  rig_.runPasses(1);
  const std::vector<UiEvent>& published = rig_.takeEvents();
  bool list = false;
  std::vector<std::string> reasons;
  for (const UiEvent& e : published) {
    list = list || e.holds<TrackList>();
    if (const auto* r = e.getIf<SessionStructureChanged>()) reasons.push_back(r->reason);
  }
  EXPECT_TRUE(list);
  // Comparing the whole vector also catches a second structure event for the same create.
  EXPECT_EQ(reasons, std::vector<std::string>{"track-create"});
  EXPECT_EQ(Ids(song()), (std::vector<int32_t>{0, 1, 2, 7}));

  ASSERT_EQ(undo().size(), 1u);
  // The record names the action that undoes the edit: creating a track stores a TrackRemove, as
  // deleting one stores a TrackRestore.
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::TrackRemove);
  EXPECT_EQ(undo()[0].trackId, 7);
  EXPECT_EQ(song().get_track_by_id(7)->quantizeMode, 1);

  // The same id again changes nothing.
  const std::string before = rig_.fingerprint();
  run(CoreCommand(p));
  EXPECT_EQ(rig_.fingerprint(), before);
  EXPECT_EQ(undo().size(), 1u);
}

TEST_F(TrackStructureTest, AddPlacesNamesAndConfiguresTheNewTrack) {
  struct Case {
    const char* name;
    int32_t id;
    int32_t insertIndex;
    int32_t type;
    bool recordMonitor;
    int position;  // where the new track lands
    std::string trackName;
    int32_t expectedType;
  };
  // The song starts with three tracks, so an append lands at position 3 and is named "Track 4",
  // while an insert at 0 becomes "Track 1". The record monitor is asked for as kAudio yet ends as
  // kRecordMonitor, and lands at position 1 but is named "RM Track 1", because it is the first of
  // its own family.
  const Case cases[] = {
      {"at the end", -1, -1, TrackType::kAudio, false, 3, "Track 4", TrackType::kAudio},
      {"index past the end goes last", -1, 100, TrackType::kAudio, false, 3, "Track 4", TrackType::kAudio},
      {"inserted first", 9, 0, TrackType::kMidi, false, 0, "Track 1", TrackType::kMidi},
      {"id in use is replaced", 1, -1, TrackType::kAudio, false, 3, "Track 4", TrackType::kAudio},
      {"record monitor", -1, 1, TrackType::kAudio, true, 1, "RM Track 1", TrackType::kRecordMonitor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own three-track song, since the size, the names and the single undo
    // record below all count from that start.
    test::CoreLoopRig fresh(3, 4);
    fresh.runPasses(1);
    fresh.takeEvents();
    const std::vector<Track*> before = fresh.song().tracks;
    ASSERT_TRUE(fresh.post(Add(c.id, c.insertIndex, nullptr, c.type, c.recordMonitor)));
    fresh.runPasses(1);
    ASSERT_EQ(fresh.song().tracks.size(), 4u);
    Track* added = fresh.song().tracks[static_cast<size_t>(c.position)];
    // The pointer must be absent from the old list, which proves that a new track stands at this
    // position and not an old one that was shifted there.
    EXPECT_EQ(std::count(before.begin(), before.end(), added), 0);
    EXPECT_EQ(added->get_name(), c.trackName);
    EXPECT_EQ(added->type.load(), c.expectedType);
    if (!c.recordMonitor) {
      EXPECT_EQ(added->monitorStyle.load(), 2);
    }
    // The count includes the new track itself, so 1 means that its id is unique. This matters for
    // the case that asks for id 1, which is taken.
    int sameId = 0;
    for (const Track* t : fresh.song().tracks) sameId += t->id == added->id ? 1 : 0;
    EXPECT_EQ(sameId, 1);
    ASSERT_EQ(fresh.loop().history().undoStack().size(), 1u);
    EXPECT_EQ(fresh.loop().history().undoStack()[0].track, added);
    // The record refers to a track of this rig, so it is dropped while the rig and its song still
    // exist.
    fresh.loop().history().undoStack().clear();
  }
}

// A new project's layout, ordinary tracks then the four Returns: no insert index, or one at or
// past the first Return, puts the new track right before the Returns, where the reply said it
// goes.
TEST_F(TrackStructureTest, AnAddAtOrPastTheReturnsLandsRightBeforeThem) {
  // Places 0 to 2 are ordinary tracks and 3 to 6 are Returns. Indexes 3, 4, 6 and 100, and the
  // missing index -1, all come out at 3; 1 and 0 lie before the Returns and are kept as given.
  struct Case {
    int32_t insertIndex;
    int position;
  } cases[] = {{-1, 3}, {3, 3}, {4, 3}, {6, 3}, {100, 3}, {1, 1}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insertIndex);
    test::CoreLoopRig fresh(3, 4);
    for (int i = 0; i < 4; ++i) fresh.song().add_track(1000 + i, 0, 0, false)->set_type(TrackType::kReturn);
    fresh.runPasses(1);
    const std::vector<Track*> before = fresh.song().tracks;
    ASSERT_TRUE(fresh.post(Add(-1, c.insertIndex)));
    fresh.runPasses(1);
    ASSERT_EQ(fresh.song().tracks.size(), 8u);
    const Track* added = fresh.song().tracks[static_cast<size_t>(c.position)];
    EXPECT_EQ(std::count(before.begin(), before.end(), added), 0);
    std::vector<bool> returns;
    for (const Track* t : fresh.song().tracks) returns.push_back(t->is_return_track());
    EXPECT_EQ(returns, (std::vector<bool>{false, false, false, false, true, true, true, true}));
    // The ids are the same for every case because ordinary tracks are numbered by place. An insert
    // at 0 makes the new track 0 and moves the old ones to 1, 2 and 3, while the Returns keep 1000
    // to 1003.
    EXPECT_EQ(Ids(fresh.song()), (std::vector<int32_t>{0, 1, 2, 3, 1000, 1001, 1002, 1003}));
    fresh.loop().history().undoStack().clear();
  }
}

TEST_F(TrackStructureTest, ANewIdSkipsTheIdOfAReturnTrack) {
  // Largest id + 1 over the tracks that are not Return tracks would be 3, the Return track's.
  song().add_track(3, 0, 0, false)->set_type(TrackType::kReturn);
  {
    // The lookup reads the track list, so it runs under the structure lock. The block ends before
    // run(), so the lock is not held while the command executes.
    std::lock_guard lock(song().structureMutex);
    EXPECT_EQ(NextFreeTrackId(song()), 4);
  }
  run(Add(-1, -1));
  // The new track goes before the Return track and, as ids are places, takes 3 once the Return
  // track is renumbered: no two tracks share an id.
  ASSERT_EQ(song().tracks.size(), 5u);
  EXPECT_FALSE(song().tracks[3]->is_return_track());
  EXPECT_TRUE(song().tracks[4]->is_return_track());
  std::vector<int32_t> ids = Ids(song());
  // Sorting brings equal ids next to each other, so adjacent_find reaching the end means there is
  // no duplicate.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(TrackStructureTest, APreparedTrackIsAdoptedOnlyWhenItFitsTheSong) {
  // Four scenes match the song, so this track can be taken over as it is.
  auto fits = Prepared(4, 0);
  // The pointer is saved now because adoption clears it in the payload.
  Track* prepared = fits->track;
  run(Add(-1, -1, fits));
  EXPECT_EQ(song().get_track_by_id(3), prepared);
  // The song owns the track after adoption, so the payload must let go of it or two owners would
  // hold the same object.
  EXPECT_EQ(fits->track, nullptr);

  test::LogCapture log;
  // This track is built for 12 scenes and the song then grows to 13 before the add arrives. The
  // add must still succeed, with a newly built track of 13 scenes in place of the prepared one.
  auto stale = Prepared(12, 0);
  Track* staleTrack = stale->track;
  song().set_scene_count(13);
  run(Add(-1, -1, stale));
  Track* added = song().get_track_by_id(4);
  ASSERT_NE(added, nullptr);
  EXPECT_NE(added, staleTrack);
  EXPECT_EQ(added->scenes.size(), 13u);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] TrackAddPreparedFallback trackId=4 preparedScenes=12 currentScenes=13"), std::string::npos);
  EXPECT_NE(text.find("[DIAG] TrackAddCoreCommit trackId=4 prepared=0 preparedFallback=1"), std::string::npos);
}

TEST_F(TrackStructureTest, DeleteKeepsTheTrackForUndoAndRepairsInternalInputs) {
  Track* listener = song().get_track_by_id(2);
  // Track 2 listens to track 1, which is about to be deleted.
  listener->set_internal_input_source_kind(1);
  listener->set_internal_input_source_track_id(1);
  listener->set_internal_input_tap_point(2);
  Track* doomed = song().get_track_by_id(1);
  Track* first = song().get_track_by_id(0);
  run(DeleteTrack(1));
  EXPECT_EQ(Tracks(song()), (std::vector<Track*>{first, listener}));
  EXPECT_EQ(structureReasons(), std::vector<std::string>{"track-delete"});
  // The input has to be cleared and not just left alone: ids follow places, so the listener moves
  // to place 1, and a leftover source id of 1 would name the listener itself.
  EXPECT_EQ(listener->internalInputSourceKind, 0);
  EXPECT_EQ(listener->internalInputSourceTrackId, -1);
  ASSERT_EQ(undo().size(), 1u);
  const SessionHistoryAction& record = undo()[0];
  EXPECT_EQ(record.kind, SessionHistoryKind::TrackRestore);
  // The same object is kept, not a copy, so undo can put back the very track that other pointers
  // refer to.
  EXPECT_EQ(record.retainedTrack, doomed);
  EXPECT_EQ(record.trackIndex, 1);
  // The record remembers which tracks listened to the deleted one and with which tap point, since
  // the delete wipes that from the listeners.
  ASSERT_EQ(record.internalInputDependents.size(), 1u);
  EXPECT_EQ(record.internalInputDependents[0].track, listener);
  EXPECT_EQ(record.internalInputDependents[0].tapPoint, 2);
}

TEST_F(TrackStructureTest, AStaleBatchDeletesNothingWhileASingleDeleteNeverGoesStale) {
  // One more than the current generation is certain not to match it.
  const uint64_t stale = song().projectSessionGeneration.load() + 1;
  const std::string before = rig_.fingerprint();
  const uint64_t revision = editRevision();
  run(DeleteBatch({song().get_track_by_id(0), song().get_track_by_id(1)}, stale));
  EXPECT_EQ(rig_.fingerprint(), before);
  EXPECT_EQ(editRevision(), revision);
  EXPECT_TRUE(undo().empty());

  const std::vector<Track*> rest = {song().get_track_by_id(1), song().get_track_by_id(2)};
  // Built by hand because DeleteTrack() leaves the generation at its default, and the point here
  // is that a single delete ignores a mismatching one.
  cmd::TrackDelete single;
  single.trackId = 0;
  single.sessionGeneration = stale;
  run(CoreCommand(single));
  EXPECT_EQ(Tracks(song()), rest);

  run(DeleteBatch(rest, song().projectSessionGeneration.load()));
  EXPECT_TRUE(song().tracks.empty());
  // One record comes from the single delete and two from the batch, which records each track
  // separately. Even so, the batch reports just one structure change below.
  EXPECT_EQ(undo().size(), 3u);
  EXPECT_EQ(structureReasons(), std::vector<std::string>{"track-delete"});
}

TEST_F(TrackStructureTest, RefusedStructureEditsChangeNothing) {
  song().add_track(5, 0, 0, false)->set_type(TrackType::kReturn);
  // In order: an id that does not exist, a Return track, a move onto its own place, a negative
  // index, and a target past the end of the four tracks.
  const CoreCommand refused[] = {DeleteTrack(42), DeleteTrack(5), ReorderTracks(0, 0), ReorderTracks(-1, 2),
                                 ReorderTracks(0, 9)};
  for (const CoreCommand& c : refused) {
    // Taken again for each command, so a change is blamed on the command that made it.
    const std::string before = rig_.fingerprint();
    const uint64_t revision = editRevision();
    run(c);
    EXPECT_EQ(rig_.fingerprint(), before) << CoreCommandAlternativeName(c.alternative());
    EXPECT_EQ(editRevision(), revision);
    EXPECT_TRUE(undo().empty());
    EXPECT_TRUE(structureReasons().empty());
  }
}

TEST_F(TrackStructureTest, ReorderMovesTheTrackAndRecordsWhereItWent) {
  const std::vector<Track*> before = Tracks(song());
  run(ReorderTracks(0, 2));
  // The target index is the place in the finished list: moving A from 0 to 2 turns A B C into B C
  // A.
  EXPECT_EQ(Tracks(song()), (std::vector<Track*>{before[1], before[2], before[0]}));
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::TrackMove);
  // slot is where the track went and otherSlot is where it came from.
  EXPECT_EQ(undo()[0].slot, 2);
  EXPECT_EQ(undo()[0].otherSlot, 0);
  EXPECT_EQ(structureReasons(), std::vector<std::string>{"track-reorder"});
}

// Track ids are list positions: a move renumbers tracks, and every internal input stays on the
// track it came from, through the move, its undo and its redo.
TEST_F(TrackStructureTest, ReorderKeepsInternalInputsOnTheirSourceTracks) {
  struct Case {
    const char* name;
    int32_t from;
    int32_t to;
  };
  // With source A at 0 and listener C at 2, the moves give B A C, B C A and C A B. In the last one
  // the listener takes id 0 and the source becomes 1, so an input left at 0 would make the
  // listener its own source.
  const Case cases[] = {
      {"source moves one place on", 0, 1},
      {"source moves past the listener", 0, 2},
      {"listener moves before the source, onto the source's old id", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the first order.
    while (!undo().empty()) run(CoreCommand(cmd::SessionUndo{}));
    Track* source = song().get_track_by_id(0);
    Track* listener = song().get_track_by_id(2);
    listener->set_internal_input_source_kind(1);
    listener->set_internal_input_source_track_id(source->id);
    listener->set_internal_input_tap_point(1);
    // Reads source->id at the time of each call, because the move, the undo and the redo each may
    // renumber the source.
    const auto expectInputFromSource = [&](const char* when) {
      EXPECT_EQ(listener->internalInputSourceKind, 1) << when;
      EXPECT_EQ(listener->internalInputSourceTrackId, source->id) << when;
      EXPECT_EQ(listener->internalInputTapPoint, 1) << when;
    };
    run(ReorderTracks(c.from, c.to));
    ASSERT_EQ(undo().size(), 1u);
    expectInputFromSource("after the move");
    run(CoreCommand(cmd::SessionUndo{}));
    expectInputFromSource("after its undo");
    run(CoreCommand(cmd::SessionRedo{}));
    expectInputFromSource("after its redo");
  }
}

// Five tracks and two scenes, renumbered up front so ids equal places before the first edit.
class TrackRenumberTest : public CommandHandlerTest {
 protected:
  TrackRenumberTest() : CommandHandlerTest(5, 2) { song().renumber_tracks(); }
};

// A position of -1 puts the copy right after its source; 0 puts it at the front.
CoreCommand Duplicate(int32_t source, int32_t position) {
  cmd::TrackDuplicate p;
  p.srcTrackId = source;
  p.insertPosition = position;
  return CoreCommand(p);
}

// Inserting or deleting a track renumbers the tracks after it: an internal input stays on the
// track it came from through the edit, its undo and its redo (a batch delete leaves one undo
// step per track), also when the listener itself is deleted and comes back.
TEST_F(TrackRenumberTest, InsertsAndDeletesKeepInternalInputsOnTheirSourceTracks) {
  // listener and source are ids in the starting order. edit is a function and not a ready command,
  // because a batch needs the track pointers and session generation of the moment it runs.
  struct Case {
    const char* name;
    int32_t listener;
    int32_t source;
    CoreCommand (*edit)(Song&);
  };
  // For example, deleting track 0 moves source 2 to 1 and listener 4 to 3. The batch of places 0,
  // 2 and 4 leaves only listener and source, now 0 and 1. Copying track 4 to the front moves
  // listener 0 to 1 and source 1 to 2.
  const Case cases[] = {
      {"delete before the source", 4, 2, [](Song&) { return DeleteTrack(0); }},
      {"delete between the listener and its source", 0, 3, [](Song&) { return DeleteTrack(1); }},
      {"batch on both sides of each", 1, 3,
       [](Song& s) { return DeleteBatch({s.tracks[0], s.tracks[2], s.tracks[4]}, s.projectSessionGeneration.load()); }},
      {"batch taking the listener and a track before its source", 1, 3,
       [](Song& s) { return DeleteBatch({s.tracks[1], s.tracks[2]}, s.projectSessionGeneration.load()); }},
      {"add before the source", 4, 2, [](Song&) { return Add(5, 1); }},
      {"duplicate right after a track before the source", 4, 2, [](Song&) { return Duplicate(0, -1); }},
      {"duplicate at the front", 0, 1, [](Song&) { return Duplicate(4, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    while (!undo().empty()) run(CoreCommand(cmd::SessionUndo{}));
    Track* listener = song().get_track_by_id(c.listener);
    Track* source = song().get_track_by_id(c.source);
    listener->set_internal_input_source_kind(1);
    listener->set_internal_input_source_track_id(source->id);
    listener->set_internal_input_tap_point(2);
    const auto expectInputFromSource = [&](const char* when) {
      // One batch deletes the listener itself. While it is out of the song its id finds another
      // track or none, and there is nothing to check; after the undo it is back and the checks
      // run.
      if (song().get_track_by_id(listener->id) != listener) return;
      EXPECT_EQ(listener->internalInputSourceKind, 1) << when;
      EXPECT_EQ(listener->internalInputSourceTrackId, source->id) << when;
      EXPECT_EQ(listener->internalInputTapPoint, 2) << when;
    };
    run(c.edit(song()));
    ASSERT_FALSE(undo().empty());
    expectInputFromSource("after the edit");
    // Saved before undoing because the stack shrinks with each undo. A batch of three needs three
    // undos and then three redos.
    const size_t steps = undo().size();
    for (size_t i = 0; i < steps; ++i) run(CoreCommand(cmd::SessionUndo{}));
    ASSERT_TRUE(undo().empty());
    expectInputFromSource("after its undo");
    for (size_t i = 0; i < steps; ++i) run(CoreCommand(cmd::SessionRedo{}));
    ASSERT_EQ(undo().size(), steps);
    expectInputFromSource("after its redo");
  }
}

// A created track takes the default name of its place, so moving it and undoing the move give
// it back the name it had.
TEST_F(TrackRenumberTest, ACreatedTrackKeepsItsNameThroughAMoveAndItsUndo) {
  cmd::TrackCreate p;
  p.trackId = 5;
  run(CoreCommand(p));
  Track* created = song().get_track_by_id(5);
  ASSERT_NE(created, nullptr);
  // The id 5 is also the sixth place, hence "Track 6"; moving the track to place 0 makes it "Track
  // 1".
  EXPECT_EQ(created->get_name(), "Track 6");
  run(ReorderTracks(5, 0));
  EXPECT_EQ(created->get_name(), "Track 1");
  run(CoreCommand(cmd::SessionUndo{}));
  EXPECT_EQ(created->get_name(), "Track 6");
}

// Inserting, deleting or moving a track renames the tracks whose names are defaults for their
// old places; undo gives every track the name it had before, and redo the name the edit gave.
TEST_F(TrackRenumberTest, UndoAndRedoOfATrackListEditGiveTheTracksTheirNames) {
  struct Case {
    const char* name;
    CoreCommand (*edit)();
  };
  const Case cases[] = {
      {"delete the first track", [] { return DeleteTrack(0); }},
      {"move the first track past the record-monitor track", [] { return ReorderTracks(0, 1); }},
      {"add before the third track", [] { return Add(5, 2); }},
      {"copy the first track", [] { return Duplicate(0, -1); }},
  };
  // Copies the names out, so lists taken before and after an edit can be compared later.
  const auto names = [this] {
    std::vector<std::string> out;
    for (Track* t : song().tracks) out.push_back(t->get_name());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    while (!undo().empty()) run(CoreCommand(cmd::SessionUndo{}));
    // "Track 3" is the default name of the third place, though the record-monitor track before
    // it makes it the second ordinary track.
    song().tracks[1]->set_is_record_monitor(true);
    // Mixes default names with the chosen names "Keys" and "Bass". They are set again for each
    // case, so every edit starts from the same list.
    const char* given[] = {"Track 1", "RM Track 1", "Track 3", "Keys", "Bass"};
    for (size_t i = 0; i < 5; ++i) song().tracks[i]->set_name(given[i]);
    const std::vector<std::string> before = names();
    run(c.edit());
    ASSERT_FALSE(undo().empty());
    // The names after the edit are not spelled out; redo only has to give the same list as the
    // edit did.
    const std::vector<std::string> after = names();
    run(CoreCommand(cmd::SessionUndo{}));
    EXPECT_EQ(names(), before);
    run(CoreCommand(cmd::SessionRedo{}));
    EXPECT_EQ(names(), after);
  }
}

// A deleted track's mappings leave the mapping list; undoing the delete, and undoing its redo,
// puts them back where they stood among the others.
TEST_F(TrackRenumberTest, UndoingADeleteGivesTheTracksMappingsTheirPlacesInTheList) {
  // Keeps the mappings in their first order. Comparing pointers later proves that the same objects
  // return, each to its old place.
  std::vector<MidiMapping*> made;
  {
    std::lock_guard lock(song().midiMappingMutex);
    // Track 1 owns the first and the last mapping, with two others between them, so an undo that
    // merely appended the restored ones would give the wrong order.
    for (int parent : {1, -1, 2, 1}) {
      auto* m = new MidiMapping();
      m->ParentTrack = parent;
      song().midiMappings.push_back(m);
      made.push_back(m);
    }
  }
  run(DeleteTrack(1));
  ASSERT_EQ(song().midiMappings.size(), 2u);
  run(CoreCommand(cmd::SessionUndo{}));
  EXPECT_EQ(song().midiMappings, made);
  // The redo deletes the track a second time and must save the places again, which the undo after
  // it relies on.
  run(CoreCommand(cmd::SessionRedo{}));
  run(CoreCommand(cmd::SessionUndo{}));
  EXPECT_EQ(song().midiMappings, made);
}

// A growth track built for mode 0 whose mode says 3: its cells hold 256 slots, not 512.
std::shared_ptr<ui_cmd::PreparedTrackPayload> SmallCellsClaimingMode3() {
  auto payload = Prepared(4, 0);
  // The claimed mode gets past the mode check, and four cells fit the song, so only the check of
  // each cell's size can catch this track.
  payload->track->quantizeMode = 3;
  return payload;
}

TEST_F(TrackStructureTest, QuantizeModeNeedingBiggerPoolsIsRefusedWithoutFittingPools) {
  struct Case {
    const char* name;
    std::shared_ptr<ui_cmd::PreparedTrackPayload> (*growth)();
    const char* line;
  };
  // Mode 0 works with pools of 256 and mode 3 needs 512. The first three rows fail on the payload
  // as a whole: absent, built for mode 0, or with five cells where the track has four. The last
  // row gets through to the check of single cells and fails at scene 0.
  const Case cases[] = {
      {"no growth", [] { return std::shared_ptr<ui_cmd::PreparedTrackPayload>(); },
       "[DIAG] TrackQModeCommitRejected reason=missing_or_stale_growth trackId=0 from=0 to=3 currentPool=256 "
       "desiredPool=512"},
      {"wrong mode", [] { return Prepared(4, 0); }, "reason=missing_or_stale_growth trackId=0"},
      {"wrong cell count", [] { return Prepared(5, 3); }, "reason=missing_or_stale_growth trackId=0"},
      {"cells too small", &SmallCellsClaimingMode3, "[DIAG] TrackQModeCommitRejected reason=scene_shape trackId=0 scene=0"},
  };
  Track* track = song().get_track_by_id(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = rig_.fingerprint();
    const uint64_t revision = editRevision();
    test::LogCapture log;
    run(QuantizeMode(0, 3, c.growth()));
    EXPECT_NE(log.Finish().find(c.line), std::string::npos);
    // A refusal must come before any change: the mode may not move to 3 while the pools are still
    // 256.
    EXPECT_EQ(track->quantizeMode, 0);
    EXPECT_EQ(track->layerPoolSize, 256u);
    EXPECT_EQ(rig_.fingerprint(), before);
    EXPECT_EQ(editRevision(), revision);
    EXPECT_TRUE(undo().empty());
  }
}

TEST_F(TrackStructureTest, QuantizeModeNeedingBiggerPoolsAdoptsThePreparedPools) {
  Track* track = song().get_track_by_id(0);
  auto growth = Prepared(4, 3);
  run(QuantizeMode(0, 3, growth));
  EXPECT_EQ(track->quantizeMode, 3);
  EXPECT_EQ(track->layerPoolSize, 512u);
  // Each cell must have grown, not just the size noted on the track.
  for (const Scene* cell : track->scenes) EXPECT_GE(cell->layers.size(), 512u);
  // The growth track now holds the old pools and waits with the song's removed tracks.
  EXPECT_EQ(growth->track, nullptr);
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::TrackSetting);
  EXPECT_EQ(undo()[0].trackSettingParam, 6);
  EXPECT_EQ(undo()[0].oldInt, 0);
  EXPECT_EQ(undo()[0].newInt, 3);

  // Smaller pools need no growth: the bigger pool stays.
  run(QuantizeMode(0, 1));
  EXPECT_EQ(track->quantizeMode, 1);
  EXPECT_EQ(track->layerPoolSize, 512u);
}

TEST_F(TrackStructureTest, QuantizeModeOfABusyTrackWaitsUntilTheTrackIsIdle) {
  Track* track = song().get_track_by_id(1);
  // Recording makes the track busy, so a mode change is parked in the loop's pending list and not
  // applied.
  track->isRecording.store(true);
  run(QuantizeMode(1, 2));
  EXPECT_EQ(track->quantizeMode, 0);
  ASSERT_EQ(rig_.loop().pendingQuantizeModeChanges().size(), 1u);
  // A later change for the same track replaces the waiting one.
  run(QuantizeMode(1, 1));
  ASSERT_EQ(rig_.loop().pendingQuantizeModeChanges().size(), 1u);
  // Further passes must leave the change waiting for as long as the track records.
  rig_.runPasses(2);
  EXPECT_EQ(track->quantizeMode, 0);

  track->isRecording.store(false);
  // One idle pass is enough to apply the waiting change. The mode becomes 1 and not 2, because the
  // second request took the place of the first.
  rig_.runPasses(1);
  EXPECT_EQ(track->quantizeMode, 1);
  EXPECT_TRUE(rig_.loop().pendingQuantizeModeChanges().empty());
  // Waiting and being replaced leave no undo record; only the change that was applied does.
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].newInt, 1);
}

TEST_F(TrackStructureTest, DefaultNamesCountWithinTheirFamily) {
  // Held for the whole test, since both the added tracks and the counting below touch the track
  // list.
  std::lock_guard lock(song().structureMutex);
  Track* rm = song().add_track(8, 0, 0, false);
  rm->set_is_record_monitor(true);
  Track* ret = song().add_track(9, 0, 0, false);
  ret->set_type(TrackType::kReturn);
  // Tracks 0, 1 and 2 are ordinary, so track 2 is the third. The record monitor counts only among
  // its own kind and is first there.
  EXPECT_EQ(TrackOrdinalForDefaultName(song(), song().get_track_by_id(2), false), 3);
  EXPECT_EQ(TrackOrdinalForDefaultName(song(), rm, true), 1);
  // Without a track the result is the size of the family: 3 ordinary tracks, with neither the
  // record monitor nor the Return counted, and 1 record monitor.
  EXPECT_EQ(TrackOrdinalForDefaultName(song(), nullptr, false), 3);
  EXPECT_EQ(TrackOrdinalForDefaultName(song(), nullptr, true), 1);
}

}  // namespace
}  // namespace tw
