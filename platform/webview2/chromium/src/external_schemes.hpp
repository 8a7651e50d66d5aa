#pragma once
// Addresses of schemes the browser would hand to another program (mailto:, custom app schemes): a page's request to
// go to one is raised as LaunchingExternalUriScheme, cancelled unless a handler says otherwise, and the frame's
// loading stopped, so the page stays. The layer never launches anything itself.

#include <functional>
#include <string>
#include <string_view>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// Whether the browser shows `url` itself (the web's schemes and its own documents) rather than handing it on.
bool browser_scheme(std::string_view url);
// "<scheme>://<host>[:port]" of an address with an authority; empty otherwise.
std::string origin_of(std::string_view url);

class ExternalSchemes {
 public:
  // `source` tells the page's current address, whose origin initiates what its links ask for.
  ExternalSchemes(cdp::Connection& connection, std::string session, std::function<std::string()> source)
      : connection_(connection), session_(std::move(session)), source_(std::move(source)) {}

  void set_sender(WebView* sender) { sender_ = sender; }
  void close() { closed_ = true; }
  // An event of the layer session.
  void on_event(std::string_view method, std::string_view params);

  HandlerList<WebView, LaunchingExternalUriSchemeEventArgs> launching;

 private:
  cdp::Connection& connection_;
  std::string session_;
  std::function<std::string()> source_;
  WebView* sender_ = nullptr;
  bool closed_ = false;
};

}  // namespace nomvel::platform::webview2::chromium
