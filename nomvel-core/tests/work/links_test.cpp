#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/links.hpp"

namespace {

using namespace nomvel::core::work;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WorkHostName, Cases) {
  const std::string label63 = repeat("a", 63);
  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"example.com", true},
      {"ab.cd", true},
      {"a-b.c0.io", true},
      {"example", false},
      {"example.c", false},
      {"example.c0", false},
      {"-example.com", false},
      {"example-.com", false},
      {"Example.com", false},
      {"example..com", false},
      {".example.com", false},
      {"example.com.", false},
      {"ex_ample.com", false},
      {label63 + ".com", true},
      {label63 + "a.com", false},
      // 3 × 63 + 3 dots + 61 = 253 bytes, and one more
      {label63 + "." + label63 + "." + label63 + "." + repeat("b", 61), true},
      {label63 + "." + label63 + "." + label63 + "." + repeat("b", 62), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_host_name(c.host), c.ok) << c.host;
}

TEST(WorkPlainIdentifier, Cases) {
  EXPECT_TRUE(is_plain_identifier("a"));
  EXPECT_TRUE(is_plain_identifier("Api_v2"));
  EXPECT_TRUE(is_plain_identifier(repeat("a", 32)));
  EXPECT_FALSE(is_plain_identifier(repeat("a", 33)));
  EXPECT_FALSE(is_plain_identifier(""));
  EXPECT_FALSE(is_plain_identifier("_a"));
  EXPECT_FALSE(is_plain_identifier("2a"));
  EXPECT_FALSE(is_plain_identifier("a-b"));
  EXPECT_FALSE(is_plain_identifier("a b"));
}

TEST(WorkActionWords, Cases) {
  struct Case {
    std::string token;
    bool hit;
  };
  const Case cases[] = {
      {"logout", true},      {"Sign-Out", true},   {"delete_all", true}, {"DELETE", true},
      {"user.remove", true}, {"pay", true},        {"deleted", false},   {"payment", false},
      {"log_out", false},    {"settings", false},  {"", false},          {"deactivate", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_action_word(c.token), c.hit) << c.token;
}

TEST(WorkHumanCheck, Cases) {
  EXPECT_TRUE(mentions_human_check("The page asked for a human check"));
  EXPECT_TRUE(mentions_human_check("blocked: human check required"));
  EXPECT_TRUE(mentions_human_check("The site needs you to continue"));
  EXPECT_FALSE(mentions_human_check("The site needs you to continue."));
  EXPECT_FALSE(mentions_human_check("Human Check"));
  EXPECT_FALSE(mentions_human_check("timeout"));
}

TEST(WorkPublicDiscovery, ScopeCheck) {
  EXPECT_TRUE(check_public_discovery_scope({"best hiking boots", 1}));
  EXPECT_TRUE(check_public_discovery_scope({"q", 32}));
  EXPECT_FALSE(check_public_discovery_scope({"q", 0}));
  EXPECT_FALSE(check_public_discovery_scope({"q", 33}));
  EXPECT_FALSE(check_public_discovery_scope({"  ", 1}));
  EXPECT_TRUE(check_public_discovery_scope({repeat("\xC3\xA9", 512), 1}));
  EXPECT_FALSE(check_public_discovery_scope({repeat("\xC3\xA9", 513), 1}));
  EXPECT_FALSE(check_public_discovery_scope({repeat("\xE2\x82\xAC", 512) + "x", 1}));  // 1,537 bytes, 513 characters
}

}  // namespace
