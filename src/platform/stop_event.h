#pragma once
// A flag that stays raised until it is reset, readable through a descriptor (an eventfd), so
// that a thread waiting in poll() on a pipe wakes as soon as it is raised.

namespace tw::platform {

class StopEvent {
 public:
  // Throws std::system_error when no eventfd can be made.
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // Raises the flag; it stays raised until reset(). Any thread; never blocks.
  void raise();
  // Lowers the flag. Call only while nobody waits on it. Any thread.
  void reset();
  bool isRaised() const;
  // Readable (POLLIN) exactly while the flag is raised.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace tw::platform
