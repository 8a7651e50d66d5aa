#include "nomvel/engine/work_view_runtime.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <variant>

#include "nomvel/engine/agent_cdp_session.hpp"
#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/page_runtime.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;
using Json = nlohmann::json;

namespace work_view_runtime {

// The session's run number, and its steps that install the runtime and carry one call into the world.
constexpr std::uint64_t kSessionRun = 1;
constexpr std::uint8_t kInstallStep = 4;
constexpr std::uint8_t kRuntimeStep = 5;
// The state's context as the preparation addresses it; the call is re-addressed to the world's own context.
constexpr std::string_view kWorldToken = "work-view-world";
constexpr std::string_view kProposalPrefix = "P2:";

struct Capture {
  std::vector<std::string> commands;
  std::vector<std::string> answers;
  WorkViewRuntime::CaptureDone done;
};
struct Action {
  PendingSemanticCdpAction pending;
  AgentCdpRequest call;
  bool answered = false;
  bool relaying = false;
  std::optional<std::string> verdict;
};

std::optional<std::int64_t> world_context(AgentCdpSession& session) {
  const auto state = session.cell().try_borrow();
  if (!state || state->context_id == 0) return std::nullopt;
  return state->context_id;
}

// The attempt the runtime's first proposal names: the relay asks for its next steps by it.
std::optional<std::uint64_t> proposal_attempt(std::string_view value) {
  const auto parsed = Json::parse(value.substr(kProposalPrefix.size()), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto found = parsed.find("a");
  if (found == parsed.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace work_view_runtime

namespace wvr = work_view_runtime;

struct WorkViewRuntime::Core : std::enable_shared_from_this<Core> {
  std::shared_ptr<wv::WebView> view;
  ActionSettled settled;
  std::shared_ptr<AgentCdpSession> session;
  std::uint64_t session_number = 0;
  bool installed = false;  // the current session's world holds the runtime
  bool reused = false;     // the call in flight went to a world opened before it
  bool retried = false;
  std::variant<std::monostate, wvr::Capture, wvr::Action> op;
  std::uint32_t operations = 0;

  bool busy() const { return !std::holds_alternative<std::monostate>(op); }

  // The call of the operation's current stage, addressed to the session's world.
  std::optional<AgentCdpRequest> next_call(AgentCdpSession& on) {
    const auto context = wvr::world_context(on);
    if (!context) return std::nullopt;
    if (auto* capture = std::get_if<wvr::Capture>(&op)) {
      if (capture->answers.size() >= capture->commands.size()) return std::nullopt;
      Json params{{"functionDeclaration", kPageRuntimeInvokeDeclaration},
                  {"executionContextId", *context},
                  {"arguments", Json::array({Json{{"value", capture->commands[capture->answers.size()]}}})},
                  {"returnByValue", true}};
      return AgentCdpRequest{AgentCdpMethod::CallFunctionOn, params.dump(), kRuntimeInvokeAnswerLimit};
    }
    if (auto* action = std::get_if<wvr::Action>(&op)) {
      auto params = Json::parse(action->call.params, nullptr, false);
      if (!params.is_object()) return std::nullopt;
      params.erase("uniqueContextId");
      params["executionContextId"] = *context;
      return AgentCdpRequest{action->call.method, params.dump(), action->call.answer_limit};
    }
    return std::nullopt;
  }

  bool open_session();

  // Sends the operation's next call into the installed world, or opens a world for it.
  bool begin() {
    if (session && installed) {
      reused = true;
      if (auto call = next_call(*session);
          call && send_agent_cdp_step(session, wvr::kSessionRun, wvr::kRuntimeStep, std::move(*call))) {
        return true;
      }
      drop_session();
    }
    return open_session();
  }

  void drop_session() {
    if (const auto ended = std::exchange(session, nullptr)) finish_agent_cdp_session(ended);
    installed = false;
  }

  void end_operation() {
    op = std::monostate{};
    reused = retried = false;
  }

  void fail_operation() {
    auto taken = std::exchange(op, std::monostate{});
    reused = retried = false;
    if (auto* capture = std::get_if<wvr::Capture>(&taken)) {
      if (capture->done) capture->done(std::nullopt);
    } else if (auto* action = std::get_if<wvr::Action>(&taken); action && !action->answered) {
      if (action->pending.reply) action->pending.reply(SemanticCdpRefusal{kRefusedCall, 0});
    }
  }

  void settle(std::uint64_t serial, std::string record) {
    if (settled) settled(serial, std::move(record));
  }

  void on_answer(const std::string& text) {
    if (auto* capture = std::get_if<wvr::Capture>(&op)) {
      auto value = read_semantic_answer(text, kRuntimeInvokeAnswerLimit);
      if (!value) return fail_operation();
      capture->answers.push_back(std::move(*value));
      if (capture->answers.size() < capture->commands.size()) {
        auto call = next_call(*session);
        if (!call || !send_agent_cdp_step(session, wvr::kSessionRun, wvr::kRuntimeStep, std::move(*call)))
          fail_operation();
        return;
      }
      auto taken = std::get<wvr::Capture>(std::exchange(op, std::monostate{}));
      end_operation();
      if (taken.done) taken.done(std::move(taken.answers));
      return;
    }
    auto* action = std::get_if<wvr::Action>(&op);
    if (action == nullptr || action->answered) return;
    const auto value = read_semantic_answer(text, kAgentCdpAnswerLimit);
    if (!value) return fail_operation();
    action->answered = true;
    const std::uint64_t serial = action->pending.serial;
    if (action->pending.reply) std::exchange(action->pending.reply, nullptr)(SemanticCdpPageAnswer{*value});
    // The reply may have ended the view's action; the runtime still finishes its own part of it.
    action = std::get_if<wvr::Action>(&op);
    if (action == nullptr) return;
    if (value->starts_with(wvr::kProposalPrefix)) {
      const auto attempt = wvr::proposal_attempt(*value);
      action->relaying = attempt && start_agent_cdp_relay(session, *attempt, false);
      if (!action->relaying) end_operation();
      return;
    }
    end_operation();
    // Anything but a fault is the runtime's evidence of an action it carried out itself.
    if (!value->starts_with('E')) settle(serial, *value);
  }

  void on_outcome(const AgentCdpOutcome& outcome) {
    if (outcome.kind == AgentCdpOutcomeKind::SessionFailed) {
      session.reset();
      installed = false;
      if (!busy()) return;
      auto* capture = std::get_if<wvr::Capture>(&op);
      auto* action = std::get_if<wvr::Action>(&op);
      const bool nothing_answered =
          (capture != nullptr && capture->answers.empty()) || (action != nullptr && !action->answered);
      // A world that went with its page is opened again once for the call that found it gone.
      if (reused && nothing_answered && !retried) {
        retried = true;
        if (open_session()) return;
      }
      return fail_operation();
    }
    auto* action = std::get_if<wvr::Action>(&op);
    if (action == nullptr || !action->relaying) return;
    const std::uint64_t serial = action->pending.serial;
    auto verdict = std::exchange(action->verdict, std::nullopt);
    end_operation();
    if (outcome.kind == AgentCdpOutcomeKind::ActionVerdict && verdict) settle(serial, std::move(*verdict));
  }
};

namespace work_view_runtime {

// The session's owner: it answers for the one session it was made for, while the runtime is there.
class WorldOwner final : public AgentCdpOwner {
 public:
  WorldOwner(std::weak_ptr<WorkViewRuntime::Core> core, std::uint64_t number)
      : core_(std::move(core)), number_(number) {}

  void notify_unread(wv::Hr, const std::optional<std::string>&) override {}
  void deliver_outcome(const AgentCdpOutcome& outcome) override {
    if (const auto core = current()) core->on_outcome(outcome);
  }
  std::optional<AgentCdpRequest> runtime_request(AgentCdpSession& session, std::uint8_t step) override {
    const auto core = current();
    if (!core) return std::nullopt;
    if (step == kInstallStep) {
      const auto context = world_context(session);
      if (!context) return std::nullopt;
      Json params{{"functionDeclaration", page_runtime_install_declaration()},
                  {"executionContextId", *context},
                  {"returnByValue", true}};
      return AgentCdpRequest{AgentCdpMethod::CallFunctionOn, params.dump()};
    }
    core->installed = true;
    return core->next_call(session);
  }
  void runtime_answer(AgentCdpSession&, std::string answer) override {
    if (const auto core = current()) core->on_answer(answer);
  }
  bool install_record_media(AgentCdpSession&) override { return true; }
  std::uint8_t action_verdict_from_relay(std::uint8_t&, std::string_view value) override {
    const auto core = current();
    if (!core) return 0;
    if (auto* action = std::get_if<Action>(&core->op)) action->verdict = std::string(value);
    return 1;
  }

 private:
  std::shared_ptr<WorkViewRuntime::Core> current() const {
    auto core = core_.lock();
    return core && core->session_number == number_ && core->session ? core : nullptr;
  }

  std::weak_ptr<WorkViewRuntime::Core> core_;
  std::uint64_t number_;
};

}  // namespace work_view_runtime

bool WorkViewRuntime::Core::open_session() {
  drop_session();
  reused = false;
  const std::uint64_t number = ++session_number;
  auto owner = std::make_shared<wvr::WorldOwner>(weak_from_this(), number);
  session = std::make_shared<AgentCdpSession>(view, owner, std::string(kWorkViewWorldPrefix) + std::to_string(number));
  if (start_agent_cdp_session(session, wvr::kSessionRun)) return true;
  session.reset();
  return false;
}

WorkViewRuntime::WorkViewRuntime(std::shared_ptr<wv::WebView> view, ActionSettled settled)
    : core_(std::make_shared<Core>()) {
  core_->view = std::move(view);
  core_->settled = std::move(settled);
}

// The runtime goes with its view, and its world with the view's page: nothing more is sent to a view being closed.
WorkViewRuntime::~WorkViewRuntime() { core_->session.reset(); }

std::uint8_t WorkViewRuntime::readiness() const {
  if (!core_->view) return kWorkRuntimeUnavailable;
  return core_->busy() ? kWorkRuntimeBusy : kWorkRuntimeIdle;
}

bool WorkViewRuntime::start_capture(std::vector<std::string> commands, CaptureDone done) {
  if (!core_->view || core_->busy() || commands.empty() || commands.size() > kWorkViewCaptureCommands) return false;
  for (const std::string& command : commands) {
    if (!runtime_command_text(command)) return false;
  }
  core_->op = wvr::Capture{std::move(commands), {}, std::move(done)};
  if (!core_->begin()) {
    core_->end_operation();
    return false;
  }
  ++core_->operations;
  return true;
}

SemanticStateFacts WorkViewRuntime::facts() const {
  SemanticStateFacts facts;
  facts.operation_pending = core_->busy();
  facts.step = core_->busy() ? kSemanticActionStep : kSemanticStepIdle;
  facts.ready = core_->view != nullptr;
  if (facts.ready) facts.context_unique_id = std::string(wvr::kWorldToken);
  facts.operations_done = core_->operations;
  return facts;
}

void WorkViewRuntime::send_prepared_action(PendingSemanticCdpAction pending, AgentCdpRequest call) {
  if (!core_->view || core_->busy()) {
    if (pending.reply) pending.reply(SemanticCdpRefusal{kRefusedCall, 0});
    return;
  }
  ++core_->operations;
  core_->op = wvr::Action{std::move(pending), std::move(call), false, false, std::nullopt};
  if (!core_->begin()) core_->fail_operation();
}

}  // namespace nomvel::engine
