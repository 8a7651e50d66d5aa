/*
 * Turns JSON bodies from authorization servers into the few members the OAuth client uses. The
 * metadata and registration readers share one parsing step that yields an object or nothing, then
 * pick members by type. The partial token reader instead builds a reduced object and passes it to
 * the strict token reader, so both token paths end in the same rules.
 */
#include "oauth/answers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "nomvel/platform/secret.hpp"

namespace nomvel::mcp::detail {

namespace {

using json = nlohmann::json;

std::optional<json> answers_object(std::string_view body) {
  json value = json::parse(body, nullptr, false);
  // With exceptions turned off, malformed text comes back as a discarded value, which is treated
  // like any non-object.
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A missing member and one of another type look the same to the caller.
std::optional<std::string> answers_member_text(const json& document, const char* key) {
  const auto it = document.find(key);
  return it != document.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> read_resource_metadata_servers(std::string_view body) {
  const auto document = answers_object(body);
  if (!document) return std::nullopt;
  std::vector<std::string> servers;
  const auto add = [&](const json& value) {
    if (!value.is_string()) return;
    std::string_view text = value.get_ref<const std::string&>();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // The linear search keeps the first occurrence, so the order of the document survives.
    if (!text.empty() && std::ranges::find(servers, text) == servers.end()) servers.emplace_back(text);
  };
  // The single member is added first and so stays ahead of the list.
  if (const auto single = document->find("authorization_server"); single != document->end()) add(*single);
  if (const auto many = document->find("authorization_servers"); many != document->end() && many->is_array()) {
    for (const json& entry : *many) add(entry);
  }
  return servers;
}

std::optional<AuthorizationServerDocument> read_authorization_server_document(std::string_view body) {
  const auto document = answers_object(body);
  if (!document) return std::nullopt;
  AuthorizationServerDocument out;
  out.issuer = answers_member_text(*document, "issuer");
  out.authorization_endpoint = answers_member_text(*document, "authorization_endpoint");
  out.token_endpoint = answers_member_text(*document, "token_endpoint");
  out.registration_endpoint = answers_member_text(*document, "registration_endpoint");
  const auto iss = document->find("authorization_response_iss_parameter_supported");
  out.iss_parameter_supported = iss != document->end() && iss->is_boolean() && iss->get<bool>();
  return out;
}

std::optional<std::string> read_registered_client_id(std::string_view body) {
  const auto document = answers_object(body);
  if (!document) return std::nullopt;
  auto id = answers_member_text(*document, "client_id");
  // An empty id is refused like a missing one.
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::optional<OAuthTokenRecord> read_partial_token_response(std::string_view body) {
  const json document = json::parse(body, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  // Copying only known members of the right type means an expires_in sent as the string "3600" is
  // dropped, and the token then reads as having no stated lifetime.
  json kept = json::object();
  for (const char* key : {"access_token", "token_type", "refresh_token", "scope"}) {
    if (const auto it = document.find(key); it != document.end() && it->is_string()) kept[key] = *it;
  }
  if (const auto it = document.find("expires_in"); it != document.end() && it->is_number_unsigned()) {
    kept["expires_in"] = *it;
  }
  const platform::SecretText again(kept.dump(-1, ' ', false, json::error_handler_t::replace));
  // Without access_token or token_type the strict reader still refuses.
  return read_oauth_token_response(again.view());
}

}  // namespace nomvel::mcp::detail
