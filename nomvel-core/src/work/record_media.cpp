/*
 * Checks recorded image references, source origins, local endpoints and host names, and decides
 * whether a host is on a domain list. The checks keep no state: the current time and the holder of
 * an image are passed in by the caller. URL checks work on the parsed form, while the plain host
 * check reads the characters directly.
 */
#include "nomvel/core/work/record_media.hpp"

#include <algorithm>

#include "nomvel/core/hosts.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core::work {

namespace {
// A SHA-256 written the one way the store writes it, so that equal digests are equal texts.
bool is_sha256_text(std::string_view text) { return is_fixed_lower_hex(text, kSha256HexDigits); }

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The result is a view into the caller's text: "example.com.." gives "example.com", and a host
// made only of dots gives an empty view.
std::string_view without_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

WorkCheck record_media_ref_is_valid(const WorkRecordMediaRefV1& ref) {
  if (!is_sha256_text(ref.source) || !is_sha256_text(ref.digest)) return kInvalid;
  // Both bounds are inclusive, so a width of 1 and a width of kRecordMediaMaxWidth are accepted
  // and zero is refused.
  if (ref.width < 1 || ref.width > kRecordMediaMaxWidth) return kInvalid;
  if (ref.height < 1 || ref.height > kRecordMediaMaxHeight) return kInvalid;
  return kAccepted;
}

WorkCheck record_media_served_through(const WorkRecordMediaRefV1& ref, const WorkRecordMediaHolder& holder) {
  NOMVEL_WORK_CHECK(record_media_ref_is_valid(ref));
  // A difference in profile, work or execution gives the same kNotFound, so the answer does not
  // reveal which of them failed to match.
  if (ref.profile != holder.profile || ref.work != holder.work || ref.execution != holder.execution) return kNotFound;
  return kAccepted;
}

WorkCheck is_valid_source_url_text(std::string_view text) {
  constexpr std::size_t kMaxBytes = 512;
  constexpr std::size_t kMaxHostBytes = 253;
  if (text.empty() || text.size() > kMaxBytes) return kInvalid;
  const auto parsed = url::parse(text);
  if (!parsed || !is_http_scheme(parsed->scheme()) || !parsed->has_host() || parsed->host().empty()) return kInvalid;
  // Sign-in details are refused outright, and the host has its own limit below the 512 bytes
  // allowed for the whole text.
  if (!parsed->username().empty() || !parsed->password().empty() || parsed->host().size() > kMaxHostBytes) {
    return kInvalid;
  }
  if (parsed->query() || parsed->fragment()) return kInvalid;
  // Comparing with the origin's own serialization refuses every spelling but the canonical one: a path (even "/"),
  // a default port, upper case and Unicode hosts all serialize differently.
  if (parsed->origin() != text) return kInvalid;
  return kAccepted;
}

bool is_local_endpoint_url_text(std::string_view text) {
  // The fixed name by which processes in a container reach the machine that runs it.
  constexpr std::string_view kContainerHostAlias = "host.docker.internal";
  constexpr std::size_t kMinLocalNameBytes = 6;
  const auto parsed = url::parse(text);
  if (!parsed || !is_http_scheme(parsed->scheme())) return false;
  switch (parsed->host_kind()) {
    case url::HostKind::Ipv4:
    case url::HostKind::Ipv6:
      // When the address check gives no answer, the endpoint counts as not local.
      return is_private_ip_address(parsed->host()).value_or(false);
    case url::HostKind::Domain: {
      const std::string_view host = without_trailing_dots(parsed->host());
      // The suffixes include the full stop, so "app.localhost" matches while "mylocalhost" does
      // not. Trailing dots are already gone, so "localhost." matches as well.
      return host == "localhost" || host == kContainerHostAlias || host.ends_with(".localhost") ||
             (host.size() >= kMinLocalNameBytes && host.ends_with(".local"));
    }
    default:
      return false;
  }
}

WorkCheck is_plain_lowercase_host(std::string_view text) {
  constexpr std::size_t kMaxBytes = 253;
  if (text.empty() || text.size() > kMaxBytes) return kInvalid;
  const bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!allowed) return kInvalid;
  // The empty text was refused above, so front and back are defined here.
  for (const char end : {text.front(), text.back()}) {
    if (end == '-' || end == '.') return kInvalid;
  }
  // A label never begins or ends with a hyphen, so a full stop is never next to one.
  if (text.find("-.") != std::string_view::npos || text.find(".-") != std::string_view::npos) return kInvalid;
  return kAccepted;
}

bool host_in_domain_list(const WorkDomainList& lists, std::string_view host, std::uint64_t now_ms) {
  // The host is copied because it is lowered in place. Only the host is normalized; the domains in
  // the lists are passed on as they stand.
  std::string normal(without_trailing_dots(host));
  std::transform(normal.begin(), normal.end(), normal.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const bool listed = std::any_of(lists.domains.begin(), lists.domains.end(),
                                  [&](const std::string& domain) { return host_matches_domain(domain, normal); });
  if (!listed) return false;
  // An exception lifts the listing only before its end time: with until_ms at 1000 it applies at
  // 999 and has lapsed at 1000.
  return std::none_of(lists.exceptions.begin(), lists.exceptions.end(), [&](const WorkDomainException& e) {
    return e.until_ms > now_ms && host_matches_domain(e.domain, normal);
  });
}

// Keeps only whether the check succeeded and drops the reason for a refusal.
bool is_valid_work_url_text(std::string_view text) { return check_work_url_text(text).has_value(); }

}  // namespace nomvel::core::work
