#pragma once
// What a plug-in move or load into a track's slot needs made before the command goes to the core
// thread, made by the page's request on the UI thread: the slot's holder when the slot never had
// one, and for a load the plug-in itself, created there (its VST3 set-up calls belong to that
// thread) and checked against the slot rules. The core links them with pointer work only; what
// the load takes out of the slot rides back in the kit and is let go with it, off the core.
#include <cstdint>
#include <memory>
#include <string>

#include "core/plugin_work/plugin_kit.h"

namespace tw {

class IPlugin;
class Song;

// The kit's plug-in is a load's, null for a move and for a load whose creation failed or that the
// slot rules refused (the page was told).
struct PluginSlotKit : PluginKit {
  // Lets go of the plug-in the load replaced as the history lets go of a plug-in
  // (plugin_retirement.h).
  ~PluginSlotKit();

  // The plug-in a load replaced, put here by the core.
  std::shared_ptr<IPlugin> replaced;
};

// The holder a move into slot `toSlot` of track `toTrackId` needs when that slot has none yet;
// null when the destination is no track of the song, the slot is out of range or has a holder.
// UI thread.
PluginSlotKit* PreparePluginMove(Song& song, int32_t toTrackId, int32_t toSlot);

// The plug-in of `path` created for slot `slot` of track `trackId` (with the slot's holder when it
// has none); null when the target is no track of the song, the slot is out of range, the track
// loads no plug-in of that kind or the caller is not the UI thread (the core then starts the load
// itself and its queue settles it). A kit without a plug-in when the creation fails or the slot
// rules refuse it (the page is told, with the code a refused load gives). UI thread: runs the
// plug-in's own code and takes its time.
PluginSlotKit* PreparePluginLoad(Song& song, int32_t trackId, int32_t slot, const std::string& path);

}  // namespace tw
