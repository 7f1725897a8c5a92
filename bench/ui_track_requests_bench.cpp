// Track requests through the dispatcher (parse, receipt, handler, reply, the command onto the
// bus) beside nlohmann's own parse and dump of the same texts in the same run; a new 16-scene
// track's preparation per quantize mode; and the Song lock held for a request's lookup among 64
// tracks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_counting_web_view.h"
#include "bench_temp_folder.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "plugins/plugin_library_service.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/requests/track_preparation.h"
#include "ui/requests/track_request_frame.h"

namespace {

namespace fs = std::filesystem;

using tw::bench::CountingWebView;

fs::path BenchFolder() {
  const fs::path folder = tw::bench::ProgramTempFolder("tw-bench-track-requests");
  fs::create_directories(folder / "appdata");
  ::setenv("LOCALAPPDATA", (folder / "appdata").c_str(), 1);
  return folder;
}

// A published 64-track, 16-scene session with live buses and a configured plug-in folder that
// holds one bundle, whose module file the path policy resolves.
class Session {
 public:
  Session() {
    const fs::path folder = BenchFolder();
    plugins_ = folder / "plugins";
    fs::create_directories(plugins_ / "Gain.vst3" / "Contents" / "x86_64-linux");
    std::ofstream(plugins_ / "Gain.vst3" / "Contents" / "x86_64-linux" / "Gain.so") << "module";
    tw::PluginLibraryService::instance().setPluginDirectories({plugins_.string()});
    song_ = std::make_unique<tw::Song>();
    song_->set_scene_count(16);
    song_->refresh_scene_names();
    for (int id = 0; id < 64; ++id) song_->add_track(id, 0, 0, false);
    tw::CreateUiBuses();
    tw::PublishRuntimeContext({song_.get(), nullptr, &tw::PluginLibraryService::instance(), true, false});
  }
  ~Session() {
    tw::ClearRuntimeContext();
    tw::DestroyUiBuses();
    tw::PluginLibraryService::instance().setPluginDirectories({});
  }
  // Releases what the handlers queued (the core never runs here), outside the timing, before
  // the ring could fill.
  static void DrainWhenHalfFull(benchmark::State& state, int& queued) {
    if (++queued < 2048) return;
    state.PauseTiming();
    tw::DrainCoreCommandQueue(false);
    queued = 0;
    state.ResumeTiming();
  }
  std::string bundle() const { return (plugins_ / "Gain.vst3").string(); }
  tw::Song& song() { return *song_; }

 private:
  fs::path plugins_;
  std::unique_ptr<tw::Song> song_;
};

std::string Request(const nlohmann::json& body) {
  nlohmann::json request = body;
  request["_hostBridgeRequestId"] = "req-000123";
  return request.dump();
}

std::string DeleteAllRequest() {
  nlohmann::json ids = nlohmann::json::array();
  for (size_t i = 0; i < 64; ++i) ids.push_back(tw::FormatTrackPositionForUi(i));
  return Request({{"type", "deleteTrack"}, {"trackIds", ids}});
}

// The request texts, by benchmark argument.
std::vector<std::string> Requests(const Session& session) {
  return {Request({{"type", "toggleTrackMute"}, {"trackId", "t33"}}),
          Request({{"type", "setTrackVolume"}, {"trackId", "t33"}, {"value", 0.7}}),
          Request({{"type", "trackLoadPlugin"}, {"trackId", "t33"}, {"slot", 4}, {"path", "native:gain"}}),
          Request({{"type", "trackLoadPlugin"}, {"trackId", "t33"}, {"slot", 4}, {"path", session.bundle()}}),
          DeleteAllRequest()};
}
const char* const kNames[] = {"toggleTrackMute", "setTrackVolume", "trackLoadPlugin(native)", "trackLoadPlugin(module)",
                              "deleteTrack(64)"};

void BM_Dispatch(benchmark::State& state) {
  Session session;
  const std::string text = Requests(session)[static_cast<size_t>(state.range(0))];
  auto view = std::make_shared<CountingWebView>();
  int queued = 0;
  for (auto _ : state) {
    tw::HandleMainShellWebMessageReceived(view, view.get(), "tarnwick-app://app/index.html", text);
    Session::DrainWhenHalfFull(state, queued);
  }
  state.SetLabel(kNames[state.range(0)]);
  state.counters["bytesPosted"] = static_cast<double>(view->bytes) / static_cast<double>(state.iterations());
  tw::DrainCoreCommandQueue(false);
}
BENCHMARK(BM_Dispatch)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// nlohmann alone on the same request and on what the dispatcher posts for it (captured once).
void BM_NlohmannParseAndDumpSameTexts(benchmark::State& state) {
  Session session;
  const std::string text = Requests(session)[static_cast<size_t>(state.range(0))];
  class Capturing : public CountingWebView {
   public:
    void PostWebMessageAsJson(const std::string& json) override { texts.push_back(json); }
    std::vector<std::string> texts;
  };
  auto capture = std::make_shared<Capturing>();
  tw::HandleMainShellWebMessageReceived(capture, capture.get(), "tarnwick-app://app/index.html", text);
  tw::DrainCoreCommandQueue(false);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes += nlohmann::json::parse(text).dump().size();
    for (const auto& answer : capture->texts) bytes += nlohmann::json::parse(answer).dump().size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_NlohmannParseAndDumpSameTexts)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// A new track's construction on the UI thread, per quantize mode (its cells' layer pools differ).
void BM_PrepareTrack16Scenes(benchmark::State& state) {
  BenchFolder();
  tw::ClearRuntimeContext();  // the unused tracks are freed where they are
  const int mode = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int64_t prepareUs = 0;
    auto payload = tw::PrepareTrackOffCore(100, 16, mode, prepareUs);
    state.PauseTiming();
    payload.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PrepareTrack16Scenes)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// What a request holds the Song lock for: the lookup of the last of 64 tracks and its flag, and
// the resolution of a t-position and of a "trackIndex".
void BM_SongLockHold64Tracks(benchmark::State& state) {
  Session session;
  tw::Song& song = session.song();
  const nlohmann::json byIndex = {{"trackIndex", 63}};
  for (auto _ : state) {
    bool muted = false;
    benchmark::DoNotOptimize(tw::ReadTrackById(&song, 63, [&](tw::Track& t) { muted = t.muted.load(); }));
    benchmark::DoNotOptimize(muted);
    benchmark::DoNotOptimize(tw::ResolveRequestTrackId(&song, byIndex));
  }
}
BENCHMARK(BM_SongLockHold64Tracks);

}  // namespace
