// Scene structure commands: create, delete, reorder, rename and copy rows of the grid. A scene
// is a name in the song and one cell in every track; each command keeps both in step.
#include <mutex>
#include <string>

#include "runtime/log.h"
#include "core/loop/core_family_handlers.h"
#include "core/commands/core_handler_support.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/warp_state_commands.h"
#include "core/commands/scene_cells.h"
#include "core/commands/session_edit_kits.h"
#include "records/scene_removal_record.h"
#include "session/song/session_services.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

// Appends row n: the count, the names and a new cell "Scene <n + 1>" in every track. Caller
// holds the structure mutex.
void AppendScene(Song& song, int n) {
  song.set_scene_count(n > 0 ? n + 1 : 1);
  song.refresh_scene_names();
  const std::string name = "Scene " + std::to_string(n + 1);
  for (Track* t : song.tracks) {
    if (t) t->scenes.push_back(MakeCellForTrack(song, *t, n, name));
  }
}

void RecordAndAnnounce(CoreDispatchContext& ctx, SessionHistoryAction&& action, const char* reason) {
  ctx.loop.history().recordEdit(std::move(action));
  ctx.core.clearPendingUiSnapshotDirtyForStructureChange_(reason);
  PublishSessionStructureChange(reason);
}

R HandleSceneCreate(CoreDispatchContext& ctx, CoreCommand& command) {
  if (!ctx.song) {
    TW_LOG(1, 1) << "[CORETHREAD] CreateScene: song_ == nullptr" << '\n';
    return R::kDone;
  }
  const auto* p = command.getIf<cmd::SceneCreate>();
  SceneRowKit* kit = p ? p->prepared.as<SceneRowKit>() : nullptr;
  Song& song = *ctx.song;
  OptionalEnginePause pause(ctx.core.audioServer(), true);
  std::lock_guard lock(song.structureMutex);
  const int n = song.sceneCount;
  SessionHistoryAction action;
  if (kit) {
    // The row was built ahead: only linked here. What the kit keeps goes with the command.
    if (!LinkSceneRow(song, *kit)) {
      pause.end();
      RefuseStaleSessionEdit("addScene", "tracks-or-room-changed");
      return R::kDone;
    }
    action.sceneRemoval = std::move(kit->undoRoom);
  } else {
    AppendScene(song, n);
  }
  action.kind = SessionHistoryKind::SceneRemove;
  action.sceneIndex = n;
  RecordAndAnnounce(ctx, std::move(action), "scene-create");
  // The engine resumes while the lock is still held: no render can start on a half-built row.
  pause.end();
  return R::kDone;
}

R HandleSceneDelete(CoreDispatchContext& ctx, CoreCommand& command) {
  auto* p = command.getIf<cmd::SceneDelete>();
  if (!p) return R::kDone;
  if (!ctx.song) {
    TW_LOG(1, 1) << "[CORETHREAD] SceneDelete: song_ == nullptr" << '\n';
    return R::kDone;
  }
  Song& song = *ctx.song;
  // The record fills the room the poster made for it; without one it grows here.
  SceneRemovalRecord record = p->room ? std::move(*p->room) : SceneRemovalRecord{};
  OptionalEnginePause pause(ctx.core.audioServer(), true);
  bool deleted = false;
  {
    std::lock_guard lock(song.structureMutex);
    if (p->room && !SceneRemovalRecordFits(song, record)) {
      *p->room = std::move(record);
      pause.end();
      RefuseStaleSessionEdit("deleteScene", "room-outgrown");
      return R::kDone;
    }
    deleted = song.delete_scene(p->sceneIndex, record);
  }
  // The row is out of every track: blocks may render again while the rest (the history record,
  // the master-clip repair's walk over every layer slot, the announcements) runs.
  pause.end();
  if (deleted) {
    SessionHistoryAction action;
    action.kind = SessionHistoryKind::SceneRestore;
    action.sceneIndex = p->sceneIndex;
    action.sceneRemoval = std::move(record);
    record = SceneRemovalRecord{};
    ctx.loop.history().recordEdit(std::move(action));
    MaterialEditMasterClipRepair(ctx.core, "scene-delete");
    ctx.core.clearPendingUiSnapshotDirtyForStructureChange_("scene-delete");
    PublishSessionStructureChange("scene-delete");
  }
  song.clear_scene_removal_record(record);
  // The room a refused delete did not use goes with the command.
  if (p->room) *p->room = std::move(record);
  return R::kDone;
}

R HandleSceneReorder(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SceneReorder>();
  if (!p) return R::kDone;
  if (!ctx.song) {
    TW_LOG(1, 1) << "[CORETHREAD] SceneReorder: song_ == nullptr" << '\n';
    return R::kDone;
  }
  Song& song = *ctx.song;
  OptionalEnginePause pause(ctx.core.audioServer(), true);
  bool moved = false;
  {
    std::lock_guard lock(song.structureMutex);
    const int n = song.sceneCount;
    if (n >= 2 && p->fromIndex >= 0 && p->fromIndex < n && p->toIndex >= 0 && p->toIndex < n &&
        p->fromIndex != p->toIndex) {
      song.move_scene(p->fromIndex, p->toIndex);
      moved = true;
    }
  }
  pause.end();
  if (!moved) return R::kDone;
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::SceneMove;
  action.slot = p->toIndex;
  action.otherSlot = p->fromIndex;
  RecordAndAnnounce(ctx, std::move(action), "scene-reorder");
  return R::kDone;
}

R HandleSceneRename(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SceneRename>();
  if (!p) return R::kDone;
  if (!ctx.song) {
    TW_LOG(1, 1) << "[CORETHREAD] SetSceneName: song_ == nullptr" << '\n';
    return R::kDone;
  }
  // The new name goes in and the name before comes out in its place; the record notes the new
  // name in the room the request made. What the command still holds is freed off this thread.
  std::string unnamed;
  std::string uncopied;
  std::string& before = p->name ? *p->name : unnamed;
  std::string& after = p->record ? *p->record : uncopied;
  if (!ctx.song->exchange_scene_name(p->sceneIndex, before, after)) return R::kDone;
  SessionHistoryAction action;
  action.newText = std::move(after);
  action.kind = SessionHistoryKind::SceneName;
  action.sceneIndex = p->sceneIndex;
  action.oldText = std::move(before);
  ctx.loop.history().recordEdit(std::move(action));
  if (!PublishSessionStructureChange("scene-rename")) {
    TW_LOG(1, 1) << "[CORETHREAD] failed to publish SessionStructureChanged(scene-rename)" << '\n';
  }
  return R::kDone;
}

// Links a copy built ahead: the engine is held only while the cells go in; the cells it replaced
// go to the history record, and what the kit keeps goes with the command to the reclaimer.
R LinkPreparedSceneCopy(CoreDispatchContext& ctx, SceneCopyKit& kit) {
  Song& song = *ctx.song;
  OptionalEnginePause pause(ctx.core.audioServer(), true);
  SessionHistoryAction action;
  const char* reason = nullptr;
  {
    std::lock_guard lock(song.structureMutex);
    if (!LinkSceneCopy(song, kit, reason)) {
      pause.end();
    } else {
      // The engine resumes while the lock is still held: no render can start on a half-linked row.
      pause.end();
      action.kind = kit.overwrite ? SessionHistoryKind::SceneSlotsRestore : SessionHistoryKind::SceneRemove;
      action.sceneIndex = kit.toIndex;
      action.sceneRemoval = std::move(kit.row.undoRoom);
      // The page hears of every cell that took layers, as it did of each layer copied in.
      for (size_t i = 0; i < kit.sources.size(); ++i) {
        if (!kit.sources[i].layers.empty()) PublishCellLayers(&song, kit.row.cells[i].track->id, kit.toIndex);
      }
    }
  }
  if (reason != nullptr) {
    RefuseStaleSessionEdit("copyScene", reason);
    return R::kDone;
  }
  RecordAndAnnounce(ctx, std::move(action), "scene-copy");
  // Overwriting a scene can take the master clip's material, as a delete can.
  MaterialEditMasterClipRepair(ctx.core, "scene-copy");
  return R::kDone;
}

R HandleSceneCopy(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SceneCopy>();
  if (!p) return R::kDone;
  if (!ctx.song) {
    TW_LOG(1, 1) << "[CORETHREAD] SceneCopy: song_ == nullptr" << '\n';
    return R::kDone;
  }
  if (SceneCopyKit* kit = p->prepared.as<SceneCopyKit>()) return LinkPreparedSceneCopy(ctx, *kit);
  Song& song = *ctx.song;
  OptionalEnginePause pause(ctx.core.audioServer(), true);
  SceneRemovalRecord record;
  SessionHistoryAction action;
  bool made = false;
  {
    std::lock_guard lock(song.structureMutex);
    const int n = song.sceneCount;
    const int from = p->fromIndex;
    const int to = p->toIndex;
    if (p->overwrite) {
      if (from >= 0 && from < n && to >= 0 && to < n && from != to && song.clear_scene(to, record)) {
        song.copy_scene_cells(from, to);
        action.kind = SessionHistoryKind::SceneSlotsRestore;
        action.sceneIndex = to;
        action.sceneRemoval = std::move(record);
        record = SceneRemovalRecord{};
        made = true;
      }
    } else if (from >= 0 && from < n && to >= 0 && to <= n) {
      const std::string sourceName = song.get_scene_name(from);
      AppendScene(song, n);
      if (!sourceName.empty()) song.set_scene_name(n, sourceName + " copy");
      if (to < n) song.move_scene(n, to);
      const int source = from >= to && to < n ? from + 1 : from;
      song.copy_scene_cells(source, to);
      action.kind = SessionHistoryKind::SceneRemove;
      action.sceneIndex = to;
      made = true;
    }
  }
  if (made) {
    RecordAndAnnounce(ctx, std::move(action), "scene-copy");
    // Overwriting a scene can take the master clip's material, as a delete can.
    MaterialEditMasterClipRepair(ctx.core, "scene-copy");
  } else {
    song.clear_scene_removal_record(record);
  }
  pause.end();
  return R::kDone;
}

}  // namespace

CoreCommandHandler SceneStructureHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::SceneCreate>:
      return &HandleSceneCreate;
    case kCoreCommandAlternative<cmd::SceneDelete>:
      return &HandleSceneDelete;
    case kCoreCommandAlternative<cmd::SceneReorder>:
      return &HandleSceneReorder;
    case kCoreCommandAlternative<cmd::SceneCopy>:
      return &HandleSceneCopy;
    case kCoreCommandAlternative<cmd::SceneRename>:
      return &HandleSceneRename;
    default:
      return nullptr;
  }
}

}  // namespace tw
