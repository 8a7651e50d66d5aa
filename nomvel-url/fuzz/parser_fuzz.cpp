// libFuzzer target over the URL parser: an address a page, a peer or a person typed, alone or against a base that is
// itself parsed from the input. What must hold: the parser ends in a URL or in its refusal, the same both times; a URL
// has its components inside its href and reparses to itself (its href is its one normalised form, so parsing what it
// writes gives the same URL, with or without the base); the host readers and the form reader end the same way. Never
// a crash, a sanitizer report or a hang.
//
// The first byte picks what is read: even, the rest is one address; odd, the rest is a base and an address split at
// the first NUL. The same bytes also go through the IPv6, domain and form readers.
//
//   bash scripts/fuzz 300 fuzz_url_parser

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/url/url.hpp"

namespace {

using nomvel::url::Url;

void check(bool holds) {
  if (!holds) std::abort();
}

bool inside(std::string_view part, std::string_view href) {
  return part.empty() || (part.data() >= href.data() && part.data() + part.size() <= href.data() + href.size());
}

void check_url(const Url& url) {
  const std::string_view href = url.href();
  check(!url.scheme().empty() && href.substr(0, url.scheme().size() + 1) == std::string(url.scheme()) + ":");
  check(inside(url.username(), href) && inside(url.password(), href) && inside(url.host(), href) &&
        inside(url.path(), href));
  if (const auto query = url.query()) check(inside(*query, href));
  if (const auto fragment = url.fragment()) check(inside(*fragment, href) && !url.href_without_fragment().empty());
  check(url.has_host() || url.host().empty());
  const auto again = nomvel::url::parse(href);
  check(again && *again == url && again->host_kind() == url.host_kind() && again->port() == url.port() &&
        again->has_opaque_path() == url.has_opaque_path());
  check(url.origin() == again->origin());
}

std::optional<Url> parse_twice(std::string_view input, const Url* base) {
  auto url = nomvel::url::parse(input, base);
  const auto again = nomvel::url::parse(input, base);
  check(url.has_value() == again.has_value() && (!url || *url == *again));
  if (url) check_url(*url);
  return url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) {
    const std::size_t cut = input.find('\0');
    const std::string_view base_text = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    const auto base = parse_twice(base_text, nullptr);
    const auto url = parse_twice(input, base ? &*base : nullptr);
    // What the base resolved reads to itself without it.
    if (url) check(nomvel::url::parse(url->href(), base ? &*base : nullptr) == url);
  } else {
    parse_twice(input, nullptr);
  }
  check(nomvel::url::parse_ipv6(input) == nomvel::url::parse_ipv6(input));
  const auto ascii = nomvel::url::domain_to_ascii(input);
  check(ascii == nomvel::url::domain_to_ascii(input));
  if (ascii) check(nomvel::url::domain_to_ascii(*ascii) == ascii);
  (void)nomvel::url::domain_to_unicode(input);
  check(nomvel::url::parse_form_urlencoded(input) == nomvel::url::parse_form_urlencoded(input));
  return 0;
}
