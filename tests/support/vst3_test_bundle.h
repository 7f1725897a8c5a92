#pragma once
// Reaches the switchboard of a VST3 test bundle (the built one or a copy) by opening its module
// file, and makes renamed copies of the bundle in a temporary folder.
#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/vst3_test_bundle/test_bundle_control.h"
#include "support/vst3_test_paths.h"

namespace tw::test {

class TestBundle {
 public:
  // The built bundle, or a copy made by CopyTo. Resets the switchboard.
  explicit TestBundle(std::string bundlePath = Vst3TestBundleDir()) : path_(std::move(bundlePath)) {
    const std::filesystem::path p(path_);
    const std::string so = (p / "Contents" / "x86_64-linux" / (p.stem().string() + ".so")).string();
    handle_ = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("cannot open test bundle: ") + dlerror());
    control_ = reinterpret_cast<TwTestBundleControl* (*)()>(dlsym(handle_, "TwTestBundleControlBlock"))();
    reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "TwTestBundleReset"));
    resize_ = reinterpret_cast<int32_t (*)(int32_t, int32_t)>(dlsym(handle_, "TwTestBundleRequestResize"));
    reset_();
  }
  ~TestBundle() {
    reset_();
    dlclose(handle_);
  }
  TestBundle(const TestBundle&) = delete;
  TestBundle& operator=(const TestBundle&) = delete;

  const std::string& path() const { return path_; }
  TwTestBundleControl& control() { return *control_; }
  void reset() { reset_(); }
  // Makes the last editor view the bundle created ask its frame for a new size.
  int32_t requestResize(int32_t w, int32_t h) { return resize_(w, h); }

  // Copies the built bundle to "<folder>/<name>.vst3" with its module renamed "<name>.so";
  // returns the bundle's path.
  static std::string CopyTo(const std::filesystem::path& folder, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path target = folder / (name + ".vst3");
    const fs::path moduleDir = target / "Contents" / "x86_64-linux";
    fs::create_directories(moduleDir);
    const fs::path source = fs::path(Vst3TestBundleDir()) / "Contents" / "x86_64-linux" / "TwTestGain.so";
    fs::copy_file(source, moduleDir / (name + ".so"), fs::copy_options::overwrite_existing);
    return target.string();
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
  TwTestBundleControl* control_ = nullptr;
  void (*reset_)() = nullptr;
  int32_t (*resize_)(int32_t, int32_t) = nullptr;
};

}  // namespace tw::test
