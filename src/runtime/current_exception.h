#pragma once
// Lets a catch-all that must stay one say what it swallowed.
#include <exception>

namespace tw {

// Inside a catch block: what() of the exception being handled, or "unknown" for one that is not
// a std::exception. Only inside a catch block. The text lives as long as the exception.
// Not for the audio thread; any other thread.
inline const char* CurrentExceptionMessage() noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown";
  }
}

}  // namespace tw
