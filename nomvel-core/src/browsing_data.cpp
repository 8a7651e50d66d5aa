/*
 * Checks host texts and domain membership, and converts between hosts, origins and web URLs. URL
 * texts pass through one parser wrapper that accepts only http and https. Two of the conversions
 * then compare the parser's own serialization with the input, so a text is accepted only in the
 * spelling the parser would write. No state is kept, and a refusal is false or an empty optional.
 */
#include "nomvel/core/browsing_data.hpp"

#include <algorithm>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core {
namespace {

std::string_view strip_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

std::optional<url::Url> parse_web_url(std::string_view text) {
  auto url = url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  return url;
}

}  // namespace

bool is_valid_host_text(std::string_view host) {
  if (host.empty() || host.size() > kMaxBrowsingDataHostBytes) return false;
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return false;
  }
  // Bracketed text is settled here by the IPv6 parser alone, because brackets and colons would
  // fail the character test below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return url::parse_ipv6(host.substr(1, host.size() - 2)).has_value();
  }
  if (host.front() == '.' || host.front() == '-' || host.back() == '.' || host.back() == '-') return false;
  return host.find("..") == std::string_view::npos && std::all_of(host.begin(), host.end(), is_host_char);
}

bool host_within_domain(std::string_view host, std::string_view domain) {
  host = strip_dots(host);
  domain = strip_dots(domain);
  if (domain.empty()) return false;
  if (utf8::ascii_iequals(host, domain)) return true;
  // The extra 2 stands for a dot and at least one character before it. For domain "a.com",
  // "x.a.com" has 7 bytes and a dot at index 1, so it matches; "xxa.com" has an "x" there and does
  // not. The size test comes first because the index subtraction would wrap for a shorter host.
  return host.size() >= domain.size() + 2 && host[host.size() - domain.size() - 1] == '.' &&
         utf8::ascii_iequals(host.substr(host.size() - domain.size()), domain);
}

std::optional<std::string> origin_if_within_domain(std::string_view url_text, std::string_view domain) {
  const auto url = parse_web_url(url_text);
  if (!url || !host_within_domain(url->host(), domain)) return std::nullopt;
  return url->origin();
}

std::optional<std::string> origin_host_of_url_text(std::string_view text) {
  if (text.size() > kMaxOriginTextBytes) return std::nullopt;
  const auto url = parse_web_url(text);
  if (!url || url->origin() != text) return std::nullopt;
  return std::string(url->host());
}

std::optional<std::string> https_url_for_host(std::string_view host) {
  std::string text = "https://";
  text += host;
  text += '/';
  // The limit applies to the whole URL, so the 9 bytes added around the host count too.
  if (text.size() > kMaxHostUrlBytes) return std::nullopt;
  const auto url = parse_web_url(text);
  if (!url || url->href() != text) return std::nullopt;
  // A text that names a path or credentials beside the host ("a.com/x", "user@a.com") also serializes back to
  // itself, but the URL would then not be the host's own.
  if (url->path() != "/" || !url->username().empty() || !url->password().empty()) return std::nullopt;
  return text;
}

}  // namespace nomvel::core
