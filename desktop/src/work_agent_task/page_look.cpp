#include "nomvel/desktop/work_agent_task/page_look.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "nomvel/engine/agent_cdp_session.hpp"
#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/cdp_relay.hpp"
#include "nomvel/engine/page_helper.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/engine/semantic_cdp_action.hpp"

namespace nomvel::desktop {

namespace {

using Json = nlohmann::json;
namespace wv2 = platform::webview2;

constexpr std::uint8_t kInstallStep = 4;
constexpr std::string_view kLookWorldPrefix = "nomvel-agent-look-";

// The session's owner for one look or one action: it installs the runtime, hands it the command and answers once. A
// look's command goes to the runtime's invoke. An action's world first reads the page with the command of the look
// the action was prepared against, so that the runtime there knows the page's nodes by the look's keys; only when it
// reads what that look read (a page that moved since could put the look's key on another element) is the action made
// against that reading (the world's own approval nonce with it) and handed to the runtime's preparation, whose first
// input step starts the relay of the action's pointer and key events, and the runtime's verdict at the relay's end is
// the answer. A session that ends without an answer (the view went, a call failed) is answered as having none when the
// owner goes.
class PageCallOwner final : public engine::AgentCdpOwner {
 public:
  using Answered = std::function<void(std::expected<std::string, std::uint8_t>)>;
  PageCallOwner(std::string command, std::size_t limit, Answered answered)
      : command_(std::move(command)), limit_(limit), answered_(std::move(answered)) {}
  PageCallOwner(PageActionCommand action, Answered answered)
      : command_(std::move(action.look)),
        limit_(action.look_limit),
        answered_(std::move(answered)),
        action_(std::move(action)) {}
  ~PageCallOwner() override { answer(std::unexpected(no_answer())); }

  void bind(const std::shared_ptr<engine::AgentCdpSession>& session) { session_ = session; }

  void notify_unread(wv2::Hr, const std::optional<std::string>&) override {}
  void deliver_outcome(const engine::AgentCdpOutcome& outcome) override {
    if (outcome.kind == engine::AgentCdpOutcomeKind::ActionVerdict && verdict_) {
      answer(std::move(*verdict_));
    } else {
      answer(std::unexpected(no_answer()));
    }
    if (outcome.kind == engine::AgentCdpOutcomeKind::ActionFailed) drop_relay();
    finish();
  }
  std::optional<engine::AgentCdpRequest> runtime_request(engine::AgentCdpSession& session, std::uint8_t step) override {
    if (step == kInstallStep) {
      return world_call(session, std::string(engine::page_runtime_install_declaration()), std::nullopt, std::nullopt);
    }
    return world_call(session, std::string(engine::kPageRuntimeInvokeDeclaration), command_, limit_);
  }
  void runtime_answer(engine::AgentCdpSession& session, std::string text) override {
    auto value = engine::read_semantic_answer(text, limit_);
    if (action_ && !preparing_) return prepare(session, std::move(value));
    if (preparing_ && value && value->starts_with(engine::kRelayActionPrefix)) {
      const auto held = session_.lock();
      const auto attempt = engine::relay_attempt_of(*value);
      if (held && attempt && engine::start_agent_cdp_relay(held, *attempt, false)) return;
      // A first step the relay cannot take leaves the runtime's guard up: the attempt is dropped before the end.
      if (attempt) drop_relay(*attempt, 0);
      value.reset();
    }
    // A look's answer, or the verdict on an action the runtime carried out itself (a selection, a scroll) or refused.
    if (preparing_ && value && value->size() > engine::kMaxRelayVerdictBytes) value.reset();
    if (value) {
      answer(std::move(*value));
    } else {
      answer(std::unexpected(no_answer()));
    }
    finish();
  }
  bool install_record_media(engine::AgentCdpSession&) override { return true; }
  std::uint8_t action_verdict_from_relay(std::uint8_t&, std::string_view value) override {
    verdict_ = std::string(value);
    return 0;
  }

 private:
  static constexpr std::uint8_t kStartStep = 5;

  std::optional<engine::AgentCdpRequest> world_call(engine::AgentCdpSession& session, std::string declaration,
                                                    std::optional<std::string> argument,
                                                    std::optional<std::size_t> limit) {
    std::int64_t context = 0;
    if (auto state = session.cell().try_borrow()) context = state->context_id;
    if (context == 0) return std::nullopt;
    Json params{{"executionContextId", context}, {"returnByValue", true}, {"functionDeclaration", declaration}};
    if (argument) params["arguments"] = Json::array({Json{{"value", std::move(*argument)}}});
    if (!limit) return engine::AgentCdpRequest{engine::AgentCdpMethod::CallFunctionOn, params.dump()};
    return engine::AgentCdpRequest{engine::AgentCdpMethod::CallFunctionOn, params.dump(),
                                   *limit * kPageLookEscapeFactor + kPageLookAnswerSlack};
  }

  // The look read again: the same reply hands the runtime the action, any other ends the action unsent.
  void prepare(engine::AgentCdpSession& session, std::optional<std::string> reread) {
    const auto held = session_.lock();
    if (!reread || !held) {
      answer(std::unexpected(no_answer()));
      return finish();
    }
    auto made = action_->action ? action_->action(*reread) : std::nullopt;
    if (!made) {
      answer(std::unexpected(WorkAgentContexts::kActPageChanged));
      return finish();
    }
    preparing_ = true;
    // The preparation answers a verdict or the first input step, which may carry a text to type.
    limit_ = engine::kRelayActionPrefix.size() + engine::kMaxRelayProposalBytes;
    auto call = world_call(session, std::string(engine::kPrepareCdpActionDeclaration), std::move(*made), limit_);
    if (call && engine::send_agent_cdp_step(held, 1, kStartStep, std::move(*call))) return;
    answer(std::unexpected(no_answer()));
    finish();
  }

  // A look without an answer has none; an action without a verdict may have reached the page once one of its input
  // events was sent.
  std::uint8_t no_answer() const {
    if (!action_) return WorkAgentContexts::kLookNoAnswer;
    bool sent = false;
    if (const auto session = session_.lock()) {
      if (auto state = session->cell().try_borrow()) sent = state->action_index > 0;
    }
    return sent ? WorkAgentContexts::kActUnverified : WorkAgentContexts::kActNotCarriedOut;
  }
  void answer(std::expected<std::string, std::uint8_t> value) {
    if (!answered_) return;
    auto answered = std::exchange(answered_, nullptr);
    answered(std::move(value));
  }
  void drop_relay() {
    const auto session = session_.lock();
    if (!session) return;
    std::uint64_t attempt = 0;
    std::uint32_t index = 0;
    if (auto state = session->cell().try_borrow()) {
      attempt = state->attempt;
      index = state->action_index;
    }
    drop_relay(attempt, index);
  }
  // Tells the runtime the attempt is over, so that its guard no longer holds the page's own events back; its answer
  // is not waited for.
  void drop_relay(std::uint64_t attempt, std::uint32_t index) {
    const auto session = session_.lock();
    if (!session) return;
    std::int64_t context = 0;
    if (auto state = session->cell().try_borrow()) context = state->context_id;
    if (context == 0) return;
    const Json params{
        {"functionDeclaration", engine::kNextCdpActionFunction},
        {"executionContextId", context},
        {"arguments", Json::array({Json{{"value", attempt}}, Json{{"value", index}}, Json{{"value", true}}})},
        {"returnByValue", true}};
    (void)session->view().CallDevToolsProtocolMethod(
        std::string(engine::agent_cdp_method_name(engine::AgentCdpMethod::CallFunctionOn)), params.dump(),
        [](wv2::Hr, std::string) {});
  }
  // The call's world is not used again: the session closes once it answered.
  void finish() {
    if (const auto session = session_.lock()) engine::finish_agent_cdp_session(session);
  }

  std::string command_;
  std::size_t limit_ = 0;
  Answered answered_;
  std::optional<PageActionCommand> action_;
  bool preparing_ = false;
  std::optional<std::string> verdict_;
  std::weak_ptr<engine::AgentCdpSession> session_;
};

std::string next_world_name() {
  static std::atomic<std::uint64_t> looks{0};
  return std::string(kLookWorldPrefix) + std::to_string(++looks);
}

}  // namespace

namespace {

void start_page_call(const std::shared_ptr<wv2::WebView>& view, std::shared_ptr<PageCallOwner> owner) {
  auto session = std::make_shared<engine::AgentCdpSession>(view, owner, next_world_name());
  owner->bind(session);
  // A session that could not start is dropped here, and its owner answers as it goes.
  (void)engine::start_agent_cdp_session(session, 1);
}

}  // namespace

void start_page_look(const std::shared_ptr<wv2::WebView>& view, std::string command, std::size_t limit,
                     WorkAgentContexts::Looked looked) {
  if (!looked) return;
  if (!view) return looked(std::unexpected(WorkAgentContexts::kLookNoContext));
  start_page_call(view, std::make_shared<PageCallOwner>(std::move(command), limit, std::move(looked)));
}

void start_page_action(const std::shared_ptr<wv2::WebView>& view, PageActionCommand command,
                       WorkAgentContexts::Acted acted) {
  if (!acted) return;
  if (!view) return acted(std::unexpected(WorkAgentContexts::kActNoContext));
  start_page_call(view, std::make_shared<PageCallOwner>(std::move(command), std::move(acted)));
}

}  // namespace nomvel::desktop
