#pragma once
// A scripted message-box service: remembers every request and answers from a queue (the
// request's default answer when the queue is empty); whileOpen plays what runs while the box is
// open. Installs itself for its lifetime.
#include <deque>
#include <functional>
#include <vector>

#include "platform/message_box.h"

namespace tw::test {

class FakeMessageBoxService : public platform::IMessageBoxService {
 public:
  FakeMessageBoxService() { platform::SetMessageBoxServiceForTesting(this); }
  ~FakeMessageBoxService() override { platform::SetMessageBoxServiceForTesting(nullptr); }

  platform::MessageBoxResult Show(const platform::MessageBoxRequest& request) override {
    requests.push_back(request);
    if (whileOpen) whileOpen();
    if (answers.empty()) return request.defaultAnswer;
    platform::MessageBoxResult answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::vector<platform::MessageBoxRequest> requests;
  std::deque<platform::MessageBoxResult> answers;
  // Runs inside Show, before the answer, as a real box's own main loop runs the program's other
  // work (the page's requests among it) while the box is open.
  std::function<void()> whileOpen;
};

}  // namespace tw::test
