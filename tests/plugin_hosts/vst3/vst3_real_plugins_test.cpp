// The VST3 host with real plug-ins from the system's VST3 folder (zam-plugins): each bundle is
// described by the probe program, loaded through a slot holder, processed at two rates and
// block sizes with parameter changes, saved into a state file that a fresh instance restores,
// and torn down.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/plugin_library_service.h"
#include "plugin_hosts/vst3/vst3_test_fixture.h"
#include "support/test_files.h"
#include "support/vst2_test_paths.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemVst3Folder = "/usr/lib/vst3";

const std::vector<std::string>& ZamBundles() {
  static const std::vector<std::string> names = {
      "ZaMaximX2", "ZaMultiComp", "ZaMultiCompX2", "ZamAutoSat", "ZamComp",  "ZamCompX2",
      "ZamDelay",  "ZamDynamicEQ", "ZamEQ2",       "ZamGEQ31",   "ZamGate",  "ZamGateX2",
      "ZamGrains", "ZamHeadX2",   "ZamPhono",      "ZamTube",    "ZamVerb"};
  return names;
}

// Parameters the host may set: automatable, neither read-only nor hidden (plug-ins keep
// internal parameters of their own among the hidden ones).
std::vector<uint32_t> WritableParameters(IPlugin& plugin) {
  std::vector<uint32_t> ids;
  auto* vst3 = dynamic_cast<Vst3Plugin*>(&plugin);
  vst3::IEditController* controller = vst3 ? vst3->controllerForCallbacks() : nullptr;
  const int32_t count = controller ? controller->getParameterCount() : 0;
  for (int32_t i = 0; i < count; ++i) {
    vst3::ParameterInfo info{};
    if (controller->getParameterInfo(i, info) != vst3::kResultOk) continue;
    const int32_t flags = info.flags;
    if ((flags & vst3::ParameterInfo::kCanAutomate) &&
        !(flags & (vst3::ParameterInfo::kIsReadOnly | vst3::ParameterInfo::kIsHidden))) {
      ids.push_back(info.id);
    }
  }
  return ids;
}

std::string BundlePath(const std::string& name) {
  return std::string(kSystemVst3Folder) + "/" + name + ".vst3";
}

class Vst3RealPluginTest : public Vst3Fixture {
 protected:
  void SetUp() override {
    Vst3Fixture::SetUp();
    for (const std::string& name : ZamBundles()) {
      if (!fs::exists(BundlePath(name))) {
        GTEST_SKIP() << BundlePath(name) << " is missing; scripts/setup installs zam-plugins";
      }
    }
    // What the plug-ins leave allocated at unload is reported under their own module names.
    for (const std::string& name : ZamBundles()) {
      KeepPluginModuleLoaded(BundlePath(name) + "/Contents/x86_64-linux/" + name + ".so");
    }
    PluginLibraryService::instance().setPluginDirectories({kSystemVst3Folder});
  }
  void TearDown() override {
    PluginLibraryService::instance().setPluginDirectories({});
    Vst3Fixture::TearDown();
  }
};

// Sine blocks, continuing the phase across blocks, on every channel.
class SineBlocks {
 public:
  SineBlocks(int channels, int frames, double frequency, double rate)
      : data_(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames))),
        step_(2.0 * std::numbers::pi * frequency / rate) {
    for (auto& ch : data_) pointers_.push_back(ch.data());
  }
  float** next() {
    for (size_t i = 0; i < data_.front().size(); ++i) {
      const auto v = static_cast<float>(0.5 * std::sin(phase_));
      phase_ += step_;
      for (auto& ch : data_) ch[i] = v;
    }
    return pointers_.data();
  }
  int channels() const { return static_cast<int>(pointers_.size()); }

 private:
  std::vector<std::vector<float>> data_;
  std::vector<float*> pointers_;
  double step_;
  double phase_ = 0.0;
};

// Standard error of the test while it lives; given back even when an assertion ends the test.
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) (void)testing::internal::GetCapturedStderr();
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

TEST_F(Vst3RealPluginTest, TheProbeDescribesEveryBundle) {
  PluginLibraryService library;
  library.setProbeProgram(PluginProbeProgram());
  library.setProbeSilenceLimitMs(20000);
  library.setPluginDirectories({kSystemVst3Folder});
  library.loadMetadata((dir_.path() / "cache.json").string());
  library.scan(false);
  const std::vector<PluginInfo> found = library.getPlugins();
  for (const std::string& name : ZamBundles()) {
    const fs::path bundle = fs::canonical(BundlePath(name));
    const auto it = std::find_if(found.begin(), found.end(),
                                 [&](const PluginInfo& p) { return p.path == bundle.string(); });
    ASSERT_NE(it, found.end()) << name << " was dropped by the scan";
    EXPECT_TRUE(it->isValid) << name;
    EXPECT_EQ(it->type, "VST3") << name;
    EXPECT_EQ(it->category, "Audio Module Class") << name;
    EXPECT_FALSE(it->name.empty()) << name;
    EXPECT_FALSE(it->vendor.empty()) << name << ": the factory's vendor stands in for the class's";
    EXPECT_GE(it->audioOutputCount, 1) << name;
  }
}

TEST_F(Vst3RealPluginTest, EachBundleLoadsProcessesSavesRestoresAndTearsDown) {
  struct Setup {
    int rate;
    int block;
  };
  for (const std::string& name : ZamBundles()) {
    for (const Setup setup : {Setup{44100, 512}, Setup{48000, 128}}) {
      SCOPED_TRACE(name + " at " + std::to_string(setup.rate) + "/" + std::to_string(setup.block));
      // The plug-ins check what the host hands them and complain on standard error.
      StderrCapture complaints;
      PluginFactory holder;
      {
        LogCapture log;
        holder.createPlugin(PluginType::VST3, BundlePath(name), setup.rate, setup.block, 0);
        ASSERT_EQ(holder.loadState(), PluginFactory::kTokenDone) << log.Finish();
      }
      std::shared_ptr<IPlugin> plugin = holder.getPlugin();
      ASSERT_TRUE(plugin && plugin->isLoaded());
      ASSERT_GE(plugin->getNumOutputs(), 1);
      const int inputs = std::max<int>(1, static_cast<int>(plugin->getNumInputs()));
      const std::vector<uint32_t> parameters = WritableParameters(*plugin);
      SineBlocks sine(inputs, setup.block, 440.0, setup.rate);
      bool finite = true;
      for (int block = 0; block < 24; ++block) {
        // Parameter changes from the host while the blocks run.
        if (block % 6 == 0 && !parameters.empty()) {
          const uint32_t id = parameters[static_cast<size_t>(block / 6) % parameters.size()];
          EXPECT_TRUE(plugin->setParameter(id, 0.25 * (block / 6)));
        }
        float** out = plugin->processChunk(sine.next(), inputs,
                                           static_cast<int>(plugin->getNumOutputs()), setup.block);
        ASSERT_NE(out, nullptr) << "block " << block;
        for (int ch = 0; ch < plugin->getNumOutputs(); ++ch) {
          for (int i = 0; i < setup.block; ++i) finite = finite && std::isfinite(out[ch][i]);
        }
      }
      EXPECT_TRUE(finite);

      const std::string file = (dir_.path() / (name + ".fxb")).string();
      ASSERT_TRUE(plugin->SaveChunk(file.c_str()));
      std::string saved;
      ASSERT_TRUE(plugin->CaptureProjectSnapshotBytes(saved));

      PluginFactory fresh;
      fresh.createPlugin(PluginType::VST3, BundlePath(name), setup.rate, setup.block, 0);
      ASSERT_EQ(fresh.loadState(), PluginFactory::kTokenDone);
      std::shared_ptr<IPlugin> restored = fresh.getPlugin();
      restored->LoadChunk(file.c_str());
      std::string again;
      ASSERT_TRUE(restored->CaptureProjectSnapshotBytes(again));
      EXPECT_EQ(again, saved) << "the restored instance gives back the saved state";

      holder.removePlugin();
      fresh.removePlugin();
      EXPECT_FALSE(plugin->isLoaded());
      // ZamAutoSat, which has no parameters, writes a state its own reader refuses ("read > 0");
      // that complaint is the plug-in's own.
      std::istringstream lines(complaints.take());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("assertion failure") == std::string::npos) continue;
        if (name == "ZamAutoSat" && line.find("\"read > 0\"") != std::string::npos) continue;
        ADD_FAILURE() << line;
      }
    }
  }
}

// The transport stops and starts after the buffers of the last block are gone (a removed slot's
// scratch that was the next slot's input): the plug-ins never read them again.
TEST_F(Vst3RealPluginTest, TransportChangesAfterTheLastBlocksBuffersAreGone) {
  const long page = sysconf(_SC_PAGESIZE);
  for (const std::string& name : ZamBundles()) {
    SCOPED_TRACE(name);
    PluginFactory holder;
    holder.createPlugin(PluginType::VST3, BundlePath(name), 48000, 128, 0);
    ASSERT_EQ(holder.loadState(), PluginFactory::kTokenDone);
    std::shared_ptr<IPlugin> plugin = holder.getPlugin();
    const int inputs = std::max<int>(1, static_cast<int>(plugin->getNumInputs()));
    const int outputs = static_cast<int>(plugin->getNumOutputs());
    const size_t bytes = static_cast<size_t>(page) * static_cast<size_t>(inputs);
    void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    std::vector<float*> in;
    for (int ch = 0; ch < inputs; ++ch) {
      in.push_back(reinterpret_cast<float*>(static_cast<char*>(region) + ch * page));
      std::fill(in.back(), in.back() + 128, 0.25f);
    }
    plugin->sendNoteEvent(0, 60, true, 100.0f, 0);
    ASSERT_NE(plugin->processChunk(in.data(), inputs, outputs, 128), nullptr);
    ASSERT_EQ(mprotect(region, bytes, PROT_NONE), 0);
    plugin->transportStop();
    plugin->stopProcessing();
    plugin->transportPlay();
    plugin->startProcessing();
    SineBlocks fresh(inputs, 128, 220.0, 48000);
    float** out = plugin->processChunk(fresh.next(), inputs, outputs, 128);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 128; ++i) EXPECT_TRUE(std::isfinite(out[0][i]));
    holder.removePlugin();
    munmap(region, bytes);
  }
}

}  // namespace
}  // namespace tw::test
