#pragma once
// The host's dialog service for tests: it records every dialog asked for and answers only when the test says so, on
// the test's thread (the real service answers on its own thread).

#include <cstddef>
#include <mutex>
#include <vector>

#include "nomvel/platform/host/application.hpp"

namespace nomvel::platform::host {

class RecordingDialogService final : public DialogService {
 public:
  void show_message(MessageDialog dialog, DialogCompletion completion) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(Shown{std::move(dialog), std::move(completion)});
  }

  std::vector<MessageDialog> dialogs() const {
    std::lock_guard lock(mutex_);
    std::vector<MessageDialog> out;
    for (const auto& shown : shown_) out.push_back(shown.dialog);
    return out;
  }

  // Closes dialog `index` with `answer`; false when there is no such dialog or it was answered already.
  bool answer(std::size_t index, DialogAnswer answer) {
    DialogCompletion completion;
    {
      std::lock_guard lock(mutex_);
      if (index >= shown_.size() || !shown_[index].completion) return false;
      completion = std::move(shown_[index].completion);
      shown_[index].completion = nullptr;
    }
    completion(std::move(answer));
    return true;
  }

 private:
  struct Shown {
    MessageDialog dialog;
    DialogCompletion completion;
  };
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

}  // namespace nomvel::platform::host
