// The plug-in cache "plugin_metadata.json".
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "plugins/plugin_library_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = tw::fuzz::WriteInput("plugin_metadata.json", data, size);
  tw::PluginLibraryService service;
  service.loadMetadata(path);
  return 0;
}
