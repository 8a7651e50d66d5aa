// libFuzzer target over the OAuth texts the client reads: the input is read as each answer of an authorization
// server within the bytes the client takes of it (a token answer, strictly and member by member, and a registration
// answer: 65,536; a protected-resource or authorization-server metadata document: 262,144) and as the saved
// credential record. Any input must end in a value or none, the same each time, never a crash, a sanitizer report or
// unbounded recursion. A token read keeps its type in lower case and its scope as non-empty words; the servers a
// document names are trimmed, non-empty and distinct; a record that reads, or one that holds a token read, writes
// back to a text that reads to a record writing the same text.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_mcp_oauth_answers
//   build/fuzz/nomvel-mcp/fuzz_mcp_oauth_answers -dict=nomvel-mcp/fuzz/fuzz_mcp_oauth_answers.dict \
//         nomvel-mcp/fuzz/corpus/fuzz_mcp_oauth_answers

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../src/oauth/answers.hpp"
#include "nomvel/mcp/oauth.hpp"

namespace {

using namespace nomvel::mcp;

constexpr std::size_t kTokenAnswerBytes = 65'536;
constexpr std::size_t kMetadataBytes = 262'144;

std::string text_of(const McpServerCredentials& record) {
  const auto text = write_mcp_server_credentials(record);
  if (!text) std::abort();  // every text of a record that was read is UTF-8
  return text->str();
}

// Written, read and written again: the same text.
void check_round_trip(const McpServerCredentials& record) {
  const std::string text = text_of(record);
  const auto again = read_mcp_server_credentials(text);
  if (!again || text_of(*again) != text) std::abort();
}

void check_token(const OAuthTokenRecord& token) {
  for (const char c : token.token_type) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (token.scope) {
    for (const std::string& scope : *token.scope) {
      if (scope.empty() || scope.contains(' ')) std::abort();
    }
  }
}

// Two readings of one token answer: the same, and kept in a record that writes back.
void read_token(const std::optional<OAuthTokenRecord>& token, const std::optional<OAuthTokenRecord>& again) {
  if (token.has_value() != again.has_value()) std::abort();
  if (!token) return;
  check_token(*token);
  McpServerCredentials record;
  record.client_id = "client";
  record.token_response = *token;
  const std::string written = text_of(record);
  record.token_response = *again;
  if (text_of(record) != written) std::abort();
  check_round_trip(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (size <= kTokenAnswerBytes) {
    read_token(read_oauth_token_response(text), read_oauth_token_response(text));
    read_token(detail::read_partial_token_response(text), detail::read_partial_token_response(text));
    const auto id = detail::read_registered_client_id(text);
    if (id != detail::read_registered_client_id(text) || (id && id->empty())) std::abort();
  }
  if (size <= kMetadataBytes) {
    const auto servers = detail::read_resource_metadata_servers(text);
    if (servers != detail::read_resource_metadata_servers(text)) std::abort();
    if (servers) {
      for (auto server = servers->begin(); server != servers->end(); ++server) {
        const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
        if (server->empty() || space(server->front()) || space(server->back())) std::abort();
        if (std::find(servers->begin(), server, *server) != server) std::abort();
      }
    }
    const auto document = detail::read_authorization_server_document(text);
    const auto again = detail::read_authorization_server_document(text);
    if (document.has_value() != again.has_value()) std::abort();
    if (document && (document->issuer != again->issuer || document->token_endpoint != again->token_endpoint ||
                     document->authorization_endpoint != again->authorization_endpoint ||
                     document->registration_endpoint != again->registration_endpoint ||
                     document->iss_parameter_supported != again->iss_parameter_supported)) {
      std::abort();
    }
  }

  const auto record = read_mcp_server_credentials(text);
  const auto again = read_mcp_server_credentials(text);
  if (record.has_value() != again.has_value()) std::abort();
  if (record) {
    if (text_of(*record) != text_of(*again)) std::abort();
    if (record->token_response) check_token(*record->token_response);
    check_round_trip(*record);
  }
  return 0;
}
