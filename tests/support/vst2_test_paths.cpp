#include "support/vst2_test_paths.h"

namespace tw::test {

std::string Vst2FakePluginPath() { return TW_TEST_VST2_FAKE; }

}  // namespace tw::test
