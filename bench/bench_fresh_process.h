#pragma once
// A measurement of resident memory taken in a fresh process: the benchmark runs its own program
// again with arguments that name one measurement (main() sees them before the benchmark library
// does), and the child prints its figures as "tw-figure <name> <value>" lines. A process that
// built and freed a session before keeps the freed pages and reuses them, so a second build in
// it would show almost no growth; a fresh image starts from the program's own few megabytes.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::bench {

// VmRSS of this process in MB, 0 when /proc/self/status cannot be read.
inline double ResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// In the child: one figure for the parent.
inline void PrintFigure(const char* name, double value) { std::printf("tw-figure %s %.6f\n", name, value); }

// In the parent: runs this program again with `args` and returns the figures it printed, or an
// empty result with `error` set when it could not be run, was killed (the kernel's OOM killer
// among others) or failed.
inline std::optional<std::map<std::string, double>> RunFreshChild(const std::vector<std::string>& args,
                                                                  std::string& error) {
  int out[2];
  if (::pipe(out) != 0) {
    error = "no pipe";
    return std::nullopt;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    error = "no fork";
    return std::nullopt;
  }
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    error = "the measuring process was killed by signal " + std::to_string(WTERMSIG(status));
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "the measuring process failed";
    return std::nullopt;
  }
  std::map<std::string, double> figures;
  char name[64];
  double value = 0.0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (std::sscanf(line.c_str(), "tw-figure %63s %lf", name, &value) == 2) figures[name] = value;
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return figures;
}

}  // namespace tw::bench
