#pragma once
// A loaded VST3 module: the shared object "X.vst3/Contents/x86_64-linux/X.so" of a bundle
// "X.vst3". Loading calls ModuleEntry(handle) and GetPluginFactory();
// the last reference calls ModuleExit() and closes the library. One module object is shared per
// canonical module path.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugin_hosts/vst3/vst3_abi.h"

namespace tw::vst3 {

struct ClassInfo {
  std::array<char, 16> cid{};
  std::string category;
  std::string name;
  std::string vendor;
  std::string version;
  std::string subCategories;  // "|"-joined, as the factory gives it
  uint32_t classFlags = 0;
};

class Module {
 public:
  // The module file of a path: for a ".vst3" folder, its "Contents/x86_64-linux/<stem>.so"; a
  // path naming that file is its own module; empty for anything else. Any thread.
  static std::filesystem::path ModuleFileFor(const std::filesystem::path& path);

  // Loads the module of `path` or shares the one already loaded from the same canonical module
  // file. Null with a readable `error` when the path has no module, the module is not an ELF
  // shared object, does not load, lacks the entry points or refuses ModuleEntry. Any thread.
  static std::shared_ptr<Module> Load(const std::string& path, std::string& error);

  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  IPluginFactory* factory() const { return factory_; }
  // The factory's classes in its order, each with the newest facts it gives: the Unicode ones
  // (names converted to UTF-8), else the second version's, else the first.
  std::vector<ClassInfo> classInfos() const;
  // Creates an instance of class `cid` answering `iid`; null when the factory refuses.
  FUnknown* createInstance(const std::array<char, 16>& cid, const Uid& iid) const;
  const std::string& modulePath() const { return modulePath_; }

 private:
  Module() = default;
  void* handle_ = nullptr;
  IPluginFactory* factory_ = nullptr;
  std::string modulePath_;
};

}  // namespace tw::vst3
