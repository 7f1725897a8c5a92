#pragma once
// A FileSystem seam fake over the real disk: records every call ("create <path>",
// "write <path>", "fsync <path>", "close <path>", "rename <from> -> <to>", "unlink <path>",
// "fsyncpath <path>", "fsyncdir <folder>") and injects an errno into the calls a rule matches.
// Thread-safe (the save's writer thread uses it too).
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace tw::test {

class RecordingFileSystem : public platform::FileSystem {
 public:
  // Fails every call whose record starts with `op` and contains `pathPart`, with `error`.
  // `times` < 0: every match; else only that many matches.
  void failWhen(const std::string& op, const std::string& pathPart, int error, int times = -1);
  // Called with each record before the call runs (the crash test kills itself here).
  void onCall(std::function<void(const std::string&)> hook);

  std::vector<std::string> calls() const;
  // Index of the first record that starts with `op` and contains `pathPart`; -1 when none.
  int indexOf(const std::string& op, const std::string& pathPart) const;
  void clear();

  int createExclusive(const std::string& path, int mode) override;
  int writeAll(int fd, const void* data, size_t size) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int fsyncPath(const std::string& path) override;
  int fsyncFolder(const std::string& folder) override;

 private:
  struct Rule {
    std::string op;
    std::string pathPart;
    int error;
    int times;
  };
  // Records the call and returns the injected errno (0: run the real call).
  int enter_(const std::string& op, const std::string& record);
  std::string pathOf_(int fd) const;

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Rule> rules_;
  std::map<int, std::string> open_;
  std::function<void(const std::string&)> hook_;
};

}  // namespace tw::test
