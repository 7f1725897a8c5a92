#include "fuzz_support.h"

#include <stdlib.h>

#include <fstream>

namespace tw::fuzz {

const std::filesystem::path& WorkFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-fuzz-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    std::filesystem::path p = made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(p / "appdata");
    ::setenv("LOCALAPPDATA", (p / "appdata").c_str(), 1);
    return p;
  }();
  return folder;
}

std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
  const std::filesystem::path path = WorkFolder() / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path.string();
}

}  // namespace tw::fuzz

// PortMidi's initialisation drops the default-device names it allocates; without this the leak
// check at the end of every fuzzing run that reaches the engine reports it as a crash.
extern "C" const char* __lsan_default_suppressions() { return "leak:libportmidi\n"; }
