#pragma once
// What the plug-in host benchmarks share: channel buffers of constant signal, and the VST3 test
// gain's own process() driven with a record prepared once, the floor the host's overhead is
// measured against.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "plugin_hosts/vst3/vst3_host_objects.h"
#include "plugin_hosts/vst3/vst3_module.h"
#include "plugin_hosts/vst3/vst3_plugin.h"

namespace tw::bench {

// `channels` buffers of `frames` samples at 0.25, with their pointers.
struct Buffers {
  Buffers(int channels, int frames)
      : data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames), 0.25f)) {
    for (auto& ch : data) pointers.push_back(ch.data());
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

// Times the bundle's process() on stereo blocks of `frames` at `sampleRate`; `events` (may be
// null) is handed to every call as the block's input events.
inline void RunBareVst3Process(benchmark::State& state, const char* bundle, double sampleRate,
                               int frames, vst3::IEventList* events) {
  using namespace tw::vst3;
  std::string error;
  auto module = Module::Load(bundle, error);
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
  ProcessSetup setup{kRealtime, kSample32, frames, sampleRate};
  processor->setupProcessing(setup);
  component->setActive(true);
  processor->setProcessing(true);
  Buffers in(2, frames), out(2, frames);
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
  data.numSamples = frames;
  data.numInputs = 1;
  data.numOutputs = 1;
  data.inputs = &inBus;
  data.outputs = &outBus;
  data.inputEvents = events;
  data.processContext = &ctx;
  for (auto _ : state) benchmark::DoNotOptimize(processor->process(data));
  processor->setProcessing(false);
  component->setActive(false);
  component->terminate();
}

}  // namespace tw::bench
