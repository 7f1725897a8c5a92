// How long the output is silent when the page applies a device change: from the core's handling
// of ApplyAudioConfig to the first callback of the new stream, over the real PortAudio on JACK's
// dummy server ("system", 44100 Hz). Cases: a block-size change (512 <-> 256), a refused rate
// (48000 Hz) that rolls back to the running device, a bare close, open and start of the same
// device in the same run for comparison, and an apply that changes nothing (no reopen: the time
// of the handler alone). The page's saves run on the UI thread, outside the timed span.
//
// Needs JACK_DEFAULT_SERVER, started as scripts/test does; without it the program says so and
// exits.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ui_events.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/devices/device_configuration.h"
#include "engine/audio_server.h"
#include "engine/port_audio_api.h"
#include "session/song/song.h"
#include "support/forwarding_port_audio.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The real PortAudio, with the time of the first callback of each opened stream noted.
class FirstCallbackPortAudio final : public tw::test::ForwardingPortAudio {
 public:
  // Forgets the last first callback; the next one after this is noted.
  void arm() { firstCallbackNs_.store(0); }
  int64_t firstCallbackNs() const { return firstCallbackNs_.load(); }

 private:
  void beforeEngineCallback() override {
    int64_t expected = 0;
    firstCallbackNs_.compare_exchange_strong(expected, NowNs());
  }

  std::atomic<int64_t> firstCallbackNs_{0};
};

// UI-thread work the apply posts (the save), run between timed spans.
std::vector<std::function<void()>> gPosted;

// The engine, the song and the core thread object, with "system" on JACK running at 44100 / 512.
class Rig {
 public:
  Rig() {
    tw::SetPortAudioApi(&pa_);
    tw::ClearRuntimeContext();
    tw::ResetPreferencesForTesting();
    tw::CreateUiBuses();
    tw::RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return false; };
    hooks.dispatcherPost = [](std::function<void()> fn) { gPosted.push_back(std::move(fn)); };
    tw::PublishRuntimeUiHooks(hooks);
    tw::RuntimeContext context;
    context.published = true;
    tw::PublishRuntimeContext(context);
    song_ = std::make_unique<tw::Song>();
    audio_ = std::make_unique<tw::AudioServer>();
    song_->audioCfg_ = audio_.get();
    core_ = std::make_unique<tw::CoreThread>(song_.get(), audio_.get(), song_->midiServer);
    loop_ = std::make_unique<tw::CoreLoop>(*core_);
    tw::AudioMidiSettings& pending = core_->audioMidiSettings_;
    pending.hostApiName = "JACK Audio Connection Kit";
    pending.inputDeviceName = "system";
    pending.outputDeviceName = "system";
    pending.sampleRate = 44100.0;
    pending.framesPerBuffer = 512;
    ready_ = tw::applyAudioConfigFromUi(*core_, pending, nullptr) && tw::AudioServer::isStreamActive();
    settle();
  }
  ~Rig() {
    audio_->stop_audio();
    settle();
    loop_.reset();
    core_.reset();
    song_.reset();
    audio_.reset();
    tw::DestroyUiBuses();
    tw::ClearRuntimeUiHooks();
    tw::ClearRuntimeContext();
    tw::RealPortAudioApi().terminate();
    tw::SetPortAudioApi(nullptr);
  }

  bool ready() const { return ready_; }
  tw::AudioServer& audio() { return *audio_; }
  FirstCallbackPortAudio& pa() { return pa_; }

  // Runs the ApplyAudioConfig handler as the core loop does.
  void apply(double rate, int frames) {
    tw::cmd::ApplyAudioConfig payload;
    payload.sampleRate = rate;
    payload.framesPerBuffer = frames;
    tw::CoreCommand command(payload);
    tw::CoreDispatchContext ctx{*core_, *loop_, song_.get(), true};
    tw::DispatchCoreCommand(ctx, command);
    tw::ReleaseCoreCommand(command);
  }

  // Drops the published events and runs the posted UI work.
  void settle() {
    tw::bench::DrainUiEvents();
    std::vector<std::function<void()>> posted;
    posted.swap(gPosted);
    for (auto& fn : posted) fn();
  }

 private:
  FirstCallbackPortAudio pa_;
  std::unique_ptr<tw::Song> song_;
  std::unique_ptr<tw::AudioServer> audio_;
  std::unique_ptr<tw::CoreThread> core_;
  std::unique_ptr<tw::CoreLoop> loop_;
  bool ready_ = false;
};

// Mean seconds per case, for the ratios printed at the end.
std::map<std::string, double> gMeanSeconds;

// Times `step` from its start to the first callback of the stream it opens.
template <class Step>
void TimeToFirstCallback(benchmark::State& state, const char* name, Step step) {
  Rig rig;
  if (!rig.ready()) {
    state.SkipWithError("JACK's \"system\" device did not start");
    return;
  }
  double total = 0.0;
  int64_t count = 0;
  for (auto _ : state) {
    rig.pa().arm();
    const int64_t start = NowNs();
    step(rig);
    while (rig.pa().firstCallbackNs() == 0 && NowNs() - start < 2'000'000'000) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const int64_t first = rig.pa().firstCallbackNs();
    if (first == 0) {
      state.SkipWithError("no callback within 2 s");
      return;
    }
    const double seconds = static_cast<double>(first - start) * 1e-9;
    state.SetIterationTime(seconds);
    total += seconds;
    ++count;
    rig.settle();
  }
  if (count > 0) gMeanSeconds[name] = total / static_cast<double>(count);
}

void BM_BareReopen(benchmark::State& state) {
  TimeToFirstCallback(state, "bare", [](Rig& rig) {
    rig.audio().stopAndCloseStreamIfAny();
    rig.audio().startPaAudioStream();
  });
}

void BM_ApplyBlockSizeChange(benchmark::State& state) {
  bool small = false;
  TimeToFirstCallback(state, "blockSize", [&small](Rig& rig) {
    small = !small;
    rig.apply(0.0, small ? 256 : 512);
  });
}

void BM_ApplyRefusedRateWithRollback(benchmark::State& state) {
  TimeToFirstCallback(state, "rollback", [](Rig& rig) { rig.apply(48000.0, 0); });
}

void BM_ApplyNoChange(benchmark::State& state) {
  Rig rig;
  if (!rig.ready()) {
    state.SkipWithError("JACK's \"system\" device did not start");
    return;
  }
  for (auto _ : state) {
    const int64_t start = NowNs();
    rig.apply(0.0, 0);
    state.SetIterationTime(static_cast<double>(NowNs() - start) * 1e-9);
  }
}

BENCHMARK(BM_BareReopen)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyBlockSizeChange)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyRefusedRateWithRollback)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyNoChange)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("JACK_DEFAULT_SERVER")) {
    std::fprintf(stderr,
                 "engine_device_apply: needs JACK's dummy server named in JACK_DEFAULT_SERVER "
                 "(start it as scripts/test does); nothing measured.\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double bare = gMeanSeconds["bare"];
  if (bare > 0.0) {
    std::printf("silence relative to a bare reopen (mean %.1f ms): block-size apply %.2fx, "
                "refused rate with rollback %.2fx\n",
                bare * 1e3, gMeanSeconds["blockSize"] / bare, gMeanSeconds["rollback"] / bare);
  }
  return 0;
}
