#include "platform/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tw::platform {
namespace {

constexpr char kRaiseRequest[] = "raise";

// Fills an abstract socket address; returns its length, 0 when the name does not fit.
socklen_t MakeAddress(const std::string& socketName, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (socketName.size() + 1 > sizeof(addr.sun_path)) return 0;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, socketName.data(), socketName.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
}

gboolean OnListenReady(gint, GIOCondition, gpointer data) {
  static_cast<SingleInstanceMarker*>(data)->AcceptOne_();
  return G_SOURCE_CONTINUE;
}

int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

SingleInstanceMarker::~SingleInstanceMarker() { Close(); }

SingleInstanceMarker::Result SingleInstanceMarker::Create(const std::filesystem::path& folder,
                                                          const std::string& lockFileName,
                                                          const std::string& markerName,
                                                          std::function<void()> onRaise) {
  Close();
  if (folder.empty() || lockFileName.empty() || markerName.empty()) return Result::kFailed;
  const std::filesystem::path path = folder / lockFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::kFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Result::kFailed;
  }
  char identity[64];
  std::snprintf(identity, sizeof(identity), ".%lu.%llx.%llx",
                static_cast<unsigned long>(::getuid()),
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));

  // Every instance holds a shared lock, like a handle to a named object; whoever gets the
  // exclusive lock first finds nobody else and is the first instance.
  bool first = FlockRetry(fd, LOCK_EX | LOCK_NB) == 0;
  if (!first && errno != EWOULDBLOCK) {
    ::close(fd);
    return Result::kFailed;
  }
  if (FlockRetry(fd, LOCK_SH) != 0) {
    ::close(fd);
    return Result::kFailed;
  }
  lockFd_ = fd;
  socketName_ = markerName + identity;
  if (!first) return Result::kAlreadyExists;

  onRaise_ = std::move(onRaise);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr;
  socklen_t len = MakeAddress(socketName_, addr);
  if (sock >= 0 && len > 0 && ::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::listen(sock, 4) == 0) {
    listenFd_ = sock;
    watch_ = g_unix_fd_source_new(sock, G_IO_IN);
    g_source_set_callback(watch_, reinterpret_cast<GSourceFunc>(
                                      reinterpret_cast<void (*)()>(OnListenReady)),
                          this, nullptr);
    g_source_attach(watch_, g_main_context_default());
  } else if (sock >= 0) {
    // An instance that outlived the first one may still own the name: this one runs without
    // a listener.
    ::close(sock);
  }
  return Result::kCreated;
}

void SingleInstanceMarker::Close() {
  if (watch_) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
    watch_ = nullptr;
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);  // releases the lock
    lockFd_ = -1;
  }
  onRaise_ = nullptr;
  socketName_.clear();
}

void SingleInstanceMarker::AcceptOne_() {
  int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // Abstract sockets have no file permissions: only a process of this user may ask.
  ucred cred{};
  socklen_t credLen = sizeof(cred);
  bool sameUser = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0 &&
                  cred.uid == ::getuid();
  char buffer[16] = {};
  ssize_t n = 0;
  if (sameUser) {
    // The sender writes its request and closes; a short receive timeout keeps a silent peer
    // from holding the UI thread.
    timeval timeout{0, 200000};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    n = ::recv(client, buffer, sizeof(buffer) - 1, 0);
  }
  ::close(client);
  if (sameUser && n >= static_cast<ssize_t>(sizeof(kRaiseRequest) - 1) &&
      std::strncmp(buffer, kRaiseRequest, sizeof(kRaiseRequest) - 1) == 0 && onRaise_) {
    onRaise_();
  }
}

bool SingleInstanceMarker::SendRaise() const {
  if (socketName_.empty()) return false;
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_un addr;
  socklen_t len = MakeAddress(socketName_, addr);
  bool ok = len > 0 && ::connect(sock, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::send(sock, kRaiseRequest, sizeof(kRaiseRequest) - 1, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(sizeof(kRaiseRequest) - 1);
  ::close(sock);
  return ok;
}

}  // namespace tw::platform
