#include "nomvel/engine/agent_site.hpp"

#include <algorithm>

#include "nomvel/core/downloads.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace agent_site {

WebsiteDataId bytes_of(core::Ulid id) {
  WebsiteDataId out{};
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id.hi >> (56 - 8 * i));
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(id.lo >> (56 - 8 * i));
  }
  return out;
}

// The page URL with its host replaced by `domain`, when the URL rules take the result with that very host.
std::optional<std::string> with_host(const url::Url& page, std::string_view domain) {
  const auto host_at = static_cast<std::size_t>(page.host().data() - page.href().data());
  const std::string text = std::string(page.href().substr(0, host_at)) + std::string(domain) +
                           std::string(page.href().substr(host_at + page.host().size()));
  const auto parsed = url::parse(text);
  if (!parsed || parsed->host() != domain) return std::nullopt;
  return std::string(parsed->href());
}

std::optional<std::uint16_t> effective_port(const url::Url& url) {
  if (const auto port = url.port()) return port;
  return core::default_port(url.scheme());
}

}  // namespace agent_site

std::optional<NavigationScope> agent_site_scope(std::string_view page_url, std::optional<std::string_view> start_url,
                                                SitePatternRules& rules) {
  using namespace agent_site;
  const auto page = url::parse(page_url);
  const auto domain = core::registrable_domain_of_url(page_url);
  if (!page || !domain) return std::nullopt;
  std::vector<std::string> urls{std::string(page->href())};
  if (auto site = with_host(*page, *domain)) urls.push_back(std::move(*site));
  if (start_url) {
    const auto start = url::parse(*start_url);
    if (start && core::is_public_web_url(*start) && core::registrable_domain_of_url(start->href()) == domain &&
        start->scheme() == page->scheme() && effective_port(*start) == effective_port(*page)) {
      urls.emplace_back(start->href());
    }
  }
  std::vector<std::string> patterns;
  for (const auto& url : urls) {
    auto pattern = rules.site_pattern_of_url(url);
    if (!pattern) return std::nullopt;
    if (std::find(patterns.begin(), patterns.end(), *pattern) == patterns.end())
      patterns.push_back(std::move(*pattern));
  }
  return rules.pattern_scope(std::move(patterns));
}

WebsiteDataId finish_website_data_identity(WebsiteDataId id, core::Ulid owner) {
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x80);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  if (id == agent_site::bytes_of(owner)) id[15] ^= 0x01;
  return id;
}

WebsiteDataId website_data_identity(core::Ulid owner) {
  const auto owner_bytes = agent_site::bytes_of(owner);
  std::string message(kWebsiteDataTag);
  message.append(reinterpret_cast<const char*>(owner_bytes.data()), owner_bytes.size());
  const auto digest = core::work::sha256_digest(message);
  WebsiteDataId head{};
  std::copy_n(digest.begin(), head.size(), head.begin());
  return finish_website_data_identity(head, owner);
}

}  // namespace nomvel::engine
