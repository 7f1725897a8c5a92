// Resident memory of a new session of 16 tracks x 16 scenes, built as the app builds one
// (Song::new_project from the preferences' empty layout, which adds the four Return tracks).
// Reports the process's VmRSS after the build and the growth the build caused, in MB. Each
// build runs in a fresh child process: in a process that built and freed a session before, the
// next build reuses the freed memory and shows almost no growth.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "runtime/preferences.h"
#include "session/layers/layer.h"
#include "session/song/song.h"

namespace {

constexpr int kTracks = 16;
constexpr int kScenes = 16;

// VmRSS of this process in kB, 0 when /proc/self/status cannot be read.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Figures {
  long beforeKb = 0;
  long afterKb = 0;
  bool built = false;
};

// Builds the session in a child of this process, which has built none, and returns what the
// child measured; false when the child could not be run or did not report.
bool MeasureInFreshChild(Figures& figures) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return false;
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    Figures measured;
    measured.beforeKb = ResidentKb();
    auto song = std::make_unique<tw::Song>();
    measured.built = song->new_project(-1, -1, "");
    measured.afterKb = ResidentKb();
    const ssize_t written = ::write(pipeFds[1], &measured, sizeof measured);
    ::_exit(written == static_cast<ssize_t>(sizeof measured) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof figures)) {
    char* into = reinterpret_cast<char*>(&figures) + got;
    const ssize_t n = ::read(pipeFds[0], into, sizeof figures - static_cast<size_t>(got));
    if (n <= 0) break;
    got += n;
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got == static_cast<ssize_t>(sizeof figures) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_NewSessionResidentMemory(benchmark::State& state) {
  tw::ResetPreferencesForTesting();
  tw::SongSettings prefs = tw::GetPreferencesSnapshot();
  prefs.initSongMode = 0;
  prefs.totalTracks = kTracks;
  prefs.totalScenes = kScenes;
  tw::PublishPreferences(prefs);
  Figures figures;
  for (auto _ : state) {
    if (!MeasureInFreshChild(figures)) {
      state.SkipWithError("the measuring child process failed");
      return;
    }
    if (!figures.built) state.SkipWithError("new_project failed");
  }
  const long before = figures.beforeKb;
  const long after = figures.afterKb;
  state.counters["rss_MB"] = static_cast<double>(after) / 1024.0;
  state.counters["growth_MB"] = static_cast<double>(after - before) / 1024.0;
  state.counters["layer_bytes"] = static_cast<double>(sizeof(tw::Layer));
  std::printf("new session %dx%d: VmRSS %.1f MB (growth %.1f MB), sizeof(Layer) %zu\n", kTracks, kScenes,
              static_cast<double>(after) / 1024.0, static_cast<double>(after - before) / 1024.0, sizeof(tw::Layer));
}
BENCHMARK(BM_NewSessionResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
