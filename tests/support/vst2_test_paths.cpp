#include "support/vst2_test_paths.h"

#include <dlfcn.h>

namespace tw::test {

std::string Vst2FakePluginPath() { return TW_TEST_VST2_FAKE; }

void KeepPluginModuleLoaded(const std::string& path) {
  // The handle is dropped on purpose: the module stays loaded for the whole run.
  (void)dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The editors' GL stack loads Mesa's driver and unloads it with the last context; kept
  // loaded, what it leaves behind can still be named for the leak suppressions.
  for (const char* mesa : {"libGLX_mesa.so.0", "libglapi.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    (void)dlopen(mesa, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
}

}  // namespace tw::test
