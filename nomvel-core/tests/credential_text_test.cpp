#include "nomvel/core/credential_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nomvel::core {
namespace {

TEST(CredentialText, KeyBlocksSchemesAndTokenShapesAreFoundAndOrdinaryTextIsNot) {
  struct Case {
    std::string text;
    bool secret;
  };
  const Case cases[] = {
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE...", true},
      {"  -----begin openssh private key-----  ", true},
      {"x -----BEGIN EC PRIVATE KEY----- y", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", true},
      {"-----BEGIN PUBLIC KEY-----\nMIIB", false},
      {"Authorization: Bearer abcdefghijkl", true},
      {"authorization: BASIC abcdefghijk", false},  // 11 bytes is not enough
      {"the bearer of good news", false},
      {"sk-0123456789abcdef", true},
      {"SK-0123456789ABCDEF", true},
      {"sk-12345", true},
      {"sk-1234", false},  // 7 bytes
      {"key ghp_abcdefghijklmnop, next", true},
      {"github_pat_", true},
      {"github_pa", false},
      {"AKIAABCDEFGHIJKLMNOP", true},
      {"akiaabcdefghijklmnop", false},
      {"XOXB-1234-5678", true},
      {"eyJhbGci.eyJzdWIiOjE.c2lnbmF0dXJl, then", true},
      {"eyJhbGci.eyJzdWIiOjE.c2lnbmF0dXJl.extra", false},
      {"docs.example.org/some_long.path_name", false},
      {"app.nomvel.dev", false},
      {"short", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contains_private_key_block(c.text), c.secret);
  }
}

const std::string kJwt = "eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl";

TEST(CredentialToken, PublishedPrefixesAndTokenShapes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"sk-abcd", false},  // 7 bytes, whatever the prefix
      {"key sk-abcde here", true},
      {"SK_LIVE_abcdef", true},
      {"rk_live_abcdef", true},
      {"ghp_abcd", true},
      {"glpat-abcdef", true},
      {"xoxp-1234567", true},
      {"XOXB-123456789", true},  // folded prefixes ignore case
      {"github_pat_", true},     // the fine-grained prefix on a token of exactly 11 bytes
      {"github_pat", false},
      {"AKIAABCDEFGHIJKLMNOP", true},
      {"akiaabcdefghijklmnop", false},  // cloud key ids keep their case
      {"ASIAABCDEFGH", true},
      {"AIzaSyAbcdefgh", true},
      {"aizasyabcdefgh", false},
      {kJwt, true},
      {kJwt + ",", true},
      {"token: " + kJwt + " next", true},
      {kJwt + ".eyJmb3VydGgi", false},  // a fourth part
      {"eyJhbGciOi.short.c2lnbmF0dXJl", false},
      {"abcJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl", false},
      {"/assets/main_bundle.sk-file.js", false},  // a run whose prefix is not a credential's
      {"/assets/sk-main_bundle.v2.js", true},
      {"plain page text without tokens", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(contains_credential_token(text), expected) << text;
}

TEST(PrivateKeyBlock, BeginLinesAuthorizationAndTokens) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"x\n-----begin rsa private key-----\nMIIE", true},
      {"  -----BEGIN RSA PRIVATE KEY-----  ", true},
      {"-----BEGIN EC PRIVATE KEY-----", true},
      {"-----BEGIN DSA PRIVATE KEY-----", true},
      {"-----BEGIN PRIVATE KEY-----", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"Bearer abcdefghijkl", true},
      {"Bearer abcdefghijk", false},
      {"Authorization: Basic\tdXNlcjpwYXNzd29yZA==", true},
      {"the bearer of good news", false},
      {"  sk-abcd  ", false},
      {" \xE2\x80\x83 AKIA123 \xE2\x80\x83", false},  // under 8 bytes once trimmed of Unicode white space
      {"id AKIAABCDEFGH", true},
      {"Order 12345 shipped", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(contains_private_key_block(text), expected) << text;
}

}  // namespace
}  // namespace nomvel::core
