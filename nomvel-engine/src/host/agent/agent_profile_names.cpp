/*
 * Derives a profile name from a URL's site and recognises the accepted name shapes. A site is the
 * scheme, the effective port and the registrable domain, hashed with SHA-256 and written as base64
 * text, so subdomains share a name while http and https do not. The checker accepts a site name
 * only if its digest part decodes and encodes back to the same text.
 */
#include "nomvel/engine/agent_profile_names.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {
namespace {

// A digest of 32 bytes is 256 bits; at 6 bits a character that takes 42.67, so 43 characters
// without padding.
constexpr std::size_t kSiteDigestTextLength = 43;
constexpr int kSiteDigestVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

std::string site_digest_text(const core::work::Sha256Digest& digest) {
  // The extra char holds the terminating zero that libsodium writes; the returned string leaves it
  // out.
  std::array<char, kSiteDigestTextLength + 1> text{};
  sodium_bin2base64(text.data(), text.size(), digest.data(), digest.size(), kSiteDigestVariant);
  return std::string(text.data(), kSiteDigestTextLength);
}

bool is_site_digest_text(std::string_view text) {
  if (text.size() != kSiteDigestTextLength) return false;
  core::work::Sha256Digest digest{};
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(digest.data(), digest.size(), text.data(), text.size(), nullptr, &length, &end,
                        kSiteDigestVariant) != 0 ||
      length != digest.size() || end != text.data() + text.size()) {
    return false;
  }
  // Pins one accepted spelling per digest, however the decoder treats the two spare bits of the
  // last character.
  return site_digest_text(digest) == text;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

bool is_agent_profile_name(std::string_view name) {
  if (name.size() > kAgentProfileNameLimit ||
      !std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return false;
  }
  // The total length fixes each split: 53 is a prefix of 10 plus 43 digest characters, 37 is 5
  // plus 32 hex digits, and 32 is 6 plus 26 characters of id.
  if (name.size() == 53 && name.starts_with(kWorkSiteProfilePrefix)) {
    return is_site_digest_text(name.substr(kWorkSiteProfilePrefix.size()));
  }
  if (name.size() == 37 && name.starts_with(kWorkProfilePrefix)) return is_lower_hex(name.substr(5));
  if (name.size() == 32 && name.starts_with(kAgentProfilePrefix)) return core::is_canonical_id_text(name.substr(6));
  return false;
}

std::optional<std::string> work_site_profile_name(std::string_view url_text) {
  const auto url = url::parse(url_text);
  if (!url) return std::nullopt;
  // An explicit port wins over the scheme's default, so https with :443 and https with no port
  // give one name. A scheme with neither gives none.
  const auto port = url->port() ? url->port() : default_port(url->scheme());
  const auto domain = core::registrable_domain_of_url(url->href());
  if (!port || !domain) return std::nullopt;
  const std::string site = std::string(url->scheme()) + ":" + std::to_string(*port) + ":" + *domain;
  return std::string(kWorkSiteProfilePrefix) + site_digest_text(core::work::sha256_digest(site));
}

}  // namespace nomvel::engine
