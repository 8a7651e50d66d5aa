#pragma once
// A view's server certificate errors. The layer session takes the browser's certificate decisions over (the
// Security domain's override), so a page whose certificate fails raises ServerCertificateErrorDetected and never shows
// the browser's warning page, whose "proceed" could otherwise be clicked. CANCEL and DEFAULT cancel the request;
// ALWAYS_ALLOW lets this one request go on. The browser is never told to remember a proceed, so there is nothing for
// ClearServerCertificateErrorActions to forget. A deferral holds the decision; dropped, it cancels.
// A browser that refuses the override (its commands are deprecated) shows its own warning page instead: that page is
// replaced by the layer's own the moment it commits (or is announced as shown), so its "proceed" can never be clicked.
// The event is raised for it all the same, as a notice: nothing can let such a request go on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// The status of a certificate error the browser names ("net::ERR_CERT_DATE_INVALID"); a name of no certificate
// status reads CERTIFICATE_IS_INVALID.
WebErrorStatus certificate_status_of(std::string_view error_type);
// Security.handleCertificateError's action for a handler's answer.
std::string_view certificate_action_of(ServerCertificateErrorAction action);
// The layer's page in place of the browser's certificate warning: the address, and no way through.
std::string certificate_error_page(std::string_view url);

class Certificates : public std::enable_shared_from_this<Certificates> {
 public:
  // `frame_id` is the page's main frame (the page target's own id).
  Certificates(cdp::Connection& connection, std::string session, std::string frame_id)
      : connection_(connection), session_(std::move(session)), frame_id_(std::move(frame_id)) {}

  // Takes the decisions over on the layer session; sent before the page's first navigation.
  void start();
  // Whether the browser took the override (until it answered, it is taken to have).
  bool overriding() const { return overriding_; }
  // Whether the view shows error pages (off: a replaced warning page is left empty, as other error pages are).
  void set_error_page_shown(std::function<bool()> shown) { error_page_shown_ = std::move(shown); }
  void set_sender(WebView* sender) { sender_ = sender; }
  void close() { closed_ = true; }
  void on_event(std::string_view method, std::string_view params);
  // The status of the last certificate error of `url` the layer cancelled, taken once: the document that failed
  // with it ends with this status rather than as aborted.
  std::optional<WebErrorStatus> take_cancelled(std::string_view url);

  HandlerList<WebView, ServerCertificateErrorDetectedEventArgs> detected;

 private:
  void answer(std::int64_t event_id, ServerCertificateErrorAction action, const std::string& url,
              WebErrorStatus status);
  // Without the override: what the browser's own warning page is about, and that page replaced once shown.
  void note_without_override(std::string_view method, const nlohmann::json& event);
  void warning_shown();

  cdp::Connection& connection_;
  std::string session_;
  std::string frame_id_;
  bool overriding_ = true;
  std::string failed_url_;     // the address of the main frame's last commit (its error page's: the failed one)
  std::string failed_loader_;  // the last document that failed with a certificate error, until its page is replaced
  std::string failed_error_;   // and the browser's name of that error
  std::function<bool()> error_page_shown_;
  WebView* sender_ = nullptr;
  bool closed_ = false;
  // The latest certificate errors cancelled, by address, oldest first: a page's images and icons fail beside its
  // documents, and one of theirs arriving late must not take a document's status.
  static constexpr std::size_t kCancelsKept = 16;
  std::vector<std::pair<std::string, WebErrorStatus>> cancelled_;
};

}  // namespace nomvel::platform::webview2::chromium
