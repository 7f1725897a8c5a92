// The plug-in load queue's pass (idle, and held with 32 waiting restores), the chain picture of
// a full track, and an editor parameter edit's search for its instance over 64 tracks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_temp_folder.h"
#include "bus/core_command.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/plugin_work/plugin_chain_state.h"
#include "core/loop/render_pacer.h"
#include "dsp/effects/native_effect_catalog.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace {

// Times three pieces of core-thread work by calling them directly on the benchmark's own thread.
// Each benchmark builds a Session before its timed loop, so making the tracks and effects is not
// measured, and then repeats one call against that unchanged setup. The song, the core and its
// loop are real, but the core gets no audio server, so no block is rendered in between.
const char* const kEffects[] = {"native:filter", "native:reverb", "native:delay", "native:eq",
                                "native:phaser", "native:chorus", "native:flanger", "native:compressor",
                                "native:gain",   "native:mastering"};

class Session {
 public:
  // Sets LOCALAPPDATA before the song and the core exist, so that whatever reads it from here on
  // gets the temporary folder. The setting belongs to the process and outlasts the Session.
  explicit Session(int tracks) {
    ::setenv("LOCALAPPDATA", folder_.path().c_str(), 1);
    song = std::make_unique<tw::Song>();
    for (int id = 0; id < tracks; ++id) song->add_track(id, 0, 0, false);
    core = std::make_unique<tw::CoreThread>(song.get(), nullptr, nullptr);
    loop = std::make_unique<tw::CoreLoop>(*core);
  }
  // Reverse order of construction: the loop refers to the core, and the core was given the song's
  // raw pointer.
  ~Session() {
    loop.reset();
    core.reset();
    song.reset();
  }
  // Fills every slot of the track with built-in effects made on this thread.
  void fill(int trackId) {
    tw::Track* track = song->get_track_by_id(trackId);
    for (int slot = 0; slot < 32; ++slot) {
      tw::PluginFactory* holder = track->plugin_slot_holder(slot);
      // The 10 must equal the length of kEffects. Slot 31 gets index 1, the reverb; the first two
      // effects appear four times in a full track, the other eight three times.
      auto effect = tw::CreateNativeEffect(kEffects[slot % 10], holder, 48000, 256);
      holder->adoptPlugin(std::shared_ptr<tw::IPlugin>(std::move(effect)));
    }
  }

  // Declared first, so its path is ready for the constructor's body and it is destroyed after the
  // other members.
  tw::bench::TempFolder folder_{"tw-bench-queue"};
  std::unique_ptr<tw::Song> song;
  std::unique_ptr<tw::CoreThread> core;
  std::unique_ptr<tw::CoreLoop> loop;
};

void BM_QueuePassIdle(benchmark::State& state) {
  Session s(2);
  tw::PacingContext ctx{s.core->clock()};
  ctx.song = s.song.get();
  for (auto _ : state) s.core->processPendingPluginLoads_(*s.loop, ctx);
}
BENCHMARK(BM_QueuePassIdle);

void BM_QueuePassWith32HeldRestores(benchmark::State& state) {
  Session s(2);
  for (int slot = 0; slot < 32; ++slot) {
    tw::PendingPluginLoad record;
    record.trackId = 0;
    record.slot = slot;
    record.path = "native:gain";
    record.projectRestore = true;
    s.core->pendingPluginLoads.push_back(record);
  }
  tw::PacingContext ctx{s.core->clock()};
  ctx.song = s.song.get();
  // Held by the pacing deadline: every pass looks at the front record and waits.
  s.core->pluginLoadNotBefore = INT64_MAX;
  for (auto _ : state) s.core->processPendingPluginLoads_(*s.loop, ctx);
  s.core->pendingPluginLoads.clear();
}
BENCHMARK(BM_QueuePassWith32HeldRestores);

void BM_CaptureChainOf32Slots(benchmark::State& state) {
  Session s(1);
  s.fill(0);
  tw::Track* track = s.song->get_track_by_id(0);
  // One record serves every pass, so its own allocation stays out of the timing.
  auto record = std::make_unique<tw::PluginSlotsChanged>();
  for (auto _ : state) {
    tw::capturePluginChainState(*record, track);
    benchmark::DoNotOptimize(record->masteringSlots.data());
  }
}
BENCHMARK(BM_CaptureChainOf32Slots);

void BM_ParameterEditSearchOver64Tracks(benchmark::State& state) {
  Session s(64);
  for (int id = 0; id < 64; ++id) s.fill(id);
  tw::Track* last = s.song->get_track_by_id(63);
  // The last slot of the last track: in ascending order 63 * 32 + 31 = 2047 other effects come
  // before it. The shared pointer keeps the effect alive while the edit carries its raw address.
  const std::shared_ptr<tw::IPlugin> target = last->pluginSlots[31]->getPlugin();
  tw::cmd::PluginParameterEdit edit;
  edit.plugin = target.get();
  edit.sessionGeneration = s.song->projectSessionGeneration.load();
  edit.beginValue = 0.1;
  edit.endValue = 0.9;
  // The false says that the engine is not running.
  tw::CoreDispatchContext ctx{*s.core, *s.loop, s.song.get(), false};
  for (auto _ : state) {
    // Built anew in each pass, so the timing includes making the command from the edit.
    tw::CoreCommand command(edit);
    tw::DispatchCoreCommand(ctx, command);
  }
}
BENCHMARK(BM_ParameterEditSearchOver64Tracks);

}  // namespace
