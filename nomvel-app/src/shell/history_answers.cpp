#include "nomvel/app/shell/history_answers.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/ipc/call_checks.hpp"

namespace nomvel::app {

void answer_history_call(ShellState& state, ShellModel& model, core::ids::ProfileId profile,
                         const ipc::HistoryCall& call, HistoryReply reply) {
  namespace response = ipc::history_response;
  const auto fail = [&](ipc::HistoryError error) { reply(response::Error{error}); };
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != profile || !ipc::history_call_is_valid(call)) {
    return fail(ipc::HistoryError::Invalid);
  }
  const auto& closed = state.tables.recently_closed;  // oldest first
  if (std::holds_alternative<ipc::history_call::ClosedTabs>(call)) {
    // Newest first; a record without its id cannot be asked back, so it is not offered.
    response::ClosedTabs listed;
    for (auto entry = closed.rbegin(); entry != closed.rend(); ++entry) {
      if (entry->profile != profile || !entry->session_id) continue;
      listed.tabs.push_back({entry->session_id->to_string(), entry->url, entry->title, std::nullopt});
    }
    return reply(std::move(listed));
  }
  if (const auto* reopen = std::get_if<ipc::history_call::ReopenClosed>(&call)) {
    // Either case of the identifier; only a tab this profile closed is reopened for it.
    const auto id = core::parse_lenient_ulid(reopen->id);
    const bool own = id && std::any_of(closed.begin(), closed.end(), [&](const core::BoundedClosedTab& entry) {
                       return entry.profile == profile && entry.session_id == core::ids::ClosedSessionId(*id);
                     });
    if (!own) return fail(ipc::HistoryError::Invalid);
    const OperationAnswer answer = reopen_closed_tab_by_id(state, model, core::ids::ClosedSessionId(*id));
    if (answer.outcome == ipc::OperationOutcome::Applied || answer.outcome == ipc::OperationOutcome::Deferred) {
      return reply(response::Reopened{});
    }
    return fail(ipc::HistoryError::Invalid);
  }
  // Pages, forgetting and clearing run on the history job worker, which the program does not have yet.
  fail(ipc::HistoryError::Unavailable);
}

}  // namespace nomvel::app
