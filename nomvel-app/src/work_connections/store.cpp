/*
 * Keeps a list of work servers and their tool lists for each profile as JSON files in one folder,
 * and tracks changes to connections in memory. Edits to a profile run under that profile's writer
 * lock, rebuild the whole file and put it in place with a rename. Around a change, a guard raises
 * the connection's generation at the start and at the end and counts it as in flight, so that code
 * holding an earlier snapshot can tell that its connection has moved. Saving a connection writes
 * secrets before the record, so that a failed record write can put the old secrets back.
 */
#include "nomvel/app/work_connections/store.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <variant>

#include "nomvel/ipc/call_checks.hpp"
#include "nomvel/mcp/keychain.hpp"
#include "nomvel/platform/export_file.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::app::work_connections {

namespace conn = ipc::work::connections;
using json = nlohmann::json;

namespace {

// The tools file holds whole input schemas; a file past this is not read at all rather than parsed unbounded.
constexpr std::size_t kStoreToolsFileBytes = 8u << 20;

// Both statics are built on first use, under the language's own thread-safe initialisation, so
// neither depends on the order in which source files set up their globals.
std::mutex& store_init_lock() {
  static std::mutex lock;
  return lock;
}
// Touched only with store_init_lock() held; null until init_connection_store has run.
std::unique_ptr<ConnectionStore>& store_slot() {
  static std::unique_ptr<ConnectionStore> store;
  return store;
}

// Ends the process rather than let a generation wrap round, since after a wrap an old snapshot
// could compare equal to a newer state. The length is passed to the format explicitly, so the text
// needs no terminating null.
[[noreturn]] void store_generation_exhausted() {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kGenerationExhausted.size()), kGenerationExhausted.data());
  std::abort();
}

// The caller holds the record's lock. The highest value ever reached is max - 1: a generation at
// max - 2 is still raised, and the call after that aborts.
void store_raise(std::uint64_t& generation) {
  if (generation >= std::numeric_limits<std::uint64_t>::max() - 1) store_generation_exhausted();
  ++generation;
}

// The temporary file sits beside its target, so the rename stays within one folder. The process id
// keeps two processes from sharing a name, and the writer lock does the same for threads:
// profile-ab.json in process 4321 is written as profile-ab.json.4321.
std::string store_temporary_path(const std::string& final_path) {
  return final_path + "." + std::to_string(static_cast<long long>(::getpid()));
}

// Whole file up to `limit` + 1 bytes; none for any read failure, a missing file included.
std::optional<std::string> store_read_file(const std::string& path, std::size_t limit) {
  auto& files = platform::real_file_system();
  auto file = files.open(path, platform::OpenMode::read);
  if (!file) return std::nullopt;
  // The extra byte lets a caller tell a file of exactly `limit` bytes from a longer one: with a
  // limit of 10, a 12-byte file comes back as 11 bytes and fails the caller's size check.
  auto text = file->read_up_to(limit + 1);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The caller holds the profile's writer lock.
std::expected<void, ConnectionStoreError> store_write_file(const ConnectionStore& store, const std::string& path,
                                                           const std::string& text) {
  // The target itself is touched only by the rename near the end, so a failure in an earlier step
  // leaves the old file as it was.
  auto& files = platform::real_file_system();
  if (!files.create_directories(store.root())) return std::unexpected(ConnectionStoreError::Unavailable);
  const std::string temporary = store_temporary_path(path);
  (void)files.remove_file(temporary);  // a leftover of an earlier process with this id
  {
    auto file = files.open(temporary, platform::OpenMode::create_new);
    if (!file) return std::unexpected(ConnectionStoreError::Unavailable);
    // The sync has to come before the rename; otherwise a crash could leave the final name on
    // contents that never reached the disk.
    if (!file->write_all(text) || !file->sync()) {
      // Closed by hand because the handle would otherwise stay open until the scope ends, which is
      // after the removal.
      file->close();
      (void)files.remove_file(temporary);
      return std::unexpected(ConnectionStoreError::Unavailable);
    }
  }
  if (!files.rename_file(temporary, path)) {
    (void)files.remove_file(temporary);
    return std::unexpected(ConnectionStoreError::Unavailable);
  }
  // The rename is in place; a folder that cannot be flushed leaves it to the kernel's own write-back.
  (void)platform::sync_directory(store.root());
  return {};
}

// These words are part of the file format, and store_transport matches them when reading. A word
// it does not know makes the whole connection file unreadable, so a new enumerator needs a change
// in both places.
std::string_view store_auth_text(conn::WorkServerAuthV1 auth) {
  switch (auth) {
    case conn::WorkServerAuthV1::None:
      return "none";
    case conn::WorkServerAuthV1::Bearer:
      return "bearer";
    case conn::WorkServerAuthV1::OAuth:
      return "oauth";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new enumerator lacks a case.
  return "none";
}

// Has to write the keys that store_server and its helpers require, with the types they expect,
// because one missing or mistyped key fails the read of the whole profile.
json store_server_json(const WorkServerV1& server) {
  json transport;
  if (const auto* stdio = std::get_if<conn::transport::Stdio>(&server.transport)) {
    json env = json::array();
    for (const auto& entry : stdio->env) {
      // An environment entry without a value is written with a null, which store_env_entry reads
      // back as no value. Each inner pair starts with a string, so the library builds an object
      // here and not an array.
      env.push_back({{"name", entry.name},
                     {"secret", entry.secret},
                     {"value", entry.value ? json(*entry.value) : json(nullptr)}});
    }
    transport = {{"kind", "stdio"}, {"command", stdio->command}, {"args", stdio->args}, {"env", std::move(env)}};
  } else {
    // std::get throws if the transport holds another alternative, so a third kind of transport
    // needs its own branch here and in store_transport.
    const auto& http = std::get<conn::transport::Http>(server.transport);
    transport = {{"kind", "http"}, {"url", http.url}, {"auth", store_auth_text(http.auth)}};
  }
  return {{"enabled", server.enabled}, {"id", server.id}, {"name", server.name}, {"transport", std::move(transport)}};
}

// The result points into `object`, so it lasts only while that object lives unchanged. On a value
// that is not an object, find gives end(), so a missing key and a wrong container both come out as
// null.
const json* store_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key and one of the wrong type both give none, so {"id": 5} counts as having no id. The
// type is tested first because get throws on a mismatch.
std::optional<std::string> store_string(const json& object, std::string_view key) {
  const json* value = store_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only JSON true and false count; 1 or "true" gives none.
std::optional<bool> store_bool(const json& object, std::string_view key) {
  const json* value = store_member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// One entry that is not a string rejects the whole array, while an empty array is accepted and
// gives an empty list.
std::optional<std::vector<std::string>> store_strings(const json& object, std::string_view key) {
  const json* value = store_member(object, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing `value` and a null one both mean no value. Any other type rejects the entry, and
// through store_transport and store_server the whole file with it.
std::optional<conn::WorkServerEnvV1> store_env_entry(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto name = store_string(item, "name");
  auto secret = store_bool(item, "secret");
  if (!name || !secret) return std::nullopt;
  conn::WorkServerEnvV1 entry{std::move(*name), *secret, std::nullopt};
  if (const json* value = store_member(item, "value"); value != nullptr && !value->is_null()) {
    if (!value->is_string()) return std::nullopt;
    entry.value = value->get<std::string>();
  }
  return entry;
}

std::optional<conn::WorkServerTransportV1> store_transport(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto kind = store_string(object, "kind");
  // Comparing an empty optional with a text is false, so a missing kind passes both tests and
  // reaches the final none.
  if (kind == "stdio") {
    auto command = store_string(object, "command");
    auto args = store_strings(object, "args");
    const json* env = store_member(object, "env");
    if (!command || !args || env == nullptr || !env->is_array()) return std::nullopt;
    conn::transport::Stdio stdio{std::move(*command), std::move(*args), {}};
    for (const auto& item : *env) {
      auto entry = store_env_entry(item);
      if (!entry) return std::nullopt;
      stdio.env.push_back(std::move(*entry));
    }
    return stdio;
  }
  if (kind == "http") {
    auto url = store_string(object, "url");
    const auto auth = store_string(object, "auth");
    if (!url || !auth) return std::nullopt;
    // None is only the starting value. The text must be one of the three known words; an unknown
    // one is rejected, so it cannot turn into a server without authentication.
    conn::transport::Http http{std::move(*url), conn::WorkServerAuthV1::None};
    if (*auth == "bearer") {
      http.auth = conn::WorkServerAuthV1::Bearer;
    } else if (*auth == "oauth") {
      http.auth = conn::WorkServerAuthV1::OAuth;
    } else if (*auth != "none") {
      return std::nullopt;
    }
    return http;
  }
  return std::nullopt;
}

// Strict about the keys it needs and silent about the rest: an unknown key is ignored, and is gone
// after the next edit because the file is rebuilt from these records.
std::optional<WorkServerV1> store_server(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto enabled = store_bool(object, "enabled");
  auto id = store_string(object, "id");
  auto name = store_string(object, "name");
  const json* transport_json = store_member(object, "transport");
  if (!enabled || !id || !name || transport_json == nullptr) return std::nullopt;
  auto transport = store_transport(*transport_json);
  if (!transport) return std::nullopt;
  return WorkServerV1{std::move(*id), std::move(*name), std::move(*transport), *enabled};
}

// A schema is text in memory but nested JSON in the file. Text that does not parse is stored as
// null and comes back from store_tools_of as the text "null".
json store_tool_json(const McpToolRecord& tool) {
  // The false turns exceptions off, so bad text gives a discarded value to test for. The other
  // parses in this file work the same way.
  json schema = json::parse(tool.schema, nullptr, false);
  if (schema.is_discarded()) schema = nullptr;
  return {{"description", tool.description},
          {"destructive", tool.destructive ? json(*tool.destructive) : json(nullptr)},
          {"name", tool.name},
          {"read_only", tool.read_only ? json(*tool.read_only) : json(nullptr)},
          {"schema", std::move(schema)},
          {"title", tool.title ? json(*tool.title) : json(nullptr)}};
}

// More forgiving than the server list: an entry without a usable name is skipped, and a mistyped
// title or flag just becomes none. The limit counts the tools kept, so skipped entries use up no
// place.
std::vector<McpToolRecord> store_tools_of(const json& list) {
  std::vector<McpToolRecord> tools;
  if (!list.is_array()) return tools;
  for (const auto& item : list) {
    if (tools.size() == kMaxToolsPerServer) break;
    if (!item.is_object()) continue;
    auto name = store_string(item, "name");
    if (!name) continue;
    McpToolRecord tool;
    tool.name = std::move(*name);
    tool.title = store_string(item, "title");
    tool.description = store_string(item, "description").value_or("");
    const json* schema = store_member(item, "schema");
    tool.schema = schema == nullptr ? "null" : schema->dump();
    tool.read_only = store_bool(item, "read_only");
    tool.destructive = store_bool(item, "destructive");
    tools.push_back(std::move(tool));
  }
  return tools;
}

// Holds the connection's change record itself, so the slot may outlive the store object it was made from.
class StoreChangeGuardedSlot final : public mcp::OAuthSecretSlot {
 public:
  StoreChangeGuardedSlot(std::shared_ptr<ConnectionGeneration> record, std::shared_ptr<mcp::OAuthSecretSlot> inner)
      : record_(std::move(record)), inner_(std::move(inner)) {}
  // Reading changes nothing, so it starts no change and leaves snapshots valid.
  std::expected<platform::SecretText, mcp::KeychainError> read() override { return inner_->read(); }
  std::expected<void, mcp::KeychainError> write(std::string_view text) override {
    // The guard lives until the inner call has returned. Earlier snapshots stop matching even when
    // the write fails, and none can be taken while it runs.
    const ConnectionChangeGuard change(record_);
    return inner_->write(text);
  }
  std::expected<void, mcp::KeychainError> remove() override {
    const ConnectionChangeGuard change(record_);
    return inner_->remove();
  }

 private:
  std::shared_ptr<ConnectionGeneration> record_;
  std::shared_ptr<mcp::OAuthSecretSlot> inner_;
};

// Gives an object whatever happens: a file that is missing, too long or malformed counts as empty,
// so callers can iterate over it or assign to a key without checking first.
json store_tools_object(const std::string& path) {
  auto text = store_read_file(path, kStoreToolsFileBytes);
  if (!text || text->size() > kStoreToolsFileBytes) return json::object();
  json parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return json::object();
  return parsed;
}

}  // namespace

// The record must not be null. Both fields change under one lock, so nobody sees one without the
// other. Guards may overlap: from generation 4 with nothing in flight, two guards lead to 6 with
// two in flight, and to 8 with none once both have ended.
ConnectionChangeGuard::ConnectionChangeGuard(std::shared_ptr<ConnectionGeneration> record)
    : record_(std::move(record)) {
  std::lock_guard lock(record_->lock);
  store_raise(record_->generation);
  ++record_->in_flight;
}

// A null record marks a guard with nothing to end, which is the state a shared_ptr is left in
// after being moved from.
ConnectionChangeGuard::~ConnectionChangeGuard() {
  if (!record_) return;
  std::lock_guard lock(record_->lock);
  store_raise(record_->generation);
  --record_->in_flight;
}

// Gives the same record to all who ask for this pair while it is alive, so guards and snapshots of
// a connection meet at one object. The map holds it weakly: when the last owner goes, the next
// call makes a fresh record. No old snapshot can be compared with that one, because a snapshot
// keeps its own record alive.
std::shared_ptr<ConnectionGeneration> ConnectionStore::generation_of(std::string_view profile,
                                                                     std::string_view server) {
  std::lock_guard lock(generations_lock_);
  auto& slot = generations_[{std::string(profile), std::string(server)}];
  if (auto record = slot.lock()) return record;
  auto record = std::make_shared<ConnectionGeneration>();
  slot = record;
  return record;
}

// The inner lock covers only the lookup; the caller locks the returned mutex itself. The mutex
// sits behind a pointer and so does not move when the map grows, which keeps the reference valid.
// It is not recursive, so a function holding it must not call another that takes it.
std::mutex& ConnectionStore::writer_lock(std::string_view profile) {
  std::lock_guard lock(writers_lock_);
  auto& slot = writers_[std::string(profile)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The first call wins; a later one does nothing, even with another folder.
void init_connection_store(std::string_view data_folder) {
  std::lock_guard lock(store_init_lock());
  if (store_slot()) return;
  store_slot() = std::make_unique<ConnectionStore>(std::string(data_folder) + "/" + std::string(kConnectionsFolder));
}

// Callers use the pointer after the lock is released. That works because a store, once set, is
// never replaced or reset here, and a new way to do so would break it.
ConnectionStore* connection_store() {
  std::lock_guard lock(store_init_lock());
  return store_slot().get();
}

// The id becomes part of a file name, so separators and dots must stay out: ab12 passes, while
// ../x and an empty id fail. The ranges are spelled out because isalnum depends on the locale.
bool is_valid_profile_id(std::string_view profile) {
  if (profile.empty() || profile.size() > kMaxProfileIdChars) return false;
  return std::ranges::all_of(profile, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::expected<std::string, ConnectionStoreError> connection_file_path(const ConnectionStore& store,
                                                                      std::string_view profile) {
  if (!is_valid_profile_id(profile)) return std::unexpected(ConnectionStoreError::Invalid);
  return store.root() + "/profile-" + std::string(profile) + ".json";
}

// Profile ab has the files profile-ab.json and profile-ab.tools.json. As an id cannot hold a dot,
// no profile's connection file can take the name of another's tools file.
std::expected<std::string, ConnectionStoreError> tools_file_path(const ConnectionStore& store,
                                                                 std::string_view profile) {
  if (!is_valid_profile_id(profile)) return std::unexpected(ConnectionStoreError::Invalid);
  return store.root() + "/profile-" + std::string(profile) + ".tools.json";
}

// A profile with no file yet has an empty list. Text that was read but is too long or malformed is
// an error instead, which stops upsert and delete before they replace contents they could not
// understand.
std::expected<std::vector<WorkServerV1>, ConnectionStoreError> read_connection_file(const ConnectionStore& store,
                                                                                    std::string_view profile) {
  auto path = connection_file_path(store, profile);
  if (!path) return std::unexpected(path.error());
  auto text = store_read_file(*path, kMaxConnectionFileBytes);
  if (!text) return std::vector<WorkServerV1>{};
  if (text->size() > kMaxConnectionFileBytes) return std::unexpected(ConnectionStoreError::Unavailable);
  const json parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(ConnectionStoreError::Unavailable);
  const json* version = store_member(parsed, "version");
  // The integer test also refuses 1.0, which the library parses as a floating-point number.
  if (version == nullptr || !version->is_number_integer() || *version != 1) {
    return std::unexpected(ConnectionStoreError::Unavailable);
  }
  const json* list = store_member(parsed, "servers");
  if (list == nullptr || !list->is_array()) return std::unexpected(ConnectionStoreError::Unavailable);
  std::vector<WorkServerV1> servers;
  for (const auto& item : *list) {
    auto server = store_server(item);
    if (!server) return std::unexpected(ConnectionStoreError::Unavailable);
    // Entries past the limit are still parsed first, so a malformed one there fails the read as it
    // would anywhere else; a well-formed one is dropped.
    if (servers.size() == kMaxProfileServers) continue;
    // An entry that work_server_from_file turns down is left out without failing the read, and
    // does not count towards the limit.
    if (auto kept = ipc::work_server_from_file(std::move(*server))) servers.push_back(std::move(*kept));
  }
  return servers;
}

// The library's default object type keeps its keys sorted, so equal lists give equal text.
std::string connection_file_text(const std::vector<WorkServerV1>& servers) {
  json list = json::array();
  for (const auto& server : servers) list.push_back(store_server_json(server));
  return json{{"servers", std::move(list)}, {"version", 1}}.dump(2);
}

namespace {

// The caller holds the profile's writer lock. upsert_connection_record and
// delete_connection_record use this and not write_connection_file, which would lock the same mutex
// a second time.
std::expected<void, ConnectionStoreError> store_write_servers(const ConnectionStore& store, std::string_view profile,
                                                              const std::vector<WorkServerV1>& servers) {
  auto path = connection_file_path(store, profile);
  if (!path) return std::unexpected(path.error());
  return store_write_file(store, *path, connection_file_text(servers));
}

}  // namespace

std::expected<void, ConnectionStoreError> write_connection_file(ConnectionStore& store, std::string_view profile,
                                                                const std::vector<WorkServerV1>& servers) {
  // Checked before the lock is asked for, since writer_lock adds a map entry for any id it is
  // given.
  if (!is_valid_profile_id(profile)) return std::unexpected(ConnectionStoreError::Invalid);
  std::lock_guard writer(store.writer_lock(profile));
  return store_write_servers(store, profile, servers);
}

// Replaces the record named by `previous`, or by the server's own id when there is none, and
// appends if that id is not stored. In a list of a and c, renaming a to b gives b and c in the
// same order, while renaming a to c is Invalid.
std::expected<std::vector<WorkServerV1>, ConnectionStoreError> upsert_connection_record(
    ConnectionStore& store, std::string_view profile, const WorkServerV1& server,
    const std::optional<std::string>& previous) {
  if (!ipc::work_server_draft_is_valid(server) || !is_valid_profile_id(profile)) {
    return std::unexpected(ConnectionStoreError::Invalid);
  }
  // Held from the read to the write, so that two upserts of one profile never both start from the same list.
  std::lock_guard writer(store.writer_lock(profile));
  auto servers = read_connection_file(store, profile);
  if (!servers) return std::unexpected(servers.error());
  const std::string& target = previous ? *previous : server.id;
  const auto has_id = [&](std::string_view id) {
    return std::ranges::find(*servers, id, &WorkServerV1::id);
  };
  // Without this, a rename onto an id already in use would leave two records with the same id.
  if (target != server.id && has_id(server.id) != servers->end()) {
    return std::unexpected(ConnectionStoreError::Invalid);
  }
  // A replacement works even in a full list; only an append is held to the limit.
  if (auto it = has_id(target); it != servers->end()) {
    *it = server;
  } else if (servers->size() >= kMaxProfileServers) {
    return std::unexpected(ConnectionStoreError::Full);
  } else {
    servers->push_back(server);
  }
  // Begun only after the checks, so a refused upsert leaves existing snapshots valid.
  ConnectionChangeGuard own = begin_connection_change(store, profile, server.id);
  std::optional<ConnectionChangeGuard> renamed;
  // A rename touches two connections, and a snapshot of the old id has to stop matching too.
  if (target != server.id) renamed.emplace(begin_connection_change(store, profile, target));
  if (auto written = store_write_servers(store, profile, *servers); !written) {
    return std::unexpected(written.error());
  }
  return servers;
}

// Removing an id that is not stored still rewrites the file and succeeds, so a repeated delete is
// no error. The guard begins before the wait for the lock and ends after its release.
std::expected<std::vector<WorkServerV1>, ConnectionStoreError> delete_connection_record(ConnectionStore& store,
                                                                                        std::string_view profile,
                                                                                        std::string_view server) {
  if (!is_valid_profile_id(profile)) return std::unexpected(ConnectionStoreError::Invalid);
  ConnectionChangeGuard change = begin_connection_change(store, profile, server);
  std::lock_guard writer(store.writer_lock(profile));
  auto servers = read_connection_file(store, profile);
  if (!servers) return std::unexpected(servers.error());
  std::erase_if(*servers, [&](const WorkServerV1& stored) { return stored.id == server; });
  if (auto written = store_write_servers(store, profile, *servers); !written) {
    return std::unexpected(written.error());
  }
  return servers;
}

// Works in three steps: note the old secrets, write the new ones, then upsert the record. A
// failure in the second or third step puts the noted values back before returning.
std::expected<void, ConnectionStoreError> save_connection(ConnectionStore& store, std::string_view profile,
                                                          const WorkServerV1& server,
                                                          const std::optional<std::string>& previous,
                                                          const NewSecrets& secrets, ServerSecretStore& secret_store) {
  if (!is_valid_profile_id(profile)) return std::unexpected(ConnectionStoreError::Invalid);
  std::vector<std::pair<std::string, std::optional<std::string>>> old_values;
  for (const auto& [account, value] : secrets) {
    auto stored = secret_store.read_server_secret(profile, server.id, account);
    if (stored) {
      old_values.emplace_back(account, std::move(*stored));
    } else if (stored.error() == SecretReadFailure::NotFound) {
      // None records that the account held nothing, so that the rollback deletes it again and does
      // not write an empty secret.
      old_values.emplace_back(account, std::nullopt);
    } else {
      // Nothing has been changed yet, so this can return without a rollback.
      return std::unexpected(ConnectionStoreError::Unavailable);
    }
  }
  // These guards outlast the ones inside upsert_connection_record, so no snapshot can be taken
  // between the first secret write and the end of a rollback. Without a rename, generation 4 goes
  // to 5 here, to 6 and 7 in the upsert, and to 8 on return.
  ConnectionChangeGuard own = begin_connection_change(store, profile, server.id);
  std::optional<ConnectionChangeGuard> renamed;
  if (previous && *previous != server.id) renamed.emplace(begin_connection_change(store, profile, *previous));

  // Stands when a secret write fails; a failed upsert replaces it with its own reason, such as
  // Full.
  ConnectionStoreError failure = ConnectionStoreError::Unavailable;
  bool written = true;
  for (const auto& [account, value] : secrets) {
    if (!secret_store.write_server_secret(profile, server.id, account, value)) {
      written = false;
      break;
    }
  }
  if (written) {
    auto upserted = upsert_connection_record(store, profile, server, previous);
    if (upserted) return {};
    failure = upserted.error();
  }
  // Covers all the accounts, including those the write loop did not reach. The first one that
  // cannot be restored ends the rollback, and Unavailable then takes the place of the original
  // reason.
  for (const auto& [account, old_value] : old_values) {
    const bool restored = old_value ? secret_store.write_server_secret(profile, server.id, account, *old_value)
                                    : secret_store.delete_server_secret(profile, server.id, account);
    if (!restored) return std::unexpected(ConnectionStoreError::Unavailable);
  }
  return std::unexpected(failure);
}

// Secrets go first: if that step fails, the record is still there to name the connection and the
// removal can be repeated.
std::expected<void, ConnectionStoreError> remove_connection(ConnectionStore& store, std::string_view profile,
                                                            std::string_view server, ServerSecretStore& secret_store) {
  if (!is_valid_profile_id(profile)) return std::unexpected(ConnectionStoreError::Invalid);
  ConnectionChangeGuard change = begin_connection_change(store, profile, server);
  if (!secret_store.delete_server_secrets(profile, server)) return std::unexpected(ConnectionStoreError::Unavailable);
  if (auto deleted = delete_connection_record(store, profile, server); !deleted) {
    return std::unexpected(deleted.error());
  }
  (void)write_server_tools(store, profile, server, std::nullopt);
  // A failure to drop the tool list is not reported, as the secrets and the record are gone by
  // now.
  return {};
}

// Takes no writer lock, since writers replace the file by a rename and do not edit it in place. An
// invalid id gives an empty list, like a missing file.
std::vector<ServerTools> read_server_tools(const ConnectionStore& store, std::string_view profile) {
  auto path = tools_file_path(store, profile);
  if (!path) return {};
  // Needs a name of its own: items() only refers to the object, and looping over a temporary would
  // leave that reference dangling.
  const json object = store_tools_object(*path);
  std::vector<ServerTools> out;
  for (const auto& [server, list] : object.items()) out.push_back(ServerTools{server, store_tools_of(list)});
  return out;
}

// None removes the server's entry, while an empty list keeps the server with no tools.
std::expected<void, ConnectionStoreError> write_server_tools(ConnectionStore& store, std::string_view profile,
                                                             std::string_view server,
                                                             const std::optional<std::vector<McpToolRecord>>& tools) {
  auto path = tools_file_path(store, profile);
  if (!path) return std::unexpected(path.error());
  std::lock_guard writer(store.writer_lock(profile));
  // Read under the lock, so that two writers for different servers do not drop each other's lists.
  json object = store_tools_object(*path);
  if (!tools) {
    object.erase(std::string(server));
  } else {
    json list = json::array();
    for (const auto& tool : *tools) list.push_back(store_tool_json(tool));
    object[std::string(server)] = std::move(list);
  }
  return store_write_file(store, *path, object.dump(2));
}

// The change lasts as long as the returned guard; a caller that discards the result ends it at
// once.
ConnectionChangeGuard begin_connection_change(ConnectionStore& store, std::string_view profile,
                                              std::string_view server) {
  return ConnectionChangeGuard(store.generation_of(profile, server));
}

// Gives none while a change is in flight, so a snapshot always stands for a settled state.
std::optional<ConnectionSnapshot> observe_connection(ConnectionStore& store, std::string_view profile,
                                                     std::string_view server) {
  auto record = store.generation_of(profile, server);
  std::lock_guard lock(record->lock);
  if (record->in_flight != 0) return std::nullopt;
  const std::uint64_t generation = record->generation;
  // The lock refers to a mutex inside the record; moving the pointer into the snapshot keeps that
  // record alive until the lock is released.
  return ConnectionSnapshot{std::move(record), generation};
}

// The generation catches a change that has come and gone: with 4 in the snapshot and 6 in the
// record, nothing is in flight but the answer is still false.
bool connection_unchanged(const ConnectionSnapshot& snapshot) {
  if (!snapshot.record) return false;
  std::lock_guard lock(snapshot.record->lock);
  return snapshot.record->in_flight == 0 && snapshot.record->generation == snapshot.generation;
}

// The generation shows only changes made under a guard in this process. Comparing with the file
// also catches others, such as a write_connection_file call, which begins no guard, or an edit by
// another process.
bool connection_still_current(const ConnectionStore* store, std::string_view profile, const WorkServerV1& observed,
                              const ConnectionSnapshot& snapshot) {
  if (store == nullptr || !connection_unchanged(snapshot) || !observed.enabled) return false;
  auto servers = read_connection_file(*store, profile);
  if (!servers) return false;
  const bool found = std::ranges::any_of(*servers, [&](const WorkServerV1& stored) {
    return stored.enabled && stored.id == observed.id && stored.name == observed.name &&
           stored.transport == observed.transport;
  });
  // Asked again because a change may have begun during the file read, and one that alters only
  // secrets would not show in the record.
  return found && connection_unchanged(snapshot);
}

// Uses the process-wide store; before it is initialised the answer is false.
bool connection_still_current(std::string_view profile, const WorkServerV1& observed,
                              const ConnectionSnapshot& snapshot) {
  return connection_still_current(connection_store(), profile, observed, snapshot);
}

// The record is looked up once, here. As the slot keeps it alive, later observers of this
// connection get the same one.
std::shared_ptr<mcp::OAuthSecretSlot> make_change_guarded_credential_store(ConnectionStore& store,
                                                                           std::string_view profile,
                                                                           std::string_view server,
                                                                           std::shared_ptr<mcp::OAuthSecretSlot> inner) {
  return std::make_shared<StoreChangeGuardedSlot>(store.generation_of(profile, server), std::move(inner));
}

}  // namespace nomvel::app::work_connections
