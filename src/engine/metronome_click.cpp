#include "engine/metronome_click.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/runtime/paths.h"
#include "app/runtime/preferences.h"

namespace tw {
namespace {

std::mutex g_errorMutex;
std::string g_pendingError;  // guarded by g_errorMutex

constexpr const char* kPrepareFailedText = "No se pudo preparar la claqueta activa.";

}  // namespace

bool PrepareActiveMetronomeClick(const MetronomeClickChoice& choice, std::string& message) {
  message.clear();
  if (choice.soundId == "USER") {
    bool found = false;
    try {
      std::error_code ec;
      found = std::filesystem::is_regular_file(
          ResolveSettingsFilePath(std::filesystem::path("samples") / "MetronomeUser.wav"), ec);
    } catch (...) {
      found = false;
    }
    if (!found) {
      message = kPrepareFailedText;
      SetPendingMetronomeClickError(message);
      return false;
    }
  }
  SetPendingMetronomeClickError(std::string());
  return true;
}

void ReadEarlyMetronomePreferences(MetronomeClickChoice& out) {
  ReadEarlyMetronomePreferences(out.soundId, out.userSampleName);
}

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
