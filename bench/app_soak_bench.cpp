// Resident memory of the real program through a long stretch of play: the program (built beside
// this benchmark), on a JACK dummy server of the benchmark's own and a display, opens a start-up
// project of tracks x scenes whose first two tracks hold a one-bar loop in their first cell (a
// tone that swells through the bar, so the meters move all the time, as a played loop's do); a
// page fires both cells and then only listens, counting what it receives. From the moment both
// tracks play (or the page has the session, in the stopped case) the process's VmRSS and its
// main heap's resident size are sampled every 5 s. The figures are the least-squares slopes over
// the samples after the first minute, in MB per minute (rssSlope, heapSlope), beside the resident
// size after the first minute and at the end and the messages per second the page received
// meanwhile. A program that keeps something per message or per block shows a slope that lasts.
//
// 30 minutes a case by default; TW_BENCH_SOAK_MINUTES sets another length (more than 1, the
// first minute being warm-up) to try it. TW_BENCH_SOAK_PROGRAM names another build of the
// program (to compare two builds). Needs a display (run under `xvfb-run -a`) and jackd on the
// PATH. One case alone: --benchmark_filter=64x128/playing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_jack_server.h"
#include "bench_temp_folder.h"
#include "session/media/audio_file.h"
#include "support/one_bar_project.h"
#include "support/spawned_program.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kJackPrefix = "tw-soak-bench";
constexpr int kRate = 44100;
constexpr size_t kBar = 88200;  // 120 BPM, four beats
constexpr double kWarmUpSeconds = 60.0;
constexpr auto kSampleEvery = std::chrono::seconds(5);
constexpr auto kStartLimit = std::chrono::minutes(5);

// Fires the first cell of the first two tracks once the session is there (unless FIRE is set to
// false), says "playing" once both report that they play (or "ready" when it
// fires nothing), and says how many messages it has received every 5 s. It speaks through
// requests the host does not know, whose type the host prints to its standard error.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>soak</title></head><body><script>
const host = window.chrome.webview;
const fire = FIRE;
function report(text) { host.postMessage({ type: 'report:' + text }); }
let received = 0;
let ids = null;
const playing = new Set();
host.addEventListener('message', (event) => {
  const m = event.data;
  received += 1;
  if (m.type === 'sessionInit' && ids === null && Array.isArray(m.tracks) && m.tracks.length >= 2) {
    ids = m.tracks.slice(0, 2).map((t) => t.id);
    if (!fire) { report('ready'); return; }
    ids.forEach((id) => host.postMessage({ type: 'fireCell', trackId: id, sceneId: 'sc1', _hostBridgeRequestId: 'fire-' + id }));
  }
  if (fire && m.type === 'trackState' && ids !== null && ids.includes(m.trackId) && m.isPlaying && !playing.has(m.trackId)) {
    playing.add(m.trackId);
    if (playing.size === 2) report('playing');
  }
});
setInterval(() => report('count ' + received), 5000);
host.postMessage({ type: 'getSession' });
</script></body></html>
)HTML";

struct SetSize {
  int tracks;
  int scenes;
};

double Minutes() {
  const char* text = std::getenv("TW_BENCH_SOAK_MINUTES");
  return text != nullptr && *text != '\0' ? std::atof(text) : 30.0;
}

// A one-bar stereo loop of a tone at `hz` that swells from quiet to loud through the bar, so that
// the meters move on every pump run, as a played loop's do.
bool WriteSwellingClip(const fs::path& path, double hz) {
  std::vector<float> samples(kBar * 2);
  for (size_t frame = 0; frame < kBar; ++frame) {
    const double level = 0.05 + 0.45 * static_cast<double>(frame) / static_cast<double>(kBar);
    const auto v = static_cast<float>(level * std::sin(2.0 * M_PI * hz * static_cast<double>(frame) / kRate));
    samples[2 * frame] = v;
    samples[2 * frame + 1] = v;
  }
  bool ok = false;
  tw::WriteWavFile(path.string().c_str(), kRate, samples.data(), static_cast<int>(samples.size()), 2, 1, &ok);
  return ok;
}

// The folder of one run: the page, the project with its two clips, the preferences that open it
// on the benchmark's server.
bool Prepare(const fs::path& root, SetSize size, bool play) {
  fs::create_directories(root / "web");
  std::string page = kPage;
  page.replace(page.find("FIRE"), 4, play ? "true" : "false");
  std::ofstream(root / "web" / "index.html") << page;
  fs::create_directories(root / "project" / "audio");
  if (!WriteSwellingClip(root / "project" / "audio" / "first.wav", 220.0) ||
      !WriteSwellingClip(root / "project" / "audio" / "second.wav", 330.0)) {
    return false;
  }
  json tracks = json::array();
  for (int t = 0; t < size.tracks; ++t) {
    json cells = json::array();
    if (t < 2) cells.push_back(tw::test::CellJson(0, {tw::test::OneBarLayerJson(0, t + 1, kBar)}));
    tracks.push_back(tw::test::BarTrackJson(t, "Track " + std::to_string(t + 1), std::move(cells)));
  }
  json sceneNames = json::array();
  for (int s = 0; s < size.scenes; ++s) sceneNames.push_back("Scene " + std::to_string(s + 1));
  const json project = {
      {"TotalTracks", size.tracks},
      {"TotalScenes", size.scenes},
      {"MetroBPM", 120.0},
      {"SceneNames", std::move(sceneNames)},
      {"AudioClips",
       {{{"Id", 1}, {"Filename", "first.wav"}, {"Name", "first"}, {"KeepInPool", false}},
        {{"Id", 2}, {"Filename", "second.wav"}, {"Name", "second"}, {"KeepInPool", false}}}},
      {"AudioTracks", std::move(tracks)},
  };
  std::ofstream(root / "project" / "soak.twp") << project.dump();
  fs::create_directories(root / "appdata" / "Tarnwick");
  fs::create_directories(root / "runtime");
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const json preferences = {
      {"initSongMode", 1},
      {"default_song_path", (root / "project" / "soak.twp").string()},
      {"metronomeOn", false},
      {"diagnosticLoggingEnabled", false},
      {"audioMidi",
       {{"HostApiName", "JACK Audio Connection Kit"},
        {"AudioSampleRate", kRate},
        {"AudioBufferSize", 512},
        {"AudioInputDeviceName", "system"},
        {"AudioOutputDeviceName", "system"}}},
  };
  std::ofstream(root / "appdata" / "Tarnwick" / "SettingsPreferences.xml") << preferences.dump();
  return true;
}

// The page's reports in the program's standard error, oldest first.
std::vector<std::string> Reports(const fs::path& err) {
  std::vector<std::string> reports;
  const std::string mark = "Mensaje no manejado: report:";
  for (const std::string& line : tw::test::SplitLines(tw::test::ReadFile(err))) {
    if (const size_t at = line.find(mark); at != std::string::npos) reports.push_back(line.substr(at + mark.size()));
  }
  return reports;
}

bool Reported(const fs::path& err, const std::string& what) {
  for (const std::string& r : Reports(err)) {
    if (r == what) return true;
  }
  return false;
}

// The page's last count of received messages; 0 before its first.
double PageCount(const fs::path& err) {
  double count = 0;
  for (const std::string& r : Reports(err)) {
    if (r.rfind("count ", 0) == 0) count = std::atof(r.c_str() + 6);
  }
  return count;
}

// The process's resident size and its main heap's, in MB; nothing once it is gone.
std::optional<std::pair<double, double>> Resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  double rssKb = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rssKb = std::atof(line.c_str() + 6);
  }
  if (rssKb < 0) return std::nullopt;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  double heapKb = 0;
  bool inHeap = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find("[heap]") != std::string::npos) {
      inHeap = true;
    } else if (inHeap && line.rfind("Rss:", 0) == 0) {
      heapKb = std::atof(line.c_str() + 4);
      break;
    }
  }
  return std::make_pair(rssKb / 1024.0, heapKb / 1024.0);
}

// The least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const auto n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d != 0 ? (n * sxy - sx * sy) / d : 0.0;
}

void BM_SoakResidentMemory(benchmark::State& state, SetSize size, bool play) {
  const double minutes = Minutes();
  if (!(minutes * 60.0 > kWarmUpSeconds)) return state.SkipWithError("TW_BENCH_SOAK_MINUTES must be more than 1");
  if (!std::getenv("DISPLAY")) return state.SkipWithError("needs a display: run under xvfb-run -a");
  tw::bench::JackServer& server = tw::bench::JackServer::instance(kJackPrefix);
  if (!server.ready()) return state.SkipWithError("the JACK dummy server did not start");
  const char* other = std::getenv("TW_BENCH_SOAK_PROGRAM");
  const std::string program = other != nullptr && *other != '\0' ? other : TW_BENCH_PROGRAM;

  for (auto _ : state) {
    const tw::bench::TempFolder folder("tw-soak-bench");
    const fs::path& root = folder.path();
    if (root.empty() || !Prepare(root, size, play)) return state.SkipWithError("no run folder");
    std::vector<std::string> env = tw::test::EnvironmentWithout(
        {"LOCALAPPDATA=", "XDG_RUNTIME_DIR=", "JACK_DEFAULT_SERVER=", "JACK_NO_START_SERVER="});
    env.push_back("LOCALAPPDATA=" + (root / "appdata").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
    env.push_back("JACK_DEFAULT_SERVER=" + server.name());
    env.push_back("JACK_NO_START_SERVER=1");
    const fs::path err = root / "stderr.txt";
    const pid_t pid = tw::test::SpawnProgram({program}, env, root, err);
    if (pid <= 0) return state.SkipWithError("could not start the program");

    const std::string started = play ? "playing" : "ready";
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    while (!Reported(err, started) && std::chrono::steady_clock::now() < limit && Resident(pid)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!Reported(err, started)) {
      tw::bench::StopProcess(pid);
      return state.SkipWithError(("the page never said '" + started + "'").c_str());
    }

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<double> at, rss, heap;
    double warmRss = 0, warmCount = -1, warmAt = 0, endCount = 0, endAt = 0;
    bool gone = false;
    for (auto next = t0;; next += kSampleEvery) {
      std::this_thread::sleep_until(next);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const auto sample = Resident(pid);
      if (!sample) {
        gone = true;
        break;
      }
      if (seconds >= kWarmUpSeconds) {
        if (warmCount < 0) {
          warmRss = sample->first;
          warmCount = PageCount(err);
          warmAt = seconds;
        }
        at.push_back(seconds / 60.0);
        rss.push_back(sample->first);
        heap.push_back(sample->second);
      }
      if (seconds >= minutes * 60.0) {
        endCount = PageCount(err);
        endAt = seconds;
        break;
      }
    }
    tw::bench::StopProcess(pid);
    if (gone || rss.size() < 2) return state.SkipWithError("the program ended while it played");
    state.SetIterationTime(endAt);
    state.counters["rssSlope_MBperMin"] = Slope(at, rss);
    state.counters["heapSlope_MBperMin"] = Slope(at, heap);
    state.counters["warmRss_MB"] = warmRss;
    state.counters["endRss_MB"] = rss.back();
    state.counters["pageMsgsPerSec"] = endAt > warmAt ? (endCount - warmCount) / (endAt - warmAt) : 0.0;
  }
}

// One run a case: the figure is a slope over the whole run.
BENCHMARK_CAPTURE(BM_SoakResidentMemory, 64x128/playing, SetSize{64, 128}, true)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SoakResidentMemory, 4x8/playing, SetSize{4, 8}, true)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SoakResidentMemory, 64x128/stopped, SetSize{64, 128}, false)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
