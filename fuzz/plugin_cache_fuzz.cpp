// The plug-in cache "plugin_metadata.json". A damaged cache throws out of the reader and its
// caller, the library scan, catches that and rebuilds the cache; the harness does the same.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "plugins/plugin_library_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = tw::fuzz::WriteInput("plugin_metadata.json", data, size);
  tw::PluginLibraryService service;
  try {
    service.loadMetadata(path);
  } catch (const std::exception&) {
  }
  return 0;
}
