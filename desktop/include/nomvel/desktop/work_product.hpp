#pragma once
// Work's product as the front-end acts on it outside the Work call: the product view that confirms a Work is held
// for the expected profile (every Work command that names a Work asks it first), the Work read behind it, and the
// commands that read what a Work is doing, edit a draft it produced, and preview the context a run would be given.
// Once a command's arguments are read, every refusal travels inside its answer record.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/work_call.hpp"
#include "nomvel/ipc/work_activity.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

inline constexpr std::chrono::seconds kWorkReadLimit{8};
inline constexpr std::chrono::seconds kContextPreviewLimit{10};
// The Work read's name in the submission's log lines.
inline constexpr std::string_view kWorkReadCallKind = "projection";

// The Work read: `work` as the store holds it for `profile` (its snapshot with its executions), read through the
// shell's Work gate. A refused submission answers its code (a busy store is asked again, as a Work call is), a
// failure reply its code, no reply within 8 seconds "unavailable", a Work of another profile
// "profile_unavailable", any other reply "invalid".
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<core::work::runtime::WorkRuntimeProjection, ipc::work::WorkFailureV1>> read_work_projection(
    const CommandCall& call, core::ids::ProfileId profile, core::work::ids::WorkId work,
    platform::Clock& clock = platform::real_clock());

// Shutdown ("shutdown"), the canonical profile ("invalid"), then the Work read: the profile the store answered for.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<core::ids::ProfileId, ipc::work::WorkFailureV1>> build_work_product_view(
    const CommandCall& call, std::string_view expected, core::work::ids::WorkId work,
    platform::Clock& clock = platform::real_clock());

// The store call of one Work read, or the failure before it is posted.
std::expected<PreparedWorkCall, ipc::work::WorkFailureV1> prepare_work_read(const CommandCall& call,
                                                                            core::ids::ProfileId profile,
                                                                            core::work::ids::WorkId work);
// What was heard of a Work read, as the Work of `profile` or its failure.
std::expected<core::work::runtime::WorkRuntimeProjection, ipc::work::WorkFailureV1> work_read_outcome(
    std::optional<WorkCallHeard> heard, core::ids::ProfileId profile);

// ---- The activity poll and the context preview -------------------------------------------------------------------

// What a Work is doing now, collected for a Work the store holds: the signals of its live runs and its live pages.
class WorkActivityCollectors {
 public:
  virtual ~WorkActivityCollectors() = default;
  virtual std::vector<ipc::work::WorkSignalV1> collect_work_signals(
      const core::work::runtime::WorkRuntimeProjection& work) = 0;
  virtual std::expected<std::vector<ipc::work::WorkPageV1>, ipc::work::WorkFailureV1> collect_work_pages(
      const core::work::runtime::WorkRuntimeProjection& work) = 0;
};

// The context a run of a Work would be given for a purpose and a selection.
using WorkContextPreviewOutcome =
    std::expected<core::work::context::WorkContextDisclosureV1, ipc::work::WorkFailureV1>;
class WorkContextPreviews {
 public:
  virtual ~WorkContextPreviews() = default;
  // Answers through `reply` at most once, from any thread; a reply dropped unanswered is no result.
  virtual void preview_work_context(core::ids::ProfileId profile, core::work::context::WorkContextPurpose purpose,
                                    core::work::context::WorkContextSelectionV1 selection,
                                    base::ReplySender<WorkContextPreviewOutcome> reply) = 0;
};

// Caller, shutdown and the canonical profile of `work_activity` and `work_context_preview`: the first two refuse
// as "unavailable", the profile as "invalid".
std::expected<core::ids::ProfileId, ipc::work::WorkFailureV1> admit_work_product_read(const CommandCall& call,
                                                                                    std::string_view expected);
ipc::work::WorkActivityResponseV1 refused_work_activity(std::string expected, core::work::ids::WorkId work,
                                                        ipc::work::WorkFailureV1 error);
ipc::work::WorkActivityResponseV1 collect_work_activity(const CommandCall& call, std::string expected,
                                                        const core::work::runtime::WorkRuntimeProjection& work);
// The checks before the preview runs: the admission, then the selection ("invalid" when refused).
std::expected<core::ids::ProfileId, ipc::work::WorkFailureV1> admit_context_preview(
    const CommandCall& call, std::string_view expected, const core::work::context::WorkContextSelectionV1& selection);
ipc::work::WorkContextPreviewV1 context_preview_answer(std::optional<WorkContextPreviewOutcome> outcome);

inline constexpr std::size_t kDraftBodyMaxBytes = 16'000;

// What the person asked to change in a draft, as `work_edit_draft` read it.
struct DraftEdit {
  core::work::ids::WorkId work;
  core::work::WorkRevision expected_revision;
  core::work::ids::WorkCommandId command;
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkArtifactId artifact;
  std::string body;
};
// The checks before the Work read: caller, shutdown, the body's size and the canonical profile, each "invalid".
std::expected<core::ids::ProfileId, ipc::work::WorkFailureV1> admit_draft_edit(const CommandCall& call,
                                                                             std::string_view expected,
                                                                             const DraftEdit& edit);
// The execute call that records the edited draft beside the artifact: from the read Work, the revision must be the
// expected one ("conflict"), the execution and its artifact must be there ("not_found"), and the data the edit
// starts from (the first revision of the artifact that carries data, else the artifact's own) must be a draft
// ("invalid") whose new body passes the object check. Only the body changes; the evidence is copied unchanged.
std::expected<ipc::work::WorkCallV1, ipc::work::WorkFailureV1> draft_edit_call(
    const core::work::runtime::WorkRuntimeProjection& work, DraftEdit edit);

// The commands' bodies; the timer type is a parameter for the tests' manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_activity_command(const CommandCall& call,
                                                     platform::Clock& clock = platform::real_clock());
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_context_preview_command(const CommandCall& call,
                                                            platform::Clock& clock = platform::real_clock());
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_edit_draft_command(const CommandCall& call,
                                                       platform::Clock& clock = platform::real_clock());

// `work_activity`, `work_edit_draft` and `work_context_preview`, or none for any other name.
AsyncCommandBody work_product_body(std::string_view name);

// ---- Template definitions ------------------------------------------------------------------------------------------

template <class Timer>
asio::awaitable<std::expected<core::work::runtime::WorkRuntimeProjection, ipc::work::WorkFailureV1>> read_work_projection(
    const CommandCall& call, core::ids::ProfileId profile, core::work::ids::WorkId work, platform::Clock& clock) {
  auto prepared = prepare_work_read(call, profile, work);
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return work_read_outcome(co_await submit_work_call_until_heard<Timer>(*prepared, kWorkReadLimit, clock),
                              profile);
}

template <class Timer>
asio::awaitable<std::expected<core::ids::ProfileId, ipc::work::WorkFailureV1>> build_work_product_view(
    const CommandCall& call, std::string_view expected, core::work::ids::WorkId work, platform::Clock& clock) {
  if (commands_closed(call.context)) co_return std::unexpected(ipc::work::WorkFailureV1::Shutdown);
  const auto profile = core::ids::ProfileId::parse_canonical(expected);
  if (!profile) co_return std::unexpected(ipc::work::WorkFailureV1::Invalid);
  auto snapshot = co_await read_work_projection<Timer>(call, *profile, work, clock);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  co_return snapshot->work.profile;
}

template <class Timer>
asio::awaitable<CommandAnswer> work_activity_command(const CommandCall& call, platform::Clock& clock) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto work = future_argument<core::work::ids::WorkId>(call, 1);
  if (!work) co_return work.error();
  const auto profile = admit_work_product_read(call, *expected);
  if (!profile) co_return answer_value(refused_work_activity(std::move(*expected), *work, profile.error()));
  const auto read = co_await read_work_projection<Timer>(call, *profile, *work, clock);
  if (!read) co_return answer_value(refused_work_activity(std::move(*expected), *work, read.error()));
  co_return answer_value(collect_work_activity(call, std::move(*expected), *read));
}

template <class Timer>
asio::awaitable<CommandAnswer> work_context_preview_command(const CommandCall& call, platform::Clock& clock) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto purpose = future_argument<core::work::context::WorkContextPurpose>(call, 1);
  if (!purpose) co_return purpose.error();
  auto selection = future_argument<core::work::context::WorkContextSelectionV1>(call, 2);
  if (!selection) co_return selection.error();
  const auto profile = admit_context_preview(call, *expected, *selection);
  if (!profile) co_return answer_value(ipc::work::WorkContextPreviewV1(ipc::work::context_preview::Refused{profile.error()}));
  const auto previews = installed_state<WorkContextPreviews>(call);
  if (!previews) co_return answer_value(context_preview_answer(std::nullopt));
  auto ends = base::make_reply<WorkContextPreviewOutcome>(clock);
  previews->preview_work_context(*profile, *purpose, std::move(*selection), std::move(ends.sender));
  auto outcome = co_await app::wait_for_reply_within<WorkContextPreviewOutcome, Timer>(ends.receiver,
                                                                                       kContextPreviewLimit);
  co_return answer_value(context_preview_answer(outcome ? std::optional(std::move(*outcome)) : std::nullopt));
}

template <class Timer>
asio::awaitable<CommandAnswer> work_edit_draft_command(const CommandCall& call, platform::Clock& clock) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto work = future_argument<core::work::ids::WorkId>(call, 1);
  if (!work) co_return work.error();
  const auto revision = future_argument<core::work::WorkRevision>(call, 2);
  if (!revision) co_return revision.error();
  const auto command = future_argument<core::work::ids::WorkCommandId>(call, 3);
  if (!command) co_return command.error();
  const auto execution = future_argument<core::work::ids::WorkExecutionId>(call, 4);
  if (!execution) co_return execution.error();
  const auto artifact = future_argument<core::work::ids::WorkArtifactId>(call, 5);
  if (!artifact) co_return artifact.error();
  auto body = future_argument<std::string>(call, 6);
  if (!body) co_return body.error();
  DraftEdit edit{*work, *revision, *command, *execution, *artifact, std::move(*body)};
  const auto refuse = [&](ipc::work::WorkFailureV1 code) {
    return work_call_answer(std::move(*expected), ipc::work::work_reply::Error{code});
  };
  const auto profile = admit_draft_edit(call, *expected, edit);
  if (!profile) co_return refuse(profile.error());
  const auto read = co_await read_work_projection<Timer>(call, *profile, *work, clock);
  if (!read) co_return refuse(read.error());
  auto record = draft_edit_call(*read, std::move(edit));
  if (!record) co_return refuse(record.error());
  co_return co_await answer_work_call<Timer>(prepare_work_call_record(call, std::move(*expected), std::move(*record)),
                                             clock);
}

}  // namespace nomvel::desktop
