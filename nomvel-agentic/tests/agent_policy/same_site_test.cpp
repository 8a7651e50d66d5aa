/*
 * Runs a table of address pairs through `same_registrable_domain` and `hand_over_move_allowed` and
 * demands the same answer from both, so the two cannot drift apart unnoticed. Direct calls then
 * test the helpers: the stem left of a public suffix, brand labels across suffixes, and the
 * sign-in pair. Brand and sign-in addresses are built from the exception constants, whose own
 * shape is checked first.
 */
#include "nomvel/agentic/agent_policy/same_site.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/agentic/agent_policy/same_site_exceptions.hpp"
#include "nomvel/agentic/observation/url_rules.hpp"

namespace same_site_test {

namespace agent_policy = nomvel::agentic::agent_policy;
using agent_policy::kSameSiteBrandLabels;
using agent_policy::kSignInDomain;
using agent_policy::kSignInHost;

// The cases below expect these two labels to be different sites, so the table needs at least two
// distinct entries; with one entry, front and back would coincide.
const std::string kBrand(kSameSiteBrandLabels.front());
const std::string kOtherBrand(kSameSiteBrandLabels.back());

TEST(SameSite, TheExceptionTablesHaveTheirFixedShapes) {
  for (const std::string_view label : kSameSiteBrandLabels) {
    EXPECT_FALSE(label.empty());
    for (const char c : label) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << label;
  }
  EXPECT_EQ(kSignInHost.size(), 19u);
  EXPECT_EQ(kSignInDomain.size(), 11u);
}

TEST(SameSite, PairsOfAddresses) {
  const std::string sign_in = "https://" + std::string(kSignInHost) + "/signin";
  const std::string video = "https://m." + std::string(kSignInDomain) + "/watch";
  // The identity provider's other hosts sit on the sign-in host's registrable domain.
  const std::string provider = "https://mail." + std::string(kSignInHost.substr(kSignInHost.find('.') + 1)) + "/";
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // Scheme and effective port both count: an explicit 443 equals the https default, 8443 does not.
  // IP hosts and names under `intranet` match only when the whole host is equal. A brand label
  // carries over from `.de` to `.co.uk`, but not from `github.io`.
  const std::vector<Case> cases = {
      {"http://example.com/", "https://example.com/", false},
      {"https://example.com:8443/", "https://example.com/", false},
      {"https://example.com:443/", "https://example.com/", true},
      {"data:text/plain,a", "data:text/plain,b", true},
      {"web+x://host/a", "web+x:a", false},
      {"https://10.0.0.1/a", "https://10.0.0.1/b", true},
      {"https://10.0.0.1/", "https://10.0.0.2/", false},
      {"https://[2001:db8::1]/", "https://[2001:db8::1]/x", true},
      {"https://shop.example.com/cart", "https://example.com/", true},
      {"https://a.b.intranet/", "https://c.b.intranet/", false},
      {"https://a.intranet/x", "https://a.intranet/y", true},
      {"https://www.example.co.uk./", "https://example.co.uk/", true},
      {"https://www." + kBrand + ".de/", "https://" + kBrand + ".co.uk/", true},
      {"https://" + kBrand + ".github.io/", "https://" + kBrand + ".de/", false},
      {"https://" + kBrand + ".de/", "https://" + kOtherBrand + ".de/", false},
      {"https://" + kBrand + ".de/", "https://" + kOtherBrand + ".fr/", false},
      {"https://shopfront.de/", "https://shopfront.fr/", false},
      {sign_in, video, true},
      {video, sign_in, true},
      {video, provider, false},
      {provider, video, false},
  };
  for (const Case& c : cases) {
    const auto a = nomvel::url::parse(c.a);
    const auto b = nomvel::url::parse(c.b);
    // A failed parse stops the test here, before the empty results would be dereferenced below.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(nomvel::agentic::observation::same_registrable_domain(*a, *b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(agent_policy::hand_over_move_allowed(*a, *b), c.same) << c.a << " " << c.b;
  }
}

TEST(SameSite, StemsBrandsAndTheSignInPair) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> stems = {
      {"example.co.uk", "example"},
      {"www.example.com", "www.example"},
      {"someone.github.io", std::nullopt},
      {"b.intranet", std::nullopt},
      {"com", std::nullopt},
  };
  for (const auto& [domain, stem] : stems) {
    const auto got = agent_policy::public_suffix_stem(domain);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, stem) << domain;
  }
  EXPECT_TRUE(agent_policy::same_site_hosts(kBrand + ".de", kBrand + ".com.au"));
  EXPECT_FALSE(agent_policy::same_site_hosts("shopfront.de", "shopfront.com.au"));
  EXPECT_FALSE(agent_policy::same_site_hosts(kBrand + ".de", kOtherBrand + ".de"));
  // The pair is ordered and compared exactly: swapped arguments or a trailing dot fail. The
  // address table above still expects a match in both directions.
  EXPECT_TRUE(agent_policy::is_sign_in_pair(kSignInHost, kSignInDomain));
  EXPECT_FALSE(agent_policy::is_sign_in_pair(kSignInDomain, kSignInHost));
  EXPECT_FALSE(agent_policy::is_sign_in_pair(std::string(kSignInHost) + ".", kSignInDomain));
}

}  // namespace same_site_test
