// Web-view construction and initialisation.

#include "nomvel/webview_host/webview_construction.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/posted_closures.hpp"

namespace nomvel::webview_host {

namespace {

// A locale name must be shorter than this: 31 characters are kept, 32 are not.
constexpr std::size_t kLocaleNameLimit = 32;

// One creation's answer, shared with its completion: an answer that comes after the construction stopped waiting
// lands here, never in the construction's gone frame.
template <class Made>
struct Answer {
  // Empty until the completion has run. The wait watches this field alone, so a completion has to
  // set it for a failure as well as for a success.
  std::optional<wv::Hr> hr;
  std::shared_ptr<Made> made;
  // Set once the wait has ended without an answer. A completion that runs later reads it and lets
  // go of the object it was given instead of storing it.
  bool given_up = false;
};

// A pumped wait for one answer, as the construction's nested waits are, bounded; the failure when none came.
template <class Made>
std::optional<wv::Hr> wait_for_answer(platform::UiLoop& loop, Answer<Made>& answer) {
  (void)loop.run_until([&] { return answer.hr.has_value(); }, loop.clock().now() + kEngineAnswerWait);
  // The stored answer decides, not the result of the pumped run, so one that arrives just as the
  // time runs out still counts.
  if (answer.hr) return std::nullopt;
  answer.given_up = true;
  return engine_wait_failure(loop);
}

w32::LRESULT container_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  // The page keeps the keyboard focus whenever its container gets it.
  if (message == w32::WM_SETFOCUS) {
    // Until the controller has put its window inside, the container may have no child; the message
    // then goes only to the default handling.
    if (const w32::HWND child = host_win32::GetWindow(window, w32::GW_CHILD); child != w32::kNoWindow) {
      (void)host_win32::SetFocus(child);
    }
  }
  return host_win32::DefWindowProcW(window, message, wparam, lparam);
}

std::int32_t clamp_coordinate(double value) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, whose
  // result is then undefined.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // The bounds are tested on the double, since casting a value outside the 32-bit range is
  // undefined. So 1e12 gives 2147483647, while 12.5 rounds away from zero to 13 and -12.5 to -13.
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

// Used for the values of the first navigation's headers. Line breaks, other control bytes and
// bytes above 0x7E fail; an empty value passes.
bool visible_ascii_or_tab(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// Reduces a registration to success or its error. The token is dropped, so handlers registered
// through this are not removed one by one later and stay for as long as the view keeps them.
wv::Hr failed_or(const wv::Result<wv::EventToken>& token) { return token ? wv::S_OK : token.error(); }

// The first navigation's address: a custom protocol's own address goes to its web origin.
std::string first_navigation_uri(std::string url, const WebViewAttributes& attributes, std::string_view scheme) {
  const std::size_t separator = url.find("://");
  // An address such as `about:blank` has no authority part to rewrite and goes on unchanged.
  if (separator == std::string::npos) return url;
  const std::string_view named(url.data(), separator);
  for (const auto& [name, handler] : attributes.custom_protocols) {
    // The match is exact and respects case. An address whose scheme is not among the custom
    // protocols falls through to the end and is returned as it came.
    if (name != named) continue;
    const std::string own = name + "://";
    const std::string origin = std::string(scheme) + "://" + name + ".";
    std::string rewritten;
    std::size_t at = 0;
    for (std::size_t found = url.find(own); found != std::string::npos; found = url.find(own, at)) {
      rewritten.append(url, at, found - at).append(origin);
      at = found + own.size();
    }
    return rewritten.append(url, at);
  }
  return url;
}

}  // namespace

std::string browser_arguments(const WebViewAttributes& attributes, const WindowsAttributes& windows) {
  // The owner's own arguments replace the whole line, even when they are an empty string. The
  // defaults, the autoplay argument and the proxy switch are then all left out, so an owner who
  // wants a proxy must name it there.
  if (windows.additional_browser_arguments) return *windows.additional_browser_arguments;
  std::string arguments(kDefaultBrowserArguments);
  // The constant is appended as it stands, with no separator added here; the proxy switch below
  // gets its space from the format.
  if (attributes.autoplay) arguments += kAutoplayArgument;
  if (attributes.proxy) arguments += fmt::format(" {}", core::proxy_server_switch(*attributes.proxy));
  return arguments;
}

std::string ui_language() {
  const char* chosen = nullptr;
  // The order is that of POSIX locale lookup, the overriding variable first. A variable that is
  // set but empty counts as unset, and the next one is tried.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      chosen = value;
      break;
    }
  }
  if (chosen == nullptr) return {};
  std::string_view locale(chosen);
  // Codeset and modifier are cut off: `de_DE.UTF-8` becomes `de_DE`, and the loop below turns it
  // into the tag form `de-DE`. Without either mark the whole value is kept.
  locale = locale.substr(0, locale.find_first_of(".@"));
  // Checked after the cut, so `C.UTF-8` is recognised as `C` and `.UTF-8` as empty. Neither names
  // a language, and the result is then an empty string.
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.size() >= kLocaleNameLimit) return {};
  std::string language(locale);
  for (char& c : language) {
    if (c == '_') c = '-';
  }
  return language;
}

std::pair<std::int32_t, std::int32_t> physical_extent(const std::optional<ViewExtent>& extent, std::uint32_t dpi) {
  // The default marker stands in both halves when the owner gave no extent. `construct_webview`
  // looks for it again after initialisation, to keep the place the window system chose.
  if (!extent) return {w32::CW_USEDEFAULT, w32::CW_USEDEFAULT};
  // Logical units count 96 to the inch. At 144 dpi the scale is 1.5, so a logical 100 by 50.5
  // becomes 150 by 76; physical extents are only rounded and clamped.
  const double scale = extent->logical ? static_cast<double>(dpi) / 96.0 : 1.0;
  return {clamp_coordinate(extent->a * scale), clamp_coordinate(extent->b * scale)};
}

// ---------------------------------------------------------------------------------------------------------------
// Initialisation.

std::expected<std::shared_ptr<wv::WebView>, wv::Hr> initialise_webview(const InitialisationInput& input,
                                                                       WebViewAttributes& attributes,
                                                                       const WindowsAttributes& windows) {
  using Fail = std::unexpected<wv::Hr>;
  wv::Controller& controller = *input.controller;
  // 1. The view.
  auto got = controller.get_CoreWebView2();
  if (!got) return Fail(got.error());
  // A call that succeeds but yields no view is turned into a failure here, as everything below
  // uses the view without asking again.
  if (!*got) return Fail(wv::E_POINTER);
  std::shared_ptr<wv::WebView> view = *got;
  // Each handler that needs the context captures this pointer by value, so the context lives on
  // after this function has returned.
  const std::shared_ptr<HandlerContext> handlers = input.handlers;
  const WebViewCallbacks& callbacks = *attributes.callbacks;

  // 2. Theme.
  if (windows.theme) {
    if (auto view13 = view->as_WebView_13(); view13 && *view13 != nullptr) {
      auto profile = (*view13)->get_Profile();
      if (!profile) return Fail(profile.error());
      const wv::PreferredColorScheme scheme = *windows.theme == ViewTheme::Dark    ? wv::PreferredColorScheme::DARK
                                              : *windows.theme == ViewTheme::Light ? wv::PreferredColorScheme::LIGHT
                                                                                   : wv::PreferredColorScheme::AUTO;
      if (const wv::Hr hr = (*profile)->put_PreferredColorScheme(scheme); hr.failed()) return Fail(hr);
    } else if (view13.error() != wv::E_NOINTERFACE) {
      // A runtime that lacks this interface goes on with its own colour scheme; other errors end
      // the initialisation.
      return Fail(view13.error());
    }
  }
  // 3 and 4. Colours. Only a colour with no alpha at all stays see-through; every other colour is shown opaque.
  if (attributes.background || attributes.transparent) {
    auto controller2 = controller.as_Controller2();
    if (!controller2) return Fail(controller2.error());
    wv::Color colour{};
    // Transparency wins when both are set and leaves the colour zeroed, alpha included. Otherwise
    // the alpha is forced to 0 or 255, because WebView2 does not take partly transparent
    // backgrounds: 128 becomes 255.
    if (!attributes.transparent) {
      colour = *attributes.background;
      colour.A = colour.A == 0 ? 0 : 255;
    }
    if (const wv::Hr hr = (*controller2)->put_DefaultBackgroundColor(colour); hr.failed()) return Fail(hr);
  }

  // 5. Settings.
  auto settings_result = view->get_Settings();
  if (!settings_result) return Fail(settings_result.error());
  wv::Settings& settings = **settings_result;
  // The link bubble is the one setting this platform cannot switch off yet (E_NOTIMPL); it shows addresses only and
  // lets nothing through, so the view goes on without it.
  if (const wv::Hr hr = settings.put_IsStatusBarEnabled(false); hr.failed() && hr != wv::E_NOTIMPL) return Fail(hr);
  // The list is built before the loop starts, so all of these settings are attempted, and the
  // first failure in this order is the one reported.
  for (const wv::Hr hr : {settings.put_AreDefaultContextMenusEnabled(windows.default_context_menus),
                          settings.put_AreDefaultScriptDialogsEnabled(false),
                          settings.put_IsZoomControlEnabled(attributes.zoom_hotkeys),
                          settings.put_AreDevToolsEnabled(attributes.devtools),
                          settings.put_IsScriptEnabled(!attributes.script_disabled)}) {
    if (hr.failed()) return Fail(hr);
  }
  if (attributes.user_agent) {
    // A runtime without this interface keeps its own user agent and the view goes on; a refusal by
    // one that has it ends the initialisation.
    if (auto settings2 = settings.as_Settings2()) {
      if (const wv::Hr hr = (*settings2)->put_UserAgent(*attributes.user_agent); hr.failed()) return Fail(hr);
    }
  }
  if (!windows.browser_accelerator_keys) {
    auto settings3 = settings.as_Settings3();
    // Here a missing interface is an error, unlike for the settings around it: the owner asked for
    // the accelerator keys to be off, and the view must not come up with them on.
    if (!settings3) return Fail(settings3.error());
    if (const wv::Hr hr = (*settings3)->put_AreBrowserAcceleratorKeysEnabled(false); hr.failed()) return Fail(hr);
    // The value is read back because a successful put alone does not prove the keys are off. If
    // they are still on, the view is refused.
    auto still = (*settings3)->get_AreBrowserAcceleratorKeysEnabled();
    if (!still) return Fail(still.error());
    if (*still) return Fail(wv::E_ACCESSDENIED);
  }
  // For this interface and the three after it, absence means the setting is skipped, while a
  // failing put still ends the initialisation.
  if (auto settings4 = settings.as_Settings4()) {
    if (const wv::Hr hr = (*settings4)->put_IsGeneralAutofillEnabled(attributes.autofill); hr.failed()) return Fail(hr);
  }
  if (auto settings5 = settings.as_Settings5()) {
    if (const wv::Hr hr = (*settings5)->put_IsPinchZoomEnabled(attributes.zoom_hotkeys); hr.failed()) return Fail(hr);
  }
  if (auto settings6 = settings.as_Settings6()) {
    if (const wv::Hr hr = (*settings6)->put_IsSwipeNavigationEnabled(attributes.back_forward_gestures); hr.failed()) {
      return Fail(hr);
    }
  }
  if (auto settings9 = settings.as_Settings9()) {
    if (const wv::Hr hr = (*settings9)->put_IsNonClientRegionSupportEnabled(true); hr.failed()) return Fail(hr);
  }

  // 6 to 11. Window, title, navigation and new-window handlers.
  if (const wv::Hr hr = failed_or(view->add_WindowCloseRequested([handlers](wv::WebView& sender, wv::EmptyEventArgs& args) {
        return on_window_close_requested(*handlers, sender, args);
      }));
      hr.failed()) {
    return Fail(hr);
  }
  if (callbacks.title) {
    if (const wv::Hr hr = failed_or(view->add_DocumentTitleChanged([handlers](wv::WebView& sender, wv::EmptyEventArgs&) {
          return report_document_title(*handlers, sender);
        }));
        hr.failed()) {
      return Fail(hr);
    }
  }
  // This callback and `page_load` are independent. When both are set, content loading and
  // navigation completion each get two handlers, one for tracking and one for reporting.
  if (callbacks.navigation_state) {
    if (const wv::Hr hr = failed_or(view->add_ContentLoading([handlers](wv::WebView&, wv::ContentLoadingEventArgs& args) {
          return track_content_loading(*handlers, args);
        }));
        hr.failed()) {
      return Fail(hr);
    }
    if (const wv::Hr hr = failed_or(
            view->add_NavigationCompleted([handlers](wv::WebView&, wv::NavigationCompletedEventArgs& args) {
              return track_navigation_completed(*handlers, args);
            }));
        hr.failed()) {
      return Fail(hr);
    }
  }
  if (callbacks.page_load) {
    // The last argument tells the two reports apart: false when content starts to load, true when
    // the navigation has completed, whether or not it succeeded.
    if (const wv::Hr hr = failed_or(view->add_ContentLoading([handlers](wv::WebView& sender, wv::ContentLoadingEventArgs&) {
          return report_page_load(*handlers, sender, false);
        }));
        hr.failed()) {
      return Fail(hr);
    }
    if (const wv::Hr hr = failed_or(
            view->add_NavigationCompleted([handlers](wv::WebView& sender, wv::NavigationCompletedEventArgs&) {
              return report_page_load(*handlers, sender, true);
            }));
        hr.failed()) {
      return Fail(hr);
    }
  }
  // One handler serves both callbacks, so either of them is reason enough to register it.
  if (callbacks.navigation || callbacks.navigation_state) {
    if (const wv::Hr hr = failed_or(
            view->add_NavigationStarting([handlers](wv::WebView&, wv::NavigationStartingEventArgs& args) {
              return on_navigation_starting(*handlers, args);
            }));
        hr.failed()) {
      return Fail(hr);
    }
  }
  // Registered without asking for a callback, so requests for new windows reach
  // `on_new_window_requested` even when the owner set nothing for them.
  if (const wv::Hr hr = failed_or(
          view->add_NewWindowRequested([handlers](wv::WebView&, wv::NewWindowRequestedEventArgs& args) {
            return on_new_window_requested(*handlers, args);
          }));
      hr.failed()) {
    return Fail(hr);
  }
  // 12. Closures posted from other threads.
  if (auto installed = install_exec_subclass(input.container); !installed) return Fail(installed.error());
  // 13. Context menus.
  if (callbacks.context_menu) {
    // The interface is required only by owners who want the callback; a runtime without it still
    // serves the others.
    auto view11 = view->as_WebView_11();
    if (!view11) return Fail(view11.error());
    if (const wv::Hr hr = failed_or((*view11)->add_ContextMenuRequested(
            [handlers](wv::WebView&, wv::ContextMenuRequestedEventArgs& args) {
              return on_context_menu_requested(*handlers, args);
            }));
        hr.failed()) {
      return Fail(hr);
    }
  }
  // 14. Downloads: exactly one handler, or none.
  using DownloadHandler = std::function<wv::Hr(wv::WebView&, wv::DownloadStartingEventArgs&)>;
  DownloadHandler download;
  // The order is a precedence: a refusal wins over interception, and interception over mere
  // reporting. With the refusal flag set, the owner's download callbacks are not consulted.
  if (handlers->flags.refuse_downloads) {
    download = [](wv::WebView&, wv::DownloadStartingEventArgs& args) { return refuse_download(args); };
  } else if (callbacks.download_intercept) {
    download = [handlers](wv::WebView&, wv::DownloadStartingEventArgs& args) { return intercept_download(*handlers, args); };
  } else if (callbacks.download_started || callbacks.download_completed) {
    download = [handlers](wv::WebView&, wv::DownloadStartingEventArgs& args) {
      return on_download_starting(*handlers, args);
    };
  }
  // With no handler chosen, the interface is not even asked for, so its absence matters only to
  // views that need it.
  if (download) {
    auto view4 = view->as_WebView_4();
    if (!view4) return Fail(view4.error());
    if (const wv::Hr hr = failed_or((*view4)->add_DownloadStarting(std::move(download))); hr.failed()) return Fail(hr);
  }
  // 15. The page bridge, before any other document script.
  if (attributes.message_handler) {
    if (auto bridge = install_page_bridge(*view, input.environment->loop(), attributes.message_handler); !bridge) {
      return Fail(bridge.error());
    }
  }
  // 16. Custom protocols.
  const std::string scheme = windows.custom_protocols_over_https ? "https" : "http";
  if (!attributes.custom_protocols.empty()) {
    auto table = build_custom_protocol_table(*input.gates, attributes.custom_protocols);
    // Must be in place before the first navigation, which may already go to a custom protocol. The
    // scheme passed here is the one `first_navigation_uri` writes into the address; if the two
    // differed, that request would miss its handler.
    if (auto registered = register_custom_protocols(*view, input.environment, scheme, input.identifier, input.container,
                                                    std::move(table));
        !registered) {
      return Fail(registered.error());
    }
  }
  // 17. The view's own scripts, in order.
  for (std::string& script : attributes.initialisation_scripts) {
    if (auto added = add_document_script_and_wait(*view, input.environment->loop(), std::move(script)); !added) {
      return Fail(added.error());
    }
  }
  // 18 to 21. Permissions, authentication, certificates and saves.
  if (const wv::Hr hr = failed_or(
          view->add_PermissionRequested([handlers](wv::WebView&, wv::PermissionRequestedEventArgs& args) {
            return on_permission_requested(*handlers, args);
          }));
      hr.failed()) {
    return Fail(hr);
  }
  // Interfaces 10, 5 and 25 are required, unlike most of the settings above: a runtime that lacks
  // one of them fails the initialisation rather than run without the handler. This one is used
  // again for a first navigation with headers.
  auto view10 = view->as_WebView_10();
  if (!view10) return Fail(view10.error());
  // No context is captured: the answer does not depend on the owner's settings. The same holds for
  // client certificates below.
  if (const wv::Hr hr = failed_or((*view10)->add_BasicAuthenticationRequested(
          [](wv::WebView&, wv::BasicAuthenticationRequestedEventArgs& args) { return refuse_basic_authentication(args); }));
      hr.failed()) {
    return Fail(hr);
  }
  auto view5 = view->as_WebView_5();
  if (!view5) return Fail(view5.error());
  if (const wv::Hr hr = failed_or((*view5)->add_ClientCertificateRequested(
          [](wv::WebView&, wv::ClientCertificateRequestedEventArgs& args) { return refuse_client_certificate(args); }));
      hr.failed()) {
    return Fail(hr);
  }
  auto view25 = view->as_WebView_25();
  if (!view25) return Fail(view25.error());
  if (const wv::Hr hr = failed_or(
          (*view25)->add_SaveAsUIShowing([handlers](wv::WebView& sender, wv::SaveAsUIShowingEventArgs& args) {
            return on_save_as_ui_showing(*handlers, sender, args);
          }));
      hr.failed()) {
    return Fail(hr);
  }

  // 22. The first navigation.
  if (attributes.url) {
    const std::string uri = first_navigation_uri(*attributes.url, attributes, scheme);
    // `Navigate` takes an address only, so headers need a request object of their own.
    if (attributes.headers.empty()) {
      if (const wv::Hr hr = view->Navigate(uri); hr.failed()) return Fail(hr);
    } else {
      // Only token names and visible ASCII values: anything else could add header lines of its own.
      std::string header_text;
      for (const ProtocolHeader& header : attributes.headers) {
        if (!is_header_token(header.name) || !visible_ascii_or_tab(header.value)) continue;
        header_text += fmt::format("{}: {}\n", header.name, header.value);
      }
      if (auto request = input.environment->CreateWebResourceRequest(uri, "GET", std::nullopt, header_text)) {
        if (const wv::Hr hr = (*view10)->NavigateWithWebResourceRequest(std::move(*request)); hr.failed()) {
          return Fail(hr);
        }
      }
    }
  } else if (attributes.html) {
    if (const wv::Hr hr = view->NavigateToString(*attributes.html); hr.failed()) return Fail(hr);
  }
  // 23. A view that fills its parent follows its size.
  if (input.fill_parent) {
    // The container's record is told about the parent's subclass at once. That record is what a
    // later failure hands to the cleanup, so the subclass must be known there.
    auto entry = install_parent_subclass(input.parent, input.controller);
    if (!entry) return Fail(entry.error());
    record_parent_subclass(*input.container_record, entry->record, input.parent);
  }
  // 24 and 25. Visibility and focus.
  if (const wv::Hr hr = controller.put_IsVisible(attributes.visible); hr.failed()) return Fail(hr);
  if (attributes.focused) {
    if (const wv::Hr hr = controller.MoveFocus(wv::MoveFocusReason::PROGRAMMATIC); hr.failed()) return Fail(hr);
  }
  return view;
}

// ---------------------------------------------------------------------------------------------------------------
// Construction.

wv::Hr start_webview_environment(wv::Loader& loader, const WebViewAttributes& attributes,
                                 const WindowsAttributes& windows, wv::CreateEnvironmentCompleted completed) {
  wv::EnvironmentOptions options;
  options.additional_browser_arguments = browser_arguments(attributes, windows);
  options.language = ui_language();
  options.target_compatible_browser_version = std::string(kTargetBrowserVersion);
  options.are_browser_extensions_enabled = windows.browser_extensions;
  // The empty first argument names no browser folder, which leaves the choice of an installed
  // runtime to the loader. The returned result covers only the start; the environment itself
  // arrives through `completed`.
  return loader.CreateCoreWebView2EnvironmentWithOptions({}, attributes.data_directory, std::move(options),
                                                         std::move(completed));
}

std::expected<std::shared_ptr<wv::Environment>, wv::Hr> create_webview_environment(wv::Loader& loader,
                                                                                  const WebViewAttributes& attributes,
                                                                                  const WindowsAttributes& windows) {
  w32::WindowSystem* system = host_windows();
  if (system == nullptr) return std::unexpected(wv::E_UNEXPECTED);
  auto answer = std::make_shared<Answer<wv::Environment>>();
  const wv::Hr hr = start_webview_environment(
      loader, attributes, windows, [answer](wv::Hr result, std::shared_ptr<wv::Environment> created) {
        answer->hr = result;
        // Given up on: nobody keeps it, and its browser ends with the last hold.
        if (!answer->given_up) answer->made = std::move(created);
      });
  // The start itself failed, so there is no answer to wait for.
  if (hr.failed()) return std::unexpected(hr);
  // Three endings are told apart: no answer within the time, an answer that reports failure, and a
  // success that brings no environment.
  if (const auto failed = wait_for_answer(system->loop(), *answer)) return std::unexpected(*failed);
  if (answer->hr->failed()) return std::unexpected(*answer->hr);
  if (!answer->made) return std::unexpected(wv::E_POINTER);
  return std::move(answer->made);
}

std::expected<std::unique_ptr<WebViewRecord>, WebViewHostError> construct_webview(
    wv::Loader& loader, w32::HWND parent, bool fill_parent, WebViewAttributes attributes,
    const WindowsAttributes& windows) {
  using Fail = std::unexpected<WebViewHostError>;
  // 1. Refused before anything native exists.
  if (windows.extension_path) {
    return Fail(WebViewHostError{WebViewHostErrorKind::WebView2ExtensionPathUnsupported, wv::S_OK, {}, nullptr, {}});
  }
  // Extensions are accepted only together with a fence callback, which step 10 runs before the
  // view gets its scripts or its first page.
  if (windows.browser_extensions && !windows.extension_startup_fence) {
    return Fail(
        WebViewHostError{WebViewHostErrorKind::WebView2ExtensionsStartupFenceUnavailable, wv::S_OK, {}, nullptr, {}});
  }
  w32::WindowSystem* system = host_windows();
  if (system == nullptr) return Fail(WebViewHostError::webview2(wv::E_UNEXPECTED));
  // 2 and 3. No apartments here; a class registered before stays as it is.
  (void)host_win32::RegisterClassW(w32::WNDCLASSW{container_window_proc, kContainerWindowClass});

  // 4. Placement.
  std::pair<std::int32_t, std::int32_t> position;
  std::pair<std::int32_t, std::int32_t> size;
  // Taken from the parent because the container does not exist yet, and the extents are needed to
  // create it.
  const std::uint32_t dpi = host_win32::GetDpiForWindow(parent);
  if (fill_parent) {
    auto client = client_size(parent);
    if (!client) return Fail(WebViewHostError::webview2(client.error()));
    position = {0, 0};
    size = *client;
  } else {
    position = physical_extent(attributes.position, dpi);
    size = physical_extent(attributes.size, dpi);
  }
  // 5. The container, raised over its siblings without activation.
  const w32::DWORD style = w32::WS_CHILD | w32::WS_CLIPCHILDREN | (attributes.visible ? w32::WS_VISIBLE : 0);
  const w32::HWND container = host_win32::CreateWindowExW(0, kContainerWindowClass, style, position.first,
                                                          position.second, size.first, size.second, parent);
  if (container == w32::kNoWindow) return Fail(WebViewHostError::webview2(wv::HRESULT_FROM_WIN32(w32::GetLastError())));
  if (host_win32::SetWindowPos(container, w32::kNoWindow, 0, 0, 0, 0,
                               w32::SWP_ASYNCWINDOWPOS | w32::SWP_NOOWNERZORDER | w32::SWP_NOACTIVATE |
                                   w32::SWP_NOMOVE | w32::SWP_NOSIZE) == w32::FALSE) {
    // Saved before the window is destroyed, since that call can overwrite the thread's last error.
    const wv::Hr hr = wv::HRESULT_FROM_WIN32(w32::GetLastError());
    (void)host_win32::DestroyWindow(container);
    return Fail(WebViewHostError::webview2(hr));
  }
  // 6. From here on the container is tracked, and every failure goes through its cleanup.
  auto marked = mark_container_window(container);
  if (!marked) return Fail(std::move(marked.error()));
  auto record = std::make_unique<WebViewRecord>();
  std::optional<ContainerWindow> container_record = std::move(*marked);
  // Without a name from the owner, the container's handle in decimal serves as the identifier.
  record->identifier = attributes.identifier.value_or(std::to_string(static_cast<std::int64_t>(container)));
  auto& gates = record->hosted.native.try_borrow_mut()->gates;

  // Requests are answered first, while the container and its controller still exist; then the
  // gates are closed, and only then does the cleanup take the container down. The record is
  // captured by reference, so the cleanup sees whatever had been attached by the time of the
  // failure.
  auto fail = [&](WebViewHostError error) {
    purge_window_protocol_requests(container);
    close_webview_gates(gates);
    return Fail(clean_up_failed_construction(container_record, std::move(error)));
  };
  auto fail_hr = [&](wv::Hr hr) { return fail(WebViewHostError::webview2(hr)); };

  // 7. The environment.
  std::shared_ptr<wv::Environment> environment = windows.environment;
  // An environment supplied by the owner is used as it is. The browser arguments, language and
  // data directory worked out for a new one then have no effect.
  if (!environment) {
    auto created = create_webview_environment(loader, attributes, windows);
    if (!created) return fail_hr(created.error());
    environment = std::move(*created);
  }
  // The owner is told in both cases, also about an environment that came from the owner.
  if (windows.environment_created) windows.environment_created(environment);

  // 8. The controller.
  std::shared_ptr<wv::Controller> controller;
  {
    auto answer = std::make_shared<Answer<wv::Controller>>();
    auto completed = [answer](wv::Hr result, std::shared_ptr<wv::Controller> created) {
      answer->hr = result;
      if (!answer->given_up) {
        answer->made = std::move(created);
      } else if (created) {
        (void)created->Close();  // a view nobody waits for any more
      }
    };
    wv::Hr hr = wv::S_OK;
    if (auto environment10 = environment->as_Environment10()) {
      auto options = (*environment10)->CreateCoreWebView2ControllerOptions();
      if (!options) return fail_hr(options.error());
      // Giving the colour with the creation options makes it hold from the start, before
      // `initialise_webview` sets it again. The rules are the same: transparency wins, and any
      // alpha but 0 becomes 255.
      if (attributes.transparent) {
        options->default_background_color = wv::Color{0, 0, 0, 0};
      } else if (attributes.background) {
        wv::Color colour = *attributes.background;
        colour.A = colour.A == 0 ? 0 : 255;
        options->default_background_color = colour;
      }
      options->is_in_private_mode_enabled = attributes.in_private;
      if (windows.profile_name) options->profile_name = *windows.profile_name;
      hr = (*environment10)->CreateCoreWebView2ControllerWithOptions(container, std::move(*options), completed);
    } else {
      hr = environment->CreateCoreWebView2Controller(container, completed);
    }
    // A failed start is reported at once. After a good one, the same three checks follow as for
    // the environment.
    if (hr.failed()) return fail_hr(hr);
    if (const auto failed = wait_for_answer(environment->loop(), *answer)) return fail_hr(*failed);
    if (answer->hr->failed()) return fail_hr(*answer->hr);
    if (!answer->made) return fail_hr(wv::E_POINTER);
    controller = std::move(answer->made);
  }
  // 9. The container's record owns the controller from here on.
  attach_controller_to_container(container_record, controller);

  // 10. The extension fence and the owner's controller callback.
  if (windows.extension_startup_fence) {
    auto view = controller->get_CoreWebView2();
    if (!view) return fail_hr(view.error());
    if (const wv::Hr hr = windows.extension_startup_fence(*environment, **view); hr.failed()) return fail_hr(hr);
  }
  // Runs before any handler, script or navigation is set up. A failure reported by the callback
  // ends the construction.
  if (windows.controller_ready) {
    if (const wv::Hr hr = windows.controller_ready(*controller); hr.failed()) return fail_hr(hr);
  }

  // 11. Initialisation.
  if (attributes.callbacks->context_menu) record->save_as_flag = std::make_shared<bool>(false);
  auto handlers = std::make_shared<HandlerContext>();
  handlers->callbacks = attributes.callbacks;
  handlers->flags = attributes.flags;
  handlers->save_as_flag = record->save_as_flag;
  handlers->container = container;
  handlers->controller = controller;
  // The input points at locals of this function, among them the container's record, so it must not
  // be kept beyond this call.
  InitialisationInput input{container,   parent, fill_parent, record->identifier, environment, controller, &gates,
                            record->save_as_flag, &container_record, handlers};
  auto view = initialise_webview(input, attributes, windows);
  if (!view) return fail_hr(view.error());

  // 12. Placement, and the record takes the container over.
  if (fill_parent) {
    // Measured again because the nested waits above let messages through, and the parent may have
    // been resized meanwhile.
    auto client = client_size(parent);
    if (!client) return fail_hr(client.error());
    position = {0, 0};
    size = *client;
  } else {
    w32::RECT rect;
    if (size.first == w32::CW_USEDEFAULT || position.first == w32::CW_USEDEFAULT) {
      // The window system chose where a view without a place goes: it stays there.
      if (host_win32::GetClientRect(container, &rect) == w32::FALSE) {
        return fail_hr(wv::HRESULT_FROM_WIN32(w32::GetLastError()));
      }
      // The container has no border, so its client origin is also its corner. Mapped to the
      // parent, (0, 0) becomes, say, (40, 30), which is its present position there.
      std::array<w32::POINT, 1> corner{w32::POINT{0, 0}};
      (void)host_win32::MapWindowPoints(container, parent, corner);
      // A client rectangle starts at (0, 0), so right and bottom are the width and the height.
      // Size and position are replaced separately: an extent the owner did give is kept.
      if (size.first == w32::CW_USEDEFAULT) size = {rect.right, rect.bottom};
      if (position.first == w32::CW_USEDEFAULT) position = {corner[0].x, corner[0].y};
    }
  }
  // Even a view that stays where it is goes through here, so the container and the controller get
  // the same measures.
  if (auto placed = place_webview(container, *controller, size.first, size.second, position.first, position.second);
      !placed) {
    return fail(std::move(placed.error()));
  }
  record->hosted.container = container;
  record->hosted.controller = controller;
  record->hosted.child = !fill_parent;
  record->webview = std::move(*view);
  record->environment = std::move(environment);
  record->handlers = std::move(handlers);
  {
    auto parent_cell = record->hosted.parent.try_borrow_mut();
    auto native = record->hosted.native.try_borrow_mut();
    // Both cells are borrowed before either is written, so a refusal leaves neither half filled.
    // The container's record is still held here at that point, which `fail_hr` needs for the
    // cleanup.
    if (!parent_cell || !native) {
      set_native_fault_flag();
      return fail_hr(wv::E_UNEXPECTED);
    }
    *parent_cell = parent;
    native->container = std::move(container_record);
  }
  return record;
}

}  // namespace nomvel::webview_host
