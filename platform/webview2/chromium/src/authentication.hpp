#pragma once
// A view's HTTP authentication challenges. Once a handler is added, the layer session's request interception pauses
// every request (a catch-all pattern; requests no filter covers go on at once) and hands the challenges to the layer:
// BasicAuthenticationRequested is raised with the address and the challenge, and the request goes on with the
// credentials a handler put, or without any (the default, and the answer of a cancel or a dropped deferral): the page
// then shows the server's own 401 answer. The browser's sign-in dialog is never shown for such a view. A frame of
// another origin than the page's (every frame the browser puts in a process of its own is one) never gets to sign in:
// the browser asks nobody about its challenges, and the frame shows the 401 answer.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/secret.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// The challenge text as a WWW-Authenticate header carries it ("Basic realm=\"r\"") from Fetch.authRequired's
// authChallenge.
std::string challenge_text(const nlohmann::json& auth_challenge);
// Fetch.continueWithAuth's parameters: credentials when given and not cancelled, else the cancel. A wiped text, as it
// may carry the password.
SecretText auth_answer(std::string_view request_id, bool cancel, std::string_view user, std::string_view password);

class Authentication : public std::enable_shared_from_this<Authentication> {
 public:
  Authentication(cdp::Connection& connection, std::string session)
      : connection_(connection), session_(std::move(session)) {}

  void set_sender(WebView* sender) { sender_ = sender; }
  void close() { closed_ = true; }
  void on_event(std::string_view method, std::string_view params);

  HandlerList<WebView, BasicAuthenticationRequestedEventArgs> requested;

 private:
  cdp::Connection& connection_;
  std::string session_;
  WebView* sender_ = nullptr;
  bool closed_ = false;
};

}  // namespace nomvel::platform::webview2::chromium
