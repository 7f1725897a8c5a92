/*
 * Runs Song::new_project and the manual save through real files, with PortAudio scripted and the
 * test thread acting as the UI thread. A test publishes layout preferences, calls new_project with
 * an empty path to build from them or with a file path to load JSON, and then reads the song's
 * fields back. A rejected file must leave the session as it was, while a load that fails later
 * must still leave a usable one. Saves go in two stages: a worker writes, and polling from the UI
 * thread reports the outcome, so the save tests poll until done.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "engine/audio_server.h"
#include "midimap_model/midi_mapping.h"
#include "persistence/project_files.h"
#include "persistence/project_save.h"
#include "session/song/pending_project_save.h"
#include "session/song/project_file_access.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"
#include "support/song_ui_thread_test.h"

namespace tw {
namespace {

// Staged files of a save of `project` ("<project>.tmp_<token>") still in its folder.
std::vector<std::string> LeftoverStagedFiles(const std::string& project) {
  std::vector<std::string> found;
  // The path needs a folder part: for a bare file name parent_path is empty and the directory
  // iterator throws.
  const std::filesystem::path p(project);
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    const std::string name = e.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "song.json.tmp_1" counts, "song.json" itself does not.
    if (name.rfind(p.filename().string() + ".tmp_", 0) == 0) found.push_back(name);
  }
  return found;
}

// A song rebuilt against a scripted PortAudio (no devices), with this thread as the UI thread.
class NewProjectTest : public test::SongOnUiThreadTest {
 protected:
  // Starts from the current snapshot, so preferences not set here keep their values. The scene
  // count is fixed at 8, which is where the tests' expected 8 scenes come from. Arguments left out
  // reset the custom types and counts, so nothing carries over from an earlier call.
  void setPrefs(int mode, int totalTracks, std::vector<int> types = {}, int audio = 0, int midi = 0, int rm = 0) {
    SongSettings prefs = GetPreferencesSnapshot();
    prefs.initSongMode = mode;
    prefs.totalTracks = totalTracks;
    prefs.totalScenes = 8;
    prefs.customTrackTypes = std::move(types);
    prefs.customAudioTrackCount = audio;
    prefs.customMidiTrackCount = midi;
    prefs.customRmTrackCount = rm;
    PublishPreferences(prefs);
  }
  // Kinds of the non-Return tracks in order: 0 audio, 1 MIDI, 2 record monitor.
  std::vector<int> kinds() {
    // Returns are skipped before the type is looked at, so the size of the result is the number of
    // regular tracks.
    std::vector<int> out;
    for (Track* t : song->tracks) {
      if (t->is_return_track()) continue;
      out.push_back(t->is_record_monitor() ? 2 : t->type.load());
    }
    return out;
  }
  std::vector<std::pair<int, std::string>> returns() {
    std::vector<std::pair<int, std::string>> out;
    for (Track* t : song->tracks) {
      if (t->is_return_track()) out.emplace_back(t->id, t->get_name());
    }
    return out;
  }
  std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = folder.file(name);
    std::ofstream(path) << text;
    return path;
  }
  // Compared as a whole, so a wrong id, name or order, or an extra return, fails the test.
  const std::vector<std::pair<int, std::string>> kFourReturns = {
      {1000, "Return FX1"}, {1001, "Return FX2"}, {1002, "Return FX3"}, {1003, "Return FX4"}};
  test::SessionTestFolder folder;
};

TEST_F(NewProjectTest, LayoutForEachModeGivesItsTracksAndFourReturns) {
  // Custom types are limited to 0..2: {1, 5, -3} gives {1, 2, 0}. Custom counts lay tracks out by
  // kind, audio first, then MIDI, then record monitor, so 1, 2 and 1 give {0, 1, 1, 2}.
  struct Case {
    const char* what;
    int mode;
    int totalTracks;
    std::vector<int> types;
    int audio, midi, rm;
    std::vector<int> expected;
  } cases[] = {
      {"empty layout", 0, 3, {}, 0, 0, 0, {0, 0, 0}},
      {"template layout ignores the custom types", 1, 2, {1, 1}, 0, 0, 0, {0, 0}},
      {"custom types normalised", 2, 3, {1, 5, -3}, 0, 0, 0, {1, 2, 0}},
      {"custom counts", 2, 0, {}, 1, 2, 1, {0, 1, 1, 2}},
      {"custom counts all zero fall back to the track count", 2, 2, {}, 0, 0, 0, {0, 0}},
      {"no tracks at all", 0, 0, {}, 0, 0, 0, {}},
      // Counts whose sum int cannot hold are cut to 64 tracks, never wrapped.
      {"huge audio count", 2, 0, {}, INT_MAX, 1, 0, std::vector<int>(64, 0)},
      {"huge MIDI count after audio", 2, 0, {}, 2, INT_MAX, 0,
       [] {
         // The cut to 64 applies to the end of the layout: the two audio tracks stay and MIDI gets
         // the remaining 62 places.
         std::vector<int> kinds(64, 1);
         kinds[0] = kinds[1] = 0;
         return kinds;
       }()},
  };
  // The cases share one song, so each rebuild must also replace the tracks of the case before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setPrefs(c.mode, c.totalTracks, c.types, c.audio, c.midi, c.rm);
    const uint64_t generationBefore = song->projectSessionGeneration.load();
    // Registers an edit first, so that the dirty check below has something for new_project to
    // clear.
    song->bump_edit_revision();
    ASSERT_TRUE(song->new_project(-1, -1, ""));
    EXPECT_EQ(kinds(), c.expected);
    EXPECT_EQ(returns(), kFourReturns);
    EXPECT_EQ(song->sceneCount, 8);
    EXPECT_EQ(song->SceneNames.size(), 8u);
    EXPECT_EQ(song->currentScene, 0);
    EXPECT_FALSE(song->dirty.load());
    EXPECT_NE(song->projectSessionGeneration.load(), generationBefore);
    for (Track* t : song->tracks) EXPECT_TRUE(t->engineActive.load());
  }
}

TEST_F(NewProjectTest, EmptyLayoutNamesTracksByIdAndSelectsTheFirst) {
  setPrefs(0, 3);
  ASSERT_TRUE(song->new_project(-1, -1, ""));
  // Stops the test here if tracks are missing, because the loop indexes the list unchecked.
  ASSERT_GE(song->tracks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(song->tracks[static_cast<size_t>(i)]->id, i);
    EXPECT_EQ(song->tracks[static_cast<size_t>(i)]->get_name(), "Track " + std::to_string(i));
  }
  EXPECT_EQ(song->find_selected_track(), song->tracks[0]);
}

TEST_F(NewProjectTest, CustomLayoutIsCutToSixtyFourTracks) {
  setPrefs(2, 0, std::vector<int>(70, 0));
  ASSERT_TRUE(song->new_project(-1, -1, ""));
  EXPECT_EQ(kinds().size(), 64u);
  // The limit covers regular tracks alone: 64 of the 70 requested plus four returns make 68.
  EXPECT_EQ(song->tracks.size(), 68u);
}

TEST_F(NewProjectTest, ResetEmptiesMappingsChainAndPreviousTracks) {
  setPrefs(0, 2);
  ASSERT_TRUE(song->new_project(-1, -1, ""));
  ASSERT_TRUE(song->add_midi_mapping(-1, "PLAY", "toggle", "cc", 10, 0));
  song->set_scene_chain_ids({"sc1", "sc2"});
  song->set_scene_chain_enabled(true);
  // Read after the mapping was added, so the increase checked below can come only from the second
  // new_project.
  const uint64_t revision = song->midiMappingGeneration.load();
  ASSERT_TRUE(song->new_project(-1, -1, ""));
  EXPECT_TRUE(song->midiMappings.empty());
  EXPECT_GT(song->midiMappingGeneration.load(), revision);
  EXPECT_TRUE(song->get_scene_chain_ids().empty());
  EXPECT_FALSE(song->get_scene_chain_enabled());
  EXPECT_EQ(song->get_scene_chain_auto_mode(), "SceneCycleBar");
  EXPECT_EQ(kinds().size(), 2u);
}

TEST_F(NewProjectTest, LoadedProjectGetsItsMissingReturnsAndReturnNames) {
  setPrefs(0, 1);
  // The file has two of the four returns, under names of its own, and a scene count that differs
  // from the 8 in the preferences.
  const std::string path = writeFile("two_returns.json", R"({
    "TotalTracks": 1,
    "TotalScenes": 3,
    "AudioTracks": [
      {"Id": 0, "ContentType": 0, "Name": "Bass"},
      {"Id": 1000, "ContentType": 3, "Name": "Echo"},
      {"Id": 1001, "ContentType": 3, "Name": "Hall"}
    ]})");
  ASSERT_TRUE(song->new_project(-1, -1, path));
  // Ids 1000 and 1001 lose "Echo" and "Hall" to the standard names, and 1002 and 1003 are added.
  // The regular track keeps its name from the file.
  EXPECT_EQ(returns(), kFourReturns);
  EXPECT_EQ(kinds(), (std::vector<int>{0}));
  EXPECT_EQ(song->tracks[0]->get_name(), "Bass");
  EXPECT_EQ(song->sceneCount, 3);
  EXPECT_EQ(song->projectPath, path);
}

TEST_F(NewProjectTest, FileRejectedBeforeTheResetChangesNothing) {
  setPrefs(0, 2);
  ASSERT_TRUE(song->new_project(-1, -1, ""));
  const size_t before = song->tracks.size();
  // A changed generation would mean that the session had been replaced, even if the track count
  // happened to match.
  const uint64_t generation = song->projectSessionGeneration.load();
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {{folder.file("missing.json"), "openFailed"},
               {writeFile("array.json", "[1, 2]"), "rootNotObject"},
               {writeFile("garbage.json", "{not json"), "parseError"},
               {writeFile("no_tracks.json", R"({"TotalTracks": 0, "TotalScenes": 4, "Tracks": 5})"),
                "missingAudioTracks"}};
  // No case may alter the session, so the values taken once before the loop hold for each of them.
  for (const Case& c : cases) {
    EXPECT_FALSE(song->new_project(-1, -1, c.path));
    EXPECT_EQ(song->lastProjectLoadError, c.error);
    EXPECT_EQ(song->tracks.size(), before);
    EXPECT_EQ(song->projectSessionGeneration.load(), generation);
  }
}

TEST_F(NewProjectTest, LoadFailingAfterTheResetLeavesAUsableSession) {
  setPrefs(0, 2);
  ASSERT_TRUE(song->new_project(-1, -1, ""));
  // The file passes the check; the read after the reset fails (a disk error, say).
  ProjectFileAccess access = GetProjectFileAccess();
  // Replaces the load step alone; the other entries of the access table stay as they were, so the
  // valid file below still gets as far as the load.
  access.load = [](Song& s, const std::string&, const nlohmann::json*) {
    s.lastProjectLoadError = "readFailedAfterCheck";
    return false;
  };
  InstallProjectFileAccess(access);
  const std::string path =
      writeFile("valid.json", R"({"TotalTracks": 1, "TotalScenes": 4, "AudioTracks": [{"Id": 0}]})");
  EXPECT_FALSE(song->new_project(-1, -1, path));
  EXPECT_EQ(song->lastProjectLoadError, "readFailedAfterCheck");
  EXPECT_EQ(returns(), kFourReturns);
  // Eight scenes come from the preferences, not the four named in the file.
  EXPECT_EQ(song->sceneCount, 8);
  EXPECT_EQ(song->SceneNames.size(), 8u);
  for (Track* t : song->tracks) EXPECT_EQ(t->scenes.size(), 8u);
  // Just the four returns remain: the failed load adds no regular tracks, although the preferences
  // ask for two.
  EXPECT_EQ(song->get_track_snapshot()->size(), 4u);
  EXPECT_TRUE(song->projectPath.empty());
}

TEST_F(NewProjectTest, ManualSaveCommitsThroughPolling) {
  setPrefs(0, 2);
  ASSERT_TRUE(song->new_project(-1, -1, ""));
  const std::string path = folder.file("song.json");
  {
    // The target already exists, so the save has to replace its content. The enclosing block
    // closes the stream before the save starts.
    std::ofstream(path) << "previous";
  }
  // With no save under way a poll reports done at once, so a caller's loop ends.
  EXPECT_EQ(song->poll_manual_project_save_async().done, true);
  song->bump_edit_revision();
  // Stopped, nothing to soft-mute: the save is written at once and nothing stays queued.
  ASSERT_TRUE(song->begin_async_manual_save(path));
  EXPECT_FALSE(song->pendingManualSave);
  Song::ManualSaveResult result;
  // The worker always finishes; the UI thread asks again until it has.
  while (!result.done) {
    result = song->poll_manual_project_save_async();
    if (!result.done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(song->dirty.load());
  EXPECT_EQ(song->projectPath, path);
  EXPECT_TRUE(LeftoverStagedFiles(path).empty());
  const std::string text = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The old text "previous" does not contain this key, so finding it shows that the new content
  // reached the target path.
  EXPECT_NE(text.find("\"AudioTracks\""), std::string::npos);
  const Song::ManualSaveResult none = song->poll_manual_project_save_async();
  EXPECT_TRUE(none.success && none.done);
}

TEST_F(NewProjectTest, SaveOfAReplacedSessionIsNotCommitted) {
  setPrefs(0, 1);
  ASSERT_TRUE(song->new_project(-1, -1, ""));
  const std::string path = folder.file("stale.json");
  // A save handed over to the background writer, as a manual save while playing is.
  std::shared_ptr<PendingProjectSave> record;
  std::vector<std::string> retired;
  ASSERT_TRUE(song->save_project(path, retired, nullptr, {}, [] {}, &record));
  // Set before the worker starts, so the song already counts this save as pending when the second
  // request below is made.
  song->pendingManualSave = record;
  // The lambda holds its own shared_ptr copy, which keeps the record alive for as long as the
  // thread needs it.
  song->projectSaveWorker = std::jthread([record] { RunPendingProjectSaveWorker_(record); });
  EXPECT_FALSE(song->begin_async_manual_save(path));  // one save at a time
  song->projectSessionGeneration.fetch_add(1);  // another session took over meanwhile
  Song::ManualSaveResult result;
  while (!result.done) result = song->poll_manual_project_save_async();
  EXPECT_FALSE(result.success);
  // The target must not appear and the staged file must be gone: a stale save leaves nothing in
  // the folder.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(LeftoverStagedFiles(path).empty());
}

TEST_F(NewProjectTest, SaveIsRefusedOffTheUiThread) {
  setOnUiThread(false);
  EXPECT_FALSE(song->begin_async_manual_save(folder.file("x.json")));
  const Song::ManualSaveResult r = song->poll_manual_project_save_async();
  EXPECT_FALSE(r.success);
  // Even a refused poll reports done, otherwise a loop waiting for it would never end.
  EXPECT_TRUE(r.done);
}

}  // namespace
}  // namespace tw
