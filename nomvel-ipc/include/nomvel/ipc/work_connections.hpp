#pragma once
// The connection records of the front-end contract (module "nomvel_ipc::work::connections"): the command-line tools
// Work can use and the Model Context Protocol servers the person added, as Settings lists, saves, tests and signs in
// to them. The reader refuses every key it does not name. Secret values travel only inbound, inside a draft; a
// secret environment entry holds no value here, since its value lives in the credential store, and the records sent
// out only name the secrets held.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/ipc/work_failure.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work::connections {

enum class WorkServerAuthV1 : std::uint8_t { None, Bearer, OAuth };

struct WorkServerEnvV1 {
  std::string name;
  bool secret = false;
  std::optional<std::string> value;
  friend bool operator==(const WorkServerEnvV1&, const WorkServerEnvV1&) = default;
};

namespace transport {
struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::vector<WorkServerEnvV1> env;
  friend bool operator==(const Stdio&, const Stdio&) = default;
};
struct Http {
  std::string url;
  WorkServerAuthV1 auth = WorkServerAuthV1::None;
  friend bool operator==(const Http&, const Http&) = default;
};
}  // namespace transport

using WorkServerTransportV1 = std::variant<transport::Stdio, transport::Http>;
namespace transport {
// Beside the alternatives, where argument-dependent lookup of the variant finds it.
NOMVEL_JSON_TYPE(WorkServerTransportV1);
}  // namespace transport

struct WorkServerV1 {
  // Lower-case letters, digits and dashes; it namespaces the server's tools.
  std::string id;
  std::string name;
  WorkServerTransportV1 transport;
  bool enabled = false;
  friend bool operator==(const WorkServerV1&, const WorkServerV1&) = default;
};

// One added server as Settings lists it, with the names of the secrets the credential store holds for it.
struct WorkServerRowV1 {
  WorkServerV1 server;
  std::vector<std::string> secrets;
  bool signed_in = false;
  friend bool operator==(const WorkServerRowV1&, const WorkServerRowV1&) = default;
};

// A new secret for a server, named as `WorkServerRowV1::secrets` names it.
struct WorkServerSecretV1 {
  std::string account;
  std::string value;
  friend bool operator==(const WorkServerSecretV1&, const WorkServerSecretV1&) = default;
};

struct WorkServerDraftV1 {
  WorkServerV1 server;
  std::vector<WorkServerSecretV1> secrets;
  std::optional<std::string> previous;
  friend bool operator==(const WorkServerDraftV1&, const WorkServerDraftV1&) = default;
};

struct WorkServerToolV1 {
  std::string name;
  std::optional<std::string> title;
  bool asks = false;
  friend bool operator==(const WorkServerToolV1&, const WorkServerToolV1&) = default;
};

enum class WorkServerOutcomeV1 : std::uint8_t { Ready, SignIn, Cancelled, NotFound, Timeout, Failed };

struct WorkServerCheckV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  std::string id;
  WorkServerOutcomeV1 outcome = WorkServerOutcomeV1::Ready;
  std::optional<std::string> server_name;
  std::vector<WorkServerToolV1> tools;
  std::optional<WorkFailureV1> error;
  friend bool operator==(const WorkServerCheckV1&, const WorkServerCheckV1&) = default;
};

enum class WorkCliStatusV1 : std::uint8_t { SignedIn, SignedOut, Ready, Missing, Unknown };

// One command-line tool ("gh", "git", "codex" or "claude") as Settings shows it.
struct WorkCliRowV1 {
  std::string id;
  WorkCliStatusV1 status = WorkCliStatusV1::Unknown;
  std::optional<std::string> version;
  // Left out when unknown.
  std::optional<std::string> path;
  // The account the tool says it uses: a login, an email or a plan name.
  std::optional<std::string> account;
  friend bool operator==(const WorkCliRowV1&, const WorkCliRowV1&) = default;
};

struct WorkConnectionsResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  std::vector<WorkCliRowV1> clis;
  std::vector<WorkServerRowV1> servers;
  std::optional<WorkFailureV1> error;
  friend bool operator==(const WorkConnectionsResponseV1&, const WorkConnectionsResponseV1&) = default;
};

NOMVEL_JSON_TYPE(WorkServerAuthV1);
NOMVEL_JSON_TYPE(WorkServerEnvV1);
NOMVEL_JSON_TYPE(WorkServerV1);
NOMVEL_JSON_TYPE(WorkServerRowV1);
NOMVEL_JSON_TYPE(WorkServerSecretV1);
NOMVEL_JSON_TYPE(WorkServerDraftV1);
NOMVEL_JSON_TYPE(WorkServerToolV1);
NOMVEL_JSON_TYPE(WorkServerOutcomeV1);
NOMVEL_JSON_TYPE(WorkServerCheckV1);
NOMVEL_JSON_TYPE(WorkCliStatusV1);
NOMVEL_JSON_TYPE(WorkCliRowV1);
NOMVEL_JSON_TYPE(WorkConnectionsResponseV1);

// ---- The rules of a local server's lists --------------------------------------------------------------------------

inline constexpr std::size_t kMaxStdioArgBytes = 1024;
inline constexpr std::size_t kMaxStdioEnvNameBytes = 64;
inline constexpr std::size_t kMaxStdioEnvValueBytes = 4096;

// Every argument is at most 1,024 bytes and holds no control character (below U+0020, or U+007F to U+009F); an
// empty one is allowed. The first argument that breaks the rule refuses the whole list.
bool stdio_args_are_valid(std::span<const std::string> args);
// Every entry's name is 1 to 64 bytes of A to Z, 0 to 9 and "_", not beginning with a digit; a secret entry holds
// no value, not even an empty one; a value is at most 4,096 bytes without a NUL byte (other control characters are
// allowed in a value). The first entry that breaks a rule refuses the whole list.
bool stdio_env_is_valid(std::span<const WorkServerEnvV1> env);

// ---- Names of a connection's entries in the credential store ------------------------------------------------------

// The program's own reverse-domain name for connection entries, ending in its full stop.
inline constexpr std::string_view kConnectionEntryPrefix = "app.nomvel.connection.";
inline constexpr std::string_view kBearerSecretName = "bearer";
inline constexpr std::string_view kOAuthSecretName = "oauth";
inline constexpr std::string_view kEnvSecretNamePrefix = "env.";
inline constexpr std::string_view kSecretManifestEntry = "manifest";
// One stored piece of a secret's value, and the longest value kept at all.
inline constexpr std::size_t kMaxSecretPieceBytes = 2560;
inline constexpr std::size_t kMaxConnectionSecretBytes = 65536;

// Two lower-case hexadecimal digits per byte, in order, without separators; "" for "".
std::string hex_lower(std::string_view bytes);
// The secret name of a secret environment variable: "env." and its name.
std::string env_secret_name(std::string_view variable);
// The connection's base: the fixed prefix, hex of the profile's identifier text, "." and hex of the server's id.
std::string connection_entry_base(std::string_view profile, std::string_view server);
// The secret's prefix: the base, "/", hex of the secret's name, "/".
std::string connection_secret_prefix(std::string_view profile, std::string_view server, std::string_view secret);
// The prefix followed by "manifest".
std::string connection_manifest_entry(std::string_view secret_prefix);
// The entries of a value of that many bytes written under the generation: the prefix, the generation and the
// piece's number as three digits from "000", one piece per 2,560 bytes begun. Nothing for a value over 65,536
// bytes, which is never stored.
std::optional<std::vector<std::string>> connection_piece_entries(std::string_view secret_prefix,
                                                                 std::string_view generation, std::size_t value_bytes);

}  // namespace nomvel::ipc::work::connections
