#pragma once
// The rules every part of the browser applies before a URL is shown, loaded, stored or handed to another program:
// the public-web URL rule, reserved and custom schemes, extension page URLs, site origins, and what a person typed
// into the address field. All of them are pure functions of their arguments and constant tables.
//
// Lengths are UTF-8 bytes. Refusals are values: false, none, `AddressTarget::Kind::Nothing` or a `SiteOriginError`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/url/url.hpp"

namespace nomvel::core {

inline constexpr std::size_t kMaxUrlBytes = 8192;
inline constexpr std::size_t kMaxSiteOriginBytes = 512;
inline constexpr std::size_t kMaxCustomSchemeBytes = 64;

// The hosts under which the program's own web-view host serves its content to its own web views: each private
// scheme is reached as an http origin whose host is the scheme's name under the loopback domain. Pages on them are
// the program's own and never public web.
inline constexpr std::string_view kAssetProtocolHost = "asset.localhost";
inline constexpr std::string_view kIpcHost = "ipc.localhost";
inline constexpr std::string_view kApplicationScheme = "nomvel-app";
inline constexpr std::string_view kApplicationHost = "nomvel-app.localhost";
inline constexpr std::string_view kOnboardingHost = "nomvel-onboarding.localhost";
inline constexpr std::array<std::string_view, 4> kInternalHosts = {kAssetProtocolHost, kIpcHost, kApplicationHost,
                                                                   kOnboardingHost};

// Schemes never handed to another application, compared exactly. Every scheme that begins with "nomvel" is reserved
// besides these.
inline constexpr std::array<std::string_view, 47> kReservedSchemes = {
    "about",           "afp",       "asset",        "blob",         "chrome",
    "chrome-extension", "data",     "disk",         "disks",        "edge",
    "file",            "filesystem", "ftp",         "hcp",          "http",
    "https",           "ie.http",   "intent",       "ipc",          "javascript",
    "mk",              "ms-appinstaller", "ms-cxh", "ms-cxh-full",  "ms-help",
    "ms-its",          "ms-msdt",   "ms-officecmd", "ms-search",    "ms-settings",
    "nfs",             "nntp",      "res",          "safari-web-extension", "search",
    "search-ms",       "shell",     "smb",          kApplicationScheme, "vbscript",
    "view-source",     "vnd.ms.radio", "webkit-extension", "ws",     "wss",
    "x-apple-systempreferences", "nomvel",
};

// The search endpoint of the built-in DuckDuckGo engine, which also searches what the address field cannot load.
inline constexpr std::string_view kDuckDuckGoSearchHost = "duckduckgo.com";

// "http" or "https" (a parsed URL's scheme is lower-case).
bool is_web_scheme(std::string_view scheme);

// "about:blank", or an http(s) URL of at most 8,192 bytes without user name or password and not on an internal
// host. Ports, loopback and private addresses are not examined.
bool is_public_web_url(const url::Url& url);
// The rule on a text: parsed as it is (no trimming, no bound of its own); false when it does not parse.
bool is_public_web_url_text(std::string_view text);
inline bool is_public_web_url(std::string_view text) { return is_public_web_url_text(text); }
// Text over 8,192 bytes is refused before anything else; the trimmed text must parse as a public web http(s) URL.
std::optional<url::Url> parse_public_web_url_text(std::string_view text);

// An extension's identifier: exactly 32 letters "a" to "p".
inline constexpr std::size_t kExtensionIdTextLength = 32;
std::optional<std::string_view> parse_extension_id(std::string_view text);

inline constexpr std::size_t kMaxExtensionStoreUrlBytes = 4'096;
// The two hosts of the public extension store: the older one keeps its pages under "webstore".
inline constexpr std::string_view kExtensionStoreOlderHost = "chrome.google.com";
inline constexpr std::string_view kExtensionStoreNewerHost = "chromewebstore.google.com";
// The label of the install button on a store page: 1 to 200 characters (Unicode scalar values) of valid UTF-8.
inline constexpr std::size_t kMaxStoreButtonLabelChars = 200;
bool is_store_button_label(std::string_view label);
// The 32-letter id ("a" to "p") of an extension's page in the public extension store; none for any other address.
std::optional<std::string> extension_id_of_store_url(std::string_view address);
// The host of a "chrome-extension" URL that is an extension's identifier, without credentials or port.
std::optional<std::string> extension_id_of_url(const url::Url& url);
bool is_public_web_or_extension_url(const url::Url& url);
bool is_public_web_or_extension_url_text(std::string_view text);

// A URL of at most 8,192 bytes whose scheme is reserved (one of kReservedSchemes, or beginning with "nomvel").
bool is_reserved_scheme_url(std::string_view text);
// 1 to 64 bytes, a lower-case letter then lower-case letters, digits, "+", "-" or "."; not reserved.
bool is_valid_custom_scheme(std::string_view scheme);
// A URL of a custom scheme that may be handed to another application: at most 8,192 bytes (not trimmed), a scheme
// of at most 64 bytes that is not reserved, no credentials.
std::optional<url::Url> parse_bounded_url(std::string_view text);
// data: and blob: URLs, "about:blank" and "about:srcdoc" (query and fragment aside); at most 8,192 bytes.
bool is_local_document_url(std::string_view text);

// Why a text or URL gives no site origin. `found` and `limit` are set for `TooLong` only.
struct SiteOriginError {
  enum class Kind : std::uint8_t { Empty, Unparsable, NotWeb, Opaque, NotCanonical, TooLong };
  Kind kind = Kind::Empty;
  std::size_t found = 0;
  std::size_t limit = 0;

  friend bool operator==(const SiteOriginError&, const SiteOriginError&) = default;
};

// The ASCII origin serialization of a public web http(s) URL, 1 to 512 bytes.
std::expected<std::string, SiteOriginError> site_origin_of_url(const url::Url& url);
// The serialized origin (scheme, host, port) of an http or https URL text of at most 8,192 bytes; none for any other
// text.
std::optional<std::string> canonical_web_origin(std::string_view url_text);
// The text itself when it is exactly a site origin; texts over 512 bytes are refused before parsing.
std::expected<std::string, SiteOriginError> parse_site_origin_text(std::string_view text);

// Address-field or search text as it enters: trimmed of Unicode white space, at most 8,192 bytes once trimmed.
// It is made once where the text enters, so the layers below take it as it is and neither trim nor bound it again.
// A view: the text it was made from must outlive it.
class AddressText {
 public:
  // None for text over 8,192 bytes once trimmed, which is neither loaded nor searched.
  static std::optional<AddressText> from(std::string_view raw);
  std::string_view text() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  explicit AddressText(std::string_view text) : text_(text) {}
  std::string_view text_;
};

struct AddressTarget {
  enum class Kind : std::uint8_t { Navigate, Search, Nothing };
  Kind kind = Kind::Nothing;
  std::optional<url::Url> url;  // set for Navigate and Search
};

// What non-empty address text means: a URL to load, a search, or nothing at all.
AddressTarget interpret_address_text(AddressText text);
// As above for text that is trimmed already; nothing for text over 8,192 bytes.
AddressTarget interpret_address_text(std::string_view trimmed);
// The URL to load for address-field text: "about:blank" for blank text, none when it must be neither loaded nor
// searched (text over 8,192 bytes included).
std::optional<url::Url> navigation_url_from_text(AddressText text);
std::optional<url::Url> navigation_url_from_text(std::string_view text);
bool address_text_is_search(std::string_view text);

// A URL-valued setting (start-up pages, home page): a public web http(s) URL; a bare host typed without scheme is
// upgraded to https where the upgrade applies.
std::optional<url::Url> parse_setting_url_text(std::string_view text);
// The https form of an http URL on a dotted, non-local domain without port or user name.
std::optional<url::Url> upgrade_to_https_url(const url::Url& url);

// The DuckDuckGo search page for the text, given only when it is public web.
std::optional<url::Url> duckduckgo_search_url(std::string_view text);
// The gate before any search engine gets a query: none for blank text, file paths, text over 8,192 bytes, and texts
// that embed a URL that is not public web.
std::optional<url::Url> query_search_url(AddressText query);
std::optional<url::Url> query_search_url(std::string_view query);

}  // namespace nomvel::core
