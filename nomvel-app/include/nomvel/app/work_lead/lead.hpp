#pragma once
// The body of one Work run, from the person's request to the run's terminal record. The run is admitted to the
// store, opened with its deadline, asks about the folders the request names, registers its inputs and the person's
// memory, assembles the lead's prompt blocks and hands over to the lead's turn loop; afterwards it settles what the
// lead left open and writes its end. Every early end is a result code, never an exception.
//
// The process holds at most four runs at once; each is registered by its identity for as long as it runs, and its
// start is journalled for the bridge that waits on it. A run whose commands the store already took and that ends
// before its lead starts writes its own end record, so the Work never keeps a run that looks alive.
//
// The timer type is a parameter so that tests can run the waits on the manual clock.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/work_submission.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/lookup/lead_lookup.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/app/work_lead/seams/lead_tools.hpp"
#include "nomvel/app/work_lead/seams/lead_turns.hpp"
#include "nomvel/app/work_lead/seams/personal_memory.hpp"
#include "nomvel/app/work_lead/seams/request_folders.hpp"
#include "nomvel/app/work_lead/seams/step_execution.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::app::work_lead {

// Run result codes beside the validators' and the store's own.
inline constexpr std::uint8_t kRunCheckAccepted = 9;
inline constexpr std::uint8_t kRunNoAuthoredWork = 0;
inline constexpr std::uint8_t kRunBusy = 1;
inline constexpr std::uint8_t kRunOtherWork = 4;
inline constexpr std::uint8_t kRunPastDeadline = 5;
inline constexpr std::uint8_t kRunNoReply = 7;
// What the lead loop answers for a run that stopped; the conclusion reads it as the run's outcome.
inline constexpr std::uint8_t kLeadStopped = 3;
// What it answers for a run its lead finished, which the conclusion keeps as the outcome too.
inline constexpr std::uint8_t kLeadRunFinished = 1;

inline constexpr std::size_t kActiveRunsMax = 4;
inline constexpr std::size_t kLeadRequestTextMaxBytes = 8'192;
// A command text longer than this is refused by the store; a request that could not become one is refused first.
inline constexpr std::size_t kRunRequestTextMaxBytes = 262'144;
inline constexpr std::chrono::seconds kAuthoringReplyLimit{10};
inline constexpr std::size_t kRequestFoldersAsked = 3;
inline constexpr std::size_t kMemoryBlockMaxBytes = 1'600;
inline constexpr int kTerminalWriteAttempts = 4;
inline constexpr std::size_t kPartsPerRun = 16;
inline constexpr std::size_t kInputFolderNameBytes = 40;

inline constexpr std::string_view kDecisionsHeading =
    "User decisions for this Work (task context, not additional permissions):";
inline constexpr std::string_view kFolderAllowChoice = "Allow for this work";
inline constexpr std::string_view kFolderDeclineChoice = "Not now";
inline constexpr std::string_view kMemoryInputLabel = "Your memory";
inline constexpr std::string_view kCanvasBlocksParagraph =
    "\nCanvas blocks: read_block resolves only the specifically requested checklist, table or calendar. Read it "
    "before revise_block; do not inspect unrelated blocks or replace unseen rows. If several match, ask the person "
    "to select one.\n";
inline constexpr std::string_view kUnnamedWorkLine = "\nThe work has no name yet: finish names it with title.\n";

// The run's identity in the process: six words.
using LeadRunIdentity = std::array<std::uint64_t, 6>;

struct LeadRunRequest {
  cw::ids::WorkId work;
  std::string text;
  seams::LeadContextSelection selection;
  // The canvas the request's context names, with the elements the person selected; no candidate list: the request
  // admitted no canvas, and the block tools are not offered.
  CanvasBlockAdmission canvas;
  // The run's two time limits; the smaller one counts.
  std::chrono::milliseconds limit_ms{0};
  std::chrono::seconds limit_s{0};
  // A deadline the run already carries, as wall-clock Unix milliseconds.
  std::optional<std::int64_t> carried_deadline_ms;
  LeadRunIdentity identity{};
};

// The run's result code with the record of its terminal write (the authored Work's record for a preparation).
struct LeadRunResult {
  std::uint8_t code = 0;
  std::optional<std::string> record;
  // The Work already held the run's end (the person stopped it, or an earlier write of ours landed): the run ended
  // and there is nothing of its own to record.
  bool already_ended = false;
  friend bool operator==(const LeadRunResult&, const LeadRunResult&) = default;
};
inline LeadRunResult lead_end(std::uint8_t code) { return LeadRunResult{code, std::nullopt}; }

struct LeadRunServices {
  ShellActorHandle shell;
  std::shared_ptr<seams::LeadStoreCalls> store;
  std::shared_ptr<seams::LeadTools> tools;
  std::shared_ptr<seams::RequestFolders> folders;
  std::shared_ptr<seams::PersonalMemory> memory;
  std::shared_ptr<seams::LeadTurns> turns;
  platform::Clock* clock = nullptr;
};

// ---- the lead's shared state ----

struct LeadStateData {
  // The published reply: its object (none while unpublished), the reply argument it came from, its source keys.
  std::optional<cw::ids::WorkArtifactId> reply_object;
  std::optional<std::string> reply_argument;
  std::vector<std::string> reply_sources;
  std::vector<std::string> final_records;
  std::uint32_t refused_finishes_without_reply = 0;
  bool title_rule_used = false;
  std::uint32_t reads = 0;
  std::uint32_t searches = 0;
  std::uint32_t parts_started = 0;
  std::uint32_t parts_active = 0;
  std::vector<seams::PartRegistryEntry> part_registry;
  std::vector<std::string> loaded_skills;
  std::vector<std::pair<std::string, std::uint32_t>> fault_counts;
  std::vector<std::string> additions_taken;
};

// Each operation takes the lock once, for one short read or update.
class LeadState {
 public:
  // One more part started and active, unless 16 were started already.
  bool admit_part_start();
  void release_active_part();
  std::uint32_t active_part_count();
  // Checks the part's site and title against the parts of the request; unless refused, registers it.
  seams::PartSiteVerdict register_part_site(seams::LeadTools& tools, std::string_view site, std::string_view title);

  template <class F>
  decltype(auto) with(F&& f) {
    return data_.recover([&](LeadStateData& data, bool) { return std::forward<F>(f)(data); });
  }

 private:
  base::PoisonableLock<LeadStateData> data_;
};

// What the run's start prepared for the lead.
struct LeadContextParts {
  std::shared_ptr<WorkRunHandle> handle;
  std::shared_ptr<seams::LeadStoreCalls> store;
  std::shared_ptr<seams::LeadTools> tools;
  // The lead's request text, with the person's decisions.
  std::string request_text;
  // The Work's lookup text followed by the prompt blocks.
  std::string work_text;
  std::string memory_block;
  std::vector<seams::FolderRequestResult> folders;
  std::vector<seams::LeadSkill> skills;
};

// The lead's record of the run, shared read-only (but for its state) by the lead loop, the dispatch and the parts.
struct LeadRun : LeadContextParts {
  // The run's limits, read once.
  cw::runtime::WorkExecutionLimits limits;
  LeadState state;
};
std::shared_ptr<LeadRun> build_lead_context(LeadContextParts parts);

// ---- the pieces of the run's start ----

// The request's checks: accepted (9) or the refusal's code.
std::uint8_t validate_run_request(const LeadRunRequest& request);
// The result code of a check: 9 when accepted.
std::uint8_t run_code_of_check(cw::WorkCheck check);

// The request text with the person's decisions; nothing with 1 when it passes 8,192 bytes, with 0 when the decisions
// cannot be written.
std::expected<std::string, std::uint8_t> build_lead_request_text(std::string_view request,
                                                                 const seams::AuthoredWork& work);

// The one canvas block kind that a "this", "my" or "the" before "checklist", "table" or "calendar" names.
std::optional<std::string> block_kind_from_name(std::string_view request);

std::vector<seams::RunInputItem> run_input_items(const seams::LeadContextSelection& selection,
                                                 const std::vector<std::string>& folders,
                                                 seams::RequestFolders& naming);

// The memory block and how many memories it kept.
struct MemoryBlock {
  std::string text;
  std::uint32_t kept = 0;
};
MemoryBlock build_memory_block(const std::vector<seams::RecalledMemory>& memories);

// The Work text with its blocks in order: the folder block, the canvas-blocks paragraph, the unnamed-work line.
std::string assemble_work_text(std::string lookup, std::string_view folder_block, bool names_block_kind,
                               bool named_object);

// The run's deadline: its start plus the smaller limit, never after the one it carries.
platform::Clock::time_point lead_run_deadline(platform::Clock::time_point start, std::chrono::milliseconds limit_ms,
                                              std::chrono::seconds limit_s,
                                              std::optional<platform::Clock::time_point> carried);

// The granted folder that holds `folder`, among the run's grants.
std::optional<std::string> folder_inside_grants(WorkRunHandle& run, std::string_view folder);
bool folder_already_answered(const std::vector<seams::FolderRequestResult>& results, std::string_view path);
// "HOME", or nothing when the environment has none.
std::optional<std::string> home_from_environment();
// The request's secure addresses and words, the sites allowed before, the page records' sites as websites for this
// run, and the addresses of the selected pages.
void take_in_request_words(WorkRunHandle& run, const LeadRunRequest& request, const seams::AuthoredWork& work);

// ---- the process-wide registers ----

enum class ActiveRunRefusal : std::uint8_t { Full, AlreadyActive };

// Holds the run's place among the active runs until dropped.
class ActiveRunClaim {
 public:
  explicit ActiveRunClaim(LeadRunIdentity identity) : identity_(identity) {}
  ActiveRunClaim(ActiveRunClaim&& other) noexcept;
  ActiveRunClaim& operator=(ActiveRunClaim&&) = delete;
  ~ActiveRunClaim();

 private:
  std::optional<LeadRunIdentity> identity_;
};
std::expected<ActiveRunClaim, ActiveRunRefusal> claim_active_run(const LeadRunIdentity& identity);
std::size_t active_run_count();

// The run journal's start entries, newest last; readers wait on its generation, which every change raises.
struct LeadRunStartEntry {
  cw::ids::WorkCommandId id;
  std::int64_t wall_ms = 0;
  LeadRunIdentity identity{};
  // Attached once the run is open: its deadline.
  std::optional<platform::Clock::time_point> dispatch_deadline;
};
inline constexpr std::uint8_t kRunJournalStartKind = 7;
inline constexpr std::size_t kRunJournalEntries = 64;
cw::ids::WorkCommandId journal_run_start(const LeadRunIdentity& identity, platform::Clock& clock);
// False when the start entry is not there.
bool register_run_dispatch(const cw::ids::WorkCommandId& start, platform::Clock::time_point deadline);
std::optional<LeadRunStartEntry> find_run_start(const LeadRunIdentity& identity);
std::atomic<std::uint64_t>& run_journal_generation();

// ---- conclusion ----

void log_conclude_refused(std::uint8_t code);
void log_terminal_write_refused(std::optional<std::uint8_t> code);
// Settling the parts: the outcome after one part's accepted settle.
std::uint8_t outcome_after_part_settle(std::uint8_t outcome, const seams::RunPartView& part, bool out_of_time);
// The run's usage clamped to its limits.
void clamp_run_usage(WorkRunHandle& run);
std::string unix_ms_text(platform::Clock& clock);

// The terminal write: at most four attempts; a conflict drops the result record once.
template <class Timer = asio::steady_timer>
asio::awaitable<LeadRunResult> write_terminal_record(seams::LeadStoreCalls& store, std::uint8_t outcome) {
  bool with_result = true;
  bool conflicted = false;
  std::optional<std::uint8_t> early;
  bool run_still_open = false;
  for (int attempt = 0; attempt < kTerminalWriteAttempts; ++attempt) {
    const auto work = co_await store.read_work_snapshot();
    if (work && work->run_state == 5 && work->terminal_recorded) co_return LeadRunResult{outcome, std::nullopt, true};
    run_still_open = work && work->run_state != 5;
    seams::StoreAnswer answer = co_await store.send_terminal(with_result, outcome);
    if (!answer.refused) co_return LeadRunResult{outcome, std::move(answer.record)};
    if (*answer.refused == 2) continue;
    if (*answer.refused == 1 && !conflicted) {
      conflicted = true;
      with_result = false;
      continue;
    }
    early = *answer.refused;
    break;
  }
  // A Work that still shows the run open gets its end record; otherwise the code alone ends the run.
  if (run_still_open) {
    log_terminal_write_refused(early);
    co_await store.write_run_end();
  }
  co_return LeadRunResult{early.value_or(2), std::nullopt};
}

template <class Timer = asio::steady_timer>
asio::awaitable<LeadRunResult> conclude_lead_run(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls& store,
                                                 seams::LeadLoopEnd end) {
  std::uint8_t outcome = end.failed ? (end.code == 7 ? std::uint8_t{4} : std::uint8_t{2}) : end.code;
  const auto snapshot = co_await store.read_work_snapshot();
  if (snapshot && snapshot->run_state == 5) {
    outcome = 3;
  } else if (snapshot) {
    const std::uint8_t cause = run_stop_cause(*run);
    const bool out_of_time = cause == kStopOutOfTime;
    const std::string text(stop_cause_text(cause));
    for (const seams::RunPartView& part : snapshot->parts) {
      if (!part.open) continue;
      WorkRunStep step;
      step.id = part.step;
      step.part = part.part;
      step.turn = run_turn_number(*run);
      step.status = cw::runtime::WorkStepStatus::Cancelled;
      step.settle_text = text;
      const std::uint8_t settled = co_await store_step_settle<Timer>(std::move(step), run);
      if (settled != kStepSettled) {
        log_conclude_refused(settled);
        co_return LeadRunResult{settled, co_await store.write_run_end()};
      }
      if (part.awaiting_lead) {
        tally_run_usage(*run, StepUsage{0, 0, 1, false});
        outcome = outcome_after_part_settle(outcome, part, out_of_time);
      }
    }
    if (outcome == 3 && out_of_time) outcome = 2;
    for (const seams::RunStepStateView& step : snapshot->steps) {
      if (step.state > 2) continue;
      // A refused close is passed over: the terminal write ends the run's steps in the store as well.
      co_await store.close_step(step.step, unix_ms_text(run->clock ? *run->clock : platform::real_clock()));
    }
  }
  clamp_run_usage(*run);
  const auto last = co_await store.read_work_snapshot();
  const auto [steps, tokens, cost] = run->with_core([](WorkRunCore& core) {
    return std::tuple{core.steps_used, core.tokens_used, core.cost_used};
  });
  emit_run_event(*run, run_event::Ended{outcome, steps, last ? last->objects : 0, last ? last->parts.size() : 0,
                                        tokens, cost});
  co_return co_await write_terminal_record<Timer>(store, outcome);
}

// ---- the run ----

// Posts the authoring command under the admission back-off; the receipt, or the final refusal's code.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<std::unique_ptr<WorkCommandReceipt>, std::uint8_t>> admit_authoring_command(
    const ShellActorHandle& shell, seams::LeadStoreCalls& store, platform::Clock& clock) {
  std::expected<std::unique_ptr<WorkCommandReceipt>, std::uint8_t> posted = std::unexpected(kWorkShellFull);
  const std::chrono::milliseconds waited = co_await admission_backoff<Timer>(clock, [&]() -> asio::awaitable<bool> {
    auto record = store.build_authoring_command();
    if (!record) {
      posted = std::unexpected(record.error());
      co_return false;
    }
    posted = submit_work_authoring_command(shell, store.preparation(), std::move(*record));
    co_return !posted && posted.error() == kWorkShellFull;
  });
  if (!posted) {
    const std::string refusal = std::to_string(posted.error());
    log_store_admission_line(waited, refusal);
  } else if (waited >= kAdmissionLoggedWait) {
    log_store_admission_line(waited, std::nullopt);
  }
  co_return posted;
}

// Asks about the first three folders the request names; a question without an answer ends the questions.
template <class Timer = asio::steady_timer>
asio::awaitable<std::vector<seams::FolderRequestResult>> ask_request_folders(std::shared_ptr<WorkRunHandle> run,
                                                                             seams::LeadStoreCalls& store,
                                                                             seams::RequestFolders& folders,
                                                                             std::string_view request,
                                                                             std::optional<std::string> home) {
  using seams::FolderRequestOutcome;
  std::vector<seams::FolderRequestResult> results;
  if (!home) co_return results;
  std::vector<std::string> named = folders.extract_request_folders(request, *home);
  if (named.size() > kRequestFoldersAsked) named.resize(kRequestFoldersAsked);
  for (const std::string& path : named) {
    const std::optional<std::string> folder = folders.resolve_named_folder(path, *home);
    if (!folder) {
      results.push_back({FolderRequestOutcome::NotFound, path, std::nullopt});
      continue;
    }
    if (auto inside = folder_inside_grants(*run, *folder)) {
      results.push_back({FolderRequestOutcome::AlreadyReadable, path, std::move(inside)});
      continue;
    }
    const bool screened_out =
        !run->folder_screening || run->folder_screening->screen_work_folder_grants({*folder}).granted.empty();
    if (screened_out) {
      results.push_back({FolderRequestOutcome::NotAllowed, path, std::nullopt});
      continue;
    }
    if (folder_already_answered(results, path)) continue;
    const PersonAnswer answer = co_await ask_person_and_wait<Timer>(
        run, store,
        RunQuestion{"Read " + folders.folder_display_name(*folder) + "?",
                    {std::string(kFolderAllowChoice), std::string(kFolderDeclineChoice)},
                    cw::runtime::WorkAskPurposeV1::Folder, *folder});
    if (answer.kind != PersonAnswerKind::Answered) break;
    if (answer.text == kFolderAllowChoice) {
      choose_run_folder(*run, *folder);
      results.push_back({FolderRequestOutcome::GrantedNow, path, std::nullopt});
    } else {
      results.push_back({FolderRequestOutcome::Declined, path, std::nullopt});
    }
  }
  co_return results;
}


// Takes the request's words, sites and addresses into the run, and registers its inputs and the person's memory.
// Answers the memory block.
template <class Timer = asio::steady_timer>
asio::awaitable<std::string> take_in_run_inputs(std::shared_ptr<WorkRunHandle> run, const LeadRunRequest& request,
                                                const seams::AuthoredWork& work, LeadRunServices& services) {
  take_in_request_words(*run, request, work);
  for (seams::RunInputItem& item :
       run_input_items(request.selection, snapshot_folder_state(*run).chosen, *services.folders)) {
    co_await store_step_input(run, *services.store, std::move(item));
  }
  MemoryBlock memory;
  if (services.memory) memory = build_memory_block(co_await services.memory->recall_memories(request.text));
  if (!memory.text.empty()) {
    co_await store_step_input(run, *services.store, {std::string(kMemoryInputLabel), memory.kept, 0});
  }
  co_return std::move(memory.text);
}

// Ends a run that the store took but that stops before its lead: its end record is written first.
template <class Timer = asio::steady_timer>
asio::awaitable<LeadRunResult> end_taken_run(seams::LeadStoreCalls& store, std::uint8_t code) {
  co_await store.write_run_end();
  co_return LeadRunResult{code, std::nullopt};
}

template <class Timer = asio::steady_timer>
asio::awaitable<LeadRunResult> run_work_lead(LeadRunRequest request, LeadRunServices services) {
  platform::Clock& clock = services.clock ? *services.clock : platform::real_clock();
  seams::LeadStoreCalls& store = *services.store;
  const platform::Clock::time_point started = clock.now();

  if (const std::uint8_t code = validate_run_request(request); code != kRunCheckAccepted) {
    co_return lead_end(code);
  }
  auto context = store.prepare_run_context(request.selection);
  if (!context) co_return lead_end(context.error());

  auto receipt = co_await admit_authoring_command<Timer>(services.shell, store, clock);
  if (!receipt) co_return lead_end(receipt.error());
  auto replies = store.authoring_reply(**receipt);
  auto reply = co_await wait_for_reply_within<seams::AuthoringReply, Timer>(replies, kAuthoringReplyLimit);
  // The command is complete (or given up): its admission goes back for the other Work commands in flight.
  receipt->reset();
  if (!reply) co_return lead_end(kRunNoReply);
  if (reply->refused) co_return lead_end(*reply->refused);
  if (reply->work != request.work) co_return lead_end(kRunOtherWork);
  if (!reply->authored) co_return lead_end(kRunNoAuthoredWork);
  seams::AuthoredWork work = std::move(*reply->authored);
  if (work.prepared_only) co_return LeadRunResult{kRunCheckAccepted, std::move(work.record)};
  if (!work.pending_entry) co_return lead_end(kRunNoAuthoredWork);

  const cw::ids::WorkCommandId start_entry = journal_run_start(request.identity, clock);
  auto claim = claim_active_run(request.identity);
  if (!claim) {
    // A second start of an active run must leave the first one's records alone.
    if (claim.error() == ActiveRunRefusal::AlreadyActive) co_return lead_end(kRunBusy);
    co_return co_await end_taken_run<Timer>(store, kRunBusy);
  }
  std::optional<platform::Clock::time_point> carried;
  if (request.carried_deadline_ms) {
    carried = clock.now() + std::chrono::milliseconds(*request.carried_deadline_ms - clock.wall_now_ms());
  }
  auto begun = co_await store.begin_run(request.carried_deadline_ms);
  // The store may already hold the run's entry that the attempt was to start on: it is written off with the rest.
  if (!begun) co_return co_await end_taken_run<Timer>(store, begun.error());
  const platform::Clock::time_point deadline =
      lead_run_deadline(started, request.limit_ms, request.limit_s, carried);
  if (clock.now() >= deadline) co_return co_await end_taken_run<Timer>(store, kRunPastDeadline);
  register_run_dispatch(start_entry, deadline);
  std::shared_ptr<WorkRunHandle> run = services.tools->open_run_handle(work, *begun, *context, deadline);
  auto request_text = build_lead_request_text(request.text, work);
  if (!request_text) co_return co_await end_taken_run<Timer>(store, request_text.error());
  const std::optional<std::string> block_kind = block_kind_from_name(request.text);
  run->with_core([&](WorkRunCore& core) { core.named_block_kind = block_kind; });
  run->blocks.admit_requested_block_kind(request.canvas, request.text);

  std::vector<seams::FolderRequestResult> folders;
  if (!work.skip_folder_questions) {
    folders = co_await ask_request_folders<Timer>(run, store, *services.folders, request.text, home_from_environment());
  }
  seams::LeadLoopEnd end{false, kLeadStopped};
  if (run_stop_cause(*run) == kRunGoesOn) {
    std::string memory = co_await take_in_run_inputs<Timer>(run, request, work, services);
    std::string work_text = assemble_work_text(std::move(work.lead_text),
                                               services.folders->render_folders_block(*run, folders),
                                               block_kind.has_value(), work.named_object);
    std::vector<seams::LeadSkill> skills =
        services.tools->run_skills(request.text, !lookup::is_keep_going_request(request.text));
    auto lead = build_lead_context({run, services.store, services.tools, std::move(*request_text),
                                    std::move(work_text), std::move(memory), std::move(folders), std::move(skills)});
    end = co_await services.turns->run_lead_turns(lead);
  }
  co_return co_await conclude_lead_run<Timer>(run, store, end);
}

}  // namespace nomvel::app::work_lead
