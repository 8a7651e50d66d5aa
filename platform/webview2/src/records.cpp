// The layer's own records, declared once: what the Chromium layer compares and writes (options of an environment
// and a controller), and what the DevTools protocol carries (cookies, a view's history), under the protocol's keys.

#include "nomvel/json/declare.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {

namespace {
// Passed as the module name of every record declared below.
constexpr std::string_view kWebView2Module = "nomvel_platform::webview2";
}  // namespace

// All four channels are required, so a colour with a missing channel is not filled in with a
// default. ControllerOptions relies on this declaration for its background colour.
NOMVEL_JSON_TYPE(Color) {
  // A function-local static: the declaration is built on the first call, and later calls return
  // the same object. The other records here do the same.
  static const auto& decl = json::record<Color>(kWebView2Module, "Color")
                                .field("a", &Color::A, json::required)
                                .field("r", &Color::R, json::required)
                                .field("g", &Color::G, json::required)
                                .field("b", &Color::B, json::required)
                                .build();
  return decl;
}

// The keys match the member names, and each may be missing, so an object that carries only
// "language" leaves the other options at their defaults.
NOMVEL_JSON_TYPE(EnvironmentOptions) {
  using O = EnvironmentOptions;
  static const auto& decl =
      json::record<O>(kWebView2Module, "EnvironmentOptions")
          .field("additional_browser_arguments", &O::additional_browser_arguments, json::default_when_missing)
          .field("language", &O::language, json::default_when_missing)
          .field("target_compatible_browser_version", &O::target_compatible_browser_version,
                 json::default_when_missing)
          .field("allow_single_sign_on_using_os_primary_account", &O::allow_single_sign_on_using_os_primary_account,
                 json::default_when_missing)
          .field("are_browser_extensions_enabled", &O::are_browser_extensions_enabled, json::default_when_missing)
          .build();
  return decl;
}

// The keys may be missing here too, but the background colour is treated differently from the
// other two: with no value set, its key is left out when written. That keeps "no colour chosen"
// distinct from a colour whose channels are all zero.
NOMVEL_JSON_TYPE(ControllerOptions) {
  using O = ControllerOptions;
  static const auto& decl =
      json::record<O>(kWebView2Module, "ControllerOptions")
          .field("profile_name", &O::profile_name, json::default_when_missing)
          .field("is_in_private_mode_enabled", &O::is_in_private_mode_enabled, json::default_when_missing)
          .field("default_background_color", &O::default_background_color, json::omit_when_none)
          .build();
  return decl;
}

// The keys are the protocol's camelCase names, which differ from some members: "httpOnly" fills
// is_http_only and "secure" fills is_secure. Renaming a key would break the exchange with the
// browser, while renaming a member would not.
NOMVEL_JSON_TYPE(Cookie) {
  // A cookie that arrives without "expires" reads as -1.0, the protocol's mark for a session
  // cookie, and one without "sameSite" reads as "Lax". Unknown keys are skipped because the
  // protocol's cookies carry more than is kept here, such as "size" and "session".
  static const auto& decl = json::record<Cookie>(kWebView2Module, "Cookie")
                                .field("name", &Cookie::name, json::required)
                                .field("value", &Cookie::value, json::required)
                                .field("domain", &Cookie::domain, json::required)
                                .field("path", &Cookie::path, json::required)
                                .field("expires", &Cookie::expires, json::default_to(-1.0))
                                .field("httpOnly", &Cookie::is_http_only, json::default_when_missing)
                                .field("sameSite", &Cookie::same_site, json::default_to(std::string("Lax")))
                                .field("secure", &Cookie::is_secure, json::default_when_missing)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// One entry of a view's history. Every listed key must be present, and keys beyond these are
// ignored.
NOMVEL_JSON_TYPE(NavigationEntry) {
  using E = NavigationEntry;
  static const auto& decl = json::record<E>(kWebView2Module, "NavigationEntry")
                                .field("id", &E::id, json::required)
                                .field("url", &E::url, json::required)
                                .field("userTypedURL", &E::user_typed_url, json::required)
                                .field("title", &E::title, json::required)
                                .field("transitionType", &E::transition_type, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// "currentIndex" is a position in "entries", not an entry's id, so the order of the entries has to
// be kept. Unlike the entry and the cookie, this record does not ask for unknown keys to be
// ignored.
NOMVEL_JSON_TYPE(NavigationHistory) {
  using H = NavigationHistory;
  static const auto& decl = json::record<H>(kWebView2Module, "NavigationHistory")
                                .field("currentIndex", &H::current_index, json::required)
                                .field("entries", &H::entries, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::platform::webview2
