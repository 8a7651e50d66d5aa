#include "nomvel/engine/agent_contexts.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

constexpr std::uint64_t kStampCounterMax = std::numeric_limits<std::uint64_t>::max();
// The counters the "follows" rules step: c1, c2, c4 and c5.
constexpr std::array<std::size_t, 4> kStampSteppedCounters{0, 1, 3, 4};

bool stamps_share_lifecycle(const AgentLifecycleStamp& stored, const AgentLifecycleStamp& next) {
  return stored.identity == next.identity && stored.generation == next.generation && stored.mode == next.mode &&
         stored.counters[2] == next.counters[2];
}

bool stamp_counters_follow_by(const AgentLifecycleStamp& stored, const AgentLifecycleStamp& next, std::uint64_t step) {
  if (!stamps_share_lifecycle(stored, next)) return false;
  for (const std::size_t n : kStampSteppedCounters) {
    if (stored.counters[n] > kStampCounterMax - step || next.counters[n] != stored.counters[n] + step) return false;
  }
  return true;
}

std::string agent_profile_text(const ViewKey& profile) {
  return core::fixed_hex_lower((static_cast<unsigned __int128>(profile.high) << 64) | profile.low, 32);
}

std::unexpected<std::uint8_t> refuse_agent(std::uint8_t code) { return std::unexpected(code); }

// Files each clean-up incident of the build into the host's pending constructions with a class-2 account, the first
// one taking over the construction's own lease. An incident left without an account sets the failed flag.
void file_agent_cleanup_incidents(AgentHost& host, const ViewKey& profile, std::vector<CleanupIncident> incidents,
                                  HeldReservation& lease) {
  ReservationLedger& ledger = host.tables.ledger;
  for (auto& incident : incidents) {
    HeldReservation account = std::move(lease);
    if (!account) {
      if (auto opened = ledger.open_native_reservation(ReservationClass::TeardownDebt)) {
        account = HeldReservation(ledger, *opened);
      }
    }
    if (!account) {
      host.tables.failed = true;
    } else if (ledger.move_reservation_class(*account, kConstructedReservationClass) != kReservationMoved) {
      ledger.poison();
      host.tables.failed = true;
    }
    accept_completed_construction(host.tables, host.services,
                                  PendingTeardown{profile, std::move(incident), std::move(account)});
  }
}

// Settles the thread's clean-up incidents after the build: the host is torn down for any of them, unless the only one
// is the refused build's own, and when the thread's list was already borrowed.
void settle_agent_build_incidents(AgentHost& host, const ViewKey& profile, bool build_refused, HeldReservation& lease) {
  auto taken = host.services.take_cleanup_incidents();
  if (!taken) {
    tear_down_engine_host(host.tables, host.services);
  } else if (!taken->empty()) {
    if (!(build_refused && taken->size() == 1)) tear_down_engine_host(host.tables, host.services);
    file_agent_cleanup_incidents(host, profile, std::move(*taken), lease);
  }
  host.services.drain_completed_constructions();
}

// Removes a half-built view's filters; a removal that stays incomplete is a registration that outlives its view.
void remove_half_built_agent_filters(AgentHost& host, const NativeFilterRegistration& filter) {
  if (host.native.remove_view_filters(filter) != kFiltersRemoved) host.native.report_registration_retirement_failure();
}

// Answers a pending navigation or recovery: `code` when its gate retired exactly, else 6. True when it retired.
bool answer_agent_pending(std::optional<AgentPendingNavigation>& slot, std::uint8_t code, bool gate_retired) {
  auto pending = std::exchange(slot, std::nullopt);
  if (pending->operation) close_agent_operation(*pending->operation, gate_retired ? code : kAgentNativeFailure);
  return gate_retired;
}

// A previous browser of the profile that has ended leaves records that neither its bootstrap nor its provenance could
// use: the next browser would be refused as a changed one and the profile quarantined. Once the exit of exactly that
// process is proven within the construction's allowance they go, and the construction starts the profile afresh.
void release_ended_browser(AgentHost& host, const ViewKey& profile) {
  if (host.exit_observer == nullptr) return;
  const auto found = host.tables.captured_environments.find(profile);
  if (found == host.tables.captured_environments.end() || !found->second.environment) return;
  // Held for the check: the release drops the record.
  const auto environment = found->second.environment;
  const auto deadline = environment->loop().clock().now() + std::chrono::milliseconds(kAgentConstructionAllowanceMs);
  static_cast<void>(
      check_exit_observer(host.tables, *host.exit_observer, profile, environment, std::nullopt, deadline));
}

}  // namespace

bool stamp_follows_by_one(const AgentLifecycleStamp& stored, const AgentLifecycleStamp& next) {
  return stamp_counters_follow_by(stored, next, 1);
}

bool stamp_follows_by_two(const AgentLifecycleStamp& stored, const AgentLifecycleStamp& next) {
  return stamp_counters_follow_by(stored, next, 2);
}

bool navigation_stamp_follows(const AgentLifecycleStamp& stored, const AgentLifecycleStamp& next) {
  if (!stamps_share_lifecycle(stored, next)) return false;
  const auto& a = stored.counters;
  const auto& b = next.counters;
  return b[0] == a[0] && a[1] != kStampCounterMax && b[1] == a[1] + 1 && a[3] != kStampCounterMax && b[3] == a[3] + 1 &&
         b[4] == a[4];
}

void report_host_fault(AgentHost& host, std::string_view text) {
  host.tables.failed = true;
  if (host.fault_reporter) host.fault_reporter(text);
}

std::expected<std::uint8_t, std::uint8_t> construct_agent_context(AgentHost& host,
                                                                  const AgentConstructionRequest& request,
                                                                  AgentPortHandle answer_sink) {
  ViewConstructionTables& tables = host.tables;
  ReservationLedger& ledger = tables.ledger;
  const ViewKey& profile = request.profile;

  if (request.first_word != 0 || request.marker != 0) return refuse_agent(kAgentUnsupported);
  if (host.agents.contains(request.identity)) return refuse_agent(kAgentStale);
  if (host.agents.size() >= kAgentTableCapacity) return refuse_agent(kAgentBusy);

  const ProfileStorageKind storage{static_cast<std::uint8_t>(request.persistence == 1 ? 2 : 1), 0};
  if (host.retiring_profiles.contains(profile) || !register_profile_persistence(tables, storage, profile) ||
      !host.native.has_native_profile(profile)) {
    return refuse_agent(kAgentProfileUnfit);
  }
  release_ended_browser(host, profile);

  host.services.drain_completed_constructions();
  if (tables.failed || ledger.poisoned() || profile_is_blocked(tables, profile) ||
      !check_process_group_ceiling(tables, profile)) {
    return refuse_agent(kAgentBusy);
  }
  if (ledger.held(ReservationClass::AgentContext) >= kReservationCeilings[3]) return refuse_agent(kAgentBusy);

  platform::FileSystem& fs = construction_file_system(tables);
  const auto data_path = check_profile_data_path(
      fs, storage.is_private() ? tables.private_data_root : tables.persistent_data_root, profile);
  if (!data_path) return refuse_agent(kAgentProfileUnfit);

  const EngineClockReading now = host.engine_now();
  if (!now.valid || now.millis > kStampCounterMax - kAgentConstructionAllowanceMs) return refuse_agent(kAgentNativeFailure);
  const std::uint64_t deadline = now.millis + kAgentConstructionAllowanceMs;

  if (auto bootstrapped =
          host.native.run_native_extension_bootstrap(profile, deadline, *data_path, request.persistence == 0, false);
      !bootstrapped) {
    switch (bootstrapped.error()) {
      case BootstrapRefusal::Busy: return refuse_agent(kAgentBootstrapBusy);
      case BootstrapRefusal::Mismatch: return refuse_agent(kAgentProfileUnfit);
      case BootstrapRefusal::Construction: return refuse_agent(kAgentNativeFailure);
    }
  }
  if (host.pending_profile_operations.contains(profile)) return refuse_agent(kAgentOccupied);

  const auto environment = host.native.profile_environment(profile);
  if (!environment) return refuse_agent(kAgentProfileUnfit);
  if (!verify_browser_process_provenance(tables, profile, environment,
                                         host.native.environment_browser_process(*environment))) {
    return refuse_agent(kAgentProfileUnfit);
  }

  auto opened = ledger.open_native_reservation(ReservationClass::TransientConstruction);
  if (!opened) {
    if (opened.error().kind == ReservationError::Kind::AccountingInvariant)
      report_host_fault(host, kAgentAccountingFailedText);
    return refuse_agent(kAgentBusy);
  }
  HeldReservation lease(ledger, *opened);

  auto built = host.native.build_agent_view(*lease, environment, *data_path, deadline, request.persistence,
                                            "agent-" + agent_profile_text(profile));
  settle_agent_build_incidents(host, profile, !built, lease);
  if (!built) return refuse_agent(static_cast<std::uint8_t>(kAgentProfileUnfit + 2 * built.error()));

  AgentNativeContext& context = *built;
  if (profile_is_blocked(tables, profile)) {
    retire_unpublished_agent(host, profile, context, std::move(lease));
    return refuse_agent(kAgentBusy);
  }
  const auto controller_process = host.native.read_controller_process(context);
  const auto captured = tables.captured_environments.find(profile);
  if (!controller_process || captured == tables.captured_environments.end() ||
      *controller_process != captured->second.browser.pid ||
      platform::probe_process(captured->second.browser) != platform::ProcessState::running) {
    retire_unpublished_agent(host, profile, context, std::move(lease));
    clear_profile_pending_state(tables, profile);
    return refuse_agent(kAgentNativeFailure);
  }

  auto filter = host.native.create_view_content_filter(context);
  if (!filter) {
    retire_unpublished_agent(host, profile, context, std::move(lease));
    if (filter.error() == 4) host.native.report_registration_retirement_failure();
    return refuse_agent(kAgentNativeFailure);
  }
  if (!lease) {
    host.native.remove_view_filters(*filter);
    retire_unpublished_agent(host, profile, context, {});
    report_host_fault(host, kAgentLeaseLostText);
    return refuse_agent(kAgentNativeFailure);
  }
  if (const std::uint8_t moved =
          ledger.move_reservation_class(*lease, static_cast<std::uint8_t>(ReservationClass::AgentContext));
      moved != kReservationMoved) {
    remove_half_built_agent_filters(host, *filter);
    const bool poisoned = ledger.poisoned();
    retire_unpublished_agent(host, profile, context, std::move(lease));
    if (poisoned) report_host_fault(host, kAgentAccountingFailedText);
    return refuse_agent(kAgentBusy);
  }
  if (!lease || lease->released || lease->failed) {
    // A refusal leaves no filter or view behind, even this one.
    remove_half_built_agent_filters(host, *filter);
    retire_unpublished_agent(host, profile, context, std::move(lease));
    report_host_fault(host, kAgentReclassifiedLeaseLostText);
    return refuse_agent(kAgentNativeFailure);
  }

  AgentContextEntry entry;
  entry.identity = request.identity;
  entry.profile = profile;
  entry.native = std::move(context);
  entry.lease = std::move(lease);
  entry.fault_reporter = host.fault_reporter;
  entry.content_filter = *filter;
  entry.answer_sink = std::move(answer_sink);
  entry.runtime_sink = request.runtime_sink;
  entry.admitted_stamp = request.stamp;
  entry.native_stamp = request.stamp;
  entry.owner = request.owner;
  entry.setting_wide = request.setting_wide;
  entry.setting_narrow = request.setting_narrow;
  const std::uint8_t kind = entry.native.native_kind;

  if (!host.agents.contains(request.identity)) {
    host.agents.emplace(request.identity, std::move(entry));
    return kind;
  }
  report_agent_retirement(host, retire_agent_entry(host, entry, kAgentNativeFailure));
  report_host_fault(host, kAgentIdentityOccupiedText);
  return refuse_agent(kAgentNativeFailure);
}

std::uint8_t agent_mode_tag_of(std::uint8_t native_kind) {
  switch (native_kind) {
    case 3:
    case 4: return 1;
    case 5:
    case 6: return 2;
    default: return 0;
  }
}

bool settle_agent_construction(AgentHost& host, WindowsAgentOperation& operation, AgentConstructionTail& tail,
                               bool refused, std::uint8_t code) {
  if (tail.answered || (!refused && agent_mode_tag_of(code) != tail.mode_tag)) {
    report_host_fault(host, kAgentContractViolationText);
    close_agent_operation(operation, kAgentNativeFailure);
    return false;
  }
  tail.answered = true;
  AgentTerminalEvent event;
  event.type = 0;
  event.present = true;
  event.tag = tail.mode_tag;
  event.inline_payload = tail.bytes;
  event.outcome = code;
  event.flags[0] = refused;
  operation.state.recover([&](WindowsAgentOperationState& s, bool) {
    if (s.request) {
      event.identity = s.request->identity;
      event.operation_id = s.request->operation_id;
      event.steps_recorded = s.request->steps_recorded;
    }
  });
  return match_agent_terminal(operation, std::move(event));
}

std::uint32_t retire_agent_entry(AgentHost& host, AgentContextEntry& entry, std::uint8_t code) {
  std::uint32_t outcome = 0;
  if (entry.cookie_callback) {
    entry.cookie_callback.reset();
    if (entry.fault_reporter) entry.fault_reporter(kAgentCookieTerminalText);
  }
  host.native.close_lifecycle_gate(entry.native);

  bool gates_retired = true;
  if (entry.pending_navigation) {
    const bool retired = host.native.retire_navigation_exactly(entry.native, *entry.pending_navigation);
    gates_retired = answer_agent_pending(entry.pending_navigation, code, retired) && gates_retired;
  }
  if (entry.pending_recovery) {
    const bool retired = host.native.retire_recovery_exactly(entry.native, *entry.pending_recovery);
    gates_retired = answer_agent_pending(entry.pending_recovery, code, retired) && gates_retired;
  }
  if (gates_retired) outcome |= kAgentGateRetired;

  if (auto suspend = std::exchange(entry.pending_suspend, std::nullopt)) {
    suspend->callback_cell->store(kAgentCellCancelled);
    if (suspend->operation) close_agent_operation(*suspend->operation, code);
  }
  if (auto transfer = std::exchange(entry.cookie_transfer, nullptr)) transfer->store(kAgentCellCancelled);

  if (auto filter = std::exchange(entry.content_filter, std::nullopt)) {
    if (host.native.remove_view_filters(*filter) == kFiltersRemoved) outcome |= kAgentFilterRemoved;
  } else {
    outcome |= kAgentFilterRemoved;
  }
  if (host.native.retire_semantic_runtime(entry.native)) {
    entry.native.runtime_state = kSemanticRuntimeRetired;
    outcome |= kAgentRuntimeRetired;
  }
  if (settle_agent_cleanup_debt(host, entry)) outcome |= kAgentNoCleanupOwed;

  // Dropping the entry's native record and lease: whatever cleanup is still owed holds its own account now.
  entry.native = AgentNativeContext{};
  entry.lease.reset();
  entry.answer_sink = AgentPortHandle{};
  return outcome;
}

bool report_agent_retirement(AgentHost& host, std::uint32_t outcome) {
  if ((outcome & kAgentFilterRemoved) == 0) {
    base::write_engine_diagnostic(kRetirementFailedLine);
    report_host_fault(host, kRetirementFailedText);
    return false;
  }
  if ((outcome & kAgentRuntimeRetired) == 0) {
    report_host_fault(host, kAgentRuntimeNotRetiredText);
    return false;
  }
  if ((outcome & kAgentGateRetired) == 0) {
    report_host_fault(host, kAgentGateLostText);
    return false;
  }
  return (outcome & kAgentNoCleanupOwed) != 0;
}

bool retire_agent_entries(AgentHost& host, std::uint8_t code,
                          const std::function<bool(const AgentContextEntry&)>& which) {
  // Out of the table first: whatever a retirement answers finds its context gone already.
  std::vector<AgentContextEntry> taken;
  for (auto it = host.agents.begin(); it != host.agents.end();) {
    if (which && !which(it->second)) {
      ++it;
      continue;
    }
    taken.push_back(std::move(it->second));
    it = host.agents.erase(it);
  }
  bool complete = true;
  for (AgentContextEntry& entry : taken) {
    complete = report_agent_retirement(host, retire_agent_entry(host, entry, code)) && complete;
  }
  return complete;
}

bool settle_agent_cleanup_debt(AgentHost& host, AgentContextEntry& entry) {
  if (std::exchange(entry.debt_settled, true)) return false;
  auto debt = host.native.take_cleanup_debt(entry.native);
  if (!debt) return true;
  HeldReservation lease = std::move(entry.lease);
  ReservationLedger& ledger = host.tables.ledger;
  bool counted = false;
  if (lease && !lease->released && !lease->failed) {
    counted = ledger.move_reservation_class(*lease, static_cast<std::uint8_t>(ReservationClass::TeardownDebt)) ==
              kReservationMoved;
    if (!counted) ledger.poison();
  }
  if (!counted && entry.fault_reporter) entry.fault_reporter(kAgentCleanupDebtText);
  host.teardown_debts.push_back(
      PendingTeardown{entry.profile, std::move(*debt), counted ? std::move(lease) : HeldReservation{}});
  return false;
}

void retire_unpublished_agent(AgentHost& host, const ViewKey& profile, AgentNativeContext& context,
                              HeldReservation lease) {
  if (host.native.retire_semantic_runtime(context)) {
    context.runtime_state = kSemanticRuntimeRetired;
  } else {
    report_host_fault(host, kUnpublishedRuntimeNotRetiredText);
  }
  auto debt = host.native.take_cleanup_debt(context);
  if (!debt) return;  // the lease goes back to the ledger with the view
  ReservationLedger& ledger = host.tables.ledger;
  if (!lease) {
    host.tables.failed = true;
  } else if (ledger.move_reservation_class(*lease, static_cast<std::uint8_t>(ReservationClass::TeardownDebt)) !=
             kReservationMoved) {
    ledger.poison();
    host.tables.failed = true;
  }
  accept_completed_construction(host.tables, host.services,
                                PendingTeardown{profile, std::move(*debt), std::move(lease)});
  host.services.drain_completed_constructions();
}

bool agent_identity_in_use(const AgentHost& host, const ViewKey& identity) {
  return host.agents.contains(identity) || host.admitted_cookie_requests.contains(identity);
}

bool view_still_current(const AgentViewRecord& view, const AgentViewMark& recorded) {
  return flag_reads_live(view.event_target) && view.current == recorded;
}

std::uint8_t classify_agent_load(AgentHost& host, const AgentContextEntry& entry) {
  if (entry.lifecycle.state == kAgentSuspending || entry.flags.renderer_lost) return 2;
  const std::uint8_t readiness = host.native.semantic_runtime_readiness(entry.native);
  const int pending = (entry.pending_navigation ? 1 : 0) + (entry.pending_recovery ? 1 : 0) +
                      (entry.pending_suspend ? 1 : 0) + (entry.cookie_transfer ? 1 : 0);
  if (readiness == 2 || pending > 1) return 2;
  if (pending == 1) return readiness == 1 ? 1 : 2;
  return readiness == 1 ? 0 : 1;
}

}  // namespace nomvel::engine
