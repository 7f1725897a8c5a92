#pragma once
// A child program started with posix_spawnp from a full path and an argument vector (never a
// shell string), with exactly the descriptors it is given and nothing else inherited.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform {

// Which of this process's descriptors the child gets as 0, 1, 2 and 3. -1 gives the child
// /dev/null for 0 to 2 and leaves 3 closed.
struct ChildDescriptors {
  int input = -1;
  int output = -1;
  int error = -1;
  int extra = -1;  // becomes the child's descriptor 3
};

class ChildProcess {
 public:
  // Starts `path` (a full path) with `argv` (argv[0] included) and this process's environment.
  // Every other descriptor is closed in the child; its signal mask is empty and every signal
  // has its default action. Throws std::system_error when the start fails. Any thread.
  ChildProcess(const std::string& path, const std::vector<std::string>& argv, const ChildDescriptors& fds);
  // Kills a child still running (SIGKILL) and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the child to end. Its exit code once it has ended (128 + the
  // signal number for a child ended by a signal), empty while it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  // Ends the child with SIGKILL (when it still runs) and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

// Blocks SIGPIPE on the calling thread for the object's lifetime, so that a write to a pipe
// whose reader has gone fails with EPIPE instead of ending the process.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  bool wasBlocked_ = false;
};

enum class PipeWriteResult { Written, Closed, Stopped };

// Writes all of `size` bytes to the non-blocking pipe `fd`, waiting while it is full. Once
// `stopFd` is readable (checked before every write and while waiting) it goes on only while the
// reader keeps taking data, and returns Stopped when the pipe has stayed full for
// `stopGraceMs` (at once when that is 0 or less). Closed when the reader is gone or the write
// fails; a SIGPIPE raised by the write is taken from this thread's pending signals (the caller
// has it blocked). Any thread.
PipeWriteResult WriteAllToPipe(int fd, const void* data, size_t size, int stopFd, int stopGraceMs = 0);

}  // namespace tw::platform
