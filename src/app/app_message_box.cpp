/*
 * Fills a platform message box request from the arguments, with the version label standing in for
 * a null caption, and returns the service's answer.
 */
#include "app/app_message_box.h"

#include "app/app_version.h"
#include "runtime/log.h"
#include "platform/display.h"

namespace tw {

platform::MessageBoxResult ShowAppMessageBox(const char* caption, const std::string& utf8Text,
                                             platform::MessageBoxIcon icon,
                                             platform::MessageBoxButtons buttons, bool taskModal,
                                             void* owner) {
  platform::MessageBoxRequest request;
  request.caption = caption ? caption : BuildAppVersionLabel();
  request.text = utf8Text;
  request.icon = icon;
  request.buttons = buttons;
  request.taskModal = taskModal;
  request.owner = owner;
  // Logged before Show, so the caption and text are on record before the service is asked for its
  // answer.
  if (!platform::HasDisplay()) {
    TW_LOG(1, 1) << "[DIAG] MessageBox caption=" << request.caption << " text=" << utf8Text
                 << '\n';
  }
  return platform::GetMessageBoxService().Show(request);
}

}  // namespace tw
