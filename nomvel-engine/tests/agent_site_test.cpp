#include "nomvel/engine/agent_site.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent_site_test {

using namespace nomvel::engine;
using nomvel::core::Ulid;

// Site patterns as the observation side's rules would give them: the URL's origin, refusing one marked host.
class Rules final : public SitePatternRules {
 public:
  std::optional<std::string> site_pattern_of_url(std::string_view url) override {
    asked.emplace_back(url);
    if (url.find("nopattern") != std::string_view::npos) return std::nullopt;
    const auto path = url.find('/', url.find("//") + 2);
    return std::string(url.substr(0, path));
  }
  NavigationScope pattern_scope(std::vector<std::string> patterns) override { return {std::move(patterns)}; }
  std::vector<std::string> asked;
};

TEST(AgentSiteScope, ThePageSiteAndAStartPageOnTheSameSiteSchemeAndPort) {
  struct Case {
    const char* page;
    std::optional<std::string_view> start;
    std::optional<std::vector<std::string>> patterns;
  };
  using P = std::vector<std::string>;
  const Case cases[] = {
      {"https://www.shop.example.co.uk/a", std::nullopt, P{"https://www.shop.example.co.uk", "https://example.co.uk"}},
      {"https://shop.test/a", std::nullopt, P{"https://shop.test"}},
      {"https://a.shop.test/", "https://b.shop.test/start",
       P{"https://a.shop.test", "https://shop.test", "https://b.shop.test"}},
      {"https://a.shop.test/", "https://B.Shop.test:443/",
       P{"https://a.shop.test", "https://shop.test", "https://b.shop.test"}},
      {"https://a.shop.test/", "http://b.shop.test/", P{"https://a.shop.test", "https://shop.test"}},
      {"https://a.shop.test/", "https://b.shop.test:8443/", P{"https://a.shop.test", "https://shop.test"}},
      {"https://a.shop.test/", "https://other.test/", P{"https://a.shop.test", "https://shop.test"}},
      {"https://a.shop.test/", "https://user:pw@b.shop.test/", P{"https://a.shop.test", "https://shop.test"}},
      {"https://a.shop.test:8443/", "https://b.shop.test:8443/",
       P{"https://a.shop.test:8443", "https://shop.test:8443", "https://b.shop.test:8443"}},
      {"https://192.0.2.7/", std::nullopt, std::nullopt},
      {"https://[2001:db8::1]/", std::nullopt, std::nullopt},
      {"https://co.uk/", std::nullopt, std::nullopt},
      {"https://nopattern.test/", std::nullopt, std::nullopt},
      {"https://a.shop.test/", "https://nopattern.shop.test/", std::nullopt},
  };
  for (const auto& c : cases) {
    Rules rules;
    const auto scope = agent_site_scope(c.page, c.start, rules);
    EXPECT_EQ(scope ? std::optional(scope->patterns) : std::nullopt, c.patterns)
        << c.page << " " << c.start.value_or("");
  }
}

TEST(WebsiteDataIdentity, GoldenStableVersionEightAndNeverTheOwner) {
  // Stored website-data stores are found by these ids: this vector must never change.
  const Ulid owner{0x0123'4567'89AB'CDEF, 0xFEDC'BA98'7654'3210};
  const WebsiteDataId golden{0x5d, 0xda, 0x35, 0xbd, 0x56, 0x53, 0x88, 0x3d,
                             0xb7, 0x6c, 0x84, 0x44, 0x06, 0xc8, 0xaa, 0x72};
  EXPECT_EQ(website_data_identity(owner), golden);
  EXPECT_EQ(website_data_identity(owner), website_data_identity(owner));
  EXPECT_EQ(website_data_identity(Ulid{}), (WebsiteDataId{0xd8, 0x89, 0x96, 0x9c, 0xe2, 0xa3, 0x8d, 0xdf, 0xa2, 0x92,
                                                          0xe5, 0x06, 0xbc, 0xce, 0x63, 0x76}));
  for (std::uint64_t i = 0; i < 64; ++i) {
    const auto id = website_data_identity(Ulid{i * 0x9E37'79B9'7F4A'7C15, ~i});
    EXPECT_GE(id[6], 0x80);
    EXPECT_LE(id[6], 0x8F);
    EXPECT_GE(id[8], 0x80);
    EXPECT_LE(id[8], 0xBF);
  }

  // An owner id that is itself such a UUID, and a digest that gives exactly it: the last bit flips.
  const Ulid uuid_owner{0x1111'2222'3333'8444, 0x9555'6666'7777'8888};
  const WebsiteDataId same{0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x84, 0x44,
                           0x95, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88};
  auto flipped = same;
  flipped[15] = 0x89;
  EXPECT_EQ(finish_website_data_identity(same, uuid_owner), flipped);
  EXPECT_EQ(finish_website_data_identity(same, Ulid{}), same);
}

}  // namespace agent_site_test
