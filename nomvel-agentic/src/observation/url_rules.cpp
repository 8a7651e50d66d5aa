#include "nomvel/agentic/observation/url_rules.hpp"

#include <string>

#include "nomvel/agentic/agent_policy/same_site.hpp"
#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/core/registrable_domain.hpp"

namespace nomvel::agentic::observation {

namespace {

bool url_has_user_info(const url::Url& url) { return !url.username().empty() || !url.password().empty(); }

bool url_has_fragment(const url::Url& url) { return url.fragment().has_value(); }

// An https page that may be shown to a model as it is.
bool is_visible_https_address(const url::Url& url) {
  return url.scheme() == "https" && !url_has_fragment(url) && !url_has_user_info(url) && url_visible_to_model(url);
}

std::string_view text_before_query(std::string_view href) { return href.substr(0, href.find('?')); }

// The written port, else the scheme's default; none for a scheme without one ("data", "blob").
std::optional<std::uint16_t> effective_url_port(const url::Url& url) {
  if (auto port = url.port()) return port;
  return url::default_port(url.scheme());
}

// The registrable domain of a domain host by the suffixes the list names (an unlisted suffix gives none), a trailing
// dot dropped first; borrowed from `host`.
std::optional<std::string_view> listed_registrable_domain(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto suffix = core::listed_public_suffix(host);
  // A suffix at 0 is the host itself; at 1 nothing but a dot stands left of it.
  if (!suffix || suffix->start < 2) return std::nullopt;
  const std::size_t dot = host.rfind('.', suffix->start - 2);
  return host.substr(dot == std::string_view::npos ? 0 : dot + 1);
}

std::string_view host_without_trailing_dots(const url::Url& url) {
  std::string_view host = url.host();
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

int escape_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool url_meets_scheme_rule(UrlRule rule, const url::Url& url) {
  switch (rule) {
    case 0:
      return true;
    case 3:
    case 4:
    case 5:
      return is_visible_https_address(url);
    case 6:
      return is_secure_or_loopback_web_url(url) && !url_has_fragment(url) && url_visible_to_model(url);
    default:
      return url.scheme() == "https" && !url.query() && !url_has_fragment(url) && !url_has_user_info(url);
  }
}

bool urls_match_by_rule(UrlRule rule, const url::Url& first, const url::Url& second) {
  if (!url_meets_scheme_rule(rule, first)) return false;
  if (first.href() == second.href()) return true;
  switch (rule) {
    case 1:
    case 2: {
      const auto query = second.query();
      if (!query || query->empty() || url_has_fragment(second)) return false;
      const std::string_view b = second.href();
      return b.find('?') == first.href().size() && b.starts_with(first.href());
    }
    case 3:
    case 4:
      return url_meets_scheme_rule(rule, second) && text_before_query(first.href()) == text_before_query(second.href());
    case 5:
      return same_site_urls(first, second) && url_meets_scheme_rule(5, second);
    case 6:
      return same_site_urls(first, second);
    default:
      return false;
  }
}

bool is_secure_or_loopback_web_url(const url::Url& url) {
  if (url_has_user_info(url)) return false;
  if (url.scheme() == "https") return true;
  if (url.scheme() != "http") return false;
  if (url.host_kind() == url::HostKind::Ipv4) return url.host().starts_with("127.");
  return url.host_kind() == url::HostKind::Domain && host_without_trailing_dots(url) == "localhost";
}

bool same_registrable_domain(const url::Url& a, const url::Url& b) {
  if (a.scheme() != b.scheme() || effective_url_port(a) != effective_url_port(b)) return false;
  if (!a.has_host() || !b.has_host()) return a.has_host() == b.has_host();
  // Equal addresses match; different ones never do, whatever network they share.
  if (a.host_kind() == b.host_kind() && a.host() == b.host()) return true;
  if (a.host_kind() != url::HostKind::Domain || b.host_kind() != url::HostKind::Domain) return false;
  const auto first = listed_registrable_domain(a.host());
  const auto second = listed_registrable_domain(b.host());
  if (!first || !second) return false;
  if (*first == *second || agent_policy::same_site_hosts(*first, *second)) return true;
  return agent_policy::is_sign_in_pair(a.host(), *second) || agent_policy::is_sign_in_pair(b.host(), *first);
}

bool same_site_urls(const url::Url& a, const url::Url& b) {
  return is_secure_or_loopback_web_url(a) && is_secure_or_loopback_web_url(b) && same_registrable_domain(a, b);
}

bool path_escapes_are_safe(std::string_view path) {
  for (std::size_t pos = path.find('%'); pos != std::string_view::npos; pos = path.find('%', pos + 1)) {
    if (pos + 2 >= path.size()) return false;
    const int high = escape_hex_digit(path[pos + 1]);
    const int low = escape_hex_digit(path[pos + 2]);
    if (high < 0 || low < 0) return false;
    switch (static_cast<char>(high * 16 + low)) {
      case '\0':
      case '#':
      case '%':
      case '.':
      case '/':
      case '?':
      case '\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

void record_first_url(FirstUrlSlot& slot, const url::Url& url) {
  (void)slot.with([&](std::optional<url::Url>& first) {
    if (!first) first = url;
  });
}

std::optional<url::Url> read_first_url(FirstUrlSlot& slot) {
  return slot.with([](std::optional<url::Url>& first) { return first; }).value_or(std::nullopt);
}

}  // namespace nomvel::agentic::observation
