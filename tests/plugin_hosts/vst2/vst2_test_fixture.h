#pragma once
// Shared set-up of the VST2 host tests: the fake UI thread, a fresh per-user folder, the fake
// plug-in's switchboard, and the host's internals the tests drive directly.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/plugin_library_service.h"
#include "plugin_hosts/vst2/vst2_plugin.h"
#include "plugins/plugins_test_support.h"
#include "support/vst2_fake_plugin/fake_vst2_control.h"
#include "support/vst2_test_paths.h"

namespace tw {

class Vst2PluginTestAccess {
 public:
  static std::atomic<bool>& busy(Vst2Plugin& p) { return p.busy_; }
  static std::atomic<bool>& processing(Vst2Plugin& p) { return p.processing_; }
  // Room of the ring of events sent for the next block, of the block's list and of the record
  // that hands it over.
  static size_t pendingEventRoom(Vst2Plugin& p) { return static_cast<size_t>(p.pendingEvents_.capacity()); }
  static size_t processingEventRoom(Vst2Plugin& p) { return p.processingEvents_.capacity(); }
  static size_t eventBlockBytes(Vst2Plugin& p) { return p.eventBlock_.size(); }
  // The plug-in's own value of a parameter, read past the host's snapshot.
  static float pluginParameter(Vst2Plugin& p, int32_t index) {
    vst2::AEffect* e = p.aEffect_.load();
    return e && e->getParameter ? e->getParameter(e, index) : -1.0f;
  }
};

namespace test {

// Opens the fake plug-in to reach its switchboard; resets it on both ends.
class FakeVst2 {
 public:
  FakeVst2() {
    handle_ = dlopen(Vst2FakePluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("cannot open the fake plug-in: ") + dlerror());
    control_ = reinterpret_cast<TwFakeVst2Control* (*)()>(dlsym(handle_, "TwFakeVst2ControlBlock"))();
    reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "TwFakeVst2Reset"));
    callHost_ = reinterpret_cast<intptr_t (*)(int32_t, int32_t, intptr_t, void*, float)>(
        dlsym(handle_, "TwFakeVst2CallHost"));
    reset_();
  }
  ~FakeVst2() {
    reset_();
    dlclose(handle_);
  }
  FakeVst2(const FakeVst2&) = delete;
  FakeVst2& operator=(const FakeVst2&) = delete;

  TwFakeVst2Control& c() { return *control_; }
  intptr_t callHost(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                    float opt = 0.0f) {
    return callHost_(opcode, index, value, ptr, opt);
  }
  static std::string path() { return Vst2FakePluginPath(); }
  // A copy of the fake under another file name in `folder`.
  static std::string CopyTo(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path target = folder / (name + ".so");
    std::filesystem::copy_file(path(), target, std::filesystem::copy_options::overwrite_existing);
    return target.string();
  }

 private:
  void* handle_ = nullptr;
  TwFakeVst2Control* control_ = nullptr;
  void (*reset_)() = nullptr;
  intptr_t (*callHost_)(int32_t, int32_t, intptr_t, void*, float) = nullptr;
};

// A channel set with its own storage and the pointer array processChunk takes.
struct Block {
  Block(int channels, int frames, float value = 1.0f)
      : data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames), value)) {
    for (auto& ch : data) pointers.push_back(ch.data());
  }
  float** in() { return pointers.data(); }
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

class Vst2Fixture : public PluginFactoryFixture {
 protected:
  void SetUp() override {
    PluginFactoryFixture::SetUp();
    env_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", dir_.path().string());
  }
  void TearDown() override {
    PluginLibraryService::instance().setPluginDirectories({});
    PluginFactoryFixture::TearDown();
  }

  std::unique_ptr<Vst2Plugin> make(int rate = 48000, int block = 64,
                                   const std::string& path = FakeVst2::path(),
                                   PluginFactory* owner = nullptr) {
    return std::make_unique<Vst2Plugin>(owner, path, EditorHostRecord{}, rate, block, 0);
  }

  ScopedTempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  FakeVst2 fake_;
};

}  // namespace test
}  // namespace tw
