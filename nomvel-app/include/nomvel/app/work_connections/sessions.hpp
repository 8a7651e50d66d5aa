#pragma once
// Connected MCP clients kept for reuse: one per (profile, server) while the connection is used and unchanged. A
// session goes once it has been idle for 180 seconds or its connection was edited, disabled or removed; a call that
// still holds it keeps it alive until the call ends, and the client closes when the last holder lets it go.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_connections {

inline constexpr std::chrono::seconds kMcpSessionIdle{180};
inline constexpr std::chrono::seconds kMcpHandshakeLimit{30};
inline constexpr std::chrono::seconds kMcpListingLimit{20};
inline constexpr std::chrono::seconds kMcpVainCloseLimit{2};
inline constexpr std::size_t kMaxMcpSessionTools = 128;

inline constexpr std::string_view kMcpSessionBusy = "busy";
inline constexpr std::string_view kMcpConnectionGone = "That connection is no longer set up.";

// The text a session failure of `kind` is told to the model as.
std::string_view mcp_session_failure_text(McpConnectFailureKind kind);

// ---- The cache ----

struct McpSession {
  std::shared_ptr<McpSessionClient> client;
  std::optional<std::string> server_name;
  std::string profile;
  WorkServerV1 server;  // as it was when the session opened
  std::vector<McpToolRecord> tools;  // at most 128
  ConnectionSnapshot snapshot;  // taken before connecting
};

// What the cache reaches the world through. `store` null: no connection is set up. `sleep` waits on the same time
// as `clock` reads.
struct McpSessionServices {
  std::function<ConnectionStore*()> store;
  ServerSecretStore* secrets = nullptr;
  McpConnector* connector = nullptr;
  asio::any_io_executor blocking;
  platform::Clock* clock = nullptr;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

class McpSessionCache : public std::enable_shared_from_this<McpSessionCache> {
 public:
  explicit McpSessionCache(McpSessionServices services) : services_(std::move(services)) {}

  // The cached session of (profile, server), else a new one; or the failure's text.
  asio::awaitable<std::expected<std::shared_ptr<McpSession>, std::string>> acquire_mcp_session(std::string profile,
                                                                                            std::string server);

  std::size_t cached_sessions();
  std::size_t running_reapers() const { return reapers_->load(); }
  const McpSessionServices& services() const { return services_; }

 public:
  struct Entry {
    std::shared_ptr<McpSession> session;
    platform::Clock::time_point last_used;
  };
  struct Table {
    std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries;
    // Set when a holder failed while changing the table: what it holds may be half done.
    bool poisoned = false;
  };
  // Runs `change` on the table under its lock; false, and nothing run, when the table is poisoned, which a change
  // that throws leaves it.
  bool with_table(const std::function<void(Table&)>& change);
  std::shared_ptr<std::atomic<std::size_t>> reaper_count() const { return reapers_; }

 private:
  McpSessionServices services_;
  std::mutex lock_;
  Table table_;
  // Kept apart from the cache so that a reaper that outlives it can still count itself out.
  std::shared_ptr<std::atomic<std::size_t>> reapers_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Removes the entries idle for at least 180 whole seconds and those whose connection is no longer current. The
// caller holds the table's lock.
void prune_mcp_sessions(McpSessionCache& cache, McpSessionCache::Table& table);
// One background task on `executor` that prunes every 180 seconds while the table has entries. It holds the cache
// only weakly: a cache that is gone ends it.
void start_mcp_session_reaper(const std::shared_ptr<McpSessionCache>& cache, asio::any_io_executor executor);

}  // namespace nomvel::app::work_connections
