// The VST2 host's cost per block around the fake gain plug-in, beside the VST3 host around its
// test gain, each beside its plug-in's bare process call in the same run (512-frame stereo at
// 44100 Hz, 0 and 64 MIDI events per block); and a real reverb's cost per block.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_vst3_bare.h"
#include "plugin_hosts/vst2/vst2_abi.h"
#include "plugin_hosts/vst2/vst2_plugin.h"
#include "plugin_hosts/vst3/vst3_host_objects.h"
#include "plugin_hosts/vst3/vst3_plugin.h"

namespace {

using namespace tw;

constexpr int kFrames = 512;
constexpr int kRate = 44100;

using bench::Buffers;

// Argument: MIDI events per block, sent before the block as the track's MIDI path does.
void BM_Vst2ProcessChunk(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  Vst2Plugin plugin(nullptr, TW_BENCH_VST2_FAKE, EditorHostRecord{}, kRate, kFrames, 0);
  Buffers in(2, kFrames);
  for (auto _ : state) {
    for (int i = 0; i < events; ++i) plugin.sendNoteEvent(0, i, (i & 1) == 0, 100.0f, i);
    benchmark::DoNotOptimize(plugin.processChunk(in.pointers.data(), 2, 2, kFrames));
  }
}
BENCHMARK(BM_Vst2ProcessChunk)->Arg(0)->Arg(64);

// The fake's own calls with records prepared once: the floor of the VST2 cases.
void BM_Vst2BareProcess(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  void* module = dlopen(TW_BENCH_VST2_FAKE, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    state.SkipWithError("cannot open the fake plug-in");
    return;
  }
  auto entry = reinterpret_cast<vst2::EntryProc>(dlsym(module, "VSTPluginMain"));
  vst2::AEffect* e = entry(&Vst2Plugin::VstHostCallbackEntry);
  e->dispatcher(e, vst2::effOpen, 0, 0, nullptr, 0.0f);
  e->dispatcher(e, vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
  Buffers in(2, kFrames), out(2, kFrames);
  std::vector<vst2::VstMidiEvent> midi(static_cast<size_t>(count));
  std::vector<unsigned char> block(8 * static_cast<size_t>(count) + 32);
  auto* list = reinterpret_cast<vst2::VstEvents*>(block.data());
  list->numEvents = count;
  auto** slots = reinterpret_cast<vst2::VstEvent**>(block.data() + offsetof(vst2::VstEvents, events));
  for (int i = 0; i < count; ++i) {
    midi[static_cast<size_t>(i)] = vst2::VstMidiEvent{vst2::kVstMidiType, 32, i, 1, 0, 0, {char(0x90), char(i), 100, 0}, 0, 0, 0, 0};
    slots[i] = reinterpret_cast<vst2::VstEvent*>(&midi[static_cast<size_t>(i)]);
  }
  for (auto _ : state) {
    if (count > 0) e->dispatcher(e, vst2::effProcessEvents, 0, 0, list, 0.0f);
    e->processReplacing(e, in.pointers.data(), out.pointers.data(), kFrames);
    benchmark::DoNotOptimize(out.pointers[0][0]);
  }
  e->dispatcher(e, vst2::effClose, 0, 0, nullptr, 0.0f);
  dlclose(module);
}
BENCHMARK(BM_Vst2BareProcess)->Arg(0)->Arg(64);

void BM_Vst3ProcessChunk(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  Vst3Plugin plugin(nullptr, TW_BENCH_VST3_BUNDLE, EditorHostRecord{}, kRate, kFrames);
  Buffers in(2, kFrames);
  for (auto _ : state) {
    for (int i = 0; i < events; ++i) plugin.sendNoteEvent(0, i, (i & 1) == 0, 100.0f, i);
    benchmark::DoNotOptimize(plugin.processChunk(in.pointers.data(), 2, 2, kFrames));
  }
}
BENCHMARK(BM_Vst3ProcessChunk)->Arg(0)->Arg(64);

void BM_Vst3BareProcess(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  vst3::EventList list(64);
  for (int i = 0; i < count; ++i) {
    vst3::Event ev{};
    ev.type = vst3::Event::kNoteOnEvent;
    ev.sampleOffset = i;
    ev.noteOn.pitch = static_cast<int16_t>(i);
    ev.noteOn.velocity = 0.8f;
    list.addEvent(ev);
  }
  bench::RunBareVst3Process(state, TW_BENCH_VST3_BUNDLE, kRate, kFrames, &list);
}
BENCHMARK(BM_Vst3BareProcess)->Arg(0)->Arg(64);

// A real plug-in's whole block: mono reverb, 512 frames.
void BM_MaFreeverbBlock(benchmark::State& state) {
  const std::string path = "/usr/lib/vst/MaFreeverb-vst.so";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("MaFreeverb-vst.so is missing; scripts/setup installs it");
    return;
  }
  Vst2Plugin plugin(nullptr, path, EditorHostRecord{}, kRate, kFrames, 0);
  Buffers in(1, kFrames);
  for (auto _ : state) benchmark::DoNotOptimize(plugin.processChunk(in.pointers.data(), 1, 1, kFrames));
}
BENCHMARK(BM_MaFreeverbBlock);

}  // namespace
