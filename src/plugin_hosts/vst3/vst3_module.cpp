/*
 * Turns a plug-in path into a running shared library and hands out its factory's class
 * descriptions and instances. Load resolves the path to a canonical file, then looks it up in a
 * process-wide map of weak pointers or opens it and runs its entry points. The map never keeps a
 * module alive: callers' shared pointers do, and the custom deleter drops the entry and unloads
 * under the mutex that Load holds. Objects made by createInstance run code from the library, so
 * they must be released before the last Module reference.
 */
#include "plugin_hosts/vst3/vst3_module.h"

#include <dlfcn.h>

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "plugin_hosts/plugin_module_file.h"
#include "plugin_hosts/vst3/vst3_host_objects.h"

namespace tw::vst3 {
namespace {

// Loaded modules by canonical module path. The mutex also covers a module's exit, so a new
// load of the same file never interleaves with the last release of the previous one.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::weak_ptr<Module>>& Registry() {
  // Allocated once and never freed, so a module released during static destruction still finds a
  // live map.
  static auto* r = new std::map<std::string, std::weak_ptr<Module>>();
  return *r;
}

// The bound matters when a field is filled to the end without a terminator: a 64-byte field with
// no null yields 64 characters and no read beyond it.
std::string FixedText(const char* text, size_t max) { return std::string(text, strnlen(text, max)); }

}  // namespace

std::filesystem::path Module::ModuleFileFor(const std::filesystem::path& path) {
  return Vst3BundleModuleFile(path);
}

std::shared_ptr<Module> Module::Load(const std::string& path, std::string& error) {
  error.clear();
  const std::filesystem::path file = ModuleFileFor(path);
  if (file.empty()) {
    error = "not a VST3 bundle: " + path;
    return nullptr;
  }
  std::error_code ec;
  // Resolves symlinks, so two paths that lead to one file give the same key and share a module.
  const std::filesystem::path canonical = std::filesystem::canonical(file, ec);
  if (ec) {
    error = "module file not found: " + file.string();
    return nullptr;
  }
  // Only a shared object is handed to the loader, whatever the file is called.
  if (!IsElfSharedObject(canonical)) {
    error = "module file is not a shared object: " + file.string();
    return nullptr;
  }
  const std::string key = canonical.string();
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // A key seen for the first time gets an empty weak pointer here, whose lock() is null, so
  // loading goes on.
  if (auto existing = Registry()[key].lock()) return existing;

  void* handle = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    error = text ? text : "dlopen failed";
    return nullptr;
  }
  auto entry = reinterpret_cast<ModuleEntryFunc>(dlsym(handle, "ModuleEntry"));
  auto getFactory = reinterpret_cast<GetFactoryProc>(dlsym(handle, "GetPluginFactory"));
  if (!getFactory) {
    error = "GetPluginFactory not exported";
    dlclose(handle);
    return nullptr;
  }
  // ModuleEntry is optional: a library without it goes straight to its factory.
  if (entry && !entry(handle)) {
    error = "ModuleEntry failed";
    dlclose(handle);
    return nullptr;
  }
  IPluginFactory* factory = getFactory();
  if (!factory) {
    error = "GetPluginFactory returned no factory";
    // The entry step has already passed, so it is balanced with ModuleExit before closing; the
    // earlier failures close without it.
    if (auto exit = reinterpret_cast<ModuleExitFunc>(dlsym(handle, "ModuleExit"))) exit();
    dlclose(handle);
    return nullptr;
  }
  auto* module = new Module();
  module->handle_ = handle;
  module->factory_ = factory;
  module->modulePath_ = key;
  std::shared_ptr<Module> shared(module, [](Module* m) {
    std::lock_guard<std::mutex> guard(RegistryMutex());
    auto it = Registry().find(m->modulePath_);
    // Another thread may load this file after the count reached zero but before this lock; its
    // live entry is not expired and stays.
    if (it != Registry().end() && it->second.expired()) Registry().erase(it);
    delete m;
  });
  Registry()[key] = shared;
  return shared;
}

Module::~Module() {
  // The factory's code lives in the library, so it is released before ModuleExit and dlclose.
  if (factory_) factory_->release();
  if (handle_) {
    if (auto exit = reinterpret_cast<ModuleExitFunc>(dlsym(handle_, "ModuleExit"))) exit();
    dlclose(handle_);
  }
}

std::vector<ClassInfo> Module::classInfos() const {
  std::vector<ClassInfo> out;
  if (!factory_) return out;
  IPtr<IPluginFactory3> f3 = QueryAs<IPluginFactory3>(factory_, kIPluginFactory3Iid);
  IPtr<IPluginFactory2> f2 = QueryAs<IPluginFactory2>(factory_, kIPluginFactory2Iid);
  const int32_t count = factory_->countClasses();
  for (int32_t i = 0; i < count; ++i) {
    ClassInfo info;
    // The newest facts a class gives: a class may declare its Unicode facts alone.
    PClassInfoW cw{};
    PClassInfo2 c2{};
    // The choice is made per class: one refused here still tries the second version, then the
    // first.
    if (f3 && f3->getClassInfoUnicode(i, &cw) == kResultOk) {
      std::memcpy(info.cid.data(), cw.cid, 16);
      info.category = FixedText(cw.category, sizeof cw.category);
      info.name = Utf16ToUtf8(cw.name, std::size(cw.name));
      info.vendor = Utf16ToUtf8(cw.vendor, std::size(cw.vendor));
      info.version = Utf16ToUtf8(cw.version, std::size(cw.version));
      info.subCategories = FixedText(cw.subCategories, sizeof cw.subCategories);
      info.classFlags = cw.classFlags;
    } else if (f2 && f2->getClassInfo2(i, &c2) == kResultOk) {
      std::memcpy(info.cid.data(), c2.cid, 16);
      info.category = FixedText(c2.category, sizeof c2.category);
      info.name = FixedText(c2.name, sizeof c2.name);
      info.vendor = FixedText(c2.vendor, sizeof c2.vendor);
      info.version = FixedText(c2.version, sizeof c2.version);
      info.subCategories = FixedText(c2.subCategories, sizeof c2.subCategories);
      info.classFlags = c2.classFlags;
    } else {
      PClassInfo c{};
      // A class that cannot be described is skipped, so positions can shift: if class 1 of 3
      // fails, out[1] holds factory class 2.
      if (factory_->getClassInfo(i, &c) != kResultOk) continue;
      std::memcpy(info.cid.data(), c.cid, 16);
      info.category = FixedText(c.category, sizeof c.category);
      info.name = FixedText(c.name, sizeof c.name);
    }
    out.push_back(std::move(info));
  }
  return out;
}

FUnknown* Module::createInstance(const std::array<char, 16>& cid, const Uid& iid) const {
  if (!factory_) return nullptr;
  UidBytes iidBytes(iid);
  void* obj = nullptr;
  // The caller owns the returned reference and must release it.
  if (factory_->createInstance(cid.data(), iidBytes.data(), &obj) != kResultOk) return nullptr;
  return static_cast<FUnknown*>(obj);
}

}  // namespace tw::vst3
