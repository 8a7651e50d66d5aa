#pragma once
// What the OAuth client reads of an authorization server's answers, apart from the requests that fetch them: the
// protected-resource metadata's servers (RFC 9728), an authorization-server metadata document (RFC 8414), the client
// id a registration assigns (RFC 7591) and a token answer read member by member. Each reads one body; none of them
// throws or keeps more than the members it names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/mcp/oauth.hpp"

namespace nomvel::mcp::detail {

// The authorization servers a protected-resource metadata document names ("authorization_server", then each of
// "authorization_servers"), trimmed of ASCII white space, the empty and the repeated ones left out; none when the
// body is no JSON object.
std::optional<std::vector<std::string>> read_resource_metadata_servers(std::string_view body);

struct AuthorizationServerDocument {
  std::optional<std::string> issuer;
  std::optional<std::string> authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> registration_endpoint;
  bool iss_parameter_supported = false;
};
// The members of an authorization-server metadata document that are strings (the flag only when it is true); none
// when the body is no JSON object.
std::optional<AuthorizationServerDocument> read_authorization_server_document(std::string_view body);

// The non-empty string "client_id" of a registration answer's body; none for any other body.
std::optional<std::string> read_registered_client_id(std::string_view body);

// A token answer that the strict reading refuses but whose required members are sound: the members of a wrong type
// are dropped and the rest read again.
std::optional<OAuthTokenRecord> read_partial_token_response(std::string_view body);

}  // namespace nomvel::mcp::detail
