#pragma once
// For the benchmarks that start the real program on an audio device: a JACK dummy server of the
// benchmark's own (44.1 kHz, 512 frames, without real-time scheduling), started on first use and
// ended at the benchmark's exit, and the end of a started process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_temp_folder.h"
#include "support/spawned_program.h"

namespace tw::bench {

// Ends the process (SIGTERM, then SIGKILL after 10 s) and reaps it.
inline void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

class JackServer {
 public:
  // The one server of this benchmark program; `prefix` names it (with the process id) on the
  // first call.
  static JackServer& instance(const std::string& prefix) {
    static JackServer server(prefix);
    return server;
  }
  bool ready() const { return pid_ > 0; }
  const std::string& name() const { return name_; }
  ~JackServer() { StopProcess(pid_); }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

 private:
  explicit JackServer(const std::string& prefix) : name_(prefix + "-" + std::to_string(::getpid())) {
    std::vector<std::string> env = tw::test::EnvironmentWithout({"JACK_DEFAULT_SERVER="});
    env.push_back("JACK_NO_AUDIO_RESERVATION=1");
    const std::filesystem::path log = ProgramTempFolder(prefix) / "jackd.txt";
    pid_ = tw::test::SpawnProgram({"jackd", "-n", name_, "-r", "-d", "dummy", "-r", "44100", "-p", "512"}, env, {}, log);
    // Ready once jack_lsp can list its ports.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      const std::string probe = "JACK_DEFAULT_SERVER=" + name_ + " jack_lsp >/dev/null 2>&1";
      if (std::system(probe.c_str()) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    StopProcess(pid_);
    pid_ = -1;
  }
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace tw::bench
