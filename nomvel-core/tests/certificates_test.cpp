#include "nomvel/core/certificates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/url/url.hpp"

namespace certificates_test {

using namespace nomvel::core;

CertificateDigest digest(std::uint8_t b) {
  CertificateDigest d{};
  d.fill(b);
  return d;
}

std::optional<CertificateException> exception_for(const char* url, std::uint8_t b = 1) {
  return certificate_exception_for_url(*nomvel::url::parse(url), digest(b));
}

TEST(CertificateExceptions, AreMadeForHttpsPagesOnLocalHosts) {
  for (const auto& [url, site] : std::vector<std::pair<const char*, std::optional<SiteKey>>>{
           {"https://NAS/login", SiteKey{"https", "nas", 443}},
           {"https://192.168.1.5:8443/", SiteKey{"https", "192.168.1.5", 8443}},
           {"https://[fe80::1]/", SiteKey{"https", "fe80::1", 443}},
           {"https://router.lan./", SiteKey{"https", "router.lan", 443}},
           {"http://nas/", std::nullopt},
           {"https://example.com/", std::nullopt},  // public hosts have no reason to fail their certificates
           {"file:///etc/ssl/x.pem", std::nullopt},
       }) {
    const auto e = exception_for(url);
    EXPECT_EQ(e.has_value(), site.has_value()) << url;
    if (e && site) {
      EXPECT_EQ(e->site, *site) << url;
    }
  }
  EXPECT_TRUE(is_https_url_with_host(*nomvel::url::parse("https://example.com/")));
  EXPECT_FALSE(is_https_url_with_host(*nomvel::url::parse("wss://example.com/")));
}

TEST(CertificateExceptions, TheListKeepsOneCopyOfEachAndTheLatest64) {
  CertificateExceptionList list;
  const auto nas = *exception_for("https://nas/");
  add_certificate_exception(list, nas);
  add_certificate_exception(list, nas);
  EXPECT_EQ(list.exceptions, std::vector<CertificateException>{nas});

  clear_certificate_exceptions(list);
  std::vector<CertificateException> added;
  for (int i = 0; i < 65; ++i) {
    added.push_back({SiteKey{"https", "host" + std::to_string(i), 443}, digest(static_cast<std::uint8_t>(i))});
    add_certificate_exception(list, added.back());
  }
  EXPECT_EQ(list.exceptions, std::vector<CertificateException>(added.begin() + 1, added.end()));
  // A repeat of one still held does not push anything out.
  add_certificate_exception(list, added[10]);
  EXPECT_EQ(list.exceptions.size(), 64u);
  EXPECT_EQ(list.exceptions.front(), added[1]);
}

TEST(CertificateExceptions, CoverOnlyTheirSiteAndCertificate) {
  CertificateExceptionList list;
  add_certificate_exception(list, *exception_for("https://nas/", 7));
  struct Case {
    const char* scheme;
    const char* host;
    std::uint16_t port;
    std::uint8_t digest;
    bool covered, site_listed;
  };
  for (const auto& c : {
           Case{"https", "nas", 0, 7, true, true},
           Case{"https", "nas", 443, 7, true, true},
           Case{"HTTPS", "[NAS.]", 0, 7, true, true},
           Case{"https", "nas", 0, 8, false, true},  // another certificate for the same site
           Case{"https", "nas", 8443, 7, false, false},
           Case{"http", "nas", 0, 7, false, false},
           Case{"https", "nas2", 0, 7, false, false},
           Case{"ftp", "nas", 0, 7, false, false},
           Case{"https", "", 0, 7, false, false},
       }) {
    EXPECT_EQ(has_certificate_exception(list, c.scheme, c.host, c.port, digest(c.digest)), c.covered)
        << c.scheme << " " << c.host << " " << c.port;
    EXPECT_EQ(site_in_key_list(list, c.scheme, c.host, c.port), c.site_listed)
        << c.scheme << " " << c.host << " " << c.port;
  }
}

TEST(CertificateExceptions, SitesMatchAKeyPair) {
  const SiteKey site{"https", "nas", 443};
  const SiteKey other{"https", "nas", 8443};
  struct Case {
    bool any;
    std::optional<SiteKey> first, second;
    bool matches;
  };
  for (const auto& c : {
           Case{false, site, std::nullopt, true},
           Case{false, std::nullopt, site, true},
           Case{false, other, std::nullopt, false},
           Case{false, SiteKey{"http", "nas", 443}, other, false},
           Case{false, std::nullopt, std::nullopt, false},
           Case{true, other, std::nullopt, true},
           Case{true, std::nullopt, other, true},
           Case{true, std::nullopt, std::nullopt, false},
       }) {
    EXPECT_EQ(site_matches_key_pair(site, c.any, c.first, c.second), c.matches);
  }
}

}  // namespace
