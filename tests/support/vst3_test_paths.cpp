/*
 * Hands two paths fixed at build time to tests as strings.
 */
#include "support/vst3_test_paths.h"

namespace tw::test {

std::string Vst3TestBundleDir() { return TW_TEST_VST3_BUNDLE_DIR; }
std::string PluginProbeProgram() { return TW_TEST_PLUGIN_PROBE; }

}  // namespace tw::test
