#pragma once
// Where the build put the fake VST2 plug-in, and the real plug-ins the tests load.
#include <string>

namespace tw::test {

// The fake plug-in's shared object ("TwFakeVst2.so").
std::string Vst2FakePluginPath();
// The folder the Debian VST2 plug-in packages install into.
inline const char* kSystemVst2Folder = "/usr/lib/vst";
// Keeps a real plug-in's module loaded until the process ends, so that what its editor leaves
// allocated is reported under the module's name (and suppressed as the plug-in's own) instead
// of at addresses of an unloaded module.
void KeepPluginModuleLoaded(const std::string& path);

}  // namespace tw::test
