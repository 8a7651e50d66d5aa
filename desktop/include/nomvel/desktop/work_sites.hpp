#pragma once
// The two per-site lists Settings shows for Work: the person's standing answer per site on whether Work may use
// their own session there, and the origins whose pages may be shown to a model as images. Each pair of commands
// shares one body, which admits the caller, applies the change if there is one, and answers the whole list after
// it; every refusal travels inside the answer record.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/work_call.hpp"
#include "nomvel/desktop/work_memories.hpp"
#include "nomvel/ipc/work_sites.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_screenshots {
class ScreenshotSiteTable;
}

namespace nomvel::desktop {

// The store is given this long to answer one list read or change.
inline constexpr std::chrono::seconds kWorkSitesLimit{10};

// The store call of one list read or change for `profile`.
std::expected<PreparedWorkCall, ipc::work::WorkFailureV1> prepare_work_sites_call(
    const CommandCall& call, core::ids::ProfileId profile, core::work::store::WorkStoreRequest request);
// Before the store: the site must be a plain lower-case host, and a sensitive one never takes "always".
std::optional<ipc::work::WorkFailureV1> check_work_site_change(const ipc::work::sites::WorkSiteChangeV1& change);
// What was heard of a site-access call, as the rows Settings shows (each site's everyday name and whether it is
// sensitive), or its failure.
std::expected<std::vector<ipc::work::sites::WorkSiteRowV1>, ipc::work::WorkFailureV1> work_site_rows(
    std::optional<WorkCallHeard> heard);
// What was heard of a screenshot-sites call for `profile`: the remembered origins, checked (the answer is that
// profile's, at most 512 origins, each a source origin, strictly ascending), or its failure.
std::expected<std::vector<std::string>, ipc::work::WorkFailureV1> screenshot_site_origins(
    std::optional<WorkCallHeard> heard, core::ids::ProfileId profile);

// The store's remembered screenshot origins of `profile`, after `change` when there is one; an answer the store
// does not give within the limit is "unavailable".
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<std::vector<std::string>, ipc::work::WorkFailureV1>> exchange_screenshot_sites(
    const CommandCall& call, core::ids::ProfileId profile,
    const std::optional<ipc::work::sites::WorkScreenshotSiteChangeV1>& change,
    platform::Clock& clock = platform::real_clock());

template <class Timer = asio::steady_timer>
asio::awaitable<ipc::work::sites::WorkSiteAccessResponseV1> build_work_sites_view(
    const CommandCall& call, std::string expected, std::optional<ipc::work::sites::WorkSiteChangeV1> change,
    platform::Clock& clock = platform::real_clock());
// The slots of the changes live in `table`, the process's own when none is given.
template <class Timer = asio::steady_timer>
asio::awaitable<ipc::work::sites::WorkScreenshotSitesResponseV1> list_screenshot_sites(
    const CommandCall& call, std::string expected, std::optional<ipc::work::sites::WorkScreenshotSiteChangeV1> change,
    platform::Clock& clock = platform::real_clock(), app::work_screenshots::ScreenshotSiteTable* table = nullptr);

// The four site-list commands, or none for any other name.
AsyncCommandBody work_sites_body(std::string_view name);

// ---- Template definitions ------------------------------------------------------------------------------------------

namespace work_sites_detail {
template <class Response>
Response refused(std::string expected, ipc::work::WorkFailureV1 error) {
  Response out;
  out.profile = std::move(expected);
  out.error = error;
  return out;
}
// A begun change of one origin's slot; dropped unconfirmed, the origin stays closed to models.
struct BegunScreenshotChange;
std::expected<std::shared_ptr<BegunScreenshotChange>, ipc::work::WorkFailureV1> begin_screenshot_change(
    app::work_screenshots::ScreenshotSiteTable* table, core::ids::ProfileId profile,
    const ipc::work::sites::WorkScreenshotSiteChangeV1& change);
std::expected<std::vector<ipc::work::sites::WorkScreenshotSiteRowV1>, ipc::work::WorkFailureV1>
finish_screenshot_change(app::work_screenshots::ScreenshotSiteTable* table, core::ids::ProfileId profile,
                         std::expected<std::vector<std::string>, ipc::work::WorkFailureV1> origins,
                         const std::optional<ipc::work::sites::WorkScreenshotSiteChangeV1>& change,
                         const std::shared_ptr<BegunScreenshotChange>& begun);
}  // namespace work_sites_detail

template <class Timer>
asio::awaitable<ipc::work::sites::WorkSiteAccessResponseV1> build_work_sites_view(
    const CommandCall& call, std::string expected, std::optional<ipc::work::sites::WorkSiteChangeV1> change,
    platform::Clock& clock) {
  using Response = ipc::work::sites::WorkSiteAccessResponseV1;
  const auto profile = admit_personal_work_call(call, call.command.name, expected);
  if (!profile) co_return work_sites_detail::refused<Response>(std::move(expected), profile.error());
  namespace req = core::work::store::request;
  req::SiteAccess request;
  if (change) {
    if (const auto refused = check_work_site_change(*change)) {
      co_return work_sites_detail::refused<Response>(std::move(expected), *refused);
    }
    request = req::SiteAccess{change->site, change->access};
  }
  const auto prepared = prepare_work_sites_call(call, *profile, core::work::store::WorkStoreRequest(request));
  if (!prepared) co_return work_sites_detail::refused<Response>(std::move(expected), prepared.error());
  auto rows = work_site_rows(co_await submit_work_call_until_heard<Timer>(*prepared, kWorkSitesLimit, clock));
  if (!rows) co_return work_sites_detail::refused<Response>(std::move(expected), rows.error());
  Response out;
  out.profile = std::move(expected);
  out.sites = std::move(*rows);
  co_return out;
}

template <class Timer>
asio::awaitable<std::expected<std::vector<std::string>, ipc::work::WorkFailureV1>> exchange_screenshot_sites(
    const CommandCall& call, core::ids::ProfileId profile,
    const std::optional<ipc::work::sites::WorkScreenshotSiteChangeV1>& change, platform::Clock& clock) {
  namespace req = core::work::store::request;
  req::ScreenshotSites request;
  if (change) request = req::ScreenshotSites{change->origin, change->allow};
  const auto prepared = prepare_work_sites_call(call, profile, core::work::store::WorkStoreRequest(request));
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return screenshot_site_origins(co_await submit_work_call_until_heard<Timer>(*prepared, kWorkSitesLimit, clock),
                                    profile);
}

template <class Timer>
asio::awaitable<ipc::work::sites::WorkScreenshotSitesResponseV1> list_screenshot_sites(
    const CommandCall& call, std::string expected, std::optional<ipc::work::sites::WorkScreenshotSiteChangeV1> change,
    platform::Clock& clock, app::work_screenshots::ScreenshotSiteTable* table) {
  using Response = ipc::work::sites::WorkScreenshotSitesResponseV1;
  const auto profile = admit_personal_work_call(call, call.command.name, expected);
  if (!profile) co_return work_sites_detail::refused<Response>(std::move(expected), profile.error());
  std::shared_ptr<work_sites_detail::BegunScreenshotChange> begun;
  if (change) {
    auto started = work_sites_detail::begin_screenshot_change(table, *profile, *change);
    if (!started) co_return work_sites_detail::refused<Response>(std::move(expected), started.error());
    begun = std::move(*started);
  }
  auto origins = co_await exchange_screenshot_sites<Timer>(call, *profile, change, clock);
  auto rows = work_sites_detail::finish_screenshot_change(table, *profile, std::move(origins), change, begun);
  if (!rows) co_return work_sites_detail::refused<Response>(std::move(expected), rows.error());
  Response out;
  out.profile = std::move(expected);
  out.sites = std::move(*rows);
  co_return out;
}

}  // namespace nomvel::desktop
