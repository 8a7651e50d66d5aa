#pragma once
// A page's request for a new window (window.open, a link to a new window). The browser opens the popup as a target of
// its own, paused and attached; the layer resumes it at once (a popup closed while paused leaves its opener's call
// hanging), learns its address, and asks the opener view's NewWindowRequested handlers. Handled with no window, the
// popup is closed; given a view of ours (put_NewWindow), the popup's address opens in that view and the popup is
// closed; otherwise the popup stays the browser's own window.

#include <functional>
#include <memory>
#include <string>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

class NewWindowArgs final : public NewWindowRequestedEventArgs {
 public:
  // `decided` runs once: when the handlers returned without a deferral, or when the deferral completes.
  using Decided = std::function<void(const NewWindowArgs&)>;
  NewWindowArgs(std::string uri, Decided decided) : uri_(std::move(uri)), decided_(std::move(decided)) {}

  Result<std::string> get_Uri() override { return uri_; }
  // The browser does not tell; a popup it let open had a user's gesture behind it or was allowed for the site.
  Result<bool> get_IsUserInitiated() override { return true; }
  Result<bool> get_Handled() override { return handled_; }
  Hr put_Handled(bool handled) override {
    handled_ = handled;
    return S_OK;
  }
  Hr put_NewWindow(std::shared_ptr<WebView> view) override {
    new_window_ = std::move(view);
    return S_OK;
  }
  Result<std::shared_ptr<Deferral>> GetDeferral() override;

  bool handled() const { return handled_; }
  const std::shared_ptr<WebView>& new_window() const { return new_window_; }
  const std::string& uri() const { return uri_; }
  // After the handlers ran: decides now unless a deferral was taken.
  void handlers_done();

 private:
  void decide();

  std::string uri_;
  Decided decided_;
  bool handled_ = false;
  bool deferred_ = false;
  bool decided_once_ = false;
  std::shared_ptr<WebView> new_window_;
};

}  // namespace nomvel::platform::webview2::chromium
