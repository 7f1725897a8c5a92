/*
 * Exercises a song object through its public calls and fields: track edits, selection, MIDI
 * mappings, tempo, transport, preferences and buffers. A fixture gives a test a new song with one
 * scene, and its helpers append ordinary or Return tracks. Deleted tracks are followed through
 * their whole life: parked in a removed list, then either reclaimed and restored or freed by the
 * reaper. A derived fixture adds a MIDI binder that leaves a mark on the mappings it binds.
 * Preferences and the binder are process-wide, so the fixtures put them back after use.
 */
#include "session/song/song.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "runtime/pi_mutex.h"
#include "runtime/preferences.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "engine/midi_server.h"
#include "midimap_model/midi_mapping.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"
#include "support/fake_audio_config.h"
#include "session/session_test_util.h"

namespace tw {
namespace {

// Holds the song under test and the builders for its tracks. Preferences are reset both before the
// song is built and after the test, because a test may publish its own and they would otherwise
// reach the next one.
class SongTest : public testing::Test {
 protected:
  // Has to stay repeatable: a table-driven test below also calls it by hand to swap in an empty
  // song for each case.
  void SetUp() override {
    ResetPreferencesForTesting();
    song = std::make_unique<Song>();
    // A new song has 12 scenes; with one, scenes[0] is a track's only cell unless a test raises
    // the count.
    song->set_scene_count(1);
  }
  void TearDown() override { ResetPreferencesForTesting(); }
  // Appends a track whose id is the current list size, so the first calls yield 0, 1, 2. The type
  // is set after insertion, which means add_track itself still sees the default type. The final
  // false leaves the track's engine flag off.
  Track* add(int type = 0) {
    Track* t = song->add_track(static_cast<int>(song->tracks.size()), 0, 0, false);
    t->set_type(type);
    return t;
  }
  // Works in the opposite order to add(): the type is set before insertion, so insert_track
  // already knows it is placing a Return. Position -1 appends, and 1000 is where Return ids start
  // after renumbering.
  Track* addReturn() {
    Track* t = song->create_track(1000, 0, false);
    t->set_type(3);
    t->set_name("");  // the project reset names return tracks through the renumbering
    song->insert_track(t, -1, false);
    return t;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (Track* t : song->tracks) out.push_back(t->get_name());
    return out;
  }
  std::vector<int> ids() {
    std::vector<int> out;
    for (Track* t : song->tracks) out.push_back(t->id);
    return out;
  }
  // Declared before the song, so it is constructed first and destroyed last, and it exists for the
  // song's whole life.
  test::SessionTestFolder folder;
  std::unique_ptr<Song> song;
};

TEST_F(SongTest, FreshSongDefaults) {
  // The fixture's song already had its scene count changed, so the defaults have to be read from a
  // second one.
  Song fresh;
  EXPECT_EQ(fresh.sceneCount, 12);
  EXPECT_EQ(fresh.sceneChainCycleBarsReference.size(), 12u);
  EXPECT_TRUE(fresh.tracks.empty());
  EXPECT_TRUE(fresh.get_track_snapshot()->empty());
  EXPECT_DOUBLE_EQ(fresh.get_bpm(), 120.0);
  EXPECT_EQ(fresh.SongName, "demo-testing");
  EXPECT_FLOAT_EQ(fresh.get_global_midi_swing_ratio(), 0.5f);
  EXPECT_EQ(fresh.get_global_midi_swing_resolution(), 1);
  EXPECT_EQ(fresh.masterClipId, -1);
  // Two songs alive in the same process must not share a generation number.
  EXPECT_NE(fresh.projectSessionGeneration.load(), song->projectSessionGeneration.load());
  EXPECT_NE(fresh.settingsAudioMidiFile.find("SettingsAudioMidi.xml"), std::string::npos);
  ASSERT_NE(fresh.metro, nullptr);
  ASSERT_NE(fresh.master, nullptr);
  ASSERT_NE(fresh.midiServer, nullptr);
}

TEST_F(SongTest, SceneCountResizesTheCycleReferences) {
  song->set_scene_count(0);
  EXPECT_TRUE(song->sceneChainCycleBarsReference.empty());
  // A negative count is stored as given, but the reference vectors are sized as if it were 0.
  // Growing to 3 then fills the new entries with -1.
  song->set_scene_count(-3);
  EXPECT_EQ(song->sceneCount, -3);
  EXPECT_TRUE(song->sceneChainCycleBeatsReference.empty());
  song->set_scene_count(3);
  EXPECT_EQ(song->sceneChainCycleBarsReference, (std::vector<int>{-1, -1, -1}));
  // The first serial handed out is 1, so changing the scene count does not use any up. The edit
  // revision likewise reaches exactly 1 after a single bump.
  EXPECT_EQ(song->next_scene_runtime_serial(), 1u);
  EXPECT_EQ(song->next_scene_runtime_serial(), 2u);
  song->bump_edit_revision();
  EXPECT_TRUE(song->dirty.load());
  EXPECT_EQ(song->editRevision.load(), 1u);
}

TEST_F(SongTest, VisibleTrackNumbersSkipMonitorAndReturnTracks) {
  add();
  add(2);
  add();
  addReturn();
  // Visible numbers start at 1 and count only ordinary tracks. Types 0, 2, 0, 3 therefore give 1,
  // -1, 2, -1, and positions outside the list give -1 too.
  EXPECT_EQ(song->get_visible_track_number(0), 1);
  EXPECT_EQ(song->get_visible_track_number(1), -1);
  EXPECT_EQ(song->get_visible_track_number(2), 2);
  EXPECT_EQ(song->get_visible_track_number(3), -1);
  EXPECT_EQ(song->get_visible_track_number(9), -1);
  EXPECT_EQ(song->get_visible_track_number(-1), -1);
}

TEST_F(SongTest, LookupsFindCellsByTheirOwnSceneIndex) {
  song->set_scene_count(3);
  Track* t = add();
  // Breaks the match between a cell's position and its id: the cell with id 2 now sits at position
  // 0. A lookup that indexed the vector would return the wrong cell.
  std::swap(t->scenes[0], t->scenes[2]);
  Scene* s = song->get_scene(t->id, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->id, 2);
  s->ownerTrack_ = nullptr;
  EXPECT_EQ(song->get_scene(t->id, 2)->ownerTrack_, t);  // repaired on lookup
  EXPECT_EQ(song->get_scene(t->id, 7), nullptr);
  EXPECT_EQ(song->get_scene(99, 0), nullptr);
  Layer* l = s->add_layer();
  EXPECT_EQ(song->get_layer(t->id, 2, l->Id), l);
  EXPECT_EQ(song->get_layer(t->id, 2, 55), nullptr);
  int calls = 0;
  song->for_each_track([&](Track*) { ++calls; });
  EXPECT_EQ(calls, 1);
  // An empty callback has to be tolerated; the check is simply that the call returns.
  song->for_each_track(nullptr);
}

TEST_F(SongTest, AddingToAnEmptySongSelectsTheTrack) {
  Track* t = add();
  EXPECT_EQ(song->get_selected_track(), t);
  EXPECT_FALSE(t->selected);  // flagged only when selectTrackOnChange is set
  EXPECT_EQ(song->trackCount, 1);
  EXPECT_EQ(t->song, song.get());
  EXPECT_EQ(t->scenes[0]->song, song.get());
  EXPECT_FALSE(t->engineActive.load());  // not prepared for audio
  Song other;
  other.set_scene_count(1);
  // Must be set before the track is added, because the selected flag is decided during the add.
  other.selectTrackOnChange = true;
  Track* flagged = other.add_track(0, 0, 0, true);
  EXPECT_TRUE(flagged->selected);
  EXPECT_TRUE(flagged->engineActive.load());
  EXPECT_EQ(other.get_selected_track_id(), 0);
}

TEST_F(SongTest, DeletingRenumbersAndRenamesDefaultTracks) {
  add();
  add();
  add();
  song->renumber_tracks();
  EXPECT_EQ(names(), (std::vector<std::string>{"Track 1", "Track 2", "Track 3"}));
  // A custom name has to survive renumbering. Deleting the first track turns "Track 2" into "Track
  // 1", while "Bass" keeps its name although its id drops from 2 to 1.
  song->tracks[2]->set_name("Bass");
  song->delete_track(song->tracks[0]);
  EXPECT_EQ(names(), (std::vector<std::string>{"Track 1", "Bass"}));
  EXPECT_EQ(ids(), (std::vector<int>{0, 1}));
  // Deletion does not free the track. It waits in removedTracks with its engine flag off until it
  // is reclaimed or reaped.
  EXPECT_EQ(song->removedTracks.size(), 1u);
  EXPECT_FALSE(song->removedTracks[0]->engineActive.load());
  EXPECT_EQ(song->get_track_snapshot()->size(), 2u);
}

TEST_F(SongTest, DefaultNamesFollowOrdinals) {
  // A name counts as a default when its number is the track's id or the id plus one. With id 4,
  // "Track 5" and "Track 4" both become "Track 1", while "Track 9" matches neither and is kept as
  // a chosen name.
  struct Case {
    std::string name;
    int id;
    std::string after;
  };
  const Case cases[] = {{"Track 5", 4, "Track 1"}, {"Track 4", 4, "Track 1"}, {"Track 9", 4, "Track 9"}};
  for (const auto& c : cases) {
    Song s;
    s.set_scene_count(0);
    Track* t = s.add_track(c.id, 0, 0, false);
    t->set_name(c.name);
    s.renumber_tracks();
    EXPECT_EQ(t->get_name(), c.after) << c.name;
    EXPECT_EQ(t->id, 0);
  }
}

TEST_F(SongTest, DeletingTheOnlyOrdinaryTrackLeavesTheReturns) {
  Track* audio = add();
  for (int i = 0; i < 4; ++i) addReturn();
  song->renumber_tracks();
  EXPECT_EQ(names(), (std::vector<std::string>{"Track 1", "Return FX1", "Return FX2", "Return FX3", "Return FX4"}));
  song->delete_track(audio);
  // Returns are numbered from 1000 in their own order, apart from the ordinary tracks, so losing
  // the last ordinary track changes neither their ids nor their names.
  EXPECT_EQ(ids(), (std::vector<int>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(names(), (std::vector<std::string>{"Return FX1", "Return FX2", "Return FX3", "Return FX4"}));
  // The selected track was the deleted one, so the selection falls to the first track left.
  EXPECT_EQ(song->get_selected_track(), song->tracks[0]);
  song->delete_track(song->tracks[0]);  // a Return track is never deleted
  EXPECT_EQ(song->tracks.size(), 4u);
  song->delete_track(nullptr);
  // Lives on the stack, so delete_track must not park it in removedTracks, whose entries are later
  // freed by the song.
  Track stranger(5, 0, 0);
  song->delete_track(&stranger);  // not in the list: only its engine flag changes
  EXPECT_EQ(song->tracks.size(), 4u);
  EXPECT_FALSE(stranger.engineActive.load());
}

TEST_F(SongTest, MovesStopBeforeTheReturnTracks) {
  Track* a = add();
  Track* b = add();
  Track* c = add();
  Track* r = addReturn();
  // Target 3 is the Return's place, so the move ends at 2, the last ordinary position: a, b, c, r
  // becomes b, c, a, r.
  song->move_track(0, 3);
  EXPECT_EQ(song->tracks, (std::vector<Track*>{b, c, a, r}));
  EXPECT_EQ(ids(), (std::vector<int>{0, 1, 2, 1000}));
  song->move_track(3, 0);  // a Return track never moves
  EXPECT_EQ(song->tracks.back(), r);
  song->move_track(2, 0);
  EXPECT_EQ(song->tracks, (std::vector<Track*>{a, b, c, r}));
  // Moving a track onto itself or from a negative index changes nothing.
  song->move_track(1, 1);
  song->move_track(-1, 2);
  EXPECT_EQ(song->tracks, (std::vector<Track*>{a, b, c, r}));
}

// A track appended behind the Returns (as a new track is) may move in front of them, but no
// further than right after the last other ordinary track.
TEST_F(SongTest, ATrackBehindTheReturnsMovesToRightBeforeThem) {
  // The new track n starts at index 4, behind both Returns. Target 3 is cut back to 2, the place
  // right after a and b, which gives a, b, n, r1, r2. Target 4 equals the start, so n stays behind
  // the Returns.
  struct Case {
    const char* name;
    int to;
    std::vector<int> order;  // by index into {a, b, r1, r2, n}
  } cases[] = {
      {"onto the first Return", 2, {0, 1, 4, 2, 3}},
      {"onto the last Return", 3, {0, 1, 4, 2, 3}},
      {"between the ordinary tracks", 1, {0, 4, 1, 2, 3}},
      {"first", 0, {4, 0, 1, 2, 3}},
      {"its own place", 4, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A braced list evaluates its elements from left to right, so the tracks are created in the
    // order in which the case indices refer to them.
    std::vector<Track*> t = {add(), add(), addReturn(), addReturn(), add()};
    song->move_track(4, c.to);
    std::vector<Track*> expected;
    for (int i : c.order) expected.push_back(t[static_cast<size_t>(i)]);
    EXPECT_EQ(song->tracks, expected);
  }
}

TEST_F(SongTest, UndoRestoresADeletedTrackAndReapFreesTheRest) {
  Track* a = add();
  Track* b = add();
  song->delete_track(a);
  // Reclaiming takes the track out of removedTracks, so a second attempt finds nothing and returns
  // false. It has to come before the restore, or the reaper could free a track that is back in the
  // song.
  ASSERT_TRUE(song->reclaim_removed_track(a));
  EXPECT_FALSE(song->reclaim_removed_track(a));
  song->restore_deleted_track(a, 0);
  EXPECT_EQ(song->tracks, (std::vector<Track*>{a, b}));
  EXPECT_EQ(ids(), (std::vector<int>{0, 1}));
  // The track was added with its engine flag off, so it is the restore that turns the flag on. It
  // also selects the track, even though b was still there.
  EXPECT_TRUE(a->engineActive.load());
  EXPECT_EQ(song->get_selected_track(), a);
  song->delete_track(b);
  // Null is ignored, so the list still holds only b.
  song->retain_removed_track(nullptr);
  EXPECT_EQ(song->removedTracks.size(), 1u);
  song->reap_removed_tracks();  // no stream runs here: freed at once
  EXPECT_TRUE(song->removedTracks.empty());
}

TEST_F(SongTest, ReapWaitsNeitherForTheStructureLockNorForAStreamStop) {
  // The core reaps in every pass: a request handler holding the structure lock, or a stream stop
  // holding the stream lock while the sound server takes its time, must not hold up the pass.
  // With no stream running, a reap that could not take the structure lock frees on a later pass.
  const struct {
    const char* holder;
    // A reference, so that the holder thread locks the very mutex the song or the stream uses.
    RecursivePiMutex& lock;
    bool freedAtOnce;
  } cases[] = {
      {"request handler", song->structureMutex, false},
      {"stream stop", GetAudioStreamState().streamMutex, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    song->delete_track(add());
    song->retain_removed_track(nullptr);
    ASSERT_EQ(song->removedTracks.size(), 1u);
    std::atomic<bool> held{false};
    std::atomic<bool> reaped{false};
    // Needs no atomic: it is written by the holder thread and read only after join(), which orders
    // the two.
    bool holderGaveUp = false;
    // The lock has to be held by another thread for the reap to meet a mutex that is really taken.
    // The held flag makes the main thread wait until that is so.
    std::thread holder([&] {
      std::lock_guard lock(c.lock);
      held.store(true);
      // Let go only once the reap has returned; a reap that waits for the lock gets it after 10 s.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!reaped.load()) {
        if (std::chrono::steady_clock::now() > giveUp) {
          holderGaveUp = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    while (!held.load()) std::this_thread::yield();
    song->reap_removed_tracks();
    reaped.store(true);
    holder.join();
    EXPECT_FALSE(holderGaveUp) << "the reap waited for the lock";
    EXPECT_EQ(song->removedTracks.empty(), c.freedAtOnce);
    // The holder has ended, so the structure lock is free and a postponed track goes now. In the
    // stream case the list is already empty and the call has nothing to do.
    song->reap_removed_tracks();
    EXPECT_TRUE(song->removedTracks.empty());
  }
}

// Adds mappings whose CtrlType starts as "stale" and changes once the binder has run, which makes
// a rebind visible without real MIDI actions.
class SongMappingTest : public SongTest {
 protected:
  // A binding that marks what it bound, so that the tests see which mappings were bound again.
  SongMappingTest() {
    // Installed in the constructor, which runs before SetUp(), so the binder is in place before
    // the song is built. It writes the parent index it saw, which also shows whether the index was
    // updated before binding.
    SetMidiActionBinder([](Song&, MidiMapping& m) { m.CtrlType = "bound to " + std::to_string(m.ParentTrack); });
  }
  // Clears the process-wide binder before the base class destroys the song.
  ~SongMappingTest() override { SetMidiActionBinder(nullptr); }
  // Puts a mapping straight into the song's list, under its mutex, without binding it or raising
  // the generation. The song owns it from then on; the returned pointer is only for watching.
  // Parent -1 means no track, and a pendingVisible above 0 is the visible track number the mapping
  // waits for.
  MidiMapping* map(int parent, const std::string& name, int pendingVisible = 0) {
    auto* m = new MidiMapping();
    m->setName(name);
    m->ParentTrack = parent;
    m->PendingVisibleTrack = pendingVisible;
    m->CtrlType = "stale";
    std::lock_guard lock(song->midiMappingMutex);
    song->midiMappings.push_back(m);
    return m;
  }
};

TEST_F(SongMappingTest, MappingsFollowTheirTracksThroughMoves) {
  for (int i = 0; i < 3; ++i) add();
  MidiMapping* m0 = map(0, "MUTE");
  MidiMapping* m1 = map(1, "MUTE");
  MidiMapping* m2 = map(2, "SOLO");
  MidiMapping* global = map(-1, "PLAY");
  const uint64_t revision = song->midiMappingGeneration.load();
  // Moving the last track to the front turns 0, 1, 2 into 1, 2, 0 for the parents of the old
  // positions. The mapping with parent -1 belongs to no track and must stay as it is.
  song->move_track(2, 0);
  EXPECT_EQ(m2->ParentTrack, 0);
  EXPECT_EQ(m0->ParentTrack, 1);
  EXPECT_EQ(m1->ParentTrack, 2);
  EXPECT_EQ(global->ParentTrack, -1);
  EXPECT_EQ(m0->CtrlType, "bound to 1");
  EXPECT_GT(song->midiMappingGeneration.load(), revision);
}

TEST_F(SongMappingTest, InsertingShiftsMappingsAndBindsWaitingOnes) {
  add();
  MidiMapping* scoped = map(0, "MUTE");
  // Waits for visible track 2, while the song has only one track so far.
  MidiMapping* waiting = map(-1, "ARM", 2);
  Track* monitor = song->create_track(5, 0, false);
  monitor->set_type(2);
  song->insert_track(monitor, 0, false);  // not visible: the waiting mapping keeps waiting
  EXPECT_EQ(scoped->ParentTrack, 1);
  EXPECT_EQ(waiting->PendingVisibleTrack, 2);
  Track* second = song->create_track(6, 0, false);
  song->insert_track(second, -1, false);  // the second visible track now exists at position 2
  EXPECT_EQ(waiting->PendingVisibleTrack, 0);
  // The parent is a list position and not a visible number: the monitor takes position 0, so the
  // second visible track sits at position 2. The scoped mapping stays at 1 because this insertion
  // comes after it.
  EXPECT_EQ(waiting->ParentTrack, 2);
  EXPECT_EQ(scoped->ParentTrack, 1);
}

TEST_F(SongMappingTest, DeleteHandsMappingsToTheCallerAndRestorePutsThemBack) {
  for (int i = 0; i < 3; ++i) add();
  Track* middle = song->tracks[1];
  map(1, "MUTE");
  MidiMapping* after = map(2, "SOLO");
  MidiMapping* before = map(0, "ARM");
  std::vector<MidiMapping*> removed;
  // With a vector given, the track's mappings leave the song's list and belong to the caller until
  // they are handed back. Mappings behind the track move down by one, those before it stay.
  song->delete_track(middle, &removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(after->ParentTrack, 1);
  EXPECT_EQ(before->ParentTrack, 0);
  {
    // The inner scope releases the mutex before the song edits the list again in the restore.
    std::lock_guard lock(song->midiMappingMutex);
    EXPECT_EQ(song->midiMappings.size(), 2u);
  }
  ASSERT_TRUE(song->reclaim_removed_track(middle));
  // Empties the vector back into the song. The returned mapping goes to the end of the list rather
  // than its old place, and the SOLO mapping moves up again from 1 to 2.
  song->restore_deleted_track(middle, 1, &removed);
  EXPECT_TRUE(removed.empty());
  std::lock_guard lock(song->midiMappingMutex);
  ASSERT_EQ(song->midiMappings.size(), 3u);
  EXPECT_EQ(song->midiMappings.back()->ParentTrack, 1);
  EXPECT_EQ(song->midiMappings.back()->getName(), "MUTE");
  EXPECT_EQ(after->ParentTrack, 2);
}

TEST_F(SongMappingTest, DeleteWithoutACallerVectorDestroysTheTracksMappings) {
  add();
  add();
  map(0, "MUTE");
  MidiMapping* other = map(1, "SOLO");
  // No vector takes over the mappings here, so the MUTE mapping is destroyed with the deletion,
  // while SOLO follows its track from 1 to 0.
  song->delete_track(song->tracks[0]);
  std::lock_guard lock(song->midiMappingMutex);
  ASSERT_EQ(song->midiMappings.size(), 1u);
  EXPECT_EQ(song->midiMappings[0], other);
  EXPECT_EQ(other->ParentTrack, 0);
}

TEST_F(SongTest, SelectionFlagsOnlyTheChosenTrack) {
  Track* a = add();
  Track* b = add();
  song->set_selected_track(b, true);
  EXPECT_TRUE(b->selected);
  EXPECT_FALSE(a->selected);
  EXPECT_EQ(song->find_selected_track(), b);
  // Null clears the flag and sets the id to -1, yet get_selected_track() still returns b. A
  // non-null pointer is therefore no proof of a selection; the id is.
  song->set_selected_track(nullptr, true);
  EXPECT_FALSE(b->selected);
  EXPECT_EQ(song->get_selected_track(), b);
  EXPECT_EQ(song->get_selected_track_id(), -1);
}

TEST_F(SongTest, TempoAndSwingClamps) {
  song->bpmNoteMode = 1;
  // The metronome accepts 2000, but the base tempo for note control stops at 999.
  song->set_bpm(2000);
  EXPECT_FLOAT_EQ(song->metro->tempo.load(), 2000.0f);
  EXPECT_DOUBLE_EQ(song->bpmNoteBaseTempo, 999.0);
  // While a tempo note is held, set_bpm() leaves the base tempo alone, so it stays at 999 instead
  // of becoming 90.
  song->heldBpmNote = 60;
  song->set_bpm(90);
  EXPECT_DOUBLE_EQ(song->bpmNoteBaseTempo, 999.0);
  song->metro->speedRatio.store(1.5f);
  song->set_bpm(0.5);
  EXPECT_FLOAT_EQ(song->metro->tempo.load(), 1.0f);
  EXPECT_FLOAT_EQ(song->metro->speedRatio.load(), 1.5f);
  // Copies the metronome's tempo into the base tempo even though the note still counts as held.
  song->sync_tempo_from_metronome();
  EXPECT_DOUBLE_EQ(song->bpmNoteBaseTempo, 1.0);

  // The amount 0 to 1 maps to a ratio of 0.5 + amount / 6: 1.0 gives 0.6667 and 0.5 gives 0.5833.
  // Setting the amount also switches the resolution from its default 1 to 0.
  song->set_global_midi_swing(1.0f);
  EXPECT_NEAR(song->get_global_midi_swing_ratio(), 0.6667f, 1e-4f);
  EXPECT_EQ(song->get_global_midi_swing_resolution(), 0);
  EXPECT_FLOAT_EQ(song->get_global_midi_swing(), 1.0f);
  song->set_global_midi_swing(0.5f);
  EXPECT_NEAR(song->get_global_midi_swing_ratio(), 0.5833f, 1e-4f);
  // NaN compares false with both limits, so a plain range check would let it through; it has to
  // fall back to the straight ratio 0.5.
  song->set_global_midi_swing(NAN);
  EXPECT_FLOAT_EQ(song->get_global_midi_swing_ratio(), 0.5f);
  song->set_global_midi_swing_ratio(NAN);
  EXPECT_FLOAT_EQ(song->get_global_midi_swing_ratio(), 0.5f);
  // A ratio set directly may go up to 0.75, beyond the 0.6667 that the amount can reach.
  song->set_global_midi_swing_ratio(0.9f);
  EXPECT_FLOAT_EQ(song->get_global_midi_swing_ratio(), 0.75f);
  song->set_global_midi_swing_resolution(7);
  EXPECT_EQ(song->get_global_midi_swing_resolution(), 2);
  song->set_qrandom_layer_save_policy(-4);
  EXPECT_EQ(song->get_qrandom_layer_save_policy(), 0);
  song->set_qrandom_layer_save_feedback_threshold_percent(300);
  EXPECT_EQ(song->get_qrandom_layer_save_feedback_threshold_percent(), 100);
}

TEST_F(SongTest, SoftLimiterKeepsTheCeilingAboveTheThreshold) {
  Master& m = *song->master;
  m.set_soft_limiter_ceiling(0.99f);
  // The value set last wins and pushes the other one to a distance of 0.001. Threshold 0.995 lifts
  // the ceiling from 0.99 to 0.996, and later ceiling 0.2 pulls the threshold from 0.95 down to
  // 0.199.
  m.set_soft_limiter_threshold(0.995f);
  EXPECT_NEAR(m.softLimiterCeiling.load(), 0.996f, 1e-6f);
  m.set_soft_limiter_threshold(0.95f);
  m.set_soft_limiter_ceiling(0.2f);
  EXPECT_NEAR(m.softLimiterThreshold.load(), 0.199f, 1e-6f);
  // NaN is ignored and the previous ceiling stays.
  m.set_soft_limiter_ceiling(NAN);
  EXPECT_NEAR(m.softLimiterCeiling.load(), 0.2f, 1e-6f);
  // Both values are capped at 0.9999, so at the very top they meet and the distance of 0.001 is
  // not kept.
  m.set_soft_limiter_threshold(5.0f);
  EXPECT_NEAR(m.softLimiterThreshold.load(), 0.9999f, 1e-6f);
  EXPECT_NEAR(m.softLimiterCeiling.load(), 0.9999f, 1e-6f);
}

TEST_F(SongTest, TransportResetSilencesMidiAndCountsTheReset) {
  song->playState.store(1);
  song->transportCounters[1] = 5;
  song->transportPosition = 3.5;
  const uint64_t serial = song->transportResetSerial.load();
  song->midiServer->stopPolling();  // the messages stay in the ring to be read here
  song->reset_transport_and_silence_midi();
  EXPECT_EQ(song->playState.load(), 0);
  EXPECT_EQ(song->transportCounters[1], 0);
  EXPECT_DOUBLE_EQ(song->transportPosition, 0.0);
  EXPECT_EQ(song->transportResetSerial.load(), serial + 1);
  MidiOutputEntry e;
  for (uint8_t ch = 0; ch < 16; ++ch) {
    ASSERT_TRUE(song->midiServer->popOutputMessage(e));
    // The status byte is lowest and the controller number comes next. 0xB0 plus the channel is a
    // control change and 123 is All Notes Off, so channel 1 gives 0x7BB1. The messages must come
    // in channel order.
    EXPECT_EQ(e.message, static_cast<uint32_t>(0xB0 + ch) | (123u << 8));
    EXPECT_EQ(e.routeMask, kMidiRouteTrack);
  }
  EXPECT_FALSE(song->midiServer->popOutputMessage(e));
  song->send_all_notes_off_to_midi_out();
  // The ring was just emptied, so one call queues 32 messages, twice what the reset sent.
  EXPECT_EQ(song->midiServer->pendingOutputCount(), 32u);
  for (int i = 0; i < 5000; ++i) song->send_all_notes_off_to_midi_out();  // a full ring drops
  EXPECT_EQ(song->midiServer->pendingOutputCount(), MidiServer::kOutputRingSize - 1);
}

TEST_F(SongTest, StopAndResetDropsTheQueueAndStopsTheTransport) {
  Track* t = add();
  t->isPlaying.store(true);
  // The queue takes over the allocated action; the stop has to remove it, or playback could start
  // again afterwards.
  song->queue_timed_action(new TimedAction(TimedAction::StartPlaying, t->id, 0));
  song->pendingChainLaunch = true;
  song->pendingChainLaunchStep = 2;
  song->metro->start();
  song->transportRunning.store(true);
  const uint64_t serial = song->transportResetSerial.load();
  const uint64_t sceneSerial = song->sceneRuntimeSerial.load();
  song->stop_transport_and_reset();
  EXPECT_EQ(song->playState.load(), 0);
  // Exactly one higher: stopping counts as a single reset.
  EXPECT_EQ(song->transportResetSerial.load(), serial + 1);
  EXPECT_FALSE(song->metro->playing.load());
  EXPECT_FALSE(song->transportRunning.load());
  EXPECT_FALSE(song->pendingChainLaunch);
  EXPECT_EQ(song->pendingChainLaunchStep, -1);
  {
    std::lock_guard lock(song->timedActionMutex);
    EXPECT_TRUE(song->timedActions.empty());
  }
  EXPECT_GT(song->sceneRuntimeSerial.load(), sceneSerial);  // the scene state was published
  EXPECT_FALSE(t->isPlaying.load());
}

TEST_F(SongTest, EmptySongResetSilencesMidiAndResetsLayers) {
  Track* t = add();
  Track* monitor = add(2);
  Layer* l = t->scenes[0]->add_layer();
  l->playing = true;
  // An arbitrary mark; the test only asks that the reset replaces it, not with which value.
  l->playhead = 500.0f;
  song->queue_timed_action(new TimedAction(TimedAction::SceneChange, 0));
  song->midiServer->stopPolling();  // the messages stay in the ring to be read here
  song->reset_empty_song_transport();
  {
    std::lock_guard lock(song->timedActionMutex);
    EXPECT_TRUE(song->timedActions.empty());
  }
  EXPECT_NE(l->playhead, 500.0f);  // the layer's playback was reset
  MidiOutputEntry e;
  int allNotesOff = 0;
  while (song->midiServer->popOutputMessage(e)) allNotesOff += ((e.message >> 8) & 0xFF) == 123 ? 1 : 0;
  // Counts by controller number alone, whatever the channel or route, and asks for at least one
  // per channel because the reset may send more.
  EXPECT_GE(allNotesOff, 16);
  (void)monitor;
  song->reset_metronome(true);
  // Bars count from 1, not 0.
  EXPECT_EQ(song->metro->barNumber.load(), 1);
}

TEST_F(SongTest, TracksMarkedToResumeTheirOwnScene) {
  song->set_scene_count(2);
  Track* a = add();
  Track* b = add();
  a->isPlaying.store(true);
  b->isPlaying.store(true);
  // The only difference between the two tracks, so it alone explains why b is not marked.
  b->playLock = true;
  song->currentScene = 1;
  a->scenes[1]->StopButtonEnabled.store(false);
  b->scenes[1]->StopButtonEnabled.store(false);
  song->playState.store(1);
  song->mark_tracks_resume_source_scene();
  EXPECT_TRUE(a->resumeSourceSceneOnPlay);
  EXPECT_FALSE(b->resumeSourceSceneOnPlay);
}

TEST_F(SongTest, PreferencesReachTheSongAndZeroReturnLevelsAreRepaired) {
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.masterReturnFx1 = prefs.masterReturnFx2 = prefs.masterReturnFx3 = prefs.masterReturnFx4 = 0.0f;
  prefs.bpmNoteRoot = 300;
  prefs.bpmNoteChannel = 16;
  prefs.bpmNoteMode = 2;
  prefs.selectTrack = true;
  prefs.totalScenes = 5;
  prefs.metronomeOn = false;
  PublishPreferences(prefs);
  // Publishing does not change the song by itself here; the refresh reads the snapshot, so it has
  // to come second.
  song->refresh_song_settings();
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(song->master->returnLevels[static_cast<size_t>(i)].load(), 1.0f);
  // The repaired level is also written back to the preferences, not just applied to the master.
  EXPECT_FLOAT_EQ(GetPreferencesSnapshot().masterReturnFx3, 1.0f);
  EXPECT_EQ(song->bpmNoteRoot, 127);
  // A root of 300 is clamped to 127, but channel 16 lies outside 0 to 15 and becomes -1 instead of
  // the nearest channel.
  EXPECT_EQ(song->bpmNoteChannel, -1);
  EXPECT_DOUBLE_EQ(song->bpmNoteBaseTempo, 120.0);
  EXPECT_TRUE(song->selectTrackOnChange);
  EXPECT_EQ(song->sceneCount, 5);
  EXPECT_TRUE(song->metro->muted.load());
}

TEST_F(SongTest, TrackBuffersFollowTheDevice) {
  test::FakeAudioConfig engine;
  // Set before the track is added, because a new track takes its configuration from the song.
  song->audioCfg_ = &engine;
  Track* t = add();
  EXPECT_EQ(t->audioCfg_, &engine);
  song->resize_all_track_buffers_if_ready();
  ASSERT_EQ(t->processBuffer.size(), 2u);
  EXPECT_EQ(t->processBuffer[0].size(), 256u);
  EXPECT_EQ(t->inputBuffer.size(), 2u);
  // The frame count passed in is used, not the configuration's 256.
  song->refresh_track_routing_after_device_change(64);
  EXPECT_EQ(t->outputBuffer[0].size(), 64u);
  // With 0 frames the device does not count as ready, so the resize is skipped and the buffers
  // keep their 64 frames.
  engine.framesPerBuffer = 0;
  song->resize_all_track_buffers_if_ready();
  EXPECT_EQ(t->outputBuffer[0].size(), 64u);
  // The configuration is a local that dies with the test body, while the song lives until the
  // fixture is destroyed. Song and tracks must both drop the pointer first, and the tracks do so
  // only through the propagate call.
  song->audioCfg_ = nullptr;
  song->propagate_audio_config_to_tracks();
  EXPECT_EQ(t->audioCfg_, nullptr);
}

}  // namespace
}  // namespace tw
