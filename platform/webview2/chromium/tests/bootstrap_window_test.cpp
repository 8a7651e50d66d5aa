// A bootstrap page opened with the title its window is found by: an HTML text address names its document by that
// title (the first title element wins, so the page's own stays behind it), any other address is opened as it is, and
// no two titles are alike.

#include "../src/bootstrap_window.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

namespace bootstrap_window_test {

using nomvel::platform::webview2::chromium::bootstrap_window_token;
using nomvel::platform::webview2::chromium::titled_bootstrap_url;

TEST(BootstrapWindow, AnHtmlTextPageIsOpenedTitledByItsTokenAndAnyOtherAddressAsItIs) {
  struct Row {
    const char* url;
    const char* opened;
  };
  for (const Row row : {
           Row{"data:text/html,<title>nomvel</title>", "data:text/html,<title>T</title><title>nomvel</title>"},
           Row{"data:text/html,", "data:text/html,<title>T</title>"},
           Row{"about:blank", "about:blank"},
           Row{"data:text/plain,nomvel", "data:text/plain,nomvel"},
           Row{"", ""},
       }) {
    EXPECT_EQ(titled_bootstrap_url(row.url, "T"), row.opened) << row.url;
  }
}

TEST(BootstrapWindow, EachTokenIsANewOne) {
  std::set<std::string> tokens;
  for (int i = 0; i < 64; ++i) tokens.insert(bootstrap_window_token());
  EXPECT_EQ(tokens.size(), 64u);
  // 64 random bits after the process's own prefix.
  EXPECT_EQ(tokens.begin()->size(), std::string("nomvel-bootstrap-" + std::to_string(::getpid()) + "-").size() + 16);
}

}  // namespace bootstrap_window_test
