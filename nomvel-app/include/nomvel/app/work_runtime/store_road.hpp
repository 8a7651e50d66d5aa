#pragma once
// The run's road to the Work store. A run's request takes one of the four units of the Work command admission,
// travels to the shell as a runtime envelope and is answered by the store into the requester's reply slot. A full
// admission is tried again within the one admission window every store command of a run shares; the answer is waited
// for at most 10 seconds and counts only when the store served the run's profile. Every end is a failure value.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/app/work/canvas_placement.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/settlements.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/core/work/store_gate.hpp"
#include "nomvel/core/work/store_reply.hpp"
#include "nomvel/ipc/work_failure.hpp"

namespace nomvel::app::work_runtime {

using ipc::work::WorkFailureV1;

inline constexpr std::chrono::seconds kRunStoreAnswerLimit{10};

// What the run's requester heard: the gate's or the store's refusal code, or the store's reply with the profile the
// store served. The profile's per-site answers are no Work reply of their own and come as `sites`.
struct RunStoreHeard {
  std::optional<std::uint8_t> refused;
  std::optional<core::ids::ProfileId> profile;
  std::optional<core::work::store::WorkStoreReply> reply;
  std::optional<std::vector<core::work::WorkSiteEntryV1>> sites = std::nullopt;
};

// Makes the requester that turns the store's answer into what was heard; the store's answer types live beside the
// store, so the program's side of the store supplies it.
class RunStoreAnswerPort {
 public:
  virtual ~RunStoreAnswerPort() = default;
  virtual std::unique_ptr<WorkStoreRequester> requester(core::ids::ProfileId profile,
                                                        base::ReplySender<RunStoreHeard> sender) = 0;
  // The session the store records as the owner of the executions this process drives.
  virtual core::work::ids::WorkRuntimeSessionId session() const = 0;
};

struct RunStoreServices {
  ShellActorHandle shell;
  std::shared_ptr<RunStoreAnswerPort> answers;
  platform::Clock* clock = &platform::real_clock();
};

// Holds one admitted unit of the Work command admission for as long as the holder lives: answered, refused or
// dropped, the command gives it back once.
std::shared_ptr<void> hold_work_command_admission(std::shared_ptr<AppWorkerSet> workers);

// One submission: the reply end, or why it was not posted (`Capacity` when four commands are in flight or the
// shell's mailbox is full, `Shutdown` when it drains or is closed).
std::expected<base::ReplyReceiver<RunStoreHeard>, WorkFailureV1> submit_run_store_request(
    const RunStoreServices& services, core::ids::ProfileId profile, const core::work::store::WorkStoreRequest& request);

// The failure of a refusal code of the gate or the store; a code with no failure of its own is `Unavailable`.
WorkFailureV1 run_store_failure_of_code(std::uint8_t code);
std::string_view run_store_failure_name(WorkFailureV1 failure);

// What the wait gave: no answer in time or a dropped slot is `OutcomeUnknown`, a refusal its failure, an answer for
// another profile `ProfileUnavailable`, a store refusal its failure.
// Whether an answer counts only when the store served the run's profile.
enum class RunStoreProfileCheck : std::uint8_t { Served, Any };
std::expected<core::work::store::WorkStoreReply, WorkFailureV1> run_store_reply_of(
    core::ids::ProfileId profile, std::expected<RunStoreHeard, ChannelWaitEnd> heard,
    RunStoreProfileCheck check = RunStoreProfileCheck::Served);

// Submits within the admission window, a full road tried again with the shared back-off; the admission line is
// written for a refused or slow admission. The reply end, or the refusal that ended the window.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<base::ReplyReceiver<RunStoreHeard>, WorkFailureV1>> wait_store_admission(
    const RunStoreServices& services, core::ids::ProfileId profile,
    const core::work::store::WorkStoreRequest& request) {
  std::optional<std::expected<base::ReplyReceiver<RunStoreHeard>, WorkFailureV1>> submitted;
  const std::chrono::milliseconds waited =
      co_await work_lead::admission_backoff<Timer>(*services.clock, [&]() -> asio::awaitable<bool> {
        submitted.emplace(submit_run_store_request(services, profile, request));
        co_return !*submitted && submitted->error() == WorkFailureV1::Capacity;
      });
  if (!*submitted || waited >= work_lead::kAdmissionLoggedWait) {
    work_lead::log_store_admission_line(
        waited, *submitted ? std::nullopt : std::optional(run_store_failure_name(submitted->error())));
  }
  co_return std::move(*submitted);
}

// Submits within the admission window, then waits for the answer.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<core::work::store::WorkStoreReply, WorkFailureV1>> wait_store_call(
    const RunStoreServices& services, core::ids::ProfileId profile, const core::work::store::WorkStoreRequest& request,
    RunStoreProfileCheck check = RunStoreProfileCheck::Served) {
  auto submitted = co_await wait_store_admission<Timer>(services, profile, request);
  if (!submitted) co_return std::unexpected(submitted.error());
  auto heard = co_await wait_for_reply_within<RunStoreHeard, Timer>(*submitted, kRunStoreAnswerLimit);
  co_return run_store_reply_of(profile, std::move(heard), check);
}

// The runtime projection of the run's Work; an answer of another kind is `Invalid`.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<core::work::runtime::WorkRuntimeProjection, WorkFailureV1>> await_store_call(
    const RunStoreServices& services, core::ids::ProfileId profile, core::work::ids::WorkId work) {
  namespace st = core::work::store;
  const st::WorkStoreRequest request(st::WorkModelOrigin::StepExecution, st::request::Projection{work});
  auto reply = co_await wait_store_call<Timer>(services, profile, request);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto* projection = std::get_if<st::reply::Projection>(&*reply)) co_return std::move(projection->projection);
  co_return std::unexpected(WorkFailureV1::Invalid);
}

// Empties a fact the store had no room for, once: a step's final record that succeeded becomes failed, without its
// objects and evidence, with the too-large note. False when the fact has nothing to give up.
bool shrink_run_fact(core::work::WorkRunSettlement& change);

// Whether the execution has ended (completed, cancelled, failed, interrupted or awaiting review): the store takes no
// fact of it again, so its refusal of one is final.
bool run_execution_ended(core::work::runtime::WorkExecutionStatus status);
// Whether the Work holds the execution ended.
bool run_execution_ended_in(const core::work::runtime::WorkRuntimeProjection& work,
                            core::work::ids::WorkExecutionId execution);

// Commits a fact against the revision of the projection read just before, the shared conflict pauses between
// attempts (5 ms times the attempts so far, at most 12 attempts); a fact the store has no room for is emptied once
// and sent again, which `emptied` (when given) records, so that a caller never counts on what the store did not keep.
// A conflict after which the Work holds the fact's execution ended is the answer at once, which `ended` (when given)
// records: a Stop cancelled the run, and no later attempt could land. The applied revision.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<core::work::WorkRevision, WorkFailureV1>> commit_run_fact(
    const RunStoreServices& services, core::ids::ProfileId profile, core::work::ids::WorkId work,
    core::work::WorkRunSettlement change, bool* emptied = nullptr, bool* ended = nullptr) {
  namespace st = core::work::store;
  bool shrunk = false;
  for (std::size_t attempts = 0;;) {
    if (attempts == work_lead::kStepSends) co_return std::unexpected(WorkFailureV1::Conflict);
    if (attempts > 0) {
      Timer pause(co_await asio::this_coro::executor);
      pause.expires_after(work_lead::kStepConflictWait * static_cast<int>(attempts));
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    ++attempts;
    auto projection = co_await await_store_call<Timer>(services, profile, work);
    if (!projection) co_return std::unexpected(projection.error());
    if (attempts > 1 && run_execution_ended_in(*projection, core::work::execution_of(change))) {
      if (ended != nullptr) *ended = true;
      co_return std::unexpected(WorkFailureV1::Conflict);
    }
    const st::WorkStoreRequest request(st::WorkModelOrigin::StepExecution,
                                       st::request::Runtime{work, projection->work.revision, change});
    auto reply = co_await wait_store_call<Timer>(services, profile, request);
    if (reply) {
      if (const auto* recorded = std::get_if<st::reply::Recorded>(&*reply)) co_return recorded->applied_revision;
      // An attempt's start is answered with the store's hold on it, at the revision it applied.
      if (const auto* started = std::get_if<st::reply::AttemptStarted>(&*reply)) co_return started->applied_revision;
      co_return std::unexpected(WorkFailureV1::Invalid);
    }
    if (reply.error() == WorkFailureV1::Conflict) continue;
    if (reply.error() == WorkFailureV1::Capacity && !shrunk && shrink_run_fact(change)) {
      shrunk = true;
      if (emptied != nullptr) *emptied = true;
      continue;
    }
    co_return std::unexpected(reply.error());
  }
}

inline constexpr std::uint8_t kRunStoreDone = 9;
inline constexpr std::size_t kCancelSubmissions = 3;

// What the program may ask of the run's own execution: to cancel it, or to write it off when its run ended without
// driving it (the store ends it interrupted, an attempt left open with an unknown outcome, so that the Work is never
// shown running with nobody behind it; only the program knows the driver is gone, and the person may not send it).
enum class RunExecutionCommand : std::uint8_t { Cancel, WriteOff };

// Sends the command against the revision just read, under a new command identifier from the wall clock for every
// submission; a conflict is tried again up to three submissions in all. Any answer is the store's acceptance (9),
// whichever profile it names.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<std::uint8_t, WorkFailureV1>> send_run_execution_command(
    const RunStoreServices& services, core::ids::ProfileId profile, core::work::ids::WorkId work,
    core::work::ids::WorkExecutionId execution, RunExecutionCommand kind) {
  namespace st = core::work::store;
  for (std::size_t submissions = 1;; ++submissions) {
    auto projection = co_await await_store_call<Timer>(services, profile, work);
    if (!projection) co_return std::unexpected(projection.error());
    const auto command = core::work::ids::WorkCommandId::generate_at(app::work::wall_file_time(*services.clock));
    const core::work::WorkRevision expected = projection->work.revision;
    const st::WorkStoreRequest request =
        kind == RunExecutionCommand::Cancel
            ? st::WorkStoreRequest(st::WorkModelOrigin::StepExecution,
                                   st::request::Execute{command, work, expected,
                                                        core::work::runtime::intent::Cancel{execution, std::nullopt}})
            : st::WorkStoreRequest(st::WorkModelOrigin::RunLoop,
                                   st::request::AcknowledgeInterruption{command, work, expected, execution});
    auto reply = co_await wait_store_call<Timer>(services, profile, request, RunStoreProfileCheck::Any);
    if (reply) co_return kRunStoreDone;
    if (reply.error() != WorkFailureV1::Conflict || submissions == kCancelSubmissions) {
      co_return std::unexpected(reply.error());
    }
  }
}

// The run's own stop: the store ends the execution cancelled.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<std::uint8_t, WorkFailureV1>> cancel_run_execution(
    const RunStoreServices& services, core::ids::ProfileId profile, core::work::ids::WorkId work,
    core::work::ids::WorkExecutionId execution) {
  return send_run_execution_command<Timer>(services, profile, work, execution, RunExecutionCommand::Cancel);
}

// What a per-site answers call heard: no answer in time or a dropped slot is `Unavailable` (the call changes a
// setting, never a Work), a refusal its failure, an answer for another profile or of another kind `Invalid`.
std::expected<std::vector<core::work::WorkSiteEntryV1>, WorkFailureV1> run_site_answers_of(
    core::ids::ProfileId profile, std::expected<RunStoreHeard, ChannelWaitEnd> heard);

// Sets the host's standing answer to `access` when a host is given, then reads the profile's per-site answers: the
// whole list after the change. A host that is not a plain lower-case host is `Invalid` before anything is sent.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<std::vector<core::work::WorkSiteEntryV1>, WorkFailureV1>> read_work_site_answers(
    const RunStoreServices& services, core::ids::ProfileId profile, std::optional<std::string> host,
    std::optional<core::work::WorkSiteAccessV1> access) {
  namespace st = core::work::store;
  const st::WorkStoreRequest request(st::WorkModelOrigin::StepExecution,
                                     st::request::SiteAccess{std::move(host), access});
  if (const auto checked = st::validate_work_record(request); !checked) {
    co_return std::unexpected(static_cast<WorkFailureV1>(checked.refusal()));
  }
  auto submitted = co_await wait_store_admission<Timer>(services, profile, request);
  if (!submitted) co_return std::unexpected(submitted.error());
  auto heard = co_await wait_for_reply_within<RunStoreHeard, Timer>(*submitted, kRunStoreAnswerLimit);
  co_return run_site_answers_of(profile, std::move(heard));
}

// The run a lead start asks the store to hand over: the execution it names (none when the start named none), the
// attempt it opens on the execution's first node.
struct RunClaimStart {
  core::ids::ProfileId profile;
  core::work::ids::WorkId work;
  std::optional<core::work::ids::WorkExecutionId> execution;
  core::work::ids::WorkAttemptId attempt;
  core::work::ids::WorkPlanNodeId node;
};

// Who the claimed run is, and the projection that shows the store handed the execution to this process.
struct RunClaim {
  core::ids::ProfileId profile;
  core::work::ids::WorkId work;
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkAttemptId attempt;
  core::work::runtime::WorkRuntimeProjection projection;
};

// Whether the projection shows the claim landed: the start's Work and profile, the execution among its executions
// and owned by `owner`.
bool run_claim_landed(const core::work::runtime::WorkRuntimeProjection& projection, const RunClaimStart& start,
                      core::work::ids::WorkRuntimeSessionId owner);

// Claims the start's execution: the store opens the attempt under this process's session at the revision just read,
// then the projection is read back and must show the execution owned by this process. A start without an execution,
// an answer of another kind or a projection that does not show the claim is `Invalid`.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<RunClaim, WorkFailureV1>> claim_run_execution(const RunStoreServices& services,
                                                                            const RunClaimStart& start) {
  namespace st = core::work::store;
  if (!start.execution || !services.answers) co_return std::unexpected(WorkFailureV1::Invalid);
  auto before = co_await await_store_call<Timer>(services, start.profile, start.work);
  if (!before) co_return std::unexpected(before.error());
  const st::WorkStoreRequest request(
      st::WorkModelOrigin::StepExecution,
      st::request::Runtime{start.work, before->work.revision,
                           core::work::settlement::AttemptStarted{*start.execution, start.attempt, start.node}});
  auto reply = co_await wait_store_call<Timer>(services, start.profile, request);
  if (!reply) co_return std::unexpected(reply.error());
  const auto* started = std::get_if<st::reply::AttemptStarted>(&*reply);
  if (started == nullptr || started->execution != *start.execution || started->attempt != start.attempt) {
    co_return std::unexpected(WorkFailureV1::Invalid);
  }
  auto after = co_await await_store_call<Timer>(services, start.profile, start.work);
  if (!after) co_return std::unexpected(after.error());
  if (!run_claim_landed(*after, start, services.answers->session())) co_return std::unexpected(WorkFailureV1::Invalid);
  co_return RunClaim{start.profile, start.work, *start.execution, start.attempt, std::move(*after)};
}

}  // namespace nomvel::app::work_runtime
