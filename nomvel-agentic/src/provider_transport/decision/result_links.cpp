#include "nomvel/agentic/provider_transport/decision/result_links.hpp"

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "nomvel/core/hosts.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace result_links {

constexpr std::array<std::string_view, 12> kAdLabels = {
    "ad",      "ads",     "sponsored", "sponsored result", "sponsored results", "promoted",
    "anzeige", "annonce", "publicité", "anuncio",          "patrocinado",       "gesponsert"};

constexpr std::array<std::string_view, 2> kUrlPathNames = {"q", "url"};
constexpr std::array<std::string_view, 1> kBingClickNames = {"u"};
constexpr std::array<std::string_view, 1> kDuckDuckGoNames = {"uddg"};
constexpr std::array<std::string_view, 4> kOtherPathNames = {"url", "u", "dest", "target"};

// The host as it is compared: no trailing dots, ASCII lower case, one leading "www." less.
std::string comparable_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) c = core::utf8::ascii_lower(c);
  if (out.starts_with("www.")) out.erase(0, 4);
  return out;
}

bool fits_first_engine_pattern(std::string_view host) {
  if (!host.starts_with(kFirstEngineCompany) || host.size() <= kFirstEngineCompany.size() ||
      host[kFirstEngineCompany.size()] != '.') {
    return false;
  }
  std::string_view rest = host.substr(kFirstEngineCompany.size() + 1);
  while (true) {
    const std::size_t dot = rest.find('.');
    if (rest.substr(0, dot).size() >= 4) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

bool engine_side(const SearchEngineContext& engine, std::string_view host) {
  const auto any = [&](std::span<const std::string_view> hosts) {
    return std::ranges::any_of(hosts, [&](std::string_view h) { return core::host_matches_domain(h, host); });
  };
  if (any(kAdvertisingHosts)) return true;
  switch (engine.kind) {
    case 0:
      return fits_first_engine_pattern(host) || core::host_matches_domain(kFirstEngineImageHost, host);
    case 1:
      return any(kDuckDuckGoHosts);
    case 2:
      return any(kBingHosts);
    case 3:
      return core::host_matches_domain(kBraveSearchHost, host);
    case 4: {
      if (!engine.host) return false;
      const std::string own = comparable_host(*engine.host);
      return !own.empty() && core::host_matches_domain(own, host);
    }
    default:
      return false;
  }
}

// The target of a "/ck/a" link's "u": "a1", then the address in URL-safe Base64, its padding ignored.
std::optional<std::string> bing_click_target(std::string_view value) {
  if (!value.starts_with("a1")) return std::nullopt;
  std::string_view encoded = value.substr(2);
  while (encoded.ends_with('=')) encoded.remove_suffix(1);
  std::string decoded(encoded.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                        encoded.size(), nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != encoded.data() + encoded.size()) {
    return std::nullopt;
  }
  decoded.resize(length);
  return decoded;
}

// The target an engine link carries, as text; nothing for an advertisement or a link that carries none.
std::optional<std::string> redirect_target(const url::Url& address) {
  const std::string_view path = address.path();
  if (path == "/url") return query_parameter_value(address, kUrlPathNames);
  if (path == "/ck/a") {
    const auto value = query_parameter_value(address, kBingClickNames);
    return value ? bing_click_target(*value) : std::nullopt;
  }
  if (path.starts_with("/l")) return query_parameter_value(address, kDuckDuckGoNames);
  if (path.size() < 2 || path.contains("aclk") || path.contains("y.js")) return std::nullopt;
  return query_parameter_value(address, kOtherPathNames);
}

}  // namespace result_links

std::optional<std::string> query_parameter_value(const url::Url& address, std::span<const std::string_view> names) {
  const auto query = address.query();
  if (!query) return std::nullopt;
  for (url::FormPair& pair : url::parse_form_urlencoded(*query)) {
    if (std::ranges::find(names, pair.name) != names.end()) return std::move(pair.value);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_search_result_link(const SearchEngineContext& engine, const url::Url* address) {
  using namespace result_links;
  std::optional<url::Url> followed;
  for (std::size_t hop = 0; hop <= kMaxResultLinkHops; ++hop) {
    if (address == nullptr) return std::nullopt;
    if (address->scheme() != "https" && address->scheme() != "http") return std::nullopt;
    const std::string host = comparable_host(address->host());
    if (!engine_side(engine, host)) {
      const std::string_view target = address->href_without_fragment();
      if (target.size() > kMaxResultLinkBytes || !address->username().empty() || !address->password().empty()) {
        return std::nullopt;
      }
      return std::string(target);
    }
    const auto target = redirect_target(*address);
    if (!target) return std::nullopt;
    followed = url::parse(*target);
    address = followed ? &*followed : nullptr;
  }
  return std::nullopt;
}

bool is_ad_label(std::string_view text) {
  using result_links::kAdLabels;
  // Collapsed and lower-cased first, so the trim below sees single spaces only inside the label.
  std::string collapsed;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    std::size_t next = at;
    const auto c = core::utf8::next(text, next);
    at = c ? next : at + 1;
    if (!c) {
      collapsed.append(text.substr(start, 1));
    } else if (core::utf8::is_white_space(*c)) {
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
    } else {
      collapsed.append(text.substr(start, at - start));
    }
  }
  const std::string lower = core::utf8::to_lower_full(collapsed);
  // The label without what is no letter or digit at its ends.
  const auto size = static_cast<std::int32_t>(lower.size());
  std::int32_t begin = 0;
  std::int32_t end = size;
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(lower.data(), next, size, c);
    if (c >= 0 && u_isalnum(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(lower.data(), 0, previous, c);
    if (c >= 0 && u_isalnum(c)) break;
    end = previous;
  }
  const std::string_view label(lower.data() + begin, static_cast<std::size_t>(end - begin));
  return std::ranges::find(kAdLabels, label) != kAdLabels.end();
}

}  // namespace nomvel::agentic::provider_transport
