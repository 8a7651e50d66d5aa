#include "nomvel/desktop/work_call.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/environment_checks.hpp"
#include "nomvel/desktop/async_command_group.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/ipc/work_conversion.hpp"

namespace nomvel::desktop {

namespace {

using ipc::work::WorkFailureV1;

// Hears the one outcome of one envelope. The front-end's calls never take the observation detour, so an observation
// coming back could not be answered: it is a request the requester cannot serve.
class WorkCallRequester final : public WorkStoreAnswerSink {
 public:
  explicit WorkCallRequester(base::ReplySender<WorkCallHeard> sender) : sender_(std::move(sender)) {}
  void refuse(std::uint8_t code) override { sender_.send(WorkCallHeard{code, std::nullopt}); }
  void observed(core::ids::ProfileId, const core::work::store::WorkStoreRequest&,
                std::shared_ptr<const app::WorkObservation>) override {
    refuse(app::kWorkGateUnanswerable);
  }
  void answered(store::WorkCallAnswer answer, const app::WorkStoreReplyContext&) override {
    sender_.send(WorkCallHeard{std::nullopt, std::move(answer)});
  }

 private:
  base::ReplySender<WorkCallHeard> sender_;
};

}  // namespace

WorkFailureV1 work_failure_of_code(std::uint8_t code) {
  // The gate's and the store's codes are the positions of the contract's failures.
  if (code > static_cast<std::uint8_t>(WorkFailureV1::ReviewRequired)) return WorkFailureV1::Unavailable;
  return static_cast<WorkFailureV1>(code);
}

ipc::work::WorkReplyV1 work_call_reply(WorkCallHeard heard) {
  using ipc::work::work_reply::Error;
  if (!heard.answer) return Error{work_failure_of_code(heard.refused.value_or(app::kWorkGateUnanswerable))};
  if (auto* authored = std::get_if<store::work_call_answer::Authored>(&*heard.answer)) {
    return ipc::work_reply_from_core(std::move(authored->reply));
  }
  // An opened citation: the preview the store resolved from the run's own records.
  if (auto* source = std::get_if<store::work_call_answer::Source>(&*heard.answer)) {
    return ipc::work::work_reply::Evidence{std::move(source->preview)};
  }
  if (const auto failure = store::work_call_failure(*heard.answer)) return Error{work_failure_of_code(*failure)};
  return Error{WorkFailureV1::Invalid};
}

CommandAnswer work_call_answer(std::string expected_profile, ipc::work::WorkReplyV1 reply) {
  return answer_value(ipc::work::WorkResponseV1(std::move(expected_profile), std::move(reply)));
}

WorkFailureV1 work_call_unanswered(const core::work::store::WorkStoreRequest& request) {
  return app::work_request_mutates(request) ? WorkFailureV1::OutcomeUnknown : WorkFailureV1::Unavailable;
}

std::string_view work_call_kind_name(const ipc::work::WorkCallV1& call) {
  namespace wc = ipc::work::work_call;
  namespace env = core::work::environment::call;
  if (std::holds_alternative<wc::Query>(call)) return "query";
  if (std::holds_alternative<wc::Author>(call)) return "author";
  if (std::holds_alternative<wc::Execute>(call)) return "execute";
  const auto& request = std::get<wc::Environment>(call).request;
  if (std::holds_alternative<env::Checkpoint>(request)) return kCheckpointCallKind;
  if (std::holds_alternative<env::Open>(request)) return "environment:open";
  if (std::holds_alternative<env::Read>(request)) return "environment:read";
  if (std::holds_alternative<env::List>(request)) return "environment:list";
  return "environment:command";
}

std::string work_call_refused_line(std::string_view kind, WorkFailureV1 code, std::optional<std::string_view> fault,
                                   std::chrono::milliseconds waited) {
  std::string line = "work: phase=call call=" + std::string(kind) + " refused=" +
                     std::string(core::work::to_string(static_cast<core::work::WorkRefusal>(code)));
  if (code == WorkFailureV1::Invalid && fault) line += " fault=" + std::string(*fault);
  return line + " waited_ms=" + std::to_string(waited.count());
}

void log_work_call_refused(const PreparedWorkCall& prepared, std::uint8_t code, std::chrono::milliseconds waited) {
  if (prepared.kind.empty()) return;
  // A misfit checkpoint never reaches the store, so a refusal heard here has no fault of its own to name.
  base::write_work_diagnostic(work_call_refused_line(prepared.kind, work_failure_of_code(code), std::nullopt, waited));
}

void log_work_call_waited(const PreparedWorkCall& prepared, std::chrono::milliseconds waited) {
  if (prepared.kind.empty()) return;
  base::write_work_diagnostic("work: phase=call call=" + std::string(prepared.kind) +
                              " waited_ms=" + std::to_string(waited.count()));
}

std::optional<std::string_view> checkpoint_geometry_fault(const ipc::work::WorkCallV1& call) {
  using core::work::environment::ViewFit;
  const auto* environment = std::get_if<ipc::work::work_call::Environment>(&call);
  const auto* checkpoint =
      environment ? std::get_if<core::work::environment::call::Checkpoint>(&environment->request) : nullptr;
  if (checkpoint == nullptr) return std::nullopt;
  switch (core::work::environment::check_work_object_geometry(checkpoint->view)) {
    case ViewFit::Position: return "coordinate";
    case ViewFit::Zoom: return "zoom";
    case ViewFit::ElementSize: return "placement_size";
    case ViewFit::DuplicateElement: return "placement_duplicate";
    case ViewFit::PlacementScheme: return "placement_revision";
    case ViewFit::AreaSize: return "area_size";
    case ViewFit::DuplicateArea: return "area_duplicate";
    case ViewFit::TooMany: return "too_many";
    case ViewFit::Fits: return std::nullopt;
  }
  return std::nullopt;
}

std::expected<PreparedWorkCall, CommandAnswer> prepare_work_call(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) return std::unexpected(std::move(expected).error());
  auto record = future_argument<ipc::work::WorkCallV1>(call, 1);
  if (!record) return std::unexpected(std::move(record).error());
  return prepare_work_call_record(call, std::move(*expected), std::move(*record));
}

std::expected<PreparedWorkCall, CommandAnswer> prepare_work_call_record(const CommandCall& call,
                                                                        std::string expected,
                                                                        ipc::work::WorkCallV1 record) {
  const auto refuse = [&](WorkFailureV1 failure) {
    return std::unexpected(work_call_answer(expected, ipc::work::work_reply::Error{failure}));
  };
  if (!admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows,
                           command_admission_name(call.command.name))) {
    return refuse(WorkFailureV1::Unavailable);
  }
  if (commands_closed(call.context)) return refuse(WorkFailureV1::Unavailable);
  const auto profile = core::parse_canonical_ulid(expected);
  if (!profile) return refuse(WorkFailureV1::Invalid);
  if (!ipc::work::work_call_size_gate(json::write(record))) return refuse(WorkFailureV1::Capacity);
  // A misfit checkpoint is refused here, where its fault can be named; the store would refuse it without a name.
  if (const auto fault = checkpoint_geometry_fault(record)) {
    base::write_work_diagnostic(
        work_call_refused_line(kCheckpointCallKind, WorkFailureV1::Invalid, fault, std::chrono::milliseconds{0}));
    return refuse(WorkFailureV1::Invalid);
  }
  // From here on a quit or relaunch asks this page first; the registration lasts for the process's life.
  const auto manager = call.context.app().manager;
  if (!manager || !register_resource_holder(manager->state, call.context.label())) {
    return refuse(WorkFailureV1::Unavailable);
  }
  // Only a call the typed-command builder handed on may become the person's request.
  if (call.invocation == nullptr) return refuse(WorkFailureV1::Invalid);
  const std::string_view kind = work_call_kind_name(record);
  auto converted = ipc::work_call_to_core(call.invocation->invocation(), std::move(record));
  if (!converted) return refuse(work_failure_of_code(static_cast<std::uint8_t>(converted.error())));
  const auto services = manager->state.try_state<AppServices>();
  if (!services) return refuse(WorkFailureV1::Unavailable);
  return PreparedWorkCall{services->shell, core::ids::ProfileId(*profile), std::move(expected),
                          std::move(*converted), false, kind};
}

base::ReplyReceiver<WorkCallHeard> submit_work_call(const PreparedWorkCall& prepared, platform::Clock& clock) {
  auto ends = base::make_reply<WorkCallHeard>(clock);
  // The expected profile is the one served: the gate refuses it when it is unknown, private or being deleted.
  app::WorkStorePayload payload{prepared.request, prepared.profile, false, false, nullptr,
                                std::make_unique<WorkCallRequester>(std::move(ends.sender)), nullptr};
  app::submit_work_store_request(prepared.shell, std::make_shared<app::WorkStoreEnvelope>(
                                                     prepared.native ? app::WorkRequestSender::WorkRuntime
                                                                     : app::WorkRequestSender::FrontEndBridge,
                                                     std::move(payload)));
  return std::move(ends.receiver);
}

asio::awaitable<CommandAnswer> work_call_command_body(const CommandCall& call) { return handle_work_call(call); }

AsyncCommandBody work_call_body(std::string_view name) {
  return name == "work_call" ? &work_call_command_body : nullptr;
}

}  // namespace nomvel::desktop
