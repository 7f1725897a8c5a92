// The plug-in probe program: probes one VST3 module file in a process of its own, so that a
// plug-in that crashes or hangs while being described cannot take the application down. It
// prints one JSON object, {"record": <the plug-in record>, "log": [<lines>]}, on standard
// output and exits 0; exit 2 for a wrong command line.
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "plugin_hosts/vst3/vst3_probe.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarnwick-plugin-probe <module path>\n");
    return 2;
  }
  tw::PluginInfo facts;
  facts.path = argv[1];
  const tw::Vst3ProbeOutcome outcome = tw::ProbeVst3Module(argv[1], facts);
  nlohmann::json answer;
  answer["record"] = tw::PluginInfoToJson(outcome.record);
  answer["log"] = outcome.log;
  std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::flush;
  return 0;
}
