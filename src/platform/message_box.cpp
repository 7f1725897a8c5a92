/*
 * Turns a message box request into a blocking GTK dialog and its response back into an answer.
 * Callers reach a service through GetMessageBoxService, which prefers the installed test service
 * over a shared static one. Show picks the icon, adds the buttons, runs the dialog and maps the
 * response; the button ids set by AddButtons are the ones FromResponse understands, so the two
 * change together.
 */
#include "platform/message_box.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "platform/display.h"

namespace tw::platform {
namespace {

GtkMessageType ToGtkType(MessageBoxIcon icon) {
  switch (icon) {
    case MessageBoxIcon::Information: return GTK_MESSAGE_INFO;
    case MessageBoxIcon::Warning: return GTK_MESSAGE_WARNING;
    case MessageBoxIcon::Error: return GTK_MESSAGE_ERROR;
    case MessageBoxIcon::Question: return GTK_MESSAGE_QUESTION;
    case MessageBoxIcon::None: break;
  }
  // Reached for None, and for a value outside the enum.
  return GTK_MESSAGE_OTHER;
}

// Declining buttons go in first and the affirmative one last, as GTK lays them out in the order
// added. The underscore marks the mnemonic letter.
void AddButtons(GtkDialog* dialog, MessageBoxButtons buttons) {
  switch (buttons) {
    case MessageBoxButtons::Ok:
      gtk_dialog_add_button(dialog, "_OK", GTK_RESPONSE_OK);
      break;
    case MessageBoxButtons::OkCancel:
      gtk_dialog_add_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(dialog, "_OK", GTK_RESPONSE_OK);
      break;
    case MessageBoxButtons::YesNo:
      gtk_dialog_add_button(dialog, "_No", GTK_RESPONSE_NO);
      gtk_dialog_add_button(dialog, "_Yes", GTK_RESPONSE_YES);
      break;
    case MessageBoxButtons::YesNoCancel:
      gtk_dialog_add_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(dialog, "_No", GTK_RESPONSE_NO);
      gtk_dialog_add_button(dialog, "_Yes", GTK_RESPONSE_YES);
      break;
  }
}

MessageBoxResult FromResponse(int response, const MessageBoxRequest& request) {
  switch (response) {
    case GTK_RESPONSE_OK: return MessageBoxResult::Ok;
    case GTK_RESPONSE_YES: return MessageBoxResult::Yes;
    case GTK_RESPONSE_NO: return MessageBoxResult::No;
    case GTK_RESPONSE_CANCEL: return MessageBoxResult::Cancel;
    default: break;
  }
  // Closed without a button: the answer that declines, as a window close would.
  switch (request.buttons) {
    // With a single button, closing can only mean Ok. Pressing Escape in a YesNo box gives
    // GTK_RESPONSE_DELETE_EVENT, which ends up as No; the two sets that have a Cancel button give
    // Cancel.
    case MessageBoxButtons::Ok: return MessageBoxResult::Ok;
    case MessageBoxButtons::YesNo: return MessageBoxResult::No;
    default: return MessageBoxResult::Cancel;
  }
}

class GtkMessageBoxService : public IMessageBoxService {
 public:
  MessageBoxResult Show(const MessageBoxRequest& request) override {
    // Tested before any widget is made, since GTK cannot build a dialog without a display.
    if (!HasDisplay()) {
      std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
      std::fflush(stderr);
      return request.defaultAnswer;
    }
    GtkWindow* parent = request.owner ? GTK_WINDOW(request.owner) : nullptr;
    // The text goes in as an argument of "%s", so a percent sign in it is shown and not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, ToGtkType(request.icon),
                                               GTK_BUTTONS_NONE, "%s", request.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), request.taskModal ? TRUE : FALSE);
    AddButtons(GTK_DIALOG(dialog), request.buttons);
    // Runs a nested main loop: timers and other sources still fire while the box is open. It does
    // not destroy the dialog, hence the call after it.
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return FromResponse(response, request);
  }
};

// Not owned: it must stay alive until it is replaced or reset to null.
IMessageBoxService* g_testService = nullptr;

}  // namespace

std::unique_ptr<IMessageBoxService> CreateGtkMessageBoxService() {
  return std::make_unique<GtkMessageBoxService>();
}

IMessageBoxService& GetMessageBoxService() {
  if (g_testService) return *g_testService;
  static GtkMessageBoxService service;
  return service;
}

void SetMessageBoxServiceForTesting(IMessageBoxService* service) { g_testService = service; }

}  // namespace tw::platform
