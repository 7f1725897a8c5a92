#pragma once
// Which file hosting a plug-in hands to the dynamic loader. A VST3 plug-in is a bundle folder
// "<X>.vst3" whose module is "Contents/x86_64-linux/<X>.so" inside it; a VST2 plug-in is a
// shared object of its own. A module must also be an ELF shared object by its header, not by
// its name, so that no other file (an upload of the page, say) is ever mapped as code.
#include <filesystem>

#include "plugin_api/iplugin.h"

namespace tw {

// The module file of a VST3 path: for a ".vst3" folder (any case), its
// "Contents/x86_64-linux/<stem>.so"; a path that already names such a file inside a bundle is
// its own module. Empty for anything else, a plain file named ".vst3" included. Any thread.
std::filesystem::path Vst3BundleModuleFile(const std::filesystem::path& path);

// The file hosting `path` as `type` would load: the bundle's module for VST3, the path itself
// for VST2; empty for other types and for a VST3 path without a module. Any thread.
std::filesystem::path PluginModuleFile(PluginType type, const std::filesystem::path& path);

// Whether `file` (links followed) is a regular file whose ELF header says a 64-bit shared
// object. Reads the header only. Any thread.
bool IsElfSharedObject(const std::filesystem::path& file);

}  // namespace tw
