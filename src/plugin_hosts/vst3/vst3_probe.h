#pragma once
// The VST3 part of probing one plug-in file: load the module, choose the first audio class (or
// the first class), copy its facts, create and initialise its component once for the bus
// counts, and classify. It runs the plug-in's own code, so the library scan runs it in a child
// process (the probe program) and never in the application itself.
#include <string>
#include <vector>

#include "plugin_api/plugin_info.h"
#include "plugin_hosts/vst3/vst3_abi.h"

namespace tw {

struct Vst3ProbeOutcome {
  PluginInfo record;
  std::vector<std::string> log;  // lines for the parent to write
};

// Probes `path` into `info` (which holds the file facts). `isValid` stays false when the module
// does not load or lists no class; ".dll" files are refused.
Vst3ProbeOutcome ProbeVst3Module(const std::string& path, PluginInfo info);

// The scan's own host context, created on first use; a new reference for the caller.
vst3::FUnknown* GetScanHostContext();

}  // namespace tw
