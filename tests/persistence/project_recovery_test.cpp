/*
 * Tests the recovery checkpoints written while a project has unsaved edits, and the offer to load
 * one at start-up. The fixture is itself the host the tick asks for the song, the clock and the
 * busy flags, so a test makes minutes pass by advancing a number. Saves and loads go through
 * function pointers, installed for each test, to a fake that writes small but complete payloads.
 * The recovery folder lies in a temporary directory chosen through the environment before its path
 * is read. Checkpoints alternate between slots A and B, with a manifest naming the current one,
 * and the tests check files, manifest, log text and message boxes.
 */
#include "persistence/project_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "engine/audio_server.h"
#include "persistence/project_files.h"
#include "session/media/audio_clip.h"
#include "session/song/pending_project_save.h"
#include "session/song/project_file_access.h"
#include "session/song/song.h"
#include "support/fake_message_box.h"
#include "support/fake_port_audio.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"
#include "support/test_fixtures.h"
#include "support/test_ui_thread_flag.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::MessageBoxResult;

// A file that can't be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders and replaces existing content. The temporary stream is closed at
// the end of its statement, so the bytes can be read back as soon as this returns.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A project writer and loader standing in for the project files: the writer saves the clip
// pool's files beside the document and, as a real save does, points the clips and the song's
// paths at what it wrote; the loader remembers which file it opened.
struct FakeProjectFiles {
  // The installed callbacks are plain function pointers without room for an object, so the static
  // functions find the current test's instance here. It returns a reference to the pointer so that
  // SetUp can set it and TearDown can clear it.
  static FakeProjectFiles*& current() {
    static FakeProjectFiles* instance = nullptr;
    return instance;
  }
  bool failSave = false;
  bool queueSave = false;  // hands the write over as a manual save would
  std::vector<std::string> failLoadOf;  // payload paths whose load fails
  std::vector<std::string> loaded;
  int saves = 0;

  // Counts the attempt before any early return, so `saves` includes failed and queued saves as
  // well as written ones.
  static bool Save(Song& song, const std::string& path) {
    FakeProjectFiles& self = *current();
    ++self.saves;
    if (self.failSave) return false;
    if (self.queueSave) {
      // Reports success although nothing has been written: the song only holds a pending save,
      // which is the situation the queued-checkpoint test needs.
      song.pendingManualSave = std::make_shared<PendingProjectSave>();
      return true;
    }
    const fs::path assets = fs::path(path).parent_path() / "audio";
    fs::create_directories(assets);
    json clips = json::array();
    for (AudioClip* clip : song.clipPool) {
      // Clip 1 becomes `1_tw_x.wav`. The document stores this bare name, and the file goes into
      // the `audio` folder beside the document, where the payload test looks for it.
      const std::string name = std::to_string(clip->id) + "_tw_x.wav";
      // The content must not be empty, because the payload test refuses a clip file of zero
      // length.
      WriteFile(assets / name, "RIFF");
      clips.push_back({{"Id", clip->id}, {"Filename", name}});
      // From here the clip points into the recovery slot. Together with the path, revision and
      // flag changes below, this gives the checkpoint code real side effects to undo.
      clip->set_file_path((assets / name).string().c_str());
    }
    WriteFile(path, json{{"AudioClips", clips}, {"Generation", song.editRevision.load()}}.dump());
    song.update_project_paths(path.c_str());
    // Marks the song as fully saved. Were this left in place after a checkpoint, the user's
    // unsaved edits would count as saved.
    song.savedRevision = song.editRevision.load();
    song.dirty.store(false);
    song.viewDirty.store(false);
    return true;
  }
  // Checks only that the file opens; the content isn't parsed, so a damaged document passes here.
  static bool Validate(const std::string& path, std::string& error, nlohmann::json* /*document*/) {
    std::ifstream in(path);
    if (!in) error = "openFailed";
    return static_cast<bool>(in);
  }
  static bool Load(Song& song, const std::string& path, const nlohmann::json* /*document*/) {
    FakeProjectFiles& self = *current();
    // Recorded before the failure check, so a refused load also appears in `loaded`.
    self.loaded.push_back(path);
    for (const std::string& failing : self.failLoadOf) {
      if (failing == path) return false;
    }
    // Points the song at the payload file, as if that were the user's project. Recovery has to
    // replace this path afterwards.
    song.update_project_paths(path.c_str());
    song.savedRevision = song.editRevision.load();
    return true;
  }
};

using test::tIsUiThread;
using test::TestIsUiThread;

// Fixture and tick host in one: the tick reads its answers from the members below, which a test
// changes between ticks. The base class resets nothing by itself, so global state set in SetUp is
// undone in TearDown.
class ProjectRecoveryTest : public testing::Test, public IProjectRecoveryTickHost {
 public:
  ProjectRecoveryTest() : paScope_(pa_) { test::ResetAudioStreamStateForTest(); }
  void SetUp() override {
    ResetPreferencesForTesting();
    // Set before the callbacks are installed, since each of them dereferences this pointer.
    FakeProjectFiles::current() = &files_;
    ProjectFileAccess access;
    access.validate = &FakeProjectFiles::Validate;
    access.load = &FakeProjectFiles::Load;
    access.beginSave = &FakeProjectFiles::Save;
    InstallProjectFileAccess(access);
    RuntimeUiHooks hooks;
    hooks.isUiThread = &TestIsUiThread;
    PublishRuntimeUiHooks(hooks);
    tIsUiThread = true;
    song_ = std::make_unique<Song>();
    // Read only now, when `env_` has already redirected the base folder to the temporary
    // directory.
    root_ = GetProjectRecoveryRootPath();
  }
  void TearDown() override {
    // The audio server is a singleton that outlives the test, so it must let go of the song before
    // the song is destroyed.
    AudioServer::instance()->setSong(nullptr);
    song_.reset();
    InstallProjectFileAccess(ProjectFileAccess{});
    // `files_` dies with the fixture; the static pointer must not outlive it.
    FakeProjectFiles::current() = nullptr;
    ClearRuntimeUiHooks();
    tIsUiThread = false;
    AudioServer::instance()->stop_audio();
    test::ResetAudioStreamStateForTest();
    ResetPreferencesForTesting();
  }

  // ---- IProjectRecoveryTickHost ----
  bool appGoneOrShuttingDown() override { return gone_; }
  Song* song() override { return song_.get(); }
  bool coreRunning() override { return coreRunning_; }
  bool pluginLoadsPending() override { return pluginLoads_; }
  // The callback runs inside the tick, between the tick's own checks, which lets a test change the
  // song at that exact moment.
  bool commandsQueued() override {
    if (onCommandsQueued_) onCommandsQueued_();
    return commandsQueued_;
  }
  int64_t steadyNowNs() override { return now_; }
  ProjectRecoveryTracking& tracking() override { return tracking_; }
  // Only counts the request. The next tick comes from TickFor, so no timer runs and the count
  // shows whether the chain would have gone on.
  void scheduleNext() override { ++scheduled_; }

  // Ticks every 2 s for `seconds`.
  void TickFor(int seconds) {
    // The clock moves after each tick, so the first tick runs at the present time and the last one
    // 2 s before the end. TickFor(8) ticks at 0, 2, 4 and 6 s; the tick at 8 s belongs to the next
    // call.
    for (int s = 0; s < seconds; s += 2) {
      RunProjectRecoveryTick(*this);
      now_ += 2'000'000'000;
    }
  }
  void Edit() { song_->bump_edit_revision(); }
  // An unreadable manifest fails the test but still returns a default one, so the comparisons that
  // follow run on empty values.
  ProjectRecoveryManifest Manifest() {
    ProjectRecoveryManifest m;
    EXPECT_TRUE(ReadProjectRecoveryManifest(m));
    return m;
  }
  // A complete checkpoint in `slot` with the manifest naming `active` (empty: no manifest).
  void PlantCheckpoint(const std::string& slot, const std::string& active, const std::string& source = "") {
    const fs::path payload = GetProjectRecoveryPayloadPath(slot);
    fs::create_directories(payload.parent_path() / "audio");
    ::chmod(root_.c_str(), 0700);
    // One non-empty clip file and a document naming it are enough for the payload to count as
    // usable. Tests spoil a slot by removing the one or emptying the other.
    WriteFile(payload.parent_path() / "audio" / "1_tw_x.wav", "RIFF");
    WriteFile(payload, R"({"AudioClips": [{"Filename": "1_tw_x.wav"}]})");
    // Without a manifest the slot can be found only by looking at the payloads themselves, which
    // several cases below depend on.
    if (!active.empty()) {
      ProjectRecoveryManifest m;
      m.activeSlot = active;
      if (!source.empty()) {
        m.sourceSongPath = source;
        m.sourceSongName = fs::path(source).stem().string();
        m.sourceSongRawName = fs::path(source).filename().string();
      }
      m.dirtyGeneration = 7;
      ASSERT_TRUE(WriteProjectRecoveryManifestAtomically(m));
    }
  }

  // Declaration order matters here: `env_` uses the path of `dir_`, and `paScope_` uses `pa_`.
  // Destruction runs backwards, so the environment is restored before the directory goes.
  test::ScopedTempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
  test::FakePortAudio pa_;
  test::ScopedFakePortAudio paScope_;
  FakeProjectFiles files_;
  std::unique_ptr<Song> song_;
  fs::path root_;
  bool gone_ = false;
  bool coreRunning_ = true;
  bool pluginLoads_ = false;
  bool commandsQueued_ = false;
  std::function<void()> onCommandsQueued_;  // the core applying an edit while the tick asks
  // Nanoseconds, starting at 1000 s. Only TickFor advances it, so the timing in the tests doesn't
  // depend on how fast they run.
  int64_t now_ = 1'000'000'000'000;
  ProjectRecoveryTracking tracking_;
  int scheduled_ = 0;
};

// ---------------------------------------------------------------- the tick

TEST_F(ProjectRecoveryTest, TickWritesACheckpointOnlyAfterQuietAndSpacingAndClearsWhenClean) {
  // Ten ticks, at 0 to 18 s, each of which must ask for the next one even though there is nothing
  // to save.
  TickFor(20);
  EXPECT_FALSE(fs::exists(root_)) << "an unchanged project makes no recovery folder";
  EXPECT_EQ(scheduled_, 10);

  Edit();
  TickFor(8);  // seen at 0 s; 2, 4, 6 s are not quiet yet
  EXPECT_EQ(files_.saves, 0);
  TickFor(2);  // 8 s after the tick that saw it
  EXPECT_EQ(files_.saves, 1);
  EXPECT_EQ(Manifest().activeSlot, "A");
  EXPECT_EQ(Manifest().dirtyGeneration, song_->editRevision.load());

  // Edits less than 8 s apart postpone it; then the 60 s spacing holds.
  for (int i = 0; i < 3; ++i) {
    // Each edit is followed by ticks at 0, 2 and 4 s only, so the next edit arrives before 8 quiet
    // seconds have passed.
    Edit();
    TickFor(6);
  }
  EXPECT_EQ(files_.saves, 1);
  // The first checkpoint was written at 28 s on the test's clock. These ticks run from 48 to 86 s,
  // long past the quiet time but at most 58 s after that checkpoint.
  TickFor(40);
  EXPECT_EQ(files_.saves, 1) << "no sooner than 60 s after the last checkpoint";
  // Its first tick falls at 88 s, exactly 60 s after the checkpoint, and is the one that writes.
  // The limit is therefore inclusive.
  TickFor(12);
  EXPECT_EQ(files_.saves, 2);
  EXPECT_EQ(Manifest().activeSlot, "B");

  // Live work holds it back; the first eligible tick after it writes.
  Edit();
  // Each flag is held for 70 s, longer than both the quiet time and the spacing, so nothing but
  // the flag can be what stops the save.
  for (auto* flag : {&pluginLoads_, &commandsQueued_}) {
    *flag = true;
    TickFor(70);
    EXPECT_EQ(files_.saves, 2);
    *flag = false;
  }
  song_->transportRunning.store(true);
  TickFor(4);
  EXPECT_EQ(files_.saves, 2);
  song_->transportRunning.store(false);
  // A single tick is enough: the quiet time went on counting while the work held the checkpoint
  // back, and doesn't start again when it ends.
  TickFor(2);
  EXPECT_EQ(files_.saves, 3);
  EXPECT_EQ(Manifest().activeSlot, "A");

  test::LogCapture log;
  // Equal revisions are what make the project clean here. The next tick then removes the whole
  // recovery folder, both slots included.
  song_->savedRevision = song_->editRevision.load();
  TickFor(2);
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_NE(log.Finish().find("[DIAG] ProjectRecoveryCleared reason=project_clean entries="), std::string::npos);
  EXPECT_FALSE(tracking_.recoveryCheckpointCommitted);

  gone_ = true;
  const int before = scheduled_;
  TickFor(2);
  EXPECT_EQ(scheduled_, before) << "the chain ends with the application";
}

// The core applies an edit while the tick asks whether commands are queued: that tick writes
// nothing, and the checkpoint that follows is filed under the generation it holds.
TEST_F(ProjectRecoveryTest, AnEditAppliedWhileTheTickChecksIsNotFiledUnderTheGenerationBefore) {
  Edit();
  TickFor(8);
  bool once = true;
  onCommandsQueued_ = [&] {
    // The exchange lets only the first query make an edit. An edit at every query would keep the
    // song from ever being quiet.
    if (std::exchange(once, false)) Edit();
  };
  // This tick, at 8 s, would have written the checkpoint. The edit arriving in the middle of it
  // must start the quiet time again.
  TickFor(2);
  EXPECT_EQ(files_.saves, 0);
  onCommandsQueued_ = nullptr;
  // Ticks at 10 to 18 s leave room for 8 quiet seconds whether the new edit was first seen at 8 s
  // or at 10 s.
  TickFor(10);
  EXPECT_EQ(files_.saves, 1);
  EXPECT_EQ(Manifest().dirtyGeneration, song_->editRevision.load());
}

// The new checkpoint never replaces the newest usable one, with or without a valid manifest.
TEST_F(ProjectRecoveryTest, CheckpointSlotNeverTheNewestUsableOne) {
  struct Case {
    const char* name;
    std::function<void(ProjectRecoveryTest&)> plant;
    const char* expectSlot;
  };
  const Case cases[] = {
      {"nothing", [](ProjectRecoveryTest&) {}, "A"},
      {"manifest A usable", [](ProjectRecoveryTest& t) { t.PlantCheckpoint("A", "A"); }, "B"},
      {"manifest B usable", [](ProjectRecoveryTest& t) { t.PlantCheckpoint("B", "B"); }, "A"},
      {"manifest A, slot A empty", [](ProjectRecoveryTest& t) {
         t.PlantCheckpoint("A", "A");
         // An empty payload makes slot A unusable although the manifest names it, so A holds
         // nothing worth keeping and may be overwritten.
         WriteFile(GetProjectRecoveryPayloadPath("A"), "");
       }, "A"},
      {"only slot A, no manifest", [](ProjectRecoveryTest& t) { t.PlantCheckpoint("A", ""); }, "B"},
      {"only slot A, bad manifest", [](ProjectRecoveryTest& t) {
         t.PlantCheckpoint("A", "");
         // The reader refuses schema version 2, so this manifest's claim for slot B must carry no
         // weight. Slot A holds the usable copy, and the new one goes to B.
         WriteFile(t.root_ / "manifest.json", R"({"schemaVersion": 2, "activeSlot": "B"})");
       }, "B"},
      {"both, B newer, no manifest", [](ProjectRecoveryTest& t) {
         t.PlantCheckpoint("A", "");
         t.PlantCheckpoint("B", "");
         // Sets A back by an hour so that B is clearly the newer one, whatever the resolution of
         // the file system's timestamps.
         fs::last_write_time(GetProjectRecoveryPayloadPath("A"), fs::file_time_type::clock::now() - std::chrono::hours(1));
       }, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Forgets the previous case's checkpoint. Otherwise the 60 s spacing would still hold, and the
    // 10 s of ticks below would write nothing.
    tracking_ = {};
    c.plant(*this);
    Edit();
    TickFor(10);
    EXPECT_EQ(Manifest().activeSlot, c.expectSlot);
    EXPECT_TRUE(IsProjectRecoveryPayloadUsable(Manifest()));
  }
}

TEST_F(ProjectRecoveryTest, FailedCheckpointRemovesItsSlotAndKeepsTheManifest) {
  // With A named and usable, the next checkpoint goes to slot B. Its failure may cost only the
  // half-made B, while A stays ready for recovery.
  PlantCheckpoint("A", "A");
  files_.failSave = true;
  test::LogCapture log;
  Edit();
  TickFor(10);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] ProjectRecoveryCheckpointBegin slot=B generation="), std::string::npos);
  EXPECT_NE(text.find("[DIAG] ProjectRecoveryCheckpointFailed slot=B generation="), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "slot_b"));
  EXPECT_EQ(Manifest().activeSlot, "A");
  EXPECT_TRUE(IsProjectRecoveryPayloadUsable(Manifest()));
  EXPECT_FALSE(tracking_.recoveryCheckpointCommitted);
}

// A checkpoint leaves the session as it was: paths, generations, flags and every clip's file.
TEST_F(ProjectRecoveryTest, CheckpointLeavesTheSessionAndItsClipFilesAsTheyWere) {
  const fs::path project = dir_.path() / "songs" / "Live.twp";
  song_->update_project_paths(project.string().c_str());
  std::vector<std::string> clipFiles;
  for (int id : {1, 2}) {
    AudioClip* clip = song_->create_AudioClip(std::vector<float>(8, 0.5f), 1, 8, 44100, id);
    const fs::path file = dir_.path() / "songs" / "audio" / (std::to_string(id) + ".wav");
    WriteFile(file, "RIFF");
    clip->set_file_path(file.string().c_str());
    clipFiles.push_back(file.string());
  }
  song_->viewDirty.store(true);
  // Both rounds write: the first at 8 s, the second at 78 s, which is 8 s after its edit was seen
  // and 70 s after the first checkpoint. The second round would show paths that the first had left
  // changed.
  for (int round = 0; round < 2; ++round) {
    Edit();
    TickFor(70);
  }
  ASSERT_EQ(files_.saves, 2);
  EXPECT_EQ(Manifest().sourceSongPath, project.string());
  EXPECT_TRUE(Manifest().sourceViewDirty);
  EXPECT_EQ(song_->projectPath, project.string());
  EXPECT_EQ(song_->SongName, "Live");
  EXPECT_EQ(song_->assetsDir, (dir_.path() / "songs" / "audio").string());
  // The fake writer has set the two revisions equal and cleared both flags, so these checks pass
  // only if the checkpoint puts the earlier values back.
  EXPECT_NE(song_->savedRevision, song_->editRevision.load());
  EXPECT_TRUE(song_->dirty.load());
  EXPECT_TRUE(song_->viewDirty.load());
  EXPECT_EQ(song_->recoverySaveInProgress.load(), 0);
  for (size_t i = 0; i < clipFiles.size(); ++i) {
    EXPECT_EQ(song_->clipPool[i]->filePath, clipFiles[i]);
    EXPECT_TRUE(fs::exists(clipFiles[i]));
  }
}

// The same through the real project writer: two checkpoints, each usable, and the clips still
// point at their own files.
TEST_F(ProjectRecoveryTest, CheckpointsThroughTheProjectWriterKeepClipFiles) {
  // Replaces the fake callbacks from SetUp with the real ones, so `files_` counts nothing in this
  // test.
  InstallProjectFiles();
  const fs::path file = dir_.path() / "takes" / "take.wav";
  WriteFile(file, "RIFF");
  AudioClip* clip = song_->create_AudioClip(std::vector<float>(64, 0.25f), 1, 64, 44100, 5);
  clip->set_file_path(file.string().c_str());
  for (int round = 0; round < 2; ++round) {
    Edit();
    TickFor(70);
    ASSERT_TRUE(IsProjectRecoveryPayloadUsable(Manifest())) << "round " << round;
  }
  EXPECT_EQ(Manifest().activeSlot, "B");
  EXPECT_EQ(clip->filePath, file.string());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(song_->projectPath.empty());
  EXPECT_TRUE(song_->dirty.load());
  EXPECT_EQ(song_->pendingManualSave, nullptr);
}

// Calls the song's save directly. The tick already waits for the transport to stop, so only a
// direct call reaches the refusal inside the save.
TEST_F(ProjectRecoveryTest, CheckpointSaveRefusesWhileTheTransportPlays) {
  song_->transportRunning.store(true);
  test::LogCapture log;
  EXPECT_FALSE(song_->save_recovery_checkpoint_consistent((dir_.path() / "x.twp").string()));
  EXPECT_FALSE(song_->save_recovery_checkpoint_consistent(""));
  EXPECT_NE(log.Finish().find("[DIAG] ProjectRecoveryCheckpointSkipped reason=transport_or_recording_active"),
            std::string::npos);
  EXPECT_EQ(files_.saves, 0);
}

// A writer that queues the checkpoint instead of writing it gets nothing committed later.
TEST_F(ProjectRecoveryTest, QueuedCheckpointIsDroppedNotLeftForThePoll) {
  // The writer returns true without having written a file. Success alone must not lead to a
  // manifest, and a pending save left on the song could later be finished as if the user had asked
  // for it.
  files_.queueSave = true;
  song_->update_project_paths((dir_.path() / "Mine.twp").string().c_str());
  Edit();
  TickFor(10);
  EXPECT_EQ(files_.saves, 1);
  EXPECT_EQ(song_->pendingManualSave, nullptr);
  EXPECT_EQ(song_->projectPath, (dir_.path() / "Mine.twp").string());
  EXPECT_FALSE(fs::exists(root_ / "manifest.json"));
  EXPECT_FALSE(fs::exists(root_ / "slot_a"));
}

// ---------------------------------------------------------------- the manifest

TEST_F(ProjectRecoveryTest, ManifestMatchesItsGoldenFileWithTheTimeMasked) {
  const fs::path project = dir_.path() / "Set Ñ.twp";
  song_->update_project_paths(project.string().c_str());
  song_->viewDirty = true;
  // Above the signed 64-bit range: the generation must be written unsigned.
  const ProjectRecoveryManifest m(*song_, "B", 9223372036854775808u);
  ASSERT_TRUE(WriteProjectRecoveryManifestAtomically(m));
  std::string text = ReadAll(root_ / "manifest.json");
  // The save time differs at each run. The folder is masked below for the same reason, since each
  // run has its own temporary directory.
  text = std::regex_replace(text, std::regex(R"("savedAtUnixMs": \d+)"), R"("savedAtUnixMs": 0)");
  const std::string folder = dir_.path().string();
  for (size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "<dir>");
  EXPECT_EQ(text, ReadAll(test::Fixture("persistence/recovery_manifest.json")));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "manifest.json").c_str(), &st), 0);
  // Both modes are compared exactly: the manifest can be read and written by its owner alone, and
  // no one else can enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(root_ / "manifest.json.tmp"));

  ProjectRecoveryManifest back;
  ASSERT_TRUE(ReadProjectRecoveryManifest(back));
  // Comparing the two texts covers each field the writer puts out, including the generation above
  // the signed range.
  EXPECT_EQ(ProjectRecoveryManifestText(back), ProjectRecoveryManifestText(m));
}

TEST_F(ProjectRecoveryTest, ManifestReaderAcceptsOnlyAValidManifest) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Version 1 and slot A or B are required, other keys may be missing, and unknown keys are
  // ignored. A known key of the wrong type or out of range spoils the whole manifest. The
  // generation is unsigned, so 18446744073709551615 passes and -1 doesn't; the save time is
  // signed, so -5 passes and 18446744073709551615 doesn't. The value 1e300 has to be caught before
  // conversion, because C++ doesn't define turning it into an integer.
  const Case cases[] = {
      {R"({"schemaVersion": 1, "activeSlot": "B", "dirtyGeneration": 3})", true},
      {"{\"schemaVersion\": 1,\r\n \"activeSlot\": \"A\"}", true},
      {R"({"schemaVersion": 1, "activeSlot": "A", "unknown": [1]})", true},
      {R"({"activeSlot": "B", "dirtyGeneration": 18446744073709551615, "savedAtUnixMs": -5,
           "schemaVersion": 1, "sourceSongDir": "/p", "sourceSongFilesDir": "/p/audio",
           "sourceSongFilesRelativeDir": "audio", "sourceSongName": "S\u00f1 \"q\"",
           "sourceSongPath": "/p/S\u00f1 \"q\".twp", "sourceSongRawName": "S\u00f1 \"q\".twp",
           "sourceViewDirty": true})",
       true},
      {R"({"schemaVersion": 2, "activeSlot": "A"})", false},
      {R"({"activeSlot": "A"})", false},
      {R"({"schemaVersion": 1, "activeSlot": "C"})", false},
      {R"({"schemaVersion": 1, "activeSlot": "A", "sourceSongPath": 5})", false},
      {R"({"schemaVersion": 1, "activeSlot": "A", "sourceViewDirty": 1})", false},
      {R"({"schemaVersion": 1, "activeSlot": "A", "dirtyGeneration": -1})", false},
      {R"({"schemaVersion": 1, "activeSlot": "A", "dirtyGeneration": 1e300})", false},
      {R"({"schemaVersion": 1, "activeSlot": "A", "savedAtUnixMs": 18446744073709551615})", false},
      {R"({"schemaVersion": 1e300, "activeSlot": "A"})", false},
      {R"({"schemaVersion": 1, "activeSlot": "A" /* note */})", false},
      {R"([1])", false},
      {R"({"schemaVersion": 1, "activ)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(root_ / "manifest.json", c.text);
    ProjectRecoveryManifest m;
    // A marker that shows whether a refused manifest has written into the caller's struct. Callers
    // may rely on their values surviving a failed read.
    m.sourceSongName = "untouched";
    EXPECT_EQ(ReadProjectRecoveryManifest(m), c.valid);
    if (!c.valid) {
      EXPECT_EQ(m.sourceSongName, "untouched");
      continue;
    }
    // Saved and loaded again, a manifest is unchanged.
    ASSERT_TRUE(WriteProjectRecoveryManifestAtomically(m));
    ProjectRecoveryManifest again;
    ASSERT_TRUE(ReadProjectRecoveryManifest(again));
    EXPECT_EQ(ProjectRecoveryManifestText(again), ProjectRecoveryManifestText(m));
  }
}

// A recovery folder that is a link, or is not this user's, is never read or written through.
TEST_F(ProjectRecoveryTest, LinkedRecoveryFolderIsRefused) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / "slot_a");
  WriteFile(elsewhere / "slot_a" / "keep.txt", "mine");
  fs::create_directories(root_.parent_path());
  fs::create_directory_symlink(elsewhere, root_);
  // Valid in itself, so a refusal below can come only from the link.
  WriteFile(elsewhere / "manifest.json", R"({"schemaVersion": 1, "activeSlot": "A"})");
  ProjectRecoveryManifest m;
  EXPECT_FALSE(ReadProjectRecoveryManifest(m));
  m.activeSlot = "A";
  EXPECT_FALSE(WriteProjectRecoveryManifestAtomically(m));
  Edit();
  test::LogCapture log;
  TickFor(10);
  EXPECT_NE(log.Finish().find("reason=slot_create_failed slot=A"), std::string::npos);
  // A checkpoint that followed the link would have used this very slot folder, and this file shows
  // that nothing there was cleared.
  EXPECT_EQ(ReadAll(elsewhere / "slot_a" / "keep.txt"), "mine");
  EXPECT_EQ(ReadAll(elsewhere / "manifest.json"), R"({"schemaVersion": 1, "activeSlot": "A"})");
}

TEST_F(ProjectRecoveryTest, RecoveryFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another user";
  PlantCheckpoint("A", "A");
  // Changing the owner needs root, hence the skip above. Root can still open everything in the
  // folder, so the refusal must come from comparing owners, not from a failed read.
  ASSERT_EQ(::chown(root_.c_str(), 4242, 4242), 0);
  ProjectRecoveryManifest m;
  EXPECT_FALSE(ReadProjectRecoveryManifest(m));
  m.activeSlot = "B";
  EXPECT_FALSE(WriteProjectRecoveryManifestAtomically(m));
  test::FakeMessageBoxService boxes;
  EXPECT_FALSE(TryRecoverStartupProject(song_.get(), false, nullptr));
  EXPECT_TRUE(boxes.requests.empty()) << "nothing in it is offered";
}

// ---------------------------------------------------------------- the payload test

TEST_F(ProjectRecoveryTest, PayloadTestNeedsEveryFileItNames) {
  struct Case {
    const char* name;
    std::string document;
    std::map<std::string, std::string> assets;  // file name -> content
    bool usable;
  };
  // An unfinished document that ends inside the value of `SnapshotPath`. Each case adds the name
  // and the closing brackets.
  const std::string plugin = R"({"AudioTracks": [{"VSTPlugins": [{"Path": "a.vst3", "SnapshotPath": ")";
  // Missing keys and a null plug-in list are accepted, while a list of another type is refused. In
  // the cases with a folder or drive in the name, the bare file does exist in `audio`, so code
  // that merely cut the name down to its last part would wrongly accept them.
  const Case cases[] = {
      {"complete", R"({"AudioClips": [{"Filename": "1.wav"}], "Master": {"VSTPlugins": null}})", {{"1.wav", "x"}}, true},
      {"no clips key", R"({"TotalScenes": 2})", {}, true},
      {"empty file", "", {}, false},
      {"not an object", "[1]", {}, false},
      {"missing clip file", R"({"AudioClips": [{"Filename": "1.wav"}]})", {}, false},
      {"empty clip file", R"({"AudioClips": [{"Filename": "1.wav"}]})", {{"1.wav", ""}}, false},
      {"empty clip name", R"({"AudioClips": [{"Filename": ""}]})", {}, false},
      {"clip outside the folder", R"({"AudioClips": [{"Filename": "../1.wav"}]})", {{"1.wav", "x"}}, false},
      {"snapshot present", plugin + R"(s.fxb"}]}]})", {{"s.fxb", "x"}}, true},
      {"snapshot with a folder", plugin + R"(sub/s.fxb"}]}]})", {{"s.fxb", "x"}}, false},
      {"snapshot with a drive", plugin + R"(C:s.fxb"}]}]})", {{"s.fxb", "x"}}, false},
      {"snapshot missing", plugin + R"(s.fxb"}]}]})", {}, false},
      {"plugins not an array", R"({"Master": {"VSTPlugins": 3}})", {}, false},
      {"tracks not an array", R"({"AudioTracks": {}})", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    const fs::path payload = GetProjectRecoveryPayloadPath("A");
    WriteFile(payload, c.document);
    fs::create_directories(payload.parent_path() / "audio");
    for (const auto& [name, content] : c.assets) WriteFile(payload.parent_path() / "audio" / name, content);
    // The manifest stays in memory; its slot name is enough to find the payload, and the test
    // doesn't depend on the manifest reader.
    ProjectRecoveryManifest m;
    m.activeSlot = "A";
    EXPECT_EQ(IsProjectRecoveryPayloadUsable(m), c.usable);
  }
}

// ---------------------------------------------------------------- start-up recovery

enum class Slot { kUsable, kUnusable, kFailingLoad };
// What is left on disk afterwards: nothing, the folder at its usual place, or the folder renamed
// to a sibling starting with `Recovery.unrecovered-`.
enum class Folder { kAbsent, kKept, kKeptAside };

TEST_F(ProjectRecoveryTest, StartupRecoveryOffersTheNewestUsableCheckpoint) {
  // An unusable slot lacks its clip file and is never offered. A failing one looks complete and is
  // offered, but its load returns false.
  struct Case {
    const char* manifest;  // "valid" (names A, A older than B), "missing", "bad"
    Slot slotA;
    bool slotB;  // B holds a usable checkpoint too
    MessageBoxResult answer;
    bool prompt;
    bool recovered;
    const char* loadedSlot;  // "" when nothing loaded
    Folder folder;
  };
  using R = MessageBoxResult;
  // Answering No, or having no usable slot, removes the folder. When loading fails and no other
  // slot can take over, the folder is set aside instead, so the user's only copy isn't deleted.
  // With a second usable slot, B is loaded in place of a broken A.
  const Case cases[] = {
      {"valid", Slot::kUsable, false, R::Yes, true, true, "A", Folder::kKept},
      {"valid", Slot::kUsable, false, R::No, true, false, "", Folder::kAbsent},
      {"valid", Slot::kUnusable, false, R::Yes, false, false, "", Folder::kAbsent},
      {"valid", Slot::kUnusable, true, R::Yes, true, true, "B", Folder::kKept},
      {"valid", Slot::kFailingLoad, false, R::Yes, true, false, "", Folder::kKeptAside},
      {"valid", Slot::kFailingLoad, true, R::Yes, true, true, "B", Folder::kKept},
      {"missing", Slot::kUsable, false, R::Yes, true, true, "A", Folder::kKept},
      {"missing", Slot::kUsable, true, R::Yes, true, true, "B", Folder::kKept},
      {"missing", Slot::kUnusable, false, R::Yes, false, false, "", Folder::kAbsent},
      {"missing", Slot::kFailingLoad, false, R::Yes, true, false, "", Folder::kKeptAside},
      {"missing", Slot::kUsable, false, R::No, true, false, "", Folder::kAbsent},
      {"bad", Slot::kUsable, false, R::Yes, true, true, "A", Folder::kKept},
      {"bad", Slot::kFailingLoad, true, R::Yes, true, true, "B", Folder::kKept},
      {"bad", Slot::kUnusable, false, R::No, false, false, "", Folder::kAbsent},
  };
  const fs::path source = dir_.path() / "songs" / "Gig.twp";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.manifest) + " A=" + std::to_string(static_cast<int>(c.slotA)) +
                 " B=" + std::to_string(c.slotB) + " yes=" + std::to_string(c.answer == R::Yes));
    for (const auto& e : fs::directory_iterator(root_.parent_path())) {
      // The prefix matches the recovery folder and any copy set aside. One left by an earlier case
      // would make `asideExists` true in this one.
      if (e.path().filename().string().starts_with("Recovery")) fs::remove_all(e.path());
    }
    files_.loaded.clear();
    files_.failLoadOf.clear();
    PlantCheckpoint("A", c.manifest == std::string("valid") ? "A" : "", source.string());
    if (c.slotA == Slot::kUnusable) fs::remove(GetProjectRecoveryPayloadPath("A").parent_path() / "audio" / "1_tw_x.wav");
    if (c.slotA == Slot::kFailingLoad) files_.failLoadOf.push_back(GetProjectRecoveryPayloadPath("A").string());
    if (c.slotB) {
      PlantCheckpoint("B", "");
      // Makes B the newest by a wide margin, which decides the choice when there is no readable
      // manifest.
      fs::last_write_time(GetProjectRecoveryPayloadPath("A"), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    if (c.manifest == std::string("bad")) WriteFile(root_ / "manifest.json", "{\"schemaVersion\": 1, ");
    test::FakeMessageBoxService boxes;
    boxes.answers = {c.answer};
    // All cases share one song, so its revision keeps growing; the check below needs the value
    // from just before this recovery.
    const uint64_t generation = song_->editRevision.load();

    EXPECT_EQ(TryRecoverStartupProject(song_.get(), false, nullptr), c.recovered);

    // Stops the case before the checks below index an empty list; the next line compares the
    // prompt in both directions.
    ASSERT_GE(boxes.requests.size(), c.prompt ? 1u : 0u);
    EXPECT_EQ(!boxes.requests.empty(), c.prompt);
    if (c.prompt) {
      EXPECT_EQ(boxes.requests[0].caption, "Project recovery");
      EXPECT_EQ(boxes.requests[0].buttons, platform::MessageBoxButtons::YesNo);
      EXPECT_EQ(boxes.requests[0].defaultAnswer, R::Yes) << "without a display the answer is Yes";
    }
    if (c.loadedSlot[0] != '\0') {
      ASSERT_FALSE(files_.loaded.empty());
      // Looks at the last load, because a slot that failed may have been recorded before it.
      EXPECT_EQ(files_.loaded.back(), GetProjectRecoveryPayloadPath(c.loadedSlot).string());
      EXPECT_EQ(Manifest().activeSlot, c.loadedSlot) << "the manifest names the loaded slot";
      // The fake load marks the song as saved at its present revision. Recovery must raise the
      // revision afterwards, or the recovered work would count as saved and could be lost on
      // closing.
      EXPECT_GT(song_->editRevision.load(), generation);
      EXPECT_TRUE(song_->dirty.load());
      // A valid manifest binds the session to its source project; without one it has none.
      EXPECT_EQ(song_->projectPath, c.manifest == std::string("valid") ? source.string() : "");
      if (c.manifest != std::string("valid")) {
        // A manifest written anew describes the recovered session at its present revision.
        const ProjectRecoveryManifest written = Manifest();
        EXPECT_EQ(written.dirtyGeneration, song_->editRevision.load());
        EXPECT_EQ(written.sourceSongName, song_->SongName);
        EXPECT_EQ(written.sourceSongPath, "");
      }
    }
    const bool asideExists = [&] {
      for (const auto& e : fs::directory_iterator(root_.parent_path())) {
        if (e.path().filename().string().starts_with("Recovery.unrecovered-")) return true;
      }
      return false;
    }();
    EXPECT_EQ(fs::exists(root_), c.folder == Folder::kKept);
    EXPECT_EQ(asideExists, c.folder == Folder::kKeptAside);
    if (c.folder == Folder::kKeptAside) {
      // The first box is the offer, the second the error message.
      ASSERT_EQ(boxes.requests.size(), 2u);
      EXPECT_EQ(boxes.requests[1].icon, platform::MessageBoxIcon::Error);
      EXPECT_EQ(boxes.requests[1].text,
                "The recovery copy could not be loaded. Tarnwick will continue with normal startup.");
    }
  }
}

TEST_F(ProjectRecoveryTest, NoRecoveryFolderMeansNoPromptAndNoLogLine) {
  test::FakeMessageBoxService boxes;
  test::LogCapture log;
  EXPECT_FALSE(TryRecoverStartupProject(song_.get(), false, nullptr));
  EXPECT_TRUE(boxes.requests.empty());
  EXPECT_EQ(log.Finish().find("ProjectRecovery"), std::string::npos);
}

TEST_F(ProjectRecoveryTest, PromptWarnsAboutPluginStatesInEitherLanguage) {
  const json project = json::parse(R"({
    "Master": {"VSTPlugins": [{"RecoverySnapshotStatus": "reused_previous"}, 7]},
    "AudioTracks": [
      {"VSTPlugins": [{"RecoverySnapshotStatus": "reused_previous"}, {"RecoverySnapshotStatus": 3}]},
      {"VSTPlugins": [{"Path": "C:\\Plugins\\Massive X.vst3"}, {"Path": "/x/MASSIVE X.vst3", "SnapshotPath": "m.fxb"}]},
      {"VSTPlugins": {}}
    ]})");
  // Only two of the six list entries carry the text `reused_previous`, yet four are counted, 3
  // reused and 1 unavailable. The status text is therefore not the only thing that counts an
  // entry. The odd shapes, a bare number as an entry and an object in place of a list, must not
  // make the summary fail.
  const RecoveryPluginStateSummary s = SummarizeRecoveryPluginStates(project);
  EXPECT_EQ(s.reusedPrevious, 3);
  EXPECT_EQ(s.observedHistory, 0);
  EXPECT_EQ(s.unavailable, 1);
  // The three numbers are reused, observed and unavailable, in that order. A count of zero leaves
  // its sentence out, so `{2, 0, 1}` gives the first and the third.
  EXPECT_EQ(BuildProjectRecoveryPrompt(false, "Gig", {2, 0, 1}),
            "Tarnwick found a recovery copy from a session that did not close normally.\n\nProject: Gig"
            "\n\nPLUGIN STATE WARNING: 2 plugin(s) will restore an earlier saved state; recent unsaved settings may be "
            "missing. 1 plugin(s) have no recoverable state and may load defaults.\n\nDo you want to recover that "
            "session?\n\nYes: recover the copy.\nNo: discard it and continue normal startup.");
  // The text is compared exactly, including the blank that follows the single warning sentence
  // before the line breaks.
  EXPECT_EQ(BuildProjectRecoveryPrompt(true, "Untitled", {0, 1, 0}),
            "Tarnwick ha encontrado una copia de recuperación de una sesión que no se cerró correctamente.\n\n"
            "Proyecto: Untitled\n\nAVISO SOBRE PLUGINS: 1 plugin(s) recuperarán el último estado observado por el "
            "historial; los cambios posteriores podrían faltar. \n\n¿Quieres recuperar esa sesión?\n\n"
            "Sí: recuperar la copia.\nNo: descartarla y continuar con el inicio normal.");
  // With all three counts at zero, the warning paragraph is missing altogether.
  EXPECT_EQ(BuildProjectRecoveryPrompt(false, "A", {}).find("WARNING"), std::string::npos);

  // The Spanish box, with a never-saved project shown as "Untitled".
  PlantCheckpoint("A", "A");
  test::FakeMessageBoxService boxes;
  boxes.answers = {MessageBoxResult::No};
  EXPECT_FALSE(TryRecoverStartupProject(song_.get(), true, nullptr));
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].caption, "Recuperación de proyecto");
  // The planted manifest has no song name, hence "Untitled". Its payload lists no plug-ins, so the
  // question follows the name with no warning in between.
  EXPECT_NE(boxes.requests[0].text.find("Proyecto: Untitled\n\n¿Quieres"), std::string::npos);
}

}  // namespace
}  // namespace tw
