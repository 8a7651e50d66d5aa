/*
 * Checks how a URL is reduced to the site it belongs to, at three levels of strictness, and how a
 * host name is split at its listed public suffix. Each test walks a table of inputs with expected
 * optionals, where an empty optional means that no key exists, and streams the input into the
 * failure so that the row can be found.
 */
#include "nomvel/core/registrable_domain.hpp"

#include <gtest/gtest.h>

#include "nomvel/core/navigation.hpp"

namespace registrable_domain_test {

using nomvel::core::registrable_domain_of_url;
using nomvel::core::registrable_site_of_url;
using nomvel::core::site_host_of_url;

// A bare suffix such as co.uk, an IP address and a URL without a web host have no registrable
// domain. The trailing dot of "a.b.test." is dropped and the rest is cut to two labels.
TEST(RegistrableDomain, ByThePublicSuffixList) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://www.Shop.Example.co.uk/a", "example.co.uk"},
      {"https://a.b.test./", "b.test"},
      {"http://example.com:8080/", "example.com"},
      {"https://co.uk/", std::nullopt},
      {"https://192.0.2.7/", std::nullopt},
      {"https://[2001:db8::1]/", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, domain] : cases) EXPECT_EQ(registrable_domain_of_url(url), domain) << url;
}

TEST(RegistrableDomain, SiteHostKeysOnlyWebAddresses) {
  // Here a host without a registrable domain still keys as itself: co.uk, localhost and both
  // address forms come back, the IPv6 one in lower case. Other schemes give none.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://www.Shop.Example.co.uk/a", "example.co.uk"},
      {"http://a.b.test../", "b.test"},
      {"https://co.uk/", "co.uk"},
      {"http://localhost:3000/", "localhost"},
      {"https://192.0.2.7/", "192.0.2.7"},
      {"https://[2001:DB8::1]/", "[2001:db8::1]"},
      {"https://Shop.Example.co.uk./x", "example.co.uk"},
      {"ftp://example.com/", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
      {"about:blank", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, site] : cases) EXPECT_EQ(site_host_of_url(url), site) << url;
}

TEST(RegistrableDomain, SiteKeysOnlyPublicWebAddresses) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"about:blank", std::nullopt},
      {"https://u@example.com/", std::nullopt},
      {"https://example.com/" + std::string(8173, 'a'), std::nullopt},
      {"https://" + std::string(nomvel::core::kIpcHost) + "/x", std::nullopt},
      {"https://203.0.113.7/x", "203.0.113.7"},
      {"https://A.Sub.Example.co.uk./x", "example.co.uk"},
      {"https://co.uk/", "co.uk"},
      {"https://example.com/" + std::string(8172, 'a'), "example.com"},
  };
  // Cut to 40 characters, or a failing long row would print thousands of letters.
  for (const auto& [url, site] : cases) EXPECT_EQ(registrable_site_of_url(url), site) << url.substr(0, 40);
}

// The suffix the same-site rule reads: only what the list names (no implicit "*" rule), with its section.
TEST(RegistrableDomain, ListedPublicSuffixWithItsSection) {
  using nomvel::core::ListedSuffix;
  const std::pair<const char*, std::optional<ListedSuffix>> cases[] = {
      {"www.shop.example.co.uk", ListedSuffix{17, true}},
      {"example.com", ListedSuffix{8, true}},
      {"com", ListedSuffix{0, true}},
      {"someone.github.io", ListedSuffix{8, false}},
      {"a.b.test", std::nullopt},
      {"intranet", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [domain, suffix] : cases) EXPECT_EQ(nomvel::core::listed_public_suffix(domain), suffix) << domain;
}

}  // namespace registrable_domain_test
