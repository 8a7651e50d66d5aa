/*
 * Applies a fixed set of restrictions to a WebView2 view and owns the event handlers that enforce
 * them. harden_webview2_view fetches the interfaces it registers on, adds each handler and stores
 * its token in a ViewHardening, then checks the profile's mode and writes the settings. Any
 * failure returns early, and dropping the half-filled ViewHardening takes off what was added so
 * far. On success the caller gets that object and must keep it: its destructor removes the
 * handlers again.
 */
#include "nomvel/engine/view_hardening.hpp"

#include <utility>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/reputation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace view_hardening {

namespace wv2 = platform::webview2;

// A versioned group of the web view; a refused or empty answer is the failure.
template <class Group>
std::expected<Group*, wv2::Hr> group(wv2::Result<Group*> answer) {
  // A refused query keeps its own error code, while success with a null pointer becomes E_POINTER.
  // A good answer can therefore be dereferenced without another null check.
  if (!answer) return std::unexpected(answer.error());
  if (*answer == nullptr) return std::unexpected(wv2::E_POINTER);
  return *answer;
}

// The token is emptied before the removal runs, so a second call finds nothing and a handler is
// not removed twice.
template <class Token, class Remove>
void remove_token(std::optional<Token>& token, Remove remove) {
  if (token) remove(*std::exchange(token, std::nullopt));
}

// Both the holder and the callable inside it may be empty. The notice is then skipped, and the
// handlers still cancel the request.
void notify(const AuthNotifier& notifier, RefusedAuthRequest request) {
  if (notifier && *notifier) (*notifier)(request);
}

}  // namespace view_hardening

ViewHardening& ViewHardening::operator=(ViewHardening&& other) noexcept {
  if (this != &other) {
    // The handlers held so far must go before the members are overwritten; otherwise their tokens
    // would be lost and they would stay registered on the old view.
    remove_all();
    web_view = std::move(other.web_view);
    // A moved-from optional still holds a value, so the exchange with nullopt is what leaves each
    // token with a single owner.
    frame_navigation_starting = std::exchange(other.frame_navigation_starting, std::nullopt);
    launching_external_uri_scheme = std::exchange(other.launching_external_uri_scheme, std::nullopt);
    basic_authentication_requested = std::exchange(other.basic_authentication_requested, std::nullopt);
    client_certificate_requested = std::exchange(other.client_certificate_requested, std::nullopt);
    server_certificate_error_detected = std::exchange(other.server_certificate_error_detected, std::nullopt);
    for (int i = 0; i < 2; ++i) creator_registrations[i] = std::exchange(other.creator_registrations[i], nullptr);
  }
  return *this;
}

ViewHardening::~ViewHardening() { remove_all(); }

void ViewHardening::remove_all() {
  using view_hardening::remove_token;
  // These run before the web view check, so they are called even when no view is held. Each slot
  // is emptied before its function runs, which keeps a repeated remove_all from calling it again.
  for (auto& remove : creator_registrations) {
    if (auto f = std::exchange(remove, nullptr)) f();
  }
  // Tokens can only be given back to a view. After one complete run the pointer is empty, so later
  // calls, the destructor's included, stop here.
  if (!web_view) return;
  auto& view = *web_view;
  // Results are ignored: the view may already be closed.
  remove_token(frame_navigation_starting, [&](auto t) { (void)view.remove_FrameNavigationStarting(t); });
  remove_token(launching_external_uri_scheme, [&](auto t) {
    // The versioned interface is queried afresh here. If that query fails the removal is skipped,
    // and the token is already cleared by then.
    if (auto g = view.as_WebView_18(); g && *g) (void)(*g)->remove_LaunchingExternalUriScheme(t);
  });
  remove_token(basic_authentication_requested, [&](auto t) {
    if (auto g = view.as_WebView_10(); g && *g) (void)(*g)->remove_BasicAuthenticationRequested(t);
  });
  remove_token(client_certificate_requested, [&](auto t) {
    if (auto g = view.as_WebView_5(); g && *g) (void)(*g)->remove_ClientCertificateRequested(t);
  });
  remove_token(server_certificate_error_detected, [&](auto t) {
    if (auto g = view.as_WebView_14(); g && *g) (void)(*g)->remove_ServerCertificateErrorDetected(t);
  });
  // Released last, because the removals above work through a reference to this view.
  web_view.reset();
}

// Decides whether a frame may navigate, with refusal as the starting point. Returning S_OK before
// the last line means the handler worked and the navigation stays cancelled; only the final
// put_Cancel(false) lets it go on.
platform::webview2::Hr on_frame_navigation_starting(platform::webview2::NavigationStartingEventArgs& args) {
  (void)core::blocker::next_monotonic_millis(*core::blocker::shared_activity_clock());
  // Cancelled first, so that any failure below leaves it so.
  if (const auto hr = args.put_Cancel(true); hr.failed()) return hr;
  const auto uri = args.get_Uri();
  if (!uri) return uri.error();
  // The limit itself is still accepted; one unit more is refused without any parsing.
  if (uri->size() > kFrameNavigationUriLimit) return platform::webview2::S_OK;
  // One passing check is enough. The address is refused only when all three say no.
  if (!core::is_public_web_url_text(*uri) && !core::is_reserved_scheme_url(*uri) && !core::parse_bounded_url(*uri)) {
    return platform::webview2::S_OK;
  }
  return args.put_Cancel(false);
}

// expect_private must match the mode the profile really runs in. A failure takes the handlers off
// but does not put back settings already written, so a view that was refused here is not in its
// initial state.
std::expected<ViewHardening, platform::webview2::Hr> harden_webview2_view(platform::webview2::Controller& controller,
                                                                          bool expect_private, AuthNotifier notifier) {
  namespace wv2 = platform::webview2;
  using view_hardening::group;
  auto core_view = controller.get_CoreWebView2();
  if (!core_view) return std::unexpected(core_view.error());
  if (!*core_view) return std::unexpected(wv2::E_POINTER);
  wv2::WebView& view = **core_view;
  // These four interfaces are fetched before the first registration, so a runtime lacking one of
  // them fails with nothing to undo.
  const auto view18 = group(view.as_WebView_18());
  if (!view18) return std::unexpected(view18.error());
  const auto view10 = group(view.as_WebView_10());
  if (!view10) return std::unexpected(view10.error());
  const auto view5 = group(view.as_WebView_5());
  if (!view5) return std::unexpected(view5.error());
  const auto view14 = group(view.as_WebView_14());
  if (!view14) return std::unexpected(view14.error());

  // Dropped on every way out but success, removing what was registered so far.
  ViewHardening hardening;
  hardening.web_view = *core_view;

  auto certificate = (*view14)->add_ServerCertificateErrorDetected(
      [](wv2::WebView&, wv2::ServerCertificateErrorDetectedEventArgs& args) {
        return args.put_Action(wv2::ServerCertificateErrorAction::CANCEL);
      });
  if (!certificate) return std::unexpected(certificate.error());
  hardening.server_certificate_error_detected = *certificate;

  auto basic = (*view10)->add_BasicAuthenticationRequested(
      [notifier](wv2::WebView&, wv2::BasicAuthenticationRequestedEventArgs& args) {
        view_hardening::notify(notifier, RefusedAuthRequest::BasicAuthentication);
        return args.put_Cancel(true);
      });
  if (!basic) return std::unexpected(basic.error());
  hardening.basic_authentication_requested = *basic;

  auto client = (*view5)->add_ClientCertificateRequested(
      [notifier](wv2::WebView&, wv2::ClientCertificateRequestedEventArgs& args) {
        view_hardening::notify(notifier, RefusedAuthRequest::ClientCertificate);
        // A failed cancel is returned at once, so the request is marked handled only after it has
        // been cancelled.
        if (const auto hr = args.put_Cancel(true); hr.failed()) return hr;
        return args.put_Handled(true);
      });
  if (!client) return std::unexpected(client.error());
  hardening.client_certificate_requested = *client;

  const auto view13 = group(view.as_WebView_13());
  if (!view13) return std::unexpected(view13.error());
  const auto profile = (*view13)->get_Profile();
  if (!profile) return std::unexpected(profile.error());
  if (!*profile) return std::unexpected(wv2::E_POINTER);
  const auto in_private = (*profile)->get_IsInPrivateModeEnabled();
  if (!in_private) return std::unexpected(in_private.error());
  // If a private view was expected and the profile is an ordinary one, this answers
  // E_ACCESSDENIED, and the three handlers registered above are removed on the way out.
  if (*in_private != expect_private) return std::unexpected(wv2::E_ACCESSDENIED);

  apply_reputation_setting(view);

  const auto settings = view.get_Settings();
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return std::unexpected(wv2::E_POINTER);
  wv2::Settings& s = **settings;
  const auto s4 = group(s.as_Settings4());
  if (!s4) return std::unexpected(s4.error());
  const auto s7 = group(s.as_Settings7());
  if (!s7) return std::unexpected(s7.error());
  // The braced list makes both calls before the loop starts, so the second setting is written even
  // if the first fails; the first failure in the list is the one returned.
  for (const auto hr : {s.put_AreHostObjectsAllowed(false), s.put_IsWebMessageEnabled(false)}) {
    if (hr.failed()) return std::unexpected(hr);
  }
  if (const auto hr = (*s4)->put_IsPasswordAutosaveEnabled(false); hr.failed()) return std::unexpected(hr);
  if (const auto hr = (*s4)->put_IsGeneralAutofillEnabled(false); hr.failed()) return std::unexpected(hr);
  // The two values are read back because an accepted write does not prove that the setting took
  // hold. Either one still on refuses the view.
  const auto autosave = (*s4)->get_IsPasswordAutosaveEnabled();
  if (!autosave) return std::unexpected(autosave.error());
  const auto autofill = (*s4)->get_IsGeneralAutofillEnabled();
  if (!autofill) return std::unexpected(autofill.error());
  if (*autosave || *autofill) return std::unexpected(wv2::E_ACCESSDENIED);
  if (const auto hr = s.put_AreDefaultContextMenusEnabled(false); hr.failed()) return std::unexpected(hr);
  if (const auto hr = s.put_AreDefaultScriptDialogsEnabled(false); hr.failed()) return std::unexpected(hr);
  if (const auto hr = (*s7)->put_HiddenPdfToolbarItems(kHiddenPdfToolbarItems); hr.failed()) {
    return std::unexpected(hr);
  }

  auto frames = view.add_FrameNavigationStarting(
      [](wv2::WebView&, wv2::NavigationStartingEventArgs& args) { return on_frame_navigation_starting(args); });
  if (!frames) return std::unexpected(frames.error());
  // Each token is stored right after its registration; a return in between would leave a handler
  // that nobody can remove.
  hardening.frame_navigation_starting = *frames;

  auto external = (*view18)->add_LaunchingExternalUriScheme(
      [](wv2::WebView&, wv2::LaunchingExternalUriSchemeEventArgs& args) { return args.put_Cancel(true); });
  if (!external) return std::unexpected(external.error());
  hardening.launching_external_uri_scheme = *external;
  return hardening;
}

}  // namespace nomvel::engine
