#pragma once
// The connection commands of Work: the person's MCP servers per profile, listed beside the command-line tools,
// tried before they are kept (a preview), kept, checked again, signed in to and removed. The five commands that open
// or change a server go one at a time through one lock; a server is stored only as it was tried within the last
// 300 seconds, or unchanged. Secrets live in the credential store only, read and written on the blocking pool; they
// are never logged and the answers only name the ones held.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_connections/mcp_helpers.hpp"
#include "nomvel/app/work_connections/store.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/mcp/keychain.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/host/managed_state.hpp"

namespace nomvel::mcp {
enum class SignInOutcome : std::uint8_t;
}

namespace nomvel::desktop {

inline constexpr std::size_t kMaxDraftSecrets = 40;
inline constexpr std::size_t kMaxDraftSecretBytes = 8192;
inline constexpr std::size_t kMaxConnectionPreviews = 32;
inline constexpr std::chrono::seconds kConnectionPreviewLife{300};
inline constexpr std::chrono::seconds kConnectionSignInLimit{300};
inline constexpr std::string_view kConnectionSignInEvent = "nomvel:connection-sign-in";

// The MCP client's sign-in results the commands tell apart; every other code is a failure.
inline constexpr std::uint8_t kSignInTimedOut = 1;
inline constexpr std::uint8_t kSignInAgain = 2;
inline constexpr std::uint8_t kSignInCancelled = 3;

// What one sign-in ended with: signed in, or the client's result code.
struct ConnectionSignInOutcome {
  bool signed_in = false;
  std::uint8_t code = 0;
  friend bool operator==(const ConnectionSignInOutcome&, const ConnectionSignInOutcome&) = default;
};

// The MCP client's sign-in ends as the commands tell them apart: its code is the outcome's value (1 timed out, 2
// asks for another sign-in, 3 declined or cancelled; 4 and 5 could not start).
ConnectionSignInOutcome connection_sign_in_outcome(mcp::SignInOutcome outcome);

class SignInCancellation;
// The sign-in the commands ask for: the connection, its MCP endpoint, the attempt's request id and the signal a
// newer sign-in or the person's cancel raises.
struct ConnectionSignInTarget {
  std::string profile;
  std::string server;
  std::string url;
  std::string request_id;
  std::shared_ptr<SignInCancellation> signal;
};

// What the connection commands use of the rest of the program. The program installs one in the managed state; the
// tests install their own with scripted servers and the manual clock.
struct ConnectionCommandState;
class ConnectionServices {
 public:
  ConnectionServices();
  virtual ~ConnectionServices();
  ConnectionServices(const ConnectionServices&) = delete;
  ConnectionServices& operator=(const ConnectionServices&) = delete;
  // The application data folder, under which the store keeps its "connections" folder; none when unknown.
  virtual std::optional<std::string> data_folder() = 0;
  virtual app::work_connections::ServerSecretStore& secrets() = 0;
  virtual app::work_connections::McpConnector& connector() = 0;
  // The browser sign-in of one remote server at `target.url`; ends early when its awaiting is cancelled or the
  // target's signal is raised. None when this program has no sign-in to run.
  virtual asio::awaitable<std::optional<ConnectionSignInOutcome>> authorize_mcp_server(
      ConnectionSignInTarget target) = 0;
  // True once `wait` has passed; false when the wait was cancelled first.
  virtual asio::awaitable<bool> sleep_for(std::chrono::seconds wait) = 0;
  virtual platform::Clock& clock() = 0;
  virtual asio::thread_pool& blocking_pool() = 0;
  // Whether `authorize_mcp_server` runs a sign-in at all.
  virtual bool sign_in_available() const = 0;
  // Sends "nomvel:connection-sign-in" with `detail` to the main web view.
  virtual void emit_sign_in_event(std::string detail) = 0;

  // The connection lock and the previews these services' commands share; the program has one set per process.
  ConnectionCommandState& command_state() { return *state_; }

 private:
  std::unique_ptr<ConnectionCommandState> state_;
};

// ---- Secrets in the credential store ------------------------------------------------------------------------------

// The server secrets in the Keychain over the program's credential store (each operation takes the process-wide
// credential lock itself). A secret an older build kept in its own form (pieces under a text manifest) still reads,
// and the next save of it replaces it in the Keychain's form.
class CredentialServerSecrets final : public app::work_connections::ServerSecretStore {
 public:
  explicit CredentialServerSecrets(std::shared_ptr<platform::credentials::CredentialStore> store,
                                   platform::Clock& clock = platform::real_clock());
  std::expected<std::string, app::work_connections::SecretReadFailure> read_server_secret(
      std::string_view profile, std::string_view server, std::string_view account) override;
  bool write_server_secret(std::string_view profile, std::string_view server, std::string_view account,
                           std::string_view value) override;
  bool delete_server_secret(std::string_view profile, std::string_view server, std::string_view account) override;
  bool delete_server_secrets(std::string_view profile, std::string_view server) override;

 private:
  mcp::ConnectionSecretStore keychain_;
};

// ---- Shared pieces ------------------------------------------------------------------------------------------------

// The names of the secrets a server's transport uses: its secret environment variables as "env." names for a local
// server, "bearer" or "oauth" for a remote one that authenticates so, none otherwise.
std::vector<std::string> expected_secret_names(const ipc::work::connections::WorkServerV1& server);
// A draft may be stored: its own fields valid, at most 40 secrets of 1 to 8,192 bytes, each named as its transport
// expects, no name twice.
bool check_server_draft_secrets(const ipc::work::connections::WorkServerDraftV1& draft);

// The process-wide connection store, initialised under the services' data folder when still unset.
std::expected<app::work_connections::ConnectionStore*, ipc::work::WorkFailureV1> connection_store_handle(
    ConnectionServices& services);

// The server rows of a profile's servers: the secrets held for each, and whether it holds a sign-in. Blocking.
std::vector<ipc::work::connections::WorkServerRowV1> build_server_rows(
    const std::vector<ipc::work::connections::WorkServerV1>& servers, std::string_view profile,
    app::work_connections::ServerSecretStore& secrets);

// The connections view of `profile` as `expected` names it; the four tool rows only when `with_tools`.
asio::awaitable<ipc::work::connections::WorkConnectionsResponseV1> build_work_connections_view(
    ConnectionServices& services, std::string expected, bool with_tools);

// ---- The previews -------------------------------------------------------------------------------------------------

// A draft as it was tried: the secrets it was tried with and the tools the server listed.
struct ConnectionPreview {
  ipc::work::connections::WorkServerDraftV1 draft;
  app::work_connections::NewSecrets secrets;
  std::vector<app::work_connections::McpToolRecord> tools;
  platform::Clock::time_point made;
};

// At most 32 previews by (profile, server), each good for 300 seconds.
class ConnectionPreviewTable {
 public:
  // Drops the entries 300 s old or older, then inserts or replaces; false, inserting nothing, while 32 remain.
  bool record(std::string profile, std::string server, ConnectionPreview preview, platform::Clock::time_point now);
  // The entry when younger than 300 s.
  std::optional<ConnectionPreview> find(std::string_view profile, std::string_view server,
                                        platform::Clock::time_point now) const;
  void remove(std::string_view profile, std::string_view server);
  // Removes the entry when it is 300 s old or older at `now`: a newer preview of the server stays.
  void expire(std::string_view profile, std::string_view server, platform::Clock::time_point now);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, ConnectionPreview, std::less<>> entries_;
};

// ---- Sign-in ------------------------------------------------------------------------------------------------------

// The next request id: the decimal text of one counter of the process that only grows, from "1".
std::string next_sign_in_request_id();
// The event's detail: {"version":1,"phase":…,"profile":…,"id":…,"request_id":…}.
std::string connection_sign_in_event(std::string_view phase, std::string_view profile, std::string_view server,
                                     std::string_view request_id);
// One sign-in of (profile, server) at the MCP endpoint `url`: registered so that a newer one replaces and cancels it, announced as started,
// run for at most 300 seconds against its cancellation, and announced as finished whatever ends it, also when its
// task is dropped. None when the program runs no sign-in.
asio::awaitable<std::optional<ConnectionSignInOutcome>> authorize_mcp_connection(ConnectionServices& services,
                                                                                std::string profile,
                                                                                std::string server,
                                                                                std::string url);

// ---- The commands -------------------------------------------------------------------------------------------------

// The preview table of `services`' commands, for the tests.
ConnectionPreviewTable& connection_previews(ConnectionServices& services);

// The program's MCP client: a local server is started and checked with the client's own limits, a remote one reached
// over HTTP; an OAuth server's record is read from `credentials` (none: every OAuth server needs a sign-in).
std::unique_ptr<app::work_connections::McpConnector> make_program_mcp_connector(
    std::shared_ptr<platform::credentials::CredentialStore> credentials = nullptr);

// The program's services: the credential store of the managed state and the program's MCP client.
std::shared_ptr<ConnectionServices> make_program_connection_services(platform::host::ManagedState& state);

// The six connection commands, or none for any other name.
AsyncCommandBody work_connection_body(std::string_view name);

}  // namespace nomvel::desktop
