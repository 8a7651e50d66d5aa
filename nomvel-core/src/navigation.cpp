/*
 * Decides what typed or stored address text may become: a page to load, a search, or nothing. Text
 * is trimmed and bounded as AddressText, sorted by its shape, parsed as a URL and then held
 * against the rules for public web and extension URLs. The same rules serve the parsers for
 * origins, extension ids, custom schemes and setting URLs. Nothing here keeps state, and refusal
 * is reported by an empty result, false, a Nothing target or, for site origins, an error kind.
 */
#include "nomvel/core/navigation.hpp"

#include <algorithm>
#include <vector>

#include "nomvel/core/hosts.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::core {

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

namespace {

constexpr std::string_view kAboutBlank = "about:blank";

bool is_scheme_byte(char c) { return utf8::is_ascii_letter(c) || utf8::is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

// Any scheme that begins with "nomvel" is reserved, as are the listed ones. The comparison is
// exact, so it expects the lower case that URL parsing produces.
bool is_reserved_scheme(std::string_view scheme) {
  if (scheme.starts_with("nomvel")) return true;
  return std::any_of(kReservedSchemes.begin(), kReservedSchemes.end(), [&](std::string_view reserved) {
    return reserved.size() == scheme.size() && reserved == scheme;
  });
}

// Needed where a scheme is cut from raw text, as in is_searchable, and may read "HTTPS".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool looks_like_file_path(std::string_view t) {
  if (t.starts_with('/') || t.starts_with('\\')) return true;
  if (t.starts_with("~/") || t.starts_with("./") || t.starts_with("../")) return true;
  // "C:/x" and "C:\x" count as paths, but "C:" alone does not. Without this test the drive letter
  // would parse as a URL scheme.
  return t.size() >= 3 && utf8::is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

bool has_scheme_prefix(std::string_view t) {
  const auto pos = t.find("://");
  if (pos == std::string_view::npos || pos == 0 || !utf8::is_ascii_letter(t[0])) return false;
  return std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(pos), is_scheme_byte);
}

// The byte offset of the first Unicode white space at or after `from`, or the text's size. An ill-formed byte is
// read as the U+FFFD the URL parser makes of it: no white space, so a URL does not end there.
std::size_t find_white_space(std::string_view t, std::size_t from) {
  std::size_t pos = from;
  while (pos < t.size()) {
    const std::size_t start = pos;
    const auto c = utf8::next(t, pos);
    // The position is set anew after a failed decode, so the scan moves on by exactly one byte.
    if (!c) pos = start + 1;
    else if (utf8::is_white_space(*c)) return start;
  }
  return t.size();
}

// Four decimal numbers of 0 to 255 without leading zeros.
bool is_strict_dotted_decimal(std::string_view t) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    int value = 0;
    while (i < t.size() && utf8::is_ascii_digit(t[i]) && i - start < 3) value = value * 10 + (t[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && t[start] == '0')) return false;
    if (++parts == 4) return i == t.size();
    if (i >= t.size() || t[i] != '.') return false;
    ++i;
  }
}

// Tells "example.com:8080/x" from words to search for. It looks at the shape alone;
// interpret_address_text still parses the result and checks it.
bool looks_like_bare_host(std::string_view t) {
  // 1. No white space anywhere.
  if (find_white_space(t, 0) != t.size()) return false;
  // 2. localhost, with a port or a path.
  if (t == "localhost" || t.starts_with("localhost:") || t.starts_with("localhost/")) return true;
  // 3. No credentials in the authority.
  const auto authority = t.substr(0, t.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  // 4. A bracketed IPv6 address.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close != std::string_view::npos && url::parse_ipv6(authority.substr(1, close - 1))) return true;
  }
  // 5. A dotted-decimal IPv4 address.
  const auto host = authority.substr(0, authority.find(':'));
  if (is_strict_dotted_decimal(host)) return true;
  // 6. A dotted name whose last label has at least two bytes.
  const auto dot = host.rfind('.');
  // "a.io" passes, while "a.b" and "example.com." fail because fewer than two bytes follow the
  // last dot.
  return dot != std::string_view::npos && dot != 0 && host.size() - dot - 1 >= 2;
}

// Whether every URL embedded in the text ("see https://a.example/x.") is a public web URL, so that sending the text
// to a search engine hands it no other kind of URL. An embedded URL begins with the scheme before a "://" and ends
// at white space or where the next embedded URL begins, less closing punctuation; so one scan reads each byte into
// at most one URL, however many "://" the text holds.
bool is_searchable(std::string_view t) {
  constexpr std::string_view kTrailing = "!\"'),.;]}";
  std::optional<std::size_t> open;  // the start of the embedded URL being read
  std::size_t open_mark = 0;        // its "://"
  std::size_t word_end = 0;         // where white space ends the word holding the last "://"
  auto embedded_is_public = [&](std::size_t start, std::size_t mark, std::size_t end) {
    while (end > mark + 3 && kTrailing.find(t[end - 1]) != std::string_view::npos) --end;
    const auto scheme = t.substr(start, mark - start);
    if (!equals_ignoring_ascii_case(scheme, "http") && !equals_ignoring_ascii_case(scheme, "https")) return false;
    const auto embedded = url::parse(t.substr(start, end - start));
    return embedded && is_public_web_url(*embedded);
  };
  for (std::size_t mark = t.find("://"); mark != std::string_view::npos; mark = t.find("://", mark + 1)) {
    // A scheme never reaches back past the "/" of an earlier "://".
    std::size_t start = mark;
    while (start > 0 && is_scheme_byte(t[start - 1])) --start;
    // A "://" with no scheme before it starts no URL; the one being read simply goes on.
    if (start == mark || !utf8::is_ascii_letter(t[start])) continue;
    if (open && !embedded_is_public(*open, open_mark, std::min(start, word_end))) return false;
    // Within the word of the last "://" the white space is known; past it, the scan goes on from here.
    if (word_end < mark + 3) word_end = find_white_space(t, mark + 3);
    open = start;
    open_mark = mark;
  }
  // The last URL has no successor to close it, so it is checked here. Text that embeds no URL is
  // searchable.
  return !open || embedded_is_public(*open, open_mark, word_end);
}

AddressTarget navigate(url::Url url) { return {AddressTarget::Kind::Navigate, std::move(url)}; }
AddressTarget nothing() { return {AddressTarget::Kind::Nothing, std::nullopt}; }

std::optional<url::Url> about_blank() { return url::parse(kAboutBlank); }

}  // namespace

// The common gate for URLs that may be loaded or stored as web pages. Besides http and https it
// lets about:blank through, so callers that want real web pages test is_web_scheme as well.
bool is_public_web_url(const url::Url& url) {
  if (url.href() == kAboutBlank) return true;
  if (!is_web_scheme(url.scheme())) return false;
  // The parsed form is measured because percent-encoding can make it longer than the text it came
  // from.
  if (url.href().size() > kMaxUrlBytes) return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  if (!url.has_host()) return false;
  return std::find(kInternalHosts.begin(), kInternalHosts.end(), url.host()) == kInternalHosts.end();
}

bool is_public_web_url_text(std::string_view text) {
  const auto url = url::parse(text);
  return url && is_public_web_url(*url);
}

std::optional<url::Url> parse_public_web_url_text(std::string_view text) {
  // Bounds the work of parsing; is_public_web_url later applies the same limit to the parsed form.
  if (text.size() > kMaxUrlBytes) return std::nullopt;
  auto url = url::parse(utf8::trim_white_space(text));
  if (!url || !is_web_scheme(url->scheme()) || !is_public_web_url(*url)) return std::nullopt;
  return url;
}

namespace navigation_store_url {

// "/detail/abc" gives "detail" and "abc", and a closing slash adds an empty segment. The segments
// are views into the path, so its storage must outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// A port written in the address, even the scheme's default one that the parsed form leaves out.
bool has_written_port(std::string_view address) {
  const auto start = address.find("//");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = address.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#")).find(':') != std::string_view::npos;
}

}  // namespace navigation_store_url

std::optional<std::string> extension_id_of_store_url(std::string_view address) {
  if (address.size() > kMaxExtensionStoreUrlBytes) return std::nullopt;
  const auto url = url::parse(address);
  if (!url || url->scheme() != "https" || !url->username().empty() || !url->password().empty() || url->port() ||
      navigation_store_url::has_written_port(address)) {
    return std::nullopt;
  }
  const auto segments = navigation_store_url::path_segments(url->path());
  std::optional<std::string_view> id;
  if (url->host() == kExtensionStoreOlderHost) {
    if (segments.size() == 4 && segments[0] == "webstore" && segments[1] == "detail") id = segments[3];
  } else if (url->host() == kExtensionStoreNewerHost) {
    // The newer store puts a name before the id or leaves it out, hence two lengths. A slash after
    // the id makes an empty third segment, which is then refused as an id.
    if (segments.size() == 3 && segments[0] == "detail") id = segments[2];
    if (segments.size() == 2 && segments[0] == "detail") id = segments[1];
  }
  if (!id || !parse_extension_id(*id)) return std::nullopt;
  // The id is a view into the URL's path, so it is copied before the local URL goes away.
  return std::string(*id);
}

// An id has a fixed length and uses only the letters a to p. The result views the caller's text
// and lives no longer than it.
std::optional<std::string_view> parse_extension_id(std::string_view text) {
  if (text.size() != kExtensionIdTextLength || !std::ranges::all_of(text, [](char c) { return c >= 'a' && c <= 'p'; }))
    return std::nullopt;
  return text;
}

bool is_store_button_label(std::string_view label) {
  // The limit counts characters, not bytes, so labels in any script get the same room.
  const auto characters = utf8::count_chars(label);
  return characters && *characters >= 1 && *characters <= kMaxStoreButtonLabelChars;
}

// Takes the id from the host of a chrome-extension URL. Credentials, a port or an overlong URL
// refuse it even when the id itself is well formed.
std::optional<std::string> extension_id_of_url(const url::Url& url) {
  if (!url.has_host() || url.scheme() != "chrome-extension") return std::nullopt;
  const auto host = url.host();
  if (!parse_extension_id(host)) return std::nullopt;
  if (!url.username().empty() || !url.password().empty() || url.port()) return std::nullopt;
  if (url.href().size() > kMaxUrlBytes) return std::nullopt;
  return std::string(host);
}

bool is_public_web_or_extension_url(const url::Url& url) {
  return is_public_web_url(url) || extension_id_of_url(url).has_value();
}

bool is_public_web_or_extension_url_text(std::string_view text) {
  const auto url = url::parse(text);
  return url && is_public_web_or_extension_url(*url);
}

// Capitals are refused rather than folded, so an accepted scheme can be compared directly with one
// from a parsed URL. The empty check has to precede the look at the first byte.
bool is_valid_custom_scheme(std::string_view scheme) {
  if (scheme.empty() || scheme.size() > kMaxCustomSchemeBytes) return false;
  if (scheme[0] < 'a' || scheme[0] > 'z') return false;
  const bool valid = std::all_of(scheme.begin() + 1, scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || utf8::is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
  return valid && !is_reserved_scheme(scheme);
}

bool is_reserved_scheme_url(std::string_view text) {
  // False also covers text that is too long or does not parse, so it must not be read as approval
  // of the URL.
  if (text.size() > kMaxUrlBytes) return false;
  const auto url = url::parse(text);
  return url && is_reserved_scheme(url->scheme());
}

// Unlike parse_public_web_url_text, this admits schemes other than http and https, as long as they
// are short enough and not reserved.
std::optional<url::Url> parse_bounded_url(std::string_view text) {
  if (text.size() > kMaxUrlBytes) return std::nullopt;
  auto url = url::parse(text);
  if (!url) return std::nullopt;
  if (url->scheme().size() > kMaxCustomSchemeBytes || is_reserved_scheme(url->scheme())) return std::nullopt;
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  return url;
}

bool is_local_document_url(std::string_view text) {
  if (text.size() > kMaxUrlBytes) return false;
  const auto url = url::parse(text);
  if (!url) return false;
  const auto scheme = url->scheme();
  if (scheme == "data" || scheme == "blob") return true;
  // Only the path is compared, so about:blank with a query or fragment still counts.
  return scheme == "about" && (url->path() == "blank" || url->path() == "srcdoc");
}

std::expected<std::string, SiteOriginError> site_origin_of_url(const url::Url& url) {
  using Kind = SiteOriginError::Kind;
  // The scheme test is what turns about:blank into NotWeb, since is_public_web_url accepts it.
  if (!is_web_scheme(url.scheme()) || !is_public_web_url(url)) return std::unexpected(SiteOriginError{Kind::NotWeb});
  if (url.has_opaque_origin()) return std::unexpected(SiteOriginError{Kind::Opaque});
  auto origin = url.origin();
  if (origin.empty() || origin.size() > kMaxSiteOriginBytes)
    return std::unexpected(SiteOriginError{Kind::TooLong, origin.size(), kMaxSiteOriginBytes});
  return origin;
}

std::optional<std::string> canonical_web_origin(std::string_view url_text) {
  if (url_text.size() > kMaxUrlBytes) return std::nullopt;
  const auto url = url::parse(url_text);
  if (!url || !is_web_scheme(url->scheme()) || url->has_opaque_origin()) return std::nullopt;
  return url->origin();
}

std::expected<std::string, SiteOriginError> parse_site_origin_text(std::string_view text) {
  using Kind = SiteOriginError::Kind;
  if (text.empty()) return std::unexpected(SiteOriginError{Kind::Empty});
  if (text.size() > kMaxSiteOriginBytes)
    return std::unexpected(SiteOriginError{Kind::TooLong, text.size(), kMaxSiteOriginBytes});
  const auto url = url::parse(text);
  if (!url) return std::unexpected(SiteOriginError{Kind::Unparsable});
  auto origin = site_origin_of_url(*url);
  if (!origin) return origin;
  if (*origin != text) return std::unexpected(SiteOriginError{Kind::NotCanonical});
  return origin;
}

std::optional<AddressText> AddressText::from(std::string_view raw) {
  const auto trimmed = utf8::trim_white_space(raw);
  // The limit applies after trimming, so surrounding white space never makes an address too long.
  if (trimmed.size() > kMaxUrlBytes) return std::nullopt;
  return AddressText(trimmed);
}

// The order of the steps matters. Parsed directly, "localhost:3000" would be a URL with the scheme
// "localhost", so bare hosts are recognized before the text is parsed as it stands.
AddressTarget interpret_address_text(AddressText text) {
  const std::string_view t = text.text();
  if (t.empty()) return nothing();
  // 1. A file path is never loaded nor searched.
  if (looks_like_file_path(t)) return nothing();
  // 2. A bare host is loaded over http.
  if (looks_like_bare_host(t)) {
    auto url = url::parse("http://" + std::string(t));
    if (url && is_public_web_url(*url)) return navigate(std::move(*url));
    return nothing();
  }
  // 3. Text without a scheme that is no URL is searched, unless it embeds a URL that must not reach a search engine.
  auto url = url::parse(t);
  // Text with a scheme prefix that does not parse, a mistyped URL, skips this branch and ends as
  // nothing; it is not sent to the search engine.
  if (!has_scheme_prefix(t) && !url) {
    if (!is_searchable(t)) return nothing();
    auto search = duckduckgo_search_url(t);
    if (!search) return nothing();
    return {AddressTarget::Kind::Search, std::move(search)};
  }
  // 4. Anything else is loaded when it is public web or an extension page.
  if (url && is_public_web_or_extension_url(*url)) return navigate(std::move(*url));
  return nothing();
}

AddressTarget interpret_address_text(std::string_view trimmed) {
  const auto text = AddressText::from(trimmed);
  return text ? interpret_address_text(*text) : nothing();
}

std::optional<url::Url> navigation_url_from_text(AddressText text) {
  // An empty address opens a blank page here, whereas interpret_address_text takes it as nothing.
  if (text.empty()) return about_blank();
  auto target = interpret_address_text(text);
  if (target.kind == AddressTarget::Kind::Nothing) return std::nullopt;
  // Navigate and Search targets both carry a URL, so a search comes back as the address of its
  // results page.
  return std::move(target.url);
}

std::optional<url::Url> navigation_url_from_text(std::string_view text) {
  const auto address = AddressText::from(text);
  return address ? navigation_url_from_text(*address) : std::nullopt;
}

bool address_text_is_search(std::string_view text) {
  const auto address = AddressText::from(text);
  return address && interpret_address_text(*address).kind == AddressTarget::Kind::Search;
}

std::optional<url::Url> upgrade_to_https_url(const url::Url& url) {
  // A port reported here is not the default one, and a server there is unlikely to speak https on
  // the same port.
  if (url.scheme() != "http" || url.port() || !url.username().empty()) return std::nullopt;
  // IP addresses and single names such as localhost stay on http.
  if (url.host_kind() != url::HostKind::Domain || url.host().find('.') == std::string_view::npos) return std::nullopt;
  if (is_valid_certificate_exception_host(url.host())) return std::nullopt;
  auto upgraded = url.with_scheme("https");
  if (!upgraded || upgraded->href().size() > kMaxUrlBytes) return std::nullopt;
  return upgraded;
}

std::optional<url::Url> parse_setting_url_text(std::string_view text) {
  const auto address = AddressText::from(text);
  if (!address) return std::nullopt;
  auto target = interpret_address_text(*address);
  // The kind is tested first because only then is the URL sure to be set. Searches, extension
  // pages and about:blank are no valid settings.
  if (target.kind != AddressTarget::Kind::Navigate || !is_web_scheme(target.url->scheme()) ||
      !is_public_web_url(*target.url))
    return std::nullopt;
  // Without a typed scheme, https is preferred where the host allows it.
  if (looks_like_bare_host(address->text())) {
    if (auto upgraded = upgrade_to_https_url(*target.url)) return upgraded;
  }
  return std::move(target.url);
}

std::optional<url::Url> duckduckgo_search_url(std::string_view text) {
  std::string href = "https://";
  href += kDuckDuckGoSearchHost;
  href += "/?q=";
  // Encoding keeps "&" and "#" in the text from ending the query: "a & b" becomes "a+%26+b".
  href += url::form_urlencode(text);
  auto url = url::parse(href);
  // Encoding can triple the length of the text, so the finished URL is checked against the size
  // limit again.
  if (!url || !is_public_web_url(*url)) return std::nullopt;
  return url;
}

std::optional<url::Url> query_search_url(std::string_view query) {
  const auto text = AddressText::from(query);
  return text ? query_search_url(*text) : std::nullopt;
}

// Always aims at a search, so a public URL is sent as the words to look for instead of being
// loaded. File paths, other URLs and text that embeds a non-public URL give nothing and never
// reach the search engine.
std::optional<url::Url> query_search_url(AddressText query) {
  const auto trimmed = query.text();
  if (trimmed.empty() || looks_like_file_path(trimmed)) return std::nullopt;
  const auto url = url::parse(trimmed);
  if (!has_scheme_prefix(trimmed) && !url) {
    if (!is_searchable(trimmed)) return std::nullopt;
    return duckduckgo_search_url(trimmed);
  }
  if (url && is_public_web_url(*url)) return duckduckgo_search_url(trimmed);
  return std::nullopt;
}

}  // namespace nomvel::core
