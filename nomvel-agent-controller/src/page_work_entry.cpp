/*
 * Turns a grant, a run context and a specification into prepared page work, and reads the grant
 * and audit records around it. prepare_page_work makes the checks and builds the value; the
 * functions after it attach a port, register the work early, describe it or mark it started. The
 * started mark decides where work_page_grant gets its record. The audit functions work on the
 * current page state instead, where next_audit_record also keeps its reading position.
 */
#include "nomvel/agent_controller/page_work_entry.hpp"

#include <algorithm>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"

namespace nomvel::agent_controller {

namespace {

constexpr std::uint8_t kPageTaskRouteKind = 0;

ControllerFaultKind entry_deadline() { return ControllerFaultKind::of(FaultKind::Deadline); }
ControllerFaultKind entry_audit() { return ControllerFaultKind::of(FaultKind::Audit); }

// The site differs by mode, so that a log line tells which provider handle refused.
ControllerFaultKind route_refused(std::uint8_t mode) {
  switch (mode) {
    case 0:
      return contract_fault();
    case 1:
      return contract_fault();
    case 2:
      return contract_fault();
    default:
      return contract_fault();
  }
}

// Writes exactly eight bytes, most significant first, so out must have room for them. The value
// 0x0102 becomes six zero bytes, then 01 and 02.
void put_big_endian(std::uint64_t value, std::uint8_t* out) {
  // The index is signed so that the loop can end by passing below zero.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

bool listed(const auto& list, const auto& value) { return std::ranges::find(list, value) != list.end(); }

}  // namespace

PageGrantRecord page_grant_from_table(const ContextGrantTable& table, const std::array<std::uint8_t, 16>& value) {
  PageGrantRecord record;
  record.origin = PageGrantOrigin::BuiltFromTable;
  record.value = value;
  const auto ids = table.identities();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each identity takes 16 bytes with its high half first, so the second one fills bytes 16 to
    // 31. The array in the record must have room for all identities of the table.
    put_big_endian(ids[i].high, record.identities.data() + 16 * i);
    put_big_endian(ids[i].low, record.identities.data() + 16 * i + 8);
  }
  record.table_head = table.head_bytes();
  return record;
}

// Checks everything before it builds the work. Once the grant and the clocks are found, times are
// checked before identities, so a request that is both expired and meant for another page answers
// Deadline.
ControllerResult<PreparedPageWork> prepare_page_work(std::shared_ptr<ContextGrantTable> grants, RunContext run,
                                                     GrantKey key, WorkSpecification specification,
                                                     std::string objective) {
  const ContextGrant* grant = grants ? grants->find_grant(key) : nullptr;
  if (grant == nullptr) return std::unexpected(contract_fault());
  // A missing run clock and a clock without a reading both end up as an empty value, and so in the
  // same fault.
  const auto clock_ms = run.run_clock ? run.run_clock->now_ms() : std::nullopt;
  if (!clock_ms || run.clock == nullptr) return std::unexpected(contract_fault());

  // A deadline that has passed is refused before the time left is taken, which could not be represented for a
  // deadline far in the past.
  const auto now = run.clock->now();
  if (!run.deadline || *run.deadline <= now) return std::unexpected(entry_deadline());
  const auto left = *run.deadline - now;
  if (left > kMaxPageWorkLead) return std::unexpected(entry_deadline());
  const auto d = *clock_ms;
  const auto h = grant->end_ms;
  // Here d is the present and h the end of the grant, both in milliseconds. Refusing h < d first
  // also keeps h - d below from wrapping.
  if (h < d || d < grants->window().start_ms) return std::unexpected(entry_deadline());
  // The time left is at most 600 s here, so a grant lasting longer never cuts it short; clamping its rest keeps a
  // grant without end (the largest value) from overflowing the comparison in nanoseconds.
  const auto grant_rest = std::chrono::milliseconds(
      std::min<std::uint64_t>(h - d, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPageWorkLead).count()));
  // The run must fit inside the grant: with 90 s left on the run and 60 s on the grant, the work
  // is refused, not shortened to 60 s. A grant ending in this very millisecond has a rest of 0 and
  // is refused here too.
  if (left > grant_rest) return std::unexpected(entry_deadline());

  // The table must be strict and belong to the same task, and the grant must list both this work
  // and this page address. One mismatch is enough to refuse.
  if (!grants->strict() || grants->task_identity() != specification.task_identity ||
      !listed(grant->admitted_works, specification.work_identity) ||
      !listed(grant->page_addresses, specification.page_address)) {
    return std::unexpected(contract_fault());
  }

  if (!run.providers || run.provider_mode >= kModelProviderModes) return std::unexpected(contract_fault());
  auto route = run.providers->open_model_route(run.provider_mode, kPageTaskRouteKind, kPageTaskTokenLimit);
  if (!route) return std::unexpected(route_refused(run.provider_mode));
  // The objective is measured against the route just opened, so the route may move into the work
  // only afterwards. The result can fail or hold an empty value, and both are refused.
  auto measured = run.providers->measure_objective_text(std::move(objective), *route);
  if (!measured || !*measured) return std::unexpected(contract_fault());

  PreparedPageWork work;
  work.specification = std::move(specification);
  work.run = std::move(run);
  work.grants = std::move(grants);
  work.grant_key = key;
  work.route = std::move(*route);
  work.objective = std::move(*measured);
  return work;
}

// A port that is set cannot be replaced. Passing null succeeds and leaves the place free for a
// later call.
ControllerResult<void> attach_work_port(PreparedPageWork& work, std::shared_ptr<WorkPort> port) {
  if (work.port) return std::unexpected(contract_fault());
  work.port = std::move(port);
  return {};
}

// The grant is looked up again by its key, so its end and record state are those of the table at
// the time of this call. The view is filled once and does not follow later changes to the work's
// own fields.
ControllerResult<WorkView> describe_prepared_work(const PreparedPageWork& work) {
  const ContextGrant* grant = work.grants ? work.grants->find_grant(work.grant_key) : nullptr;
  if (grant == nullptr) return std::unexpected(contract_fault());
  WorkView view;
  view.task_identity = work.specification.task_identity;
  view.work_identity = work.specification.work_identity;
  view.run_clock = work.run.run_clock;
  view.deadline = work.run.deadline;
  view.registration = work.registration;
  view.grant_end_ms = grant->end_ms;
  view.page_address = work.specification.page_address;
  view.view_flags = work.specification.view_flags;
  view.registered_and_ready = work.registered_early || grant->current_record_state == 2;
  view.extra_flag = work.extra_flag;
  return view;
}

// Does nothing if the work is already registered, is not marked for early registration, or has no
// table or clock reading. It reports no error, so a caller must look at the registration to see
// the result; while that is empty, a later call tries again.
void register_prepared_work(PreparedPageWork& work) {
  if (work.registration || !work.registered_early || !work.grants || !work.run.run_clock) return;
  const auto clock_ms = work.run.run_clock->now_ms();
  if (!clock_ms) return;
  work.registration = work.grants->register_work_grant(WorkGrantRequest{
      .key = work.grant_key,
      .task_identity = work.specification.task_identity,
      .work_identity = work.specification.work_identity,
      .page_address = work.specification.page_address,
      .clock_ms = *clock_ms,
      .deadline = work.run.deadline.value_or(platform::Clock::time_point{}),
  });
}

// Takes the work by value and hands it back, so the caller has to go on with the returned one.
// Work moved in is not given back on a fault.
ControllerResult<PreparedPageWork> mark_work_started(PreparedPageWork work) {
  if (work.specification.bound_elsewhere) return std::unexpected(contract_fault());
  work.started = true;
  return work;
}

// Before the start, the record is built from the table. After it, the record must be found under
// the grant key and value, and a miss is a fault; origin tells the two cases apart. A failed
// preparation passed in answers a contract fault, not its own error.
ControllerResult<PageGrantRecord> work_page_grant(const ControllerResult<PreparedPageWork>& run,
                                                  const std::array<std::uint8_t, 16>& value) {
  if (!run || !run->grants) return std::unexpected(contract_fault());
  if (!run->started) return page_grant_from_table(*run->grants, value);
  auto found = run->grants->find_page_grant(run->grant_key, value);
  if (!found) return std::unexpected(contract_fault());
  found->origin = PageGrantOrigin::FoundInTable;
  found->grant_key = run->grant_key;
  return *found;
}

ControllerResult<AuditSummary> audit_summary(BrowserContextState& state) {
  auto page = current_page_state(state);
  if (!page) return std::unexpected(page.error());
  const auto& audit = page->get().audit;
  if (!audit) return std::unexpected(contract_fault());
  // A pending count above 255 is shown as 255, where plain narrowing would turn 300 into 44.
  return AuditSummary{
      .last_sequence = audit->last_sequence(),
      .pending = static_cast<std::uint8_t>(std::min<std::uint32_t>(audit->pending_count(), 255)),
      .pending_kind = audit->pending_kind(),
      .sealed = static_cast<std::uint8_t>(audit->sealed() ? 1 : 0),
      .fail_stopped = static_cast<std::uint8_t>(audit->fail_stopped() ? 1 : 0),
  };
}

// A query without an answer is an Audit fault, while a page without an audit is a contract fault,
// so callers can tell the two apart.
ControllerResult<std::uint8_t> audit_settled(BrowserContextState& state, std::uint8_t query) {
  auto page = current_page_state(state);
  if (!page) return std::unexpected(page.error());
  const auto& audit = page->get().audit;
  if (!audit) return std::unexpected(contract_fault());
  const auto answer = audit->query(query);
  if (!answer) return std::unexpected(entry_audit());
  return *answer;
}

// Gives a record, or an empty optional once a sealed audit has nothing more to give. If nothing
// came but the audit is not sealed, the answer is an Audit fault, so a caller may take the empty
// optional as the end.
ControllerResult<std::optional<AuditRecord>> next_audit_record(BrowserContextState& state) {
  auto page = current_page_state(state);
  if (!page) return std::unexpected(page.error());
  auto& page_state = page->get();
  const auto& audit = page_state.audit;
  if (!audit) return std::unexpected(contract_fault());
  // Checked before mark_read, so that a refused call leaves no read mark.
  if (!audit->check_audit_bounds() || audit->fail_stopped()) return std::unexpected(entry_audit());
  audit->mark_read();
  auto record = audit->take_next_record(page_state.last_seen_audit_sequence, kAuditTakeLimit);
  if (record) {
    // The position moves only when a record is returned, and the next call starts from it.
    page_state.last_seen_audit_sequence = record->sequence;
    return record;
  }
  if (audit->sealed()) return std::optional<AuditRecord>{};
  return std::unexpected(entry_audit());
}

}  // namespace nomvel::agent_controller
