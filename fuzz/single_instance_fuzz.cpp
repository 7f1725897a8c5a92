// The single-instance socket: a second instance's request, as the first instance receives it.
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tw::platform::SingleInstanceMarker marker;
  static int raises = 0;
  // The marker outlives each input, so later inputs reuse its listener; the process id in the name
  // keeps parallel fuzzing processes apart.
  if (!marker.IsOpen()) {
    const std::string name = "Tarnwick.Fuzz." + std::to_string(::getpid());
    marker.Create(tw::fuzz::WorkFolder(), "fuzz.lock", name, [] { ++raises; });
  }
  if (!marker.IsListening()) return 0;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& socketName = marker.socketName();
  // The zeroed first byte of sun_path puts the name in Linux's abstract namespace, leaving 107 of
  // the 108 bytes for it.
  const size_t length = std::min(socketName.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, socketName.data(), length);
  // Every counted byte belongs to an abstract name, so the length must stop at its end: 18 bytes
  // give 2 + 1 + 18 = 21.
  const socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0) {
    // Without MSG_NOSIGNAL, a peer that had already closed would end the process with SIGPIPE.
    if (size > 0) (void)::send(sock, data, size, MSG_NOSIGNAL);
    ::shutdown(sock, SHUT_WR);
    // The listener runs on the default main context, as on the UI thread.
    for (int i = 0; i < 4 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
  ::close(sock);
  return 0;
}
