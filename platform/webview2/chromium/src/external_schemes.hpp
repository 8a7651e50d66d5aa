#pragma once
// Addresses of schemes the browser would hand to another program (mailto:, custom app schemes): a page's request to
// go to one stops the frame's loading, so the page stays, and is raised as LaunchingExternalUriScheme, cancelled
// unless a handler says otherwise. The layer never launches anything itself. What the launch is credited to is asked
// of the frame that asked for it, in the layer's own world, which the page cannot reach: the frame's own origin (not
// the top document's), and whether the person's own input in that frame came just before it. The browser's own
// activation cannot tell: it spends the activation on the launch before the layer can ask, so the layer's world
// keeps a credit of its own: a trusted key press, pointer or touch input gives it, a launch takes it, and it lasts as
// long as the browser's activation (5 s). A script's click gives none. A frame that cannot be asked raises nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// At most this many launches of one view are being asked about at once; the view's further ones raise nothing.
inline constexpr int kLaunchQuestionLimit = 4;

// The frame's answer: [whether the person's own input credits this launch, the frame's own origin].
inline constexpr std::string_view kLaunchQuestion = "[globalThis.nomvelTakeLaunchCredit?.() === true, self.origin]";

class ExternalSchemes : public std::enable_shared_from_this<ExternalSchemes> {
 public:
  // `world` names the layer world's context in a frame of the page (by the protocol's frame id).
  using FrameWorld = std::function<std::optional<std::int64_t>(std::string_view frame)>;
  ExternalSchemes(cdp::Connection& connection, std::string session, FrameWorld world)
      : connection_(connection), session_(std::move(session)), world_(std::move(world)) {}

  // The layer world's part: the credit of the person's input in each frame.
  static std::string_view world_script();

  void set_sender(WebView* sender) { sender_ = sender; }
  void close() { closed_ = true; }
  // An event of the layer session.
  void on_event(std::string_view method, std::string_view params);

  HandlerList<WebView, LaunchingExternalUriSchemeEventArgs> launching;

 private:
  cdp::Connection& connection_;
  std::string session_;
  void raise(const std::string& url, std::string_view answer);

  FrameWorld world_;
  WebView* sender_ = nullptr;
  int asking_ = 0;
  bool closed_ = false;
};

}  // namespace nomvel::platform::webview2::chromium
