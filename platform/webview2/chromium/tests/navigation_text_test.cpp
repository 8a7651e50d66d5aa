// The texts the browser layer's navigations build: NavigateToString's data URL and the headers of a first request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../src/navigation.hpp"

namespace navigation_text_test {

using nomvel::platform::webview2::chromium::html_data_url;
using nomvel::platform::webview2::chromium::merged_headers;

// A URL parser strips tabs and line breaks, ends the data at "#" and reads "%" as the start of an
// escape, so each must be percent-encoded, while markup such as "<p>" stays as it is.
TEST(HtmlDataUrl, EscapesWhatTheAddressParserWouldDropOrRead) {
  struct Case {
    std::string_view html;
    std::string_view url;
  };
  // Escaping works on bytes, not characters: the two UTF-8 bytes C3 A9 become "%C3%A9".
  const Case cases[] = {
      {"<p>a</p>", "data:text/html;charset=utf-8,<p>a</p>"},
      {"a b\tc\r\nd", "data:text/html;charset=utf-8,a%20b%09c%0D%0Ad"},
      {"100% #1", "data:text/html;charset=utf-8,100%25%20%231"},
      {"\xC3\xA9\x7F", "data:text/html;charset=utf-8,%C3%A9%7F"},
      {"", "data:text/html;charset=utf-8,"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_data_url(c.html), c.url) << c.html;
}

TEST(MergedHeaders, ExtraLinesReplaceSameNamedHeadersInAnyCase) {
  const nlohmann::json original = {{"Accept", "text/html"}, {"User-Agent", "browser"}};
  // Lines may end in CRLF or LF; one without a colon or with an empty name is dropped.
  const nlohmann::json merged = merged_headers(original, "user-agent: mine\r\nX-Probe:  one\nnot a header\n: empty\n");
  // Array order counts here: the replaced header keeps its place and original spelling, and new
  // ones follow.
  EXPECT_EQ(merged, nlohmann::json::parse(R"([{"name":"Accept","value":"text/html"},
                                              {"name":"User-Agent","value":"mine"},
                                              {"name":"X-Probe","value":"one"}])"));
  EXPECT_EQ(merged_headers(nlohmann::json::object(), ""), nlohmann::json::array());
}

}  // namespace navigation_text_test
