// A page request through the dispatcher (parse, receipt, inline handler, reply, serialising
// both answers) beside nlohmann's own parse and dump of the same texts in the same run; the
// page's requests by size (each kind at its limit and past it, a 100 MB rename, an upload),
// timed to their own answer and to the answer of the small request sent right after; and the
// session snapshot of a 64-track, 16-scene session with its locked copy timed apart.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_counting_web_view.h"
#include "bench_temp_folder.h"
#include "runtime/bounded_json.h"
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

// `request` with its member `pad` a string that makes the text exactly `bytes` long.
std::string OfSize(nlohmann::json request, const char* pad, size_t bytes) {
  request[pad] = "";
  request[pad] = std::string(bytes - request.dump().size(), 'A');
  return request.dump();
}

const nlohmann::json kRename = {{"type", "setTrackName"}, {"trackId", "t1"}, {"_hostBridgeRequestId", "big"}};

std::string RenameAtItsLimit() { return OfSize(kRename, "name", tw::kPageRequestBytes); }
std::string RenamePastItsLimit() { return OfSize(kRename, "name", tw::kPageRequestBytes + 1); }
std::string RenameOf100MB() { return OfSize(kRename, "name", size_t{100} << 20); }

// A clip's notes filling the note list's limit (the ids name no clip: the parse is what costs).
std::string NoteList(size_t bytes) {
  nlohmann::json request = {{"type", "midiClip:setNotes"}, {"trackId", "t1"}, {"sceneId", "sc1"}, {"layerId", "0"},
                            {"_hostBridgeRequestId", "big"}};
  const nlohmann::json note = {{"pitch", 60}, {"start", 12.25}, {"duration", 0.5}, {"velocity", 100}};
  const size_t noteBytes = note.dump().size() + 1;
  request["pad"] = "";
  request["notes"] = nlohmann::json::array();
  const size_t notes = (bytes - request.dump().size()) / noteBytes - 1;
  request["notes"] = nlohmann::json(std::vector<nlohmann::json>(notes, note));
  return OfSize(std::move(request), "pad", bytes);
}
std::string NoteListAtItsLimit() { return NoteList(tw::kPageNoteListJsonLimits.maxBytes); }
std::string NoteListPastItsLimit() { return NoteList(tw::kPageNoteListJsonLimits.maxBytes + 1); }

// An upload of 64 MiB: its limit is a gigabyte, and its cost grows with its size from here.
std::string UploadOf64MB() {
  const nlohmann::json upload = {
      {"type", "importAudioFile"}, {"name", "a.wav"}, {"mime", "audio/wav"}, {"_hostBridgeRequestId", "big"}};
  return OfSize(upload, "dataBase64", size_t{64} << 20);
}

// The time from sending the request to its answer, and from then to the answer of the small
// request sent next, in milliseconds.
void BM_RequestBySize(benchmark::State& state, std::string (*make)()) {
  using Clock = std::chrono::steady_clock;
  const std::string text = make();
  auto view = std::make_shared<CountingWebView>();
  Clock::duration answer{};
  Clock::duration next{};
  for (auto _ : state) {
    const Clock::time_point sent = Clock::now();
    tw::HandleMainShellWebMessageReceived(view, view.get(), "tarnwick-app://app/index.html", text);
    const Clock::time_point answered = Clock::now();
    tw::HandleMainShellWebMessageReceived(view, view.get(), "tarnwick-app://app/index.html", kRequest);
    next += Clock::now() - answered;
    answer += answered - sent;
  }
  const auto ms = [&state](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["answerMs"] = ms(answer);
  state.counters["nextAnswerMs"] = ms(next);
  state.counters["bytes"] = static_cast<double>(text.size());
  benchmark::DoNotOptimize(view->bytes);
}
BENCHMARK_CAPTURE(BM_RequestBySize, RenameAtItsLimit, &RenameAtItsLimit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RequestBySize, RenamePastItsLimit, &RenamePastItsLimit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RequestBySize, RenameOf100MB, &RenameOf100MB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RequestBySize, NoteListAtItsLimit, &NoteListAtItsLimit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RequestBySize, NoteListPastItsLimit, &NoteListPastItsLimit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RequestBySize, UploadOf64MB, &UploadOf64MB)->Unit(benchmark::kMillisecond);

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
