/*
 * Checks what the page gets back when it lists, auditions, draws, deletes or promotes
 * record-monitor takes. The fixture puts four takes on one track, two recorded and two whose files
 * really lie elsewhere, plus a pool clip that is not listed as a take. Listing, auditioning and
 * waveforms are answered during the request itself, while delete and promote go over the command
 * bus, so their acks appear only after a core pass. The tests share the fixture's Song, and lists
 * are read by position, so the order in which the fixture adds takes matters.
 */
#include "ui/requests/rm_take_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell_launcher.h"
#include "platform/user_folders.h"
#include "session/media/audio_clip.h"
#include "support/fake_shell_launcher.h"
#include "support/log_capture.h"
#include "support/record_monitor_take.h"
#include "support/scoped_env.h"
#include "ui/publish/rm_takes_list.h"
#include "ui/requests/grid_request_fixture.h"

namespace tw {
namespace {

using nlohmann::json;
using test::GridSession;
using test::kAudioTrack;
using test::kMidiTrack;
using test::kRecordMonitorTrack;
using test::With;
namespace fs = std::filesystem;

// Two takes recorded by the record-monitor track's capture into the private takes folder (a
// folder of the test's own), then clips the page must not reach through them: a take reloaded
// from a project's "audio" folder, a take whose file in the takes folder is a link to a file
// outside it, and a pool clip that is no take although its file lies in the takes folder.
class RmTakeRequestsTest : public ::testing::Test {
 protected:
  // Adds the takes in the order the tests index them: first, second, reloaded, planted, at
  // positions 0 to 3. The recordings come first because their ids are read from the track's list
  // and the other clips' files are copies of the first take's. EXPECT is used since googletest's
  // ASSERT macros cannot be used in a constructor.
  RmTakeRequestsTest() {
    Track& rm = *grid_.song().get_track_by_id(kRecordMonitorTrack);
    EXPECT_TRUE(test::RecordMonitorTake(rm, 3000));
    EXPECT_TRUE(test::RecordMonitorTake(rm, 700));
    takesFolder_ = platform::GetPrivateTempFolder() / "RmTakes";
    Song& song = grid_.song();
    std::lock_guard lock(song.structureMutex);
    first_ = Take{rm.rmTakeClipIds[0], song.get_AudioClip(rm.rmTakeClipIds[0])->filePath};
    second_ = Take{rm.rmTakeClipIds[1], song.get_AudioClip(rm.rmTakeClipIds[1])->filePath};
    const fs::path outsideFile = outside_.path() / "audio" / "take.wav";
    fs::create_directories(outsideFile.parent_path());
    fs::copy_file(first_.filePath, outsideFile);
    reloaded_ = AddClip(outsideFile, true);
    const fs::path link = takesFolder_ / "rm_track_2_planted.wav";
    // The link's own path lies inside the takes folder, so only a check that resolves it can tell
    // that the file is outside.
    fs::create_symlink(outsideFile, link);
    planted_ = AddClip(link, true);
    const fs::path copy = takesFolder_ / "not_a_take.wav";
    fs::copy_file(first_.filePath, copy);
    pool_ = AddClip(copy, false);
    grid_.takeCommands();  // the imports' track refreshes
  }
  // A one-frame clip of the pool with that file; with `take`, listed among the track's takes.
  // Caller holds the Song's lock.
  int32_t AddClip(const fs::path& file, bool take) {
    // One frame of two channels, hence two samples. The audio doesn't matter for these clips; the
    // tests look at their ids and file paths.
    AudioClip* clip = grid_.song().create_AudioClip(std::vector<float>(2, 0.1f), 1, 2, 44100, -1);
    clip->set_file_path(file.string().c_str());
    if (take) grid_.song().get_track_by_id(kRecordMonitorTrack)->rmTakeClipIds.push_back(clip->id);
    return clip->id;
  }
  // Expects the list first and its ack second, and hands back the list, or null when the number of
  // messages is wrong. The count of 4 is fixed here, so a test that changes the number of valid
  // takes cannot use this helper.
  json takeList() {
    const auto messages = grid_.answer({{"type", "requestRmTakes"}, {"trackId", "t3"}});
    EXPECT_EQ(messages.size(), 2u);
    if (messages.size() != 2) return nullptr;
    EXPECT_EQ(messages[1], (json{{"type", "ack"}, {"op", "requestRmTakes"}, {"ok", true}, {"trackId", "t3"}, {"count", 4}}));
    return messages[0];
  }
  // Takes json rather than an integer so that a test can also send an id of the wrong type. The
  // replies are compared whole, so an extra or missing field fails the test.
  json audition(json clipId) { return grid_.reply({{"type", "rmTakeAuditionExternal"}, {"clipId", clipId}}); }

  test::ScopedTempDir runtime_;
  // Declared after the folder it points to and before the grid, so the variable is set before the
  // session is built and any take is recorded. Destruction runs in reverse: the session goes
  // before the folders it used.
  test::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  test::ScopedTempDir outside_;
  GridSession grid_;
  test::FakeShellLauncher launcher_;
  fs::path takesFolder_;
  // The recorded takes (their clips may leave the pool during a test; these copies stay).
  struct Take {
    int32_t id = -1;
    std::string filePath;
  };
  Take first_, second_;
  int32_t reloaded_ = -1, planted_ = -1, pool_ = -1;
};

// The reloaded and planted takes do have readable files, yet are listed as having none on disk:
// the flag tells whether the file may be reached as a take, and each refusal is logged with its
// clip id.
TEST_F(RmTakeRequestsTest, TheListTellsWhichTakesLieInTheTakesFolder) {
  test::LogCapture log;
  const json list = takeList();
  ASSERT_TRUE(list.is_object());
  EXPECT_EQ(list["trackId"], "t3");
  const json& takes = list["takes"];
  ASSERT_EQ(takes.size(), 4u);
  EXPECT_EQ(takes[0]["clipId"], first_.id);
  EXPECT_EQ(takes[0]["totalFrames"], 3000);
  EXPECT_EQ(takes[0]["channels"], 2);
  // The list carries a fixed overview of 512 peaks per channel for the 3000 frames; the finer
  // drawing comes from the waveform request.
  EXPECT_EQ(takes[0]["peaksL"].size(), 512u);
  EXPECT_EQ(takes[0]["peaksR"].size(), 512u);
  EXPECT_EQ(takes[0]["peaksL"][1], 0.25);
  EXPECT_EQ(takes[0]["hasFileOnDisk"], true);
  EXPECT_EQ(takes[1]["hasFileOnDisk"], true);
  EXPECT_EQ(takes[2]["clipId"], reloaded_);
  EXPECT_EQ(takes[2]["hasFileOnDisk"], false);
  EXPECT_EQ(takes[3]["clipId"], planted_);
  EXPECT_EQ(takes[3]["hasFileOnDisk"], false);
  const std::string written = log.Finish();
  EXPECT_NE(written.find("RmTakeFileRefused clipId=" + std::to_string(reloaded_) + " reason=outsideTakesFolder"),
            std::string::npos);
  EXPECT_NE(written.find("RmTakeFileRefused clipId=" + std::to_string(planted_) + " reason=outsideTakesFolder"),
            std::string::npos);
}

// An id is checked in stages, each with its own error: a negative or non-numeric id is an invalid
// payload, an unknown one is not found, and a clip that exists but may not be opened is reported
// as having no file.
TEST_F(RmTakeRequestsTest, OnlyATakeInsideTheFolderIsOpened) {
  struct Case {
    const char* name;
    int32_t clipId;
    json reply;
  } cases[] = {
      {"a pool clip that is no take", pool_, {{"ok", false}, {"error", "clip file not available on disk"}}},
      {"a take reloaded from elsewhere", reloaded_, {{"ok", false}, {"error", "clip file not available on disk"}}},
      {"a take that links outside", planted_, {{"ok", false}, {"error", "clip file not available on disk"}}},
      {"no such clip", 999, {{"ok", false}, {"error", "clip not found"}}},
      {"a negative id", -1, {{"ok", false}, {"error", "invalid payload"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(audition(c.clipId), c.reply) << c.name;
  EXPECT_EQ(audition("3"), (json{{"ok", false}, {"error", "invalid payload"}}));
  // Checked before the first good request, so that it covers all the refusals above.
  EXPECT_TRUE(launcher_.opened.empty());

  EXPECT_EQ(audition(first_.id), (json{{"ok", true}, {"clipId", first_.id}, {"filepath", first_.filePath}}));
  ASSERT_EQ(launcher_.opened.size(), 1u);
  // The launcher gets a URI of the resolved path, while the reply to the page carries the path as
  // the clip stores it.
  EXPECT_EQ(launcher_.opened[0], platform::FileUriFromPath(fs::canonical(first_.filePath).string()));
  launcher_.openResult = false;
  // When the launcher fails, the reply still names the clip and its path, with ok false and no
  // error text.
  EXPECT_EQ(audition(second_.id), (json{{"ok", false}, {"clipId", second_.id}, {"filepath", second_.filePath}}));
}

// Drawing uses the clip's samples in the pool, so it outlives the file. The take's 700 frames are
// fewer than the default 4096 points, so each frame gets a point of two values: 1400 in all.
TEST_F(RmTakeRequestsTest, AFileDeletedOutsideIsNoLongerOnDiskButStillDrawn) {
  fs::remove(second_.filePath);
  EXPECT_EQ(takeList()["takes"][1]["hasFileOnDisk"], false);
  EXPECT_EQ(audition(second_.id)["error"], "clip file not available on disk");
  const auto wave = grid_.answer({{"type", "requestRmTakeWaveform"}, {"trackId", "t3"}, {"clipId", second_.id}});
  ASSERT_EQ(wave.size(), 1u);
  EXPECT_FALSE(wave[0].contains("error"));
  EXPECT_EQ(wave[0]["peaksL"].size(), 2 * 700u);
  EXPECT_TRUE(launcher_.opened.empty());
}

// The point limit defaults to 4096 and is held between 256 and 8192, and a range never yields more
// points than it has frames. Frames 100 to 400 with maxPoints 10 give 256 points, as the limit is
// raised to 256 and the range has 300 frames; a limit of 1e9 becomes 8192, but the take has only
// 3000 frames. Out-of-range ends are clamped to the take before the range is checked for being
// empty.
TEST_F(RmTakeRequestsTest, TakeWaveforms) {
  const json base = {{"type", "requestRmTakeWaveform"}, {"trackId", "t3"}, {"clipId", first_.id}};
  struct Case {
    const char* name;
    json patch;
    const char* error;
    size_t points;
    uint64_t rangeStart, rangeEnd;
    int32_t maxPoints;
  } cases[] = {
      {"the whole take", json::object(), nullptr, 3000, 0, 3000, 4096},
      {"a range", {{"startFrame", 100}, {"endFrame", 400}, {"maxPoints", 10}}, nullptr, 256, 100, 400, 256},
      {"too many points", {{"maxPoints", 1e9}}, nullptr, 3000, 0, 3000, 8192},
      {"an end past the take", {{"startFrame", -4}, {"endFrame", 1e300}}, nullptr, 3000, 0, 3000, 4096},
      {"a start past the take", {{"startFrame", 3000}}, "emptyRange", 0, 3000, 3000, 4096},
      {"a clip id beyond 32 bits", {{"clipId", 1e12}}, "rmTakeNotAvailable", 0, 0, 0, 4096},
      {"another track's clip", {{"trackId", "t1"}}, "rmTakeNotAvailable", 0, 0, 0, 4096},
      {"a pool clip that is no take", {{"clipId", pool_}}, "rmTakeNotAvailable", 0, 0, 0, 4096},
      {"no clip id", {{"clipId", -1}}, "invalidPayload", 0, 0, 0, 4096},
      {"a numeric track", {{"trackId", 2}}, "invalidPayload", 0, 0, 0, 4096},
  };
  for (const Case& c : cases) {
    json request = base;
    // Patch values replace those of the base request, which is copied afresh for each case.
    request.update(c.patch);
    const auto messages = grid_.answer(request);
    ASSERT_EQ(messages.size(), 1u) << c.name;
    const json& m = messages[0];
    EXPECT_EQ(m["type"], "rmTakeWaveform") << c.name;
    EXPECT_EQ(m.value("error", ""), c.error ? c.error : "") << c.name;
    // Each point holds two values. On an error peaksL is still present but empty, while peaksR is
    // left out.
    EXPECT_EQ(m["peaksL"].size(), 2 * c.points) << c.name;
    EXPECT_EQ(m.contains("peaksR"), c.points > 0) << c.name;
    EXPECT_EQ(m["rangeStartFrame"], c.rangeStart) << c.name;
    EXPECT_EQ(m["rangeEndFrame"], c.rangeEnd) << c.name;
    EXPECT_EQ(m["maxPoints"], c.maxPoints) << c.name;
    EXPECT_EQ(m["codec"], "WAV") << c.name;
  }
  // A take whose clip left the pool while its id stayed listed.
  {
    std::lock_guard lock(grid_.song().structureMutex);
    grid_.song().get_track_by_id(kRecordMonitorTrack)->rmTakeClipIds.push_back(4242);
  }
  // The id is listed on the track, so the request gets past the take check and fails only on the
  // missing clip, with a different error from that of an unlisted id.
  EXPECT_EQ(grid_.answer(With(base, {{"clipId", 4242}}))[0]["error"], "audioClipNotAvailable");
}

// With a repeated id and a negative one the track lists six entries, but the reply and its count
// stay at four.
TEST_F(RmTakeRequestsTest, ListingCountsDistinctIds) {
  {
    std::lock_guard lock(grid_.song().structureMutex);
    auto& ids = grid_.song().get_track_by_id(kRecordMonitorTrack)->rmTakeClipIds;
    ids.push_back(first_.id);
    ids.push_back(-3);
  }
  EXPECT_EQ(takeList()["takes"].size(), 4u);
  struct Case {
    json trackId;
    const char* error;
  } cases[] = {{"master", "invalid trackId"}, {2, "invalid trackId"}, {"t9", "invalid trackId"}, {"17", "track not found"}};
  // A number is refused even where a track has that id, and t9 is refused as a name, whereas the
  // text 17 is accepted as an id and fails only when the track is looked up.
  for (const Case& c : cases) {
    EXPECT_EQ(grid_.reply({{"type", "requestRmTakes"}, {"trackId", c.trackId}}), (json{{"ok", false}, {"error", c.error}}))
        << c.trackId;
  }
}

// Neither request is answered during the dispatch: the empty answers show that, and the pass then
// brings the result. Deleting only takes the id off the track's list, from four takes to three;
// the clip stays in the pool and the file on disk.
TEST_F(RmTakeRequestsTest, DeleteAndPromoteAreAnsweredFromTheCore) {
  EXPECT_TRUE(grid_.answer({{"type", "rmTakeDelete"}, {"trackId", "t3"}, {"clipId", first_.id}}).empty());
  auto pushed = grid_.pass();
  const auto acks = GridSession::ofType(pushed, "ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], (json{{"type", "ack"}, {"op", "rmTakeDelete"}, {"ok", true}, {"trackId", "t3"}, {"clipId", first_.id},
                           {"deletedFromPool", false}, {"deletedFromDisk", false}}));
  EXPECT_EQ(GridSession::ofType(pushed, "rmTakesList").at(0)["takes"].size(), 3u);
  EXPECT_TRUE(fs::exists(first_.filePath));
  EXPECT_EQ(grid_.lastEdit(), "Delete RM Take");

  EXPECT_TRUE(grid_.answer({{"type", "rmTakePromoteToCell"}, {"trackId", "t3"}, {"clipId", second_.id},
                            {"targetTrackId", kAudioTrack}, {"targetSceneId", "sc3"}})
                  .empty());
  json promoted = GridSession::ofType(grid_.pass(), "ack").at(0);
  EXPECT_EQ(promoted["ok"], true);
  EXPECT_EQ(promoted["targetTrackId"], "t1");
  EXPECT_EQ(promoted["targetSceneId"], "sc3");
  EXPECT_TRUE(promoted.contains("layerId"));
  EXPECT_EQ(grid_.lastEdit(), "Add Layer");

  // The payload is well formed, so the core is the one to refuse the MIDI target, and the error
  // comes with the pass.
  grid_.answer({{"type", "rmTakePromoteToCell"}, {"trackId", "t3"}, {"clipId", second_.id}, {"targetTrackId", kMidiTrack},
                {"targetSceneId", "sc3"}});
  promoted = GridSession::ofType(grid_.pass(), "ack").at(0);
  EXPECT_EQ(promoted["ok"], false);
  EXPECT_EQ(promoted["error"], "target track is not audio");

  struct Case {
    json request;
    json reply;
  } refusals[] = {
      {{{"type", "rmTakeDelete"}, {"trackId", "master"}, {"clipId", 1}}, {{"ok", false}, {"error", "invalid payload"}}},
      {{{"type", "rmTakeDelete"}, {"trackId", "t3"}}, {{"ok", false}, {"error", "invalid payload"}}},
      {{{"type", "rmTakePromoteToCell"}, {"trackId", "t3"}, {"clipId", 1}, {"targetTrackId", 0}},
       {{"ok", false}, {"error", "invalid payload"}}},
  };
  // Malformed requests are answered at once, without a core pass.
  for (const Case& c : refusals) EXPECT_EQ(grid_.reply(c.request), c.reply) << c.request;
  grid_.fillCommandBus();
  // With no room on the bus the page is told at once, with its ids echoed so that it can match the
  // failure to the take. The numeric track is accepted here and comes back as text.
  EXPECT_EQ(grid_.reply({{"type", "rmTakeDelete"}, {"trackId", 2}, {"clipId", first_.id}}),
            (json{{"ok", false}, {"trackId", "2"}, {"clipId", first_.id}, {"error", "queueFull"}}));
  EXPECT_EQ(grid_.reply({{"type", "rmTakePromoteToCell"}, {"trackId", "t3"}, {"clipId", 7}, {"targetTrackId", "t1"},
                         {"targetSceneId", "sc2"}}),
            (json{{"ok", false}, {"trackId", "t3"}, {"targetTrackId", "t1"}, {"clipId", 7}, {"targetSceneId", "sc2"},
                  {"error", "queueFull"}}));
  // Takes the filler commands off the bus again, so that none is left queued when the session is
  // torn down.
  grid_.drainCommandBus();
}

}  // namespace
}  // namespace tw
