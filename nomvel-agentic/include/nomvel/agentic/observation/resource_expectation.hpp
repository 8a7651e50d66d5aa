#pragma once
// Whether the page a Work resource landed on is the one it was opened for: the expectation the engine's stage keeps
// while its navigation runs, the navigation outcome recorded against it under the rule stored beside the expected
// address, and the pairing of the resource's pending record with a page's address, either one the page already
// accepted or one that passes the address check here.

#include <cstdint>
#include <expected>
#include <optional>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/observation/url_rules.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {

// The outcome kind while nothing was recorded, and of a landing on an address that does not match.
inline constexpr std::uint8_t kNavigationNotRecorded = 10;
inline constexpr std::uint8_t kNavigationElsewhere = 6;

// The owner's record of a resource waiting for its page; only the page identity is read here.
struct PendingResourceRecord {
  PageContextKey identity{};
  std::uint64_t resource = 0;
  friend bool operator==(const PendingResourceRecord&, const PendingResourceRecord&) = default;
};

// The engine's fields of a navigation outcome beside its kind, carried and never read here.
struct NavigationOutcomeDetails {
  std::uint32_t status = 0;
  std::uint32_t detail = 0;
  friend bool operator==(const NavigationOutcomeDetails&, const NavigationOutcomeDetails&) = default;
};

struct NavigationOutcome {
  std::optional<url::Url> address;
  std::uint8_t kind = 0;
  NavigationOutcomeDetails details{};
};

struct PendingResourceRequest {
  PendingResourceRecord record;
  url::Url expected;
  UrlRule rule = 0;
};

struct ResourceExpectation {
  PendingResourceRecord record;
  std::optional<url::Url> observed;
  std::uint8_t kind = kNavigationNotRecorded;
  NavigationOutcomeDetails details{};
  url::Url expected;
  UrlRule rule = 0;
};

// The page as its owner keeps it.
struct ResourcePageRecord {
  url::Url address;
  bool accepted = false;  // the address was already accepted for the page
  UrlRule rule = 0;
  PageContextKey identity{};
};

struct CheckedPageAddress {
  url::Url address;
  UrlRule rule = 0;
  PageContextKey identity{};
};

inline constexpr std::uint8_t kPageAddressAlreadyAccepted = 1;
inline constexpr std::uint8_t kPageAddressBreaksRule = 4;

struct PairedResourcePage {
  PendingResourceRecord record;
  CheckedPageAddress address;
};

ResourceExpectation expect_resource_navigation(PendingResourceRequest request);
// A landing that matches the expected address under the rule is observed with its kind; one that does not is
// dropped as kind 6; one without an address keeps its kind. What was observed before is always replaced or cleared.
ResourceExpectation record_navigation_outcome(ResourceExpectation expectation, NavigationOutcome outcome);
// An address record for a page whose address is not yet accepted, that meets the page's rule and whose rule is not
// 1 (4 otherwise).
std::expected<CheckedPageAddress, std::uint8_t> checked_page_address(const ResourcePageRecord& page);
// Both hand the pending record back when nothing is paired.
std::expected<PairedResourcePage, PendingResourceRecord> pair_with_accepted_address(PendingResourceRecord record,
                                                                                    const ResourcePageRecord& page);
std::expected<PairedResourcePage, PendingResourceRecord> pair_with_checked_address(PendingResourceRecord record,
                                                                                   const ResourcePageRecord& page);

}  // namespace nomvel::agentic::observation
