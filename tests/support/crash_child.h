#pragma once
// Crash tests kill a child program at chosen points and then look at what it left on disk. The
// child program is started once (its start-up costs paid once) and forks one child per run: the
// test writes one request line, the program answers "pid <child>", the child prints what it
// likes, one line at a time, and last the program answers "status <wait status>".
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace tw::test {

// The test's side: the program of this name beside the test program, its stderr (the children's
// too) in a log file for failure messages.
class CrashChildProgram {
 public:
  CrashChildProgram(const std::string& programName, const std::filesystem::path& log);
  ~CrashChildProgram();
  CrashChildProgram(const CrashChildProgram&) = delete;
  CrashChildProgram& operator=(const CrashChildProgram&) = delete;
  bool started() const { return pid_ > 0 && toChild_ && fromChild_; }

  struct Run {
    bool killed = false;     // by SIGKILL, from itself or from the test
    bool succeeded = false;  // exited with 0
    double seconds = 0.0;    // from the request to the status
  };
  // Sends `request` and hands "pid <child>" and then every line the child prints (without its
  // line end) to `onLine` with the child's pid, which may kill it; returns when the program
  // reports the child's end.
  Run run(const std::string& request, const std::function<void(const std::string& line, pid_t child)>& onLine);
  // The last 4000 bytes of the log.
  std::string logTail() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

// The child program's side: reads request lines from stdin until it ends and runs each in a
// forked child, which exits with what `child` returns (without exit-time handlers: the leak
// check and destructors belong to this process's copy). Returns 0, or 1 when a fork failed.
// Call it before any thread is started.
int RunCrashChildRequests(const std::function<int(const std::string& request)>& child);

}  // namespace tw::test
