// History removal. All deletions of one command run in one transaction, after the buffers and the session backup
// are dealt with; a failure anywhere rolls everything back, so a page is either forgotten whole or not at all.
#include "nomvel/store/hub/history_removal.hpp"

#include <fmt/format.h>

#include "hub/hub_requests.hpp"
#include "hub/hub_try.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/store/hub/profile_access.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/transaction.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::store {

namespace history_removal {

using core::ids::ProfileId;

constexpr std::string_view kForgetVisitsSql = "DELETE FROM history WHERE url = ?1";
constexpr std::string_view kForgetPageIconSql = "DELETE FROM page_favicons WHERE page = ?1";
constexpr std::string_view kClearAllSql[] = {"DELETE FROM history", "DELETE FROM search_queries",
                                             "DELETE FROM page_favicons", "DELETE FROM site_zoom"};
constexpr std::string_view kClearSinceSql[] = {
    "DELETE FROM history WHERE visited_at >= ?1", "DELETE FROM search_queries WHERE last_used >= ?1",
    "DELETE FROM page_favicons WHERE fetched_at >= ?1", "DELETE FROM site_zoom WHERE set_at >= ?1"};
constexpr std::string_view kClearStatisticsSql = "DELETE FROM blocker_statistics";

void log_removal_failure(std::string_view what, ProfileId profile, const StoreError& error) {
  base::write_log_line(
      fmt::format("store: {} failed for profile {}: {}", what, profile.to_string(), error.display_text()));
}

// The preparation both removals share: a pending session committed for a profile not registered yet, the
// profile's buffered visits (and for a clear, its time records) written, the profile admitted, and its session
// backup disposed of, so that the backup cannot bring removed pages back. `arguments_fit` is checked with the
// gate. False, with only the disposal logged (as "<operation> backup disposal"), when any of it fails.
bool prepare_removal(HubProfileAccess& hub, ProfileId profile, std::string_view operation, bool flush_time,
                     bool arguments_fit) {
  const bool committed = hub.profile_is_registered(profile) || hub.commit_pending_session();
  const bool visits_written = committed && hub.flush_profile_visits(profile);
  // Time records are written even when the commit failed: they wait for nothing that the session decides.
  const bool time_written = !flush_time || hub.flush_profile_time(profile);
  if (!visits_written || !time_written || !hub.profile_admits_writes(profile) || !arguments_fit) return false;
  if (auto disposed = hub.dispose_session_backup(profile); !disposed) {
    log_removal_failure(fmt::format("{} backup disposal", operation), profile, disposed.error());
    return false;
  }
  return true;
}

StoreResult<std::int64_t> forget_in_transaction(Connection& connection, std::span<const std::string> urls) {
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(connection));
  Connection& held = transaction->connection();
  std::int64_t total = 0;
  {
    NOMVEL_HUB_TRY(visits, held.prepare(kForgetVisitsSql));
    NOMVEL_HUB_TRY(icons, held.prepare(kForgetPageIconSql));
    for (const std::string& text : urls) {
      NOMVEL_HUB_TRY(deleted, visits->execute({Param(text)}));
      total += *deleted;
      const auto parsed = url::parse(text);
      if (!parsed) continue;
      if (const auto page = core::origin_key_of_url(*parsed)) {
        NOMVEL_HUB_TRY(forgotten, icons->execute({Param(*page)}));
      }
    }
  }
  NOMVEL_HUB_TRY(committed, transaction->commit());
  return total;
}

StoreResult<std::int64_t> clear_in_transaction(Connection& connection, std::optional<std::int64_t> since) {
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(connection));
  Connection& held = transaction->connection();
  std::int64_t visits = 0;
  const auto& statements = since ? kClearSinceSql : kClearAllSql;
  for (std::size_t i = 0; i < std::size(statements); ++i) {
    const Param params[] = {since.value_or(0)};
    NOMVEL_HUB_TRY(deleted, held.execute(statements[i], since ? Params(params) : Params()));
    if (i == 0) visits = *deleted;
  }
  NOMVEL_HUB_TRY(statistics, held.execute(kClearStatisticsSql));
  NOMVEL_HUB_TRY(committed, transaction->commit());
  return visits;
}

// Runs `work` on the profile's connection; a refused connection or a failed transaction is logged under
// `operation` and answered false.
template <class Work>
HistoryRemoval remove_logged(HubProfileAccess& hub, ProfileId profile, std::string_view operation, Work work) {
  auto connection = hub.check_profile_storage_writable(profile);
  if (!connection) {
    log_removal_failure(operation, profile, connection.error());
    return {};
  }
  auto removed = work(**connection);
  if (!removed) {
    log_removal_failure(operation, profile, removed.error());
    return {};
  }
  return {true, saturated_count(*removed)};
}

bool url_count_fits(std::size_t count) { return count >= 1 && count <= kForgetHistoryUrlsMax; }

}  // namespace history_removal

HistoryRemoval forget_history_urls(HubProfileAccess& hub, core::ids::ProfileId profile,
                                   std::span<const std::string> urls) {
  if (!history_removal::prepare_removal(hub, profile, "forget_history", false,
                                        history_removal::url_count_fits(urls.size()))) {
    return {};
  }
  return history_removal::remove_logged(hub, profile, "forget_history_urls", [&](Connection& connection) {
    return history_removal::forget_in_transaction(connection, urls);
  });
}

HistoryRemoval clear_history(HubProfileAccess& hub, core::ids::ProfileId profile, std::optional<std::int64_t> since) {
  if (!history_removal::prepare_removal(hub, profile, "clear_history", true, true)) return {};
  return history_removal::remove_logged(hub, profile, "clear_history", [&](Connection& connection) {
    return history_removal::clear_in_transaction(connection, since);
  });
}

bool dispose_profile_session_backup(HubProfileAccess& hub, core::ids::ProfileId profile) {
  StoreResult<void> disposed =
      hub.profile_is_registered(profile) || hub.commit_pending_session()
          ? hub.dispose_session_backup(profile)
          : StoreResult<void>(std::unexpected(store_error_text("session backup profile is unavailable")));
  if (disposed) return true;
  base::write_log_line(fmt::format("store: session backup disposal failed: {}", disposed.error().display_text()));
  return false;
}

HistoryRemoval request_forget_history_urls(StoreClient& client, core::ids::ProfileId profile,
                                           std::vector<std::string> urls) {
  if (!history_removal::url_count_fits(urls.size())) return {};
  return hub_requests::request_through_hub(
      client, StoreCommandKind::forget_history_urls, HistoryRemoval{},
      [profile, urls = std::move(urls)](HubProfileAccess& hub) { return forget_history_urls(hub, profile, urls); });
}

std::uint32_t request_forget_history_url_count(StoreClient& client, core::ids::ProfileId profile,
                                               std::vector<std::string> urls) {
  return request_forget_history_urls(client, profile, std::move(urls)).removed;
}

HistoryRemoval request_clear_history(StoreClient& client, core::ids::ProfileId profile,
                                     std::optional<std::int64_t> since) {
  return hub_requests::request_through_hub(
      client, StoreCommandKind::clear_history, HistoryRemoval{},
      [profile, since](HubProfileAccess& hub) { return clear_history(hub, profile, since); });
}

bool request_dispose_session_backup(StoreClient& client, core::ids::ProfileId profile,
                                    std::move_only_function<void(bool)> callback) {
  return hub_requests::send_through_hub(
      client, StoreCommandKind::dispose_session_backup, std::move(callback), false,
      [profile](HubProfileAccess& hub) { return dispose_profile_session_backup(hub, profile); });
}

}  // namespace nomvel::store
