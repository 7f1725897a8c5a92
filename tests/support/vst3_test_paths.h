#pragma once
// Where the build put the VST3 test bundle and the plug-in probe program.
#include <string>

namespace tw::test {

// The "TwTestGain.vst3" bundle folder.
std::string Vst3TestBundleDir();
// The probe program the library scan starts.
std::string PluginProbeProgram();

}  // namespace tw::test
