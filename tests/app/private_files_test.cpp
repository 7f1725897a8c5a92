// The files the program makes for itself are this user's alone, whatever the umask lets others
// have: the per-user folder (also one an older version left open), the crash reports folder, the
// web view's folders and the settings files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/crash_report.h"
#include "plugins/plugin_library_service.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "session/song/preferences_file.h"
#include "session/song/song.h"
#include "support/scoped_env.h"
#include "ui/host/main_shell_web_view.h"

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

}  // namespace
}  // namespace tw
