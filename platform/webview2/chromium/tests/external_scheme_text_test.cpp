// Which addresses the browser layer hands to LaunchingExternalUriScheme, and the origin it names as initiating.

#include <gtest/gtest.h>

#include "../src/external_schemes.hpp"

namespace external_scheme_text_test {

using namespace nomvel::platform::webview2::chromium;

TEST(ExternalScheme, OnlySchemesTheBrowserDoesNotShowItselfAreHandedOn) {
  struct Case {
    std::string_view url;
    bool shown;
  };
  // The scheme is matched without regard to case, as MailTo and HTTPS show. Text with no scheme, a
  // relative path or nothing at all, counts as shown and so isn't handed on.
  const Case cases[] = {
      {"mailto:a@b.example", false}, {"MailTo:a@b.example", false}, {"nomvel-app-link:x", false},
      {"tel:+1", false},             {"http://a/", true},           {"HTTPS://a/", true},
      {"about:blank", true},         {"data:text/plain,x", true},   {"javascript:void 0", true},
      {"/relative", true},           {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(browser_scheme(c.url), c.shown) << c.url;
}

// The port is kept as written, and path, query and fragment are cut; about:blank, which has no
// host, gives empty text.
TEST(ExternalScheme, TheInitiatingOriginIsSchemeHostAndPort) {
  EXPECT_EQ(origin_of("http://127.0.0.1:8123/page?x#y"), "http://127.0.0.1:8123");
  EXPECT_EQ(origin_of("https://a.example"), "https://a.example");
  EXPECT_EQ(origin_of("about:blank"), "");
}

}  // namespace external_scheme_text_test
