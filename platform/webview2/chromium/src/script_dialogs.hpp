#pragma once
// A view's default script dialogs. On (the browser's default), alert, confirm, prompt and the leave-page question
// are the browser's own. Off, each is answered on the layer session within the same dispatch as its opening, before
// anything is drawn: alert and the leave-page question as accepted, confirm as false and prompt as null. The browser
// opens the dialogs of every frame, those it put in processes of their own too, on the page's session: one answer
// there covers them all.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/platform/cdp/connection.hpp"

namespace nomvel::platform::webview2::chromium {

// Page.handleJavaScriptDialog's parameters that dismiss a dialog of `type` ("alert", "confirm", "prompt",
// "beforeunload") without showing it.
nlohmann::json dismissal_of_dialog(std::string_view type);

class ScriptDialogs {
 public:
  ScriptDialogs(cdp::Connection& connection, std::string session)
      : connection_(connection), session_(std::move(session)) {}
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  void close() { closed_ = true; }
  // An event of the layer session.
  void on_event(std::string_view method, std::string_view params);

 private:
  cdp::Connection& connection_;
  std::string session_;
  bool enabled_ = true;
  bool closed_ = false;
};

}  // namespace nomvel::platform::webview2::chromium
