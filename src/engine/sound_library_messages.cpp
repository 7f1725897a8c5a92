#include "engine/sound_library_messages.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/log.h"

namespace tw {
namespace {

// A log line keeps 511 bytes; the libraries' own lines are far shorter.
constexpr size_t kTextBytes = 512;

// `text` without its trailing line ends, as one log line.
void LogLibraryLine(const char* library, char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  const RealTimeLogScope realTime;
  TW_LOG(2, 2) << "[PA][" << library << "] " << text << '\n';
}

// Appends to `text` (holding `used` bytes) what `format` makes; the bytes held after it.
size_t Append(char (&text)[kTextBytes], size_t used, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
size_t Append(char (&text)[kTextBytes], size_t used, const char* format, va_list args) {
  if (used >= kTextBytes - 1) return used;
  const int n = std::vsnprintf(text + used, kTextBytes - used, format, args);
  if (n < 0) return used;
  const size_t end = used + static_cast<size_t>(n);
  return end < kTextBytes - 1 ? end : kTextBytes - 1;
}

size_t Append(char (&text)[kTextBytes], size_t used, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
size_t Append(char (&text)[kTextBytes], size_t used, const char* format, ...) {
  va_list args;
  va_start(args, format);
  used = Append(text, used, format, args);
  va_end(args);
  return used;
}

// The library's own line reads "ALSA lib <file>:<line>:(<function>) <message>[: <error>]"; the
// log keeps it after its tag.
void AlsaMessage(const char* file, int line, const char* function, int error, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void AlsaMessage(const char* file, int line, const char* function, int error, const char* format, ...) {
  char text[kTextBytes] = {};
  size_t used = Append(text, 0, "%s:%d:(%s) ", file != nullptr ? file : "?", line,
                       function != nullptr ? function : "?");
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    used = Append(text, used, format, args);
    va_end(args);
  }
  if (error != 0) Append(text, used, ": %s", snd_strerror(error));
  LogLibraryLine("ALSA", text);
}

void JackMessage(const char* message) {
  char text[kTextBytes] = {};
  Append(text, 0, "%s", message != nullptr ? message : "");
  LogLibraryLine("JACK", text);
}

}  // namespace

void RouteAlsaMessagesToLog() { snd_lib_error_set_handler(&AlsaMessage); }

void RouteJackMessagesToLog() {
  jack_set_error_function(&JackMessage);
  jack_set_info_function(&JackMessage);
}

}  // namespace tw
