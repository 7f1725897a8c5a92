// The files and folders the program makes for itself are this user's alone, whatever the umask
// lets others have: the per-user folder (also one an older version left open), the crash reports
// folder, the web view's folders, every file and folder written in the per-user folder, fresh or
// over one an older version left readable, and whatever the start-up finds left open there.
// Under the program's private file-creation mask, what it saves elsewhere for the user keeps the
// modes the user's own mask gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/crash_report.h"
#include "core/plugin_work/plugin_snapshot_files.h"
#include "dsp/effects/native_effect_catalog.h"
#include "engine/master_recorder.h"
#include "persistence/project_files.h"
#include "persistence/project_recovery.h"
#include "platform/file_creation_mask.h"
#include "platform/private_folder.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "session/media/audio_clip.h"
#include "session/song/preferences_file.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/fake_audio_config.h"
#include "support/fake_port_audio.h"
#include "support/fake_video_clock.h"
#include "support/output_ring_feeder.h"
#include "support/record_monitor_take.h"
#include "support/scoped_env.h"
#include "ui/host/main_shell_web_view.h"
#include "ui/requests/project_templates.h"
#include "video/video_capture_paths.h"
#include "video/video_capture_settings.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    ResetPreferencesForTesting();
  }
  static mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  mode_t oldMask_ = 0;
  test::ScopedTempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
};

TEST_F(PrivateFilesTest, ProgramFoldersAre0700AndSettingsFiles0600UnderUmask022) {
  const fs::path user = dir_.path() / "Tarnwick";
  fs::create_directories(user);
  fs::permissions(user, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);

  ASSERT_EQ(GetPerUserFolder(), fs::canonical(user));
  // Crash reporting installs process-wide handlers: prepared in a child of its own.
  EXPECT_EXIT(::_exit(PrepareCrashReporting() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  const MainShellWebViewFolders web = PrepareMainShellWebViewFolders();
  SavePreferencesFile(SongSettings{}, "SettingsPreferences.xml");
  PluginLibraryService library;
  library.saveMetadata("");
  {
    Song song;
    song.save_midi_map("MidiMapping.xml");
  }

  struct Entry {
    const char* what;
    fs::path path;
    mode_t mode;
  } const entries[] = {
      {"per-user folder", user, 0700},
      {"crash reports folder", user / "CrashReports", 0700},
      {"web view folder", user / "WebView2", 0700},
      {"web view data", web.data, 0700},
      {"web view cache", web.cache, 0700},
      {"preferences file", user / "SettingsPreferences.xml", 0600},
      {"plug-in cache file", user / "plugin_metadata.json", 0600},
      {"MIDI map file", user / "MidiMapping.xml", 0600},
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(ModeOf(e.path), e.mode) << e.what << " " << e.path;
  }
}

// Every regular file below `folder`.
std::vector<fs::path> FilesBelow(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

// `folder` itself, when it is there, and every folder below it.
std::vector<fs::path> FoldersFrom(const fs::path& folder) {
  std::vector<fs::path> folders;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return folders;
  folders.push_back(folder);
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) folders.push_back(it->path());
  }
  return folders;
}

// A session as the UI thread saves it, with the temporary folder inside the per-user folder (no
// XDG_RUNTIME_DIR), a clip on a track, a built-in effect in its first slot and a record-monitor
// track.
class PerUserFileKindsTest : public PrivateFilesTest {
 protected:
  void SetUp() override {
    PrivateFilesTest::SetUp();
    InstallProjectFiles();
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return true; };
    PublishRuntimeUiHooks(hooks);
    test::ResetAudioStreamStateForTest();
    song_ = std::make_unique<Song>();
    song_->audioCfg_ = &audio_;
    song_->set_scene_count(1);
    Track* track = song_->add_track(0, 0, 0, false);
    auto* clip = new AudioClip(std::vector<float>(4800, 0.25f), 1, 4800, 48000);
    clip->id = 7;
    clip->name = "Clip_7";
    song_->clipPool.push_back(clip);
    track->scenes[0]->add_layer_from_pool(7);
    std::shared_ptr<IPlugin> gain(CreateNativeEffect("native:gain", track->plugin_slot_holder(0), 48000, 256).release());
    track->plugin_slot_holder(0)->adoptPlugin(std::move(gain));
    rm_ = song_->add_track(1, 0, 0, false);
    rm_->set_type(2);
  }
  void TearDown() override {
    song_.reset();
    ClearRuntimeUiHooks();
    test::ResetAudioStreamStateForTest();
    PrivateFilesTest::TearDown();
  }
  fs::path user() const { return dir_.path() / "Tarnwick"; }

  test::ScopedEnv noRuntimeDir_{"XDG_RUNTIME_DIR", std::nullopt};
  test::FakePortAudio portAudio_;
  test::ScopedFakePortAudio installed_{portAudio_};
  test::FakeAudioConfig audio_;
  std::unique_ptr<Song> song_;
  Track* rm_ = nullptr;
  int serial_ = 0;
};

TEST_F(PerUserFileKindsTest, EveryFileWrittenThereIs0600AndEveryFolder0700FreshAndOverOneLeftReadable) {
  struct Kind {
    const char* what;
    std::function<void()> write;
    std::vector<fs::path> named;  // files of fixed names it writes
    fs::path folder;              // where it adds files of names of their own (empty: none), a folder
                                  // it makes when missing
  };
  const fs::path slot = GetProjectRecoveryPayloadPath("A").parent_path();
  const fs::path project = dir_.path() / "songs" / "Song.twp";
  const fs::path templateFolder = user() / "Templates" / "Song";
  const fs::path temp = user() / "Temp";
  const Kind kinds[] = {
      {"log",
       [] {
         StopLogWriter();
         StartLogWriter();
         StopLogWriter();
       },
       {user() / "tarnwick_log.txt"}, {}},
      {"preferences", [] { SavePreferencesFile(SongSettings{}, "SettingsPreferences.xml"); },
       {user() / "SettingsPreferences.xml"}, {}},
      {"plug-in cache", [] { PluginLibraryService().saveMetadata(""); }, {user() / "plugin_metadata.json"}, {}},
      {"MIDI map", [&] { song_->save_midi_map("MidiMapping.xml"); }, {user() / "MidiMapping.xml"}, {}},
      {"recovery checkpoint",
       [&] {
         std::string error;
         EXPECT_TRUE(platform::EnsurePrivateFolder(slot.parent_path().string(), error)) << error;
         EXPECT_TRUE(platform::EnsurePrivateFolder(slot.string(), error)) << error;
         EXPECT_TRUE(song_->save_recovery_checkpoint_consistent((slot / "Recovery.twp").string()));
         EXPECT_TRUE(WriteProjectRecoveryManifestAtomically(ProjectRecoveryManifest(*song_, "A", 1)));
       },
       {slot / "Recovery.twp", slot.parent_path() / "manifest.json"}, slot / "audio"},
      {"template",
       [&] {
         fs::create_directories(project.parent_path());
         EXPECT_TRUE(song_->save_project_consistent(project.string()));
         fs::create_directories(templateFolder);
         CopyTemplateFile(project, templateFolder / "Song.twp");
         CopyDirectoryRecursive(project.parent_path() / "audio", templateFolder / "audio");
       },
       {templateFolder / "Song.twp"}, templateFolder / "audio"},
      {"session recording",
       [&] {
         const fs::path file = temp / "Recordings" / ("Master_" + std::to_string(++serial_) + ".wav");
         MasterRecorder recorder;
         EXPECT_TRUE(recorder.start(file.string(), 48000, 64));
         recorder.stop();
       },
       {}, temp / "Recordings"},
      {"recorded take", [&] { EXPECT_TRUE(test::RecordMonitorTake(*rm_, 2000)); }, {}, temp / "RmTakes"},
      {"plug-in state set aside for a move",
       [&] {
         const std::string file = MovePluginSnapshots(0, 0, 1, 0);
         EXPECT_TRUE(song_->tracks[0]->plugin_slot_holder(0)->getPlugin()->SaveChunk(file.c_str()));
       },
       {}, temp / "MovePluginSnapshots"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // The files one write wrote: the named ones and those new in its folder.
    auto written = [&kind] {
      const std::vector<fs::path> before = kind.folder.empty() ? std::vector<fs::path>{} : FilesBelow(kind.folder);
      kind.write();
      std::vector<fs::path> files = kind.named;
      if (!kind.folder.empty()) {
        for (const fs::path& file : FilesBelow(kind.folder)) {
          if (std::find(before.begin(), before.end(), file) == before.end()) files.push_back(file);
        }
      }
      return files;
    };
    const std::vector<fs::path> foldersBefore = FoldersFrom(kind.folder);
    const std::vector<fs::path> fresh = written();
    if (!kind.folder.empty()) {
      EXPECT_GT(fresh.size(), kind.named.size()) << "nothing new in " << kind.folder;
    }
    for (const fs::path& folder : FoldersFrom(kind.folder)) {
      if (std::find(foldersBefore.begin(), foldersBefore.end(), folder) != foldersBefore.end()) continue;
      EXPECT_EQ(ModeOf(folder), 0700u) << "new folder " << folder;
    }
    for (const fs::path& file : fresh) {
      EXPECT_EQ(ModeOf(file), 0600u) << "fresh " << file;
      // As an older version left it.
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    }
    for (const fs::path& file : written()) EXPECT_EQ(ModeOf(file), 0600u) << "written again " << file;
  }
}

// The program runs with the private mask from its first instant; the user's mask (022 here) still
// gives what it saves elsewhere for the user: a project, its audio folder and files, a recording
// and a video, with the folders made for them. What it writes in its own folders stays private.
TEST_F(PerUserFileKindsTest, UnderThePrivateMaskWhatIsSavedElsewhereKeepsTheUsersModes) {
  platform::ScopedPrivateFileCreationMask privateMask;
  const fs::path songs = dir_.path() / "songs";
  const fs::path project = songs / "Song.twp";
  ASSERT_TRUE(song_->save_project_consistent(project.string()));
  const fs::path recording = dir_.path() / "Recordings" / "Master.wav";
  {
    MasterRecorder recorder;
    ASSERT_TRUE(recorder.start(recording.string(), 48000, 64));
    recorder.stop();
  }
  VideoCaptureSettings video;
  video.directory = (dir_.path() / "Videos").string();
  const fs::path videoFile = MakeUniqueVideoCapturePath(video, test::FakeVideoClock()).path();
  const fs::path slot = GetProjectRecoveryPayloadPath("A").parent_path();
  std::string error;
  ASSERT_TRUE(platform::EnsurePrivateFolder(slot.parent_path().string(), error)) << error;
  ASSERT_TRUE(platform::EnsurePrivateFolder(slot.string(), error)) << error;
  ASSERT_TRUE(song_->save_recovery_checkpoint_consistent((slot / "Recovery.twp").string()));

  const std::vector<fs::path> assets = FilesBelow(songs / "audio");
  ASSERT_FALSE(assets.empty());
  struct Entry {
    const char* what;
    fs::path path;
    mode_t mode;
  };
  std::vector<Entry> entries = {
      {"project folder", songs, 0755},
      {"project file", project, 0644},
      {"project audio folder", songs / "audio", 0755},
      {"recordings folder", recording.parent_path(), 0755},
      {"recording", recording, 0644},
      {"videos folder", videoFile.parent_path(), 0755},
      {"video", videoFile, 0644},
      {"recovery checkpoint", slot / "Recovery.twp", 0600},
      {"recovery audio folder", slot / "audio", 0700},
  };
  for (const fs::path& file : assets) entries.push_back({"project asset", file, 0644});
  for (const fs::path& file : FilesBelow(slot / "audio")) entries.push_back({"recovery asset", file, 0600});
  for (const Entry& e : entries) EXPECT_EQ(ModeOf(e.path), e.mode) << e.what << " " << e.path;
}

// What an older version, or the web view before its first start under the private mask, left
// open to others in the per-user folder is made this user's alone at start-up: folders and
// files; links are neither followed nor changed.
TEST_F(PrivateFilesTest, TheStartUpTakesOthersAccessFromEveryFolderAndFileLeftOpen) {
  const fs::path user = dir_.path() / "Tarnwick";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(user / "WebView2" / "data" / "storage");
  fs::create_directories(user / "Recovery" / "slot_a" / "audio");
  fs::create_directories(outside);
  std::ofstream(user / "WebView2" / "data" / "hsts-storage.sqlite") << "x";
  std::ofstream(user / "Recovery" / "slot_a" / "audio" / "clip.wav") << "x";
  std::ofstream(outside / "kept.txt") << "x";
  fs::create_directory_symlink(outside, user / "linked");
  fs::create_symlink(outside / "kept.txt", user / "kept.txt");
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& folder : {user / "WebView2", user / "WebView2" / "data", user / "WebView2" / "data" / "storage",
                                 user / "Recovery", user / "Recovery" / "slot_a", user / "Recovery" / "slot_a" / "audio",
                                 outside}) {
    fs::permissions(folder, open);
  }
  const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;
  fs::permissions(user / "WebView2" / "data" / "hsts-storage.sqlite", readable);
  fs::permissions(user / "Recovery" / "slot_a" / "audio" / "clip.wav", readable);
  fs::permissions(outside / "kept.txt", readable);

  EXPECT_EQ(platform::KeepEntriesBelowToOwner(user.string()), 8);
  struct Entry {
    const char* what;
    fs::path path;
    mode_t mode;
  } const entries[] = {
      {"web view folder", user / "WebView2", 0700},
      {"web view data", user / "WebView2" / "data", 0700},
      {"web view storage", user / "WebView2" / "data" / "storage", 0700},
      {"web view file", user / "WebView2" / "data" / "hsts-storage.sqlite", 0600},
      {"recovery folder", user / "Recovery", 0700},
      {"recovery slot", user / "Recovery" / "slot_a", 0700},
      {"recovery audio folder", user / "Recovery" / "slot_a" / "audio", 0700},
      {"recovery asset", user / "Recovery" / "slot_a" / "audio" / "clip.wav", 0600},
      {"a linked folder outside", outside, 0755},
      {"a linked file outside", outside / "kept.txt", 0644},
  };
  for (const Entry& e : entries) EXPECT_EQ(ModeOf(e.path), e.mode) << e.what << " " << e.path;
}

}  // namespace
}  // namespace tw
