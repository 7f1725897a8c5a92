// The plug-in cache "plugin_metadata.json". A damaged cache is kept aside under a new name by the
// reader; the harness removes those copies so that the work folder does not fill up.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "plugins/plugin_library_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = tw::fuzz::WriteInput("plugin_metadata.json", data, size);
  tw::PluginLibraryService service;
  if (service.loadMetadata(path) == tw::PluginLibraryService::CacheRead::kDamaged) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tw::fuzz::WorkFolder(), ec)) {
      if (entry.path().filename().string().rfind("plugin_metadata.json.corrupt-", 0) == 0) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }
  return 0;
}
