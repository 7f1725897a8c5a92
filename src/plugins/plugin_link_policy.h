#pragma once
// Which plug-in paths the program lists, probes and loads. One rule serves the library scan,
// the probe and a slot's load alike, so that none of them depends on whether another ran first.
//
// A plug-in is what the scan finds below a configured plug-in folder: links are followed,
// whoever owns them (linking a plug-in into one's own plug-in folder is a common habit, and a
// distribution may link a folder of plug-ins into the system's), as long as the plug-in's final
// target is a proper module (an ELF shared object by its header) outside the program's own
// folders, where the program and the page's uploads write.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plugin_api/iplugin.h"

namespace tw {

// The most folder names a plug-in may lie below its plug-in folder; the scan goes no deeper.
inline constexpr int kMaxPluginFolderDepth = 16;

enum class PluginPathVerdict {
  kAllowed,
  kNotInPluginFolder,  // not below a configured plug-in folder as written
  kParentReference,    // holds "..", which names one place as written and another once resolved
  kTooDeep,            // more than kMaxPluginFolderDepth names below the plug-in folder
  kFolderLoop,         // passes through a folder it is already inside
  kMissing,            // the path or a folder on its way does not resolve
  kInProgramFolders,   // the path or its module resolves into the program's own folders
  kNoModule,           // no module file: not a bundle, or a bundle without its platform module
  kNotSharedObject,    // the module file is no ELF shared object
};

// The verdict's code for log lines: "allowed", "not_in_plugin_folder", "parent_reference",
// "too_deep", "folder_loop", "missing", "in_program_folders", "no_module", "not_shared_object".
const char* PluginPathVerdictCode(PluginPathVerdict verdict);

// The rule. `path` (a VST3 bundle folder or its module file; a VST2 shared object) is allowed
// when it lies below one of `folders` as written (the folder as the scan walks it, or its
// canonical form), at most kMaxPluginFolderDepth names down, with no ".." and no folder it
// passes through resolving to one it has already passed; when it and its module file resolve
// outside the program's own folders; and when the module file is an ELF shared object. A
// relative path is taken from the working folder. Reads the file system; any thread.
PluginPathVerdict DecidePluginPath(PluginType type, const std::filesystem::path& path,
                                   const std::vector<std::string>& folders);

// Calls `visit(path, bundle)` for every ".vst3" entry below `folder` the way the scan finds
// them: a folder (a bundle, not entered) or a regular file, links followed, folders entered at
// most kMaxPluginFolderDepth names down and never one the walk is already inside. An entry whose
// status cannot be read is skipped; a folder that cannot be listed throws
// std::filesystem::filesystem_error. Any thread.
void WalkPluginFolder(const std::string& folder, const std::function<void(const std::string&, bool)>& visit);

}  // namespace tw
