// The plug-in probe program's answer, as the scan reads it from the pipe: one JSON object with
// the plug-in's record and log lines. What it accepts is written back as the probe would write
// it and read again to the same record, and goes through the library's cache file and back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "plugins/plugin_library_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  tw::PluginInfo info;
  std::vector<std::string> lines;
  if (!tw::ReadPluginProbeAnswer(answer, info, lines)) return 0;

  const nlohmann::json record = tw::PluginInfoToJson(info);
  nlohmann::json rewritten;
  rewritten["record"] = record;
  rewritten["log"] = lines;
  tw::PluginInfo again;
  std::vector<std::string> linesAgain;
  if (!tw::ReadPluginProbeAnswer(rewritten.dump(), again, linesAgain)) std::abort();
  if (tw::PluginInfoToJson(again) != record || linesAgain != lines) std::abort();

  // The scan keeps what it read in its cache file; that file must read back.
  static const std::string cache = (tw::fuzz::WorkFolder() / "plugin_metadata.json").string();
  tw::PluginLibraryService library;
  info.type = "VST3";
  library.setPluginsForTesting({info});
  library.saveMetadata(cache);
  library.setPluginsForTesting({});
  library.loadMetadata(cache);
  if (library.getPlugins().size() != 1) std::abort();
  return 0;
}
