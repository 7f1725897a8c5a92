// Random sessions of every track kind, from the fewest scenes to the most, saved and loaded back:
// the loader reads every file the writer writes, and what it reads is the session that was saved.
// Seeded; set TW_PROPERTY_SEED to replay one session (a failure prints its seed).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "records/session_modes.h"
#include "runtime/preferences.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/fake_audio_config.h"
#include "support/layer_material.h"
#include "support/scoped_env.h"
#include "support/song_ui_thread_test.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr int kMostScenes = 48;
constexpr int kFewScenes = 12;
// Cells of the ordinary tracks one session may hold: each cell preallocates its layer pool.
constexpr int kCellBudget = 160;

// What a save and a load must keep, whatever else the format derives: the scene count and
// names, and each track's kind, name, quantize mode, volume, pan, mute and the cells holding
// material.
std::string SavedShape(Song& song) {
  std::lock_guard lock(song.structureMutex);
  std::ostringstream out;
  out << "scenes=" << song.sceneCount << " names=";
  for (const std::string& n : song.SceneNames) out << n << '|';
  out << '\n';
  for (Track* t : song.tracks) {
    if (!t) continue;
    out << "track " << t->id << " type=" << t->type.load() << " rm=" << t->is_record_monitor()
        << " name=" << t->get_name() << " q=" << t->quantizeMode.load() << " vol=" << t->volume.load()
        << " pan=" << t->pan.load() << " mute=" << t->muted.load() << " cells=" << t->scenes.size() << " material=";
    for (size_t i = 0; i < t->scenes.size(); ++i) {
      const Scene* cell = t->scenes[i];
      int used = 0;
      for (const Layer* l : cell ? cell->layers : std::vector<Layer*>{}) used += l && !l->slotFree ? 1 : 0;
      if (used > 0) out << i << ':' << used << ',';
    }
    out << '\n';
  }
  return out.str();
}

std::string RandomName(std::mt19937_64& rng) {
  static const char* const kPieces[] = {"Kick", "Pad ", "ß", "音", "\"q\"", "a\\b", " ", "Vox", "7"};
  std::string name;
  const int pieces = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int i = 0; i < pieces; ++i) name += kPieces[std::uniform_int_distribution<size_t>(0, 8)(rng)];
  return name;
}

class ProjectSaveLoadPropertyTest : public test::SongOnUiThreadTest {
 protected:
  ProjectSaveLoadPropertyTest() : appData_("LOCALAPPDATA", (temp_.path() / "appdata").string()) {
    fs::create_directories(temp_.path() / "appdata");
    audio_.rate = 44100.0;  // the rate the material is made at
  }

  // A new project of `scenes` scenes (negative: the preferences' count), then ordinary tracks of
  // every kind before the Returns with random settings and material.
  void buildSession(std::mt19937_64& rng, int scenes) {
    ASSERT_TRUE(song->new_project(0, scenes, std::string()));
    ASSERT_GE(song->sceneCount, 1);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto unit = [&rng] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); };
    const int most = std::max(0, std::min(8, kCellBudget / song->sceneCount));
    const int count = pick(0, most);
    for (int i = 0; i < count; ++i) {
      Track* t = song->create_track(i, pick(0, 3), false);
      int returnsAt = 0;
      const int size = static_cast<int>(song->tracks.size());
      while (returnsAt < size && !song->tracks[static_cast<size_t>(returnsAt)]->is_return_track()) ++returnsAt;
      song->insert_track(t, returnsAt, false);
      switch (pick(0, 3)) {
        case 0: break;
        case 1: t->set_type(TrackType::kMidi); break;
        case 2: t->set_type(TrackType::kRecordMonitor); break;
        default: t->set_is_record_monitor(true); break;
      }
      t->set_name(RandomName(rng));
      t->set_volume(2.0f * unit());
      t->set_pan(unit());
      t->set_muted(pick(0, 1) == 1);
    }
    song->renumber_tracks();
    for (Track* t : std::vector<Track*>(song->tracks)) {
      if (t->is_return_track()) {
        t->set_volume(unit());
        continue;
      }
      const bool midi = t->type.load() == TrackType::kMidi;
      for (int scene = 0; scene < song->sceneCount; ++scene) {
        if (pick(0, 3) != 0) continue;
        if (midi) {
          const uint8_t note = static_cast<uint8_t>(pick(30, 90));
          ASSERT_NE(test::AddMidiLayer(*song, t->id, scene, {{0x90, note, 100, 0}, {0x80, note, 0, 2000}}, 4000),
                    nullptr);
        } else {
          ASSERT_NE(test::AddAudioLayer(*song, t->id, scene, pick(16, 200), pick(1, 2)), nullptr);
        }
      }
    }
    for (int scene = 0; scene < song->sceneCount; ++scene) {
      if (pick(0, 2) == 0) song->set_scene_name(scene, RandomName(rng));
    }
  }

  test::ScopedTempDir temp_;
  test::ScopedEnv appData_;
  test::FakeAudioConfig audio_;
};

TEST_F(ProjectSaveLoadPropertyTest, EverySavedSessionLoadsBackAsItWasSaved) {
  const char* fixed = std::getenv("TW_PROPERTY_SEED");
  const uint64_t first = fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : 4900;
  const int sessions = fixed != nullptr ? 1 : 12;
  for (int i = 0; i < sessions; ++i) {
    const uint64_t seed = first + static_cast<uint64_t>(i);
    SCOPED_TRACE("TW_PROPERTY_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // The preferences' count (0 in fresh preferences), the fewest, any count from 0 up, and in
    // one session of twelve (a costly one: every cell preallocates its layers) the most.
    const int scenes = seed % 12 == 6  ? kMostScenes
                       : seed % 4 == 0 ? -1
                       : seed % 4 == 1 ? 1
                                       : std::uniform_int_distribution<int>(0, kFewScenes)(rng);
    buildSession(rng, scenes);
    if (HasFatalFailure()) return;
    const std::string saved = SavedShape(*song);
    const fs::path path = temp_.path() / ("session" + std::to_string(seed)) / "project.twp";
    fs::create_directories(path.parent_path());
    // No device here: the writer takes the clip files' rate from the configuration.
    song->audioCfg_ = &audio_;
    ASSERT_TRUE(song->save_project_consistent(path.string()));
    ASSERT_TRUE(song->new_project(-1, -1, path.string())) << song->lastProjectLoadError;
    EXPECT_EQ(SavedShape(*song), saved);
  }
}

}  // namespace
}  // namespace tw
