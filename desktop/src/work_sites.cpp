/*
 * Lists and changes the sites that work may use and the origins open to screenshots. A command
 * body reads its arguments and runs a view with or without a change; what the store answered then
 * becomes rows or a typed failure. A screenshot change has two halves around the store exchange:
 * begin_screenshot_change opens it in the slot table, and finish_screenshot_change confirms it
 * once the returned list agrees.
 */
#include "nomvel/desktop/work_sites.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/app/work_screenshots/site_permissions.hpp"
#include "nomvel/app/work_sites/site_access.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/startup.hpp"

namespace nomvel::desktop {

namespace sites = ipc::work::sites;
namespace ws = core::work::store;
namespace shots = app::work_screenshots;
using ipc::work::WorkFailureV1;

namespace work_sites_detail {

// Carries the begun change across the store exchange, from the begin step to the finish step that
// confirms it.
struct BegunScreenshotChange {
  shots::SiteChange change;
};

// Must run before the store is asked to change the origin. A null table means the process's own;
// give the finish step the same one, or the rows it returns come from a different table than the
// one changed.
std::expected<std::shared_ptr<BegunScreenshotChange>, WorkFailureV1> begin_screenshot_change(
    shots::ScreenshotSiteTable* table, core::ids::ProfileId profile, const sites::WorkScreenshotSiteChangeV1& change) {
  auto entry = (table ? *table : shots::screenshot_site_table()).entry(profile, change.origin);
  if (!entry) return std::unexpected(work_failure_of_code(entry.error()));
  auto begun = shots::begin_screenshot_site_change(*entry, shots::kSiteChangeAnyway, 0);
  if (!begun) return std::unexpected(work_failure_of_code(begun.error()));
  return std::make_shared<BegunScreenshotChange>(BegunScreenshotChange{std::move(*begun)});
}

std::expected<std::vector<sites::WorkScreenshotSiteRowV1>, WorkFailureV1> finish_screenshot_change(
    shots::ScreenshotSiteTable* table, core::ids::ProfileId profile,
    std::expected<std::vector<std::string>, WorkFailureV1> origins,
    const std::optional<sites::WorkScreenshotSiteChangeV1>& change,
    const std::shared_ptr<BegunScreenshotChange>& begun) {
  // A failed exchange leaves the begun change unconfirmed: the origin stays closed to models until a change is.
  if (!origins) return std::unexpected(origins.error());
  // A plain listing has neither a change nor a begun entry and goes straight to the rows.
  if (change && begun) {
    // The stored list has to show the wanted result before the change is confirmed. With allow
    // true the origin must be present, with allow false it must be absent; otherwise the answer is
    // Invalid and the change stays unconfirmed.
    const bool listed = std::ranges::find(*origins, change->origin) != origins->end();
    if (listed != change->allow) return std::unexpected(WorkFailureV1::Invalid);
    // Confirming comes before the rows are read, so that their unconfirmed flags are taken after
    // this change has settled.
    if (const auto confirmed = shots::confirm_screenshot_site_change(begun->change); confirmed != shots::kSiteConfirmed) {
      return std::unexpected(work_failure_of_code(confirmed));
    }
  }
  auto rows = (table ? *table : shots::screenshot_site_table()).rows(profile, std::move(*origins));
  if (!rows) return std::unexpected(work_failure_of_code(rows.error()));
  std::vector<sites::WorkScreenshotSiteRowV1> out;
  out.reserve(rows->size());
  // The first two fields both take the site text as it stands, while work_site_rows derives a
  // separate display name.
  for (auto& row : *rows) out.push_back({row.site, row.site, row.unconfirmed});
  return out;
}

}  // namespace work_sites_detail

namespace {

// What was heard, as the store's answer of kind `Answer`: a refusal or failure as its code, nothing heard as
// "unavailable", an answer of another kind as "invalid".
template <class Answer>
std::expected<Answer, WorkFailureV1> heard_site_answer(std::optional<WorkCallHeard> heard) {
  if (!heard) return std::unexpected(WorkFailureV1::Unavailable);
  if (!heard->answer) return std::unexpected(work_failure_of_code(heard->refused.value_or(app::kWorkGateUnanswerable)));
  if (const auto failure = store::work_call_failure(*heard->answer)) return std::unexpected(work_failure_of_code(*failure));
  auto* answer = std::get_if<Answer>(&*heard->answer);
  if (answer == nullptr) return std::unexpected(WorkFailureV1::Invalid);
  return std::move(*answer);
}

// Body is a template argument, so each use is a plain function whose address work_sites_body can
// return. Passing no change is what makes the shared view a listing.
template <auto Body>
asio::awaitable<CommandAnswer> listing_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  co_return answer_value(co_await Body(call, std::move(*expected), std::nullopt, platform::real_clock()));
}

// Like listing_body, with the change read from argument 1. If either argument cannot be read, its
// error is the answer and Body never runs, so nothing is changed.
template <class Change, auto Body>
asio::awaitable<CommandAnswer> changing_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto change = future_argument<Change>(call, 1);
  if (!change) co_return change.error();
  co_return answer_value(co_await Body(call, std::move(*expected), std::move(*change), platform::real_clock()));
}

// The screenshot list on the process's own slot table.
asio::awaitable<sites::WorkScreenshotSitesResponseV1> process_screenshot_sites(
    const CommandCall& call, std::string expected, std::optional<sites::WorkScreenshotSiteChangeV1> change,
    platform::Clock& clock) {
  return list_screenshot_sites<asio::steady_timer>(call, std::move(expected), std::move(change), clock);
}

}  // namespace

// Takes whichever site request the caller built and moves it into the call. Without installed
// AppServices the result is Unavailable and the request is dropped.
std::expected<PreparedWorkCall, WorkFailureV1> prepare_work_sites_call(const CommandCall& call,
                                                                      core::ids::ProfileId profile,
                                                                      ws::WorkStoreRequest request) {
  const auto services = installed_state<AppServices>(call);
  if (!services) return std::unexpected(WorkFailureV1::Unavailable);
  return PreparedWorkCall{services->shell, profile, profile.to_string(), std::move(request), true, "sites"};
}

std::optional<WorkFailureV1> check_work_site_change(const sites::WorkSiteChangeV1& change) {
  // Clearing a site's answer is open to every valid host, as Ask is.
  const auto access = change.access.value_or(core::work::WorkSiteAccessV1::Ask);
  // An empty result means the change may go ahead.
  return app::work_sites::check_site_access_change(change.site, static_cast<std::uint8_t>(access));
}

// Rows keep the order of the store's answer, and an empty list is a valid result rather than a
// failure.
std::expected<std::vector<sites::WorkSiteRowV1>, WorkFailureV1> work_site_rows(std::optional<WorkCallHeard> heard) {
  auto answer = heard_site_answer<store::work_call_answer::SiteAccess>(std::move(heard));
  if (!answer) return std::unexpected(answer.error());
  std::vector<sites::WorkSiteRowV1> rows;
  rows.reserve(answer->sites.size());
  for (auto& entry : answer->sites) {
    // The name and the sensitive flag are worked out before the row is built, because building it
    // moves entry.site away and later reads would see a moved-from string.
    auto name = app::work_commands::site_display_name(entry.site);
    const bool sensitive = app::work_commands::is_sensitive_site_host(entry.site);
    rows.push_back({std::move(entry.site), std::move(name), entry.access, sensitive});
  }
  return rows;
}

// Refuses the whole list when one entry is bad instead of dropping that entry, so a caller never
// works from a partial list. The answer must name the asked profile and hold at most
// kMaxWorkSiteEntries sites.
std::expected<std::vector<std::string>, WorkFailureV1> screenshot_site_origins(std::optional<WorkCallHeard> heard,
                                                                               core::ids::ProfileId profile) {
  auto answer = heard_site_answer<store::work_call_answer::ScreenshotSites>(std::move(heard));
  if (!answer) return std::unexpected(answer.error());
  if (answer->profile != profile) return std::unexpected(WorkFailureV1::Invalid);
  if (answer->sites.size() > core::work::kMaxWorkSiteEntries) return std::unexpected(WorkFailureV1::Invalid);
  std::vector<std::string> origins;
  origins.reserve(answer->sites.size());
  for (auto& site : answer->sites) {
    if (!core::work::is_valid_source_url_text(site.origin)) return std::unexpected(WorkFailureV1::Invalid);
    // Origins must rise strictly, which rules out duplicates as well as disorder: a, b, c passes,
    // a, c, b fails at b, and a, a fails at the second a.
    if (!origins.empty() && !(origins.back() < site.origin)) return std::unexpected(WorkFailureV1::Invalid);
    origins.push_back(std::move(site.origin));
  }
  return origins;
}

// The listing and changing names of a pair share one view, so a change answers in the same form as
// a listing. An unknown name gives nullptr.
AsyncCommandBody work_sites_body(std::string_view name) {
  if (name == "work_sites") return &listing_body<&build_work_sites_view<asio::steady_timer>>;
  if (name == "work_set_site") {
    return &changing_body<sites::WorkSiteChangeV1, &build_work_sites_view<asio::steady_timer>>;
  }
  if (name == "work_screenshot_sites") return &listing_body<&process_screenshot_sites>;
  if (name == "work_set_screenshot_site") {
    return &changing_body<sites::WorkScreenshotSiteChangeV1, &process_screenshot_sites>;
  }
  return nullptr;
}

}  // namespace nomvel::desktop
