/*
 * Drives a real registry one step at a time, each helper building on the one before: opened issues
 * the open command, ready answers it, and leased issues and answers a lease on a ready record.
 * They share one registry and one manual clock, so time stands still until a test advances it.
 * Commands are answered through apply_page_outcome, as envelopes that are moved into their
 * outcome. When opened or leased is refused, it records a test failure and returns an empty value.
 */
#pragma once
// A registry of Work pages for tests: its URL rules (exact, same text before the query, same host), a hand-over side
// that records what reaches it, and the steps that bring a record to opened, ready or leased through the real
// commands and outcomes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/page_registry.hpp"
#include "nomvel/agentic/policy/work_browser_human.hpp"
#include "nomvel/platform/fakes.hpp"

namespace page_registry_testing {

using namespace nomvel::agentic::observation;
namespace policy = nomvel::agentic::policy;
using namespace std::chrono_literals;

// Sets the first and last bytes and leaves the rest zero. With the same number, id(1) and id(1,
// 0xCA) are still different values, which keeps a record's key apart from its caller page.
inline Id128 id(std::uint8_t last, std::uint8_t first = 0) {
  Id128 value{};
  value[0] = first;
  value[15] = last;
  return value;
}

// Text that doesn't parse is recorded as a test failure and yields null.
inline SharedUrl page_url(std::string_view text) {
  auto parsed = nomvel::url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::make_shared<const nomvel::url::Url>(std::move(*parsed)) : nullptr;
}

// Rule 0 exact; 3 and 4 the text before the first "?" (https, no fragment); 6 the same host; others exact.
class TestUrlRules final : public PageUrlRules {
 public:
  bool url_meets_scheme_rule(std::uint8_t rule, const nomvel::url::Url& url) const override {
    // Puts no limit on scheme or fragment, so when an ftp start URL is refused under rule 0, the
    // refusal comes from the registry's own checks.
    if (rule == 0) return true;
    if (url.fragment()) return false;
    if (rule == 6) return url.scheme() == "https" || url.scheme() == "http";
    return url.scheme() == "https";
  }
  bool urls_match_by_rule(std::uint8_t rule, const nomvel::url::Url& first,
                          const nomvel::url::Url& second) const override {
    if (!url_meets_scheme_rule(rule, first)) return false;
    if (first.href() == second.href()) return true;
    if (rule == 3 || rule == 4) {
      const auto before_query = [](std::string_view text) { return text.substr(0, text.find('?')); };
      return url_meets_scheme_rule(rule, second) && before_query(first.href()) == before_query(second.href());
    }
    if (rule == 6) return first.host() == second.host();
    return false;
  }
};

class RecordingHandOver final : public PageHandOverSide {
 public:
  std::shared_ptr<void> new_release_waiter(const RegistryPageLease&) override {
    ++release_waiters;
    return std::make_shared<int>(0);
  }
  std::shared_ptr<void> new_completion_cell() override { return std::make_shared<int>(0); }

  int release_waiters = 0;
};

// The identifiers differ from each other, so a swapped field shows up in a comparison.
// kRegistrySecond also serves as the scope of the holds made below.
inline const Id128 kRegistryFirst = id(0xF1);
inline const Id128 kRegistrySecond = id(0xF2);
inline const Id128 kLeaseToken = id(0x7C);
inline constexpr std::string_view kStartUrl = "https://shop.example/cart?step=1";

struct PageRegistryFixture {
  nomvel::platform::ManualClock clock;
  TestUrlRules rules;
  RecordingHandOver hand_over;
  // Members are initialised in declaration order, so the rules and the hand-over side must stay
  // above the registry that is built from them.
  SharedPageRegistry registry = with_clock(new_page_registry(kRegistryFirst, kRegistrySecond, rules, hand_over));

  SharedPageRegistry with_clock(SharedPageRegistry made) {
    // The registry points at this fixture's own clock, so the fixture must outlive it, and a
    // copied fixture would still read the original's time.
    made.clock = &clock;
    return made;
  }

  PageInstant now() { return clock.now(); }
  PageInstant later(std::chrono::seconds by) { return clock.now() + by; }

  PageOpenRequest open_request(std::uint8_t n, std::uint8_t rule = 3, std::string_view start = kStartUrl) {
    PageOpenRequest request;
    request.key = id(n);
    // hold_for derives its page identifier the same way, which is what makes hold n fit record n.
    request.caller_page = id(n, 0xCA);
    request.first_option = 2;
    request.second_option = true;
    request.start_url = page_url(start);
    request.url_rule = rule;
    request.now = now();
    return request;
  }

  // With its defaults the hold fits open_request(n) in page, scope and URL text, and lasts 60
  // seconds from the clock's present time.
  std::shared_ptr<policy::PageRecordGuard> hold_for(std::uint8_t n, std::string_view url = kStartUrl,
                                                    const Id128& owner = kLeaseToken) {
    return policy::new_page_record_guard({id(n, 0xCA), owner, kRegistrySecond, 0}, url, clock, 60s);
  }

  // Pass only an identity that is present in the registry, because the result is dereferenced even
  // after a failed expectation.
  SharedPageRecord& record(const PageRecordIdentity& identity) {
    auto found = find_page_record(registry, identity);
    EXPECT_TRUE(found);
    return **found;
  }

  // The open command of record `n`, not yet answered.
  PageCommandEnvelope opened(std::uint8_t n, std::uint8_t rule = 3,
                             std::shared_ptr<policy::PageRecordGuard> hold = nullptr) {
    PageOpenRequest request = open_request(n, rule);
    request.hold = std::move(hold);
    auto envelope = open_page_record(registry, std::move(request));
    EXPECT_TRUE(envelope) << (envelope ? 10 : static_cast<int>(envelope.error()));
    return envelope ? std::move(*envelope) : PageCommandEnvelope{};
  }

  PageRecordIdentity ready(std::uint8_t n, std::uint8_t rule = 3,
                           std::shared_ptr<policy::PageRecordGuard> hold = nullptr) {
    PageCommandEnvelope envelope = opened(n, rule, std::move(hold));
    // Identity and URL are copied out first, since the envelope is moved into the outcome below.
    // Reporting the start URL as the landed one stands for a page that opened without a redirect.
    const PageRecordIdentity identity = envelope.command.record;
    SharedUrl landed = envelope.start_url;
    const PageOutcomeEffect effect =
        apply_page_outcome(registry, page_opened_outcome(std::move(envelope), std::move(landed)), now());
    EXPECT_EQ(effect.kind, PageOutcomeEffectKind::RecordReady);
    return identity;
  }

  RegistryPageLease leased(const PageRecordIdentity& identity, std::chrono::seconds span = 60s,
                           const Id128& token = kLeaseToken) {
    auto envelope = lease_page_record(registry, identity, token, now(), later(span));
    EXPECT_TRUE(envelope) << (envelope ? 10 : static_cast<int>(envelope.error()));
    if (!envelope) return {};
    // Copied before the envelope is moved away. This is the value a holder later presents to
    // check_page_lease.
    const RegistryPageLease lease = *envelope->command.lease;
    const PageOutcomeEffect effect =
        apply_page_outcome(registry, page_command_outcome(std::move(*envelope), kOutcomeLeased), now());
    EXPECT_EQ(effect.kind, PageOutcomeEffectKind::LeaseGranted);
    return lease;
  }
};

}  // namespace page_registry_testing
