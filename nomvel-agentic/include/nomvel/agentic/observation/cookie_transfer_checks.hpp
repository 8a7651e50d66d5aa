#pragma once
// The checks that guard an agent's cookie transfers before the engine touches a cookie store: the site root of a
// page address, the origins a transfer covers, the numeric limits of a request, the set of requests still pending
// and whether a terminal result fits the request it ends. Each answers its input in accepted form or a refusal
// byte the caller reports.

#include <cstdint>
#include <expected>
#include <map>
#include <string_view>
#include <vector>

#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::uint8_t kCookieOriginsEmpty = 0;
inline constexpr std::uint8_t kCookieOriginsTooMany = 1;
inline constexpr std::uint8_t kCookieOriginsRepeated = 2;
inline constexpr std::uint8_t kCookieNotSiteRoot = 3;
inline constexpr std::uint8_t kCookieLimitExceeded = 11;
inline constexpr std::uint8_t kCookieMismatch = 12;
inline constexpr std::uint8_t kCookiePendingTooMany = 15;
inline constexpr std::uint8_t kCookiePendingInconsistent = 20;

inline constexpr std::size_t kMaxCookieOrigins = 8;
inline constexpr std::uint32_t kMaxCookieTransferBytes = 524'288;
inline constexpr std::uint16_t kMaxCookieCountA = 256;
inline constexpr std::uint16_t kMaxCookieCountB = 256;
inline constexpr std::uint8_t kMaxCookieCountE = 8;
inline constexpr std::size_t kMaxPendingCookieTransfers = 2;

// The engine's transfer fixes what the counts stand for; here only their bounds and orderings matter.
struct CookieTransferLimits {
  std::uint32_t byte_budget = 0;
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  std::uint16_t c = 0;
  std::uint16_t d = 0;
  std::uint8_t e = 0;
  friend bool operator==(const CookieTransferLimits&, const CookieTransferLimits&) = default;
};

struct CookieTransferRequest {
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  std::uint64_t key = 0;  // the key it is stored under among the pending requests
  std::vector<url::Url> origins;
  std::uint8_t level = 0;
};

inline constexpr std::uint8_t kCookieResultCompleted = 0;
inline constexpr std::uint8_t kCookieResultRefused = 1;

struct CookieTransferResult {
  std::uint8_t kind = kCookieResultCompleted;  // 2 and above: the other terminal kinds
  std::uint16_t r1 = 0;
  std::uint16_t r2 = 0;
  std::uint16_t r3 = 0;
  std::uint16_t r4 = 0;
  std::uint8_t level = 0;
};

struct AdmittedCookieTransfer {
  CookieTransferRequest request;
  CookieTransferResult result;
};

// An http or https address with a host, no user name or password, that is on the public web; with its path set to
// "/" and its query and fragment removed. Else 3.
std::expected<url::Url, std::uint8_t> site_root_url(std::string_view text);
std::expected<std::vector<url::Url>, std::uint8_t> check_origin_list(std::vector<url::Url> urls);
std::expected<CookieTransferLimits, std::uint8_t> check_cookie_transfer_limits(const CookieTransferLimits& limits);
// The requests in key order.
std::expected<std::vector<CookieTransferRequest>, std::uint8_t> check_pending_cookie_transfers(
    const std::map<std::uint64_t, CookieTransferRequest>& pending);
// On a misfit (12) the request's origin list is released with it.
std::expected<AdmittedCookieTransfer, std::uint8_t> admit_cookie_transfer_result(CookieTransferRequest request,
                                                                                 const CookieTransferResult& result);

}  // namespace nomvel::agentic::observation
