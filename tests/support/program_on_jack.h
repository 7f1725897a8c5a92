#pragma once
// The real program played on a JACK dummy server of the test's own, as the program tests run
// it: the program built beside the test programs, the server, and the gaps in what a listener
// heard; the start-up project of clips that open with a mark is in one_bar_project.h.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/jack_capture_client.h"
#include "support/one_bar_project.h"
#include "support/scoped_env.h"
#include "support/spawned_program.h"
#include "support/test_files.h"

namespace tw::test {

// The program the build puts beside the test programs' folder.
inline std::filesystem::path ProgramBesideTests() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnwick";
}

// Whether an executable `name` lies on PATH.
inline bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && ::access((std::filesystem::path(folder) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Sends `sig` to a child (when there is one), waits for it and forgets it.
inline void StopChild(pid_t& pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// A JACK dummy server of the test's own, named in JACK_DEFAULT_SERVER while it lives (so that
// the programs a test starts with this process's environment play on it). Stopped with SIGTERM:
// a killed server leaves its entry in JACK's registry.
class OwnJackServer {
 public:
  // jackd's scheduling options, tried in order until a server answers: real-time at priority 70,
  // as performers run it (its clients' threads, the engine's callback among them, run at
  // real-time priority, and the core thread one step below the callback), and without
  // real-time scheduling where a real-time server does not start.
  static std::vector<std::vector<std::string>> RealTimeElseNot() { return {{"-R", "-P", "70"}, {"-r"}}; }

  OwnJackServer() = default;
  ~OwnJackServer() { StopChild(pid_, SIGTERM); }
  OwnJackServer(const OwnJackServer&) = delete;
  OwnJackServer& operator=(const OwnJackServer&) = delete;

  // Starts a server named `name` at `rate` and `period` frames with the first of `scheduling`
  // that starts, and waits until a client can open on it. Where no further server may start
  // (JACK's registry is full) and a shared server is named in JACK_DEFAULT_SERVER, that one is
  // used when `sharedWillDo`. Returns the period the server runs at, 0 with `error` (and the
  // server's own output) when none answers.
  size_t start(const std::string& name, int rate, size_t period, const std::filesystem::path& log,
               bool sharedWillDo, std::string& error,
               const std::vector<std::vector<std::string>>& scheduling = RealTimeElseNot()) {
    const bool shared = std::getenv("JACK_DEFAULT_SERVER") != nullptr;
    serverEnv_ = std::make_unique<ScopedEnv>("JACK_DEFAULT_SERVER", name);
    std::vector<std::string> env = EnvironmentWithout({"LOCALAPPDATA=", "XDG_RUNTIME_DIR="});
    env.push_back("JACK_NO_AUDIO_RESERVATION=1");
    JackCaptureClient probe(1);
    for (const std::vector<std::string>& options : scheduling) {
      std::vector<std::string> args{"jackd", "-n", name};
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), {"-d", "dummy", "-r", std::to_string(rate), "-p", std::to_string(period)});
      pid_ = SpawnProgram(args, env, {}, log);
      for (int i = 0; i < 300 && pid_ > 0; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (probe.open("tarnwick-server-probe", error)) return probe.bufferSize();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // One that runs without answering is stopped before the next is tried.
      StopChild(pid_, SIGTERM);
      // A full registry refuses every server alike.
      if (ReadFile(log).find("Too many servers already active") != std::string::npos) break;
    }
    if (pid_ < 0 && shared && sharedWillDo) {
      serverEnv_.reset();
      if (probe.open("tarnwick-server-probe", error)) return probe.bufferSize();
    }
    error += '\n' + ReadFile(log);
    return 0;
  }

 private:
  std::unique_ptr<ScopedEnv> serverEnv_;
  pid_t pid_ = -1;
};

// The first run of at least `run` exact zeros in x[from, to); `to` when there is none.
inline size_t FirstExactZeroRun(const std::vector<float>& x, size_t from, size_t to, size_t run) {
  size_t zeros = 0;
  for (size_t i = from; i < to; ++i) {
    zeros = x[i] == 0.0f ? zeros + 1 : 0;
    if (zeros >= run) return i + 1 - zeros;
  }
  return to;
}

}  // namespace tw::test
