/*
 * Registers itself as the process's shell launcher while it lives, so calls routed there land in
 * its lists and launch nothing.
 */
#pragma once
// A recording launcher: remembers what was opened and revealed, and answers as told.
#include <string>
#include <vector>

#include "platform/shell_launcher.h"

namespace tw::test {

class FakeShellLauncher : public platform::IShellLauncher {
 public:
  FakeShellLauncher() { platform::SetShellLauncherForTesting(this); }
  // Resets to nullptr instead of restoring an earlier launcher, so keep only one alive at a time.
  ~FakeShellLauncher() override { platform::SetShellLauncherForTesting(nullptr); }
  FakeShellLauncher(const FakeShellLauncher&) = delete;
  FakeShellLauncher& operator=(const FakeShellLauncher&) = delete;

  bool Open(const std::string& target) override {
    // Recorded even when the scripted answer is false.
    opened.push_back(target);
    return openResult;
  }
  bool Reveal(const std::string& path) override {
    revealed.push_back(path);
    return revealResult;
  }

  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  bool openResult = true;
  bool revealResult = true;
};

}  // namespace tw::test
