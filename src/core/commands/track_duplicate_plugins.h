#pragma once
// The plug-ins of a track's copy, made by the page's request before the copy goes to the core
// thread: each plug-in of the source is created again in the same slot of the copy, with the
// source's bypass flag and its state, which passes through a private temporary file of its own
// ("DuplicatedTrackPluginSnapshots") as a loaded state file does. The copy is in no song yet, so
// nothing renders its slots while they are filled, and the core only links the copy in. UI thread:
// plug-in creation and the state calls belong there (the VST3 interface says so).
#include <cstdint>
#include <memory>
#include <vector>

namespace tw {

class IPlugin;
class Track;

// One occupied slot of the source.
struct DuplicateSourcePlugin {
  int32_t slot = -1;
  std::shared_ptr<IPlugin> plugin;
  bool bypassed = false;
};

// What a copy's plug-ins are made from: the source's id and kind, and its occupied slots in
// order. Holding the plug-ins keeps them alive while they are copied without any lock.
struct DuplicatePluginSources {
  int32_t sourceId = -1;
  int32_t trackType = 0;
  std::vector<DuplicateSourcePlugin> slots;
};

// Takes the occupied slots of `source`. Caller holds the Song's structure mutex.
DuplicatePluginSources TakeDuplicatePluginSources(Track& source);

// Makes the copy's plug-ins in `copy`, a track no song holds, which will take the id `copyId`:
// the copy first takes the source's kind (the slot rules depend on it); then, slot by slot in
// order, a plug-in without a path is logged and left out; a loaded plug-in's state is taken in
// memory; the plug-in is created in the copy's slot with the source's bypass flag; a creation
// that fails, or a plug-in the slot rules refuse (which the page is told of), leaves a
// placeholder naming it; and the state, written to a fresh state file, is loaded into the new
// plug-in, after which the file is deleted. A plug-in whose state cannot be taken or written is
// copied without it. UI thread; runs the plug-ins' own code and takes its time.
void MakeDuplicatePlugins(const DuplicatePluginSources& sources, Track& copy, int32_t copyId);

}  // namespace tw
