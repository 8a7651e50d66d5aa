#pragma once
// The save dialog the web-view layer asks for a path when a page is saved with a dialog (ShowSaveAsUI, or a save
// whose SuppressDefaultDialog stayed FALSE). The browser's own save dialog is never shown: the program hands the
// layer its dialog; without one, such a save is cancelled.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nomvel::platform::webview2 {

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // The chosen path, or none when the user cancelled; answered once, on the layer's loop, never inside the call.
  using Answered = std::move_only_function<void(std::optional<std::string> path)>;
  virtual void ask_save_path(std::string suggested_path, Answered answered) = 0;
};

// The chooser the layer asks for files when a page's file input opens one. The browser's own chooser is never
// shown: it runs where the browser does, in a home of its own, and would offer the browser's files for a page to take
// rather than the person's. Without one, a page's chooser is the browser's.
class OpenDialog {
 public:
  virtual ~OpenDialog() = default;
  // One file or several, as the input asks.
  enum class Kind : std::uint8_t { File, Files };
  // The chosen paths, none when the user cancelled; answered once, on the layer's loop, never inside the call.
  using Answered = std::move_only_function<void(std::vector<std::string> paths)>;
  virtual void ask_open_paths(Kind kind, Answered answered) = 0;
};

}  // namespace nomvel::platform::webview2
