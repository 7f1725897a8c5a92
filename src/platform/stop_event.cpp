#include "platform/stop_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tw::platform {

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StopEvent::~StopEvent() { ::close(fd_); }

void StopEvent::raise() {
  const uint64_t one = 1;
  // A counter already near its limit stays readable, which is all a raised flag needs.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void StopEvent::reset() {
  uint64_t value = 0;
  while (::read(fd_, &value, sizeof value) > 0) {
  }
}

bool StopEvent::isRaised() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace tw::platform
