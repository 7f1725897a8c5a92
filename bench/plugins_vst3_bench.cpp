// The VST3 host's cost per block around the test gain plug-in, beside the plug-in's bare
// process() in the same run, and the library scan of 50 bundles, cold and warm.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugins/plugin_library_service.h"
#include "plugins/vst3/vst3_host_objects.h"
#include "plugins/vst3/vst3_module.h"
#include "plugins/vst3/vst3_plugin.h"

namespace {

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::vst3;

constexpr int kFrames = 512;

struct Buffers {
  explicit Buffers(int channels) : data(static_cast<size_t>(channels), std::vector<float>(kFrames, 0.25f)) {
    for (auto& ch : data) pointers.push_back(ch.data());
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

// Arguments: input channels (2: direct mode, 1: copy mode), parameter changes per block.
void BM_ProcessChunk(benchmark::State& state) {
  const int inputs = static_cast<int>(state.range(0));
  const int changes = static_cast<int>(state.range(1));
  Vst3Plugin plugin(nullptr, TW_BENCH_VST3_BUNDLE, EditorHostRecord{}, 48000, kFrames);
  Buffers in(inputs);
  for (auto _ : state) {
    for (int i = 0; i < changes; ++i) plugin.pushParameterChange_(static_cast<uint32_t>(i), 0.5);
    benchmark::DoNotOptimize(plugin.processChunk(in.pointers.data(), inputs, 2, kFrames));
  }
  state.SetLabel(inputs == 2 ? "direct" : "copy");
}
BENCHMARK(BM_ProcessChunk)->Args({2, 0})->Args({2, 64})->Args({1, 0})->Args({1, 64});

// What the 64-change cases spend in the ring alone: 64 pushes (made on other threads in the
// program) and the 64 pops of the block.
void BM_ParameterRing64(benchmark::State& state) {
  BoundedMpmcQueue<ParameterChange> ring(256);
  for (auto _ : state) {
    for (uint32_t i = 0; i < 64; ++i) {
      ParameterChange c{i, 0.5};
      ring.tryPush(c);
    }
    ParameterChange out;
    while (ring.tryPop(out)) benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParameterRing64);

// The same plug-in's process() called directly with a prepared record: the floor the host's
// own overhead is measured against.
void BM_BareProcess(benchmark::State& state) {
  std::string error;
  auto module = Module::Load(TW_BENCH_VST3_BUNDLE, error);
  if (!module) {
    state.SkipWithError(error.c_str());
    return;
  }
  ClassInfo audio;
  for (const auto& c : module->classInfos()) {
    if (c.category == kVstAudioEffectClass) audio = c;
  }
  FUnknown* created = module->createInstance(audio.cid, kIComponentIid);
  auto component = QueryAs<IComponent>(created, kIComponentIid);
  created->release();
  FUnknown* context = Vst3Plugin::hostContext();
  component->initialize(context);
  context->release();
  auto processor = QueryAs<IAudioProcessor>(component.get(), kIAudioProcessorIid);
  ProcessSetup setup{kRealtime, kSample32, kFrames, 48000.0};
  processor->setupProcessing(setup);
  component->setActive(true);
  processor->setProcessing(true);
  Buffers in(2), out(2);
  AudioBusBuffers inBus{};
  inBus.numChannels = 2;
  inBus.channelBuffers32 = in.pointers.data();
  AudioBusBuffers outBus{};
  outBus.numChannels = 2;
  outBus.channelBuffers32 = out.pointers.data();
  ProcessContext ctx{};
  ProcessData data{};
  data.processMode = kRealtime;
  data.symbolicSampleSize = kSample32;
  data.numSamples = kFrames;
  data.numInputs = 1;
  data.numOutputs = 1;
  data.inputs = &inBus;
  data.outputs = &outBus;
  data.processContext = &ctx;
  for (auto _ : state) benchmark::DoNotOptimize(processor->process(data));
  processor->setProcessing(false);
  component->setActive(false);
  component->terminate();
}
BENCHMARK(BM_BareProcess);

struct ScanFolder {
  ScanFolder() {
    std::string pattern = (fs::temp_directory_path() / "tw-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    const fs::path so = fs::path(TW_BENCH_VST3_BUNDLE) / "Contents" / "x86_64-linux" / "TwTestGain.so";
    for (int i = 0; i < 50; ++i) {
      const std::string name = "Bench" + std::to_string(i);
      const fs::path dir = root / "plugins" / (name + ".vst3") / "Contents" / "x86_64-linux";
      fs::create_directories(dir);
      fs::copy_file(so, dir / (name + ".so"));
    }
  }
  ~ScanFolder() { fs::remove_all(root); }
  fs::path root;
};

// Argument: 0 cold (every bundle probed), 1 warm (every bundle taken from the cache file).
void BM_LibraryScan50Bundles(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  ScanFolder folder;
  const std::string cache = (folder.root / "cache.json").string();
  auto scanOnce = [&] {
    PluginLibraryService library;
    library.setProbeProgram(TW_BENCH_PLUGIN_PROBE);
    library.setPluginDirectories({(folder.root / "plugins").string()});
    library.loadMetadata(cache);
    library.scan(false);
    return library.getPlugins().size();
  };
  if (warm) scanOnce();
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      fs::remove(cache);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(scanOnce());
  }
}
BENCHMARK(BM_LibraryScan50Bundles)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryScan50Bundles)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
