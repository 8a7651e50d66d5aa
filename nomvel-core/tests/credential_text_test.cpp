#include "nomvel/core/credential_text.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace nomvel::core
