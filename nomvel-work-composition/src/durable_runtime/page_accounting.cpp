/*
 * Keeps the accounts of a page run: what it consumed, what budget and time remain, and which
 * outcome kind it ends with. Events go through count_page_event, which fills the counters, the
 * failure tallies and the usage. The settling functions turn that usage into a final charge that
 * falls back to the whole budget when the true figure is not known. Faults are packed into one
 * byte by closing_fault_byte, and derive_outcome_kind unpacks that byte when the run would
 * otherwise be merely incomplete. The rest writes the failure log line and the guidance for the
 * person, and picks records that carry a picture.
 */
#include "nomvel/work_composition/durable_runtime/page_accounting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "nomvel/agent_controller/site_work_log.hpp"
#include "nomvel/core/work/execution_records.hpp"
#include "nomvel/core/work/links.hpp"

namespace nomvel::work_composition::durable_runtime {

namespace {

using agent_controller::BrowserFault;
using agent_controller::ControllerFaultKind;
using agent_controller::FaultKind;
using core::work::WorkRefusal;
using core::work::runtime::WorkUsageAccounting;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Adds without wrapping: the total stops at the maximum of its own type. The amount is cut to that
// maximum first, so for narrow totals the 64-bit sum cannot overflow either. A 16-bit total of
// 65530 plus 10 becomes 65535.
template <class T>
void add_saturating(T& total, std::uint64_t amount) {
  constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
  total = static_cast<T>(std::min<std::uint64_t>(kMax, std::uint64_t{total} + std::min(amount, kMax)));
}

std::uint32_t capped_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kU32Max));
}

// A usage exactly equal to a limit still fits. Timeout and worker limits play no part here.
bool within(const WorkUsage& usage, const WorkExecutionLimits& limits) {
  return usage.model_tokens <= limits.model_tokens && usage.cost_micro_usd <= limits.cost_micro_usd &&
         usage.operations <= limits.operations;
}

// The charge used when the real spending cannot be established. The cost is 0 for a run without
// usage charge, yet tokens and operations are still taken in full.
WorkUsage whole_budget(const WorkExecutionLimits& limits, bool no_usage_charge) {
  return WorkUsage{limits.model_tokens, no_usage_charge ? 0 : limits.cost_micro_usd, limits.operations,
                   WorkUsageAccounting::ConservativeReservation};
}

// The field-wise sum, or none when a field overflows; the accounting is left to the caller.
std::optional<WorkUsage> sum_of(const WorkUsage& a, std::uint32_t tokens, std::uint32_t cost, std::uint32_t ops) {
  // Widening before the addition makes an overflow visible: 4294967295 + 1 is compared as
  // 4294967296 and gives none, where a 32-bit sum would wrap to 0 and look cheap.
  const std::uint64_t t = std::uint64_t{a.model_tokens} + tokens;
  const std::uint64_t c = std::uint64_t{a.cost_micro_usd} + cost;
  const std::uint64_t o = std::uint64_t{a.operations} + ops;
  if (t > kU32Max || c > kU32Max || o > kU32Max) return std::nullopt;
  return WorkUsage{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(o),
                   WorkUsageAccounting::Exact};
}

// After a resume, a sum stays exact only when the spent part was.
WorkUsageAccounting joined_accounting(const WorkUsage& spent, WorkUsageAccounting added) {
  return spent.accounting == WorkUsageAccounting::Exact ? added : WorkUsageAccounting::ConservativeReservation;
}

std::string optional_text(const std::optional<std::uint8_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Outcome kinds of the browser fault codes 13 onwards, in the controller's declared order.
constexpr std::array<std::uint8_t, agent_controller::kBrowserFaultCount> kBrowserFaultOutcomes = {
    0, 2, 0, 0, 3, 0, 1, 1, 4, 4, 6, 18, 2, 14, 2, 2, 13, 0, 0, 0, 9, 1, 1, 1, 1, 1, 5, 5, 5, 5, 5, 7, 5, 9, 9, 7, 14};
constexpr std::uint8_t kFirstBrowserFaultCode = 13;
// The 37 entries listed above cover codes 13 to 49, so the general kinds start directly after them
// at 50. A longer table would reach into the kind codes, and as the table is looked up first, it
// would win.
constexpr std::uint8_t kFirstKindCode = 50;

constexpr std::uint8_t kind_code(FaultKind kind) { return kFirstKindCode + static_cast<std::uint8_t>(kind); }

// Reads the byte by range: below 13, then the table, then single kinds. Fault 14, for example,
// takes the table entry at index 1. The order of the tests matters, since a case label below takes
// effect only if its value lies past the table. Kinds without a case of their own count as refused
// by the runtime.
std::uint8_t outcome_of_closing_fault(std::uint8_t fault) {
  if (fault < kFirstBrowserFaultCode) return outcome_kind::kRefusedNative;
  if (fault < kFirstBrowserFaultCode + kBrowserFaultOutcomes.size()) {
    return kBrowserFaultOutcomes[fault - kFirstBrowserFaultCode];
  }
  switch (fault) {
    case kNoFault:
    case kind_code(FaultKind::Deadline):
    case kind_code(FaultKind::ContextLost):
      return outcome_kind::kIncomplete;
    case kind_code(FaultKind::TaskPhase):
    case kind_code(FaultKind::Contract):
      return outcome_kind::kRefusedAdmission;
    case kind_code(FaultKind::Cancelled):
      return outcome_kind::kCancelled;
    case kind_code(FaultKind::Observation):
    case kind_code(FaultKind::Screenshot):
    case kind_code(FaultKind::ScreenshotRequest):
      return outcome_kind::kRefusedObservation;
    case kind_code(FaultKind::Redirected):
      return outcome_kind::kRedirected;
    case kind_code(FaultKind::Audit):
    case kind_code(FaultKind::ArtifactPublication):
      return outcome_kind::kRefusedStorage;
    default:
      return outcome_kind::kRefusedRuntime;
  }
}

// Gives none as soon as one step fails: no address, no registrable site, or no app name for that
// site. The lookup uses the registrable site, so pages on different hosts of one site share a
// name.
std::optional<std::string> site_display_name(std::optional<std::string_view> page_address,
                                             const seams::Connections& connections) {
  if (!page_address) return std::nullopt;
  const auto site = connections.registrable_site_of_url(*page_address);
  if (!site) return std::nullopt;
  return connections.app_display_name_for_host(*site);
}

}  // namespace

// Applies one event. The counters describe the run for its summary, while usage is what gets
// charged, so a model call updates both. The caller keeps model_turn between calls: a started turn
// sets it and the model call event clears it, so while it is true there is a turn whose
// consumption has not been counted.
void count_page_event(const seams::PageRunEvent& event, PageRunCounters& counters, PageRunFailures& failures,
                      WorkUsage& usage, bool& model_turn) {
  namespace kind = seams::page_event;
  switch (event.kind) {
    case kind::kModelCall: {
      // Comparing against the maximum minus the output tokens detects the overflow without
      // performing it. The result is then capped once more to 32 bits.
      const std::uint64_t sum = event.input_tokens > std::numeric_limits<std::uint64_t>::max() - event.output_tokens
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : event.input_tokens + event.output_tokens;
      const std::uint32_t tokens = capped_u32(sum);
      const std::uint32_t cost = capped_u32(event.cost_micro_usd);
      add_saturating(counters.calls, 1);
      add_saturating(counters.model_tokens, tokens);
      add_saturating(counters.cost_micro_usd, cost);
      counters.highest_effort = std::max(counters.highest_effort, event.effort);
      model_turn = false;
      add_saturating(usage.model_tokens, tokens);
      add_saturating(usage.cost_micro_usd, cost);
      add_saturating(usage.operations, 1);
      // Usage added up from events is never presented as exact.
      usage.accounting = WorkUsageAccounting::ConservativeReservation;
      return;
    }
    case kind::kModelTurnStarted:
      model_turn = true;
      return;
    case kind::kDecisionEvidence:
    case kind::kDecisionOperation:
    case kind::kDecisionWall:
      // Guards the index: an event with another backend number is left uncounted.
      if (event.backend < 2) add_saturating(counters.decisions[event.backend], 1);
      return;
    case kind::kAction:
      add_saturating(counters.actions, 1);
      return;
    case kind::kToolStep:
      failures.last_tool = event.tool;
      if (event.tool == seams::kToolSnapshot) add_saturating(failures.snapshots, 1);
      return;
    case kind::kInspectionRefused:
      add_saturating(failures.inspection_refusals, 1);
      return;
    case kind::kNavigationRefused:
      add_saturating(failures.navigation_refusals, 1);
      return;
    case kind::kActionRefused:
      add_saturating(failures.action_refusals, 1);
      // Code and detail describe the latest refusal and are overwritten together, while the count
      // above keeps growing.
      failures.last_action_refusal = event.refusal_code;
      failures.last_action_refusal_detail = event.refusal_detail;
      return;
    default:
      return;
  }
}

// Settles the usage counted from events. With a model turn still open its cost is unknown, so the
// whole budget is charged.
WorkUsage settle_page_usage(const WorkUsage& counted, bool model_turn, const WorkExecutionLimits& limits,
                            bool no_usage_charge) {
  if (model_turn) return whole_budget(limits, no_usage_charge);
  if (within(counted, limits)) {
    WorkUsage settled = counted;
    // A run that counted nothing still pays for one operation: counted operations of 0 settle as
    // 1.
    settled.operations = std::max<std::uint32_t>(settled.operations, 1);
    return settled;
  }
  return core::work::runtime::clamp_usage_to_limits(counted, limits);
}

// Tries the candidates from the most to the least precise: the reported usage, the usage counted
// from events, then the whole budget. A candidate over any limit is dropped, not trimmed. With a
// token limit of 1000, 600 spent and 500 reported, the sum of 1100 is dropped; 300 counted tokens
// would give 900, which can be used if cost and operations fit too.
WorkUsage final_page_usage(const FinalUsageInputs& in, const WorkExecutionLimits& limits) {
  std::optional<WorkUsage> candidate;
  if (in.terminal_kept_at_resume) {
    // The spent part already includes that terminal record, so adding the reported usage would
    // charge it twice.
    candidate = in.spent;
  } else if (in.reported.accounting != seams::kUsageReservation) {
    candidate = sum_of(in.spent, in.reported.model_tokens, in.reported.cost_micro_usd, in.reported.operations);
    if (candidate) {
      // sum_of marks its result Exact, so the accounting has to be set again after each successful
      // sum.
      candidate->accounting =
          joined_accounting(in.spent, in.reported.accounting == 0 ? WorkUsageAccounting::Exact
                                                                  : WorkUsageAccounting::ConservativeReservation);
    }
  }
  if (candidate && within(*candidate, limits)) return *candidate;
  if (in.has_site_steward || in.ended_by_deadline) {
    // If a model turn is open, this yields the whole budget, and any earlier tokens or operations
    // push the total past the limits. The last line then returns the whole budget once, without
    // the spent part on top.
    const WorkUsage settled = settle_page_usage(in.counted, in.model_turn, limits, in.no_usage_charge);
    auto total = sum_of(in.spent, settled.model_tokens, settled.cost_micro_usd, settled.operations);
    if (total && within(*total, limits)) {
      total->accounting = joined_accounting(in.spent, settled.accounting);
      return *total;
    }
  }
  return whole_budget(limits, in.no_usage_charge);
}

// Computes what a resumed page may still use. Outside site work, 15 steps used and a second_count
// of 8 leave 1 step and 0 of the second window; 16 steps used are refused. The two comparisons
// differ on purpose of the result: a remaining second window of 0 is accepted, but at least one
// step must be left.
std::expected<RemainingPageLimits, WorkRefusal> remaining_page_limits(const WorkExecutionLimits& limits,
                                                                      const WorkUsage& usage, std::uint32_t steps_used,
                                                                      std::uint32_t second_count, bool site_work) {
  const std::uint32_t step_window = site_work ? 40 : 16;
  const std::uint32_t second_window = site_work ? 60 : 8;
  if (!within(usage, limits) || second_count > second_window || steps_used >= step_window) {
    return std::unexpected(WorkRefusal::Capacity);
  }
  // The check above guarantees that none of these unsigned subtractions wraps. Timeout and worker
  // count are carried over unchanged.
  const WorkExecutionLimits left{limits.model_tokens - usage.model_tokens, limits.cost_micro_usd - usage.cost_micro_usd,
                                 limits.operations - usage.operations, limits.timeout_seconds, limits.max_workers};
  // The ranges every Work budget lies in; a remainder of 0 falls outside them.
  if (!core::work::runtime::check_execution_limits(left)) return std::unexpected(WorkRefusal::Invalid);
  // Remaining steps lie between 1 and 40, so the narrowing cast loses nothing.
  return RemainingPageLimits{left, static_cast<std::uint8_t>(step_window - steps_used), second_window - second_count};
}

// Nothing expires until both instants are known and now is strictly past the closed mark. A
// failed, cancelled or waiting page then expires at once. A succeeded page needs outcome data and
// waits for the close deadline or the end of the grace time, whichever comes first. Other terminal
// values, and success without data, give false.
bool close_window_expired(Instant now, std::optional<Instant> close_deadline, std::optional<Instant> closed_mark,
                          std::uint8_t terminal, bool outcome_data) {
  if (!close_deadline || !closed_mark || now <= *closed_mark) return false;
  if (terminal == seams::page_terminal::kFailed || terminal == seams::page_terminal::kCancelled ||
      terminal == seams::page_terminal::kWaitingForHuman) {
    return true;
  }
  if (terminal != seams::page_terminal::kSucceeded || !outcome_data) return false;
  return now >= *close_deadline || now >= *closed_mark + kCloseGrace;
}

// Tests the deadline on two clocks, the engine's and the caller's, and it must lie strictly ahead
// on both. The error views point to string literals, so they stay valid after the return.
std::expected<EngineDeadline, std::string_view> check_engine_deadline(Instant deadline, Instant present,
                                                                      seams::Engine& engine) {
  const auto now = engine.engine_clock_now_ms();
  if (!now) return std::unexpected(std::string_view("clock"));
  const auto converted = engine.engine_clock_deadline(deadline);
  if (!converted || *now >= *converted || deadline <= present) return std::unexpected(std::string_view("deadline"));
  return EngineDeadline{*now, *converted};
}

// States 1, 3 and 4 decide alone, even when a hold is present. For other states the hold decides,
// and without one the result is Incomplete.
std::uint8_t outcome_kind_for(std::uint8_t state, std::optional<PageHoldKind> hold) {
  switch (state) {
    case 1:
      return outcome_kind::kCompleted;
    case 3:
      return outcome_kind::kCancelled;
    case 4:
      return outcome_kind::kOutcomeUnknown;
    default:
      break;
  }
  if (!hold) return outcome_kind::kIncomplete;
  switch (*hold) {
    case PageHoldKind::SignIn:
      return outcome_kind::kNeedsSignIn;
    case PageHoldKind::Challenge:
      return outcome_kind::kNeedsCheck;
    case PageHoldKind::Permission:
    case PageHoldKind::Review:
      return outcome_kind::kNeedsApproval;
    case PageHoldKind::UnsupportedInteraction:
    case PageHoldKind::HumanTakeover:
      break;
  }
  return outcome_kind::kNeedsInteraction;
}

// The counterpart of outcome_of_closing_fault. Browser detail is tested first so that the specific
// fault survives instead of its general kind: a browser kind of value 2 becomes 15, a general kind
// of value 3 becomes 53.
std::uint8_t closing_fault_byte(const std::optional<ControllerFaultKind>& fault) {
  if (!fault) return kNoFault;
  if (const auto* browser = fault->browser_detail()) {
    return static_cast<std::uint8_t>(kFirstBrowserFaultCode + static_cast<std::uint8_t>(browser->kind));
  }
  return kind_code(fault->kind);
}

// A kind that is already set is kept, and the closing fault refines nothing but Incomplete. A
// completed or cancelled run therefore keeps its kind whatever fault came at closing.
std::uint8_t derive_outcome_kind(std::uint8_t kind, std::uint8_t state, std::optional<PageHoldKind> hold,
                                 std::uint8_t closing_fault) {
  if (kind == outcome_kind::kNone) kind = outcome_kind_for(state, hold);
  if (kind != outcome_kind::kIncomplete) return kind;
  return outcome_of_closing_fault(closing_fault);
}

// Writes a line when the failure changes, so repeated calls with the same status stay silent.
void log_browser_failure(PageRunFailures& failures, const seams::PageRunStatus& status, const PageRunCounters& counters,
                         seams::Engine& engine, seams::WorkLogObserver& log) {
  const std::optional<ControllerFaultKind> old = failures.logged_cause;
  // The remembered cause is updated before the early return, even to none. A failure that clears
  // and comes back is therefore logged again.
  failures.logged_cause = status.failure;
  if (!status.failure || status.failure == old) return;
  const ControllerFaultKind& cause = *status.failure;
  const bool timed_out = cause == ControllerFaultKind::with(FaultKind::Native, agent_controller::NativeFault::TimedOut);
  // The engine is asked for its own cause just for a native timeout; other faults pass an empty
  // text.
  std::string line =
      agent_controller::format_browser_failure_cause(cause, timed_out ? engine.browser_failure_cause() : "");
  if (cause.is(FaultKind::Contract) || cause.is(BrowserFault::Continuation)) {
    line += " persistence=";
    line += optional_text(status.storage_verdict);
  }
  // The refusal detail kept in failures is left out of this line; its code is written.
  fmt::format_to(std::back_inserter(line),
                 " state={} calls={} actions={} snapshots={} inspection_refusals={} navigation_refusals={} "
                 "action_refusals={} last_action_refusal={} last_tool={} content=redacted",
                 seams::page_run_phase_name(status.phase), counters.calls, counters.actions, failures.snapshots,
                 failures.inspection_refusals, failures.navigation_refusals, failures.action_refusals,
                 optional_text(failures.last_action_refusal), optional_text(failures.last_tool));
  log.observe_line(line);
}

std::string human_check_guidance(std::optional<std::string_view> page_address, const seams::Connections& connections) {
  const auto name = site_display_name(page_address, connections);
  if (!name) return "The page asks for a human check; it was skipped";
  return fmt::format("{} asks for a human check; its page was skipped", *name);
}

std::string person_guidance(std::optional<std::string_view> page_address, const seams::Connections& connections) {
  const auto name = site_display_name(page_address, connections);
  if (!name) return "The page needs you to continue";
  return fmt::format("{} needs you to continue", *name);
}

// Returns zero-based record numbers in ascending order, without duplicates. Only the first output
// is looked at, and it must hold records. With a limit of 3 and pictures in records 0, 2 and 4,
// the result is 0 and 2.
std::vector<std::uint16_t> public_picture_records(const open_objective::SiteCollectionSpec& spec,
                                                  const seams::ExtractionResult& extraction) {
  std::vector<std::uint16_t> selected;
  if (extraction.outputs.empty() || extraction.outputs.front().kind != seams::ExtractedOutputKind::Records) {
    return selected;
  }
  const auto& records = extraction.outputs.front().records;
  // The collection's limit is at most 32, so every number fits; the records past it are never read.
  const std::size_t considered = std::min<std::size_t>(records.size(), spec.limit);
  for (std::size_t number = 0; number < considered; ++number) {
    const auto& values = records[number].values;
    // One single value must pass all three tests: a field named in the specification, the image
    // kind, and a text accepted as a Work URL.
    const auto picture = std::ranges::find_if(values, [&](const seams::ExtractedValue& value) {
      return std::ranges::find(spec.image_fields, value.field) != spec.image_fields.end() &&
             value.kind == seams::ExtractedValueKind::ImageUrl &&
             core::work::check_work_url_text(value.text).has_value();
    });
    if (picture != values.end()) selected.push_back(static_cast<std::uint16_t>(number));
  }
  return selected;
}

}  // namespace nomvel::work_composition::durable_runtime
