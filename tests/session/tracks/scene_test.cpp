#include "session/tracks/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>
#include <memory>
#include <set>
#include <stdexcept>

#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/layers/take_space.h"
#include "session/session_test_util.h"
#include "session/song/session_services.h"
#include "runtime/core_wait.h"
#include "runtime/paths.h"
#include "support/allocation_count.h"
#include "support/wait_until.h"

namespace tw {
namespace {

// A cell owned by a track (without cells of its own) of the given quantize mode.
class SceneTest : public testing::Test {
 protected:
  void Make(int mode) {
    track = std::make_unique<Track>(0, 0, mode);
    scene = std::make_unique<Scene>();
    scene->ownerTrack_ = track.get();
    scene->id = 0;
  }
  test::SessionTestFolder folder;
  std::unique_ptr<Track> track;
  std::unique_ptr<Scene> scene;
};

TEST_F(SceneTest, PoolSizeFollowsTheQuantizeMode) {
  struct Case {
    int mode;
    size_t size;
  };
  for (const Case& c : {Case{0, 256}, Case{1, 128}, Case{2, 128}, Case{3, 512}, Case{7, 512}}) {
    EXPECT_EQ(Scene::pool_size_for_mode(c.mode), c.size) << c.mode;
  }
  Scene orphan;
  orphan.ensure_preallocated_layers(10);
  EXPECT_TRUE(orphan.layers.empty());
  EXPECT_EQ(orphan.add_layer(), nullptr);
}

TEST_F(SceneTest, StopButtonReportsChangesAndIsSetWhenASlotIsTaken) {
  Make(0);
  EXPECT_TRUE(scene->set_stop_button_enabled(false));
  EXPECT_FALSE(scene->set_stop_button_enabled(false));
  scene->add_layer();
  EXPECT_TRUE(scene->StopButtonEnabled.load());
  scene->clear_layers();
  EXPECT_TRUE(scene->layers[0]->slotFree);
  EXPECT_EQ(scene->layers[0]->clip, nullptr);
}

TEST_F(SceneTest, ModeTwoCellHolds128LayersAtOnce) {
  Make(2);
  for (int i = 0; i < 128; ++i) {
    Layer* l = scene->add_layer();
    ASSERT_NE(l, nullptr) << i;
    EXPECT_EQ(l->Id, i);
    EXPECT_EQ(l->name, "Layer_" + std::to_string(i));
    EXPECT_FALSE(l->playing);
  }
  EXPECT_EQ(scene->layers.size(), 128u);
  EXPECT_EQ(scene->add_layer(), nullptr);
}

// The pool is an array of slots, none of which holds a layer until material enters it: a slot
// that never held one reads as a free, blank slot; slots are taken in pool order with the ids
// they always got, and a freed slot keeps its layer for the next take.
TEST_F(SceneTest, ASlotGetsItsLayerOnlyWhenMaterialFirstEntersIt) {
  Make(1);
  scene->ensure_preallocated_layers(Scene::pool_size_for_mode(1));
  const auto empty = [&] { return std::count(scene->layers.begin(), scene->layers.end(), nullptr); };
  ASSERT_EQ(scene->layers.size(), 128u);
  EXPECT_EQ(empty(), 128);
  EXPECT_FALSE(scene->may_hold_slots_in_use());
  EXPECT_EQ(scene->first_takeable_slot(true), 0u);
  EXPECT_EQ(scene->find_layer(0), nullptr);
  EXPECT_EQ(scene->next_layer_id(false, nullptr), 0);

  Layer* a = scene->add_layer();
  Layer* b = scene->add_layer();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a, scene->layers[0]);
  EXPECT_EQ(b, scene->layers[1]);
  EXPECT_EQ(a->Id, 0);
  EXPECT_EQ(b->Id, 1);
  EXPECT_EQ(a->track, track.get());
  EXPECT_EQ(a->scene, scene.get());
  EXPECT_EQ(empty(), 126);
  EXPECT_TRUE(scene->may_hold_slots_in_use());

  scene->remove_layer(a);
  EXPECT_EQ(scene->add_layer(), a);
  EXPECT_EQ(a->Id, 2);
  EXPECT_EQ(empty(), 126);
}

TEST_F(SceneTest, LayerIdsAndLookups) {
  Make(0);
  scene->ensure_preallocated_layers(8);
  for (int i = 0; i < 6; ++i) scene->add_layer();
  scene->remove_layer(scene->find_layer(2));
  scene->remove_layer(scene->find_layer(3));
  scene->remove_layer(scene->find_layer(4));
  scene->layers[5]->Id = 5;
  // Free slots keep no id of their own (-1), so the next id is above the live maximum.
  EXPECT_EQ(scene->next_layer_id(false, nullptr), 6);
  EXPECT_EQ(scene->find_layer(5), scene->layers[5]);
  EXPECT_EQ(scene->find_layer(3), scene->layers[3]);  // no layer with id 3: the fourth slot
  EXPECT_EQ(scene->find_layer(99), nullptr);
  scene->layers[2]->slotReserved = true;
  Layer* next = scene->add_layer();
  EXPECT_NE(next, scene->layers[2]);
  EXPECT_EQ(next->Id, 6);
}

TEST_F(SceneTest, MuteAndSoloAmongLayers) {
  Make(0);
  scene->ensure_preallocated_layers(4);
  Layer* a = scene->add_layer();
  Layer* b = scene->add_layer();
  Layer* c = scene->add_layer();
  b->Mute = true;
  scene->solo_layer(a);
  EXPECT_FALSE(a->Mute);
  EXPECT_TRUE(b->Mute);
  EXPECT_TRUE(c->Mute);
  // Unmuting a layer while another is soloed solos it too.
  scene->mute_layer(c);
  EXPECT_TRUE(c->Solo);
  EXPECT_FALSE(c->Mute);
  // Muting a soloed layer clears its solo.
  scene->mute_layer(c);
  EXPECT_FALSE(c->Solo);
  scene->solo_layer(a);  // last solo off: mutes restored exactly
  EXPECT_FALSE(a->Mute);
  EXPECT_TRUE(b->Mute);
  EXPECT_FALSE(c->Mute);
  EXPECT_FALSE(scene->hasMutedBeforeSolo);
}

TEST_F(SceneTest, MuteSoloCaptureRestoresTheSavedState) {
  Make(0);
  scene->ensure_preallocated_layers(3);
  Layer* a = scene->add_layer();
  Layer* b = scene->add_layer();
  b->Mute = true;
  scene->solo_layer(a);
  std::vector<uint64_t> records = scene->capture_layer_mute_solo();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], uint64_t(0) | (uint64_t(1) << 40) | (uint64_t(1) << 48));
  EXPECT_EQ(records[1], uint64_t(1) | (uint64_t(1) << 32) | (uint64_t(1) << 48) | (uint64_t(1) << 56));
  scene->solo_layer(a);
  a->Mute = true;
  scene->restore_layer_mute_solo(records);
  EXPECT_TRUE(a->Solo);
  EXPECT_FALSE(a->Mute);
  EXPECT_TRUE(scene->hasMutedBeforeSolo);
  scene->solo_layer(a);  // unsolo: b goes back to its saved mute
  EXPECT_TRUE(b->Mute);
  EXPECT_FALSE(a->Mute);
}

TEST_F(SceneTest, SwapLayerPoolGrowsFromAPreparedCell) {
  Make(2);
  scene->ensure_preallocated_layers(128);
  Layer* own = scene->slot_layer(5);
  Track other(1, 0, 3);
  Scene prepared;
  prepared.ownerTrack_ = &other;
  prepared.ensure_preallocated_layers(512);
  Layer* gained = prepared.slot_layer(300);
  Layer* kept = prepared.slot_layer(5);
  ASSERT_TRUE(own && gained && kept);
  EXPECT_FALSE(scene->swap_layer_pool(nullptr, 512));
  EXPECT_TRUE(scene->swap_layer_pool(&prepared, 512));
  EXPECT_EQ(scene->layers.size(), 512u);
  EXPECT_EQ(scene->layers[5], own);
  EXPECT_EQ(scene->layers[300], gained);
  EXPECT_EQ(gained->track, track.get());
  EXPECT_EQ(gained->scene, scene.get());
  EXPECT_TRUE(gained->slotFree);
  EXPECT_EQ(prepared.layers.size(), 128u);
  EXPECT_EQ(prepared.layers[5], kept);
  EXPECT_TRUE(scene->swap_layer_pool(&prepared, 512));  // already large enough
}

class SceneWithSongTest : public testing::Test {
 protected:
  void SetUp() override {
    song = std::make_unique<Song>();
    song->set_scene_count(1);
    track = song->add_track(0, 0, 1, false);
    scene = track->scenes[0];
  }
  test::SessionTestFolder folder;
  std::unique_ptr<Song> song;
  Track* track = nullptr;
  Scene* scene = nullptr;
};

TEST_F(SceneWithSongTest, AddLayerFromPoolLinksTheClipWithPlaybackDefaults) {
  AudioClip* clip = song->create_AudioClip(std::vector<float>(2000, 0.1f), 2, 1000, 44100, -1);
  Layer* l = scene->add_layer_from_pool(clip->id);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->clip, clip);
  EXPECT_TRUE(l->playing);
  EXPECT_FLOAT_EQ(l->Volume, 0.7f);
  EXPECT_FLOAT_EQ(l->EndPoint, 999.0f);
  EXPECT_TRUE(scene->StopButtonEnabled.load());
  EXPECT_EQ(scene->add_layer_from_pool(42), nullptr);
}

TEST_F(SceneWithSongTest, RecordingIntoAnAudioCellCreatesAnEmptyPoolClip) {
  track->set_inChs({0, 1});
  Layer* l = scene->start_recording_new_layer();
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->clip, nullptr);
  EXPECT_TRUE(l->recording);
  EXPECT_TRUE(l->is_recording_audio());
  EXPECT_EQ(l->clip->channels, 2);
  EXPECT_EQ(l->clip->frames, 0);
  EXPECT_EQ(l->clip->name.rfind("Track 0_0_", 0), 0u) << l->clip->name;
  EXPECT_FLOAT_EQ(l->Volume, 1.0f);
  std::lock_guard lock(song->structureMutex);
  EXPECT_EQ(song->get_AudioClip(l->clip->id), l->clip);
}

// A take's start on an audio track takes its layer and its clip record from the take supply,
// names the clip in the record's own room and links it into the room the pool keeps: it neither
// allocates nor frees on the thread that starts it (the core thread), in a small pool and a large
// one alike. The clip is the one a take always got: the next pool id, the track's input count of
// channels, the engine's rate, and the name of the track, the layer id and the local time's stamp.
TEST_F(SceneWithSongTest, ATakeStartsWithAReadyClipAndNeitherAllocatesNorFrees) {
  {
    const int a = gCountedAllocations.load();
    tCountAllocations = true;
    delete new int(1);
    tCountAllocations = false;
    ASSERT_EQ(gCountedAllocations.load() - a, 1) << "allocations are not counted in this program";
  }
  track->set_inChs({0, 1});
  track->set_name("A track with a name longer than any small string");
  TakeSpaces& supply = TakeSpaces::instance();
  for (const int poolClips : {3, 300}) {
    SCOPED_TRACE(std::to_string(poolClips) + " clips in the pool");
    int highest = -1;
    for (int i = static_cast<int>(song->clipPool.size()); i < poolClips; ++i) {
      highest = song->create_AudioClip(std::vector<float>(2, 0.0f), 1, 2, 44100, -1)->id;
    }
    {
      std::lock_guard lock(song->structureMutex);
      for (const AudioClip* c : song->clipPool) highest = std::max(highest, c->id);
    }
    // What the supply's worker keeps: room in the pool, records and spaces ready.
    song->keep_clip_pool_room(TakeClips::kPoolRoom);
    ASSERT_TRUE(test::WaitUntil([&] {
      return supply.clips().ready() > 0 && supply.ready_spaces() > 0 && supply.layers().ready() > 0;
    })) << "the supply made nothing ready";
    const uint64_t shortfalls = supply.clips().shortfalls();
    const uint64_t layerShortfalls = supply.layers().shortfalls();
    const std::time_t before = std::time(nullptr);

    const int allocations = gCountedAllocations.load();
    const int frees = gCountedFrees.load();
    // This thread stands in for the core thread, which takes a cell's new layer from the supply.
    SetCoreWaitThread(true);
    tCountAllocations = true;
    Layer* l = scene->start_recording_new_layer();
    tCountAllocations = false;
    SetCoreWaitThread(false);
    EXPECT_EQ(gCountedAllocations.load() - allocations, 0);
    EXPECT_EQ(gCountedFrees.load() - frees, 0);
    EXPECT_EQ(supply.clips().shortfalls(), shortfalls);
    EXPECT_EQ(supply.layers().shortfalls(), layerShortfalls);

    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->clip, nullptr);
    const AudioClip& clip = *l->clip;
    EXPECT_EQ(clip.id, highest + 1);
    EXPECT_EQ(clip.channels, 2);
    EXPECT_EQ(clip.frames, 0);
    EXPECT_EQ(clip.sampleRate, EngineSampleRateOr44100());
    const std::string prefix = track->get_name() + "_" + std::to_string(l->Id.load()) + "_";
    ASSERT_EQ(clip.name.rfind(prefix, 0), 0u) << clip.name;
    const std::string stamp = clip.name.substr(prefix.size());
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(stamp == FormatLocalTimestamp(before) || stamp == FormatLocalTimestamp(after)) << stamp;
    std::lock_guard lock(song->structureMutex);
    EXPECT_EQ(song->get_AudioClip(clip.id), &clip);
  }
}

// Auto spread turned on fills a slot in every other cell of the track at once, more than the
// ready supply keeps: the request that turns it on provides the layers it counts, and the core
// thread fills every slot from them without allocating or freeing.
TEST(AutoSpreadFillTest, TheCoreFillsEveryCellFromTheLayersItsRequestProvided) {
  test::SessionTestFolder folder;
  Song song;
  song.set_scene_count(48);
  Track* track = song.add_track(0, 0, 1, false);
  ASSERT_NE(track, nullptr);
  AudioClip* clip = song.create_AudioClip(std::vector<float>(2000, 0.1f), 2, 1000, 44100, -1);
  ASSERT_NE(track->scenes[0]->add_layer_from_pool(clip->id), nullptr);
  track->currentSceneIndex = 0;

  const size_t needed = track->autospread_layer_count();
  EXPECT_EQ(needed, 47u);
  ReadyLayers& supply = TakeSpaces::instance().layers();
  const uint64_t shortfalls = supply.shortfalls();
  supply.provide(needed);
  const int allocations = gCountedAllocations.load();
  const int frees = gCountedFrees.load();
  SetCoreWaitThread(true);
  tCountAllocations = true;
  track->set_autospread(true);
  tCountAllocations = false;
  SetCoreWaitThread(false);
  EXPECT_EQ(gCountedAllocations.load() - allocations, 0);
  EXPECT_EQ(gCountedFrees.load() - frees, 0);
  EXPECT_EQ(supply.shortfalls(), shortfalls);
  for (size_t i = 1; i < track->scenes.size(); ++i) {
    const auto& layers = track->scenes[i]->layers;
    ASSERT_NE(layers[0], nullptr) << "cell " << i;
    EXPECT_EQ(layers[0]->clip, clip) << "cell " << i;
    EXPECT_EQ(std::count(layers.begin(), layers.end(), nullptr), static_cast<std::ptrdiff_t>(layers.size() - 1));
  }
}

TEST_F(SceneWithSongTest, RecordingIntoAMidiCellAttachesAnEmptyMidiClip) {
  track->set_type(1);
  Layer* l = scene->start_recording_new_layer();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->clip, nullptr);
  ASSERT_NE(l->midi, nullptr);
  EXPECT_TRUE(l->is_recording_midi());
}

// Only MIDI layers of a MIDI track hold note tables, each its own: a layer gets them with its MIDI
// on a MIDI track (or when its track becomes one), they start cleared and go with the MIDI, and
// a cell has no tables of its own, however many MIDI layers it holds.
TEST_F(SceneWithSongTest, NoteTablesFollowTheMidiOfAMidiTrack) {
  Layer* early = scene->add_layer();
  ASSERT_NE(early, nullptr);
  EXPECT_TRUE(early->set_midi_clip(new MidiClip()));
  EXPECT_EQ(early->midiNotes, nullptr);  // an audio track needs none and makes none

  track->set_type(1);
  ASSERT_NE(early->midiNotes, nullptr);  // MIDI already in the cell gets its tables
  EXPECT_EQ(scene->add_layer()->midiNotes, nullptr);  // an empty layer gets none
  early->set_midi_clip(nullptr);
  EXPECT_EQ(early->midiNotes, nullptr);

  std::set<const LayerMidiNotes*> tables;
  for (int i = 0; i < 20; ++i) {
    Layer* recorded = scene->start_recording_new_layer();
    ASSERT_NE(recorded, nullptr) << i;
    ASSERT_NE(recorded->midiNotes, nullptr) << i;
    EXPECT_EQ(recorded->midiNotes->activeNotes[0][60], 0);
    EXPECT_FALSE(recorded->midiNotes->pendingNotes[0].active);
    tables.insert(recorded->midiNotes);
  }
  EXPECT_EQ(tables.size(), 20u);
}

TEST_F(SceneWithSongTest, UndoThenNewRecordingPurgesReleasedLayers) {
  AudioClip* clip = song->create_AudioClip(std::vector<float>(100, 0.1f), 1, 100, 44100, -1);
  Layer* l = scene->add_layer_from_pool(clip->id);
  scene->release_layer(l, true);
  scene->release_layer(l, true);
  EXPECT_EQ(scene->releasedSlots.size(), 1u);
  EXPECT_TRUE(scene->restore_released_layer());
  EXPECT_TRUE(l->playing);
  scene->release_layer(l, true);
  scene->start_recording_new_layer();  // mode 1: the released content is dropped
  EXPECT_TRUE(scene->releasedSlots.empty());
  EXPECT_FALSE(scene->restore_released_layer());
}

TEST_F(SceneWithSongTest, RestoreKeepsTheEntryWhileItsClipLeftThePool) {
  AudioClip* clip = song->create_AudioClip(std::vector<float>(100, 0.1f), 1, 100, 44100, -1);
  Layer* l = scene->add_layer_from_pool(clip->id);
  scene->release_layer(l, true);
  AudioClip* stranger = new AudioClip(std::vector<float>(100, 0.1f), 1, 100, 44100);
  stranger->set_id(clip->id + 10);
  l->clip = stranger;
  EXPECT_FALSE(scene->restore_released_layer());
  EXPECT_EQ(scene->releasedSlots.size(), 1u);
  l->clip = clip;
  delete stranger;
  EXPECT_TRUE(scene->restore_released_layer());
}

TEST_F(SceneWithSongTest, ModeThreeRecordingReusesFadedSlotsInFadeOrder) {
  Track* looper = song->add_track(1, 0, 3, false);
  Scene* cell = looper->scenes[0];
  AudioClip* clip = song->create_AudioClip(std::vector<float>(10, 0.0f), 1, 10, 44100, -1);
  std::vector<Layer*> played;
  for (int i = 0; i < 3; ++i) {
    Layer* l = cell->add_layer_from_pool(clip->id);
    l->feedbackGain = 0.0f;
    played.push_back(l);
  }
  played[1]->recording = true;  // a recording layer never fades out
  EXPECT_TRUE(cell->release_faded_layers({played[2], played[1], played[0]}));
  EXPECT_FALSE(cell->release_faded_layers({played[2], played[0]}));  // already free
  ASSERT_EQ(cell->recycleSlots.size(), 2u);
  EXPECT_EQ(cell->start_recording_new_layer(), played[2]);
  EXPECT_EQ(cell->start_recording_new_layer(), played[0]);
  EXPECT_TRUE(cell->recycleSlots.empty());  // walked to its end: starts empty again
  EXPECT_EQ(cell->recycleCursor, 0u);
  EXPECT_EQ(cell->start_recording_new_layer(), cell->layers[3]);
}

}  // namespace
}  // namespace tw
