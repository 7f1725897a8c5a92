/*
 * Each file call becomes one text record that passes through enter_, which logs it, picks an
 * injected error and runs the hook; the real disk call follows only when no error came back,
 * except in close. Descriptor calls find their path in a table that createExclusive fills and
 * close empties. One mutex guards all this state and is free again before the hook or the disk
 * runs.
 */
#include "support/recording_file_system.h"

namespace tw::test {

void RecordingFileSystem::failWhen(const std::string& op, const std::string& pathPart, int error, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Order matters: enter_ stops at the first live match, so a later overlapping rule waits until
  // earlier ones are used up.
  rules_.push_back({op, pathPart, error, times});
}

void RecordingFileSystem::onCall(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> RecordingFileSystem::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int RecordingFileSystem::indexOf(const std::string& op, const std::string& pathPart) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < calls_.size(); ++i) {
    // The added space keeps "fsync" from matching "fsyncpath" or "fsyncdir" records.
    if (calls_[i].rfind(op + " ", 0) == 0 && calls_[i].find(pathPart) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

void RecordingFileSystem::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::string RecordingFileSystem::pathOf_(int fd) const {
  // The caller must hold mutex_, which is not recursive. A descriptor not in the table is recorded
  // as its number.
  const auto it = open_.find(fd);
  return it == open_.end() ? std::to_string(fd) : it->second;
}

int RecordingFileSystem::enter_(const std::string& op, const std::string& record) {
  std::function<void(const std::string&)> hook;
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(record);
    // Copied so it can run unlocked; a hook that calls calls() would otherwise deadlock.
    hook = hook_;
    for (Rule& r : rules_) {
      if (r.op != op || record.find(r.pathPart) == std::string::npos || r.times == 0) continue;
      // With times 2 the count goes 2, 1, 0 and the third match passes; a negative count never
      // changes.
      if (r.times > 0) --r.times;
      error = r.error;
      break;
    }
  }
  if (hook) hook(record);
  return error;
}

int RecordingFileSystem::createExclusive(const std::string& path, int mode) {
  // Negated because non-negative results are descriptors: error 28 returns -28.
  if (const int e = enter_("create", "create " + path)) return -e;
  const int fd = platform::PosixFileSystem().createExclusive(path, mode);
  if (fd >= 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_[fd] = path;
  }
  return fd;
}

int RecordingFileSystem::writeAll(int fd, const void* data, size_t size) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = pathOf_(fd);
  }
  if (const int e = enter_("write", "write " + path)) return e;
  return platform::PosixFileSystem().writeAll(fd, data, size);
}

int RecordingFileSystem::fsync(int fd) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = pathOf_(fd);
  }
  if (const int e = enter_("fsync", "fsync " + path)) return e;
  return platform::PosixFileSystem().fsync(fd);
}

int RecordingFileSystem::close(int fd) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = pathOf_(fd);
    // Erased before the real close, since another thread's create may reuse the number at once.
    open_.erase(fd);
  }
  const int injected = enter_("close", "close " + path);
  const int real = platform::PosixFileSystem().close(fd);  // the descriptor is released either way
  return injected ? injected : real;
}

int RecordingFileSystem::rename(const std::string& from, const std::string& to) {
  // Both paths are in the record, so a rule can match either.
  if (const int e = enter_("rename", "rename " + from + " -> " + to)) return e;
  return platform::PosixFileSystem().rename(from, to);
}

int RecordingFileSystem::unlink(const std::string& path) {
  if (const int e = enter_("unlink", "unlink " + path)) return e;
  return platform::PosixFileSystem().unlink(path);
}

int RecordingFileSystem::fsyncPath(const std::string& path) {
  if (const int e = enter_("fsyncpath", "fsyncpath " + path)) return e;
  return platform::PosixFileSystem().fsyncPath(path);
}

int RecordingFileSystem::fsyncFolder(const std::string& folder) {
  if (const int e = enter_("fsyncdir", "fsyncdir " + folder)) return e;
  return platform::PosixFileSystem().fsyncFolder(folder);
}

}  // namespace tw::test
