/*
 * Starts a helper program over two pipes and speaks a line protocol with it; both ends are
 * implemented here. The test's end writes a request and reads lines until one carries a wait
 * status. The helper's end forks, announces the pid, waits, then reports that status. Requests run
 * one at a time, since the helper reads the next only after the last child has ended.
 */
#include "support/crash_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

extern char** environ;

namespace tw::test {

namespace fs = std::filesystem;

CrashChildProgram::CrashChildProgram(const std::string& programName, const fs::path& log) : log_(log) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / programName;
  int in[2];
  int out[2];
  // Close-on-exec keeps the spare pipe ends out of the spawned program, while the copies made on 0
  // and 1 stay open. If the program inherited in[1], it would hold its own stdin open and never
  // see its end.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = ::fdopen(in[1], "w");
  fromChild_ = ::fdopen(out[0], "r");
}

CrashChildProgram::~CrashChildProgram() {
  // Closing the program's stdin ends its request loop, so the wait below can return.
  if (toChild_) std::fclose(toChild_);
  if (fromChild_) std::fclose(fromChild_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

CrashChildProgram::Run CrashChildProgram::run(const std::string& request,
                                              const std::function<void(const std::string&, pid_t)>& onLine) {
  Run r;
  std::fprintf(toChild_, "%s\n", request.c_str());
  std::fflush(toChild_);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = -1;
  std::string line;
  for (int c = std::fgetc(fromChild_); c != EOF; c = std::fgetc(fromChild_)) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    int value = 0;
    if (child < 0 && std::sscanf(line.c_str(), "pid %d", &value) == 1) {
      child = value;
      onLine(line, child);
    } else if (std::sscanf(line.c_str(), "status %d", &value) == 1 && line.rfind("status ", 0) == 0) {
      // The value is the raw wait status: on Linux 9 means killed by SIGKILL, 0 an exit with 0,
      // and 256 exit code 1, which leaves both flags false.
      r.killed = WIFSIGNALED(value) && WTERMSIG(value) == SIGKILL;
      r.succeeded = WIFEXITED(value) && WEXITSTATUS(value) == 0;
      break;
    } else {
      onLine(line, child);
    }
    line.clear();
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

std::string CrashChildProgram::logTail() const {
  std::ifstream in(log_, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

int RunCrashChildRequests(const std::function<int(const std::string&)>& child) {
  std::string request;
  while (std::getline(std::cin, request)) {
    // Fork would copy unflushed text into the child, which would print it a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      const int status = child(request);
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(status);
    }
    std::printf("pid %d\n", static_cast<int>(pid));
    std::fflush(stdout);
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    // The child has been reaped by now, so whatever it flushed is already in the pipe ahead of
    // this line.
    std::printf("status %d\n", waitStatus);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace tw::test
