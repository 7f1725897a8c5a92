// The VST3 host's cost per block around the test gain plug-in, beside the plug-in's bare
// process() in the same run, and the library scan of 50 bundles, cold and warm.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_vst3_bare.h"
#include "plugins/plugin_library_service.h"
#include "plugin_hosts/vst3/vst3_plugin.h"

namespace {

namespace fs = std::filesystem;
using namespace tw;

constexpr int kFrames = 512;

using bench::Buffers;

// Arguments: input channels (2: direct mode, 1: copy mode), parameter changes per block.
void BM_ProcessChunk(benchmark::State& state) {
  const int inputs = static_cast<int>(state.range(0));
  const int changes = static_cast<int>(state.range(1));
  Vst3Plugin plugin(nullptr, TW_BENCH_VST3_BUNDLE, EditorHostRecord{}, 48000, kFrames);
  Buffers in(inputs, kFrames);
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
  bench::RunBareVst3Process(state, TW_BENCH_VST3_BUNDLE, 48000.0, kFrames, nullptr);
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
