#pragma once
// A plug-in copied to a slot, made by the page's request before the command goes to the core
// thread: the copy is created again from the source's path on the UI thread, the source's state is
// taken there and loaded into the copy (plugin_state_transfer.h; the state calls of a VST3 plug-in
// belong to that thread), and a holder is made for the destination slot when it has none. Nothing
// renders the copy until the core links it into the slot with pointer work only.
#include <cstdint>

#include "core/plugin_work/plugin_kit.h"

namespace tw {

class Song;

// The kit's plug-in is the copy, with the source's state.
struct PluginCopyKit : PluginKit {
  bool bypassed = false;  // the source slot's flag
};

// Makes the copy of the plug-in in slot `fromSlot` of `fromTrackId` for slot `toSlot` of
// `toTrackId` (the master bus is -2), with the source slot's bypass flag. Null, with a log line,
// when the source slot holds no plug-in (the core then logs it as before), the plug-in has no
// path, a built-in effect cannot give its state ("[DIAG] NativePluginCopy aborted: ..."), the
// creation fails, the destination does not exist, or the slot rules refuse the copy there (the
// page is told, as a load is). A plug-in whose state cannot be taken otherwise is copied without
// it. UI thread: runs the plug-ins' own code and takes its time.
PluginCopyKit* PreparePluginCopy(Song& song, int32_t fromTrackId, int32_t fromSlot, int32_t toTrackId, int32_t toSlot);

}  // namespace tw
