/*
 * Tracks what a resource navigation was expected to reach and what it did reach, and pairs pending
 * records with page addresses. An expectation starts unrecorded and is filled in by
 * record_navigation_outcome. The pair functions give the pending record back as the error when the
 * page does not fit, so the caller still has it.
 */
#include "nomvel/agentic/observation/resource_expectation.hpp"

#include <utility>

namespace nomvel::agentic::observation {

namespace {
// Rule 1 names a page whose address is never taken as checked on its own.
constexpr UrlRule kResourceRuleNeverChecked = 1;
}  // namespace

ResourceExpectation expect_resource_navigation(PendingResourceRequest request) {
  return ResourceExpectation{.record = std::move(request.record),
                             .observed = std::nullopt,
                             .kind = kNavigationNotRecorded,
                             .details = {},
                             .expected = std::move(request.expected),
                             .rule = request.rule};
}

ResourceExpectation record_navigation_outcome(ResourceExpectation expectation, NavigationOutcome outcome) {
  expectation.observed.reset();
  // An outcome without an address skips this test and keeps its own kind and details. With an
  // address that breaks the rule, both are dropped and observed stays empty.
  if (outcome.address && !urls_match_by_rule(expectation.rule, expectation.expected, *outcome.address)) {
    expectation.kind = kNavigationElsewhere;
    expectation.details = {};
    return expectation;
  }
  expectation.observed = std::move(outcome.address);
  expectation.kind = outcome.kind;
  expectation.details = outcome.details;
  return expectation;
}

std::expected<CheckedPageAddress, std::uint8_t> checked_page_address(const ResourcePageRecord& page) {
  // Accepted pages are turned away here; pair_with_accepted_address takes those without testing
  // the rule.
  if (page.accepted) return std::unexpected(kPageAddressAlreadyAccepted);
  if (page.rule == kResourceRuleNeverChecked || !url_meets_scheme_rule(page.rule, page.address)) {
    return std::unexpected(kPageAddressBreaksRule);
  }
  return CheckedPageAddress{page.address, page.rule, page.identity};
}

std::expected<PairedResourcePage, PendingResourceRecord> pair_with_accepted_address(PendingResourceRecord record,
                                                                                    const ResourcePageRecord& page) {
  if (!page.accepted || record.identity != page.identity) return std::unexpected(std::move(record));
  return PairedResourcePage{std::move(record), CheckedPageAddress{page.address, page.rule, page.identity}};
}

std::expected<PairedResourcePage, PendingResourceRecord> pair_with_checked_address(PendingResourceRecord record,
                                                                                   const ResourcePageRecord& page) {
  auto checked = checked_page_address(page);
  // The identity comparison is reached once the check succeeded, as checked holds no address
  // otherwise.
  if (!checked || checked->identity != record.identity) return std::unexpected(std::move(record));
  return PairedResourcePage{std::move(record), std::move(*checked)};
}

}  // namespace nomvel::agentic::observation
