#pragma once
// Message boxes: a GTK dialog when a display exists; without one the text goes to stderr and
// the default answer is returned. Tests install a scripted service.
#include <memory>
#include <string>

namespace tw::platform {

enum class MessageBoxIcon { None, Information, Warning, Error, Question };
enum class MessageBoxButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageBoxResult { Ok, Cancel, Yes, No };

struct MessageBoxRequest {
  std::string caption;
  std::string text;
  MessageBoxIcon icon = MessageBoxIcon::None;
  MessageBoxButtons buttons = MessageBoxButtons::Ok;
  bool taskModal = false;
  void* owner = nullptr;  // a GtkWindow* or null
  // Returned without asking when nobody can be asked (no display).
  MessageBoxResult defaultAnswer = MessageBoxResult::Ok;
};

class IMessageBoxService {
 public:
  virtual ~IMessageBoxService() = default;
  // Shows the box and waits for the answer. UI thread.
  virtual MessageBoxResult Show(const MessageBoxRequest& request) = 0;
};

// The GTK service: a modal GtkMessageDialog when a display exists, else stderr and the
// default answer.
std::unique_ptr<IMessageBoxService> CreateGtkMessageBoxService();

// The service in use: the one installed for tests, else the GTK service. UI thread.
IMessageBoxService& GetMessageBoxService();
// Installs a service (null restores the GTK one); the caller keeps ownership. Tests.
void SetMessageBoxServiceForTesting(IMessageBoxService* service);

}  // namespace tw::platform
