#pragma once
// The save dialog the web-view layer asks for a path when a page is saved with a dialog (ShowSaveAsUI, or a save
// whose SuppressDefaultDialog stayed FALSE). The browser's own save dialog is never shown: the program hands the
// layer its dialog; without one, such a save is cancelled.

#include <functional>
#include <optional>
#include <string>

namespace nomvel::platform::webview2 {

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // The chosen path, or none when the user cancelled; answered once, on the layer's loop, never inside the call.
  using Answered = std::move_only_function<void(std::optional<std::string> path)>;
  virtual void ask_save_path(std::string suggested_path, Answered answered) = 0;
};

}  // namespace nomvel::platform::webview2
