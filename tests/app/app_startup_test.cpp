/*
 * Drives start-up, the running loop and shutdown inside the test process, against a temporary
 * per-user folder and a scripted message box, then checks session, log and disk. A test writes the
 * preferences file first, because start-up reads it, then calls Initialize directly to see a
 * refusal or Run to go through a whole session. During Run a worker thread waits until the runtime
 * is published, then posts a callback that looks at the session and quits the loop. The worker is
 * joined before its results are read. App instance, preferences and audio engine are shared by the
 * whole process, so state is reset around runs.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/app_message_box.h"
#include "app/app_version.h"
#include "runtime/log.h"
#include "app/my_app.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "app/startup_project.h"
#include "engine/audio_server.h"
#include "runtime/ui_dispatch.h"
#include "platform/single_instance.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/fake_message_box.h"
#include "support/fake_port_audio.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

// A per-user folder of its own with a preferences file, and a scripted message box.
class StartupTest : public ::testing::Test {
 protected:
  // The reset drops preferences left by an earlier test of this process. The folder has to exist
  // before WritePreferences runs, because an ofstream creates no directories and would fail
  // silently.
  void SetUp() override {
    ResetPreferencesForTesting();
    std::filesystem::create_directories(folder());
  }
  // Also runs after a fatal assertion has left a test early, so a pointer to a MyApp that was
  // local to that test does not stay registered for the next one.
  void TearDown() override {
    SetAppInstance(nullptr);
    ClearRuntimeUiHooks();
    ClearRuntimeContext();
    ResetPreferencesForTesting();
  }
  std::filesystem::path folder() const { return dir_.path() / "Tarnwick"; }
  // The content is JSON although the file name ends in .xml. Opening truncates, so a loop can call
  // this once per case, and the temporary stream closes at the end of the statement, which puts
  // the text on disk before start-up reads it.
  void WritePreferences(const std::string& json) {
    std::ofstream(folder() / "SettingsPreferences.xml") << json;
  }

  // Declared before env_, whose initialiser takes its path. Members are destroyed in reverse, so
  // env_ ends while this object still exists.
  test::ScopedTempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
  test::FakeMessageBoxService boxes_;
};

// The box expected for one UI language. Caption and text are compared in full, so the accented
// Spanish letters must arrive unchanged.
struct RefusalCase {
  const char* language;
  const char* caption;
  const char* text;
};

// A marker held by this same process plays the first instance. The refusal has to come early: the
// checks want neither a marker nor a run loop left open in the refused app.
TEST_F(StartupTest, SecondInstanceIsRefusedRaisesTheFirstAndTellsTheUser) {
  const RefusalCase cases[] = {
      {"EN", "Tarnwick is already running",
       "Tarnwick is configured to allow only one running instance."},
      {"ES", "Tarnwick ya se está ejecutando",
       "Tarnwick está configurado para permitir una sola instancia en ejecución."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // The raw string stops inside an open quote that the last piece closes: with ES the file ends
    // in "uiLanguage":"ES"}.
    WritePreferences(std::string(R"({"allowMultipleAppInstances":false,"uiLanguage":")") +
                     c.language + "\"}");
    // Declared before the marker whose callback counts into it, so it outlives that callback. Both
    // belong to one pass: the marker must be gone before the next case can create it again under
    // the same names.
    int raises = 0;
    platform::SingleInstanceMarker first;
    ASSERT_EQ(first.Create(folder(), "Tarnwick.SingleInstance.lock",
                           "Tarnwick.SingleInstance.Marker", [&] { ++raises; }),
              platform::SingleInstanceMarker::Result::kCreated);
    // The fake is shared by both languages. Clearing it makes request 0 belong to this case and
    // keeps the size check at 1.
    boxes_.requests.clear();
    MyApp app;
    SetAppInstance(&app);
    EXPECT_FALSE(app.Initialize());
    EXPECT_FALSE(app.instanceMarker.IsOpen());
    EXPECT_FALSE(app.runLoop.IsCreated());
    ASSERT_EQ(boxes_.requests.size(), 1u);
    EXPECT_EQ(boxes_.requests[0].caption, c.caption);
    EXPECT_EQ(boxes_.requests[0].text, c.text);
    EXPECT_EQ(boxes_.requests[0].icon, platform::MessageBoxIcon::Information);
    EXPECT_TRUE(boxes_.requests[0].taskModal);
    // The raise reaches the first instance's callback through GLib's default main context, which
    // nothing else iterates at this point. With TRUE a pass may block until a source is ready, so
    // 1000 bounds the number of passes, not the time.
    for (int i = 0; i < 1000 && raises == 0; ++i) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(raises, 1);
    // The app is a local of this pass, so it is unregistered before it is destroyed.
    SetAppInstance(nullptr);
  }
}

TEST_F(StartupTest, MarkerThatCannotBeMadeStopsStartUpWithAnErrorBox) {
  const RefusalCase cases[] = {
      {"EN", "Tarnwick startup error", "Tarnwick could not create the application instance marker."},
      {"ES", "Error de inicio de Tarnwick",
       "Tarnwick no pudo crear el marcador de instancia de la aplicación."},
  };
  // A lock file that is a link is refused, so the marker cannot be made.
  std::filesystem::create_symlink(folder() / "elsewhere", folder() / "Tarnwick.SingleInstance.lock");
  // The second language relies on the link still being there after the first refused start, since
  // it is created once for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    WritePreferences(std::string(R"({"uiLanguage":")") + c.language + "\"}");
    boxes_.requests.clear();
    MyApp app;
    SetAppInstance(&app);
    EXPECT_FALSE(app.Initialize());
    ASSERT_EQ(boxes_.requests.size(), 1u);
    EXPECT_EQ(boxes_.requests[0].caption, c.caption);
    EXPECT_EQ(boxes_.requests[0].text, c.text);
    EXPECT_EQ(boxes_.requests[0].icon, platform::MessageBoxIcon::Error);
    SetAppInstance(nullptr);
  }
}

// Start-up, the running loop and Shutdown inside this process (no display, no process-wide
// signal handlers), with several instances allowed and another instance holding the marker.
TEST_F(StartupTest, FullRunRefusesLateWorkDiscardsQueuedWorkAndKeepsTheQuitCode) {
  WritePreferences(R"({"diagnosticLoggingEnabled":true,"diagnosticLogLevel":3,
                       "allowMultipleAppInstances":true,"initSongMode":0})");
  platform::SingleInstanceMarker other;
  ASSERT_EQ(other.Create(folder(), "Tarnwick.SingleInstance.lock", "Tarnwick.SingleInstance.Marker",
                         nullptr),
            platform::SingleInstanceMarker::Result::kCreated);

  // Held by pointer so that its fields can be read after Run has returned and it can still be
  // destroyed before the log is examined.
  auto app = std::make_unique<MyApp>();
  app->installProcessHandlers = false;
  SetAppInstance(app.get());
  // Each flag stands for work that must be dropped: queued just before the quit, timed for a
  // minute later, or submitted once shutdown has begun. They are atomic because callbacks set them
  // while this thread reads them at the end.
  std::atomic<bool> queuedRan{false};
  std::atomic<bool> delayedRan{false};
  std::atomic<bool> lateRan{false};

  // Run occupies the test's own thread, so a second thread has to drive the session. It captures
  // locals by reference, which holds because it is joined before they go out of scope.
  std::thread worker([&] {
    // The runtime is published once the deferred start-up has made the core thread.
    while (!IsRuntimePublished()) std::this_thread::yield();
    EXPECT_NE(GetRuntimeCoreThread(), nullptr);
    EXPECT_NE(GetRuntimePluginLibraryService(), nullptr);
    // Runs as one UI callback: the timer and the post are both pending when Quit(5) is called, and
    // neither can run before this callback returns. The quit must then win over the queued post.
    PostToUi([&] {
      ScheduleUiCall(60000, [&] { delayedRan = true; });
      MyApp::RuntimeUiDispatcherPost([&] { queuedRan = true; });
      GetAppInstance()->runLoop.Quit(5);
    });
    while (!IsAppShuttingDown()) std::this_thread::yield();
    // Tries both ways of submitting work after shutdown has started. The join below guarantees
    // that both attempts were made before lateRan is checked.
    PostToUi([&] { lateRan = true; });
    ScheduleUiCall(1, [&] { lateRan = true; });
  });

  // 5 differs from the usual 0 and 1, so a default exit code cannot pass for the one given to
  // Quit.
  const int code = app->Run();
  worker.join();
  EXPECT_EQ(code, 5);
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(delayedRan);
  EXPECT_FALSE(lateRan);
  EXPECT_EQ(GetAppInstance(), nullptr);
  EXPECT_TRUE(IsTeardownFinished());
  EXPECT_FALSE(IsRuntimePublished());
  // The registration is already cleared, but the unique_ptr still owns the app, so its queues and
  // handles can be inspected for leftovers.
  EXPECT_TRUE(app->postedCallbacks.empty());
  EXPECT_TRUE(app->timerCallbacks.empty());
  EXPECT_FALSE(app->coreThread);
  EXPECT_FALSE(app->runLoop.IsCreated());
  EXPECT_TRUE(app->splash.startupStarted);
  app.reset();

  // Stopped first so that nothing is still appending while the file is read.
  StopLogWriter();
  std::ifstream in(GetLogFilePath());
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char* ordered[] = {
      "[DIAG] Version=0.3.869 ReleaseType=Beta Build=Release DiagnosticLevel=3",
      "[CFG] file load=0",
      "[CFG] applied=",
      "[SHUTDOWN] begin",
      "[SHUTDOWN] pause audio before teardown",
      "[SHUTDOWN] close plugin editors before UI runtime unpublish",
  };
  // Each search begins at the previous match, so a line that appears just earlier in the log does
  // not count. If "[CFG] file load=0" is found at offset 120, "[CFG] applied=" has to be found at
  // 120 or later.
  size_t at = 0;
  for (const char* line : ordered) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // These three are looked for anywhere in the log, and the match stops at the colon, so what
  // follows it may vary from run to run.
  EXPECT_NE(log.find("[Initialize:"), std::string::npos);
  EXPECT_NE(log.find("[FinishStartupDeferred:"), std::string::npos);
  EXPECT_NE(log.find("[Shutdown:"), std::string::npos);
  // A clean session had no recovery folder: nothing was removed, nothing logged.
  EXPECT_EQ(log.find("ProjectRecoveryCleared"), std::string::npos);
}

// What the session holds right after start-up, seen on the UI thread once the deferred phase has
// run; the run then quits normally.
struct StartupSession {
  // The -1 means that the session was not inspected. It differs from a real count of 0, so a
  // missing song fails the comparison in the caller.
  int ordinaryTracks = -1;
  int returnTracks = -1;
  int scenes = -1;
};

// Shared driver of the session tests: one full run that quits with 0. The preferences on disk must
// let start-up succeed, because the worker waits for publication without a time limit and the join
// waits for the worker.
StartupSession RunStartupAndInspect() {
  auto app = std::make_unique<MyApp>();
  app->installProcessHandlers = false;
  SetAppInstance(app.get());
  StartupSession seen;
  std::thread worker([&] {
    while (!IsRuntimePublished()) std::this_thread::yield();
    PostToUi([&] {
      Song* song = GetRuntimeSong();
      // Still quits when there is no song, so that Run returns and the test fails on the -1 counts
      // rather than hanging.
      if (!song) return GetAppInstance()->runLoop.Quit(0);
      seen.ordinaryTracks = seen.returnTracks = 0;
      for (Track* t : song->tracks) {
        // The conditional picks one of the two counters and the increment applies to that one.
        // Null entries are skipped.
        if (t) ++(t->is_return_track() ? seen.returnTracks : seen.ordinaryTracks);
      }
      seen.scenes = song->sceneCount;
      // Quits after the counts are taken, while the song is still alive; once Run returns, the
      // session has been torn down.
      GetAppInstance()->runLoop.Quit(0);
    });
  });
  const int code = app->Run();
  worker.join();
  EXPECT_EQ(code, 0);
  return seen;
}

// The preferences are a fragment without braces, which the test completes after adding
// allowMultipleAppInstances.
struct LayoutCase {
  const char* preferences;
  int ordinaryTracks;
  int scenes;
};

TEST_F(StartupTest, StartUpSessionHasTheTracksAndScenesOfTheChosenLayout) {
  // Mode 0 ignores totalTracks 5 and yields no ordinary track, and its 0 scenes become 1 while 6
  // stays 6. Mode 1 gives the totals, 3 and 4. Mode 2 adds up the custom counts, 2 + 1 + 1 = 4, in
  // place of totalTracks 3. The unknown mode 9 falls back to the totals, 2 and 3.
  const LayoutCase cases[] = {
      {R"("initSongMode":0,"totalTracks":5,"totalScenes":0)", 0, 1},
      {R"("initSongMode":0,"totalTracks":5,"totalScenes":6)", 0, 6},
      {R"("initSongMode":1,"totalTracks":3,"totalScenes":4,"default_song_path":"")", 3, 4},
      {R"("initSongMode":2,"totalTracks":3,"totalScenes":5,"customAudioTrackCount":2,
          "customMidiTrackCount":1,"customRmTrackCount":1)", 4, 5},
      {R"("initSongMode":9,"totalTracks":2,"totalScenes":3)", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferences);
    // Every pass is a new session in the same process, so the previous layout's preferences have
    // to go before the new ones are read.
    ResetPreferencesForTesting();
    WritePreferences(std::string(R"({"allowMultipleAppInstances":true,)") + c.preferences + "}");
    const StartupSession seen = RunStartupAndInspect();
    EXPECT_EQ(seen.ordinaryTracks, c.ordinaryTracks);
    // The return tracks do not depend on the layout: four are expected even where there is no
    // ordinary track.
    EXPECT_EQ(seen.returnTracks, 4);
    EXPECT_EQ(seen.scenes, c.scenes);
  }
}

// The device library starts on a thread of its own during the first phase; the deferred phase
// waits for it before it applies the saved device choice, which then takes.
TEST_F(StartupTest, DeviceLibraryStartsOffTheUiThreadAndIsReadyForTheDeviceChoice) {
  WritePreferences(R"({"diagnosticLoggingEnabled":true,"diagnosticLogLevel":3,
                       "allowMultipleAppInstances":true,"initSongMode":0,"totalScenes":2})");
  // Declared before the object that installs it, so the fake is destroyed after the installation
  // has ended.
  test::FakePortAudio fake;
  fake.setHostApis({{"ALSA", paALSA}});
  fake.setDevices({{"out", 0, 0, 2, 44100.0, 0.005, 0.005}}, paNoDevice, 0);
  std::thread::id initThread;
  fake.beforeInitialize = [&] { initThread = std::this_thread::get_id(); };
  test::ScopedFakePortAudio installed(fake);
  // The engine is process-wide: earlier tests of this process may have readied the real library
  // and chosen its devices; this run starts from none and leaves none of the fake's behind.
  AudioServer* audio = AudioServer::instance();
  // The exchange saves the earlier value for the end of the test. The flag stays at 1 while the
  // devices are forgotten and drops to 0 just before the run, so that start-up itself performs the
  // one initialisation counted below.
  const uint8_t wasInitialized = audio->portAudioInitialized.exchange(1);
  // Used before and after the run. The two select calls come before the lock is taken; the lock
  // covers the direct write to the host API index.
  auto forgetDevices = [audio] {
    audio->selectInputDevice(-1);
    audio->selectOutputDevice(-1);
    std::lock_guard lock(audio->configMutex);
    audio->selectedHostApiIndex = -1;
  };
  forgetDevices();
  audio->portAudioInitialized.store(0);

  const StartupSession seen = RunStartupAndInspect();
  // Done while the fake is still installed, so that no choice of one of its devices outlasts it.
  forgetDevices();
  audio->portAudioInitialized.store(wasInitialized);
  StopLogWriter();

  EXPECT_EQ(fake.initializeCalls, 1);
  // A default-constructed id stands for no thread, so this proves that the hook ran; the next
  // check proves that it ran on a thread other than the test's.
  EXPECT_NE(initThread, std::thread::id());
  EXPECT_NE(initThread, std::this_thread::get_id());
  EXPECT_EQ(seen.scenes, 2);
  std::ifstream in(GetLogFilePath());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t ready = log.find("[CFG] PortAudio initialized");
  const size_t applied = log.find("[CFG] applied=1");
  // Both positions must be asserted before they are compared: npos is the largest size_t, so a
  // missing "applied" line would otherwise satisfy the less-than check.
  ASSERT_NE(ready, std::string::npos) << log;
  ASSERT_NE(applied, std::string::npos) << log;
  EXPECT_LT(ready, applied);
}

// A termination signal quits through the loop without the close prompt: a session with unsaved
// changes keeps its checkpoint, and the next start offers it.
TEST_F(StartupTest, TerminationWithUnsavedChangesKeepsTheCheckpointForTheNextStart) {
  WritePreferences(R"({"allowMultipleAppInstances":true,"initSongMode":0})");
  const std::filesystem::path recovery = folder() / "Recovery";
  {
    // The enclosing block destroys the first app before the second start, as the end of a real
    // process would.
    auto app = std::make_unique<MyApp>();
    app->installProcessHandlers = false;
    SetAppInstance(app.get());
    std::thread worker([&] {
      while (!IsRuntimePublished()) std::this_thread::yield();
      PostToUi([&] {
        // An edit the tick has checkpointed.
        GetRuntimeSong()->bump_edit_revision();
        // The checkpoint is written by hand, so the test does not depend on when a periodic save
        // would happen. Slot "A" in the manifest goes with the folder slot_a.
        std::filesystem::create_directories(recovery / "slot_a" / "audio");
        std::filesystem::permissions(recovery, std::filesystem::perms::owner_all);
        std::ofstream(recovery / "slot_a" / "Recovery.twp") << R"({"TotalScenes": 2})";
        std::ofstream(recovery / "manifest.json") << R"({"schemaVersion": 1, "activeSlot": "A"})";
        GetAppInstance()->runLoop.PostQuitRequest();
      });
    });
    EXPECT_EQ(app->Run(), 0);
    worker.join();
  }
  // Fatal, because without a checkpoint the second start would have nothing to offer. The empty
  // request list then shows that the first run asked no question.
  ASSERT_TRUE(std::filesystem::exists(recovery / "manifest.json"));
  EXPECT_TRUE(boxes_.requests.empty());

  ResetPreferencesForTesting();
  // Queued before the run, since the question is asked during start-up, inside Run.
  boxes_.answers.push_back(platform::MessageBoxResult::No);
  RunStartupAndInspect();
  ASSERT_FALSE(boxes_.requests.empty());
  EXPECT_EQ(boxes_.requests[0].caption, "Project recovery");
  EXPECT_NE(boxes_.requests[0].text.find("Project: Untitled"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(recovery)) << "declined, then shut down clean";
}

// Uploads of an earlier run that nothing names any more are removed by the start-up, while no
// other instance runs (whose session might still name one); a named upload stays.
TEST_F(StartupTest, StartUpRemovesUploadsNothingNamesWhenNoOtherInstanceRuns) {
  test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", (dir_.path() / "run").string()};
  WritePreferences(R"({"allowMultipleAppInstances":true,"initSongMode":0})");
  const std::filesystem::path uploads = dir_.path() / "run" / "tarnwick" / "Tarnwick_Imported";
  // These folders lie inside the temporary folder, because XDG_RUNTIME_DIR points there for this
  // test.
  std::filesystem::create_directories(uploads);
  std::filesystem::permissions(dir_.path() / "run" / "tarnwick", std::filesystem::perms::owner_all);
  std::filesystem::permissions(uploads, std::filesystem::perms::owner_all);
  const std::filesystem::path named = uploads / "named.wav";
  const std::filesystem::path orphan = uploads / "orphan.wav";
  std::ofstream(named) << "RIFF";
  // A checkpoint kept after a failed recovery still names one upload.
  std::filesystem::create_directories(folder() / "Recovery.unrecovered-20250101T000000Z" / "slot_a");
  std::ofstream(folder() / "Recovery.unrecovered-20250101T000000Z" / "slot_a" / "Recovery.twp")
      << R"({"Source": ")" << named.string() << R"("})";

  struct Case {
    const char* when;
    bool otherInstance;
    bool orphanRemains;
  } const cases[] = {{"another instance runs", true, true}, {"the only instance", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    ResetPreferencesForTesting();
    // Written again in each pass, so both cases begin with the orphan present. The named upload is
    // written once and has to survive both starts.
    std::ofstream(orphan) << "RIFF";
    // Local to the pass: its destruction frees the marker, so the second case really runs without
    // another instance. There it is constructed but not created.
    platform::SingleInstanceMarker other;
    if (c.otherInstance) {
      ASSERT_EQ(other.Create(folder(), "Tarnwick.SingleInstance.lock", "Tarnwick.SingleInstance.Marker", nullptr),
                platform::SingleInstanceMarker::Result::kCreated);
    }
    RunStartupAndInspect();
    EXPECT_EQ(std::filesystem::exists(orphan), c.orphanRemains);
    EXPECT_TRUE(std::filesystem::exists(named));
  }
}

// Files an older version left readable by others in the per-user folder, whatever their kind
// and however deep they lie, are this user's alone once the program has started; a link there
// is not followed to the file it names.
TEST_F(StartupTest, FilesLeftReadableInThePerUserFolderAreMadePrivateAtStart) {
  namespace fs = std::filesystem;
  test::ScopedEnv noRuntimeDir{"XDG_RUNTIME_DIR", std::nullopt};
  WritePreferences(R"({"allowMultipleAppInstances":true,"initSongMode":0})");
  const char* const kinds[] = {
      "tarnwick_log.txt",
      "SettingsPreferences.xml",
      "SettingsAudioMidi.xml",
      "plugin_metadata.json",
      "MidiMapping.xml",
      "Tarnwick.SingleInstance.lock",
      "Recovery.unrecovered-20250101T000000Z/manifest.json",
      "Recovery.unrecovered-20250101T000000Z/slot_a/Recovery.twp",
      "Recovery.unrecovered-20250101T000000Z/slot_a/audio/7_tw_1_0.wav",
      "Templates/Song/Song.twp",
      "Temp/RmTakes/RmTake_1.wav",
      "Temp/Recordings/Master_250101_000000.wav",
      "CrashReports/Tarnwick_crash.txt",
      "WebView2/data/cookies.sqlite",
  };
  // Mode 0644. Start-up has to bring each listed file to 0600, which takes away the read bits of
  // group and others.
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  for (const char* kind : kinds) {
    const fs::path file = folder() / kind;
    fs::create_directories(file.parent_path());
    // The preferences file already exists and must keep its JSON, so an existing file gets the
    // wide mode but no new content.
    if (!fs::exists(file)) std::ofstream(file) << "x";
    // Set explicitly, because the mode a new file gets depends on the umask of whoever runs the
    // test.
    fs::permissions(file, readable);
  }
  // Lies outside the per-user folder and is reached from it through a link. A mode change that
  // followed the link would show up here.
  const fs::path outside = dir_.path() / "outside.txt";
  std::ofstream(outside) << "x";
  fs::permissions(outside, readable);
  fs::create_symlink(outside, folder() / "linked.txt");

  RunStartupAndInspect();
  // symlink_status looks at the entry itself rather than at a link's target, and the mask keeps
  // the nine permission bits.
  auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
  for (const char* kind : kinds) {
    EXPECT_EQ(mode(folder() / kind), fs::perms::owner_read | fs::perms::owner_write) << kind;
  }
  EXPECT_EQ(mode(outside), readable);
}

// A -1 is expected where the plan sets no count of its own. The full-run test shows such a
// session, mode 9, ending up with the saved totals.
struct PlanCase {
  int mode;
  int totalTracks, totalScenes;
  const char* path;
  const char* status;
  const char* detail;
  int tracks, scenes;
};

TEST(StartupProjectPlanTest, InitSongModeChoosesTheStartUpSession) {
  // The detail is the last part of the path with either separator: "/songs/live set.twp" gives
  // "live set.twp", and the backslash path gives "win.twp". In mode 0 a scene count of 0 becomes 1
  // and 8 stays 8, while the 5 tracks become 0.
  const PlanCase cases[] = {
      {0, 5, 0, "", "Creating empty startup project...", "", 0, 1},
      {0, 5, 8, "", "Creating empty startup project...", "", 0, 8},
      {1, 5, 8, "/songs/live set.twp", "Loading startup project...", "live set.twp", -1, -1},
      {1, 5, 8, "C:\\songs\\win.twp", "Loading startup project...", "win.twp", -1, -1},
      {1, 5, 8, "", "Creating default startup project...", "", -1, -1},
      {2, 6, 3, "", "Creating custom startup project...", "", 6, 3},
      {7, 6, 3, "", "Creating startup project...", "", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SongSettings s;
    s.initSongMode = c.mode;
    s.totalTracks = c.totalTracks;
    s.totalScenes = c.totalScenes;
    s.default_song_path = c.path;
    StartupProjectPlan plan = PlanStartupProject(s);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.detail, c.detail);
    EXPECT_EQ(plan.tracks, c.tracks);
    EXPECT_EQ(plan.scenes, c.scenes);
    EXPECT_EQ(plan.path, c.mode == 1 ? c.path : "");
  }
}

TEST_F(StartupTest, MessageBoxDefaultsToTheVersionLabelAndLogsWithoutDisplay) {
  // The capture has to begin before the call whose log line is searched for at the end.
  test::LogCapture log;
  EXPECT_EQ(BuildAppVersionLabel(), "Tarnwick 0.3.869 Beta");
  boxes_.answers.push_back(platform::MessageBoxResult::Yes);
  EXPECT_EQ(ShowAppMessageBox(nullptr, "Texto con acentos: ñ", platform::MessageBoxIcon::Question,
                              platform::MessageBoxButtons::YesNo),
            platform::MessageBoxResult::Yes);
  ASSERT_EQ(boxes_.requests.size(), 1u);
  EXPECT_EQ(boxes_.requests[0].caption, "Tarnwick 0.3.869 Beta");
  EXPECT_NE(log.Finish().find("text=Texto con acentos: ñ"), std::string::npos);
}

}  // namespace
}  // namespace tw
