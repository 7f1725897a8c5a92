#include "engine/metronome_click.h"

#include <mutex>

namespace tw {
namespace {

std::mutex g_errorMutex;
std::string g_pendingError;  // guarded by g_errorMutex

}  // namespace

std::string TakePendingMetronomeClickError() {
  std::lock_guard<std::mutex> lock(g_errorMutex);
  std::string text = std::move(g_pendingError);
  g_pendingError.clear();
  return text;
}

void SetPendingMetronomeClickError(std::string text) {
  std::lock_guard<std::mutex> lock(g_errorMutex);
  g_pendingError = std::move(text);
}

}  // namespace tw
