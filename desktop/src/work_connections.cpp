/*
 * Runs the commands that list, try, save, check, sign in to and remove a profile's connection
 * servers, and supplies the program's real services behind them. A draft is first tried with its
 * secrets, and a try that lists tools leaves a short-lived entry in the preview table; a save
 * writes that entry, or else accepts only a server identical to the stored one. The commands that
 * try or change a server take turns on one lock in the command state, while the listing takes
 * none. File and credential work runs on a blocking pool, so the coroutines only wait for it. A
 * sign-in races the browser flow against a time limit and a cancel signal, and the removal command
 * raises that signal before it asks for the lock.
 */
#include "nomvel/desktop/work_connections.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <set>
#include <variant>

#include "nomvel/app/work/data_roots.hpp"
#include "nomvel/app/work_connections/cli_registry.hpp"
#include "nomvel/app/work_connections/connection_gate.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/credential_store.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/work_memories.hpp"
#include "nomvel/ipc/call_checks.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/mcp/client.hpp"
#include "nomvel/mcp/sign_in.hpp"

namespace nomvel::desktop {

namespace conn = ipc::work::connections;
namespace wc = app::work_connections;
namespace creds = platform::credentials;
using ipc::work::WorkFailureV1;

// ---- Secrets in the credential store ------------------------------------------------------------------------------

namespace {

// The form builds before the Keychain kept: pieces of a value under a text manifest, the generation (lower-case
// hexadecimal digits), ":" and the value's length in bytes, beside one index per server. Only read, and replaced by the
// Keychain's form on the next save of that secret.
struct LegacyConnectionManifest {
  std::string generation;
  std::size_t bytes = 0;
};

// Splits at the first colon and accepts only the exact form: "3fa:120" gives generation "3fa" and
// 120 bytes. ":120" has no generation, "3fa:" has no digits, and "3fa:12x" leaves text behind the
// number, so all three give nothing.
std::optional<LegacyConnectionManifest> connection_legacy_manifest_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  LegacyConnectionManifest out{std::string(text.substr(0, colon)), 0};
  const std::string_view digits = text.substr(colon + 1);
  // from_chars takes no sign or leading space for an unsigned type and reports a number too large
  // for size_t as an error. The end check then refuses anything left after the digits.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out.bytes);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // Upper-case digits are refused too: "3FA:120" is not a legacy manifest.
  if (!std::ranges::all_of(out.generation, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return out;
}

// The legacy manifest of the secret, when that is what its manifest target holds. Under the caller's lock.
std::optional<LegacyConnectionManifest> connection_legacy_manifest_under(creds::CredentialStore& store,
                                                                         const std::string& prefix) {
  // A missing manifest and one in another form give the same answer, so callers learn only whether
  // a readable legacy form is there.
  const auto blob = creds::credential_read(store, conn::connection_manifest_entry(prefix));
  if (!blob) return std::nullopt;
  return connection_legacy_manifest_of(blob->view());
}

// The whole value of a secret kept in the legacy form, or nothing: a value cut short or grown is a damaged one,
// never a secret to send.
std::optional<platform::SecretText> read_legacy_connection_secret(creds::CredentialStore& store, platform::Clock& clock,
                                                                  const std::string& prefix) {
  // The lock spans the manifest and all its pieces, so a writer that takes the same lock cannot
  // swap the pieces halfway through. Failing to get it within the wait counts as no value.
  const auto lock = creds::credential_store_lock(creds::kCredentialStoreLockWait, clock);
  if (!lock) return std::nullopt;
  const auto manifest = connection_legacy_manifest_under(store, prefix);
  if (!manifest) return std::nullopt;
  // The piece names follow from the generation and the length together, so a manifest whose length
  // allows no valid list of pieces ends here.
  const auto pieces = conn::connection_piece_entries(prefix, manifest->generation, manifest->bytes);
  if (!pieces) return std::nullopt;
  // The buffer has the manifest's length from the start, and the pieces are copied in at their
  // offsets, so it never grows while it holds the secret.
  platform::SecretBytes value(manifest->bytes);
  std::size_t filled = 0;
  for (const auto& piece : *pieces) {
    const auto read = creds::credential_read(store, piece);
    // filled never exceeds the buffer size, so the subtraction cannot wrap. With a manifest of 10
    // bytes and a first piece of 6, a second piece of 5 is more than the 4 left and the read gives
    // nothing.
    if (!read || read->size() > value.size() - filled) return std::nullopt;
    // An empty piece may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!read->empty()) std::memcpy(value.data() + filled, read->data(), read->size());
    filled += read->size();
  }
  // Pieces of 6 and 3 bytes under a manifest of 10 fill only 9, so the value was cut short.
  if (filled != value.size()) return std::nullopt;
  return platform::SecretText::copy_of(value.view());
}

// Looks at the manifest only, not the pieces, so a legacy secret with a damaged value can still be
// replaced. Without the lock the answer is false, which keeps the caller from deleting anything.
bool holds_legacy_connection_secret(creds::CredentialStore& store, platform::Clock& clock, const std::string& prefix) {
  const auto lock = creds::credential_store_lock(creds::kCredentialStoreLockWait, clock);
  return lock && connection_legacy_manifest_under(store, prefix).has_value();
}

}  // namespace

CredentialServerSecrets::CredentialServerSecrets(std::shared_ptr<creds::CredentialStore> store, platform::Clock& clock)
    : keychain_(std::move(store), clock) {}

// Asks the Keychain first and tries the legacy form only when the Keychain reports something other
// than a missing secret. NotFound therefore means nothing is stored, while Failed means the secret
// could not be read in either form. read_work_server_secrets depends on that difference.
std::expected<std::string, wc::SecretReadFailure> CredentialServerSecrets::read_server_secret(
    std::string_view profile, std::string_view server, std::string_view account) {
  const auto loaded = keychain_.load(profile, server, account);
  if (loaded) return loaded->str();
  if (loaded.error() == mcp::KeychainError::NotFound) return std::unexpected(wc::SecretReadFailure::NotFound);
  // The Keychain refuses a manifest it did not write: it may be one an older build wrote.
  if (const auto& store = keychain_.credentials()) {
    if (auto legacy = read_legacy_connection_secret(*store, keychain_.clock(),
                                                    conn::connection_secret_prefix(profile, server, account))) {
      return legacy->str();
    }
  }
  return std::unexpected(wc::SecretReadFailure::Failed);
}

bool CredentialServerSecrets::write_server_secret(std::string_view profile, std::string_view server,
                                                  std::string_view account, std::string_view value) {
  // The usual path ends here; everything below serves a save that failed because of an older
  // manifest.
  if (keychain_.save(profile, server, account, value)) return true;
  // A secret an older build kept fails the Keychain's save, as any manifest it cannot read does: it is deleted (the
  // manifest first, then every piece under it) and saved afresh. Should that save fail, the old value is gone; the
  // person was replacing it, and is told the save failed.
  const auto& store = keychain_.credentials();
  // The size is checked before the removal because a value over the limit would fail the second
  // save as well, after the old one had been deleted. The legacy check keeps a save that failed
  // for another reason from deleting a secret.
  if (!store || value.size() > mcp::kMaxKeychainSecretBytes ||
      !holds_legacy_connection_secret(*store, keychain_.clock(),
                                      conn::connection_secret_prefix(profile, server, account))) {
    return false;
  }
  // The second save runs only when the removal succeeded, so the new form is not written over
  // remains of the old one.
  return keychain_.remove(profile, server, account) && keychain_.save(profile, server, account, value);
}

bool CredentialServerSecrets::delete_server_secret(std::string_view profile, std::string_view server,
                                                   std::string_view account) {
  // The error of the Keychain is reduced to a plain false; callers learn that the deletion failed,
  // not why.
  return keychain_.remove(profile, server, account).has_value();
}

bool CredentialServerSecrets::delete_server_secrets(std::string_view profile, std::string_view server) {
  // Every name under the server's base: the Keychain's secrets, and a legacy form's pieces and index alike.
  return keychain_.remove_all(profile, server).has_value();
}

// ---- Shared pieces ------------------------------------------------------------------------------------------------

std::vector<std::string> expected_secret_names(const conn::WorkServerV1& server) {
  // The list comes from the server record alone and says nothing about what is stored. A local
  // program with one secret variable and two plain ones gives one name, and an HTTP server without
  // bearer or OAuth authentication gives none.
  std::vector<std::string> names;
  if (const auto* stdio = std::get_if<conn::transport::Stdio>(&server.transport)) {
    // Only a secret variable's value lives in the credential store; the others stand in the record itself.
    for (const auto& entry : stdio->env) {
      if (entry.secret) names.push_back(conn::env_secret_name(entry.name));
    }
  } else if (const auto* http = std::get_if<conn::transport::Http>(&server.transport)) {
    if (http->auth == conn::WorkServerAuthV1::Bearer) names.emplace_back(conn::kBearerSecretName);
    if (http->auth == conn::WorkServerAuthV1::OAuth) names.emplace_back(conn::kOAuthSecretName);
  }
  return names;
}

// Accepts a draft only when its server is valid and each secret it brings is one that server uses,
// within the size limit and given once. A secret that is expected but not given is no failure
// here, since an edit may leave a held one as it is.
bool check_server_draft_secrets(const conn::WorkServerDraftV1& draft) {
  if (!ipc::work_server_draft_is_valid(draft.server)) return false;
  if (draft.secrets.size() > kMaxDraftSecrets) return false;
  const auto expected = expected_secret_names(draft.server);
  // The set holds views into the draft's own strings, which stay in place for the whole call.
  std::set<std::string_view> seen;
  for (const auto& secret : draft.secrets) {
    // An empty value is refused and does not stand for "keep" or "delete".
    if (secret.value.empty() || secret.value.size() > kMaxDraftSecretBytes) return false;
    if (std::ranges::find(expected, secret.account) == expected.end()) return false;
    // insert reports false for a name already seen, so two values for one secret are refused and
    // the last does not quietly win.
    if (!seen.insert(secret.account).second) return false;
  }
  return true;
}

// Returns the process-wide store and opens it on first use. The pointer is not owned by the
// caller. Until the data folder is known the answer is Unavailable, and a later call tries again.
std::expected<wc::ConnectionStore*, WorkFailureV1> connection_store_handle(ConnectionServices& services) {
  if (wc::ConnectionStore* store = wc::connection_store()) return store;
  const auto folder = services.data_folder();
  if (!folder || folder->empty()) return std::unexpected(WorkFailureV1::Unavailable);
  // The store sets itself once; a second first caller finds it set and changes nothing.
  wc::init_connection_store(*folder);
  // The store is looked up again because the setup call's own result is not used; a setup that
  // left no store is answered as Unavailable.
  if (wc::ConnectionStore* store = wc::connection_store()) return store;
  return std::unexpected(WorkFailureV1::Unavailable);
}

// Reads the credential store once for each expected secret, so it belongs on the blocking pool. A
// server without expected secrets still gets its row, with an empty list.
std::vector<conn::WorkServerRowV1> build_server_rows(const std::vector<conn::WorkServerV1>& servers,
                                                     std::string_view profile, wc::ServerSecretStore& secrets) {
  std::vector<conn::WorkServerRowV1> rows;
  rows.reserve(servers.size());
  for (const auto& server : servers) {
    conn::WorkServerRowV1 row{server, {}, false};
    for (const auto& name : expected_secret_names(server)) {
      // Only whether it is held: the value read is dropped here and never leaves.
      if (!secrets.read_server_secret(profile, server.id, name)) continue;
      // For an OAuth server a stored record is what counts as signed in. The row does not say
      // whether the server would still accept that record.
      if (name == conn::kOAuthSecretName) row.signed_in = true;
      row.secrets.push_back(name);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

conn::WorkConnectionsResponseV1 connections_refused(std::string expected, WorkFailureV1 error) {
  conn::WorkConnectionsResponseV1 out;
  out.profile = std::move(expected);
  out.error = error;
  return out;
}

}  // namespace

// Builds the full answer for the settings view: the stored servers first, then the command-line
// tools if asked for, then which secrets are held. The services are captured by reference across
// suspensions, so the caller must keep them alive until this ends.
asio::awaitable<conn::WorkConnectionsResponseV1> build_work_connections_view(ConnectionServices& services,
                                                                             std::string expected, bool with_tools) {
  const auto store = connection_store_handle(services);
  if (!store) co_return connections_refused(std::move(expected), store.error());
  auto& pool = services.blocking_pool();
  // The job gets its own copy of the profile because expected is still needed for the answer.
  auto servers = co_await run_blocking_job([store = *store, profile = expected] {
    return wc::read_connection_file(*store, profile);
  }, pool);
  // Two layers can fail: the outer one is the job on the pool, the inner one is the reading of the
  // file. Both are answered as Unavailable.
  if (!servers || !*servers) co_return connections_refused(std::move(expected), WorkFailureV1::Unavailable);
  std::vector<conn::WorkCliRowV1> clis;
  if (with_tools) {
    // The registry is emptied before the probe so that this listing looks at the tools afresh.
    // Without with_tools both steps are skipped and clis stays empty.
    wc::clear_cli_tool_registry();
    clis = co_await wc::probe_connection_clis(pool.get_executor());
  }
  // The server list is moved into the job, so servers must not be used after this point.
  auto rows = co_await run_blocking_job([&services, servers = std::move(**servers), profile = expected] {
    return build_server_rows(servers, profile, services.secrets());
  }, pool);
  if (!rows) co_return connections_refused(std::move(expected), WorkFailureV1::Unavailable);
  conn::WorkConnectionsResponseV1 out;
  out.profile = std::move(expected);
  out.clis = std::move(clis);
  out.servers = std::move(*rows);
  co_return out;
}

// ---- The previews -------------------------------------------------------------------------------------------------

bool ConnectionPreviewTable::record(std::string profile, std::string server, ConnectionPreview preview,
                                    platform::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Expired entries go first so that they do not count against the limit below. An entry is
  // expired from the exact moment its age equals the life, the same bound find and expire use.
  std::erase_if(entries_, [now](const auto& entry) { return now - entry.second.made >= kConnectionPreviewLife; });
  auto key = std::pair{std::move(profile), std::move(server)};
  // A newer preview of a server takes its own entry's place and needs no room.
  if (!entries_.contains(key) && entries_.size() >= kMaxConnectionPreviews) return false;
  // The time is set here and not by the caller, so a preview's age counts from its recording.
  preview.made = now;
  entries_.insert_or_assign(std::move(key), std::move(preview));
  return true;
}

// Returns a copy, so the caller may use the preview after the mutex is released and even after the
// entry has been dropped. An expired entry that is still in the table is answered as absent.
std::optional<ConnectionPreview> ConnectionPreviewTable::find(std::string_view profile, std::string_view server,
                                                              platform::Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::pair{std::string(profile), std::string(server)});
  if (found == entries_.end() || now - found->second.made >= kConnectionPreviewLife) return std::nullopt;
  return found->second;
}

// Drops the entry whatever its age; a missing one is no error. Used after a save and before a
// removal.
void ConnectionPreviewTable::remove(std::string_view profile, std::string_view server) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::pair{std::string(profile), std::string(server)});
  if (found != entries_.end()) entries_.erase(found);
}

// Drops the entry only when it is old enough. With a life of 300 s, a preview made at 0 s and
// replaced at 100 s is only 200 s old when the first timer fires, so it stays, and the second
// timer removes it at about 400 s.
void ConnectionPreviewTable::expire(std::string_view profile, std::string_view server,
                                    platform::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::pair{std::string(profile), std::string(server)});
  if (found != entries_.end() && now - found->second.made >= kConnectionPreviewLife) entries_.erase(found);
}

std::size_t ConnectionPreviewTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- The command state --------------------------------------------------------------------------------------------

using ConnectionLockSlot = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Shared by the commands of one ConnectionServices object. The preview table guards itself with
// its own mutex, while the channel below orders whole commands.
struct ConnectionCommandState {
  // Guards only the first creation of the channel. It is not held while a command waits or runs.
  std::mutex creating;
  // One buffered value is the lock held; a sender waiting for room is a command waiting for it.
  std::unique_ptr<ConnectionLockSlot> lock;
  ConnectionPreviewTable previews;
};

// Constructor and destructor stand here, where ConnectionCommandState is a complete type, because
// creating and deleting it needs the full definition.
ConnectionServices::ConnectionServices() : state_(std::make_unique<ConnectionCommandState>()) {}
ConnectionServices::~ConnectionServices() = default;

ConnectionPreviewTable& connection_previews(ConnectionServices& services) {
  return services.command_state().previews;
}

namespace {

// The hold on the connection lock; it goes back on every path out of the command, before its answer is built.
class ConnectionLockHold {
 public:
  // Takes over a lock already held: the caller must have put its value into the channel first. The
  // hold does not own the channel, which lives in the command state.
  explicit ConnectionLockHold(ConnectionLockSlot* slot) : slot_(slot) {}
  // The source loses its slot in the move, so its destructor gives nothing back and the lock is
  // released once.
  ConnectionLockHold(ConnectionLockHold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  ConnectionLockHold& operator=(ConnectionLockHold&&) = delete;
  ConnectionLockHold(const ConnectionLockHold&) = delete;
  ~ConnectionLockHold() { release(); }
  void release() {
    // Taking the buffered value out makes room, which lets the next waiting sender complete. The
    // slot is cleared first, so a second release, such as the destructor's after an explicit one,
    // does nothing.
    if (slot_ != nullptr) std::exchange(slot_, nullptr)->try_receive([](asio::error_code, bool) {});
  }

 private:
  ConnectionLockSlot* slot_;
};

// Waits without blocking a thread until the lock is free. The lock is not recursive: a command
// that asked for it twice would wait for itself.
asio::awaitable<ConnectionLockHold> take_connection_lock(ConnectionServices& services) {
  ConnectionCommandState& state = services.command_state();
  const auto executor = co_await asio::this_coro::executor;
  ConnectionLockSlot* slot = nullptr;
  {
    std::lock_guard lock(state.creating);
    // The channel needs an executor, which is known only inside a running coroutine, so the first
    // command creates it. Its capacity of 1 is what makes it a lock.
    if (!state.lock) state.lock = std::make_unique<ConnectionLockSlot>(executor, 1);
    slot = state.lock.get();
  }
  // An error or cancellation of the send throws here, before a hold exists, so a command that
  // never got the lock cannot release another's.
  co_await slot->async_send(asio::error_code{}, true, asio::use_awaitable);
  co_return ConnectionLockHold(slot);
}

}  // namespace

// ---- Sign-in ------------------------------------------------------------------------------------------------------

static_assert(static_cast<std::uint8_t>(mcp::SignInOutcome::TimedOut) == kSignInTimedOut);
// connection_sign_in_outcome passes the client's result on as a plain number, so these values must
// agree. A renumbered enum then stops the build and does not silently change an answer.
static_assert(static_cast<std::uint8_t>(mcp::SignInOutcome::ExchangeFailed) == kSignInAgain);
static_assert(static_cast<std::uint8_t>(mcp::SignInOutcome::Declined) == kSignInCancelled);

ConnectionSignInOutcome connection_sign_in_outcome(mcp::SignInOutcome outcome) {
  return {outcome == mcp::SignInOutcome::SignedIn, static_cast<std::uint8_t>(outcome)};
}

// Counts up from "1" for the life of the process and may be called from several threads at once.
// The id tells two sign-ins of the same server apart.
std::string next_sign_in_request_id() {
  static std::atomic<std::uint64_t> counter{0};
  return std::to_string(counter.fetch_add(1) + 1);
}

std::string connection_sign_in_event(std::string_view phase, std::string_view profile, std::string_view server,
                                     std::string_view request_id) {
  // The ordered form keeps the keys in the order they are set, as in
  // {"version":1,"phase":"started","profile":"p","id":"s","request_id":"7"}.
  nlohmann::ordered_json detail;
  detail["version"] = 1;
  detail["phase"] = phase;
  detail["profile"] = profile;
  detail["id"] = server;
  detail["request_id"] = request_id;
  return detail.dump();
}

namespace {

// A sign-in's end, also when its task is dropped: its own entry goes and the finished event goes out.
class ConnectionSignInEnd {
 public:
  // Takes its own copies of the names, so the destructor does not depend on the coroutine's other
  // variables. The services are held by reference and must outlive it.
  ConnectionSignInEnd(ConnectionServices& services, std::string profile, std::string server, std::string request)
      : services_(services), profile_(std::move(profile)), server_(std::move(server)), request_(std::move(request)) {}
  ConnectionSignInEnd(const ConnectionSignInEnd&) = delete;
  ConnectionSignInEnd& operator=(const ConnectionSignInEnd&) = delete;
  ~ConnectionSignInEnd() {
    // The entry goes before the event is sent, so whoever reacts to the finished event no longer
    // finds this sign-in running. The request id tells its own entry from that of another sign-in
    // of the same server.
    connection_sign_ins().end(profile_, server_, request_);
    services_.emit_sign_in_event(connection_sign_in_event("finished", profile_, server_, request_));
  }

 private:
  ConnectionServices& services_;
  std::string profile_;
  std::string server_;
  std::string request_;
};

}  // namespace

asio::awaitable<std::optional<ConnectionSignInOutcome>> authorize_mcp_connection(ConnectionServices& services,
                                                                                std::string profile,
                                                                                std::string server,
                                                                                std::string url) {
  // Nothing has been registered or announced at this point, so a program without sign-in sends
  // neither a started nor a finished event. An empty result means that no sign-in could be run,
  // which differs from one that failed.
  if (!services.sign_in_available()) co_return std::nullopt;
  const std::string request = next_sign_in_request_id();
  // Registering the request is what lets the removal command cancel this sign-in by its profile
  // and server.
  const auto signal = connection_sign_ins().put(profile, server, request);
  const SignInCancellation::Listener listening = SignInCancellation::listen(signal);
  // Built before the started event is sent, so each started event is followed by a finished one,
  // even when the race below throws or the task is dropped.
  const ConnectionSignInEnd end(services, profile, server, request);
  services.emit_sign_in_event(connection_sign_in_event("started", profile, server, request));

  // The channel turns the cancel callback into something the race can wait for. Its one buffered
  // place keeps a cancel that arrives before the receive has begun.
  auto woken = std::make_shared<ConnectionLockSlot>(co_await asio::this_coro::executor, 1);
  // The callback holds only a weak reference, so a cancel that comes after the sign-in has ended
  // finds no channel and does nothing.
  signal->on_cancel([weak = std::weak_ptr<ConnectionLockSlot>(woken)] {
    if (const auto slot = weak.lock()) slot->try_send(asio::error_code{}, true);
  });
  using namespace asio::experimental::awaitable_operators;
  // The first to finish decides; the others are cancelled and waited for, so nothing outlives the sign-in.
  auto raced = co_await (services.authorize_mcp_server({profile, server, std::move(url), request, signal}) ||
                         services.sleep_for(kConnectionSignInLimit) ||
                         woken->async_receive(asio::experimental::as_tuple(asio::use_awaitable)));
  // The index names the branch that finished first, in the order written above: the browser flow,
  // the time limit, the cancel signal.
  switch (raced.index()) {
    // This may itself be empty, when the services find they cannot run a sign-in after all.
    case 0: co_return std::get<0>(raced);
    case 1: co_return ConnectionSignInOutcome{false, kSignInTimedOut};
    default: co_return ConnectionSignInOutcome{false, kSignInCancelled};
  }
}

// ---- The commands -------------------------------------------------------------------------------------------------

namespace {

using ConnectionSecretValues = std::map<std::string, std::optional<std::string>, std::less<>>;

conn::WorkServerCheckV1 connection_check_failed(std::string expected, std::string id, WorkFailureV1 error) {
  conn::WorkServerCheckV1 out;
  out.profile = std::move(expected);
  out.id = std::move(id);
  out.outcome = conn::WorkServerOutcomeV1::Failed;
  out.error = error;
  return out;
}

// The switch has no default, so a compiler that warns about unhandled values points here when an
// error is added. A value outside the cases is answered as Unavailable.
WorkFailureV1 connection_store_failure(wc::ConnectionStoreError error) {
  switch (error) {
    case wc::ConnectionStoreError::Invalid: return WorkFailureV1::Invalid;
    case wc::ConnectionStoreError::Full: return WorkFailureV1::Capacity;
    case wc::ConnectionStoreError::Unavailable: break;
  }
  return WorkFailureV1::Unavailable;
}

conn::WorkServerOutcomeV1 outcome_of_check(const wc::McpCheckResult& result) {
  // A failure decides before the tools are looked at.
  if (result.failure) {
    switch (*result.failure) {
      case wc::McpConnectFailureKind::ProgramNotFound: return conn::WorkServerOutcomeV1::NotFound;
      case wc::McpConnectFailureKind::Timeout: return conn::WorkServerOutcomeV1::Timeout;
      case wc::McpConnectFailureKind::SignInNeeded: return conn::WorkServerOutcomeV1::SignIn;
      default: return conn::WorkServerOutcomeV1::Failed;
    }
  }
  // Ready needs a tool list to be present, not to be filled: a server that connects and offers no
  // tools is still Ready.
  return result.tools ? conn::WorkServerOutcomeV1::Ready : conn::WorkServerOutcomeV1::Failed;
}

// Also used for results that are not Ready. Those without a tool list simply give an answer with
// no tools.
conn::WorkServerCheckV1 connection_check_answer(std::string expected, std::string id, conn::WorkServerOutcomeV1 outcome,
                                     const wc::McpCheckResult& result) {
  conn::WorkServerCheckV1 out;
  out.profile = std::move(expected);
  out.id = std::move(id);
  out.outcome = outcome;
  out.server_name = result.server_name;
  // Every call of a connection's tool is put to the person first.
  for (const auto& tool : result.tools.value_or(std::vector<wc::McpToolRecord>{})) {
    out.tools.push_back(conn::WorkServerToolV1{tool.name, tool.title, true});
  }
  return out;
}

// The sign-in's result as the commands answer it when it did not sign in.
conn::WorkServerOutcomeV1 outcome_of_sign_in(std::uint8_t code) {
  // Running out of time and being cancelled look the same to the caller; only a failed exchange is
  // answered as a server that still needs a sign-in.
  if (code == kSignInTimedOut || code == kSignInCancelled) return conn::WorkServerOutcomeV1::Cancelled;
  if (code == kSignInAgain) return conn::WorkServerOutcomeV1::SignIn;
  return conn::WorkServerOutcomeV1::Failed;
}

// A local program has no address and gives an empty string. The callers here ask only after
// is_oauth_server has said yes.
std::string connection_url(const conn::WorkServerV1& server) {
  const auto* http = std::get_if<conn::transport::Http>(&server.transport);
  return http != nullptr ? http->url : std::string();
}

bool is_oauth_server(const conn::WorkServerV1& server) {
  const auto* http = std::get_if<conn::transport::Http>(&server.transport);
  return http != nullptr && http->auth == conn::WorkServerAuthV1::OAuth;
}

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged. No
// match gives null.
const conn::WorkServerV1* find_connection_server(const std::vector<conn::WorkServerV1>& servers, std::string_view id) {
  const auto found = std::ranges::find(servers, id, &conn::WorkServerV1::id);
  return found == servers.end() ? nullptr : &*found;
}

// The secrets a draft is tried with: those held for the stored server it edits, only while that server's transport
// is the draft's (a held secret never goes to a changed endpoint), with the draft's new ones laid over them.
std::expected<ConnectionSecretValues, WorkFailureV1> read_work_server_secrets(wc::ConnectionStore& store,
                                                                             std::string_view profile,
                                                               const conn::WorkServerDraftV1& draft,
                                                               wc::ServerSecretStore& secrets) {
  // The stored record is read afresh, so the comparison below uses what is in the file now and not
  // what the form last showed.
  const auto servers = wc::read_connection_file(store, profile);
  if (!servers) return std::unexpected(WorkFailureV1::Unavailable);
  const conn::WorkServerV1* stored = find_connection_server(*servers, draft.server.id);
  // The new id is looked up first; the previous one matters only when the draft renames a server,
  // whose secrets still lie under the old id.
  if (stored == nullptr && draft.previous) stored = find_connection_server(*servers, *draft.previous);
  ConnectionSecretValues out;
  // The whole transport must match, not only the address: a changed variable or authentication
  // kind also leaves the held secrets out.
  if (stored != nullptr && stored->transport == draft.server.transport) {
    for (const auto& name : expected_secret_names(*stored)) {
      auto held = secrets.read_server_secret(profile, stored->id, name);
      if (held) {
        // A secret that is simply not stored is left out of the map and the connect goes on
        // without it. One that cannot be read stops the try, so the server is not tested with
        // fewer secrets than it has.
        out[name] = std::move(*held);
      } else if (held.error() == wc::SecretReadFailure::Failed) {
        return std::unexpected(WorkFailureV1::Unavailable);
      }
    }
  }
  // New values come last and win. With A and B held and only B in the draft, the server is tried
  // with the old A and the new B.
  for (const auto& secret : draft.secrets) out[secret.account] = secret.value;
  return out;
}

asio::awaitable<wc::McpCheckResult> connect_draft(ConnectionServices& services, std::string_view profile,
                                                  const conn::WorkServerV1& server,
                                                  const ConnectionSecretValues& secrets) {
  // Names the place of the OAuth record by profile and server id, so the launch refers to the
  // record by its owner.
  const wc::OAuthCredentialHandle oauth{std::string(profile), server.id};
  auto launch = wc::build_mcp_launch_with_secrets(server, secrets, oauth);
  // A server that cannot be launched is answered as an ordinary failed check, without calling the
  // connector. The cast carries the error over by its number, so the two enums must keep matching
  // values.
  if (!launch) co_return wc::McpCheckResult{std::nullopt, std::nullopt,
                                            static_cast<wc::McpConnectFailureKind>(launch.error())};
  co_return co_await services.connector().connect_mcp_server(std::move(*launch));
}

// Gives null when there is no manager or the services were never registered; admit_connection_call
// answers both as Unavailable.
std::shared_ptr<ConnectionServices> connection_services_of(const CommandCall& call) {
  const auto manager = call.context.app().manager;
  return manager ? manager->state.try_state<ConnectionServices>() : nullptr;
}

// The admission and the expected profile; the profile text and the services on success.
struct AdmittedConnectionCall {
  // The profile as admitted, used for all storage. Answers carry the text the caller sent.
  std::string profile;
  // Shared ownership keeps the services alive across the command's suspensions.
  std::shared_ptr<ConnectionServices> services;
};
// Admission comes first, so a refused call gets its own reason before the services are even looked
// up.
std::expected<AdmittedConnectionCall, WorkFailureV1> admit_connection_call(const CommandCall& call,
                                                                           std::string_view expected) {
  const auto profile = admit_personal_work_call(call, call.command.name, expected);
  if (!profile) return std::unexpected(profile.error());
  auto services = connection_services_of(call);
  if (!services) return std::unexpected(WorkFailureV1::Unavailable);
  return AdmittedConnectionCall{profile->to_string(), std::move(services)};
}

// Drops the preview 300 s after it was made, unless a newer preview of the server replaced it.
asio::awaitable<void> expire_connection_preview(std::shared_ptr<ConnectionServices> services, std::string profile,
                                                std::string server) {
  // Runs detached, so it takes its arguments by value and shares the services. A wait that was cut
  // short leaves the entry, which find still treats as expired once its time is up.
  if (!co_await services->sleep_for(kConnectionPreviewLife)) co_return;
  connection_previews(*services).expire(profile, server, services->clock().now());
}

// Reads without the connection lock, so the list can be shown while a long check or sign-in holds
// it.
asio::awaitable<CommandAnswer> work_connections_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto admitted = admit_connection_call(call, *expected);
  if (!admitted) co_return answer_value(connections_refused(std::move(*expected), admitted.error()));
  co_return answer_value(co_await build_work_connections_view(*admitted->services, std::move(*expected), true));
}

asio::awaitable<CommandAnswer> work_preview_connection_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto draft = future_argument<conn::WorkServerDraftV1>(call, 1);
  if (!draft) co_return draft.error();
  // Copied because both the draft and the id are still needed on the later failure paths.
  const std::string id = draft->server.id;
  const auto admitted = admit_connection_call(call, *expected);
  if (!admitted) co_return answer_value(connection_check_failed(std::move(*expected), id, admitted.error()));
  ConnectionServices& services = *admitted->services;
  const std::string& profile = admitted->profile;

  // Held through the connect and a possible sign-in, so the other commands that need it wait until
  // this try is over.
  auto hold = co_await take_connection_lock(services);
  if (!check_server_draft_secrets(*draft)) {
    co_return answer_value(connection_check_failed(*expected, id, WorkFailureV1::Invalid));
  }
  const auto store = connection_store_handle(services);
  if (!store) co_return answer_value(connection_check_failed(*expected, id, store.error()));
  // Capturing by reference works because the coroutine waits for the job here, so its variables
  // outlive it.
  auto secrets = co_await run_blocking_job([&] { return read_work_server_secrets(**store, profile, *draft,
                                                                                 services.secrets()); },
                                           services.blocking_pool());
  if (!secrets || !*secrets) co_return answer_value(connection_check_failed(*expected, id, WorkFailureV1::Unavailable));

  wc::McpCheckResult result = co_await connect_draft(services, profile, draft->server, **secrets);
  conn::WorkServerOutcomeV1 outcome = outcome_of_check(result);
  if (outcome == conn::WorkServerOutcomeV1::SignIn && is_oauth_server(draft->server)) {
    // A server that asks for a sign-in gets one within the same command. When none can be run the
    // result is empty, and the outcome stays SignIn.
    const auto signed_in = co_await authorize_mcp_connection(services, profile, id, connection_url(draft->server));
    if (signed_in && signed_in->signed_in) {
      // The sign-in alone proves nothing about the server, so the outcome and tools come from a
      // second connect.
      result = co_await connect_draft(services, profile, draft->server, **secrets);
      outcome = outcome_of_check(result);
    } else if (signed_in) {
      // Here only an ended sign-in counts as cancelled; every other result leaves the server asking for one.
      const bool ended = signed_in->code == kSignInTimedOut || signed_in->code == kSignInCancelled;
      outcome = ended ? conn::WorkServerOutcomeV1::Cancelled : conn::WorkServerOutcomeV1::SignIn;
    }
  }
  // Only a try that brought back tools can be saved later, so only that one is recorded.
  if (result.tools) {
    wc::NewSecrets tried;
    for (const auto& [name, value] : **secrets) {
      if (value) tried.emplace(name, *value);
    }
    ConnectionPreview preview{*draft, std::move(tried), *result.tools, {}};
    // Without room for the preview the try is answered as failed although the server replied,
    // because a save would then not find it.
    if (!connection_previews(services).record(profile, id, std::move(preview), services.clock().now())) {
      co_return answer_value(connection_check_failed(*expected, id, WorkFailureV1::Unavailable));
    }
  }
  if (outcome == conn::WorkServerOutcomeV1::Ready) {
    // Started after the recording, so the entry has reached its full age when the timer fires. The
    // timer shares the services and runs on after this command has answered.
    asio::co_spawn(co_await asio::this_coro::executor, expire_connection_preview(admitted->services, profile, id),
                   asio::detached);
  }
  hold.release();
  co_return answer_value(connection_check_answer(std::move(*expected), id, outcome, result));
}

asio::awaitable<CommandAnswer> work_save_connection_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto draft = future_argument<conn::WorkServerDraftV1>(call, 1);
  if (!draft) co_return draft.error();
  const auto admitted = admit_connection_call(call, *expected);
  if (!admitted) co_return answer_value(connections_refused(std::move(*expected), admitted.error()));
  ConnectionServices& services = *admitted->services;
  const std::string& profile = admitted->profile;
  const std::string id = draft->server.id;

  // Under the lock no other try can replace the preview between the lookup here and the write
  // below.
  auto hold = co_await take_connection_lock(services);
  const auto store = connection_store_handle(services);
  if (!store) co_return answer_value(connections_refused(std::move(*expected), store.error()));
  if (!check_server_draft_secrets(*draft)) {
    co_return answer_value(connections_refused(std::move(*expected), WorkFailureV1::Invalid));
  }
  // This is a copy, so a preview that expires during the save still completes it.
  auto preview = connection_previews(services).find(profile, id, services.clock().now());
  // The draft must be exactly the one tried, secrets included. A single changed character makes
  // the save act as if there were no preview.
  if (preview && preview->draft != *draft) preview.reset();
  auto saved = co_await run_blocking_job(
      [&]() -> std::expected<void, WorkFailureV1> {
        if (!preview) {
          // Without its preview only a server kept as it is may be saved: nothing new reaches a server untried.
          if (!draft->secrets.empty() || (draft->previous && *draft->previous != id)) {
            return std::unexpected(WorkFailureV1::Invalid);
          }
          // The file is compared and written within one job while the command lock is held, so no
          // other command here can change it in between.
          const auto servers = wc::read_connection_file(**store, profile);
          if (!servers) return std::unexpected(WorkFailureV1::Unavailable);
          const conn::WorkServerV1* stored = find_connection_server(*servers, id);
          // The whole record must equal the stored one, so this path cannot bring in a new server
          // or change an old one.
          if (stored == nullptr || *stored != draft->server) return std::unexpected(WorkFailureV1::Invalid);
        }
        // Stands for "no new secrets" when an unchanged server is saved without a preview.
        const wc::NewSecrets none;
        if (auto done = wc::save_connection(**store, profile, draft->server, draft->previous,
                                            preview ? preview->secrets : none, services.secrets());
            !done) {
          return std::unexpected(connection_store_failure(done.error()));
        }
        // The tool list is extra: the server is already saved, and a failure to write the list
        // does not undo that or change the answer.
        if (preview) static_cast<void>(wc::write_server_tools(**store, profile, id, preview->tools));
        return {};
      },
      services.blocking_pool());
  if (!saved) co_return answer_value(connections_refused(std::move(*expected), WorkFailureV1::Unavailable));
  if (!*saved) co_return answer_value(connections_refused(std::move(*expected), saved->error()));
  // Reached only after a successful save. A failed one leaves the preview, so the same draft can
  // be saved again while it lasts.
  connection_previews(services).remove(profile, id);
  hold.release();
  // The lock is already free while the new list is read. The command-line tools are not probed
  // again, so that part of the answer is empty.
  co_return answer_value(co_await build_work_connections_view(services, std::move(*expected), false));
}

// The stored server `id` of the profile, read under the lock, or the failure to answer.
asio::awaitable<std::expected<conn::WorkServerV1, WorkFailureV1>> stored_connection(ConnectionServices& services,
                                                                                     wc::ConnectionStore& store,
                                                                                     const std::string& profile,
                                                                                     const std::string& id) {
  // The job borrows the caller's store and profile, so the caller must wait for this coroutine
  // directly, as stored_connection_body does.
  auto servers = co_await run_blocking_job([&] { return wc::read_connection_file(store, profile); },
                                           services.blocking_pool());
  if (!servers || !*servers) co_return std::unexpected(WorkFailureV1::Unavailable);
  const conn::WorkServerV1* found = find_connection_server(**servers, id);
  // NotFound is kept apart from an unreadable file, so the caller can tell a removed server from a
  // broken store.
  if (found == nullptr) co_return std::unexpected(WorkFailureV1::NotFound);
  // Returns a copy, because the list that found points into ends with this coroutine.
  co_return *found;
}

// The two commands on a stored server: a check, or a sign-in and then, once signed in, the check.
asio::awaitable<CommandAnswer> stored_connection_body(const CommandCall& call, bool sign_in) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto id = future_argument<std::string>(call, 1);
  if (!id) co_return id.error();
  const auto admitted = admit_connection_call(call, *expected);
  if (!admitted) {
    co_return answer_value(connection_check_failed(std::move(*expected), std::move(*id), admitted.error()));
  }
  ConnectionServices& services = *admitted->services;

  // The stored server is read after the lock is taken, so a save or removal that was waiting ahead
  // is already reflected.
  auto hold = co_await take_connection_lock(services);
  const auto store = connection_store_handle(services);
  if (!store) co_return answer_value(connection_check_failed(std::move(*expected), std::move(*id), store.error()));
  const auto server = co_await stored_connection(services, **store, admitted->profile, *id);
  if (!server) co_return answer_value(connection_check_failed(std::move(*expected), std::move(*id), server.error()));
  if (sign_in) {
    // A sign-in on a local program or a bearer server is an invalid request, not a failed one.
    if (!is_oauth_server(*server)) {
      co_return answer_value(connection_check_failed(std::move(*expected), std::move(*id), WorkFailureV1::Invalid));
    }
    const auto signed_in = co_await authorize_mcp_connection(services, admitted->profile, *id, connection_url(*server));
    // This program has no browser sign-in to run: said so, not pretended.
    if (!signed_in) {
      co_return answer_value(connection_check_failed(std::move(*expected), std::move(*id), WorkFailureV1::Unavailable));
    }
    // A sign-in that ended without success is a normal answer with an outcome and no error; the
    // server is not checked after it.
    if (!signed_in->signed_in) {
      hold.release();
      conn::WorkServerCheckV1 out;
      out.profile = std::move(*expected);
      out.id = std::move(*id);
      out.outcome = outcome_of_sign_in(signed_in->code);
      co_return answer_value(out);
    }
  }
  // Without a sign-in the command comes straight here. The secrets are taken from the store, since
  // the caller sent only an id.
  const auto result = co_await wc::check_mcp_connection(admitted->profile, *server, services.secrets(),
                                                        services.connector(), *store,
                                                        services.blocking_pool().get_executor());
  hold.release();
  co_return answer_value(
      connection_check_answer(std::move(*expected), std::move(*id), outcome_of_check(result), result));
}

asio::awaitable<CommandAnswer> work_check_connection_body(const CommandCall& call) {
  // Not a coroutine itself: it passes on the other body's awaitable, which keeps the reference to
  // call, so call must live until that one ends.
  return stored_connection_body(call, false);
}
asio::awaitable<CommandAnswer> work_sign_in_connection_body(const CommandCall& call) {
  return stored_connection_body(call, true);
}

asio::awaitable<CommandAnswer> work_remove_connection_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto id = future_argument<std::string>(call, 1);
  if (!id) co_return id.error();
  const auto admitted = admit_connection_call(call, *expected);
  if (!admitted) co_return answer_value(connections_refused(std::move(*expected), admitted.error()));
  ConnectionServices& services = *admitted->services;
  const std::string& profile = admitted->profile;

  // Before the lock: a sign-in of this server holds it until it ends.
  connection_sign_ins().cancel_connection(profile, *id);
  // The cancel above ends the race in authorize_mcp_connection, whose command then gives the lock
  // back. In the other order the removal could wait for the full sign-in limit.
  auto hold = co_await take_connection_lock(services);
  // Dropped before the stored server is touched, so a preview left from an earlier try cannot be
  // used to save the removed server again. It is gone even when the removal fails.
  connection_previews(services).remove(profile, *id);
  const auto store = connection_store_handle(services);
  if (!store) co_return answer_value(connections_refused(std::move(*expected), store.error()));
  auto removed = co_await run_blocking_job(
      [&] { return wc::remove_connection(**store, profile, *id, services.secrets()); }, services.blocking_pool());
  if (!removed) co_return answer_value(connections_refused(std::move(*expected), WorkFailureV1::Unavailable));
  if (!*removed) {
    co_return answer_value(connections_refused(std::move(*expected), connection_store_failure(removed->error())));
  }
  hold.release();
  co_return answer_value(co_await build_work_connections_view(services, std::move(*expected), false));
}

struct ConnectionBody {
  std::string_view name;
  AsyncCommandBody body;
};
// The names are matched exactly by work_connection_body, so a command can be found only if it has
// a row here.
constexpr std::array<ConnectionBody, 6> kConnectionBodies{{
    {"work_connections", &work_connections_body},
    {"work_preview_connection", &work_preview_connection_body},
    {"work_save_connection", &work_save_connection_body},
    {"work_check_connection", &work_check_connection_body},
    {"work_sign_in_connection", &work_sign_in_connection_body},
    {"work_remove_connection", &work_remove_connection_body},
}};

// ---- The program's services ---------------------------------------------------------------------------------------

wc::McpConnectFailureKind connector_failure_of(mcp::McpFailureKind kind) {
  switch (kind) {
    case mcp::McpFailureKind::ProgramNotFound: return wc::McpConnectFailureKind::ProgramNotFound;
    case mcp::McpFailureKind::TimedOut: return wc::McpConnectFailureKind::Timeout;
    case mcp::McpFailureKind::NeedsSignIn: return wc::McpConnectFailureKind::SignInNeeded;
    case mcp::McpFailureKind::Unreachable: return wc::McpConnectFailureKind::Unreachable;
    default: break;
  }
  // Kinds without a case above, including any added later, end up as LocalHandshake.
  return wc::McpConnectFailureKind::LocalHandshake;
}

// A session the connection tools keep open: one message at a time each way, so its calls take turns.
class ProgramMcpSessionClient final : public wc::McpSessionClient {
 public:
  // The turn channel works like the command lock: room for one value, and a full channel means a
  // call is under way.
  ProgramMcpSessionClient(std::shared_ptr<mcp::McpConnection> connection, asio::any_io_executor executor)
      : connection_(std::move(connection)), turn_(std::move(executor), 1) {}

  asio::awaitable<std::expected<std::vector<wc::McpToolRecord>, wc::McpConnectFailureKind>> list_tools() override {
    co_await take_turn();
    // Declared after the turn is taken, so the turn goes back on each way out of the call,
    // exceptions included.
    const TurnEnd end{turn_};
    auto listed = co_await mcp::list_mcp_tools(*connection_);
    // The cause is not passed on; a failed listing is always answered as NotPrepared.
    if (!listed) co_return std::unexpected(wc::McpConnectFailureKind::NotPrepared);
    co_return std::move(*listed);
  }
  asio::awaitable<std::expected<wc::McpCallAnswer, wc::McpCallFailure>> call_tool(std::string name,
                                                                                std::string arguments) override {
    // The last argument turns parse exceptions off. Broken JSON then gives a discarded value,
    // which is no object, so it is refused with the arrays and plain values, before a turn is
    // taken.
    const nlohmann::json object = nlohmann::json::parse(arguments, nullptr, false);
    if (!object.is_object()) co_return std::unexpected(wc::McpCallFailure{});
    co_await take_turn();
    const TurnEnd end{turn_};
    auto answer = co_await mcp::call_mcp_tool(*connection_, std::move(name), object, wc::kMcpCallLimit);
    if (!answer) {
      const auto* refused = std::get_if<mcp::McpRequestError>(&answer.error());
      // Only a non-zero code from the server is passed on. Other errors, and a code of 0, give a
      // failure without one.
      if (refused != nullptr && refused->code != 0) co_return std::unexpected(wc::McpCallFailure{refused->code});
      co_return std::unexpected(wc::McpCallFailure{});
    }
    co_return wc::McpCallAnswer{std::move(answer->content), std::move(answer->structured), answer->is_error};
  }
  asio::awaitable<void> close(std::chrono::milliseconds limit) override {
    // Takes no turn, so closing does not queue behind a call that is still running.
    co_await mcp::close_mcp_session(*connection_, limit);
  }

 private:
  using Turn = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  struct TurnEnd {
    Turn& turn;
    ~TurnEnd() { turn.try_receive([](asio::error_code, bool) {}); }
  };
  asio::awaitable<void> take_turn() {
    const auto [error] = co_await turn_.async_send(asio::error_code{}, true, asio::experimental::as_tuple(asio::use_awaitable));
    static_cast<void>(error);
  }
  std::shared_ptr<mcp::McpConnection> connection_;
  Turn turn_;
};

// Every server through the MCP client: a local one over its standard streams, a remote one over HTTP with its
// bearer token, or with the OAuth record the Keychain keeps for the connection.
class ProgramMcpConnector final : public wc::McpConnector {
 public:
  explicit ProgramMcpConnector(std::shared_ptr<creds::CredentialStore> credentials)
      : credentials_(std::move(credentials)) {}

  asio::awaitable<wc::McpCheckResult> connect_mcp_server(wc::McpLaunch launch) override {
    // Both launch types are variants, and each alternative is moved into its counterpart. A kind
    // the client cannot take fails to compile.
    mcp::McpServerLaunch client_launch = std::visit([](auto& each) { return mcp::McpServerLaunch(std::move(each)); }, launch);
    // The record's profile and id are the caller's to fill; only what the server said is taken from the check.
    mcp::McpServerCheck check = co_await mcp::connect_mcp_server({}, {}, std::move(client_launch), {}, remote_access());
    wc::McpCheckResult result;
    // A failure is returned alone, without a name or tools, so callers never see a mixed result
    // from here.
    if (check.failure) {
      result.failure = connector_failure_of(*check.failure);
      co_return result;
    }
    result.server_name = std::move(check.record.server_name);
    result.tools = std::move(check.tools);
    co_return result;
  }

  asio::awaitable<std::expected<wc::McpOpenedClient, wc::McpConnectFailureKind>> open_mcp_client(
      wc::McpLaunch launch) override {
    mcp::McpServerLaunch client_launch = std::visit([](auto& each) { return mcp::McpServerLaunch(std::move(each)); }, launch);
    auto opened = co_await mcp::open_mcp_session(std::move(client_launch), {}, remote_access());
    if (!opened) co_return std::unexpected(connector_failure_of(opened.error()));
    // The session gets a share of the connection and opened is left intact, because the shown name
    // is still read from it below.
    auto client = std::make_shared<ProgramMcpSessionClient>(opened->connection, co_await asio::this_coro::executor);
    co_return wc::McpOpenedClient{std::move(client), mcp::mcp_shown_server_name(*opened)};
  }

 private:
  mcp::McpRemoteAccess remote_access() const {
    mcp::McpRemoteAccess remote;
    remote.blocking = process_blocking_pool().get_executor();
    // Without a credential store the OAuth slot stays unset, and only that way of access is
    // missing.
    if (credentials_) {
      // The callback holds its own share of the store, so it does not depend on this connector
      // staying alive.
      remote.oauth_slot = [store = credentials_](const mcp::OAuthCredentialHandle& handle) {
        return mcp::oauth_credential_store(store, handle.profile, handle.server);
      };
    }
    return remote;
  }
  std::shared_ptr<creds::CredentialStore> credentials_;
};

// The secrets and the connector are built from the same credential store, so credentials_ must
// stay declared before them. The managed state is only referenced and must outlive this object.
class ProgramConnectionServices final : public ConnectionServices {
 public:
  explicit ProgramConnectionServices(platform::host::ManagedState& state)
      : state_(state), credentials_(program_credential_store(state)), secrets_(credentials_),
        connector_(credentials_) {}

  std::optional<std::string> data_folder() override {
    // No data root gives no folder, which connection_store_handle answers as Unavailable.
    const auto root = app::work_roots::work_lead_data_root();
    return root ? std::optional(root->string()) : std::nullopt;
  }
  wc::ServerSecretStore& secrets() override { return secrets_; }
  wc::McpConnector& connector() override { return connector_; }
  // Without a credential store there is no place for the signed-in record, so no sign-in is
  // offered.
  bool sign_in_available() const override { return credentials_ != nullptr; }
  // The browser sign-in: the authorisation page opens in a new tab of the shell, and the record lands in the
  // connection's Keychain slot, where the next connect and the Work runs' gate read it.
  asio::awaitable<std::optional<ConnectionSignInOutcome>> authorize_mcp_server(ConnectionSignInTarget target) override {
    if (!credentials_) co_return std::nullopt;
    mcp::SignInRequest request;
    request.url = std::move(target.url);
    // The slot is looked up before the two names are moved into the request below; the other order
    // would look it up with emptied strings.
    request.slot = mcp::oauth_credential_store(credentials_, target.profile, target.server);
    request.profile = std::move(target.profile);
    request.id = std::move(target.server);
    request.request_id = std::move(target.request_id);
    request.blocking = process_blocking_pool().get_executor();
    // Submits the page as a shell operation and returns its id, or nothing when the shell or
    // ledger is missing or the operation is refused. It captures this object, so the services must
    // live until the sign-in ends.
    request.shell.open = [this](std::string address) -> std::optional<std::string> {
      const auto services = state_.try_state<AppServices>();
      const auto ledger = state_.try_state<PendingOperationLedger>();
      if (!services || !ledger) return std::nullopt;
      auto message = app::text_command_message(app::parked_kind::kOpenUrl, std::move(address), true);
      auto admission = submit_shell_operation(ledger.get(), services->shell, std::move(message));
      if (!admission.accepted || !admission.operation_id) return std::nullopt;
      return std::move(*admission.operation_id);
    };
    request.shell.emit = [this](std::string_view event, std::string_view window, std::string detail) {
      ManagedStateProjectionHost host(state_);
      static_cast<void>(project_json_value_event(host, window, event, detail));
    };
    if (target.signal) {
      // The callback takes its own copy of the cancel flag, because request is moved into the
      // sign-in on the way out. Both copies must share one flag for the signal to reach it.
      target.signal->on_cancel([flag = request.cancel] { flag->raise(1); });
    }
    co_return connection_sign_in_outcome(co_await mcp::authorize_with_cancel(std::move(request)));
  }
  asio::awaitable<bool> sleep_for(std::chrono::seconds wait) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    const auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // True means the full time has passed, false that the wait was cancelled.
    // expire_connection_preview relies on this.
    co_return !error;
  }
  platform::Clock& clock() override { return platform::real_clock(); }
  asio::thread_pool& blocking_pool() override { return process_blocking_pool(); }
  void emit_sign_in_event(std::string detail) override {
    ManagedStateProjectionHost host(state_);
    // The event goes to the main window, and a failed delivery is ignored so that it cannot change
    // how the sign-in ends.
    static_cast<void>(project_json_value_event(host, kMainLabel, kConnectionSignInEvent, detail));
  }

 private:
  platform::host::ManagedState& state_;
  std::shared_ptr<creds::CredentialStore> credentials_;
  CredentialServerSecrets secrets_;
  ProgramMcpConnector connector_;
};

}  // namespace

std::unique_ptr<wc::McpConnector> make_program_mcp_connector(std::shared_ptr<creds::CredentialStore> credentials) {
  return std::make_unique<ProgramMcpConnector>(std::move(credentials));
}

std::shared_ptr<ConnectionServices> make_program_connection_services(platform::host::ManagedState& state) {
  // One object serves both the commands and the helper installed below, so both use the same
  // secrets and connector.
  auto services = std::make_shared<ProgramConnectionServices>(state);
  // The Work runs' connection tools reach the same store, secrets and client as Settings → Connections.
  wc::McpSessionServices sessions;
  // The store is looked up on each call, not once here, so the helper can be installed before the
  // data folder is available. The captured share also keeps the services alive.
  sessions.store = [services]() -> wc::ConnectionStore* {
    const auto store = connection_store_handle(*services);
    return store ? *store : nullptr;
  };
  // These are plain pointers into the services. They stay valid because the store callback in the
  // same struct holds a share of them, so that capture must not be dropped.
  sessions.secrets = &services->secrets();
  sessions.connector = &services->connector();
  sessions.blocking = process_blocking_pool().get_executor();
  sessions.clock = &platform::real_clock();
  sessions.sleep = [](std::chrono::milliseconds length) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, length);
    const auto [error] = co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // A cancelled wait ends early without an error; the caller cannot tell it from a full one.
    static_cast<void>(error);
  };
  wc::install_connection_helper(std::move(sessions));
  return services;
}

// Looks the command up by its exact name. An unknown name gives null, which the caller must check
// before calling it.
AsyncCommandBody work_connection_body(std::string_view name) {
  const auto found = std::ranges::find(kConnectionBodies, name, &ConnectionBody::name);
  return found == kConnectionBodies.end() ? nullptr : found->body;
}

}  // namespace nomvel::desktop
