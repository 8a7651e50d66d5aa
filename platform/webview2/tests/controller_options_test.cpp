/*
 * Checks the profile name rules of check_controller_options with a table of names, each expected
 * to give S_OK or E_INVALIDARG.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/platform/webview2/factories.hpp"

namespace controller_options_test {

using namespace nomvel::platform::webview2;

struct NameCase {
  const char* what;
  std::string name;
  bool valid;
};

// The rows pair up around the limits: 64 characters pass and 65 fail, and a dot or a space is
// allowed inside a name but not at its end. The empty name is valid.
const NameCase kNames[] = {
    {"the default profile", "", true},
    {"letters, digits, space and every allowed mark", "Work 7 #@$()+-_~.x", true},
    {"an agent's", "agent-01HZX3K8Q4V7N2M5P9R6T0W1YA", true},
    {"a work's", "work-0123456789abcdef0123456789abcdef", true},
    {"a work site's", "work-site-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE", true},
    {"exactly 64 characters", std::string(64, 'a'), true},
    {"65 characters", std::string(65, 'a'), false},
    {"a slash", "a/b", false},
    {"a colon", "a:b", false},
    {"a non-ASCII letter", "caf\xc3\xa9", false},
    {"a control character", std::string("a\nb"), false},
    {"a final dot", "name.", false},
    {"a final space", "name ", false},
};

TEST(ControllerOptions, ProfileNamesFollowTheRuntimesRules) {
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.what);
    // Fresh options for each row, so the name is the only thing that differs from the defaults.
    ControllerOptions options;
    options.profile_name = c.name;
    EXPECT_EQ(check_controller_options(options), c.valid ? S_OK : E_INVALIDARG);
  }
}

}  // namespace controller_options_test
