/*
 * Opens MCP sessions and keeps them for reuse, one per profile and server. A request first prunes
 * the table and looks there; on a miss it reads the saved connection, takes a snapshot, launches
 * the client and lists its tools, checking that the settings still match before launching and
 * before caching. The table lock is held for short changes and not across a wait. Each newly
 * opened session starts a background task that prunes the table at intervals and ends when nothing
 * is left.
 */
#include "nomvel/app/work_connections/sessions.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

#include "../work_lead/call.hpp"

namespace nomvel::app::work_connections {
namespace {

using SessionResult = std::expected<std::shared_ptr<McpSession>, std::string>;

// The task's value, or none when `limit` passed first (the task is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> sessions_within(const McpSessionServices& services, asio::awaitable<T> task,
                                                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // An empty result means only that time ran out; an error of the task itself is part of T.
  auto raced = co_await (work_lead::call_detail::boxed(std::move(task)) || services.sleep(limit));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced).value);
}

// `work` on the blocking pool; none when the pool could not run it.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> sessions_blocking(const McpSessionServices& services,
                                                                          F work) {
  using R = std::invoke_result_t<F&>;
  try {
    // The lambda refers to `work`, which stays alive because this coroutine waits for it. A throw
    // from `work` itself also ends as none.
    co_return co_await asio::co_spawn(
        services.blocking, [&]() -> asio::awaitable<R> { co_return work(); }, asio::use_awaitable);
  } catch (...) {
    co_return std::nullopt;
  }
}

SessionResult sessions_failed(McpConnectFailureKind kind) {
  return std::unexpected(std::string(mcp_session_failure_text(kind)));
}

// Holds the cache weakly, so a sleeping task does not keep it alive. The counter is shared
// separately and can still be lowered after the cache is gone.
asio::awaitable<void> mcp_session_reaper(std::weak_ptr<McpSessionCache> weak,
                                         std::shared_ptr<std::atomic<std::size_t>> running) {
  // Lowers the count on every way out, a throw included, to match the increase made at the start.
  struct CountedOut {
    std::atomic<std::size_t>& count;
    ~CountedOut() { --count; }
  } counted{*running};
  for (;;) {
    // The function is copied so that the strong pointer is released before the long sleep.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
    if (const auto cache = weak.lock()) sleep = cache->services().sleep;
    if (!sleep) co_return;
    co_await sleep(kMcpSessionIdle);
    const auto cache = weak.lock();
    if (!cache) co_return;
    bool remain = false;
    const bool held = cache->with_table([&](McpSessionCache::Table& table) {
      prune_mcp_sessions(*cache, table);
      remain = !table.entries.empty();
    });
    // Ends on a poisoned or empty table. The next session opened starts a new task, so nothing has
    // to wake this one.
    if (!held || !remain) co_return;
  }
}

}  // namespace

std::string_view mcp_session_failure_text(McpConnectFailureKind kind) {
  switch (kind) {
    case McpConnectFailureKind::ProgramNotFound: return "The server's program was not found.";
    case McpConnectFailureKind::Timeout: return "The server did not answer in time.";
    case McpConnectFailureKind::SignInNeeded: return "The server needs the person to sign in in Settings → Connections.";
    // Kinds without their own wording, NotPrepared among them, share the general sentence below.
    default: break;
  }
  return "The server could not be reached.";
}

// Runs a change under the lock. If it throws, the table may be half changed, so it is marked
// poisoned and later changes are refused. False means that the change did not run or did not
// finish.
bool McpSessionCache::with_table(const std::function<void(Table&)>& change) {
  const std::lock_guard hold(lock_);
  if (table_.poisoned) return false;
  try {
    change(table_);
  } catch (...) {
    table_.poisoned = true;
    return false;
  }
  return true;
}

// A poisoned table reports zero.
std::size_t McpSessionCache::cached_sessions() {
  std::size_t count = 0;
  static_cast<void>(with_table([&](Table& table) { count = table.entries.size(); }));
  return count;
}

// Must be called with the table locked, as from inside with_table. Erasing drops just the table's
// hold on a session; a call that is using it keeps its own.
void prune_mcp_sessions(McpSessionCache& cache, McpSessionCache::Table& table) {
  const McpSessionServices& services = cache.services();
  const platform::Clock::time_point now = services.clock->now();
  ConnectionStore* store = services.store ? services.store() : nullptr;
  std::erase_if(table.entries, [&](const auto& item) {
    const McpSessionCache::Entry& entry = item.second;
    // The age is cut to whole seconds, so if the limit were 60 seconds, an entry idle for 59.9
    // would stay.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_used) >= kMcpSessionIdle) return true;
    const McpSession& session = *entry.session;
    return !connection_still_current(store, session.profile, session.server, session.snapshot);
  });
}

void start_mcp_session_reaper(const std::shared_ptr<McpSessionCache>& cache, asio::any_io_executor executor) {
  const auto running = cache->reaper_count();
  // Raised before the task is spawned, so a task that has not begun is already counted.
  ++*running;
  asio::co_spawn(std::move(executor), mcp_session_reaper(cache, running), asio::detached);
}

// Two requests can miss at once and each open a session; both work, and the later one to finish
// stays in the table. Errors come back as sentences ready to show.
asio::awaitable<SessionResult> McpSessionCache::acquire_mcp_session(std::string profile, std::string server) {
  const McpSessionServices& services = services_;
  std::shared_ptr<McpSession> found;
  const bool held = with_table([&](Table& table) {
    // Pruning first means that a session found below is neither idle for too long nor opened under
    // old settings.
    prune_mcp_sessions(*this, table);
    const auto it = table.entries.find(std::pair(profile, server));
    if (it == table.entries.end()) return;
    it->second.last_used = services.clock->now();
    found = it->second.session;
  });
  if (!held) co_return std::unexpected(std::string(kMcpSessionBusy));
  if (found) co_return found;

  ConnectionStore* store = services.store ? services.store() : nullptr;
  if (store == nullptr) co_return std::unexpected(std::string(kMcpConnectionGone));
  auto servers = co_await sessions_blocking(services, [&] { return read_connection_file(*store, profile); });
  // The outer value is empty if the blocking work failed, the inner one if the file could not be
  // read.
  if (!servers || !*servers) co_return std::unexpected(std::string(kMcpConnectionGone));
  const auto record = std::ranges::find_if(**servers, [&](const WorkServerV1& each) { return each.id == server; });
  if (record == (*servers)->end() || !record->enabled) co_return std::unexpected(std::string(kMcpConnectionGone));

  // The record was read before this snapshot, so an edit could fall between them. The check that
  // follows compares both with the store and catches that.
  const std::optional<ConnectionSnapshot> snapshot = observe_connection(*store, profile, server);
  if (!snapshot) co_return sessions_failed(McpConnectFailureKind::NotPrepared);
  const auto current = [&]() -> asio::awaitable<bool> {
    const auto still = co_await sessions_blocking(
        services, [&] { return connection_still_current(store, profile, *record, *snapshot); });
    // If the check itself could not run, the settings count as changed.
    co_return still.value_or(false);
  };
  if (!(co_await current())) co_return sessions_failed(McpConnectFailureKind::NotPrepared);

  const OAuthCredentialHandle oauth{profile, server};
  auto launch = co_await sessions_blocking(
      services, [&] { return build_mcp_launch(profile, *record, oauth, *services.secrets); });
  if (!launch) co_return sessions_failed(McpConnectFailureKind::NotPrepared);
  if (!*launch) co_return sessions_failed(static_cast<McpConnectFailureKind>(launch->error()));

  auto opened = co_await sessions_within(services, services.connector->open_mcp_client(std::move(**launch)),
                                         kMcpHandshakeLimit);
  if (!opened) co_return sessions_failed(McpConnectFailureKind::Timeout);
  if (!*opened) co_return sessions_failed(opened->error());
  const std::shared_ptr<McpSessionClient> client = (*opened)->client;

  auto listed = co_await sessions_within(services, client->list_tools(), kMcpListingLimit);
  if (!listed) co_return sessions_failed(McpConnectFailureKind::Timeout);
  if (!*listed) co_return sessions_failed(McpConnectFailureKind::NotPrepared);
  std::vector<McpToolRecord> tools = std::move(**listed);
  // Tools past the limit are dropped from the session, so a call naming one of them will not find
  // it.
  if (tools.size() > kMaxMcpSessionTools) tools.resize(kMaxMcpSessionTools);

  if (!(co_await current())) {
    // An edit landed while the server was being reached: what was opened follows settings that are gone.
    {
      using namespace asio::experimental::awaitable_operators;
      // The extra timer bounds the wait even if the close overruns its own limit; the outcome no
      // longer matters.
      static_cast<void>(co_await (client->close(kMcpVainCloseLimit) || services.sleep(kMcpVainCloseLimit)));
    }
    co_return sessions_failed(McpConnectFailureKind::NotPrepared);
  }

  // The session carries its own copies of the record and the snapshot, which later checks compare
  // with the store.
  auto session = std::make_shared<McpSession>(
      McpSession{client, std::move((*opened)->server_name), profile, *record, std::move(tools), *snapshot});
  // A poisoned table keeps the session out of it; it still serves this call.
  static_cast<void>(with_table([&](Table& table) {
    table.entries.insert_or_assign(std::pair(profile, server), Entry{session, services.clock->now()});
  }));
  // shared_from_this needs the cache to be owned by a shared pointer. Several of these tasks can
  // run side by side, one for each session opened.
  start_mcp_session_reaper(shared_from_this(), co_await asio::this_coro::executor);
  co_return session;
}

}  // namespace nomvel::app::work_connections
