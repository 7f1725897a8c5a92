/*
 * Starts a program with posix_spawnp, waits for it or kills it, and writes to pipes whose reader
 * may vanish. The constructor first describes the child's descriptors and signal state, then
 * spawns and keeps the pid. waitFor and kill both reap through waitpid and record the outcome in
 * exitCode_; once that is set, neither touches the pid again, since the system may have given it
 * to another process. WriteAllToPipe expects SIGPIPE to be blocked on its thread, which is what
 * ScopedSigpipeBlock does.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tw::platform {
namespace {

// Owns a descriptor made only for the start.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A source descriptor among 0..3 could be overwritten by an earlier dup2 of the child's set-up;
// such a one is first copied above them.
int LiftAboveChildSlots(int fd, OwnedFd& holder) {
  if (fd < 0 || fd > 3) return fd;
  // With input 1 and output 0, dup2(1, 0) would destroy the source of the later dup2(0, 1); copies
  // at 10 or above are out of reach. Close-on-exec keeps the copy out of programs that other
  // threads start meanwhile.
  holder.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (holder.fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
  return holder.fd;
}

// Pairs each init with its destroy, so that a throw from Check halfway through the set-up still
// releases both objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The posix_spawn family returns the error number instead of setting errno, so the result itself
// becomes the error code.
void Check(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& argv,
                           const ChildDescriptors& fds) {
  // The holders close the lifted copies when the constructor ends, by return or by throw; the
  // child has its own duplicates by then.
  OwnedFd lifted[4];
  const int sources[4] = {LiftAboveChildSlots(fds.input, lifted[0]), LiftAboveChildSlots(fds.output, lifted[1]),
                          LiftAboveChildSlots(fds.error, lifted[2]), LiftAboveChildSlots(fds.extra, lifted[3])};
  SpawnSetup setup;
  // The child runs these actions in the order they are added, so the closing of everything from 4
  // up must come after the dup2 calls that read from there.
  for (int target = 0; target < 4; ++target) {
    if (sources[target] >= 0) {
      Check(posix_spawn_file_actions_adddup2(&setup.actions_, sources[target], target), "spawn dup2");
    } else if (target < 3) {
      Check(posix_spawn_file_actions_addopen(&setup.actions_, target, "/dev/null", O_RDWR, 0), "spawn open");
    }
  }
  // Nothing else of this process (other threads' descriptors included) reaches the child.
  Check(posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 4), "spawn closefrom");

  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // The signal mask and ignored signals survive exec. Without this reset, a child started under a
  // ScopedSigpipeBlock would run with SIGPIPE blocked.
  Check(posix_spawnattr_setsigmask(&setup.attributes_, &empty), "spawn sigmask");
  Check(posix_spawnattr_setsigdefault(&setup.attributes_, &all), "spawn sigdefault");
  Check(posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "spawn flags");

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument vector must end with a null pointer. The other entries point into argv's strings,
  // which outlive the call.
  args.push_back(nullptr);
  pid_t pid = -1;
  Check(posix_spawnp(&pid, path.c_str(), &setup.actions_, &setup.attributes_, args.data(), environ),
        "posix_spawnp");
  pid_ = pid;
}

ChildProcess::~ChildProcess() { kill(); }

// Polls every 2 ms, because waitpid has no timeout. The status is checked before the deadline, so
// a timeout of 0 still makes one check.
std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  if (exitCode_ || pid_ < 0) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child that calls exit(3) gives 3; one ended by SIGKILL, signal 9, gives 128 + 9 = 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return exitCode_;
    }
    if (done < 0 && errno != EINTR) {
      // Reaped elsewhere: nothing is left to wait for, and no exit code to trust.
      exitCode_ = 255;
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ChildProcess::kill() {
  if (pid_ < 0 || exitCode_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  // A child that exited by itself just before the signal keeps its own exit code; otherwise the
  // result is 137.
  exitCode_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : 128 + SIGKILL;
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  // Remembered so that, with nested blocks, the inner destructor leaves the signal blocked for the
  // outer one. The mask belongs to the thread, so the object must be destroyed on the thread that
  // made it.
  wasBlocked_ = sigismember(&old, SIGPIPE) == 1;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (wasBlocked_) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

namespace {

// Takes the SIGPIPE that a failed write left pending on this thread, so that unblocking it
// later does not end the process.
void TakePendingSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec zero{0, 0};
  // The zero timeout makes this a poll: it ends as soon as no SIGPIPE is pending.
  while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
  }
}

bool IsReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

PipeWriteResult WriteAllToPipe(int fd, const void* data, size_t size, int stopFd, int stopGraceMs) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  bool stopping = false;
  while (size > 0) {
    if (!stopping && stopFd >= 0 && IsReadable(stopFd)) {
      if (stopGraceMs <= 0) return PipeWriteResult::Stopped;
      // From here on stopFd is no longer watched: it stays readable and would make each poll
      // return at once.
      stopping = true;
    }
    const ssize_t n = ::write(fd, bytes, size);
    if (n > 0) {
      bytes += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
      const bool watchStop = stopFd >= 0 && !stopping;
      // Waits without limit until a stop is asked for, then at most the grace. Each wait starts a
      // new grace, so with 200 ms a reader that makes room every 150 ms still gets everything.
      const int ready = ::poll(wait, watchStop ? 2 : 1, stopping ? stopGraceMs : -1);
      if (ready < 0 && errno != EINTR) return PipeWriteResult::Closed;
      // Stopping, and the reader took nothing for the whole grace: it is not coming back.
      if (ready == 0 && stopping) return PipeWriteResult::Stopped;
      if (watchStop && (wait[1].revents & POLLIN) != 0) {
        if (stopGraceMs <= 0) return PipeWriteResult::Stopped;
        stopping = true;
      }
      if ((wait[0].revents & (POLLERR | POLLNVAL)) != 0) {
        TakePendingSigpipe();
        return PipeWriteResult::Closed;
      }
      continue;
    }
    if (n < 0 && errno == EPIPE) TakePendingSigpipe();
    return PipeWriteResult::Closed;
  }
  return PipeWriteResult::Written;
}

}  // namespace tw::platform
