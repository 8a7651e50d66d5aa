// The request operations of the history listing, the bulk imports and the site-data origin collection: their checks
// run before anything is sent, and each command's work runs on the storage actor's thread against the profile's
// admitted database.
#include <utility>

#include "hub/command_support.hpp"
#include "nomvel/core/browsing_data.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/port_requests.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store {
namespace history_requests {

using PageAnswer = std::expected<std::vector<HistoryEntry>, HistoryPageFailure>;

// Runs `work` on the admitted profile's database; `refused` when the store does not serve the profile or cannot
// open its database.
template <class T, class Work>
T on_profile_database(StoreHub& hub, core::ids::ProfileId profile, T refused, Work&& work) {
  // The result can be empty on two levels, and both end in the same `refused`, so a caller cannot
  // tell a profile that is not admitted from a database that did not open. The third dereference
  // below is what reaches the Connection itself.
  auto connection = command_support::admitted_connection(hub, profile);
  if (!connection || !*connection) return refused;
  return work(***connection);
}

// An empty optional means the answer was not ok, while a present 0 means the import ran and added
// nothing. The fallback handed to `reply_or` is a default ImportAnswer, the same value the import
// work gives for a refused profile, so both pass through the same `ok` test.
std::optional<std::uint32_t> import_count(StoreClient& client, StoreCommandKind kind,
                                          std::move_only_function<ImportAnswer(StoreHub&)> work) {
  auto answer = command_support::reply_or<ImportAnswer>(client, kind, std::move(work), ImportAnswer{});
  if (!answer.ok) return std::nullopt;
  return answer.added;
}

}  // namespace history_requests

std::expected<std::vector<HistoryEntry>, HistoryPageFailure> read_history_page(StoreClient& client,
                                                                               core::ids::ProfileId profile,
                                                                               HistoryPageRequest request) {
  using history_requests::PageAnswer;
  if (auto refused = check_history_page_arguments(request.query, request.limit)) return std::unexpected(*refused);
  // The check above sees the caller's own limit, and the cut comes after it. A limit above
  // kHistoryPageMaxEntries that passes the check therefore gives a shorter page, not an error.
  request.limit = std::min(request.limit, kHistoryPageMaxEntries);
  auto answer = client.request<PageAnswer>(
      StoreCommandKind::history_page, [profile, request = std::move(request)](StoreHub& hub) -> PageAnswer {
        // The outer lambda owns the profile and the request because it runs later on another
        // thread. The inner one may capture by reference, since `on_profile_database` calls it
        // before returning.
        return history_requests::on_profile_database(
            hub, profile, PageAnswer(std::unexpected(HistoryPageFailure::not_served)),
            [&](Connection& connection) { return query_history_page(connection, request); });
      });
  // Two results are nested here: the outer tells whether a reply came at all, the inner is the
  // hub's own PageAnswer. The inner one is handed on unchanged, whether it holds a page or a
  // HistoryPageFailure.
  if (answer) return std::move(*answer);
  switch (answer.error()) {
    case RequestFailure::timed_out:
      return std::unexpected(HistoryPageFailure::timed_out);
    case RequestFailure::dropped:
      // A dropped command is reported like a profile the store does not serve, so `not_served` has
      // two sources.
      return std::unexpected(HistoryPageFailure::not_served);
    default:
      return std::unexpected(HistoryPageFailure::unreachable);
  }
}

std::vector<HistoryEntry> read_history_page_or_empty(StoreClient& client, core::ids::ProfileId profile,
                                                     HistoryPageRequest request) {
  // Every failure turns into an empty list, which looks the same as a profile without matching
  // history. Callers that must tell the two apart need `read_history_page`.
  return read_history_page(client, profile, std::move(request)).value_or(std::vector<HistoryEntry>{});
}

std::optional<std::uint32_t> import_history(StoreClient& client, core::ids::ProfileId profile,
                                            std::vector<ImportedVisit> visits) {
  return history_requests::import_count(
      client, StoreCommandKind::import_history, [profile, visits = std::move(visits)](StoreHub& hub) {
        return history_requests::on_profile_database(hub, profile, ImportAnswer{}, [&](Connection& connection) {
          return answer_import_history(connection, profile, visits);
        });
      });
}

std::optional<std::uint32_t> import_favicons(StoreClient& client, core::ids::ProfileId profile,
                                             std::vector<ImportedIcon> icons) {
  // The closure keeps a reference to the client's clock, so the clock must live until the queued
  // work has run.
  return history_requests::import_count(
      client, StoreCommandKind::import_favicons,
      [profile, icons = std::move(icons), &clock = client.clock()](StoreHub& hub) {
        return history_requests::on_profile_database(hub, profile, ImportAnswer{}, [&](Connection& connection) {
          // The time is read when the work runs, not when the import was requested, and one value
          // serves the whole batch.
          return answer_import_favicons(connection, icons, platform::now_unix_seconds(clock));
        });
      });
}

bool collect_host_urls(StoreClient& client, core::ids::ProfileId profile, std::string host,
                       std::move_only_function<void(SiteOrigins)> callback) {
  // An invalid host returns before the callback is handed on, so with this false the callback is
  // destroyed without being called.
  if (!core::is_valid_host_text(host)) return false;
  return send_port_callback<SiteOrigins>(
      client, port_position::kCollectHostUrls,
      [profile, host = std::move(host), &clock = client.clock()](StoreHub& hub) {
        // A refused profile gives the same empty SiteOrigins that is passed below as the fallback,
        // so the callback cannot tell a refusal from a host without origins.
        return history_requests::on_profile_database(
            hub, profile, SiteOrigins{}, [&](Connection& connection) { return site_origins(connection, host, clock); });
      },
      std::move(callback), SiteOrigins{});
}

}  // namespace nomvel::store
