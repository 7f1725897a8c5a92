#pragma once
// Where the build put the fake VST2 plug-in, and the real plug-ins the tests load.
#include <string>

namespace tw::test {

// The fake plug-in's shared object ("TwFakeVst2.so").
std::string Vst2FakePluginPath();
// The folder the Debian VST2 plug-in packages install into.
inline const char* kSystemVst2Folder = "/usr/lib/vst";

}  // namespace tw::test
