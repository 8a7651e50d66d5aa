#pragma once
// A view's server certificate errors. The layer session takes the browser's certificate decisions over (the
// Security domain's override), so a page whose certificate fails raises ServerCertificateErrorDetected and never shows
// the browser's warning page, whose "proceed" could otherwise be clicked. CANCEL and DEFAULT cancel the request;
// ALWAYS_ALLOW lets this one request go on. The browser is never told to remember a proceed, so there is nothing for
// ClearServerCertificateErrorActions to forget. A deferral holds the decision; dropped, it cancels.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

class Certificates : public std::enable_shared_from_this<Certificates> {
 public:
  Certificates(cdp::Connection& connection, std::string session)
      : connection_(connection), session_(std::move(session)) {}

  // Takes the decisions over on the layer session; sent before the page's first navigation.
  void start();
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

  cdp::Connection& connection_;
  std::string session_;
  WebView* sender_ = nullptr;
  bool closed_ = false;
  std::string cancelled_url_;
  WebErrorStatus cancelled_status_ = WebErrorStatus::UNKNOWN;
};

}  // namespace nomvel::platform::webview2::chromium
