// The readers of an authorization server's answers on their own: which members each takes, and the bodies each
// refuses.

#include <gtest/gtest.h>

#include "oauth/answers.hpp"

namespace nomvel::mcp::detail {
namespace {

using Servers = std::optional<std::vector<std::string>>;

// Feeds literal bodies to the four readers of an authorization server's answers and compares what
// they return. A body that is malformed or isn't a JSON object gives no result, while an optional
// member of the wrong type is dropped and the rest is kept. A client id and an access token are
// required, so a bad one refuses the whole answer. The readers are called on text alone, so the
// tests share no state and can run in any order.
TEST(OAuthAnswers, ResourceMetadataNamesItsServersOnceEach) {
  // In the first body the single server is trimmed and comes first, then b is added; the second a
  // is a duplicate, 7 isn't a string and the blank entries are dropped. An object without a usable
  // list gives an empty list, which is different from the refusal of a broken body.
  const std::pair<std::string_view, Servers> cases[] = {
      {R"({"authorization_server":" https://a ","authorization_servers":["https://b","https://a",7,"  ",""]})",
       std::vector<std::string>{"https://a", "https://b"}},
      {R"({"authorization_servers":"https://a"})", std::vector<std::string>{}},
      {R"({"resource":"https://mcp"})", std::vector<std::string>{}},
      {R"(["https://a"])", std::nullopt},
      {R"({"authorization_servers":[)", std::nullopt},
  };
  for (const auto& [body, servers] : cases) EXPECT_EQ(read_resource_metadata_servers(body), servers) << body;
}

TEST(OAuthAnswers, ServerDocumentKeepsItsStringMembersAndATrueFlag) {
  const auto full = read_authorization_server_document(
      R"({"issuer":"https://as","authorization_endpoint":"https://as/a","token_endpoint":"https://as/t",)"
      R"("registration_endpoint":"https://as/r","authorization_response_iss_parameter_supported":true})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->issuer, "https://as");
  EXPECT_EQ(full->authorization_endpoint, "https://as/a");
  EXPECT_EQ(full->token_endpoint, "https://as/t");
  EXPECT_EQ(full->registration_endpoint, "https://as/r");
  EXPECT_TRUE(full->iss_parameter_supported);

  // Wrong types cost only the member concerned: the document is still accepted, and the string
  // "true" doesn't set the flag.
  const auto odd = read_authorization_server_document(
      R"({"issuer":1,"token_endpoint":["https://as/t"],"authorization_response_iss_parameter_supported":"true"})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->issuer, std::nullopt);
  EXPECT_EQ(odd->token_endpoint, std::nullopt);
  EXPECT_FALSE(odd->iss_parameter_supported);
  // Valid JSON, but a bare string and not an object.
  EXPECT_FALSE(read_authorization_server_document("\"https://as\""));
  EXPECT_FALSE(read_authorization_server_document("<html>"));
}

TEST(OAuthAnswers, RegistrationGivesANonEmptyClientId) {
  // The reader returns the id alone, even when the answer carries a secret too.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"({"client_id":"c-1","client_secret":"s"})", "c-1"},
      {R"({"client_id":""})", std::nullopt},
      {R"({"client_id":7})", std::nullopt},
      {R"(["c-1"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [body, id] : cases) EXPECT_EQ(read_registered_client_id(body), id) << body;
}

TEST(OAuthAnswers, PartialTokenDropsMembersOfAWrongType) {
  // The token type comes back in lower case and the scope is split at the space, while the
  // lifetime and the refresh token are dropped for their types.
  const auto token = read_partial_token_response(
      R"({"access_token":"at","token_type":"Bearer","expires_in":"soon","refresh_token":5,"scope":"a b"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token.view(), "at");
  EXPECT_EQ(token->token_type, "bearer");
  EXPECT_EQ(token->expires_in, std::nullopt);
  EXPECT_FALSE(token->refresh_token);
  EXPECT_EQ(token->scope, (std::vector<std::string>{"a", "b"}));
  // Without a usable access token nothing else in the answer counts.
  EXPECT_FALSE(read_partial_token_response(R"({"access_token":1,"token_type":"bearer"})"));
  EXPECT_FALSE(read_partial_token_response("[]"));
}

}  // namespace
}  // namespace nomvel::mcp::detail
