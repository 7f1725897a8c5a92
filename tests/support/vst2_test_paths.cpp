#include "support/vst2_test_paths.h"

#include <dlfcn.h>

namespace tw::test {

std::string Vst2FakePluginPath() { return TW_TEST_VST2_FAKE; }

void KeepPluginModuleLoaded(const std::string& path) {
  // The handle is dropped on purpose: the module stays loaded for the whole run.
  (void)dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace tw::test
