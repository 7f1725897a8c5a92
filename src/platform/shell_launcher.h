#pragma once
// Handing addresses, files and folders to the desktop: `xdg-open` started with an argument
// vector (never through a shell string), and revealing a file through the file manager's
// D-Bus interface. Tests install a recording launcher.
#include <string>

namespace tw::platform {

class IShellLauncher {
 public:
  virtual ~IShellLauncher() = default;
  // Opens an address or a path with the desktop's default handler. True when the handler was
  // started. UI thread.
  virtual bool Open(const std::string& target) = 0;
  // Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems),
  // else opens its folder. True when the request was handed over; the file manager's answer is
  // not waited for. UI thread.
  virtual bool Reveal(const std::string& path) = 0;
};

// The "file://" URI of an absolute path (reserved and non-ASCII bytes escaped), so that a name
// can never be taken for an option or an address; empty for a relative path. Any thread.
std::string FileUriFromPath(const std::string& absolutePath);

// The launcher in use: the one installed for tests, else the desktop one.
IShellLauncher& GetShellLauncher();
// Installs a launcher (null restores the desktop one); the caller keeps ownership. Tests.
void SetShellLauncherForTesting(IShellLauncher* launcher);

}  // namespace tw::platform
