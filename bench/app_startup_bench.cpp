// Start-up time of the real program: from launching it to its main window being mapped on the X
// display, with an audio device (a JACK dummy server of this benchmark's own, 44.1 kHz, 512
// frames) and without one (no server to reach), beside a bare WebKit view in a window of its own
// (this program started again as the peer). Each run starts a fresh process with its own per-user
// folder, logging at level 3, and ends it with SIGTERM.
//
// Beside the total, each run reports where start-up stood at the milestones its log shows, in ms
// from the launch: the version line (preferences read), the splash mapped, the device library
// ready, the device choice applied, the start-up session begun, its audio stream opened, the
// session done, the main window created and mapped. A milestone the run did not reach is -1.
//
// BM_StartupWithDeviceBesidePeer launches the program and the peer in turn within each
// iteration and gives the ratio of the two (ratioToPeer), the figure to compare across periods.
// TW_BENCH_STARTUP_BASELINE names an earlier build to launch in the same iterations too
// (baselineMs, baselineRatioToPeer), for a before/after comparison under the same load.
//
// Needs a display (run under `xvfb-run -a`) and jackd on the PATH. TW_BENCH_STARTUP_PROGRAM names
// another build of the program to launch instead (to compare two builds in one period).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_jack_server.h"
#include "bench_temp_folder.h"
#include "support/spawned_program.h"


namespace fs = std::filesystem;

namespace {

constexpr const char* kMainTitle = "Tarnwick 0.3.869 Beta";
constexpr const char* kPeerTitle = "Tarnwick bench bare web view";
constexpr const char* kPeerVariable = "TW_BENCH_BARE_WEB_VIEW";
constexpr const char* kJackPrefix = "tw-startup-bench";
constexpr uint32_t kMainMinWidth = 600;  // the splash has the main window's title but is 512 wide

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

double LoadAverage() {
  double load = 0.0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Watches the display for top-level windows being mapped.
class MapWatcher {
 public:
  MapWatcher() {
    // A busy display may refuse a connection for a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
      conn_ = xcb_connect(nullptr, nullptr);
      error_ = xcb_connection_has_error(conn_);
      if (error_ == 0) break;
      xcb_disconnect(conn_);
      conn_ = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (conn_ == nullptr) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    pidAtom_ = Atom("_NET_WM_PID");
    xcb_flush(conn_);
    ok_ = true;
  }
  ~MapWatcher() {
    if (conn_) xcb_disconnect(conn_);
  }
  bool ok() const { return ok_; }
  int error() const { return error_; }

  // Time of the first map of a window of pid titled `title` at least minWidth wide, and of the
  // first one narrower than that (the splash) when seen; false when none came before the deadline
  // or the process ended.
  bool WaitForMap(pid_t pid, const std::string& title, uint32_t minWidth, Clock::time_point deadline,
                  Clock::time_point& mapped, Clock::time_point* narrowMapped) {
    const int fd = xcb_get_file_descriptor(conn_);
    while (Clock::now() < deadline) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        const Clock::time_point at = Clock::now();
        const bool isMap = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
        const xcb_window_t window = isMap ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
        std::free(event);
        if (!isMap || Pid(window) != pid || Title(window) != title) continue;
        if (Width(window) >= minWidth) {
          mapped = at;
          return true;
        }
        if (narrowMapped && *narrowMapped == Clock::time_point()) *narrowMapped = at;
      }
      if (xcb_connection_has_error(conn_)) return false;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return false;
  }

 private:
  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
  }
  pid_t Pid(xcb_window_t w) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    pid_t pid = -1;
    if (reply && xcb_get_property_value_length(reply) == 4) {
      pid = static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
    }
    std::free(reply);
    return pid;
  }
  std::string Title(xcb_window_t w) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    std::string title;
    if (reply) {
      title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return title;
  }
  uint32_t Width(xcb_window_t w) {
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
    const uint32_t width = reply ? reply->width : 0;
    std::free(reply);
    return width;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
  bool ok_ = false;
  int error_ = 0;
};

// Milliseconds since the epoch of a log line's local time stamp "YYYY-MM-DD HH:MM:SS.mmm".
double LogLineEpochMs(const std::string& line) {
  if (line.size() < 23) return -1.0;
  std::tm tm{};
  if (!strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return -1.0;
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  return static_cast<double>(seconds) * 1000.0 + std::atof(line.substr(20, 3).c_str());
}

struct Milestone {
  const char* counter;
  const char* text;  // the first log line holding it
};

const Milestone kMilestones[] = {
    {"1_prefsRead", "[DIAG] Version="},
    {"3_deviceLibReady", "[CFG] PortAudio initialized"},
    {"4_choiceLoaded", "[CFG] file load="},
    {"5_applied", "[CFG] applied="},
    {"6_sessionBegun", "ProjectResetAudioPause begin"},
    {"7_streamOpening", "ProjectResetAudioStart begin"},
    {"8_streamOpened", "ProjectResetAudioStart end"},
    {"9_sessionDone", "[SONG] new_project done"},
    {"a_windowCreated", "[DIAG] MainShellWindowCreated"},
};

struct RunResult {
  bool mapped = false;
  double totalMs = 0.0;
  double splashMs = -1.0;
  std::map<std::string, double> milestones;
  std::string error;
};

// One launch of the program (or of the peer) up to its main window, then SIGTERM.
RunResult LaunchOnce(bool peer, bool withDevice, const fs::path& folder, const char* program = nullptr) {
  RunResult result;
  MapWatcher watcher;
  if (!watcher.ok()) {
    result.error = "no X display (connection error " + std::to_string(watcher.error()) + ")";
    return result;
  }
  const fs::path log = folder / "Tarnwick" / "tarnwick_log.txt";
  std::error_code ec;
  fs::remove(log, ec);
  std::vector<std::string> env =
      tw::test::EnvironmentWithout({"LOCALAPPDATA=", "JACK_DEFAULT_SERVER=", "JACK_NO_START_SERVER="});
  env.push_back("LOCALAPPDATA=" + folder.string());
  env.push_back("JACK_NO_START_SERVER=1");
  env.push_back("JACK_DEFAULT_SERVER=" + (withDevice ? tw::bench::JackServer::instance(kJackPrefix).name()
                                                     : "tw-startup-bench-absent-" + std::to_string(::getpid())));
  std::vector<std::string> args;
  if (peer) {
    env.push_back(std::string(kPeerVariable) + "=1");
    args.push_back(fs::read_symlink("/proc/self/exe").string());
  } else {
    const char* other = program != nullptr ? program : std::getenv("TW_BENCH_STARTUP_PROGRAM");
    args.push_back(other && *other ? other : TW_BENCH_PROGRAM);
  }
  const auto wallStart = std::chrono::system_clock::now();
  const Clock::time_point start = Clock::now();
  const pid_t pid = tw::test::SpawnProgram(args, env, {}, folder / "stderr.txt");
  if (pid <= 0) {
    result.error = "could not start the program";
    return result;
  }
  Clock::time_point mapped{};
  Clock::time_point splash{};
  result.mapped = watcher.WaitForMap(pid, peer ? kPeerTitle : kMainTitle, peer ? 1 : kMainMinWidth,
                                     start + std::chrono::seconds(60), mapped, peer ? nullptr : &splash);
  tw::bench::StopProcess(pid);
  if (!result.mapped) {
    result.error = "the main window was not mapped within 60 s";
    return result;
  }
  result.totalMs = MsSince(start, mapped);
  if (splash != Clock::time_point()) result.splashMs = MsSince(start, splash);
  if (peer) return result;

  const double wallStartMs =
      std::chrono::duration<double, std::milli>(wallStart.time_since_epoch()).count();
  std::ifstream in(log);
  std::string line;
  for (const Milestone& m : kMilestones) result.milestones[m.counter] = -1.0;
  while (std::getline(in, line)) {
    for (const Milestone& m : kMilestones) {
      if (result.milestones[m.counter] < 0.0 && line.find(m.text) != std::string::npos) {
        // Log stamps have whole milliseconds; a stamp in the launch's own millisecond is 0.
        result.milestones[m.counter] = std::max(0.0, LogLineEpochMs(line) - wallStartMs);
      }
    }
  }
  return result;
}

void PrepareFolder(const fs::path& folder) {
  fs::create_directories(folder / "Tarnwick");
  std::ofstream(folder / "Tarnwick" / "SettingsPreferences.xml")
      << R"({"diagnosticLoggingEnabled":true,"diagnosticLogLevel":3,"allowMultipleAppInstances":true})";
}

// With `besidePeer`, each iteration also launches the peer, alternately before and after the
// program, and reports its time and the program's ratio to it: on a loaded machine the two
// launches of one iteration meet the same load, where separate benchmarks a minute apart do not.
void RunStartup(benchmark::State& state, bool peer, bool withDevice, bool besidePeer = false) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under xvfb-run -a");
    return;
  }
  if (withDevice && !tw::bench::JackServer::instance(kJackPrefix).ready()) {
    state.SkipWithError("the JACK dummy server did not start");
    return;
  }
  // One per-user folder for the whole benchmark, prepared by an untimed first launch, so that no
  // run pays for creating the web view's data folders.
  tw::bench::TempFolder folder("tw-startup-bench-run");
  PrepareFolder(folder.path());
  LaunchOnce(peer, withDevice, folder.path());
  tw::bench::TempFolder peerFolder("tw-startup-bench-peer");
  const char* baseline = besidePeer ? std::getenv("TW_BENCH_STARTUP_BASELINE") : nullptr;
  if (baseline != nullptr && *baseline == '\0') baseline = nullptr;
  tw::bench::TempFolder baselineFolder("tw-startup-bench-baseline");
  if (besidePeer) {
    PrepareFolder(peerFolder.path());
    LaunchOnce(true, false, peerFolder.path());
  }
  if (baseline != nullptr) {
    PrepareFolder(baselineFolder.path());
    LaunchOnce(false, withDevice, baselineFolder.path(), baseline);
  }
  double baselineSum = 0.0;
  std::map<std::string, double> sums;
  double splash = 0.0;
  double lastTotal = 0.0;
  double peerSum = 0.0;
  double totalSum = 0.0;
  int64_t runs = 0;
  static int64_t launches = 0;
  for (auto _ : state) {
    const double load = LoadAverage();
    const bool peerFirst = besidePeer && (launches++ % 2) == 0;
    RunResult peerRun;
    if (peerFirst) peerRun = LaunchOnce(true, false, peerFolder.path());
    RunResult r = LaunchOnce(peer, withDevice, folder.path());
    if (besidePeer && !peerFirst) peerRun = LaunchOnce(true, false, peerFolder.path());
    if (!r.mapped || (besidePeer && !peerRun.mapped)) {
      state.SkipWithError((r.mapped ? peerRun : r).error.c_str());
      break;
    }
    peerSum += peerRun.totalMs;
    if (baseline != nullptr) {
      const RunResult b = LaunchOnce(false, withDevice, baselineFolder.path(), baseline);
      if (!b.mapped) {
        state.SkipWithError(b.error.c_str());
        break;
      }
      baselineSum += b.totalMs;
    }
    state.SetIterationTime(r.totalMs * 1e-3);
    lastTotal = r.totalMs;
    totalSum += r.totalMs;
    ++runs;
    for (const auto& [name, ms] : r.milestones) sums[name] += ms;
    splash += r.splashMs;
    state.counters["load"] = load;
  }
  if (runs == 0) return;
  for (const auto& [name, ms] : sums) state.counters[name] = ms / static_cast<double>(runs);
  if (besidePeer) {
    state.counters["peerMs"] = peerSum / static_cast<double>(runs);
    state.counters["ratioToPeer"] = totalSum / peerSum;
  }
  if (baseline != nullptr) {
    state.counters["baselineMs"] = baselineSum / static_cast<double>(runs);
    state.counters["baselineRatioToPeer"] = baselineSum / peerSum;
  }
  if (peer) return;
  state.counters["2_splashMapped"] = splash / static_cast<double>(runs);
  // Stretches: from the splash on screen to the saved device choice loaded (the scan wait and
  // whatever the device library still needs), the start-up session, and the main window from
  // its creation to its map.
  auto counter = [&state](const char* name) { return static_cast<double>(state.counters[name]); };
  state.counters["s_splashToChoice"] = counter("4_choiceLoaded") - counter("2_splashMapped");
  state.counters["s_session"] = counter("9_sessionDone") - counter("6_sessionBegun");
  state.counters["s_windowToMap"] = lastTotal - counter("a_windowCreated");
}

void BM_StartupToMainWindowWithDevice(benchmark::State& state) { RunStartup(state, false, true); }
void BM_StartupToMainWindowWithoutDevice(benchmark::State& state) { RunStartup(state, false, false); }
void BM_BareWebViewWindow(benchmark::State& state) { RunStartup(state, true, false); }
void BM_StartupWithDeviceBesidePeer(benchmark::State& state) { RunStartup(state, false, true, true); }

// One launch per iteration; the repetitions give the median of five launches (nine beside the
// peer, whose ratio is the figure to compare).
BENCHMARK(BM_StartupToMainWindowWithDevice)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupToMainWindowWithoutDevice)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebViewWindow)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupWithDeviceBesidePeer)->UseManualTime()->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);

// The peer: a window holding a bare web view on an empty page, shown at once, until SIGTERM.
int RunBareWebView(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kPeerTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  gtk_widget_show_all(window);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kPeerVariable)) return RunBareWebView(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
