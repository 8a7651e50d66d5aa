/*
 * Validates the parts of a cookie transfer: the site root, the origin list, the limits, the
 * pending requests and the final result. Each check hands back its input on success or a refusal
 * code, and none of them changes anything shared.
 */
#include "nomvel/agentic/observation/cookie_transfer_checks.hpp"

#include <algorithm>
#include <string>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

namespace {

// The listing repeats these checks, so both refuse alike however the map was filled.
std::uint8_t cookie_pending_refusal(const std::map<std::uint64_t, CookieTransferRequest>& pending) {
  if (pending.size() > kMaxPendingCookieTransfers) return kCookiePendingTooMany;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->second.key != it->first) return kCookiePendingInconsistent;
    // Map keys are unique by nature, but two keys could still hold the same pair of ids, so each
    // request is compared with all later ones.
    for (auto later = std::next(it); later != pending.end(); ++later) {
      if (later->second.first_id == it->second.first_id && later->second.second_id == it->second.second_id) {
        return kCookiePendingInconsistent;
      }
    }
  }
  // 0xFF stands for no refusal and must stay distinct from the refusal codes.
  return 0xFF;
}

}  // namespace

std::expected<url::Url, std::uint8_t> site_root_url(std::string_view text) {
  auto root = web_origin_root(text);
  if (!root) return std::unexpected(kCookieNotSiteRoot);
  return std::move(*root);
}

std::expected<std::vector<url::Url>, std::uint8_t> check_origin_list(std::vector<url::Url> urls) {
  if (urls.empty()) return std::unexpected(kCookieOriginsEmpty);
  if (urls.size() > kMaxCookieOrigins) return std::unexpected(kCookieOriginsTooMany);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // Origins are compared by their full serialized text, and one repeat refuses the whole list.
    for (std::size_t j = i + 1; j < urls.size(); ++j) {
      if (urls[i].href() == urls[j].href()) return std::unexpected(kCookieOriginsRepeated);
    }
  }
  return urls;
}

std::expected<CookieTransferLimits, std::uint8_t> check_cookie_transfer_limits(const CookieTransferLimits& limits) {
  if (limits.e > kMaxCookieCountE || limits.a > kMaxCookieCountA || limits.b > kMaxCookieCountB ||
      limits.byte_budget > kMaxCookieTransferBytes) {
    return std::unexpected(kCookieLimitExceeded);
  }
  // The counts must satisfy a ≥ b ≥ d and a ≥ c ≥ d, which also bounds c and d, as they have no
  // cap above. For a=10, b=6, c=8, d=5 passes and d=7 fails.
  if (limits.a < limits.b || limits.a < limits.c || limits.b < limits.d || limits.c < limits.d) {
    return std::unexpected(kCookieMismatch);
  }
  return limits;
}

std::expected<std::vector<CookieTransferRequest>, std::uint8_t> check_pending_cookie_transfers(
    const std::map<std::uint64_t, CookieTransferRequest>& pending) {
  if (const auto refusal = cookie_pending_refusal(pending); refusal != 0xFF) return std::unexpected(refusal);
  std::vector<CookieTransferRequest> listed;
  listed.reserve(pending.size());
  for (const auto& [key, request] : pending) listed.push_back(request);
  return listed;
}

std::expected<AdmittedCookieTransfer, std::uint8_t> admit_cookie_transfer_result(CookieTransferRequest request,
                                                                                 const CookieTransferResult& result) {
  bool fits = false;
  if (result.kind == kCookieResultRefused) {
    fits = true;
  } else if (result.kind == kCookieResultCompleted) {
    fits = result.level == request.level && result.r1 == result.r2 && result.r3 == result.r4;
  } else {
    // Any kind other than refused or completed lands here, where the level may be below the
    // requested one; a completed result must match it exactly.
    fits = result.r2 != 0 && request.level >= result.level;
  }
  if (!fits) return std::unexpected(kCookieMismatch);
  return AdmittedCookieTransfer{std::move(request), result};
}

}  // namespace nomvel::agentic::observation
