// The material census of the master-clip repair against a look at every slot of every cell:
// seeded runs of the edits that bring material and take it away (layers added and removed,
// cells cleared, shared pool clips, MIDI layers, rows deleted, restored and freed), each
// followed by the census and, as the repair does, a new master when the old one is gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "records/scene_removal_record.h"
#include "runtime/preferences.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/media/midi_clip.h"
#include "session/session_test_util.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

// What a look at every slot of every cell finds, as the repair has always defined it.
struct Reference {
  bool anyMaterial = false;
  bool masterFound = false;
  int32_t firstMaterial = -1;
};

Reference LookEverywhere(Song& song) {
  Reference r;
  for (Track* track : song.tracks) {
    for (Scene* cell : track->scenes) {
      for (const Layer* layer : cell->layers) {
        if (!layer || layer->slotFree) continue;
        int32_t id = -1;
        if (layer->clip && layer->clip->frames > 0) {
          id = layer->clip->id;
        } else if (layer->midi && !layer->midi->events.empty()) {
          id = std::max(layer->Id.load(), 0);
        } else {
          continue;
        }
        if (!r.anyMaterial) r.firstMaterial = id;
        r.anyMaterial = true;
        r.masterFound = r.masterFound || (song.masterClipId >= 0 && id == song.masterClipId);
      }
    }
  }
  return r;
}

class SongMaterialCensusTest : public testing::Test {
 protected:
  static constexpr int kTracks = 4;
  static constexpr int kScenes = 5;

  void SetUp() override {
    ResetPreferencesForTesting();
    song = std::make_unique<Song>();
    song->set_scene_count(kScenes);
    for (int t = 0; t < kTracks; ++t) song->add_track(t, 0, 1, false);
  }
  void TearDown() override {
    song->clear_scene_removal_record(removed);
    ResetPreferencesForTesting();
  }

  Scene* cell(int track, int scene) { return song->tracks[static_cast<size_t>(track)]->scenes[static_cast<size_t>(scene)]; }
  std::vector<Layer*> used(Scene* c) {
    std::vector<Layer*> out;
    for (Layer* l : c->layers) {
      if (l && !l->slotFree) out.push_back(l);
    }
    return out;
  }

  test::SessionTestFolder folder;
  std::unique_ptr<Song> song;
  SceneRemovalRecord removed;  // a deleted row waiting for its undo
};

TEST_F(SongMaterialCensusTest, FindsWhatALookAtEverySlotFindsThroughSeededEdits) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    song->masterClipId = -1;
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      const int scenes = song->sceneCount;
      Scene* c = cell(pick(kTracks), pick(scenes));
      switch (pick(8)) {
        case 0:
        case 1: {  // a new take of a new pool clip
          AudioClip* clip = song->create_AudioClip(std::vector<float>(64, 0.1f), 1, 64, 44100, -1);
          ASSERT_NE(c->add_layer_from_pool(clip->id), nullptr);
          break;
        }
        case 2: {  // a clip of the pool played in one more cell
          if (song->clipPool.empty()) break;
          const AudioClip* clip = song->clipPool[static_cast<size_t>(pick(static_cast<int>(song->clipPool.size())))];
          c->add_layer_from_pool(clip->id);
          break;
        }
        case 3: {  // a MIDI layer, with notes or still empty
          Layer* layer = c->add_layer();
          ASSERT_NE(layer, nullptr);
          layer->set_midi_clip(new MidiClip());
          std::vector<MidiEvent> events;
          if (pick(3) != 0) events = {{0x90, 60, 100, 0}, {0x80, 60, 0, 100}};
          MidiClip::set_events(layer->midi, events, 1000);
          break;
        }
        case 4: {  // one layer removed
          const std::vector<Layer*> layers = used(c);
          if (!layers.empty()) c->remove_layer(layers[static_cast<size_t>(pick(static_cast<int>(layers.size())))]);
          break;
        }
        case 5:
          c->clear_layers();
          break;
        case 6:  // a row deleted; the one deleted before it is let go
          if (scenes > 2) {
            song->clear_scene_removal_record(removed);
            ASSERT_TRUE(song->delete_scene(pick(scenes), removed));
          }
          break;
        case 7:  // the deleted row comes back
          if (!removed.removedScenes.empty()) {
            ASSERT_TRUE(song->restore_removed_scene(removed));
          }
          break;
      }
      if (pick(10) == 0) song->masterClipId = pick(3) == 0 ? -1 : pick(8);  // set by hand, as a load does

      const Reference expected = LookEverywhere(*song);
      MaterialCensus census;
      {
        std::lock_guard lock(song->structureMutex);
        census = song->take_material_census(song->masterClipId);
      }
      ASSERT_EQ(census.anyMaterial, expected.anyMaterial);
      if (song->masterClipId >= 0 && expected.masterFound) {
        ASSERT_TRUE(census.soughtFound);
        continue;
      }
      ASSERT_FALSE(census.soughtFound);
      if (!expected.anyMaterial) continue;
      ASSERT_EQ(census.firstMaterial, expected.firstMaterial);
      ASSERT_NE(census.firstAt.layer, nullptr);
      EXPECT_EQ(census.firstAt.layer, census.firstAt.cell->layers[static_cast<size_t>(census.firstAt.slotIndex)]);
      // As the repair does: the first material becomes the master, and is noted where it lies.
      song->masterClipId = census.firstMaterial;
      song->masterMaterialSeenAt = census.firstAt;
    }
    song->clear_scene_removal_record(removed);
    for (Track* track : song->tracks) {
      for (Scene* each : track->scenes) each->clear_layers();
    }
  }
}

// A track whose cells hold no used slot is left out of later looks until one of its cells
// takes a slot again.
TEST_F(SongMaterialCensusTest, ATrackWithoutUsedSlotsIsSkippedUntilOneIsTaken) {
  std::lock_guard lock(song->structureMutex);
  song->take_material_census(-1);
  for (Track* track : song->tracks) EXPECT_FALSE(track->cellsMayHoldUsedSlots.load());
  AudioClip* clip = song->create_AudioClip(std::vector<float>(64, 0.1f), 1, 64, 44100, -1);
  ASSERT_NE(cell(2, 3)->add_layer_from_pool(clip->id), nullptr);
  EXPECT_TRUE(song->tracks[2]->cellsMayHoldUsedSlots.load());
  EXPECT_FALSE(song->tracks[1]->cellsMayHoldUsedSlots.load());
  const MaterialCensus census = song->take_material_census(-1);
  EXPECT_TRUE(census.anyMaterial);
  EXPECT_EQ(census.firstMaterial, clip->id);
  EXPECT_EQ(census.firstAt.trackIndex, 2);
  EXPECT_EQ(census.firstAt.cellIndex, 3);
}

}  // namespace
}  // namespace tw
