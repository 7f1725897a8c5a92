#pragma once
// The application's message box: the platform service with the version label as the default
// caption. Without a display the text goes to stderr and the log and the default answer is
// returned.
#include <string>

#include "platform/message_box.h"

namespace tw {

// Shows utf8Text under caption (null: the version label) and returns the answer. UI thread.
platform::MessageBoxResult ShowAppMessageBox(
    const char* caption, const std::string& utf8Text, platform::MessageBoxIcon icon,
    platform::MessageBoxButtons buttons = platform::MessageBoxButtons::Ok, bool taskModal = false,
    void* owner = nullptr);

}  // namespace tw
