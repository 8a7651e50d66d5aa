#pragma once
// The record every participant of one Work lead run shares: the lead, its parts and hands, the step executor and the
// tools. Through it they learn why the run must stop, charge usage against the run's budget, number and record
// steps, tell the run's observer what happened, and keep the sites the person named, the run's site decisions and
// its folders.
//
// Each group of members has its own short lock and no operation holds two of them, awaits while holding one, or
// calls the observer under one: the observer may call back into the handle. Counters saturate; the open person
// waits overflowing is a broken invariant and stops the program.
//
// The timer type of the asynchronous operations is a parameter so that tests can run their waits on the manual
// clock; the program uses Asio's steady timer.

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_lead/blocks.hpp"
#include "nomvel/app/work_lead/seams/folder_screening.hpp"
#include "nomvel/app/work_lead/seams/run_control.hpp"
#include "nomvel/app/work_lead/seams/site_names.hpp"
#include "nomvel/app/work_lead/seams/store_road.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_lead {

namespace cw = ::nomvel::core::work;

inline constexpr std::size_t kStepSends = 12;
inline constexpr std::chrono::milliseconds kStepConflictWait{5};
inline constexpr std::string_view kTooLargeNote = "The work has grown too large to keep this result";

// Stop causes. Any byte the run's control check gives beyond these is its own.
inline constexpr std::uint8_t kStopByPerson = 2;
inline constexpr std::uint8_t kStopOutOfTime = 5;
inline constexpr std::uint8_t kStopUnconfirmed = 6;
inline constexpr std::uint8_t kRunGoesOn = 7;
inline constexpr std::uint8_t kUnconfirmedChecksToStop = 12;

// What a settlement answers when the store took it; any other answer is the store's refusal byte.
inline constexpr std::uint8_t kStepSettled = 9;

// The decision byte of a site the run has decided nothing about.
inline constexpr std::uint8_t kNoSiteDecision = 3;

// The words every waiting tool of the run gives the person for a stop cause.
std::string_view stop_cause_text(std::uint8_t cause);

// One step request as the Work store takes it.
struct StepRequest {
  cw::ids::WorkExecutionId execution;
  cw::ids::WorkAttemptId attempt;
  cw::runtime::WorkStepFact step;
  std::vector<cw::artifact::WorkArtifactV1> objects;
  // What a file step disclosed, kept as the run's file evidence with the step.
  std::optional<cw::runtime::WorkFileRecordV1> file;
};

// The run's Work store: one send of a step request.
class WorkStepStore {
 public:
  virtual ~WorkStepStore() = default;
  virtual asio::awaitable<std::expected<cw::ids::WorkStepId, cw::WorkRefusal>> send(StepRequest request) = 0;
  // Whether the store's last refusal of the request stands for every later send of it (its execution has ended),
  // so that sending it again could only be refused again.
  virtual bool refused_for_good(const StepRequest&) const { return false; }
};

// What the commit answers: the stored step, and whether the objects were stored with it (they are not when the
// store took the step only in its shortened form, for capacity).
struct StepCommit {
  cw::ids::WorkStepId step;
  bool objects_kept = true;
};

// A question's detail, attached to its step by the ask and confirm tools, which define it.
struct RunStepDetail;

// The result of a step that has not produced one yet.
inline constexpr std::uint8_t kStepResultEmpty = 2;
inline constexpr std::uint8_t kStepMarkerBegun = 2;
inline constexpr std::uint8_t kStepPhaseBegun = 8;

// One step of the run as it begins: the stored step with what the run keeps beside it until it settles.
struct WorkRunStep : cw::runtime::WorkStepFact {
  // Filled when the step settles; two 64-bit halves.
  std::array<std::uint64_t, 2> outcome{};
  std::uint8_t marker = kStepMarkerBegun;
  std::uint8_t result_tag = kStepResultEmpty;
  // The reads the step produced (pages, searches, files), filled as it runs.
  std::vector<cw::ids::WorkArtifactId> reads;
  std::optional<std::string> settle_text;
  std::shared_ptr<const RunStepDetail> detail;
  std::uint8_t phase = kStepPhaseBegun;
};

// The names of a turn's first tool calls; a slot past the last call stays empty.
inline constexpr std::size_t kTurnToolKindSlots = 16;
using TurnToolKinds = std::array<std::string_view, kTurnToolKindSlots>;

// A field path of a refused object, at most 48 bytes, held in the event itself; a longer path is cut at the last
// whole character that fits.
class RefusedFieldPath {
 public:
  static constexpr std::size_t kMaxBytes = 48;
  explicit RefusedFieldPath(std::string_view path);
  std::string_view view() const { return {bytes_.data(), size_}; }
  friend bool operator==(const RefusedFieldPath& a, const RefusedFieldPath& b) { return a.view() == b.view(); }

 private:
  std::array<char, kMaxBytes> bytes_{};
  std::uint8_t size_ = 0;
};

namespace run_event {
struct Stopped {
  std::uint8_t cause = 0;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct Suspended {
  friend bool operator==(const Suspended&, const Suspended&) = default;
};
struct CommitRefused {
  // The stage: "begin", "settle" or "input".
  std::string_view kind;
  std::uint8_t error = 0;
  friend bool operator==(const CommitRefused&, const CommitRefused&) = default;
};
struct Turn {
  std::uint8_t turn = 0;
  std::uint64_t calls = 0;
  TurnToolKinds tool_kinds{};
  std::uint32_t tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t input = 0;
  std::uint32_t cached = 0;
  std::uint32_t output = 0;
  std::uint32_t prompt_chars = 0;
  std::uint32_t tools_chars = 0;
  std::uint32_t context_chars = 0;
  std::uint32_t conversation_chars = 0;
  friend bool operator==(const Turn&, const Turn&) = default;
};
struct ModelSettled {
  std::uint8_t role = 0;
  std::uint8_t stop = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> first_event_ms;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  friend bool operator==(const ModelSettled&, const ModelSettled&) = default;
};
struct ReplyPublished {
  bool generation_pending = false;
  friend bool operator==(const ReplyPublished&, const ReplyPublished&) = default;
};
struct ModelRefused {
  std::uint8_t error = 0;
  friend bool operator==(const ModelRefused&, const ModelRefused&) = default;
};
struct PartEnded {
  std::uint8_t helper = 0;
  std::uint8_t state = 0;
  std::uint64_t objects = 0;
  friend bool operator==(const PartEnded&, const PartEnded&) = default;
};
struct ObjectRefused {
  std::uint8_t reason = 0;
  std::optional<RefusedFieldPath> at;
  friend bool operator==(const ObjectRefused&, const ObjectRefused&) = default;
};
struct Fetched {
  std::uint8_t part = 0;
  std::uint64_t searches = 0;
  std::uint64_t pages = 0;
  std::uint64_t others = 0;
  std::uint64_t failed = 0;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const Fetched&, const Fetched&) = default;
};
struct SkillLoaded {
  bool builtin = false;
  friend bool operator==(const SkillLoaded&, const SkillLoaded&) = default;
};
struct BudgetSpent {
  friend bool operator==(const BudgetSpent&, const BudgetSpent&) = default;
};
struct Closed {
  std::uint8_t stall = 0;
  friend bool operator==(const Closed&, const Closed&) = default;
};
struct KeepGoing {
  bool granted = false;
  friend bool operator==(const KeepGoing&, const KeepGoing&) = default;
};
struct Ended {
  std::uint8_t status = 0;
  std::uint64_t steps = 0;
  std::uint64_t objects = 0;
  std::uint64_t parts = 0;
  std::uint32_t tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  friend bool operator==(const Ended&, const Ended&) = default;
};
// The events of the hands' steps and of their waits for a site-entry decision. An answer wait that ran out is
// `Suspended`: the run then waits for the person.
// A search failed without a failure byte, with the provider's detail text.
struct SearchFailed {
  std::string detail;
  friend bool operator==(const SearchFailed&, const SearchFailed&) = default;
};
// A page gets its second attempt.
struct PageRetried {
  friend bool operator==(const PageRetried&, const PageRetried&) = default;
};
struct FetchFailed {
  // "search" or "read".
  std::string_view kind;
  std::uint8_t reason = 0;
  friend bool operator==(const FetchFailed&, const FetchFailed&) = default;
};
// Records of a page, or sources of a search, that the step could not keep.
struct RecordsLeftOut {
  // "read" or "search".
  std::string_view kind;
  std::uint64_t count = 0;
  friend bool operator==(const RecordsLeftOut&, const RecordsLeftOut&) = default;
};
// A page began in the person's session: whether it has a goal, and the class of its address's shape.
struct SessionPageBegun {
  bool goal = false;
  std::uint8_t address_class = 0;
  friend bool operator==(const SessionPageBegun&, const SessionPageBegun&) = default;
};
// A site is worked on without the person's session, for the reason 0 to 3.
struct SessionRefused {
  std::uint8_t reason = 0;
  friend bool operator==(const SessionRefused&, const SessionRefused&) = default;
};
// A page first reported that it started, during one wait for a site-entry decision.
struct PageStarted {
  friend bool operator==(const PageStarted&, const PageStarted&) = default;
};
// The person's site-entry decision byte.
struct SiteEntryDecided {
  std::uint8_t decision = 0;
  friend bool operator==(const SiteEntryDecided&, const SiteEntryDecided&) = default;
};
// A browse stopped before a step that would commit something for the person.
struct CommitGuardStopped {
  friend bool operator==(const CommitGuardStopped&, const CommitGuardStopped&) = default;
};
}  // namespace run_event

// What happened in the run, for its observer; the variant's index is the event's kind byte, and a kind once given
// keeps its byte: new kinds go at the end.
using WorkRunEvent =
    std::variant<run_event::Stopped, run_event::Suspended, run_event::CommitRefused, run_event::Turn,
                 run_event::ModelSettled, run_event::ReplyPublished, run_event::ModelRefused, run_event::PartEnded,
                 run_event::ObjectRefused, run_event::Fetched, run_event::SkillLoaded, run_event::BudgetSpent,
                 run_event::Closed, run_event::KeepGoing, run_event::Ended, run_event::SearchFailed,
                 run_event::PageRetried, run_event::FetchFailed, run_event::RecordsLeftOut, run_event::SessionPageBegun,
                 run_event::SessionRefused, run_event::PageStarted, run_event::SiteEntryDecided,
                 run_event::CommitGuardStopped>;
using WorkRunObserver = std::function<void(const WorkRunEvent&)>;

// What one step costs the run.
struct StepUsage {
  std::uint32_t tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t steps = 0;
  // Some of the cost came from the fallback price table.
  bool estimated = false;
  friend bool operator==(const StepUsage&, const StepUsage&) = default;
};

// What a page read found, as the read hands it on for citing: the source identity, the address and further
// texts, and what the page showed. Value checks of sheet cells use only a record whose leading text is empty and
// that is not marked unchecked.
struct FoundPageRecord {
  cw::ids::WorkArtifactId read_id;
  std::uint16_t item = 1;
  std::optional<std::string> address;
  std::vector<std::string> texts;
  std::string captured_text;
  std::optional<std::string> leading;
  bool unchecked = false;
  // Never attached to a source, whatever its size.
  bool excluded = false;
  friend bool operator==(const FoundPageRecord&, const FoundPageRecord&) = default;
};

// One source the run can cite: the same source when read id and item are equal.
struct RunSource {
  cw::ids::WorkArtifactId read_id;
  std::uint16_t item = 1;
  std::optional<FoundPageRecord> page_record;
  std::optional<std::string> address;
  std::string key;
  friend bool operator==(const RunSource&, const RunSource&) = default;
};

inline constexpr std::size_t kRunSourcesKept = 160;
inline constexpr std::size_t kRunDecisionsKept = 32;
inline constexpr std::size_t kSeenAddressesKept = 640;
// A page record showing more than this is too large to keep beside its source.
inline constexpr std::size_t kPageRecordCopyMaxBytes = 8'192;

// The run's share that every participant reads and writes, under the run lock.
struct WorkRunCore {
  // Registrable domains the person named in messages.
  std::vector<std::string> named_sites;
  // Every message of the person, each followed by a line feed.
  std::string person_messages;
  std::vector<std::pair<std::string, std::uint8_t>> site_decisions;
  // Hosts of known apps named in a message that also asks for a change; absent until such a message.
  std::optional<std::vector<std::string>> action_app_hosts;
  // When the first still-open wait for the person began.
  std::optional<platform::Clock::time_point> person_wait_started;
  std::uint32_t tokens_used = 0;
  std::uint32_t cost_used = 0;
  std::uint32_t steps_used = 0;
  bool cost_estimated = false;
  std::uint64_t open_person_waits = 0;
  cw::runtime::WorkExecutionLimits limits;
  bool private_reads = false;
  std::uint8_t stop_cause = kRunGoesOn;
  // The Work revision the run last saw listing it as its execution's owner.
  std::int64_t basis_revision = 0;
  std::uint8_t turn = 0;
  std::uint8_t unconfirmed_checks = 0;
  // Oldest first; a source pushed out keeps its key's meaning in texts already written, but is no longer found.
  std::vector<RunSource> sources;
  // The https addresses the run read or was shown, oldest first, each once as given.
  std::vector<std::string> seen_addresses;
  std::uint32_t source_counter = 0;
  // Registrable sites the person allowed for the rest of this request, each once.
  std::vector<std::string> allowed_sites;
  // The one canvas block kind the request names ("checklist", "table", "calendar"), when it names exactly one.
  std::optional<std::string> named_block_kind;
  // The person's answers to the run's questions, oldest first, at most kRunDecisionsKept.
  std::vector<seams::UserDecision> decisions;
};

// The run's folders, under their own lock.
struct RunFolderState {
  // Newest first.
  std::vector<std::string> chosen;
  std::vector<std::string> initial;
  // Absent when screening granted and refused nothing.
  std::optional<seams::ScreenedFolders> grants;
};

// What the lead loop gives the run when it creates it, beside the run's place in the Work.
struct WorkRunSetup {
  // The run's key, as two 64-bit halves.
  std::array<std::uint64_t, 2> run_key{};
  cw::runtime::WorkExecutionLimits limits;
  std::vector<std::string> chosen_folders;
  std::vector<std::string> initial_folders;
  WorkRunObserver observer;
  std::shared_ptr<seams::RunControl> control;
  std::shared_ptr<seams::SiteNames> site_names;
  std::shared_ptr<seams::FolderScreening> folders;
  std::shared_ptr<seams::RunStoreRoad> store_road;
  // The monotonic clock that waits and deadlines are measured on; borrowed for the run's life.
  platform::Clock* clock = nullptr;
};

class WorkRunHandle {
 public:
  WorkRunHandle(cw::ids::WorkExecutionId execution, cw::ids::WorkAttemptId attempt, cw::ids::WorkPlanNodeId node,
                std::string output, cw::WorkOutputReview review, std::shared_ptr<WorkStepStore> store,
                WorkRunSetup setup = {});
  WorkRunHandle(const WorkRunHandle&) = delete;
  WorkRunHandle& operator=(const WorkRunHandle&) = delete;

  const cw::ids::WorkExecutionId execution;
  const cw::ids::WorkAttemptId attempt;
  const cw::ids::WorkPlanNodeId node;
  const std::string output;
  const cw::WorkOutputReview review;
  const std::shared_ptr<WorkStepStore> store;
  const std::array<std::uint64_t, 2> run_key;
  const std::shared_ptr<seams::RunControl> control;
  const std::shared_ptr<seams::SiteNames> site_names;
  const std::shared_ptr<seams::FolderScreening> folder_screening;
  const std::shared_ptr<seams::RunStoreRoad> store_road;
  platform::Clock* const clock;

  // Told of every event of the run; set before the run is shared, never after.
  WorkRunObserver observer;

  // The canvas context the block tools may touch, and the private texts block reads disclosed; under locks of its
  // own.
  BlockContext blocks;

  // Runs `f(core)` under the run lock. `f` copies in and out; it never awaits or calls back into the handle.
  template <class F>
  decltype(auto) with_core(F&& f) {
    return core_.recover([&](WorkRunCore& core, bool) { return std::forward<F>(f)(core); });
  }
  // As `with_core`, but answers nothing at once while another holder has the run lock.
  template <class F>
  auto try_with_core(F&& f) {
    return core_.try_recover([&](WorkRunCore& core, bool) { return std::forward<F>(f)(core); });
  }
  template <class F>
  decltype(auto) with_folders(F&& f) {
    return folders_.recover([&](RunFolderState& state, bool) { return std::forward<F>(f)(state); });
  }
  template <class F>
  decltype(auto) with_service_names(F&& f) {
    return service_names_.recover([&](std::vector<std::string>& names, bool) { return std::forward<F>(f)(names); });
  }

 private:
  base::PoisonableLock<WorkRunCore> core_;
  base::PoisonableLock<std::vector<std::string>> service_names_;
  base::PoisonableLock<RunFolderState> folders_;
};

// The run as the lead loop creates it, with its folder grants screened once.
std::shared_ptr<WorkRunHandle> new_work_run_handle(cw::ids::WorkExecutionId execution, cw::ids::WorkAttemptId attempt,
                                                   cw::ids::WorkPlanNodeId node, std::string output,
                                                   cw::WorkOutputReview review, std::shared_ptr<WorkStepStore> store,
                                                   WorkRunSetup setup);

// Folders.
void refresh_folder_grants(WorkRunHandle& run);
void choose_run_folder(WorkRunHandle& run, std::string_view path);
RunFolderState snapshot_folder_state(WorkRunHandle& run);
// The folders the run may read: its chosen folders, then its initial ones. What screening granted is not a folder
// of its own: a run without chosen or initial folders reads none, whatever grants it holds.
std::vector<std::string> run_readable_folders(WorkRunHandle& run);
std::optional<seams::ScreenedFolders> run_folder_grants(WorkRunHandle& run);

// Stop, turns and waits.
std::uint8_t run_stop_cause(WorkRunHandle& run);
std::uint8_t next_run_turn(WorkRunHandle& run);
// The turn number, 1 while no turn has begun.
std::uint8_t run_turn_number(WorkRunHandle& run);
// Opens one wait for the person; only the first open wait's start counts.
void begin_person_wait(WorkRunHandle& run);
// Closes one wait for the person (never below none); when none is left open, how long the waits lasted since the
// first opened (never less than zero), the start cleared either way.
std::optional<std::chrono::steady_clock::duration> end_person_wait(WorkRunHandle& run);
void mark_private_read(WorkRunHandle& run);

// Moves a run's deadline later by the span its waits for the person lasted; a stopped run clock stays as it is.
using RunClockShift = std::function<void(std::chrono::steady_clock::duration)>;

// One open wait for the person: made by `begin_run_wait`, it ends its wait exactly once, when `end_run_wait` takes
// it or when it is dropped, whatever the wait's outcome (a waiting task destroyed before the answer included).
class RunWaitGuard {
 public:
  RunWaitGuard(RunWaitGuard&& other) noexcept
      : run_(std::exchange(other.run_, nullptr)), shift_(std::move(other.shift_)) {}
  RunWaitGuard& operator=(RunWaitGuard&& other) noexcept;
  RunWaitGuard(const RunWaitGuard&) = delete;
  RunWaitGuard& operator=(const RunWaitGuard&) = delete;
  ~RunWaitGuard();

 private:
  friend RunWaitGuard begin_run_wait(std::shared_ptr<WorkRunHandle> run, RunClockShift shift);
  friend void end_run_wait(RunWaitGuard guard);
  friend std::optional<std::chrono::steady_clock::duration> end_run_wait_span(RunWaitGuard guard);
  RunWaitGuard(std::shared_ptr<WorkRunHandle> run, RunClockShift shift)
      : run_(std::move(run)), shift_(std::move(shift)) {}
  // Ends the wait once; the span since the first wait opened when it was the last one open.
  std::optional<std::chrono::steady_clock::duration> close();
  void end();

  std::shared_ptr<WorkRunHandle> run_;
  RunClockShift shift_;
};

// Opens a wait (`begin_person_wait`) and answers its guard.
RunWaitGuard begin_run_wait(std::shared_ptr<WorkRunHandle> run, RunClockShift shift);
// Ends the guard's wait: when it was the last one open, the deadline moves by the span since the first opened.
void end_run_wait(RunWaitGuard guard);
// Ends the guard's wait as `end_run_wait` does, but answers the span the deadline is to move by (none unless it was
// the last wait open) instead of moving it: for a wait whose deadline lives with something a guard dropped late, as
// one in a destroyed coroutine is, must not reach. Such a guard is made without a shift and touches only the run.
std::optional<std::chrono::steady_clock::duration> end_run_wait_span(RunWaitGuard guard);
// True once the run read private material or holds folder grants.
bool run_holds_private_reads(WorkRunHandle& run);
// False only for the personal tools that touch nothing private.
bool tool_marks_private_read(std::string_view tool_name);

// Usage and limits.
void tally_run_usage(WorkRunHandle& run, const StepUsage& usage);
// The budget left, each of tokens, cost and steps at least 1; time limit and kind copied.
cw::runtime::WorkExecutionLimits remaining_run_limits(WorkRunHandle& run);

// A model route as the usage count reads it: whether it is a compatible endpoint, and its prices in micro-dollars
// per million tokens when known.
struct RunRoutePrice {
  bool compatible = false;
  std::optional<cw::model::WorkModelPrice> price;
};
// Tokens one model answer reported, and the cost its provider reported, if any.
struct ModelAnswerUsage {
  std::uint64_t input = 0;
  std::uint64_t cached = 0;
  std::uint64_t output = 0;
  std::optional<std::uint64_t> provider_cost;
};
inline constexpr cw::model::WorkModelPrice kFallbackModelPrice{15'000'000, 1'500'000, 60'000'000};
StepUsage step_usage_from_model(const RunRoutePrice& route, const ModelAnswerUsage& usage);
bool routes_are_free(const std::array<RunRoutePrice, 3>& routes);

// Stop check at a step boundary: false once the run must stop. The first cause found is kept and reported once.
asio::awaitable<bool> check_run_may_continue(std::shared_ptr<WorkRunHandle> run);

// Events: handed to the observer with no lock held; dropped without one.
void emit_run_event(WorkRunHandle& run, const WorkRunEvent& event);

// Named sites, messages and site decisions.
void note_person_message(WorkRunHandle& run, std::string_view text);
void note_sites_in_text(WorkRunHandle& run, std::string_view text);
std::string person_messages_text(WorkRunHandle& run);
// The person's answer to one of the run's questions, kept as the run's decision: the newest kRunDecisionsKept stay.
void record_user_decision(WorkRunHandle& run, std::string question, std::string answer);
std::vector<seams::UserDecision> run_user_decisions(WorkRunHandle& run);
bool is_named_site(WorkRunHandle& run, std::string_view site);
bool is_action_app_host(WorkRunHandle& run, std::string_view host);
std::uint8_t run_site_decision(WorkRunHandle& run, std::string_view site);
void set_run_site_decision(WorkRunHandle& run, std::string_view site, std::uint8_t decision);
void note_service_name(WorkRunHandle& run, std::string_view name);
bool is_noted_service(WorkRunHandle& run, std::string_view name);

// One earlier turn of the Work as the run's start reads it: the texts it lists, and the questions it asked.
struct EarlierTurnRecord {
  std::vector<std::string> listed_texts;
  std::vector<cw::runtime::step_kind::Ask> questions;
};
// The texts whose sites the person allowed before: each record's listed texts, then the subject of each site
// question it asked that was answered "Allow" or with its second option.
std::vector<std::string> earlier_allowed_texts(const std::vector<EarlierTurnRecord>& records);

// Sources and seen addresses. Addresses are parsed before the run lock is taken.

// The key of the source with this read id and item ("s1", "s2" …); a new source is given the next number, and keys
// are never reused. A counter at its top stops the program.
std::string mint_source_key(WorkRunHandle& run, cw::ids::WorkArtifactId read_id, std::uint16_t item,
                            std::optional<std::string> address);
// The key of the record's source; the record is kept with it unless it is excluded or too large.
std::string mint_page_source_key(WorkRunHandle& run, const FoundPageRecord& record, std::optional<std::string> address);
// The sources that carry a page record, oldest first.
std::vector<RunSource> run_sources(WorkRunHandle& run);
std::optional<RunSource> source_for_key(WorkRunHandle& run, std::string_view key);
// Moves the source with this read id and item to the newest place, with its key and page record, so that the run
// keeps it longest; false when the run holds no such source.
bool refresh_run_source(WorkRunHandle& run, cw::ids::WorkArtifactId read_id, std::uint16_t item);
// The source `item` (from 1) of a read the Work keeps: a page read's one page, a search's citations in order, a file
// read's file or a command's folder (as "file://" and the path). Nothing when no kept read has that id and item.
std::optional<seams::StoredSource> stored_source_in_work(const cw::runtime::WorkRuntimeProjection& work,
                                                         cw::ids::WorkArtifactId read_id, std::uint16_t item);
// Keeps an https address the run has seen; anything else is ignored.
void remember_page_url(WorkRunHandle& run, std::string_view text);
// Remembers every https address standing as a word of the text, its surrounding punctuation removed.
void remember_addresses_in_text(WorkRunHandle& run, std::string_view text);
// A source's or a seen address, compared without trailing "/".
bool is_known_page(WorkRunHandle& run, std::string_view address);
// The https home page of the site or of its "www." host, with nothing after the host but an optional "/".
bool is_bare_site_home(std::string_view address, std::string_view site);

// Steps.

// A new step record: a fresh step identifier from `file_time`, the run's turn (at least 1), the kind, the status and
// the part; everything else as a step begins. Changes nothing in the run.
WorkRunStep begin_run_step(WorkRunHandle& run, cw::runtime::WorkStepKindV1 kind, cw::runtime::WorkStepStatus status,
                           std::optional<cw::ids::WorkPartId> part, std::int64_t file_time);

// The request the store takes when it refused the full one for capacity: the step failed, without its objects,
// artifacts and evidence, with the too-large note.
void shorten_for_capacity(StepRequest& request);

// The run's store call for a step request: a conflict is sent again after 5 ms times the sends so far, up to 12
// sends, unless the store refused it for good; a capacity refusal of a request with objects is sent again in its
// shortened form; any other refusal is the answer.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<StepCommit, cw::WorkRefusal>> submit_run_step(WorkStepStore& store,
                                                                           StepRequest request) {
  bool objects_kept = true;
  std::size_t sends = 0;
  for (;;) {
    ++sends;
    auto answer = co_await store.send(request);
    if (answer) co_return StepCommit{*answer, objects_kept};
    if (answer.error() == cw::WorkRefusal::Conflict) {
      if (sends >= kStepSends || store.refused_for_good(request)) co_return std::unexpected(cw::WorkRefusal::Conflict);
      Timer wait(co_await asio::this_coro::executor);
      wait.expires_after(kStepConflictWait * static_cast<int>(sends));
      co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    if (answer.error() == cw::WorkRefusal::Capacity && (!request.objects.empty() || request.file)) {
      shorten_for_capacity(request);
      objects_kept = false;
      continue;
    }
    co_return std::unexpected(answer.error());
  }
}

// The store's refusal as the byte the run's events and settle answers carry.
std::uint8_t refusal_code(cw::WorkRefusal refusal);

// Sends a step just begun with its objects through the run's store call; a refusal is first told to the run's
// observer as `CommitRefused` "begin".
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<StepCommit, cw::WorkRefusal>> store_step_begin(
    WorkRunStep step, std::vector<cw::artifact::WorkArtifactV1> objects, std::shared_ptr<WorkRunHandle> run) {
  StepRequest request{run->execution, run->attempt, std::move(step), std::move(objects), std::nullopt};
  auto answer = co_await submit_run_step<Timer>(*run->store, std::move(request));
  if (!answer) emit_run_event(*run, run_event::CommitRefused{"begin", refusal_code(answer.error())});
  co_return answer;
}

// Records a step's settlement (its settled status and settle text): `kStepSettled` when the store took it, else the
// refusal byte, told first to the observer as `CommitRefused` "settle".
template <class Timer = asio::steady_timer>
asio::awaitable<std::uint8_t> store_step_settle(WorkRunStep step, std::shared_ptr<WorkRunHandle> run) {
  if (step.settle_text) step.note = step.settle_text;
  StepRequest request{run->execution, run->attempt, std::move(step), {}, std::nullopt};
  auto answer = co_await submit_run_step<Timer>(*run->store, std::move(request));
  if (answer) co_return kStepSettled;
  const std::uint8_t code = refusal_code(answer.error());
  emit_run_event(*run, run_event::CommitRefused{"settle", code});
  co_return code;
}

// Store admission: retried while the answer is "later" and at most 7 whole seconds have passed, sleeping 10 ms
// first and twice as long each time after, never above 200 ms. A wait of 500 ms or more, or a refusal in the end, is
// logged. True when admitted.
inline constexpr std::chrono::milliseconds kAdmissionFirstSleep{10};
inline constexpr std::chrono::milliseconds kAdmissionLongestSleep{200};
inline constexpr std::chrono::seconds kAdmissionPatience{7};
inline constexpr std::chrono::milliseconds kAdmissionLoggedWait{500};
void log_store_admission(std::chrono::milliseconds waited, const seams::StoreAdmissionAnswer& answer);

// The line of a long or refused admission: the refusal in its debug form, "None" when admitted.
void log_store_admission_line(std::chrono::milliseconds waited, std::optional<std::string_view> refusal);

// The back-off of every admission of the run's store commands: `post()` posts once and answers whether the store
// asked to be tried again later. Answers the milliseconds waited.
template <class Timer, class Post>
asio::awaitable<std::chrono::milliseconds> admission_backoff(platform::Clock& clock, Post post) {
  const platform::Clock::time_point start = clock.now();
  std::chrono::milliseconds sleep = kAdmissionFirstSleep;
  while (co_await post()) {
    if (std::chrono::floor<std::chrono::seconds>(clock.now() - start) > kAdmissionPatience) break;
    Timer wait(co_await asio::this_coro::executor);
    wait.expires_after(sleep);
    co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    sleep = std::min(sleep * 2, kAdmissionLongestSleep);
  }
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
}

template <class Timer = asio::steady_timer>
asio::awaitable<bool> wait_store_admission(seams::RunStoreRoad& road, platform::Clock& clock) {
  seams::StoreAdmissionAnswer answer;
  const std::chrono::milliseconds waited = co_await admission_backoff<Timer>(clock, [&]() -> asio::awaitable<bool> {
    answer = co_await road.try_store_admission();
    co_return answer.state == seams::StoreAdmissionState::RetryLater;
  });
  const bool admitted = answer.state == seams::StoreAdmissionState::Admitted;
  if (waited >= kAdmissionLoggedWait || !admitted) log_store_admission(waited, answer);
  co_return admitted;
}

// The new time-ordered command of a suspension, and the wall time it carries, from the run's clock.
struct SuspensionStamp {
  cw::ids::WorkCommandId command;
  std::int64_t wall_ms = 0;
};
SuspensionStamp new_suspension_stamp(platform::Clock& clock);

// A suspension whose write conflicts is prepared and sent again, at most twice more.
inline constexpr int kSuspensionSends = 3;

// Records the run as waiting for the person: tells the observer first, then, while the store gives the run's
// recorded state, sends the suspension command once admitted. A store that is gone ends it at once. Nothing when the
// suspension was stored (or the run has no store road); else the store's failure code: unavailable when the state
// could not be read or the command was never admitted, not found when the store is gone, a conflict when every send
// conflicted.
template <class Timer = asio::steady_timer>
asio::awaitable<std::optional<std::uint8_t>> suspend_run(std::shared_ptr<WorkRunHandle> run) {
  emit_run_event(*run, run_event::Suspended{});
  if (!run->store_road || run->clock == nullptr) co_return std::nullopt;
  const auto code = [](cw::WorkRefusal refusal) { return std::optional(static_cast<std::uint8_t>(refusal)); };
  for (int send = 1; send <= kSuspensionSends; ++send) {
    if (!(co_await run->store_road->read_run_state())) co_return code(cw::WorkRefusal::Unavailable);
    const SuspensionStamp stamp = new_suspension_stamp(*run->clock);
    if (!(co_await wait_store_admission<Timer>(*run->store_road, *run->clock))) {
      co_return code(cw::WorkRefusal::Unavailable);
    }
    const seams::StoreCommandAnswer answer = co_await run->store_road->submit_suspension(stamp.command, stamp.wall_ms);
    if (answer == seams::StoreCommandAnswer::Done) co_return std::nullopt;
    if (answer == seams::StoreCommandAnswer::Gone) co_return code(cw::WorkRefusal::NotFound);
  }
  co_return code(cw::WorkRefusal::Conflict);
}

// The run's recorded steps read back from the store; nothing when it gives nothing.
asio::awaitable<std::optional<std::vector<seams::RunStepView>>> load_run_steps(std::shared_ptr<WorkRunHandle> run);

}  // namespace nomvel::app::work_lead
