#pragma once
// A web view's own editing commands ("copy", "paste"...) run in it as their keys would run them, whichever window
// holds the keyboard. The program copies a text its page selected this way: a page's script may write the clipboard
// only while its window has the keyboard, which a native menu or a key typed in another view leaves elsewhere.

#include <string_view>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2 {

class EditingCommands {
 public:
  virtual ~EditingCommands() = default;
  // "undo", "redo", "cut", "copy", "paste", "selectAll"; E_INVALIDARG for any other name.
  virtual Hr RunEditingCommand(std::string_view command) = 0;
};

// E_NOINTERFACE for a view of a layer without them.
inline Hr run_editing_command(WebView& view, std::string_view command) {
  auto* commands = dynamic_cast<EditingCommands*>(&view);
  if (commands == nullptr) return E_NOINTERFACE;
  return commands->RunEditingCommand(command);
}

}  // namespace nomvel::platform::webview2
