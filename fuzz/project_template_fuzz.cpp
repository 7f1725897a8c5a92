// The template filter: a template's copied project file is read and written again without the
// clip kinds the template leaves out, and their clip files are removed from its assets folder.
// The input's first byte chooses the kinds kept (bit 0 audio, bit 1 MIDI); the rest is the
// copied project file, in a template folder beside another template and a file outside both.
// Whatever the file names, nothing outside the template's assets folder is removed, and a
// filtered file is a project document again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "runtime/bounded_json.h"
#include "ui/requests/project_templates.h"

namespace {

namespace fs = std::filesystem;

fs::path Base() { return tw::fuzz::WorkFolder() / "Templates"; }

// Files that must outlive every filter.
const fs::path kKept[] = {"outside.wav", "T/notes.wav", "U/audio/1_tw_1_0.wav", "T/audio/../../U/audio/2.wav"};

void Plant() {
  const fs::path base = Base();
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base / "T" / "audio");
  fs::create_directories(base / "U" / "audio");
  for (const fs::path& kept : kKept) std::ofstream(base / kept) << "RIFF";
  for (const char* name : {"1_tw_1_0.wav", "a.wav", "s.fxb"}) std::ofstream(base / "T" / "audio" / name) << "RIFF";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Plant();
  const fs::path file = Base() / "T" / "T.twp";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data + 1),
                                              static_cast<std::streamsize>(size - 1));
  bool filtered = false;
  try {
    tw::FilterTemplateProject(file, Base() / "T" / "audio", (data[0] & 1) != 0, (data[0] & 2) != 0);
    filtered = (data[0] & 3) != 3;
  } catch (const std::runtime_error&) {
  }
  for (const fs::path& kept : kKept) {
    if (!fs::exists(Base() / kept)) std::abort();
  }
  if (filtered) {
    nlohmann::json again;
    if (tw::ReadBoundedJsonFile(file, tw::kProjectJsonLimits, again) != tw::JsonReadResult::kOk) std::abort();
  }
  return 0;
}
