#pragma once
// Saving a view's page. A save (ShowSaveAsUI, or the page's own save key) raises SaveAsUIShowing first; cancelled,
// nothing more happens. Otherwise the page is written as a web archive (MHTML): to the event's path when the default
// dialog is suppressed, else to the path the program's save dialog answers (no dialog: cancelled). The browser's own
// save dialog is never shown. One save at a time: while one is on its way (from its call until its result), another
// ShowSaveAsUI fails with kSaveAsShowing and the save key does nothing.

#include <functional>
#include <memory>
#include <string>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/save_dialog.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// The file name of a page saved without a dialog: its title with path separators and control characters replaced,
// "page" when nothing is left, and ".mhtml".
std::string saved_page_name(std::string_view title);

// ShowSaveAsUI's answer while another save of the view is on its way.
inline constexpr Hr kSaveAsShowing = HRESULT_FROM_WIN32(ERROR_BUSY);

class ViewSaveAs : public std::enable_shared_from_this<ViewSaveAs> {
 public:
  ViewSaveAs(cdp::Connection& connection, std::string session, std::shared_ptr<SaveDialog> dialog,
             std::string default_folder, std::function<std::string()> title)
      : connection_(connection),
        session_(std::move(session)),
        dialog_(std::move(dialog)),
        default_folder_(std::move(default_folder)),
        title_(std::move(title)) {}

  void set_sender(WebView* sender) { sender_ = sender; }
  void close() { closed_ = true; }
  // Takes the one save of the view for a show that follows; false while another save holds it.
  bool reserve();
  // A save of the page; `completed` (may be empty: the save key has nobody to tell) gets the result.
  void show(ShowSaveAsUICompleted completed);

  HandlerList<WebView, SaveAsUIShowingEventArgs> showing;

 private:
  using Finish = std::function<void(SaveAsUIResult)>;
  void write(const std::string& path, Finish finish);

  cdp::Connection& connection_;
  std::string session_;
  std::shared_ptr<SaveDialog> dialog_;
  std::string default_folder_;
  std::function<std::string()> title_;
  WebView* sender_ = nullptr;
  bool closed_ = false;
  bool busy_ = false;
};

}  // namespace nomvel::platform::webview2::chromium
