#include "nomvel/app/shell/history_answers.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/extension_data.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/history_calls.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/recent_tabs.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/time_tracking.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/ipc/call_checks.hpp"

namespace nomvel::app {

namespace {

namespace response = ipc::history_response;

// Where a history job's result message carries its job number and its answer.
constexpr std::size_t kHistoryJobAt = 24;
constexpr std::size_t kHistoryAnswerAt = 32;

std::int64_t unix_now_seconds(const ShellState& state) {
  return static_cast<std::int64_t>(unix_now_ms(state).value_or(0) / 1'000);
}

// The start of a cleared range in Unix seconds; none for everything.
std::optional<std::int64_t> clear_start(const ShellState& state, const ipc::HistoryCall& call) {
  if (const auto* since = std::get_if<ipc::history_call::ClearSince>(&call)) return since->since;
  const auto* clear = std::get_if<ipc::history_call::Clear>(&call);
  const auto span = clear ? ipc::range_seconds(clear->range) : std::nullopt;
  if (!span) return std::nullopt;
  return unix_now_seconds(state) - *span;
}

// The job's own form of the call. A cleared range was already turned into its start.
static_assert(static_cast<HistoryRange>(ipc::HistoryRange::Week) == HistoryRange::Week &&
              static_cast<HistoryRange>(ipc::HistoryRange::Everything) == HistoryRange::Everything);
HistoryCall job_call(const ipc::HistoryCall& call, std::optional<std::int64_t> start) {
  if (const auto* page = std::get_if<ipc::history_call::Page>(&call)) {
    return HistoryPageCall{page->query, static_cast<HistoryRange>(page->range), page->before, page->limit};
  }
  if (const auto* forget = std::get_if<ipc::history_call::Forget>(&call)) return HistoryForgetCall{forget->urls};
  if (start) return HistoryClearSinceCall{*start};
  return HistoryClearCall{};
}

ipc::HistoryResponse response_of(HistoryCallAnswer answer) {
  if (auto* page = std::get_if<HistoryPageAnswer>(&answer)) {
    response::Page out;
    out.next = std::move(page->next_cursor);
    for (auto& visit : page->visits) {
      out.visits.push_back({visit.id, std::move(visit.url), std::move(visit.title), visit.visited_at, std::nullopt});
    }
    return out;
  }
  const auto* removed = std::get_if<HistoryRemovalAnswer>(&answer);
  if (removed == nullptr || !removed->ok) return response::Error{ipc::HistoryError::Unavailable};
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  return response::Removed{static_cast<std::uint32_t>(std::min(removed->removed, kMost))};
}

template <class Rows>
void attach_panel_icons(ShellState& state, FaviconCache& cache, core::ids::ProfileId profile, Rows& rows) {
  std::vector<std::string> addresses;
  for (const auto& row : rows) addresses.push_back(row.url);
  auto icons = panel_icons_for(state, cache, profile, addresses);
  for (std::size_t n = 0; n < rows.size(); ++n) rows[n].icon = std::move(icons[n]);
}

// The store side of the call, on the store reader's command lane. A profile on its way out keeps its history closed.
void submit_history_job(ShellState& state, ShellModel& model, core::ids::ProfileId profile,
                        const ipc::HistoryCall& call, HistoryReply reply) {
  const auto fail = [&](ipc::HistoryError error) { reply(response::Error{error}); };
  auto& jobs = state.history_jobs;
  if (profile_under_deletion(state, profile)) return fail(ipc::HistoryError::Unavailable);
  if (jobs.pending.size() >= kPendingHistoryJobsMax) return fail(ipc::HistoryError::Capacity);
  const bool erases = !std::holds_alternative<ipc::history_call::Page>(call);
  const std::optional<std::int64_t> start = clear_start(state, call);
  if (erases && !std::holds_alternative<ipc::history_call::Forget>(call)) {
    // The shell's own records of the range go first, whatever the store then does; time that cannot be cleared
    // stops the clearing.
    if (!clear_time_records(state, profile, start)) return fail(ipc::HistoryError::Unavailable);
    model.forget_site_zoom_since(state, profile, start);
    forget_closed_tabs_since(state, profile, start);
    reset_blocked_tally(state, profile);
  }
  if (!state.read_lanes) return fail(ipc::HistoryError::Unavailable);
  // A page read just after a load would list the visit under its site while its title waits out the title delay;
  // the store takes commands in order, so the titles written now are in the page the job reads.
  if (!erases) flush_history_titles(state);
  const std::uint64_t job = jobs.last_job + 1;
  StoreReadJob body = [job, profile, work = job_call(call, start),
                       now = unix_now_seconds(state)](AppStorePort& store) -> StoreReadOutput {
    HistoryCallAnswer answer = run_history_call(store, profile, work, now);
    const bool failed = std::holds_alternative<HistoryUnsupported>(answer) ||
                        (std::holds_alternative<HistoryRemovalAnswer>(answer) &&
                         !std::get<HistoryRemovalAnswer>(answer).ok);
    // Forgetting and clearing changed the stored history, which the profile's subscribed extensions hear of.
    const bool removed = !failed && std::holds_alternative<HistoryRemovalAnswer>(answer);
    ShellMessage result(kStoreReadResult);
    result.set_word(kReadKindAt, failed ? kHistoryFailureResult : kHistoryAnswerResult).set_word(kHistoryJobAt, job);
    result.attach(kHistoryAnswerAt, response_of(std::move(answer)));
    std::optional<StoreReadChange> change;
    if (removed) {
      change = extension_change_for_subscribers(profile, job, ExtensionDataChange{ExtensionChangeKind::address, {}});
    }
    return StoreReadOutput(std::move(result), std::move(change));
  };
  if (!queue_store_read_job(*state.read_lanes, StoreReadKind::history, std::move(body))) {
    return fail(ipc::HistoryError::Unavailable);
  }
  jobs.last_job = job;
  jobs.pending.emplace(job, PendingHistoryJob{profile, std::move(reply)});
  if (erases && state.ports.engine) static_cast<void>(state.ports.engine->erase_discard_restoration(profile));
}

}  // namespace

void answer_history_call(ShellState& state, ShellModel& model, FaviconCache& cache, core::ids::ProfileId profile,
                         const ipc::HistoryCall& call, HistoryReply reply) {
  const auto fail = [&](ipc::HistoryError error) { reply(response::Error{error}); };
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != profile || !ipc::history_call_is_valid(call)) {
    return fail(ipc::HistoryError::Invalid);
  }
  const auto& closed = state.tables.recently_closed;  // oldest first
  if (std::holds_alternative<ipc::history_call::ClosedTabs>(call)) {
    // Newest first; a record without its id cannot be asked back, so it is not offered.
    response::ClosedTabs listed;
    for (const core::BoundedClosedTab* entry : closed_tab_views_of_profile(closed, profile)) {
      listed.tabs.push_back(closed_tab_view(*entry));
    }
    attach_panel_icons(state, cache, profile, listed.tabs);
    return reply(std::move(listed));
  }
  if (const auto* reopen = std::get_if<ipc::history_call::ReopenClosed>(&call)) {
    // Either case of the identifier; only a tab this profile closed is reopened for it.
    const auto id = core::parse_lenient_ulid(reopen->id);
    const bool own = id && find_closed_tab(closed, profile, core::ids::ClosedSessionId(*id)) != nullptr;
    if (!own) return fail(ipc::HistoryError::Invalid);
    const OperationAnswer answer = reopen_closed_tab_by_id(state, model, core::ids::ClosedSessionId(*id));
    if (answer.outcome == ipc::OperationOutcome::Applied || answer.outcome == ipc::OperationOutcome::Deferred) {
      return reply(response::Reopened{});
    }
    return fail(ipc::HistoryError::Invalid);
  }
  submit_history_job(state, model, profile, call, std::move(reply));
}

void forget_closed_tabs_since(ShellState& state, core::ids::ProfileId profile, std::optional<std::int64_t> since) {
  // Saturating: a start beyond the millisecond range removes nothing closed so far.
  const std::uint64_t start_ms =
      !since || *since <= 0 ? 0
      : *since > static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / 1'000)
          ? std::numeric_limits<std::uint64_t>::max()
          : static_cast<std::uint64_t>(*since) * 1'000;
  auto& list = state.tables.recently_closed;
  const auto removed = std::erase_if(list, [&](const core::BoundedClosedTab& entry) {
    const bool gone = entry.profile == profile && (!since || entry.closed_at_ms.value_or(0) >= start_ms);
    if (gone && entry.session_id) state.tabs.closed_places.erase(*entry.session_id);
    return gone;
  });
  if (removed == 0) return;
  if (state.tables.focused_window) project_recently_closed_menu(state, *state.tables.focused_window);
  if (state.session_save.tracking) {
    advance_session_revision(state.session_save);
    mark_session_dirty(state);
  }
  post_extension_data_change(state, profile, ExtensionDataChange{ExtensionChangeKind::closed_tabs, {}});
}

bool take_history_job_result(ShellState& state, FaviconCache& cache, ShellMessage& message) {
  if (message.kind() != kStoreReadResult) return false;
  const std::uint64_t kind = message.word(kReadKindAt);
  if (kind != kHistoryAnswerResult && kind != kHistoryFailureResult) return false;
  auto& pending = state.history_jobs.pending;
  const auto waiting = pending.find(message.word(kHistoryJobAt));
  if (waiting == pending.end()) return true;
  PendingHistoryJob job = std::move(waiting->second);
  pending.erase(waiting);
  auto answer = message.detach<ipc::HistoryResponse>(kHistoryAnswerAt);
  if (!answer) return job.reply(response::Error{ipc::HistoryError::Unavailable}), true;
  if (auto* page = std::get_if<response::Page>(&*answer)) attach_panel_icons(state, cache, job.profile, page->visits);
  job.reply(std::move(*answer));
  return true;
}

}  // namespace nomvel::app
