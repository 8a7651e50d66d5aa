/*
 * Checks the text rules for hosts, domains and origins, then the promise that a completion gives
 * its callback exactly one answer. The host tests are tables of input and expected result, and
 * several of them sit on either side of a length limit. The completion tests look first at a
 * single thread, where releasing the last owner or completing explicitly decides the answer, and
 * then at nine racers competing for the same completion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/core/browsing_data.hpp"
#include "racing_rounds.hpp"

namespace browsing_data_test {

using namespace nomvel::core;

TEST(BrowsingDataHosts, HostTexts) {
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
  const std::string h253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(61, 'd');
  ASSERT_EQ(h253.size(), 253u);
  // Letters of either case and underscores pass, but 254 bytes, non-ASCII bytes, ports, empty
  // labels and a dot or hyphen at either end do not. An IPv6 address needs its brackets, and
  // brackets around a plain name are refused.
  const std::pair<std::string, bool> cases[] = {
      {h253, true},          {h253 + "d", false},   {"example.com", true}, {"Example.COM", true},
      {"a_b.example", true}, {"localhost", true},   {"[::1]", true},       {"[2001:DB8::1]", true},
      {"-a.com", false},     {"a.com-", false},     {".a.com", false},     {"a.com.", false},
      {"a..com", false},     {"a b.com", false},    {"m\xC3\xBCnchen.de", false},
      {"[example]", false},  {"[::1", false},       {"::1", false},        {"", false},
      {"a.com:80", false},   {"a/b", false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(is_valid_host_text(host), expected) << host;
}

// Case and dots at either end are ignored on both sides, and a match must begin at a label
// boundary: "badexample.com" ends in "example.com" but is outside it. A domain with nothing left
// after its dots are removed contains no host, not even the empty one.
TEST(BrowsingDataHosts, DomainMembership) {
  struct Case {
    const char* host;
    const char* domain;
    bool within;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},     {"EXAMPLE.com", "example.com", true},
      {"x.example.com", "EXAMPLE.COM", true},   {"a.b.example.com", "example.com", true},
      {"badexample.com", "example.com", false}, {"com", "example.com", false},
      {".sub.example.com.", "..example.com.", true}, {"example.com..", ".example.com", true},
      {"example.com", "", false},               {"example.com", "...", false},
      {"", "", false},                          {"a.b", "b", true},
      {".b", "b", true},                         {"example.org", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_within_domain(c.host, c.domain), c.within) << c.host << " " << c.domain;
}

// The answer is scheme, lower-case host and any explicit port; path, query and fragment are
// dropped. Another scheme, a foreign host or unparsable text gives nullopt.
TEST(BrowsingDataHosts, OriginsWithinADomain) {
  EXPECT_EQ(origin_if_within_domain("https://sub.Example.com:8443/path?q#f", "example.com"),
            "https://sub.example.com:8443");
  EXPECT_EQ(origin_if_within_domain("http://example.com", "example.com"), "http://example.com");
  EXPECT_EQ(origin_if_within_domain("ftp://example.com/", "example.com"), std::nullopt);
  EXPECT_EQ(origin_if_within_domain("https://other.com/", "example.com"), std::nullopt);
  EXPECT_EQ(origin_if_within_domain("not a url", "example.com"), std::nullopt);
}

TEST(BrowsingDataHosts, OriginTexts) {
  // 8 + 4 × 61 + 48 = 300 bytes.
  std::string host;
  for (int i = 0; i < 4; ++i) host += std::string(60, 'a') + ".";
  const std::string o300 = "https://" + host + std::string(48, 'b');
  ASSERT_EQ(o300.size(), 300u);
  // Only text already in the normal form of an origin is accepted, so a final slash, capitals,
  // user info or the default port 443 is refused instead of being repaired. The host comes back
  // without its port but with IPv6 brackets. The 300-byte limit covers the whole text: the longest
  // case has a host of 292 bytes, more than is_valid_host_text allows.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://example.com", "example.com"},
      {"http://example.com:8080", "example.com"},
      {"http://[::1]:8080", "[::1]"},
      {o300, host + std::string(48, 'b')},
      {o300 + "b", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"https://EXAMPLE.com", std::nullopt},
      {"https://example.com:443", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(origin_host_of_url_text(text), expected) << text;
}

// Unlike is_valid_host_text, this refuses capitals and accepts a port, provided it is not the
// https default. The added scheme and slash take 9 bytes, so 32,761 letters would make 32,770
// bytes, over the limit of 32,768.
TEST(BrowsingDataHosts, HttpsUrlForHost) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"example.com", "https://example.com/"},
      {"[::1]", "https://[::1]/"},
      {"10.0.0.1", "https://10.0.0.1/"},
      {"Example.com", std::nullopt},
      {"example.com:443", std::nullopt},
      {"example.com:8443", "https://example.com:8443/"},
      {"example.com/x", std::nullopt},
      {"a b", std::nullopt},
      {"", std::nullopt},
      {"user@example.com", std::nullopt},
      {std::string(32761, 'a'), std::nullopt},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(https_url_for_host(host), expected) << host.substr(0, 40);
  EXPECT_TRUE(https_url_for_host(std::string(32759, 'a')));  // 32,768 bytes with "https://" and "/"
}

TEST(BrowsingDataCompletion, ReleasedWithoutResultAnswersNoResult) {
  std::vector<int> got;
  {
    // Both pointers own the same completion, so nothing is delivered until the inner scope ends
    // and the last one goes. The callback then receives -1, once and not once per owner.
    auto completion = BrowsingDataCompletion<int>::arm([&](int v) { got.push_back(v); }, -1);
    auto second = completion;
  }
  EXPECT_EQ(got, (std::vector<int>{-1}));

  got.clear();
  auto completion = BrowsingDataCompletion<int>::arm([&](int v) { got.push_back(v); }, -1);
  auto other = completion;
  EXPECT_TRUE(complete_browsing_data(std::move(completion), 4));
  // Reading the pointer after the move is deliberate: completing must leave the caller without a
  // reference.
  EXPECT_EQ(completion, nullptr);
  // The second owner comes too late, so its 5 is discarded and it learns this from the false
  // result. The list then holds 4 alone, without a -1.
  EXPECT_FALSE(complete_browsing_data(std::move(other), 5));
  EXPECT_EQ(got, (std::vector<int>{4}));
}

TEST(BrowsingDataCompletion, DeliversOnceUnderRacingThreads) {
  // Eight racers complete with their own results while the ninth drops the armed completion.
  constexpr int kCompleters = 8;
  // Atomic because the callback runs on whichever racer wins, while the others are still adding to
  // the delivered count.
  std::atomic<int> calls = 0;
  std::atomic<int> value = 0;
  std::atomic<int> delivered = 0;
  // Each racer has its own slot. Separate shared_ptr copies may be released at the same time, but
  // one shared_ptr object may not be changed by two threads.
  std::vector<std::shared_ptr<BrowsingDataCompletion<int>>> held(kCompleters + 1);
  racing_rounds::race_rounds(
      100, kCompleters + 1,
      [&] {
        calls = 0;
        value = 0;
        delivered = 0;
        auto completion = BrowsingDataCompletion<int>::arm(
            [&](int v) {
              ++calls;
              value = v;
            },
            -1);
        // The local pointer goes away when this lambda returns, leaving the nine slots as the only
        // owners.
        for (auto& h : held) h = completion;
      },
      [&](int t) {
        if (t == kCompleters) {
          // Dropping this reference cannot trigger the -1 answer by itself: each completer keeps
          // its own until it makes its attempt, so an owner remains until some result has been
          // delivered.
          held[static_cast<std::size_t>(t)].reset();
        } else {
          // Results are 1 to 8, which keeps them apart from both the reset value 0 and the
          // no-result answer -1.
          delivered += complete_browsing_data(std::move(held[static_cast<std::size_t>(t)]), t + 1) ? 1 : 0;
        }
      },
      [&] {
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(delivered.load(), 1);
        EXPECT_GE(value.load(), 1);  // a racer's result, never the no-result answer
      });
}

}  // namespace
