/*
 * Follows clips through a song's pool, from creation and import, through use by layers and take
 * lists, to purge and clear. It then checks how the first clip becomes the master and sets the
 * tempo, and how later ones are fitted to it. The fixture gives each test a song with one scene
 * and one track, and the tests keep raw pointers to clips that the pool owns. Preferences are
 * shared by the process, so they are reset before and after each test. Pool counts and a clear
 * from another thread are read under structureMutex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "runtime/preferences.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/media/audio_file.h"
#include "session/layers/layer.h"
#include "session/layers/take_clips.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"

namespace tw {
namespace {

class SongClipPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetPreferencesForTesting();
    song = std::make_unique<Song>();
    song->set_scene_count(1);
    track = song->add_track(0, 0, 1, false);
  }
  void TearDown() override { ResetPreferencesForTesting(); }
  AudioClip* clip(int frames = 100, int id = -1) {
    // One channel at 44100 Hz. An id of -1 asks the song for the next free one, while any other id
    // here is taken as given.
    return song->create_AudioClip(std::vector<float>(static_cast<size_t>(frames), 0.1f), 1, frames, 44100, id);
  }
  // Declared before the song, so the private folder is in place when the song is built and is
  // removed only after the song is gone.
  test::SessionTestFolder folder;
  std::unique_ptr<Song> song;
  Track* track = nullptr;
};

TEST_F(SongClipPoolTest, IdsGrowFromZeroAndAreReusedAfterTheLargestGoes) {
  AudioClip* first = clip();
  EXPECT_EQ(first->id, 0);
  EXPECT_EQ(first->name, "Clip_0");
  AudioClip* second = clip();
  EXPECT_EQ(second->id, 1);
  EXPECT_EQ(clip(100, 7)->id, 7);
  song->purge_unused_clips();  // nothing uses them: all gone
  EXPECT_TRUE(song->clipPool.empty());
  EXPECT_EQ(clip()->id, 0);
  AudioClip* empty = song->create_empty_AudioClip(2, -1);
  EXPECT_EQ(empty->id, 1);
  EXPECT_EQ(empty->frames, 0);
  EXPECT_DOUBLE_EQ(empty->sampleRate, 44100.0);
  // The largest id is still the pool's after a clip is taken out alone or the pool is changed
  // past its own functions (an undo puts a clip back, a loader pushes one in).
  EXPECT_EQ(clip(100, 9)->id, 9);
  EXPECT_EQ(clip()->id, 10);
  ASSERT_TRUE(song->remove_clip_from_pool(10));
  ASSERT_TRUE(song->remove_clip_from_pool(9));
  // With 10 and 9 removed the pool holds ids 0 and 1, so the next id is 2.
  EXPECT_EQ(clip()->id, 2);
  // Erasing from the vector directly deletes nothing, so this pointer takes over the clip and
  // frees it when the test ends.
  std::unique_ptr<AudioClip> last(song->clipPool.back());
  std::erase(song->clipPool, last.get());
  auto* pushed = new AudioClip(1);
  pushed->id = 20;
  song->clipPool.push_back(pushed);
  std::unique_ptr<AudioClip> after(clip());
  // The id pushed in by hand counts at once: the largest is 20, so the next is 21.
  EXPECT_EQ(after->id, 21);
  std::erase(song->clipPool, pushed);
  std::erase(song->clipPool, after.get());
  // Both large ids have left the pool, so numbering goes on after 1.
  EXPECT_EQ(song->create_empty_AudioClip(1, -1)->id, 2);
  // Put at the front, the largest id is no longer the last entry, so looking at the back of the
  // pool alone would give 3 instead of 21.
  song->clipPool.insert(song->clipPool.begin(), pushed);
  EXPECT_EQ(clip()->id, 21);
}

TEST_F(SongClipPoolTest, ImportNamesTheClipByThePathItWasGiven) {
  // 200 samples over two channels make the 100 frames expected below.
  std::vector<int16_t> pcm(200, 1000);
  test::WriteBytes(folder.file("kick.wav"), test::MakePcm16Wav(2, 48000, pcm));
  const std::string path = folder.file("kick.wav");
  AudioClip* imported = song->import_AudioClip(path.c_str(), -1);
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(imported->name, path);
  EXPECT_EQ(imported->fileStem, "kick");
  EXPECT_EQ(imported->frames, 100);
  EXPECT_EQ(imported->channels, 2);
  EXPECT_EQ(imported->sourceFormat, "WAV");
  EXPECT_EQ(imported->sourceBitsPerSample, 16);
  // Setting the id, even to the same value, replaces the path with the file stem as the name.
  imported->set_id(imported->id);
  EXPECT_EQ(imported->name, "kick");
  // The missing file is an expected failure, so its console output is captured and dropped.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(song->import_AudioClip(folder.file("missing.wav").c_str(), -1), nullptr);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // The failed import leaves no entry behind.
  EXPECT_EQ(song->clipPool.size(), 1u);
}

TEST_F(SongClipPoolTest, UsesCountTakesAndLayers) {
  AudioClip* c = clip();
  Scene* cell = track->scenes[0];
  cell->add_layer_from_pool(c->id);
  cell->add_layer_from_pool(c->id);
  // The take list names the clip twice but counts as one user, so the total is two layers plus one
  // list, 3.
  track->rmTakeClipIds = {c->id, c->id};
  // Held across the counting calls, which look through tracks and layers that other threads may
  // change.
  std::lock_guard lock(song->structureMutex);
  EXPECT_EQ(song->count_clip_uses(c), 3);
  EXPECT_EQ(song->where_is_clip_used(c).size(), 2u);
  const uint64_t serial = song->count_clip_users();
  // The count is stamped with the serial of the pass that made it, so a stored count can be
  // matched to its pass.
  EXPECT_EQ(c->useCountSerial, serial);
  EXPECT_EQ(c->useCount, 2) << "the layers, as where_is_clip_used finds them";
  EXPECT_EQ(song->count_clip_uses(nullptr), 0);
  EXPECT_TRUE(song->where_is_clip_used(nullptr).empty());
}

TEST_F(SongClipPoolTest, PurgeKeepsUsedKeptAndPinnedClipsAndDropsTheMasterId) {
  AudioClip* used = clip();
  AudioClip* kept = clip();
  AudioClip* pinned = clip();
  AudioClip* unused = clip();
  AudioClip* master = clip();
  track->scenes[0]->add_layer_from_pool(used->id);
  kept->keepInPool = true;
  pinned->pin();
  (void)unused;
  song->masterClipId = used->id;
  song->purge_unused_clips();
  // The vectors are compared as they stand, so the survivors must also keep their order.
  EXPECT_EQ(song->clipPool, (std::vector<AudioClip*>{used, kept, pinned}));
  EXPECT_EQ(song->masterClipId, used->id);
  // Being the master does not keep a clip in the pool. Without its pin this one goes, and the
  // master id falls back to -1.
  song->masterClipId = pinned->id;
  pinned->unpin();
  song->purge_unused_clips();
  EXPECT_EQ(song->masterClipId, -1);
  (void)master;
}

// The purge finds every user a look at every slot would: a layer in any cell, a slot released
// for a redo that still holds its clip, a record-monitor take list; also on a track that an
// earlier purge found without users and that got one since.
TEST_F(SongClipPoolTest, PurgeFindsEveryKindOfUserWhereverItLies) {
  song->set_scene_count(6);
  song->add_track(1, 0, 1, false);
  song->refresh_scene_names();
  Track* other = song->tracks[1];
  ASSERT_EQ(other->scenes.size(), 6u);
  // This purge runs before any clip exists, so that a track once found without users must be
  // looked at again later.
  song->purge_unused_clips();  // both tracks found without users
  AudioClip* late = clip();
  AudioClip* released = clip();
  AudioClip* take = clip();
  AudioClip* unused = clip();
  AudioClip* sameId = clip();
  // The last cell of the second track, so a search that stops early would miss this user.
  ASSERT_NE(other->scenes[5]->add_layer_from_pool(late->id), nullptr);
  Layer* redo = track->scenes[0]->add_layer_from_pool(released->id);
  ASSERT_NE(redo, nullptr);
  // The slot leaves the cell's use but still holds its clip, which a redo needs.
  track->scenes[0]->release_layer(redo, true);
  other->rmTakeClipIds = {take->id};
  // A layer whose clip is another object with a pool clip's id counts for that id.
  Layer* twin = other->scenes[2]->add_layer_from_pool(sameId->id);
  ASSERT_NE(twin, nullptr);
  AudioClip* copy = clip();
  // The layer now points at copy, which takes the id of sameId in the next line. Both must survive
  // the purge, one by its pointer and the other by its id.
  twin->clip = copy;
  copy->id = sameId->id;
  (void)unused;
  song->purge_unused_clips();
  EXPECT_EQ(song->clipPool, (std::vector<AudioClip*>{late, released, take, sameId, copy}));
}

TEST_F(SongClipPoolTest, ClearWaitsForPinnedClipsWithThePoolAlreadyEmpty) {
  AudioClip* pinned = clip();
  clip();
  pinned->pin();
  // The pinned clip was the first in the pool and has id 0, so the master id names a clip that is
  // about to go.
  song->masterClipId = 0;
  std::atomic<bool> cleared{false};
  // The clear blocks while a clip is pinned, so it runs on its own thread and leaves this one free
  // to unpin.
  std::thread cleaner([&] {
    song->clear_clip_pool();
    cleared.store(true);
  });
  // The pool is emptied before the wait starts; the clip is released only after the unpin.
  for (int i = 0; i < 2000; ++i) {
    {
      // The lock is let go before each sleep, or the cleaner could not get in to empty the pool.
      // The polling gives up after about two seconds.
      std::lock_guard lock(song->structureMutex);
      if (song->clipPool.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(song->structureMutex);
    EXPECT_TRUE(song->clipPool.empty());
    EXPECT_EQ(song->masterClipId, -1);
  }
  // The pool is empty by now, but the pin must still hold the call back.
  EXPECT_FALSE(cleared.load());
  pinned->unpin();
  // The join returns only when the unpin has let the clear finish.
  cleaner.join();
  EXPECT_TRUE(cleared.load());
}

// A take adds its clip on the core thread, into room the pool keeps: a new song's pool has room
// at once, and once clips added elsewhere have used up half of it, the room is made again; while
// half is left the pool is left as it is.
TEST_F(SongClipPoolTest, ThePoolKeepsRoomForTakesAndMakesItAgainBelowHalf) {
  const auto room = [&] { return song->clipPool.capacity() - song->clipPool.size(); };
  EXPECT_GE(room(), TakeClips::kPoolRoom);
  while (room() > TakeClips::kPoolRoom / 2) clip();
  // The loop took one place at a time and stopped with half the room left, the last state in which
  // nothing may be moved.
  const size_t capacity = song->clipPool.capacity();
  song->keep_clip_pool_room(TakeClips::kPoolRoom);
  EXPECT_EQ(song->clipPool.capacity(), capacity) << "the pool grew while half its room was left";
  // One more clip brings the room below half, so the next call has to grow the pool.
  clip();
  song->keep_clip_pool_room(TakeClips::kPoolRoom);
  EXPECT_GE(room(), TakeClips::kPoolRoom);
}

TEST_F(SongClipPoolTest, ProjectPathsAndLayerNames) {
  song->update_project_paths("/home/me/songs/Jam.twp");
  EXPECT_EQ(song->projectPath, "/home/me/songs/Jam.twp");
  EXPECT_EQ(song->projectDir, "/home/me/songs");
  EXPECT_EQ(song->projectFileName, "Jam.twp");
  EXPECT_EQ(song->SongName, "Jam");
  EXPECT_EQ(song->assetsFolderName, "audio");
  EXPECT_EQ(song->assetsDir, "/home/me/songs/audio");
  EXPECT_TRUE(Song::is_known_asset_name({"a.wav", "b.wav"}, "b.wav"));
  EXPECT_FALSE(Song::is_known_asset_name({"a.wav"}, "c.wav"));
  Scene* cell = track->scenes[0];
  EXPECT_EQ(MakeNextLayerName(cell, false, nullptr), 0);
  Layer* l = cell->add_layer();
  // Numbering follows the largest id in the cell, so after 4 the next layer gets 5.
  l->Id = 4;
  Layer* copy = cell->add_layer();
  EXPECT_EQ(MakeNextLayerName(cell, true, copy), 6);  // the new layer already holds id 5
  EXPECT_EQ(copy->name, "Layer_6");
  // Without a cell there is nothing to number, and the answer is 0.
  EXPECT_EQ(MakeNextLayerName(nullptr, true, nullptr), 0);
}

class MasterClipTest : public SongClipPoolTest {
 protected:
  Layer* audioLayer(int frames, Track* owner = nullptr) {
    // Without an owner the layer goes on the fixture's track, next to the earlier ones in the same
    // cell.
    owner = owner ? owner : track;
    AudioClip* c = clip(frames);
    return owner->scenes[0]->add_layer_from_pool(c->id);
  }
};

TEST_F(MasterClipTest, FirstImportedClipSetsTheSongTempo) {
  struct Case {
    int frames;
    double bars;
    double bpm;
  };
  // At 44100 Hz, 88200 frames last 2 s, one four-beat bar at 120, and 264600 last 6 s, two bars at
  // 80. 44100 frames are only half a bar at 120, yet the layer is stored with one whole bar.
  const Case cases[] = {{88200, 1, 120}, {44100, 1, 120}, {11025, 1, 120}, {264600, 2, 80}, {441, 1, 1500}};
  for (const auto& c : cases) {
    // Without a master the next clip counts as the first, so each case sets the tempo anew.
    song->masterClipId = -1;
    Layer* l = audioLayer(c.frames);
    ASSERT_TRUE(song->check_if_is_master(l, true, -1));
    EXPECT_EQ(song->masterClipId, l->clip->id);
    // The layer keeps at least one bar; the tempo is the clip's own.
    EXPECT_DOUBLE_EQ(l->OriginalBars, c.bars) << c.frames;
    EXPECT_NEAR(l->OriginalBpm, c.bpm, 1e-3) << c.frames;
    EXPECT_NEAR(song->songTempo, c.bpm, 1e-3) << c.frames;
    EXPECT_NEAR(song->metro->tempo.load(), c.bpm, 1e-3) << c.frames;
    // The bar length comes from the stored bars: 264600 / 2 = 132300, and 44100 / 1 = 44100 for
    // the half bar.
    EXPECT_FLOAT_EQ(song->metro->samplesPerBar.load(), std::floor(c.frames / c.bars)) << c.frames;
  }
}

TEST_F(MasterClipTest, ImportPolicyTwoKeepsTheSongTempo) {
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.importClipTempoOnEmpty = 2;
  PublishPreferences(prefs);
  song->set_bpm(97.0);
  Layer* l = audioLayer(100000);
  // Passing -1 leaves the policy to the published preferences, here 2.
  ASSERT_TRUE(song->check_if_is_master(l, true, -1));
  EXPECT_EQ(song->masterClipId, l->clip->id);
  // 100000 frames last about 2.268 s, and four beats in that time are 105.84 a minute. The layer
  // keeps this as its own tempo while the song stays at 97.
  EXPECT_NEAR(l->OriginalBpm, 105.84, 1e-2);
  EXPECT_DOUBLE_EQ(song->songTempo, 97.0);
  EXPECT_FLOAT_EQ(song->metro->tempo.load(), 97.0f);
  // Policy 0 counts as 1.
  song->masterClipId = -1;
  Layer* second = audioLayer(88200);
  // The policy passed here overrides the published 2, so the clip's 120 replaces the song's 97.
  ASSERT_TRUE(song->check_if_is_master(second, true, 0));
  EXPECT_FLOAT_EQ(song->metro->tempo.load(), 120.0f);
}

TEST_F(MasterClipTest, LaterClipsAreFittedToTheSong) {
  Layer* master = audioLayer(88200);
  ASSERT_TRUE(song->check_if_is_master(master, true, -1));
  const int masterId = song->masterClipId;
  Track* free = song->add_track(1, 0, 0, false);
  // By its own length this clip would be 105.84, as in the test above, but with a master present
  // it is taken as one bar at the song's 120.
  Layer* l = audioLayer(100000, free);
  ASSERT_TRUE(song->check_if_is_master(l, true, -1));
  EXPECT_DOUBLE_EQ(l->OriginalBars, 1.0);
  EXPECT_DOUBLE_EQ(l->OriginalBpm, 120.0);
  EXPECT_DOUBLE_EQ(l->PlaybackBars.load(), 1.0);
  EXPECT_EQ(song->masterClipId, masterId);
  Layer* recorded = audioLayer(50000);
  // A recorded layer, passed with false, keeps the three bars it was played with instead of having
  // them worked out from its frames.
  recorded->set_playback_bars(3.0);
  ASSERT_TRUE(song->check_if_is_master(recorded, false, -1));
  EXPECT_DOUBLE_EQ(recorded->OriginalBars, 3.0);
  EXPECT_EQ(recorded->loopIndex, 0);
}

TEST_F(MasterClipTest, FirstRecordedTakeKeepsARunningQuantizedTempo) {
  song->set_bpm(97.0);
  // With the transport running, the take keeps the tempo it was played to. Two bars in 123456
  // frames would otherwise come to about 171.
  song->transportRunning.store(true);
  Layer* l = audioLayer(123456);
  l->set_playback_bars(2.0);
  ASSERT_TRUE(song->check_if_is_master(l, false, -1));
  EXPECT_DOUBLE_EQ(l->OriginalBpm, 97.0);
  EXPECT_DOUBLE_EQ(l->OriginalBars, 2.0);
  EXPECT_DOUBLE_EQ(song->songTempo, 97.0);
  EXPECT_FLOAT_EQ(song->metro->tempo.load(), 97.0f);
}

TEST_F(MasterClipTest, LayersWithoutMaterialAreRefused) {
  EXPECT_FALSE(song->check_if_is_master(nullptr, true, -1));
  Layer* l = track->scenes[0]->add_layer();
  l->set_midi_clip(new MidiClip());
  // A MIDI clip is refused as long as it has no length, and the master id stays unset.
  EXPECT_FALSE(song->check_if_is_master(l, true, -1));
  EXPECT_EQ(song->masterClipId, -1);
  // 88200 samples give the layer material: one bar at 120, by the same sum as for audio.
  l->midi->lengthSamples = 88200;
  l->Id = -3;
  ASSERT_TRUE(song->check_if_is_master(l, true, -1));
  EXPECT_EQ(song->masterClipId, 0);  // MIDI master: the layer id, 0 when negative
  EXPECT_DOUBLE_EQ(song->songTempo, 120.0);
}

}  // namespace
}  // namespace tw
