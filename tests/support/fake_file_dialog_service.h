#pragma once
// A scripted file-dialog service: remembers every request (titles, filters, starting folders,
// names, options) and answers from a queue (nothing, as a cancel, when the queue is empty);
// whileOpen plays what runs while the dialog is open. Installs itself for its lifetime.
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_dialog_service.h"

namespace tw::test {

class FakeFileDialogService : public platform::IFileDialogService {
 public:
  FakeFileDialogService() { platform::SetFileDialogServiceForTesting(this); }
  ~FakeFileDialogService() override { platform::SetFileDialogServiceForTesting(nullptr); }

  std::optional<std::string> Show(const platform::FileDialogRequest& request) override {
    requests.push_back(request);
    if (whileOpen) whileOpen();
    if (answers.empty()) return std::nullopt;
    std::optional<std::string> answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::vector<platform::FileDialogRequest> requests;
  std::deque<std::optional<std::string>> answers;
  // Runs inside Show, before the answer, as a real dialog's own main loop runs the program's
  // other work (the page's requests among it) while the dialog is open.
  std::function<void()> whileOpen;
};

}  // namespace tw::test
