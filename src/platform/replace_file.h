#pragma once
// Replaces a file's content as one step: the bytes go to a new file beside the target, which is
// synced and renamed over the target, then the folder is synced. Any failure leaves the earlier
// file as it was and no partial file behind. Any thread.
#include <string>

namespace tw::platform {

enum class ReplaceFileResult {
  kOk,
  kOpenFailed,   // the temporary file could not be created (missing folder, no permission)
  kWriteFailed,  // writing, syncing or renaming failed; the temporary file was removed
};

ReplaceFileResult ReplaceFileContents(const std::string& target, const std::string& bytes);

}  // namespace tw::platform
