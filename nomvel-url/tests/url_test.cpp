// What the conformance data and the fixture table do not reach: the scheme setter's refusals, ill-formed UTF-8
// input and the form serializer.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/url/url.hpp"

namespace url_test {

using nomvel::url::parse;

TEST(Url, WithSchemeFollowsTheProtocolSetter) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* href;  // nullptr when the change is refused
  };
  const Case cases[] = {
      {"http://x.example:443/a", "https", "https://x.example/a"},  // the new default port is dropped
      {"https://x.example/", "http", "http://x.example/"},
      {"http://x.example/", "HTTPS:anything after the colon", "https://x.example/"},
      {"http://x.example/", "ws", "ws://x.example/"},
      {"sc://x/", "other+1", "other+1://x/"},
      {"http://x.example/", "sc", nullptr},        // special to non-special
      {"sc://x/", "http", nullptr},                // and back
      {"http://u@x.example/", "file", nullptr},    // credentials
      {"http://x.example:8080/", "file", nullptr}, // a port
      {"file:///tmp/a", "http", nullptr},          // file with an empty host
      {"http://x.example/", "1http", nullptr},
      {"http://x.example/", "", nullptr},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.url);
    ASSERT_TRUE(url) << c.url;
    const auto changed = url->with_scheme(c.scheme);
    if (c.href) {
      ASSERT_TRUE(changed) << c.url << " -> " << c.scheme;
      EXPECT_EQ(changed->href(), c.href);
      EXPECT_EQ(changed->port(), std::nullopt);
    } else {
      EXPECT_FALSE(changed) << c.url << " -> " << c.scheme;
    }
  }
}

TEST(Url, IllFormedUtf8BecomesReplacementCharacters) {
  const auto url = parse("http://example.com/\xFF?\xC3#\xE2\x82");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://example.com/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(parse("http://exa\xFFmple.com/"));  // U+FFFD is no valid host code point
}

TEST(Url, NonAsciiLabelsEndAtIcusPunycodeLimit) {
  std::string e_acutes;
  for (int i = 0; i < 1000; ++i) e_acutes += "\xC3\xA9";
  EXPECT_TRUE(parse("https://" + e_acutes + "/"));
  EXPECT_FALSE(parse("https://" + e_acutes + "\xC3\xA9/"));
  EXPECT_FALSE(parse("https://" + std::string(1000, 'a') + "\xC3\xA9/"));
  // The limit is the encoder's: another label, or an all-ASCII one, is not counted.
  EXPECT_TRUE(parse("https://" + e_acutes + "." + e_acutes + "/"));
  const auto ascii = parse("https://" + std::string(5000, 'A') + "/");
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->host(), std::string(5000, 'a'));
}

TEST(Url, FormUrlencode) {
  EXPECT_EQ(nomvel::url::form_urlencode("a b+c&d=e"), "a+b%2Bc%26d%3De");
  EXPECT_EQ(nomvel::url::form_urlencode("*-._~!"), "*-._%7E%21");
  EXPECT_EQ(nomvel::url::form_urlencode("\xC3\xA9\xFF"), "%C3%A9%EF%BF%BD");
}

TEST(Url, ParseFormUrlencoded) {
  using nomvel::url::FormPair;
  using Pairs = std::vector<FormPair>;
  const struct {
    const char* input;
    Pairs pairs;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&=x&", {{"a", ""}, {"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"utm%5Fsource=x&%zz=%4", {{"utm_source", "x"}, {"%zz", "%4"}}},
      {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(nomvel::url::parse_form_urlencoded(c.input), c.pairs) << c.input;
  // The serializer's output reads back.
  const std::string odd = "a b&c=d+\xC3\xA9";
  EXPECT_EQ(nomvel::url::parse_form_urlencoded(nomvel::url::form_urlencode(odd) + "=" + nomvel::url::form_urlencode(odd)),
            (Pairs{{odd, odd}}));
}

}  // namespace
