#pragma once
// Hands the session its way to the project files.

namespace tw {

// Installs the project reader, writer, staged commit and recovery clean-up as the session's
// project file access. UI thread, at start-up (tests that read or write projects call it too).
void InstallProjectFiles();

}  // namespace tw
