/*
 * Keeps recovery checkpoints of the open song in two slots, A and B, beside a manifest that names
 * the slot in force. RunProjectRecoveryTick does the writing: once edits have gone quiet it fills
 * the slot that does not hold the newest usable checkpoint, reads the result back and only then
 * replaces the manifest. TryRecoverStartupProject does the reading: it gathers the usable slots,
 * asks the user and loads the first that opens. Both judge a slot by
 * IsProjectRecoveryPayloadUsable, and the host's tracking record carries what one tick must tell
 * the next.
 */
#include "persistence/project_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/bounded_json.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "engine/master.h"
#include "platform/message_box.h"
#include "persistence/project_assets.h"
#include "persistence/project_validation.h"
#include "platform/private_folder.h"
#include "session/song/song.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Whatever is not "B" is treated as A, here and in OtherSlot; ReadProjectRecoveryManifest lets no
// other letter through.
const char* SlotFolderName(const std::string& slot) { return slot == "B" ? "slot_b" : "slot_a"; }
const char* OtherSlot(const std::string& slot) { return slot == "B" ? "A" : "B"; }

// symlink_status does not follow links, so a link to a regular file does not count as one.
bool IsNonEmptyRegularFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return false;
  const auto size = fs::file_size(p, ec);
  // On failure file_size returns a huge value instead of zero, so the error code has to be tested
  // along with the size.
  return !ec && size > 0;
}

// A bare file name: no drive, no root, no folder part (either separator).
bool IsBareFileName(const std::string& name) {
  // "take.wav" passes; "sub/take.wav", "C:take.wav" and ".." do not. The two dot names need their
  // own test because they contain neither a separator nor a colon.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  return name.find(':') == std::string::npos;
}

// An owner without a plug-in list, or with a null one, passes, and so does an entry without
// SnapshotPath. A SnapshotPath that is present must name a non-empty file directly in the assets
// folder, so an empty string fails. One failing entry fails the whole owner.
bool HasUsablePluginSnapshots(const fs::path& assets, const json& owner) {
  if (!owner.is_object()) return false;
  auto it = owner.find("VSTPlugins");
  if (it == owner.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const json& entry : *it) {
    if (!entry.is_object()) return false;
    auto snap = entry.find("SnapshotPath");
    if (snap == entry.end()) continue;
    if (!snap->is_string()) return false;
    const std::string name = snap->get<std::string>();
    if (!IsBareFileName(name) || !IsNonEmptyRegularFile(assets / name)) return false;
  }
  return true;
}

// Fixed-width fields from year to second make the stamps sort by time as text, and there is no
// colon or separator in them, so they can be part of a folder name.
std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

// Refusal is logged when the platform gives an error text; a plain false without text is passed on
// silently.
bool RecoveryRootIsPrivate(const fs::path& root) {
  std::string error;
  if (platform::IsPrivateFolder(root.string(), error)) return true;
  if (!error.empty()) TW_LOG(1, 1) << "[DIAG] ProjectRecoveryFolderRefused path=" << root.string() << " error=" << error << '\n';
  return false;
}

// Gives the payload's own modification time, not that of a link's target. A payload that cannot be
// examined gives 0 and so ranks as older than one written at an ordinary present-day time.
int64_t PayloadTimeNs(const std::string& slot) {
  struct stat st {};
  if (::lstat(GetProjectRecoveryPayloadPath(slot).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// For the places where no valid manifest exists: the source fields keep their defaults and only
// the slot is set, which is the one field IsProjectRecoveryPayloadUsable looks at.
ProjectRecoveryManifest SlotOnly(const std::string& slot) {
  ProjectRecoveryManifest m;
  m.activeSlot = slot;
  return m;
}

// The usable slots of a folder without a valid manifest, newest payload first.
std::vector<std::string> UsableSlotsNewestFirst() {
  std::vector<std::string> slots;
  for (const char* slot : {"A", "B"}) {
    if (IsProjectRecoveryPayloadUsable(SlotOnly(slot))) slots.push_back(slot);
  }
  // The order matters only when both slots are usable. On equal times A stays in front.
  if (slots.size() == 2 && PayloadTimeNs("B") > PayloadTimeNs("A")) std::swap(slots[0], slots[1]);
  return slots;
}

// The slot a new checkpoint may rewrite: never the one holding the newest usable checkpoint.
std::string ChooseCheckpointSlot() {
  ProjectRecoveryManifest manifest;
  // A valid manifest is not enough: if its payload is no longer usable, the slots are judged by
  // their files instead. With B alone usable that gives A; with none usable the choice is A as
  // well.
  if (ReadProjectRecoveryManifest(manifest) && IsProjectRecoveryPayloadUsable(manifest)) {
    return OtherSlot(manifest.activeSlot);
  }
  const std::vector<std::string> usable = UsableSlotsNewestFirst();
  return usable.empty() ? "A" : OtherSlot(usable.front());
}

}  // namespace

// Copies the song's identity at the moment of the checkpoint. The generation comes from the caller
// and is not read from the song, so the manifest carries the revision on which the tick made its
// decision even if an edit arrives meanwhile.
ProjectRecoveryManifest::ProjectRecoveryManifest(const Song& song, std::string slot, uint64_t generation)
    : activeSlot(std::move(slot)),
      sourceSongPath(song.projectPath),
      sourceSongDir(song.projectDir),
      sourceSongRawName(song.projectFileName),
      sourceSongName(song.SongName),
      sourceSongFilesDir(song.assetsDir),
      sourceSongFilesRelativeDir(song.assetsFolderName),
      sourceViewDirty(song.viewDirty.load()),
      dirtyGeneration(generation),
      savedAtUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()) {}

// The Recovery folder sits beside the settings file. If that location cannot be resolved the path
// is empty, which callers must test before use: joined to a file name, an empty path would become
// a relative one.
fs::path GetProjectRecoveryRootPath() {
  try {
    return ResolveSettingsFilePath("SettingsPreferences.xml").parent_path() / "Recovery";
  } catch (const std::exception&) {
    return {};
  }
}

fs::path GetProjectRecoveryPayloadPath(const std::string& slot) {
  const fs::path root = GetProjectRecoveryRootPath();
  // Without this test an unresolved root would yield a payload path relative to the working
  // directory.
  if (root.empty()) return {};
  return root / SlotFolderName(slot) / "Recovery.twp";
}

// The keys must match those ReadProjectRecoveryManifest looks up, and the version written must be
// the 1 it insists on.
std::string ProjectRecoveryManifestText(const ProjectRecoveryManifest& m) {
  json o = json::object();
  o["schemaVersion"] = static_cast<int64_t>(m.schemaVersion);
  o["activeSlot"] = m.activeSlot;
  o["sourceSongPath"] = m.sourceSongPath;
  o["sourceSongDir"] = m.sourceSongDir;
  o["sourceSongRawName"] = m.sourceSongRawName;
  o["sourceSongName"] = m.sourceSongName;
  o["sourceSongFilesDir"] = m.sourceSongFilesDir;
  o["sourceSongFilesRelativeDir"] = m.sourceSongFilesRelativeDir;
  o["sourceViewDirty"] = m.sourceViewDirty;
  o["dirtyGeneration"] = m.dirtyGeneration;
  o["savedAtUnixMs"] = m.savedAtUnixMs;
  return o.dump(2);
}

// Fills `out` only when the whole manifest has been accepted; on false it is left as it was. The
// folder is checked before the file is opened, so a manifest from a folder that is not private is
// not read.
bool ReadProjectRecoveryManifest(ProjectRecoveryManifest& out) {
  const fs::path root = GetProjectRecoveryRootPath();
  if (root.empty() || !RecoveryRootIsPrivate(root)) return false;
  json doc;
  std::string detail;
  const JsonReadResult read = ReadBoundedJsonFile(root / "manifest.json", kRecoveryManifestJsonLimits, doc,
                                                  JsonTrailingText::kRefused, &detail);
  if (read != JsonReadResult::kOk) {
    // Failing to open is not logged, since a folder without a manifest is an ordinary case. Other
    // failures mean there was a file that could not be used.
    if (read != JsonReadResult::kOpenFailed) {
      TW_LOG(1, 1) << "[DIAG] ProjectRecoveryManifestReadError reason=" << JsonReadResultName(read)
                   << " error=" << detail << '\n';
    }
    return false;
  }
  try {
    if (!doc.is_object()) return false;
    const auto schema = doc.find("schemaVersion");
    // The version must be exactly the integer 1; a missing one is refused as well, so a change of
    // layout needs a new number here and in the writer.
    if (schema == doc.end() || !schema->is_number_integer() || schema->get<int64_t>() != 1) return false;
    ProjectRecoveryManifest m;
    // value() supplies the default for a missing key but throws when the key holds another type.
    // The catch below turns that into an invalid manifest.
    m.activeSlot = doc.value("activeSlot", std::string());
    if (m.activeSlot != "A" && m.activeSlot != "B") return false;
    m.sourceSongPath = doc.value("sourceSongPath", std::string());
    m.sourceSongDir = doc.value("sourceSongDir", std::string());
    m.sourceSongRawName = doc.value("sourceSongRawName", std::string());
    m.sourceSongName = doc.value("sourceSongName", std::string());
    m.sourceSongFilesDir = doc.value("sourceSongFilesDir", std::string());
    m.sourceSongFilesRelativeDir = doc.value("sourceSongFilesRelativeDir", std::string());
    m.sourceViewDirty = doc.value("sourceViewDirty", false);
    // Range-checked: a number the field cannot hold makes the manifest invalid.
    const json& generation = doc.contains("dirtyGeneration") ? doc["dirtyGeneration"] : json(0);
    // The parser stores non-negative integers as unsigned, while the json(0) used for a missing
    // key is signed, so both forms must be accepted. A negative number or a fraction is refused.
    if (!generation.is_number_unsigned() && !(generation.is_number_integer() && generation.get<int64_t>() >= 0)) {
      return false;
    }
    m.dirtyGeneration = generation.get<uint64_t>();
    const json& savedAt = doc.contains("savedAtUnixMs") ? doc["savedAtUnixMs"] : json(0);
    // Read as signed, an unsigned value above INT64_MAX would come out wrong, so it is refused
    // beforehand. Negative times are let through.
    if (!savedAt.is_number_integer() || (savedAt.is_number_unsigned() && savedAt.get<uint64_t>() > INT64_MAX)) {
      return false;
    }
    m.savedAtUnixMs = savedAt.get<int64_t>();
    // Assigned last, after the final step that can fail, so the caller does not see a half-filled
    // manifest.
    out = std::move(m);
    return true;
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryManifestReadError error=" << e.what() << '\n';
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryManifestReadError error=unknown\n";
  }
  return false;
}

// Makes the folder if necessary, builds the complete text in memory and then hands it over for
// replacement, so a failure while building it leaves the previous manifest untouched.
bool WriteProjectRecoveryManifestAtomically(const ProjectRecoveryManifest& manifest) {
  const fs::path root = GetProjectRecoveryRootPath();
  if (root.empty()) return false;
  std::string error;
  if (!platform::EnsurePrivateFolder(root.string(), error)) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryManifestWriteError code=create_root_failed error=" << error << '\n';
    return false;
  }
  std::string text;
  // dump() throws when a string is not valid UTF-8, which a path taken from the file system can
  // be.
  try {
    text = ProjectRecoveryManifestText(manifest);
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryManifestWriteError code=temp_write_failed error=" << e.what() << '\n';
    return false;
  }
  int code = 0;
  bool renameFailed = false;
  if (platform::ReplacePrivateFile((root / "manifest.json").string(), text, code, renameFailed)) return true;
  // Only a failed rename is logged here; other write failures return false without a line from
  // this function.
  if (renameFailed) TW_LOG(1, 1) << "[DIAG] ProjectRecoveryManifestWriteError code=replace_failed winError=" << code << '\n';
  return false;
}

// Reads the payload in full and checks that the files it refers to are there: the audio clips,
// then the plug-in snapshots of the master and the tracks. A payload without these lists passes.
// Of the manifest only activeSlot is used, and an exception counts as not usable.
bool IsProjectRecoveryPayloadUsable(const ProjectRecoveryManifest& manifest) {
  try {
    const fs::path payload = GetProjectRecoveryPayloadPath(manifest.activeSlot);
    if (payload.empty() || !IsNonEmptyRegularFile(payload)) return false;
    json doc;
    std::string code;
    if (!ReadProjectDocument(payload.string(), doc, code) || !doc.is_object()) return false;
    // Clip files and plug-in snapshots are both looked for in this one folder next to the payload.
    const fs::path assets = payload.parent_path() / "audio";
    if (auto clips = doc.find("AudioClips"); clips != doc.end() && clips->is_array()) {
      for (const json& clip : *clips) {
        if (!clip.is_object()) return false;
        auto name = clip.find("Filename");
        if (name == clip.end() || !name->is_string()) return false;
        const std::string file = name->get<std::string>();
        // A name that leaves the assets folder is no checkpoint's own file.
        if (!IsBareFileName(file) || !IsNonEmptyRegularFile(assets / file)) return false;
      }
    }
    if (auto master = doc.find("Master"); master != doc.end() && !HasUsablePluginSnapshots(assets, *master)) {
      TW_LOG(1, 1) << "[DIAG] ProjectRecoveryPayloadInvalid scope=master reason=plugin_snapshot\n";
      return false;
    }
    if (auto tracks = doc.find("AudioTracks"); tracks != doc.end()) {
      if (!tracks->is_array()) return false;
      for (const json& track : *tracks) {
        if (!HasUsablePluginSnapshots(assets, track)) {
          TW_LOG(1, 1) << "[DIAG] ProjectRecoveryPayloadInvalid scope=track reason=plugin_snapshot\n";
          return false;
        }
      }
    }
    return true;
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryPayloadValidationError error=" << e.what() << '\n';
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryPayloadValidationError error=unknown\n";
  }
  return false;
}

// Removes the manifest and both slots together. The reason serves the log alone.
void ClearProjectRecoveryStorage(const std::string& reason) {
  const fs::path root = GetProjectRecoveryRootPath();
  if (root.empty()) return;
  const std::string why = reason.empty() ? "unknown" : reason;
  std::error_code ec;
  // The overload with an error code does not throw. If the folder did not exist the count is 0 and
  // nothing is logged.
  const std::uintmax_t removed = fs::remove_all(root, ec);
  if (ec) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryCleanupWarning reason=" << why << " path=" << root.string()
                 << " error=" << ec.message() << '\n';
  } else if (removed != 0) {
    TW_LOG(2, 2) << "[DIAG] ProjectRecoveryCleared reason=" << why << " entries=" << removed << '\n';
  }
}

// Decides whether a checkpoint is due and writes it. Each return except the one for shutdown
// schedules the next tick first; a new exit path must do the same, or checkpoints stop for the
// rest of the session.
void RunProjectRecoveryTick(IProjectRecoveryTickHost& host) {
  if (host.appGoneOrShuttingDown()) return;
  Song* song = host.song();
  if (!song || !host.coreRunning()) {
    host.scheduleNext();
    return;
  }
  ProjectRecoveryTracking& t = host.tracking();
  const int64_t now = host.steadyNowNs();
  // Read once and used throughout, so the quiet period, the manifest and the tracking record all
  // speak of the same revision.
  const uint64_t g = song->editRevision.load();
  // Nothing is unsaved, so the checkpoint has lost its purpose. The folder is cleared only if a
  // checkpoint was committed under this tracking record, which also keeps a clean session from
  // deleting it again on each tick.
  if (g == song->savedRevision) {
    if (t.recoveryCheckpointCommitted) ClearProjectRecoveryStorage("project_clean");
    t.recoveryDirtyTracked = false;
    t.recoveryCheckpointCommitted = false;
    t.recoveryObservedGeneration = song->editRevision.load();
    t.recoveryCheckpointGeneration = 0;
    host.scheduleNext();
    return;
  }
  // A new revision restarts the quiet clock. With edits at 0 s and 3 s the wait is counted from
  // the tick that first saw the second one.
  if (!t.recoveryDirtyTracked || g != t.recoveryObservedGeneration) {
    t.recoveryDirtyTracked = true;
    t.recoveryObservedGeneration = g;
    t.recoveryGenerationSeenAt = now;
  }
  // False once this very revision has been checkpointed, so a dirty but idle session is not
  // written again and again.
  const bool behind = !t.recoveryCheckpointCommitted || t.recoveryCheckpointGeneration != g;
  const bool quiet = now - t.recoveryGenerationSeenAt >= kProjectRecoveryQuietNs;
  // The spacing applies between checkpoints; the first one after a clean state has to wait for
  // quiet alone.
  const bool spaced = !t.recoveryCheckpointCommitted || now - t.recoveryLastCheckpointAt >= kProjectRecoverySpacingNs;
  const bool masterRecording = song->master && song->master->recording.load();
  // Commands before plug-in loads: a command applied between the two reads has queued its load
  // by the time the loads are asked about, while the other order could miss both.
  if (!behind || !quiet || !spaced || song->transportRunning.load() || song->is_any_track_recording() ||
      masterRecording || host.commandsQueued() || host.pluginLoadsPending()) {
    host.scheduleNext();
    return;
  }
  // An edit the core applied while the checks above were read would be written under the
  // generation before it; the next tick sees it and waits for quiet again.
  if (song->editRevision.load() != g) {
    host.scheduleNext();
    return;
  }
  // Choosing the slot reads the manifest and payloads from disk, so it is left until the cheaper
  // conditions above have passed.
  const std::string slot = ChooseCheckpointSlot();
  const fs::path root = GetProjectRecoveryRootPath();
  const fs::path slotFolder = root / SlotFolderName(slot);
  const fs::path payload = GetProjectRecoveryPayloadPath(slot);
  // The folder must be ours before anything in it is removed or written: a link in its place
  // would lead both elsewhere.
  std::string error;
  if (root.empty() || !platform::EnsurePrivateFolder(root.string(), error)) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryCheckpointSkipped reason=slot_create_failed slot=" << slot
                 << " error=" << error << '\n';
    host.scheduleNext();
    return;
  }
  std::error_code ec;
  // Empties the slot completely, so that files of its earlier checkpoint cannot remain beside the
  // new payload. From here until the commit the other slot is the one to fall back on.
  fs::remove_all(slotFolder, ec);
  if (ec) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryCheckpointSkipped reason=slot_cleanup_failed slot=" << slot
                 << " error=" << ec.message() << '\n';
    host.scheduleNext();
    return;
  }
  if (!platform::EnsurePrivateFolder(slotFolder.string(), error)) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryCheckpointSkipped reason=slot_create_failed slot=" << slot
                 << " error=" << error << '\n';
    host.scheduleNext();
    return;
  }
  // Made before the save and stamped with g. An edit that arrives during the save gets a later
  // revision, so the next tick finds the checkpoint behind and waits to write another.
  const ProjectRecoveryManifest manifest(*song, slot, g);
  TW_LOG(2, 2) << "[DIAG] ProjectRecoveryCheckpointBegin slot=" << slot << " generation=" << g
               << " sourcePath=" << manifest.sourceSongPath << '\n';
  // A save that reports success is still read back and checked, files included, before the
  // manifest may point to it.
  if (song->save_recovery_checkpoint_consistent(payload.string()) && IsProjectRecoveryPayloadUsable(manifest)) {
    if (WriteProjectRecoveryManifestAtomically(manifest)) {
      // Recorded only after the manifest has been replaced. If the save or the manifest fails
      // these fields keep their old values, and a later tick tries again.
      t.recoveryCheckpointCommitted = true;
      t.recoveryCheckpointGeneration = g;
      // The clock is read anew, since `now` dates from before the save; the spacing thus runs from
      // the end of the work.
      t.recoveryLastCheckpointAt = host.steadyNowNs();
      TW_LOG(2, 2) << "[DIAG] ProjectRecoveryCheckpointCommitted slot=" << slot << " generation=" << g << '\n';
      host.scheduleNext();
      return;
    }
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryCheckpointFailed slot=" << slot << " generation=" << g
                 << " reason=manifest_commit_failed\n";
  } else {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryCheckpointFailed slot=" << slot << " generation=" << g << '\n';
  }
  // Both kinds of failure end here. The slot is removed so that an unfinished or uncommitted
  // payload is not found later and taken for a checkpoint.
  fs::remove_all(slotFolder, ec);
  host.scheduleNext();
}

// Adds one owner's plug-ins to the running totals. An entry with RecoverySnapshotStatus is counted
// by that status; a status with an unknown text adds to no total. Entries without one are counted
// only if their Path passes the check below.
void CountRecoverySnapshotStatuses(RecoveryPluginStateSummary& summary, const json& owner) {
  if (!owner.is_object()) return;
  auto plugins = owner.find("VSTPlugins");
  if (plugins == owner.end() || !plugins->is_array()) return;
  for (const json& entry : *plugins) {
    if (!entry.is_object()) continue;
    if (auto status = entry.find("RecoverySnapshotStatus"); status != entry.end()) {
      if (!status->is_string()) continue;
      const std::string& s = status->get_ref<const std::string&>();
      if (s == "reused_previous") ++summary.reusedPrevious;
      if (s == "observed_history") ++summary.observedHistory;
      if (s == "unavailable") ++summary.unavailable;
      // Keeps an entry that has a status out of the path-based count below, so no plug-in is
      // counted twice.
      continue;
    }
    auto path = entry.find("Path");
    if (path == entry.end() || !path->is_string()) continue;
    if (!IsMassiveXVst3Path(path->get_ref<const std::string&>())) continue;
    auto snap = entry.find("SnapshotPath");
    // With no status recorded, a snapshot that is named is reported as an earlier state and a
    // missing or empty name as no state.
    if (snap != entry.end() && snap->is_string() && !snap->get_ref<const std::string&>().empty()) {
      ++summary.reusedPrevious;
    } else {
      ++summary.unavailable;
    }
  }
}

// Takes the master and the tracks together. Members that are missing or of the wrong kind add
// nothing, so a summary of zeros can also mean there was nothing to count.
RecoveryPluginStateSummary SummarizeRecoveryPluginStates(const json& project) {
  RecoveryPluginStateSummary summary;
  if (!project.is_object()) return summary;
  if (auto master = project.find("Master"); master != project.end()) CountRecoverySnapshotStatuses(summary, *master);
  if (auto tracks = project.find("AudioTracks"); tracks != project.end() && tracks->is_array()) {
    for (const json& track : *tracks) CountRecoverySnapshotStatuses(summary, track);
  }
  return summary;
}

// The warning heading appears if at least one count is above zero, and each sentence only for its
// own count. With 2 reused, 0 observed and 1 unavailable the text has the first and the third
// sentence.
std::string BuildProjectRecoveryPrompt(bool es, const std::string& name, const RecoveryPluginStateSummary& s) {
  std::string text = es ? "Tarnwick ha encontrado una copia de recuperación de una sesión que no se cerró correctamente.\n\n"
                        : "Tarnwick found a recovery copy from a session that did not close normally.\n\n";
  text += es ? "Proyecto: " : "Project: ";
  text += name;
  if (s.reusedPrevious != 0 || s.observedHistory != 0 || s.unavailable != 0) {
    text += es ? "\n\nAVISO SOBRE PLUGINS: " : "\n\nPLUGIN STATE WARNING: ";
    if (s.reusedPrevious != 0) {
      text += std::to_string(s.reusedPrevious);
      text += es ? " plugin(s) recuperarán un estado guardado anteriormente; sus últimos ajustes podrían no estar incluidos. "
                 : " plugin(s) will restore an earlier saved state; recent unsaved settings may be missing. ";
    }
    if (s.observedHistory != 0) {
      text += std::to_string(s.observedHistory);
      text += es ? " plugin(s) recuperarán el último estado observado por el historial; los cambios posteriores podrían faltar. "
                 : " plugin(s) will restore the last state observed by history; subsequent edits may be missing. ";
    }
    if (s.unavailable != 0) {
      text += std::to_string(s.unavailable);
      text += es ? " plugin(s) no tienen un estado recuperable; podrían abrir con ajustes predeterminados."
                 : " plugin(s) have no recoverable state and may load defaults.";
    }
  }
  text += es ? "\n\n¿Quieres recuperar esa sesión?\n\n" : "\n\nDo you want to recover that session?\n\n";
  text += es ? "Sí: recuperar la copia.\nNo: descartarla y continuar con el inicio normal."
             : "Yes: recover the copy.\nNo: discard it and continue normal startup.";
  return text;
}

namespace {

// One slot to try. The candidates' place in the list is the order in which loading is attempted,
// and the front one supplies the name and warnings shown to the user.
struct RecoveryCandidate {
  ProjectRecoveryManifest manifest;  // the slot, and the source project it belongs to
};

// A payload that cannot be read gives zeros, so the prompt is still shown but without a plug-in
// warning.
RecoveryPluginStateSummary SummaryOf(const std::string& slot) {
  RecoveryPluginStateSummary summary;
  json project;
  std::string code;
  if (ReadProjectDocument(GetProjectRecoveryPayloadPath(slot).string(), project, code)) {
    summary = SummarizeRecoveryPluginStates(project);
  } else {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryPluginStateSummaryUnavailable reason=" << code << '\n';
  }
  TW_LOG(2, 2) << "[DIAG] ProjectRecoveryPluginStateSummary reusedPrevious=" << summary.reusedPrevious
               << " observedHistory=" << summary.observedHistory << " unavailable=" << summary.unavailable << '\n';
  return summary;
}

// Keeps checkpoints that could not be opened for a later look instead of deleting them.
void KeepRecoveryFolderAside(const fs::path& root) {
  // The new name only extends the old one, so the folder stays in the same parent directory and a
  // rename is enough to move it.
  const std::string base = root.string() + ".unrecovered-" + UtcStamp();
  for (int n = 0; n < 100; ++n) {
    const std::string copy = n == 0 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE fails with EEXIST where a plain rename could replace an empty folder of
    // that name. The next attempts add -1, -2 and so on up to -99.
    if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) == 0) {
      TW_LOG(1, 1) << "[DIAG] ProjectRecoveryKeptAside path=" << copy << '\n';
      return;
    }
    // Another name helps only against a name that is taken; other errors would come back each
    // time.
    if (errno != EEXIST) break;
  }
  // Reached when the folder could not be moved. It is then deleted, so that the next start does
  // not offer the same checkpoints that just failed to load.
  ClearProjectRecoveryStorage("load_failed");
}

}  // namespace

// Returns true only when a checkpoint has become the open session; on false the caller goes on
// with its normal start. Apart from the early exits, a false return has tried to clear the
// recovery folder or to move it aside.
bool TryRecoverStartupProject(Song* song, bool spanish, void* owner) {
  if (!song) return false;
  const fs::path root = GetProjectRecoveryRootPath();
  std::error_code ec;
  // No folder means there is nothing to recover and nothing to clean up. The link itself is
  // examined, so one with a missing target still counts as present.
  if (root.empty() || !fs::exists(fs::symlink_status(root, ec))) return false;

  std::vector<RecoveryCandidate> candidates;
  ProjectRecoveryManifest manifest;
  const bool valid = ReadProjectRecoveryManifest(manifest);
  if (valid) {
    if (IsProjectRecoveryPayloadUsable(manifest)) {
      candidates.push_back({manifest});
    } else {
      TW_LOG(1, 1) << "[DIAG] ProjectRecoveryInvalid reason=missing_or_empty_payload\n";
    }
    // The manifest describes the source project, which the two slots are taken to share. The
    // second candidate therefore keeps its fields and differs in the slot alone.
    ProjectRecoveryManifest other = manifest;
    other.activeSlot = OtherSlot(manifest.activeSlot);
    if (IsProjectRecoveryPayloadUsable(other)) candidates.push_back({other});
  } else {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryInvalid reason=manifest_missing_or_invalid\n";
    // The folder must be ours before anything in it is offered.
    if (RecoveryRootIsPrivate(root)) {
      for (const std::string& slot : UsableSlotsNewestFirst()) candidates.push_back({SlotOnly(slot)});
    }
  }
  if (candidates.empty()) {
    // Nothing can be offered, so the storage is cleared without troubling the user. The two
    // reasons tell the log whether the manifest or the payloads were at fault.
    ClearProjectRecoveryStorage(valid ? "invalid_payload" : "invalid_manifest");
    return false;
  }

  const RecoveryCandidate& first = candidates.front();
  // Counts and name describe the front candidate. Should that one fail to load, the next is tried
  // without asking again.
  const RecoveryPluginStateSummary summary = SummaryOf(first.manifest.activeSlot);
  const std::string name = !first.manifest.sourceSongName.empty()      ? first.manifest.sourceSongName
                           : !first.manifest.sourceSongRawName.empty() ? first.manifest.sourceSongRawName
                                                                       : "Untitled";
  const char* title = spanish ? "Recuperación de proyecto" : "Project recovery";
  platform::MessageBoxRequest ask;
  ask.caption = title;
  ask.text = BuildProjectRecoveryPrompt(spanish, name, summary);
  ask.icon = platform::MessageBoxIcon::Warning;
  ask.buttons = platform::MessageBoxButtons::YesNo;
  // With no owner window to block, the box is made modal for the task instead.
  ask.taskModal = owner == nullptr;
  ask.owner = owner;
  ask.defaultAnswer = platform::MessageBoxResult::Yes;
  // A result other than Yes counts as a refusal and deletes both slots, not just the one
  // described.
  if (platform::GetMessageBoxService().Show(ask) != platform::MessageBoxResult::Yes) {
    ClearProjectRecoveryStorage("user_discarded");
    return false;
  }

  for (const RecoveryCandidate& c : candidates) {
    const ProjectRecoveryManifest& m = c.manifest;
    // A checkpoint that does not load hands over to the next candidate; the message below appears
    // only after the last has failed.
    if (!song->new_project(-1, -1, GetProjectRecoveryPayloadPath(m.activeSlot).string())) continue;
    if (valid) {
      // Loading pointed the project paths at the slot's payload. They are set back to the source
      // project, so that saving does not go into the recovery folder.
      song->projectPath = m.sourceSongPath;
      song->projectDir = m.sourceSongDir;
      song->projectFileName = m.sourceSongRawName;
      song->SongName = m.sourceSongName;
      song->assetsDir = m.sourceSongFilesDir;
      song->assetsFolderName = m.sourceSongFilesRelativeDir;
    } else {
      // Without a manifest nobody knows where the project was saved: the session is untitled
      // (never bound to the slot's own files), and keeps the song name its checkpoint holds.
      song->projectPath.clear();
      song->projectDir.clear();
      song->projectFileName.clear();
      song->assetsDir.clear();
      song->assetsFolderName.clear();
    }
    // A load ends with the saved and current revisions equal. Moving the revision on makes the
    // recovered session count as unsaved, since its content is not yet in the user's project.
    song->bump_edit_revision();
    if (m.sourceViewDirty) song->viewDirty.store(true);
    // The manifest names what is now the session, so the next checkpoint keeps this slot. One
    // written anew describes the session as it now is, at its present revision.
    if (!valid) {
      WriteProjectRecoveryManifestAtomically(ProjectRecoveryManifest(*song, m.activeSlot, song->editRevision.load()));
    } else if (m.activeSlot != manifest.activeSlot) {
      // The slot the manifest named did not open, so it must now name the other. Otherwise
      // ChooseCheckpointSlot could pick the slot just loaded as the next one to overwrite.
      WriteProjectRecoveryManifestAtomically(m);
    }
    TW_LOG(2, 2) << "[DIAG] ProjectRecoveryLoaded slot=" << m.activeSlot << " sourcePath=" << m.sourceSongPath
                 << " checkpointGeneration=" << m.dirtyGeneration << '\n';
    return true;
  }

  platform::MessageBoxRequest failed;
  failed.caption = title;
  failed.text = spanish ? "La copia de recuperación no se pudo cargar. Tarnwick continuará con el inicio normal."
                        : "The recovery copy could not be loaded. Tarnwick will continue with normal startup.";
  failed.icon = platform::MessageBoxIcon::Error;
  failed.buttons = platform::MessageBoxButtons::Ok;
  failed.taskModal = owner == nullptr;
  failed.owner = owner;
  platform::GetMessageBoxService().Show(failed);
  // Done after the message has been answered, and on this path only: the user wanted the session,
  // so its files are moved aside rather than discarded at once.
  KeepRecoveryFolderAside(root);
  return false;
}

}  // namespace tw
