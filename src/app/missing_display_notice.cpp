/*
 * Builds one message from the two display variables and a start command, then sends it to stderr
 * or the log. Both entry points use the same helpers, so the facts and advice agree, and both do
 * nothing unless the platform reports a missing display.
 */
#include "app/missing_display_notice.h"

#include <cstdio>
#include <cstdlib>

#include "platform/display.h"
#include "platform/user_folders.h"
#include "runtime/log.h"

namespace tw {
namespace {

void AppendVariable(std::string& text, const char* name) {
  const char* value = std::getenv(name);
  text += name;
  text += '=';
  // Unset and empty are told apart in words, as both would otherwise print as nothing.
  text += value == nullptr ? "unset" : *value == '\0' ? "empty" : value;
}

// "DISPLAY=… WAYLAND_DISPLAY=…", as the program found them.
std::string Variables() {
  std::string text;
  AppendVariable(text, "DISPLAY");
  text += ' ';
  AppendVariable(text, "WAYLAND_DISPLAY");
  return text;
}

// The executable's path as one shell word, so that the advice can be pasted as it stands.
void AppendShellWord(std::string& text, const std::string& word) {
  if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-") ==
      std::string::npos) {
    text += word;
    return;
  }
  text += '\'';
  for (char c : word) {
    if (c == '\'') {
      // A quote cannot stand inside single quotes, so the word is closed, an escaped quote added
      // and the word reopened: it's becomes 'it'\''s'.
      text += "'\\''";
    } else {
      text += c;
    }
  }
  text += '\'';
}

std::string Advice() {
  std::string text =
      "running without a window; start it in a desktop session or under a virtual display: xvfb-run -a ";
  const std::string executable = platform::GetExecutablePath().string();
  // Without a known path the advice falls back to the bare program name.
  AppendShellWord(text, executable.empty() ? std::string("tarnwick") : executable);
  return text;
}

}  // namespace

void ReportMissingDisplayOnStderr() {
  if (!platform::IsDisplayMissing()) return;
  std::string line = "Tarnwick: no display found (";
  line += Variables();
  line += "): ";
  line += Advice();
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void LogMissingDisplay() {
  if (!platform::IsDisplayMissing()) return;
  TW_LOG(1, 1) << "[DIAG] NoDisplay " << Variables() << ": " << Advice() << '\n';
}

}  // namespace tw
