#pragma once
// Every browser web view the engine makes is hardened before it is used: the settings that would let a page reach
// the host, save passwords or fill forms are switched off and verified, the profile's private mode is checked, and
// handlers refuse certificate prompts, basic authentication, outside applications and malformed frame navigations.
// The returned record holds the handler registrations; dropping it removes them. UI thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class Controller;
class NavigationStartingEventArgs;
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// The PDF viewer's save, print and save-as buttons.
inline constexpr std::uint32_t kHiddenPdfToolbarItems = 7;
// A frame's URI longer than this stays cancelled.
inline constexpr std::size_t kFrameNavigationUriLimit = 8'192;

// What the auth notifier is told before the request is refused.
enum class RefusedAuthRequest : std::uint8_t { BasicAuthentication = 0, ClientCertificate = 1 };
using AuthNotifier = std::shared_ptr<std::function<void(RefusedAuthRequest)>>;

class ViewHardening {
 public:
  ViewHardening() = default;
  ViewHardening(ViewHardening&& other) noexcept { *this = std::move(other); }
  ViewHardening& operator=(ViewHardening&& other) noexcept;
  ViewHardening(const ViewHardening&) = delete;
  ViewHardening& operator=(const ViewHardening&) = delete;
  ~ViewHardening();

  std::shared_ptr<platform::webview2::WebView> web_view;
  std::optional<platform::webview2::EventToken> frame_navigation_starting;
  std::optional<platform::webview2::EventToken> launching_external_uri_scheme;
  std::optional<platform::webview2::EventToken> basic_authentication_requested;
  std::optional<platform::webview2::EventToken> client_certificate_requested;
  std::optional<platform::webview2::EventToken> server_certificate_error_detected;
  // Two registrations the view's creator adds itself, removed with the rest.
  std::function<void()> creator_registrations[2];

 private:
  void remove_all();
};

// The frame-navigation rule: cancelled first, allowed again only for a URI of at most 8,192 bytes that is a public
// web URL, a reserved-scheme URL or at least a bounded URL.
platform::webview2::Hr on_frame_navigation_starting(platform::webview2::NavigationStartingEventArgs& args);

std::expected<ViewHardening, platform::webview2::Hr> harden_webview2_view(platform::webview2::Controller& controller,
                                                                          bool expect_private, AuthNotifier notifier);

}  // namespace nomvel::engine
