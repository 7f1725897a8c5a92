#pragma once
// Crash recovery of the open project: while it has unsaved changes, a tick on the UI thread
// saves it as a checkpoint into one of two alternating slots of the private "Recovery" folder
// beside the preferences file, and "manifest.json" names the last complete one. The next start
// after a crash offers it. Everything here runs on the UI thread.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw {

class Song;

// What "manifest.json" holds.
struct ProjectRecoveryManifest {
  int32_t schemaVersion = 1;
  std::string activeSlot;  // "A" or "B"
  std::string sourceSongPath;
  std::string sourceSongDir;
  std::string sourceSongRawName;
  std::string sourceSongName;
  std::string sourceSongFilesDir;
  std::string sourceSongFilesRelativeDir;
  bool sourceViewDirty = false;
  uint64_t dirtyGeneration = 0;
  int64_t savedAtUnixMs = 0;

  ProjectRecoveryManifest() = default;
  // A checkpoint of `song` into `slot` holding `generation`: the song's six project path fields
  // and view-dirty flag, stamped with the current wall-clock time.
  ProjectRecoveryManifest(const Song& song, std::string slot, uint64_t generation);
};

// The tick's record, kept by the application; zero at start.
struct ProjectRecoveryTracking {
  bool recoveryDirtyTracked = false;
  bool recoveryCheckpointCommitted = false;
  uint64_t recoveryObservedGeneration = 0;
  uint64_t recoveryCheckpointGeneration = 0;
  int64_t recoveryGenerationSeenAt = 0;  // steady clock, ns
  int64_t recoveryLastCheckpointAt = 0;  // steady clock, ns
};

// What the tick asks of the application that runs it.
class IProjectRecoveryTickHost {
 public:
  virtual ~IProjectRecoveryTickHost() = default;
  // The application is gone or shutting down: the tick chain ends.
  virtual bool appGoneOrShuttingDown() = 0;
  virtual Song* song() = 0;  // null when absent
  // The core thread exists and its loop runs.
  virtual bool coreRunning() = 0;
  // The core thread has plug-in loads pending.
  virtual bool pluginLoadsPending() = 0;
  // The command bus holds commands the core has not taken yet, or the core took some it has not
  // finished applying.
  virtual bool commandsQueued() = 0;
  virtual int64_t steadyNowNs() = 0;
  virtual ProjectRecoveryTracking& tracking() = 0;
  // Runs the next tick 2000 ms from now.
  virtual void scheduleNext() = 0;
};

// The quiet time before a checkpoint and the least time between two, in steady-clock ns.
constexpr int64_t kProjectRecoveryQuietNs = 8'000'000'000;
constexpr int64_t kProjectRecoverySpacingNs = 60'000'000'000;

// "Recovery" in the folder of the preferences file; empty when that path cannot be resolved.
std::filesystem::path GetProjectRecoveryRootPath();
// The checkpoint project file of slot "B" ("slot_b") or any other letter ("slot_a").
std::filesystem::path GetProjectRecoveryPayloadPath(const std::string& slot);

// Reads "manifest.json": true and `out` filled only for an object of schema 1 naming slot "A"
// or "B" in a recovery folder that is a real folder of this user.
bool ReadProjectRecoveryManifest(ProjectRecoveryManifest& out);
// Replaces "manifest.json" with `manifest` (indent 2, keys in byte order, no final newline,
// mode 0600) through "manifest.json.tmp" and one rename. True when the file now holds it.
bool WriteProjectRecoveryManifestAtomically(const ProjectRecoveryManifest& manifest);
// The manifest text as written, for checks.
std::string ProjectRecoveryManifestText(const ProjectRecoveryManifest& manifest);

// Whether the manifest's slot holds a complete checkpoint: a non-empty project file whose
// clip files and plug-in state files exist, non-empty, in its "audio" folder.
bool IsProjectRecoveryPayloadUsable(const ProjectRecoveryManifest& manifest);

// Removes the recovery folder with everything in it ("[DIAG] ProjectRecoveryCleared reason=",
// with the count, when something was removed; a warning when removal fails). A link in its
// place is removed, never followed. An empty reason is logged as "unknown".
void ClearProjectRecoveryStorage(const std::string& reason);

// One run of the recovery tick: when the project stayed changed and quiet long enough, writes
// a checkpoint into the slot that does not hold the newest usable one and commits the manifest;
// clears the folder once the project is clean again. Schedules the next run itself unless the
// application is going away.
void RunProjectRecoveryTick(IProjectRecoveryTickHost& host);

// Plug-in entries whose state a checkpoint could not capture live.
struct RecoveryPluginStateSummary {
  int64_t reusedPrevious = 0;
  int64_t observedHistory = 0;
  int64_t unavailable = 0;
};
RecoveryPluginStateSummary SummarizeRecoveryPluginStates(const nlohmann::json& project);
void CountRecoverySnapshotStatuses(RecoveryPluginStateSummary& summary, const nlohmann::json& owner);

// The prompt text offering a checkpoint of project `name` with these plug-in warnings.
std::string BuildProjectRecoveryPrompt(bool spanish, const std::string& name, const RecoveryPluginStateSummary& s);

// Offers the newest usable checkpoint at start-up (a Yes/No box; without a display the answer
// is Yes) and loads it into `song` as a dirty session bound to its source project. A failed
// load tries the other usable slot. True when a checkpoint is now the session. No removes the
// folder; a folder whose checkpoints all failed to load is renamed
// "Recovery.unrecovered-<UTC time>" and kept. UI thread, before the core thread runs.
bool TryRecoverStartupProject(Song* song, bool spanish, void* owner);

}  // namespace tw
