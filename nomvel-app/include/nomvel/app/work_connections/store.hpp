#pragma once
// The per-profile store of the person's MCP servers: the connection file ("profile-<id>.json") and the tools last
// listed from each server ("profile-<id>.tools.json") under the data folder's "connections", plus one change record
// per connection kept in memory, so that a call prepared against a connection can tell that it was edited or removed
// since. Secrets never enter these files; a save writes them to the secret store first and puts the old values back
// when anything after fails. Every file operation blocks: callers run it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/mcp/records.hpp"

namespace nomvel::mcp {
class OAuthSecretSlot;
}  // namespace nomvel::mcp

namespace nomvel::app::work_connections {

using ipc::work::connections::WorkServerV1;

enum class ConnectionStoreError : std::uint8_t { Invalid, Full, Unavailable };

inline constexpr std::size_t kMaxProfileServers = 32;
inline constexpr std::size_t kMaxConnectionFileBytes = 262144;
inline constexpr std::size_t kMaxToolsPerServer = 128;
inline constexpr std::size_t kMaxProfileIdChars = 64;
inline constexpr std::string_view kConnectionsFolder = "connections";
inline constexpr std::string_view kGenerationExhausted = "connection generation exhausted";

// One MCP tool as the tools file and a session keep it: the client's own record of a listed tool.
using McpToolRecord = mcp::McpToolSpec;

struct ServerTools {
  std::string server;
  std::vector<McpToolRecord> tools;
  friend bool operator==(const ServerTools&, const ServerTools&) = default;
};

// Raised by one when a change begins and again when it ends; `in_flight` counts the changes in progress.
struct ConnectionGeneration {
  std::mutex lock;
  std::uint64_t generation = 0;
  std::uint64_t in_flight = 0;
};

struct ConnectionSnapshot {
  std::shared_ptr<ConnectionGeneration> record;
  std::uint64_t generation = 0;
};

class ConnectionChangeGuard {
 public:
  explicit ConnectionChangeGuard(std::shared_ptr<ConnectionGeneration> record);
  ConnectionChangeGuard(ConnectionChangeGuard&& other) noexcept = default;
  ConnectionChangeGuard& operator=(ConnectionChangeGuard&&) = delete;
  ConnectionChangeGuard(const ConnectionChangeGuard&) = delete;
  ConnectionChangeGuard& operator=(const ConnectionChangeGuard&) = delete;
  ~ConnectionChangeGuard();

 private:
  std::shared_ptr<ConnectionGeneration> record_;
};

class ConnectionStore {
 public:
  explicit ConnectionStore(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

  // Finds or makes the change record of one connection; entries of the map are never removed.
  std::shared_ptr<ConnectionGeneration> generation_of(std::string_view profile, std::string_view server);
  // Two writers of one profile would share a temporary name, so its file writes go one at a time.
  std::mutex& writer_lock(std::string_view profile);

 private:
  std::string root_;
  std::mutex generations_lock_;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<ConnectionGeneration>, std::less<>> generations_;
  std::mutex writers_lock_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> writers_;
};

// Sets the process-wide store once, at the data folder's "connections"; later calls change nothing.
void init_connection_store(std::string_view data_folder);
// The process-wide store, or null before `init_connection_store`.
ConnectionStore* connection_store();

// 1 to 64 ASCII letters or digits.
bool is_valid_profile_id(std::string_view profile);
std::expected<std::string, ConnectionStoreError> connection_file_path(const ConnectionStore& store,
                                                                      std::string_view profile);
std::expected<std::string, ConnectionStoreError> tools_file_path(const ConnectionStore& store,
                                                                 std::string_view profile);

std::expected<std::vector<WorkServerV1>, ConnectionStoreError> read_connection_file(const ConnectionStore& store,
                                                                                    std::string_view profile);
std::expected<void, ConnectionStoreError> write_connection_file(ConnectionStore& store, std::string_view profile,
                                                                const std::vector<WorkServerV1>& servers);
// The file's text: {"servers": …, "version": 1}, two-space indented, keys in code-point order.
std::string connection_file_text(const std::vector<WorkServerV1>& servers);

std::expected<std::vector<WorkServerV1>, ConnectionStoreError> upsert_connection_record(
    ConnectionStore& store, std::string_view profile, const WorkServerV1& server,
    const std::optional<std::string>& previous);
std::expected<std::vector<WorkServerV1>, ConnectionStoreError> delete_connection_record(ConnectionStore& store,
                                                                                        std::string_view profile,
                                                                                        std::string_view server);

// ---- Secrets ----

enum class SecretReadFailure : std::uint8_t { NotFound, Failed };

// The four secret operations over the credential store, keyed by (profile, server, account).
class ServerSecretStore {
 public:
  virtual ~ServerSecretStore() = default;
  virtual std::expected<std::string, SecretReadFailure> read_server_secret(std::string_view profile,
                                                                          std::string_view server,
                                                                          std::string_view account) = 0;
  virtual bool write_server_secret(std::string_view profile, std::string_view server, std::string_view account,
                                   std::string_view value) = 0;
  virtual bool delete_server_secret(std::string_view profile, std::string_view server,
                                    std::string_view account) = 0;
  virtual bool delete_server_secrets(std::string_view profile, std::string_view server) = 0;
};

// New secrets by account name ("bearer", "env.NAME"); an account not named keeps what the secret store holds.
using NewSecrets = std::map<std::string, std::string, std::less<>>;

std::expected<void, ConnectionStoreError> save_connection(ConnectionStore& store, std::string_view profile,
                                                          const WorkServerV1& server,
                                                          const std::optional<std::string>& previous,
                                                          const NewSecrets& secrets, ServerSecretStore& secret_store);
std::expected<void, ConnectionStoreError> remove_connection(ConnectionStore& store, std::string_view profile,
                                                            std::string_view server, ServerSecretStore& secret_store);

// ---- Tools file ----

std::vector<ServerTools> read_server_tools(const ConnectionStore& store, std::string_view profile);
// An absent list removes the server's entry.
std::expected<void, ConnectionStoreError> write_server_tools(ConnectionStore& store, std::string_view profile,
                                                             std::string_view server,
                                                             const std::optional<std::vector<McpToolRecord>>& tools);

// ---- Change generations ----

ConnectionChangeGuard begin_connection_change(ConnectionStore& store, std::string_view profile,
                                              std::string_view server);
// None while a change is in progress.
std::optional<ConnectionSnapshot> observe_connection(ConnectionStore& store, std::string_view profile,
                                                     std::string_view server);
bool connection_unchanged(const ConnectionSnapshot& snapshot);
// False with no store, a moved generation, or no enabled stored server equal to the enabled observed one.
bool connection_still_current(const ConnectionStore* store, std::string_view profile, const WorkServerV1& observed,
                              const ConnectionSnapshot& snapshot);
bool connection_still_current(std::string_view profile, const WorkServerV1& observed,
                              const ConnectionSnapshot& snapshot);

// The OAuth record slot handed to a connection's sign-in: reads pass through, while each write and removal runs
// inside a change of that connection, so that a session or a call prepared with the old tokens sees the new ones.
std::shared_ptr<mcp::OAuthSecretSlot> make_change_guarded_credential_store(ConnectionStore& store,
                                                                           std::string_view profile,
                                                                           std::string_view server,
                                                                           std::shared_ptr<mcp::OAuthSecretSlot> inner);

}  // namespace nomvel::app::work_connections
