#include "nomvel/desktop/work_agent_task/page_look.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "nomvel/engine/agent_cdp_session.hpp"
#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/page_runtime.hpp"

namespace nomvel::desktop {

namespace {

using Json = nlohmann::json;
namespace wv2 = platform::webview2;

constexpr std::uint8_t kInstallStep = 4;
constexpr std::string_view kLookWorldPrefix = "nomvel-agent-look-";

// The session's owner for one look: it installs the runtime, hands it the command and answers the look once. A look
// whose session ends without an answer (the view went, a call failed) is answered as having none when the owner goes.
class PageLookOwner final : public engine::AgentCdpOwner {
 public:
  PageLookOwner(std::string command, std::size_t limit, WorkAgentContexts::Looked looked)
      : command_(std::move(command)), limit_(limit), looked_(std::move(looked)) {}
  ~PageLookOwner() override { answer(std::unexpected(WorkAgentContexts::kLookNoAnswer)); }

  void bind(const std::shared_ptr<engine::AgentCdpSession>& session) { session_ = session; }

  void notify_unread(wv2::Hr, const std::optional<std::string>&) override {}
  void deliver_outcome(const engine::AgentCdpOutcome&) override {
    answer(std::unexpected(WorkAgentContexts::kLookNoAnswer));
  }
  std::optional<engine::AgentCdpRequest> runtime_request(engine::AgentCdpSession& session, std::uint8_t step) override {
    std::int64_t context = 0;
    if (auto state = session.cell().try_borrow()) context = state->context_id;
    if (context == 0) return std::nullopt;
    Json params{{"executionContextId", context}, {"returnByValue", true}};
    if (step == kInstallStep) {
      params["functionDeclaration"] = engine::page_runtime_install_declaration();
      return engine::AgentCdpRequest{engine::AgentCdpMethod::CallFunctionOn, params.dump()};
    }
    params["functionDeclaration"] = engine::kPageRuntimeInvokeDeclaration;
    params["arguments"] = Json::array({Json{{"value", command_}}});
    return engine::AgentCdpRequest{engine::AgentCdpMethod::CallFunctionOn, params.dump(),
                                   limit_ * kPageLookEscapeFactor + kPageLookAnswerSlack};
  }
  void runtime_answer(engine::AgentCdpSession&, std::string text) override {
    auto value = engine::read_semantic_answer(text, limit_);
    if (value) {
      answer(std::move(*value));
    } else {
      answer(std::unexpected(WorkAgentContexts::kLookNoAnswer));
    }
    // The look's world is not used again: the session closes once it answered.
    if (const auto session = session_.lock()) engine::finish_agent_cdp_session(session);
  }
  bool install_record_media(engine::AgentCdpSession&) override { return true; }
  std::uint8_t action_verdict_from_relay(std::uint8_t&, std::string_view) override { return 0; }

 private:
  void answer(std::expected<std::string, std::uint8_t> value) {
    if (!looked_) return;
    auto looked = std::exchange(looked_, nullptr);
    looked(std::move(value));
  }

  std::string command_;
  std::size_t limit_ = 0;
  WorkAgentContexts::Looked looked_;
  std::weak_ptr<engine::AgentCdpSession> session_;
};

std::string next_world_name() {
  static std::atomic<std::uint64_t> looks{0};
  return std::string(kLookWorldPrefix) + std::to_string(++looks);
}

}  // namespace

void start_page_look(const std::shared_ptr<wv2::WebView>& view, std::string command, std::size_t limit,
                     WorkAgentContexts::Looked looked) {
  if (!looked) return;
  if (!view) return looked(std::unexpected(WorkAgentContexts::kLookNoContext));
  auto owner = std::make_shared<PageLookOwner>(std::move(command), limit, std::move(looked));
  auto session = std::make_shared<engine::AgentCdpSession>(view, owner, next_world_name());
  owner->bind(session);
  // A session that could not start is dropped here, and its owner answers the look as it goes.
  (void)engine::start_agent_cdp_session(session, 1);
}

}  // namespace nomvel::desktop
