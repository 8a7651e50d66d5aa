#include "nomvel/engine/agent_profile_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nomvel::engine {
namespace {

TEST(AgentProfileNames, OnlyTheThreeExactFormsPass) {
  const std::string ulid = "01HZX3K4Q8V7T2M5N6P9R0S1AB";
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string digest = "EdHviqW_y3bhUZYk3watkYfzlAvr_woaofqzyJ53Zl4";
  const std::vector<std::pair<std::string, bool>> rows = {
      {"agent-" + ulid, true},
      {"agent-01hzx3k4q8v7t2m5n6p9r0s1ab", false},  // lower case
      {"agent-" + ulid.substr(1), false},
      {"agent-8" + ulid.substr(1), false},  // overflows 128 bits
      {"work-" + hex, true},
      {"work-0123456789ABCDEF0123456789ABCDEF", false},
      {"work-" + hex + "0", false},
      {"work-site-" + digest, true},
      {"work-site-" + digest + "=", false},                // padding
      {"work-site-" + digest.substr(0, 42) + "5", false},  // decodes, but its last bits are not zero
      {"work-site-" + digest + "A", false},                // 44 characters
      {"work-site-" + digest.substr(0, 42) + "+", false},  // not the URL-safe alphabet
      {"agent-" + ulid + std::string(40, 'a'), false},     // over 64 bytes
      {"work-" + hex.substr(0, 31) + "\xc3", false},
      {"", false},
      {"default", false},
  };
  for (const auto& [name, passes] : rows) EXPECT_EQ(is_agent_profile_name(name), passes) << name;
}

TEST(AgentProfileNames, WorkSiteNameIsTheDigestOfSchemePortAndSite) {
  EXPECT_EQ(work_site_profile_name("https://a.example.co.uk/x"),
            "work-site-EdHviqW_y3bhUZYk3watkYfzlAvr_woaofqzyJ53Zl4");
  EXPECT_EQ(work_site_profile_name("https://B.Example.CO.UK:443/y?q"),
            "work-site-EdHviqW_y3bhUZYk3watkYfzlAvr_woaofqzyJ53Zl4");
  EXPECT_EQ(work_site_profile_name("https://a.example.co.uk:8443/"),
            "work-site-qMlpF4d5msUQXIl5UeXnufEPVUuNBRSc6TY2I-sQ0q4");
  EXPECT_EQ(work_site_profile_name("http://www.example.com/"), "work-site-6rc900kG-szg3XLfKLfp0T4Z-Vfl83gjKljNdbWrP20");
  for (const char* none : {"https://192.0.2.1/", "https://[2001:db8::1]/", "https://co.uk/", "about:blank",
                           "chrome-extension://abc/", "not a url"}) {
    EXPECT_FALSE(work_site_profile_name(none).has_value()) << none;
  }
  EXPECT_TRUE(is_agent_profile_name(*work_site_profile_name("https://a.example.co.uk/x")));
}

}  // namespace
}  // namespace nomvel::engine
