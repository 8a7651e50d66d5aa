/*
 * Serves three work commands: the activity view, the context preview and the draft edit. An admit
 * function first checks the caller and parses the profile. prepare_work_read then builds the store
 * call for one work, and work_read_outcome turns what was heard into a projection or a
 * WorkFailureV1. From that projection, collect_work_activity fills the activity answer and
 * draft_edit_call builds the command that saves an edited draft. Failures travel as std::expected
 * values from step to step, and work_product_body maps a command name to its body.
 */
#include "nomvel/desktop/work_product.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/startup.hpp"

namespace nomvel::desktop {

namespace {

using ipc::work::WorkFailureV1;
namespace ws = core::work::store;

asio::awaitable<CommandAnswer> work_activity_body(const CommandCall& call) { return work_activity_command(call); }
asio::awaitable<CommandAnswer> work_context_preview_body(const CommandCall& call) {
  return work_context_preview_command(call);
}
asio::awaitable<CommandAnswer> work_edit_draft_body(const CommandCall& call) { return work_edit_draft_command(call); }

// The data an edit starts from, with the evidence it cites.
struct DraftSource {
  // Both pointers borrow from the execution or artifact given to draft_source, so they are good
  // only while that projection lives and stays unchanged.
  const core::work::WorkArtifactDataV1* data = nullptr;
  const std::vector<core::work::WorkEvidenceLink>* evidence = nullptr;
};
// A user revision of the artifact that carries edited data wins over the artifact as first
// produced, so a second edit builds on the first. Data and evidence come from the same place,
// which keeps the citations matched to the text. Revisions without edited_data are passed over,
// and if several match, the first in the list is used.
DraftSource draft_source(const core::work::runtime::WorkExecutionFact& execution,
                         const core::work::artifact::WorkArtifactV1& artifact) {
  for (const auto& revision : execution.user_artifacts) {
    if (revision.artifact == artifact.id && revision.edited_data) return {&*revision.edited_data, &revision.evidence};
  }
  return {&artifact.data, &artifact.evidence};
}

}  // namespace

// Only builds the call and checks nothing about the caller, so the admit step has to come first.
// Without installed AppServices there is no shell to send through, and the result is Unavailable.
std::expected<PreparedWorkCall, WorkFailureV1> prepare_work_read(const CommandCall& call,
                                                                 core::ids::ProfileId profile,
                                                                 core::work::ids::WorkId work) {
  const auto services = installed_state<AppServices>(call);
  if (!services) return std::unexpected(WorkFailureV1::Unavailable);
  return PreparedWorkCall{services->shell, profile, profile.to_string(),
                          ws::WorkStoreRequest(ws::WorkModelOrigin::PersonalTools, ws::request::Projection{work}),
                          true, kWorkReadCallKind};
}

// Peels the result layer by layer: was anything heard, did the gate answer, did the store fail, is
// it a Work reply, was it refused, is it a projection, and is it for this profile. Each layer has
// its own failure, so the order decides which one the caller sees.
std::expected<core::work::runtime::WorkRuntimeProjection, WorkFailureV1> work_read_outcome(std::optional<WorkCallHeard> heard,
                                                                         core::ids::ProfileId profile) {
  if (!heard) return std::unexpected(WorkFailureV1::Unavailable);
  if (!heard->answer) return std::unexpected(work_failure_of_code(heard->refused.value_or(app::kWorkGateUnanswerable)));
  // Tested before the variant is opened, so that a store failure keeps its own code. An answer of
  // the wrong kind gets the plain Invalid below.
  if (const auto failure = store::work_call_failure(*heard->answer)) {
    return std::unexpected(work_failure_of_code(*failure));
  }
  auto* authored = std::get_if<store::work_call_answer::Authored>(&*heard->answer);
  if (authored == nullptr) return std::unexpected(WorkFailureV1::Invalid);
  if (auto* refused = std::get_if<ws::reply::Refused>(&authored->reply)) {
    return std::unexpected(work_failure_of_code(static_cast<std::uint8_t>(refused->refusal)));
  }
  auto* projection = std::get_if<ws::reply::Projection>(&authored->reply);
  if (projection == nullptr) return std::unexpected(WorkFailureV1::Invalid);
  // The store call names a work by id, so the owner is compared here. Without this, a work id from
  // another profile would return that profile's projection.
  if (projection->projection.work.profile != profile) return std::unexpected(WorkFailureV1::ProfileUnavailable);
  return std::move(projection->projection);
}

// Caller and shutdown are tested before the text is parsed: a closed command answers Unavailable
// even when the profile text is malformed, and Invalid means only that the text did not parse.
std::expected<core::ids::ProfileId, WorkFailureV1> admit_work_product_read(const CommandCall& call,
                                                                         std::string_view expected) {
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || commands_closed(call.context)) {
    return std::unexpected(WorkFailureV1::Unavailable);
  }
  const auto profile = core::ids::ProfileId::parse_canonical(expected);
  if (!profile) return std::unexpected(WorkFailureV1::Invalid);
  return *profile;
}

ipc::work::WorkActivityResponseV1 refused_work_activity(std::string expected, core::work::ids::WorkId work,
                                                        WorkFailureV1 error) {
  ipc::work::WorkActivityResponseV1 out;
  out.profile = std::move(expected);
  out.work = work;
  out.error = error;
  return out;
}

// It is all or nothing: if the pages fail, the signals already gathered are dropped and the answer
// carries only the error, with the profile and work echoed back.
ipc::work::WorkActivityResponseV1 collect_work_activity(const CommandCall& call, std::string expected,
                                                        const core::work::runtime::WorkRuntimeProjection& work) {
  const auto collectors = installed_state<WorkActivityCollectors>(call);
  if (!collectors) return refused_work_activity(std::move(expected), work.work.id, WorkFailureV1::Unavailable);
  auto signals = collectors->collect_work_signals(work);
  auto pages = collectors->collect_work_pages(work);
  if (!pages) return refused_work_activity(std::move(expected), work.work.id, pages.error());
  ipc::work::WorkActivityResponseV1 out;
  out.profile = std::move(expected);
  out.work = work.work.id;
  out.signals = std::move(signals);
  out.pages = std::move(*pages);
  return out;
}

// The selection is looked at last, so a refused caller or bad profile text is reported ahead of an
// invalid selection.
std::expected<core::ids::ProfileId, WorkFailureV1> admit_context_preview(
    const CommandCall& call, std::string_view expected, const core::work::context::WorkContextSelectionV1& selection) {
  const auto profile = admit_work_product_read(call, expected);
  if (!profile) return profile;
  if (!core::work::context::selection_is_valid(selection)) return std::unexpected(WorkFailureV1::Invalid);
  return profile;
}

ipc::work::WorkContextPreviewV1 context_preview_answer(std::optional<WorkContextPreviewOutcome> outcome) {
  namespace cp = ipc::work::context_preview;
  // No result in time, or none at all, is the same to the composer: nothing it can show now.
  if (!outcome) return cp::Refused{WorkFailureV1::Unavailable};
  // Two layers are unwrapped here: the optional says whether a result came at all, the expected
  // inside it whether that result is a preview or a failure.
  if (!*outcome) return cp::Refused{outcome->error()};
  return cp::Admitted{std::move(**outcome)};
}

// The limit counts bytes, not characters, and a body of exactly kDraftBodyMaxBytes still passes.
std::expected<core::ids::ProfileId, WorkFailureV1> admit_draft_edit(const CommandCall& call,
                                                                  std::string_view expected, const DraftEdit& edit) {
  // This command answers "invalid" for every refusal before the read, the caller's and the shutdown's too.
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || commands_closed(call.context) ||
      edit.body.size() > kDraftBodyMaxBytes) {
    return std::unexpected(WorkFailureV1::Invalid);
  }
  const auto profile = core::ids::ProfileId::parse_canonical(expected);
  if (!profile) return std::unexpected(WorkFailureV1::Invalid);
  return *profile;
}

// Finds the artifact in the projection, puts the new body into a copy of its current draft, and
// wraps the result as an Execute call. Nothing is changed in the projection, and nothing is sent
// from here.
std::expected<ipc::work::WorkCallV1, WorkFailureV1> draft_edit_call(
    const core::work::runtime::WorkRuntimeProjection& work, DraftEdit edit) {
  // An edit made against revision 7 when the read shows 8 ends as Conflict, before any lookup, so
  // it cannot overwrite text its author never saw.
  if (work.work.revision != edit.expected_revision) return std::unexpected(WorkFailureV1::Conflict);
  const auto execution = std::ranges::find(work.executions, edit.execution, &core::work::runtime::WorkExecutionFact::id);
  if (execution == work.executions.end()) return std::unexpected(WorkFailureV1::NotFound);
  const auto artifact = std::ranges::find(execution->artifacts, edit.artifact, &core::work::artifact::WorkArtifactV1::id);
  if (artifact == execution->artifacts.end()) return std::unexpected(WorkFailureV1::NotFound);
  const DraftSource source = draft_source(*execution, *artifact);
  const auto* draft = std::get_if<core::work::WorkDraftData>(source.data);
  if (draft == nullptr) return std::unexpected(WorkFailureV1::Invalid);
  // Only the body is replaced; the draft's other fields carry over from the source as they were.
  core::work::WorkDraftData edited = *draft;
  edited.body = std::move(edit.body);
  core::work::runtime::intent::EditArtifact intent{edit.execution, edit.artifact, core::work::WorkArtifactDataV1(edited),
                                                   *source.evidence};
  // Checks the data with its new body, before the command is built. It reads from the intent, so
  // it has to stay ahead of the move into the command.
  const auto verdict = core::work::validate_work_object_fields(intent.data, intent.evidence.size(), false);
  if (!verdict.check) return std::unexpected(work_failure_of_code(static_cast<std::uint8_t>(verdict.check.refusal())));
  ipc::work::WorkCommandV1 command;
  command.work = edit.work;
  command.expected_revision = edit.expected_revision;
  command.command = edit.command;
  command.intent = std::move(intent);
  return ipc::work::work_call::Execute{std::move(command)};
}

// An unknown name gives nullptr, so the result must be tested before it is called.
AsyncCommandBody work_product_body(std::string_view name) {
  if (name == "work_activity") return &work_activity_body;
  if (name == "work_edit_draft") return &work_edit_draft_body;
  if (name == "work_context_preview") return &work_context_preview_body;
  return nullptr;
}

}  // namespace nomvel::desktop
