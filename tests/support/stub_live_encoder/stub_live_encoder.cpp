// Stands in for the live encoder program in tests. It records into the folder named by
// $TW_STUB_ENCODER_DIR what it was started with (arguments, environment, descriptor 3, its
// open descriptors, blocked and ignored signals, where 1 and 2 lead) and what came on its
// standard input, then behaves as the folder's "script" file says:
//   exit N     read the input to its end, then exit with N
//   quit N     read N bytes of input, then exit 0 without reading more
//   hang       read the input to its end, then never exit
//   stall      never read the input and never exit
//   slow N     read the input to its end 4 KiB at a time, one per N microseconds, then exit 0
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string g_dir;

void Save(const std::string& name, const std::string& text) {
  std::ofstream(g_dir + "/" + name, std::ios::binary) << text;
}

long long NowUs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// A paced read keeps its rate on a loaded machine: a sleep that ran long is made up by the
// next reads (at most kCatchUpUs of it, so a wait for input is not made up as a burst).
std::string ReadAll(int fd, size_t limit, size_t piece = 65536, long pauseUs = 0) {
  constexpr long long kCatchUpUs = 20000;
  std::string out;
  char buffer[65536];
  long long due = 0;
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min({sizeof buffer, piece, limit - out.size()}));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (pauseUs <= 0) continue;
    const long long now = NowUs();
    due = std::max(due, now - kCatchUpUs) + pauseUs;
    if (due > now) ::usleep(static_cast<useconds_t>(due - now));
  }
  return out;
}

std::string Link(const char* path) {
  char target[4096];
  const ssize_t n = ::readlink(path, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("TW_STUB_ENCODER_DIR");
  if (dir == nullptr) return 90;
  g_dir = dir;
  // Seen before anything of ours is opened.
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += std::string(e->d_name) + "\n";
    }
    ::closedir(d);
  }
  Save("fds.txt", fds);
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
  Save("argv.txt", args);
  std::string env;
  for (char** e = environ; *e != nullptr; ++e) env += std::string(*e) + "\n";
  Save("environ.txt", env);
  Save("stdout.txt", Link("/proc/self/fd/1") + "\n" + Link("/proc/self/fd/2") + "\n");
  std::ifstream status("/proc/self/status");
  std::string line, signals;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) signals += line + "\n";
  }
  Save("signals.txt", signals);
  Save("fd3.txt", ReadAll(3, 1 << 20));

  std::ifstream scriptFile(g_dir + "/script");
  std::string verb;
  long value = 0;
  scriptFile >> verb >> value;
  if (verb == "stall") {
    for (;;) ::pause();
  }
  const bool slow = verb == "slow";
  const std::string input = ReadAll(0, verb == "quit" ? static_cast<size_t>(value) : static_cast<size_t>(-1),
                                    slow ? 4096 : 65536, slow ? value : 0);
  Save("stdin.bin", input);
  Save("done.txt", "1");
  if (verb == "hang") {
    for (;;) ::pause();
  }
  return verb == "exit" ? static_cast<int>(value) : 0;
}
