#include "nomvel/core/registrable_domain.hpp"

#include <libpsl.h>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core {

namespace {

// The registrable domain of a lower-cased domain host by the built-in public-suffix list; nothing when the list
// gives none (the host is a public suffix itself) or the list is missing.
std::optional<std::string> psl_registrable_domain_of(const std::string& host) {
  const psl_ctx_t* list = psl_builtin();
  if (!list) return std::nullopt;
  const char* site = psl_registrable_domain(list, host.c_str());
  if (!site) return std::nullopt;
  return utf8::ascii_lower(site);
}

constexpr std::size_t kSiteHostMaxBytes = 253;

}  // namespace

std::optional<std::string> registrable_domain_of_url(std::string_view url) {
  const auto parsed = url::parse(url);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  // The parser has already lower-cased and punycode-encoded a domain; an address is no domain at all.
  if (parsed->host_kind() != url::HostKind::Domain) return std::nullopt;
  std::string host(parsed->host());
  if (!host.empty() && host.back() == '.') host.pop_back();
  return psl_registrable_domain_of(host);
}

std::optional<ListedSuffix> listed_public_suffix(std::string_view domain) {
  const psl_ctx_t* list = psl_builtin();
  if (!list || domain.empty()) return std::nullopt;
  // The list is asked about whole texts, so it sees one NUL-terminated copy from which each shorter candidate is a
  // tail; the first candidate from the left that the list names is the longest suffix.
  const std::string text(domain);
  for (std::size_t start = 0; start < text.size();) {
    const char* candidate = text.c_str() + start;
    if (psl_is_public_suffix2(list, candidate, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE)) {
      return ListedSuffix{start, psl_is_public_suffix2(list, candidate, PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) != 0};
    }
    const std::size_t dot = text.find('.', start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return std::nullopt;
}

std::optional<std::string> site_host_of_url(std::string_view url) {
  const auto parsed = url::parse(url);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  std::string host = utf8::ascii_lower(parsed->host());
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  std::string site = host;
  if (parsed->host_kind() == url::HostKind::Domain) {
    if (auto registrable = psl_registrable_domain_of(host)) site = std::move(*registrable);
  }
  if (site.empty() || site.size() > kSiteHostMaxBytes) return std::nullopt;
  return site;
}

std::optional<std::string> registrable_site_of_url(std::string_view url) {
  if (!is_public_web_url_text(url)) return std::nullopt;
  return site_host_of_url(url);
}

}  // namespace nomvel::core
