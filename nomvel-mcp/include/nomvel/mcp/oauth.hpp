#pragma once
// The saved OAuth state of one remote MCP server: the token response as received (RFC 6749 section 5.1,
// https://www.rfc-editor.org/rfc/rfc6749#section-5.1), the client identity registered at the authorization server,
// the scopes granted, when the tokens came and which issuer gave them. The record is a small JSON text kept as the
// connection's secret "oauth"; the tokens in it are secrets, so every copy the program makes is wiped when released
// and none is ever written to a log.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/mcp/keychain.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::mcp {

struct OAuthTokenRecord {
  platform::SecretText access_token;
  // Lower case: "bearer" and "mac" are the known types; any other is kept as it came, lower-cased.
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<platform::SecretText> refresh_token;
  // The response's "scope" split at spaces.
  std::optional<std::vector<std::string>> scope;
};

struct McpServerCredentials {
  // The client id the authorization server assigned, or a client metadata document URL.
  std::string client_id;
  std::optional<OAuthTokenRecord> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;
  std::optional<std::string> issuer;
};

// None for a text that is not the record: not JSON, no string `client_id`, a member of the wrong type or given twice.
// The object form and the array form of the five values are both read; unknown members are dropped.
std::optional<McpServerCredentials> read_mcp_server_credentials(std::string_view text);
// The compact JSON text, all five members in order; none when a text in it is not UTF-8.
std::optional<platform::SecretText> write_mcp_server_credentials(const McpServerCredentials& record);

// A token endpoint's answer (a JSON object); none without a string "access_token" and "token_type".
std::optional<OAuthTokenRecord> read_oauth_token_response(std::string_view text);

// An https URL with a host and a path other than "/": a client metadata document URL, valid at any issuer.
bool is_portable_client_id(std::string_view client_id);

// Seconds of life left: `expires_in` − (now − `token_received_at`), each step floored at 0; none without both.
std::optional<std::uint64_t> token_remaining_life(const McpServerCredentials& record, std::int64_t now);
// A token with this much life or less is refreshed before it is used.
inline constexpr std::uint64_t kTokenRefreshMarginSeconds = 29;

// The record of a connection the person is still adding: kept in memory only, never in the Keychain.
class PreviewOAuthSlot final : public OAuthSecretSlot {
 public:
  std::expected<platform::SecretText, KeychainError> read() override;
  std::expected<void, KeychainError> write(std::string_view text) override;
  std::expected<void, KeychainError> remove() override;
  // The text behind its lock; a poisoned lock reads as nothing and takes no write.
  base::PoisonableLock<std::optional<platform::SecretText>>& state() { return text_; }

 private:
  base::PoisonableLock<std::optional<platform::SecretText>> text_;
};

// The one error a store operation gives the OAuth client.
struct OAuthStoreError {
  std::string_view text = "store";
};

// Held while one refresh re-reads, refreshes and rewrites a record; the next waiter goes on when it is dropped.
class OAuthRefreshGuard {
 public:
  OAuthRefreshGuard() = default;
  OAuthRefreshGuard(OAuthRefreshGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  OAuthRefreshGuard& operator=(OAuthRefreshGuard&&) = delete;
  ~OAuthRefreshGuard();

 private:
  friend class OAuthCredentialStore;
  explicit OAuthRefreshGuard(bool held) : held_(held) {}
  bool held_ = false;
};

// The OAuth client's view of one server's slot: every slot call runs on `blocking`, never on the caller's runtime.
class OAuthCredentialStore {
 public:
  OAuthCredentialStore(std::shared_ptr<OAuthSecretSlot> slot, asio::any_io_executor blocking);

  // No text, a failing read and a text that is not the record all give none, the text left where it is.
  asio::awaitable<std::expected<std::optional<McpServerCredentials>, OAuthStoreError>> load();
  asio::awaitable<std::expected<void, OAuthStoreError>> save(const McpServerCredentials& record);
  // Failures are ignored.
  asio::awaitable<void> clear();
  // The authorization server refused a refresh; the record stays as it is for the next sign-in to replace.
  asio::awaitable<void> refresh_rejected();
  // The one lock of the process under which every refresh of every server runs.
  static asio::awaitable<OAuthRefreshGuard> lock();

 private:
  std::shared_ptr<OAuthSecretSlot> slot_;
  asio::any_io_executor blocking_;
};

}  // namespace nomvel::mcp
