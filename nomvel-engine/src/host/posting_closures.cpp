#include "nomvel/engine/posting_closures.hpp"

#include <utility>

#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/operation_records.hpp"

namespace nomvel::engine {

namespace posting_closures {

void run_refusal(RefusalPath path, const RefusalTarget& target) {
  switch (path) {
    case RefusalPath::Dropped: return;
    case RefusalPath::CallbackWithZero:
      if (target.callback) take_and_fire_callback(*target.callback, 0);
      return;
    case RefusalPath::ActionRefused: {
      if (!target.action) return;
      std::optional<PendingWorkAction> taken;
      (void)target.action->with(
          [&](std::optional<PendingWorkAction>& held) { taken = std::exchange(held, std::nullopt); });
      if (taken && taken->complete) taken->complete({kWorkActionRefused, engine_clock_now_ms().millis});
      return;
    }
    case RefusalPath::AgentPortFailed:
      if (target.port) fail_agent_port_once(*target.port);
      return;
    case RefusalPath::OperationClosing:
      if (target.operation) mark_operation_closing(*target.operation);
      return;
    case RefusalPath::CallerTold:
      if (target.caller_notice) {
        if (auto notice = std::exchange(*target.caller_notice, nullptr)) notice();
      }
      return;
  }
}

}  // namespace posting_closures

bool post_closure(const PostingClosureRow& row, ViewKey view, HostTaskFn task, const RefusalTarget& target) {
  const OptionalHostTaskKey key = row.key ? OptionalHostTaskKey(HostTaskKey::plain(*row.key, view)) : std::nullopt;
  if (post_to_engine_host(row.task_class, key, std::move(task))) return true;
  posting_closures::run_refusal(row.refusal, target);
  return false;
}

bool post_entry_closure(EntryClosure entry, ViewKey view, HostTaskFn task) {
  return post_closure(entry_row(entry), view, std::move(task), RefusalTarget{});
}

}  // namespace nomvel::engine
