#pragma once
// A plug-in's state carried over to a new instance of it, on the UI thread (the state calls of a
// VST3 plug-in belong there): taken in memory, as the plug-in's SaveChunk would write it, and
// loaded into the new instance through a fresh private state file of its own, as a loaded state
// file is, which goes once read. A track's copy and a plug-in copied to a slot both make their
// copies so.
#include <cstdint>
#include <string>

namespace tw {

class IPlugin;

// The bytes the plug-in's SaveChunk would write (built-in effects: their state text; VST3: its
// state container; VST2: its bank); false, `bytes` empty, when the plug-in gives none. Throws
// what the plug-in throws. UI thread.
bool CapturePluginState(IPlugin& plugin, std::string& bytes);

// Writes `bytes` to the fresh state file `file` and has `plugin` (of slot `slot` of `trackId`)
// load it, then deletes the file; a file that cannot be written, or a load that throws, is logged
// and leaves the plug-in as it was. UI thread.
void LoadPluginStateThroughFile(IPlugin& plugin, const std::string& file, const std::string& bytes, int32_t trackId,
                                int32_t slot);

}  // namespace tw
