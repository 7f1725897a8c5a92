#pragma once
// What every harness shares: a private per-process folder (LOCALAPPDATA points into it) and a
// way to hand the input bytes to a reader that takes a file path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tw::fuzz {

// The process's private folder, made on first use; LOCALAPPDATA is set to its "appdata" child.
const std::filesystem::path& WorkFolder();

// Writes the bytes to `name` inside the work folder (replacing it) and returns the full path.
std::string WriteInput(const std::string& name, const uint8_t* data, size_t size);

}  // namespace tw::fuzz
