#include "core/plugin_work/plugin_copy_kit.h"

#include <mutex>
#include <string>
#include <utility>

#include "core/plugin_work/plugin_chain_state.h"
#include "core/plugin_work/plugin_snapshot_files.h"
#include "core/plugin_work/plugin_state_transfer.h"
#include "engine/master.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// What the request reads of the source and the destination under the song's lock.
struct CopyEnds {
  std::shared_ptr<IPlugin> source;
  bool bypassed = false;
  bool destination = false;  // the destination track or master bus exists
};

// The source slot's plug-in and flag, and the kit's destination: its track and, when its slot has
// no holder, a new one. Caller holds the structure lock.
CopyEnds ReadCopyEnds(Song& song, int32_t fromTrackId, int32_t fromSlot, int32_t toTrackId, int32_t toSlot,
                      PluginCopyKit& kit) {
  CopyEnds ends;
  const auto slotOf = [&song](int32_t trackId, int32_t slot) -> PluginFactory* {
    if (trackId == kMasterId) return song.master ? song.master->plugin_slot(slot) : nullptr;
    Track* track = song.get_track_by_id(trackId);
    if (!track) return nullptr;
    std::lock_guard slots(track->trackMutex);
    return track->pluginSlots[static_cast<size_t>(slot)];
  };
  if (PluginFactory* source = slotOf(fromTrackId, fromSlot)) {
    ends.source = source->getPlugin();
    ends.bypassed = source->isBypassed();
  }
  ends.destination = kit.takeDestination(song, toTrackId, toSlot);
  return ends;
}

// The source's state, taken in memory; false when it gives none.
bool TakeState(IPlugin& source, std::string& bytes) {
  try {
    return CapturePluginState(source, bytes);
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] PluginStateSaveError scope=move message=" << CurrentExceptionMessage() << '\n';
  }
  bytes.clear();
  return false;
}

// A new instance of the source's plug-in, made in a holder of its own (which nothing renders)
// and taken out of it; null when the creation fails.
std::shared_ptr<IPlugin> CreateLike(Song& song, IPlugin& source, const std::string& path, int32_t toTrackId,
                                    int32_t toSlot) {
  const int64_t rate = source.getSampleRate();
  const int64_t block = source.getBlockSize();
  std::shared_ptr<IPlugin> made;
  {
    PluginFactory staging;
    staging.setOwner(toTrackId == kMasterId ? song.engine_song_handle() : nullptr, toTrackId);
    staging.createPlugin(source.getPluginType(), path, rate >= 1 ? static_cast<int>(rate) : 44100,
                         block >= 1 ? static_cast<int>(block) : 64, toSlot);
    made = staging.takePlugin();
  }
  // The plug-in keeps the link of the holder it was made in until it is named again: it is let
  // go here, so that the core's link to the slot frees nothing.
  if (made) made->setOwner(nullptr);
  return made;
}

}  // namespace

PluginCopyKit* PreparePluginCopy(Song& song, int32_t fromTrackId, int32_t fromSlot, int32_t toTrackId, int32_t toSlot) {
  if (!SlotInRange(fromSlot) || !SlotInRange(toSlot) || (fromTrackId == toTrackId && fromSlot == toSlot)) return nullptr;
  auto kit = std::make_unique<PluginCopyKit>();
  CopyEnds ends;
  {
    std::lock_guard lock(song.structureMutex);
    ends = ReadCopyEnds(song, fromTrackId, fromSlot, toTrackId, toSlot, *kit);
  }
  if (!ends.source || !ends.destination) return nullptr;
  IPlugin& source = *ends.source;
  const std::string path = source.getPath();
  if (path.empty()) {
    TW_LOG(1, 1) << "[DIAG] PluginCopyRefused reason=no_path from=" << fromTrackId << "s" << fromSlot << '\n';
    return nullptr;
  }
  std::string state;
  const bool stateTaken = source.isLoaded() && TakeState(source, state);
  if (source.getPluginType() == PluginType::NATIVE && !stateTaken) {
    TW_LOG(1, 1) << "[DIAG] NativePluginCopy aborted: snapshot unavailable from=" << fromTrackId << "s" << fromSlot
                 << '\n';
    return nullptr;
  }
  std::shared_ptr<IPlugin> copy = CreateLike(song, source, path, toTrackId, toSlot);
  if (!copy) {
    TW_LOG(1, 1) << "[DIAG] PluginCopyRefused reason=load_failed from=" << fromTrackId << "s" << fromSlot
                 << " path=" << path << '\n';
    return nullptr;
  }
  kit->plugin = copy;
  if (!kit->placementAllowed(song, toTrackId, toSlot)) return nullptr;
  if (stateTaken) {
    const std::string file = MovePluginSnapshots(fromTrackId, fromSlot, toTrackId, toSlot);
    if (file.empty()) {
      TW_LOG(1, 1) << "[DIAG] PluginCopyStateNotCarried reason=no_state_file from=" << fromTrackId << "s" << fromSlot
                   << '\n';
    } else {
      LoadPluginStateThroughFile(*copy, file, state, toTrackId, toSlot);
    }
  }
  kit->bypassed = ends.bypassed;
  return kit.release();
}

}  // namespace tw
