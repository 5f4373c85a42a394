// SPDX-License-Identifier: GPL-3.0-or-later
// For tests: records every message box the program asks for and answers it, while it lives.
#pragma once

#include <deque>
#include <utility>
#include <vector>

#include "MessageBoxes.h"

class BoxRecorder {
public:
    BoxRecorder()
        : previous_(SetMessageBoxHandler([this](const BoxRequest& request) {
              requests.push_back(request);
              if (answers.empty())
                  return request.defaultButton;
              BoxButton answer = answers.front();
              answers.pop_front();
              return answer;
          })) {}
    ~BoxRecorder() { SetMessageBoxHandler(std::move(previous_)); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<BoxRequest> requests;  // in the order shown
    std::deque<BoxButton> answers;     // given in turn; then each box's default button

private:
    MessageBoxHandler previous_;
};
