// A page request through the dispatcher (parse, receipt, inline handler, reply, serialising
// both answers) beside nlohmann's own parse and dump of the same texts in the same run, and
// the session snapshot of a 64-track, 16-scene session with its locked copy timed apart.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_counting_web_view.h"
#include "bench_temp_folder.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "ui/publish/session_init.h"
#include "ui/host/web_message.h"
#include "ui/host/web_message_dispatcher.h"

namespace {

using tw::bench::CountingWebView;

const std::string kRequest =
    R"({"type":"track:setReverseMode","trackId":"t3","mode":1,"_hostBridgeRequestId":"req-000123"})";
// What the dispatcher posts for it: the receipt and the reply.
const std::string kAnswers[] = {
    R"({"_hostBridgeRequestId":"req-000123","commandType":"track:setReverseMode","ok":true,"phase":"received","requestId":"req-000123","type":"commandAck","uiStateSeq":1})",
    R"({"_hostBridgeRequestId":"req-000123","error":"invalidTrackOrMode","ok":false,"op":"track:setReverseMode","type":"ack","uiStateSeq":2})",
};

void BM_DispatchOneRequest(benchmark::State& state) {
  auto view = std::make_shared<CountingWebView>();
  for (auto _ : state) {
    tw::HandleMainShellWebMessageReceived(view, view.get(), "tarnwick-app://app/index.html", kRequest);
  }
  benchmark::DoNotOptimize(view->bytes);
}
BENCHMARK(BM_DispatchOneRequest);

void BM_NlohmannParseAndDumpSameTexts(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    bytes += nlohmann::json::parse(kRequest).dump().size();
    for (const auto& answer : kAnswers) bytes += nlohmann::json::parse(answer).dump().size();
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_NlohmannParseAndDumpSameTexts);

std::unique_ptr<tw::Song> MakeSession() {
  const std::filesystem::path& folder = tw::bench::ProgramTempFolder("tw-bench-appdata");
  ::setenv("LOCALAPPDATA", folder.c_str(), 1);
  auto song = std::make_unique<tw::Song>();
  song->set_scene_count(16);
  song->refresh_scene_names();
  for (int id = 0; id < 64; ++id) song->add_track(id, 0, 0, false);
  return song;
}

void BM_SessionInit64x16_Whole(benchmark::State& state) {
  auto song = MakeSession();
  tw::PublishRuntimeContext({song.get(), nullptr, nullptr, true, false});
  size_t bytes = 0;
  for (auto _ : state) bytes += tw::SerializeWebMessage(tw::BuildSessionInitJson(song.get(), true)).size();
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  tw::ClearRuntimeContext();
}
BENCHMARK(BM_SessionInit64x16_Whole)->Unit(benchmark::kMicrosecond);

void BM_SessionInit64x16_LockedCopy(benchmark::State& state) {
  auto song = MakeSession();
  for (auto _ : state) benchmark::DoNotOptimize(tw::CollectSessionInitSnapshot(song.get()));
}
BENCHMARK(BM_SessionInit64x16_LockedCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
