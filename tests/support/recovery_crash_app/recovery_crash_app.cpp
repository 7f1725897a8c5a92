// The recovery crash test's child program. Each run starts as the application does: it offers
// the recovery folder's checkpoint (the message box answers Yes) and continues the recovered
// session, or opens the source project when nothing was recovered. Then the real UI loop, a real
// core thread and the recovery tick run while seeded edits reach the session through the command
// bus. The tick runs every few milliseconds on a clock that jumps a minute per reading, so every
// settled generation is checkpointed two ticks after its edit.
//
// One run per request line (support/crash_child.h):
//   "<record file> <source project> <seed> <checkpoints> <kill checkpoint> <kill call>"
// It prints "recovered <slot> <fingerprint>" or "fresh", then "checkpoint <n> <generation>
// <slot>" when checkpoint n begins writing and "committed <n> <seam calls>" when its manifest
// names it. Before checkpoint n writes anything, the fingerprint of the generation it holds is
// appended to the record file, fsynced, as "<generation> <slot> <fingerprint>"; so is the
// recovered session under the manifest's key. Fingerprints are written on one line, '|' for
// each line end. It kills itself with SIGKILL before seam call <kill call> of checkpoint
// <kill checkpoint> (a call past the last: right after that checkpoint commits), and exits 0
// after <checkpoints> commits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/ui_dispatch.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "persistence/project_files.h"
#include "persistence/project_recovery.h"
#include "platform/ui_run_loop.h"
#include "session/song/song.h"
#include "session/song/song_plugin_access.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/crash_child.h"
#include "support/crash_session.h"
#include "support/fake_audio_config.h"
#include "support/fake_message_box.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"
#include "support/recording_file_system.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTickMs = 2;
constexpr uint32_t kEditMs = 3;
constexpr uint64_t kEditTimer = 1;
constexpr uint64_t kFirstScheduledTimer = 100;
// Each reading of the tick's clock moves it past both the quiet time and the spacing.
constexpr int64_t kClockStepNs = kProjectRecoverySpacingNs + 1'000'000'000;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', '|');
  return text;
}

// Appends one record and makes it durable before the caller goes on.
void AppendRecord(const std::string& file, uint64_t generation, const std::string& slot, const std::string& fingerprint) {
  const std::string line = std::to_string(generation) + ' ' + slot + ' ' + OneLine(fingerprint) + '\n';
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
    std::fprintf(stderr, "record file %s not written\n", file.c_str());
    ::_exit(3);
  }
  ::close(fd);
}

struct Request {
  std::string records;
  std::string source;
  uint64_t seed = 0;
  int checkpoints = 0;
  int killCheckpoint = 0;
  long killCall = 0;
};

// The UI thread's services for the run: posted calls and delayed calls on the run loop.
struct UiServices {
  static UiServices*& current() {
    static UiServices* instance = nullptr;
    return instance;
  }
  platform::UiRunLoop loop;
  std::thread::id uiThread;
  std::mutex mutex;
  std::vector<std::function<void()>> posted;
  std::map<uint64_t, std::function<void()>> scheduled;  // UI thread only
  uint64_t nextTimer = kFirstScheduledTimer;
  std::function<void()> onEditTimer;

  static bool IsUiThread() { return current() && std::this_thread::get_id() == current()->uiThread; }
  static void Post(std::function<void()> fn) {
    UiServices* self = current();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->posted.push_back(std::move(fn));
    }
    self->loop.PostWake();
  }
  // Delayed calls are made on the UI thread only in this program (the tick reschedules itself).
  static void Schedule(int delayMs, std::function<void()> fn) {
    UiServices* self = current();
    if (!self || !IsUiThread()) return;
    const uint64_t id = self->nextTimer++;
    self->scheduled[id] = std::move(fn);
    self->loop.StartTimer(id, static_cast<uint32_t>(std::max(delayMs, 1)), false);
  }
  // Posted calls not run yet (a restored plug-in's state is applied through one).
  bool hasPosted() {
    std::lock_guard<std::mutex> lock(mutex);
    return !posted.empty();
  }
  void runPosted() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(mutex);
      batch.swap(posted);
    }
    for (auto& fn : batch) fn();
  }
  void runTimer(uint64_t id) {
    if (id == kEditTimer) {
      if (onEditTimer) onEditTimer();
      return;
    }
    auto it = scheduled.find(id);
    if (it == scheduled.end()) return;
    std::function<void()> fn = std::move(it->second);
    scheduled.erase(it);
    fn();
  }
};

class RecoveryCrashRun final : public IProjectRecoveryTickHost {
 public:
  explicit RecoveryCrashRun(Request request) : request_(std::move(request)), rng_(request_.seed) {}

  int run() {
    UiServices ui;
    ui.uiThread = std::this_thread::get_id();
    UiServices::current() = &ui;
    ui_ = &ui;
    test::RecordingFileSystem recorder;
    recorder.onCall([this](const std::string& call) { onSeamCall_(call); });
    platform::ScopedFileSystemOverride seam(recorder);
    test::FakeMessageBoxService boxes;
    // Failures and progress of saves and recovery, for a failed run's message.
    StartLogWriter();
    ExchangeDiagnosticLoggingEnabled(true);
    SetDiagnosticLogLevel(2);
    CreateUiBuses();
    // A configured stereo device whose stream never opens: a project load keeps the server as
    // the song's audio configuration, saves take its rate, routes map onto its channels.
    AudioServer* audio = AudioServer::instance();
    audio->sampleRate.store(48000.0);
    audio->framesPerBuffer.store(256);
    audio->engineInputChannels.store(2);
    audio->engineOutputChannels.store(2);
    song_ = std::make_shared<Song>();
    song_->audioCfg_ = audio;
    audio->setSong(song_);

    if (!startSession_()) return 1;
    core_ = std::make_unique<CoreThread>(song_.get(), AudioServer::instance(), nullptr);
    if (!core_->resumePreservingDeferredState()) {
      std::fprintf(stderr, "core thread did not start\n");
      return 1;
    }
    RuntimeContext context;
    context.song = song_.get();
    context.coreThread = core_.get();
    context.published = true;
    PublishRuntimeContext(context);

    if (!ui.loop.Create([&ui] { ui.runPosted(); }, [&ui](uint64_t id) { ui.runTimer(id); },
                        [](const char* where, std::exception_ptr) {
                          std::fprintf(stderr, "exception in %s\n", where);
                          ::_exit(4);
                        })) {
      std::fprintf(stderr, "UI loop not created\n");
      return 1;
    }
    ui.onEditTimer = [this] { editStep_(); };
    ui.loop.StartTimer(kEditTimer, kEditMs, true);
    // As at start-up, the tick chain begins once the session is complete.
    if (!recoveredUnreported_) scheduleNext();
    const int code = ui.loop.Run();
    if (code != 0) {
      StopLogWriter();
      std::ifstream log(GetLogFilePath(), std::ios::binary);
      std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    }
    // Ends like a crash, at once: the recovery folder stays as the last checkpoint left it.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }

  // ---- IProjectRecoveryTickHost ----
  bool appGoneOrShuttingDown() override { return false; }
  Song* song() override { return song_.get(); }
  bool coreRunning() override { return core_ && core_->running.load(); }
  bool pluginLoadsPending() override { return core_->pendingPluginLoadCount.load() > 0; }
  bool commandsQueued() override {
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    return (bus && bus->holdsUndelivered()) || editInFlight_();
  }
  int64_t steadyNowNs() override { return now_ += kClockStepNs; }
  ProjectRecoveryTracking& tracking() override { return tracking_; }
  void scheduleNext() override { ScheduleUiCall(static_cast<int>(kTickMs), [this] { tick_(); }); }

 private:
  // The session this run starts from: the recovered checkpoint, else the source project
  // (written once, from session A).
  bool startSession_() {
    if (TryRecoverStartupProject(song_.get(), false, nullptr)) {
      // Reported once the core thread has restored its plug-ins (reportRecovered_).
      recoveredUnreported_ = true;
      // As the start-up does after a recovery: the loaded checkpoint counts as just committed.
      tracking_.recoveryDirtyTracked = tracking_.recoveryCheckpointCommitted = true;
      tracking_.recoveryObservedGeneration = tracking_.recoveryCheckpointGeneration = song_->editRevision.load();
      tracking_.recoveryGenerationSeenAt = tracking_.recoveryLastCheckpointAt = steadyNowNs();
      return true;
    }
    if (!fs::exists(request_.source)) {
      test::BuildCrashSession(*song_, false);
      if (!song_->save_project_consistent(request_.source)) {
        std::fprintf(stderr, "source project not saved\n");
        return false;
      }
    }
    if (!song_->new_project(-1, -1, request_.source)) {
      std::fprintf(stderr, "source project did not open: %s\n", song_->lastProjectLoadError.c_str());
      return false;
    }
    Say("fresh");
    return true;
  }

  bool editInFlight_() { return editPosted_ && song_->editRevision.load() == revisionBeforeEdit_; }

  // What the application's event pump does with the core's events, short of showing them:
  // the core holds plug-in restores back while the bus is not empty.
  void drainEvents_() {
    UiEventBusRef bus = AcquireUiEventBus();
    if (!bus) return;
    UiEvent event;
    while (bus->tryPop(event)) {
      ReleaseUiEvent(event);
      event = UiEvent{};
    }
  }

  // The recovered session as the core thread and the UI thread have completed it, filed under
  // the key the manifest now names; no edit and no tick comes before it.
  bool reportRecovered_() {
    // Parked between two passes, the core thread has finished every command it took.
    const bool parked = core_->waitForSuspended();
    const bool settled = parked && core_->pendingPluginLoadCount.load() == 0 && !commandsQueued() && !ui_->hasPosted();
    core_->clearSuspendRequest();
    if (!settled) return false;
    ProjectRecoveryManifest m;
    if (!ReadProjectRecoveryManifest(m)) {
      std::fprintf(stderr, "recovered, but no manifest names it\n");
      ui_->loop.Quit(8);
      return false;
    }
    const std::string fingerprint = test::SessionFingerprint(*song_);
    AppendRecord(request_.records, m.dirtyGeneration, m.activeSlot, fingerprint);
    Say("recovered " + m.activeSlot + ' ' + OneLine(fingerprint));
    recoveredUnreported_ = false;
    scheduleNext();
    return true;
  }

  // One seeded edit through the command bus, when the last one has landed.
  void editStep_() {
    drainEvents_();
    if (recoveredUnreported_ && !reportRecovered_()) return;
    if (editInFlight_()) {
      if (Clock::now() - editPostedAt_ > std::chrono::seconds(5)) {
        std::fprintf(stderr, "edit %d was not applied\n", edits_);
        ui_->loop.Quit(5);
      }
      return;
    }
    editPosted_ = false;
    if (std::uniform_int_distribution<int>(0, 2)(rng_) != 0) return;
    const int trackId = std::uniform_int_distribution<int>(0, 1)(rng_);
    Track* track = song_->get_track_by_id(trackId);
    CoreCommand command;
    ++edits_;
    switch (std::uniform_int_distribution<int>(0, 5)(rng_)) {
      case 0: {
        cmd::TempoSet p;
        p.bpm = song_->get_bpm() >= 170.0 ? 70.0 : song_->get_bpm() + 3.0;
        command = CoreCommand(p);
        break;
      }
      case 1: {
        cmd::TrackSetVolume p;
        p.trackId = trackId;
        p.volume = track->volume.load() >= 0.9f ? 0.25f : track->volume.load() + 0.125f;
        command = CoreCommand(p);
        break;
      }
      case 2: {
        cmd::TrackSetName p;
        p.trackId = trackId;
        p.name = HeapBox<std::string>::make("Take " + std::to_string(request_.seed) + '.' + std::to_string(edits_));
        command = CoreCommand(p);
        break;
      }
      case 3: {
        cmd::SceneRename p;
        p.sceneIndex = std::uniform_int_distribution<int>(0, song_->sceneCount - 1)(rng_);
        p.name = HeapBox<std::string>::make("Part " + std::to_string(request_.seed) + '.' + std::to_string(edits_));
        command = CoreCommand(p);
        break;
      }
      case 4: {
        cmd::MasterSetVolume p;
        const double now = song_->master->masterVolume.load();
        p.volume = now >= 0.9 ? 0.3f : static_cast<float>(now + 0.1);
        command = CoreCommand(p);
        break;
      }
      default: {
        cmd::TrackSetMuted p;
        p.trackId = trackId;
        p.muted = track->muted.load() ? 0 : 1;
        command = CoreCommand(p);
        break;
      }
    }
    revisionBeforeEdit_ = song_->editRevision.load();
    editPostedAt_ = Clock::now();
    if (!TryPostCoreCommand(command)) {
      ReleaseCoreCommand(command);
      return;
    }
    editPosted_ = true;
  }

  // The tick as the application runs it; a checkpoint of the settled generation is recorded
  // from the first seam call it makes.
  void tick_() {
    if (!editInFlight_() && song_->editRevision.load() != fingerprintGeneration_) {
      fingerprintGeneration_ = song_->editRevision.load();
      fingerprint_ = test::SessionFingerprint(*song_);
    }
    const int64_t committedBefore = tracking_.recoveryLastCheckpointAt;
    inTick_ = true;
    callsInCheckpoint_ = 0;
    RunProjectRecoveryTick(*this);
    inTick_ = false;
    if (tracking_.recoveryLastCheckpointAt != committedBefore) {
      Say("committed " + std::to_string(checkpoint_) + ' ' + std::to_string(callsInCheckpoint_));
      if (checkpoint_ == request_.killCheckpoint && request_.killCall > callsInCheckpoint_) ::kill(::getpid(), SIGKILL);
      if (checkpoint_ >= request_.checkpoints) ui_->loop.Quit(0);
    } else if (callsInCheckpoint_ > 0) {
      std::fprintf(stderr, "checkpoint %d did not commit\n", checkpoint_);
      ui_->loop.Quit(6);
    }
  }

  void onSeamCall_(const std::string& call) {
    if (!inTick_) return;
    if (callsInCheckpoint_++ == 0) {
      ++checkpoint_;
      const std::string slot = call.find("/Recovery/slot_b/") != std::string::npos ? "B" : "A";
      if (fingerprintGeneration_ != song_->editRevision.load()) {
        std::fprintf(stderr, "checkpoint %d of an unsettled generation\n", checkpoint_);
        ::_exit(7);
      }
      AppendRecord(request_.records, fingerprintGeneration_, slot, fingerprint_);
      Say("checkpoint " + std::to_string(checkpoint_) + ' ' + std::to_string(fingerprintGeneration_) + ' ' + slot);
    }
    if (checkpoint_ == request_.killCheckpoint && callsInCheckpoint_ == request_.killCall) ::kill(::getpid(), SIGKILL);
  }

  Request request_;
  std::mt19937_64 rng_;
  UiServices* ui_ = nullptr;
  std::shared_ptr<Song> song_;
  std::unique_ptr<CoreThread> core_;
  ProjectRecoveryTracking tracking_;
  int64_t now_ = 1'000'000'000'000;
  bool recoveredUnreported_ = false;
  bool editPosted_ = false;
  uint64_t revisionBeforeEdit_ = 0;
  Clock::time_point editPostedAt_;
  int edits_ = 0;
  uint64_t fingerprintGeneration_ = UINT64_MAX;
  std::string fingerprint_;
  bool inTick_ = false;
  long callsInCheckpoint_ = 0;
  int checkpoint_ = 0;
};

int Run(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s, then one run per line on stdin\n", argv[0]);
    return 2;
  }
  test::FakePortAudio fakePa;
  test::ScopedFakePortAudio installed(fakePa);
  test::ResetAudioStreamStateForTest();
  ResetPreferencesForTesting();
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.internalAudioSaveFormat = 1;
  PublishPreferences(prefs);
  InstallProjectFiles();
  // As the application installs it: restored plug-in states find their slots.
  InstallSongPluginSessionAccess();
  RuntimeUiHooks hooks;
  hooks.isUiThread = &UiServices::IsUiThread;
  hooks.dispatcherPost = &UiServices::Post;
  hooks.schedulerSchedule = &UiServices::Schedule;
  PublishRuntimeUiHooks(hooks);
  {
    // The first song pays the one-time start-up costs here, not in every run.
    test::FakeAudioConfig audioCfg;
    Song warm;
    warm.audioCfg_ = &audioCfg;
    test::BuildCrashSession(warm, true);
  }
  const int status = test::RunCrashChildRequests([](const std::string& line) {
    std::istringstream in(line);
    Request request;
    if (!(in >> request.records >> request.source >> request.seed >> request.checkpoints >> request.killCheckpoint >>
          request.killCall)) {
      return 2;
    }
    return RecoveryCrashRun(request).run();
  });
  ClearRuntimeUiHooks();
  ResetPreferencesForTesting();
  return status;
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) { return tw::Run(argc, argv); }
