#pragma once
// A scripted message-box service: remembers every request and answers from a queue (the
// request's default answer when the queue is empty). Installs itself for its lifetime.
#include <deque>
#include <vector>

#include "platform/message_box.h"

namespace tw::test {

class FakeMessageBoxService : public platform::IMessageBoxService {
 public:
  FakeMessageBoxService() { platform::SetMessageBoxServiceForTesting(this); }
  ~FakeMessageBoxService() override { platform::SetMessageBoxServiceForTesting(nullptr); }

  platform::MessageBoxResult Show(const platform::MessageBoxRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) return request.defaultAnswer;
    platform::MessageBoxResult answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::vector<platform::MessageBoxRequest> requests;
  std::deque<platform::MessageBoxResult> answers;
};

}  // namespace tw::test
