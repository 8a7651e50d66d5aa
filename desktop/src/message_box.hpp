#pragma once
// The program's own dialogs on the X server: a plain window with the message and its buttons, needing nothing but the
// display, so that it can be shown before anything else of the program exists.

#include <mutex>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::desktop {

namespace host = platform::host;

// Shows the dialog and waits until the person closes it (Return chooses the first button, Escape and the window's
// close button cancel). Without a display the message goes to standard error and the answer is Cancel.
host::DialogAnswer show_message_box(const host::MessageDialog& dialog);

// The host's dialog service over the same boxes, each waiting on its own thread.
class MessageBoxDialogService final : public host::DialogService {
 public:
  ~MessageBoxDialogService() override;
  void show_message(host::MessageDialog dialog, host::DialogCompletion completion) override;

 private:
  std::mutex mutex_;
  std::vector<base::Thread> threads_;
};

}  // namespace nomvel::desktop
