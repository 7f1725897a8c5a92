// Start-up: the first phase before the plug-in scan, the start-up tick while it runs, and the
// deferred second phase after it.
#include <chrono>
#include <filesystem>
#include <string>

#include "app/app_message_box.h"
#include "app/app_vst3_edit_hooks.h"
#include "app/app_version.h"
#include "app/crash_report.h"
#include "app/missing_display_notice.h"
#include "ui/host/file_dialogs.h"
#include "runtime/log.h"
#include "app/my_app.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "app/startup_project.h"
#include "app/upload_sweep.h"
#include "platform/memory_lock.h"
#include "platform/private_folder.h"
#include "core/loop/core_thread.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "engine/audio_device_selection.h"
#include "core/devices/audio_midi_settings_apply.h"
#include "engine/audio_server.h"
#include "engine/port_audio_startup.h"
#include "engine/metronome_click.h"
#include "engine/port_audio_api.h"
#include "persistence/project_files.h"
#include "persistence/project_recovery.h"
#include "plugins/plugin_library_service.h"
#include "midimap/midi_map_actions.h"
#include "session/song/song.h"
#include "session/song/song_plugin_access.h"
#include "ui/host/main_shell_web_view.h"
#include "ui/host/main_shell_window.h"
#include "ui/host/navigation_guard.h"
#include "ui/host/plugin_editor_host_window.h"
#include "video/video_capture_service.h"

namespace tw {
namespace {

constexpr uint32_t kStartupTickMs = 80;
constexpr int kRecoveryTickMs = 2000;
constexpr const char* kLockFileName = "Tarnwick.SingleInstance.lock";
constexpr const char* kMarkerName = "Tarnwick.SingleInstance.Marker";

const char* Localized(bool spanish, const char* english, const char* spanishText) {
  return spanish ? spanishText : english;
}

// A start-up box with an OK button, its title and text in the performer's language.
void ShowStartupBox(bool spanish, const char* titleEnglish, const char* titleSpanish, const char* textEnglish,
                    const char* textSpanish, platform::MessageBoxIcon icon) {
  ShowAppMessageBox(Localized(spanish, titleEnglish, titleSpanish), Localized(spanish, textEnglish, textSpanish),
                    icon, platform::MessageBoxButtons::Ok, true, nullptr);
}

// The first SIGINT or SIGTERM: a normal quit through the UI loop, so the log is flushed and
// nothing saved is lost.
void RequestQuitOnTerminationSignal() {
  ScopedAppEntry entry;
  if (MyApp* app = entry.app()) app->runLoop.PostQuitRequest();
}

// Creates the instance marker; `soleInstance` tells whether this process made it. False, after
// telling the performer, when it cannot be made, or when another instance runs and only one may
// (that one is raised instead).
bool ClaimInstanceMarker(platform::SingleInstanceMarker& instanceMarker, const EarlyStartupPreferences& early,
                         bool& soleInstance) {
  const bool spanish = early.uiLanguageSpanish;
  const auto marker = instanceMarker.Create(GetPerUserFolder(), kLockFileName, kMarkerName,
                                            [] { PresentMainShellWindow(); });
  if (marker == platform::SingleInstanceMarker::Result::kFailed) {
    ShowStartupBox(spanish, "Tarnwick startup error", "Error de inicio de Tarnwick",
                   "Tarnwick could not create the application instance marker.",
                   "Tarnwick no pudo crear el marcador de instancia de la aplicación.", platform::MessageBoxIcon::Error);
    return false;
  }
  soleInstance = marker == platform::SingleInstanceMarker::Result::kCreated;
  if (marker == platform::SingleInstanceMarker::Result::kAlreadyExists &&
      !early.allowMultipleAppInstances) {
    instanceMarker.SendRaise();
    instanceMarker.Close();
    ShowStartupBox(spanish, "Tarnwick is already running", "Tarnwick ya se está ejecutando",
                   "Tarnwick is configured to allow only one running instance.",
                   "Tarnwick está configurado para permitir una sola instancia en ejecución.",
                   platform::MessageBoxIcon::Information);
    return false;
  }
  return true;
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t RecoveryNowNs(const MyApp& app) { return app.recoveryClockNs ? app.recoveryClockNs() : SteadyNowNs(); }

// The recovery tick's view of the application.
class AppRecoveryTickHost final : public IProjectRecoveryTickHost {
 public:
  explicit AppRecoveryTickHost(MyApp* app) : app_(app) {}
  bool appGoneOrShuttingDown() override { return !app_ || app_->shuttingDown.load(std::memory_order_acquire); }
  Song* song() override { return app_->song.get(); }
  bool coreRunning() override { return app_->coreThread && app_->coreThread->running.load(); }
  bool pluginLoadsPending() override { return app_->coreThread && app_->coreThread->pendingPluginLoadCount.load() > 0; }
  bool commandsQueued() override {
    if (app_->coreThread) return app_->coreThread->commandsPending();
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    return bus && bus->holdsUndelivered();
  }
  int64_t steadyNowNs() override { return RecoveryNowNs(*app_); }
  ProjectRecoveryTracking& tracking() override { return app_->projectRecoveryTracking; }
  void scheduleNext() override { app_->ScheduleProjectRecoveryTick(); }

 private:
  MyApp* app_;
};

// Keeps the process's pages in memory where the system lets it, so that the real-time threads
// never wait for one the kernel reclaimed; says once why not otherwise. After the preferences,
// which start the log writer.
void LockMemoryForRealTime() {
  const platform::MemoryLockResult lock = platform::LockProcessMemory();
  if (lock.locked) {
    TW_LOG(2, 2) << "[DIAG] MemoryLocked\n";
    return;
  }
  TW_LOG(1, 1) << "[DIAG] MemoryNotLocked limitKB="
               << (lock.limitBytes == UINT64_MAX ? std::string("unlimited") : std::to_string(lock.limitBytes >> 10))
               << " errno=" << lock.error
               << ": the real-time threads may wait for memory the system reclaims (raise RLIMIT_MEMLOCK to unlimited)\n";
}

}  // namespace

int MyApp::Run() {
  if (!Initialize()) return -1;
  const int code = runLoop.Run();
  const int shutdownResult = Shutdown();  // this object is gone from here on
  return code != 0 ? code : shutdownResult;
}

bool MyApp::Initialize() {
  // 1. Early preferences: whether a second instance may run, and the language of what start-up
  //    shows before the preferences file is loaded.
  const EarlyStartupPreferences early = ReadEarlyStartupPreferences();
  const bool spanish = early.uiLanguageSpanish;

  // 2. The instance marker.
  if (!ClaimInstanceMarker(instanceMarker, early, soleInstance)) return false;
  // Files and folders of the per-user folder are this user's alone, also those an older version
  // or an earlier start's web view left open to others (logged once logging is on).
  const std::filesystem::path perUser = GetPerUserFolder();
  const int entriesTightened = perUser.empty() ? 0 : platform::KeepEntriesBelowToOwner(perUser.string());

  // 3. This system has no apartments to enter; both steps succeed and keep their log lines.
  comInitialized = true;
  TW_LOG(3, 1) << "[COM] CoInitializeEx(STA) -> 0x" << std::hex << 0 << '\n';
  oleInitialized = true;
  TW_LOG(3, 1) << "[COM] OleInitialize -> 0x" << std::hex << 0 << '\n';

  // 4-6. The UI thread, the splash's language and title, and the dispatcher.
  splash.spanish = spanish;
  splash.title = BuildAppVersionLabel();
  if (!CreateDispatcher()) return false;

  // 7-9. Runtime context, hooks and buses.
  UpdateRuntimeContext(this, false);
  PublishUiHooks();
  CreateUiBuses();

  // 10. Crash, terminate and signal handlers with the emergency stop of this engine.
  if (installProcessHandlers) {
    // The audio library's interface object must exist before the exit-time audio stop is
    // registered, so that it is destroyed after that stop has run.
    PortAudioApi();
    InstallAppCrashHandlers(audioServer, &RequestQuitOnTerminationSignal);
  }

  // 11. The Song, shared with the engine, which is also its audio configuration. Its MIDI
  // mappings bind their actions through the mapping library from the first load on.
  InstallMidiMapActions();
  song = std::make_shared<Song>();
  audioServer->setSong(song);
  // Every rendered master block reaches the video recorder's audio tap.
  VideoCaptureService::InstallEngineAudioTap();
  UpdateRuntimeContext(this, false);
  song->audioCfg_ = audioServer;
  InstallSongPluginSessionAccess();
  InstallVst3EditHooks(this);
  InstallProjectFiles();

  // 12. Preferences: publishing them starts the log writer when logging is on.
  song->load_settings_preferences("SettingsPreferences.xml");
  LockMemoryForRealTime();
  // A start without a display was told on stderr before logging could run; the log says so now.
  LogMissingDisplay();
  // The device library connects to the sound server while the splash comes up and the plug-in
  // scan runs; the deferred start-up waits for it where it first needs a device.
  BeginPortAudioInitialization(*audioServer);

  // 13. A click sound that could not be prepared.
  const std::string clickError = TakePendingMetronomeClickError();
  if (!clickError.empty()) ShowInfoMessage("Metronome sound", clickError);

  // 14-15.
  if (IsCrashReportingReady()) {
    TW_LOG(2, 2) << "[DIAG] CrashReports path=" << GetCrashReportFolder()
                 << " minidumpWriter=" << (IsMiniDumpWriterAvailable() ? 1 : 0) << '\n';
  }
  TW_LOG(1, 1) << "[DIAG] Version=" << kVersionText << " ReleaseType=" << kReleaseType
               << " Build=" << kBuildType << " DiagnosticLevel=" << GetDiagnosticLogLevel()
               << '\n';
  if (entriesTightened > 0) TW_LOG(1, 1) << "[DIAG] PerUserFilesMadePrivate count=" << entriesTightened << '\n';

  // 16. Splash.
  CreateSplashWindow();
  splash.waitingForScan = true;
  splash.scanFinished = false;
  splash.tickCount = 0;
  splash.startupStarted = false;

  // 17. Plug-in scan on its own thread.
  const SongSettings preferences = GetPreferencesSnapshot();
  pluginLibrary->setPluginDirectories(preferences.pluginDirectories);
  pluginLibrary->scan(true);

  // 18-19. The start-up tick.
  runLoop.StartTimer(kStartupTimerId, kStartupTickMs, true);
  UpdateRuntimeContext(this, false);
  return true;
}

void MyApp::OnStartupTimerTick() {
  ++splash.tickCount;
  const bool active = pluginLibrary->isScanActive();
  const int index = pluginLibrary->progressCurrent.load(std::memory_order_acquire);
  const int total = pluginLibrary->progressTotal.load(std::memory_order_acquire);
  std::string status = pluginLibrary->getScanStatusText();
  const std::string item = pluginLibrary->getScanCurrentItem();
  if (status.empty()) status = splash.waitingForScan ? "Scanning plugins..." : "Starting...";
  if (splash.waitingForScan && !active) splash.scanFinished = true;
  SetSplashProgress(status, item.empty() ? item : SplashFileName(item), index, total, total < 1);

  if (splash.scanFinished && !splash.startupStarted) {
    runLoop.KillTimer(kStartupTimerId);
    FinishStartupDeferred();
  } else if (splash.scanFinished && splash.startupStarted && splash.allowClose) {
    splash.destroyWindow();
    runLoop.KillTimer(kStartupTimerId);
  }
}

void MyApp::ScheduleProjectRecoveryTick() {
  if (shuttingDown.load(std::memory_order_acquire)) return;
  ScheduleUiCallback(kRecoveryTickMs, [] {
    AppRecoveryTickHost host(GetAppInstance());
    RunProjectRecoveryTick(host);
  });
}

void FinishStartupDeferred() {
  MyApp* app = GetAppInstance();
  if (!app || app->splash.startupStarted) return;
  app->splash.startupStarted = true;
  auto phase = [app](const std::string& status, const std::string& detail = std::string()) {
    app->SetSplashProgress(status, detail, 0, 0, true);
    ++app->splash.tickCount;
  };

  // 1. The core thread object.
  phase("Preparing startup...");
  if (!app->coreThread) {
    app->coreThread = std::make_unique<CoreThread>(
        app->song.get(), app->audioServer, app->song ? app->song->midiServer : nullptr);
  }
  MyApp::UpdateRuntimeContext(app, true);

  // 2. The saved device choice. The library's initialisation began in Initialize; this waits
  // for it to end.
  phase("Configuring audio...");
  app->audioServer->ensurePortAudioInitialized();
  AudioMidiSettings config;
  const bool loaded = app->song && app->song->load_settings_audiomidi(app->song->settingsAudioMidiFile, config);
  TW_LOG(3, 3) << "[CFG] file load=" << (loaded ? 1 : 0) << '\n';
  AudioDeviceSelection emptySelection;
  PublishAudioDeviceSelection(emptySelection);

  // 3. Apply it before the core loop starts.
  phase("Applying audio/MIDI settings...");
  const bool applied = applyStartupAudioMidiSettings(*app->coreThread, config);
  if (app->song) app->song->audioCfg_ = app->audioServer;
  TW_LOG(3, 3) << "[CFG] applied=" << (applied ? 1 : 0) << '\n';
  if (applied) {
    AudioServer* audio = app->audioServer;
    if (app->song) {
      app->song->audioCfg_ = audio;
      app->song->propagate_audio_config_to_tracks();
    }
    TW_LOG(2, 2) << "[DIAG] AudioConfigReady host='" << audio->getHostApiName() << "' in='"
                 << audio->getSelectedInputName() << "' out='" << audio->getSelectedOutputName()
                 << "' SR=" << audio->getSampleRate() << " FPB=" << audio->getFramesPerBuffer()
                 << " INch=" << audio->getInputChannelCount()
                 << " OUTch=" << audio->getOutputChannelCount() << '\n';
  } else {
    TW_LOG(1, 1) << "[DIAG] AudioConfigError stage=apply reason=no_output_device_or_apply_failed\n";
    // The page learns which devices the first stream will open, or that none will.
    ReportAudioConfigNotApplied(*app->coreThread, config, "startup_failed",
                                app->audioServer->getSelectedOutputIndex() >= 0
                                    ? NotAppliedPublish::kRunningDevices
                                    : NotAppliedPublish::kNoDevices);
  }

  // 4. The start-up session: a recovered one, else what the preferences ask for.
  if (app->audioServer->getFramesPerBuffer() < 1) {
    TW_LOG(2, 2) << "[DIAG] StartupProjectDeferred reason=fpb_zero\n";
  } else if (TryRecoverStartupProject(app->song.get(), app->splash.spanish, nullptr)) {
    // As if the recovered checkpoint had just been committed.
    ProjectRecoveryTracking& t = app->projectRecoveryTracking;
    t.recoveryDirtyTracked = true;
    t.recoveryCheckpointCommitted = true;
    t.recoveryObservedGeneration = t.recoveryCheckpointGeneration = app->song->editRevision.load();
    t.recoveryGenerationSeenAt = t.recoveryLastCheckpointAt = RecoveryNowNs(*app);
    phase("Recovered previous session...");
  } else {
    const StartupProjectPlan plan = PlanStartupProject(GetPreferencesSnapshot());
    phase(plan.status, plan.detail);
    // A start-up project that fails to load still leaves a usable session; start-up goes on.
    if (app->song) app->song->new_project(plan.tracks, plan.scenes, plan.path);
  }

  // Uploads of earlier runs that nothing names any more go before the page can send new ones;
  // another instance's session might still name one.
  if (app->song && app->soleInstance) RemoveUnnamedUploads(*app->song);

  // 5-6. Engine and main window.
  phase("Starting engine...");
  if (app->coreThread) app->coreThread->resumePreservingDeferredState();
  phase("Creating main window...");
  EnsureMainShellWindow(BuildAppVersionLabel());
  // Plug-in editors open in GTK tool windows owned by the main window.
  InstallGtkPluginEditorHostProvider();

  // 7-8.
  MyApp::UpdateRuntimeContext(app, true);
  if (GetAppInstance() == app && !app->shuttingDown.load(std::memory_order_acquire)) {
    app->ScheduleProjectRecoveryTick();
  }
}

}  // namespace tw
