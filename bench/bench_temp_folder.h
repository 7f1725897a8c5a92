#pragma once
// A benchmark's own folder under the temporary folder: a fresh name no other run shares (mkdtemp,
// mode 0700), removed with everything in it when the object goes. A benchmark that keeps one for
// the whole program holds it in a function-local static.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tw::bench {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder for the whole program, removed at its exit, made on the first call.
inline const std::filesystem::path& ProgramTempFolder(const std::string& prefix) {
  static const TempFolder folder(prefix);
  return folder.path();
}

}  // namespace tw::bench
