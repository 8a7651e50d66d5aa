#include "nomvel/engine/semantic_cdp_exchange.hpp"

#include <utility>

#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace semantic_cdp_exchange {

constexpr std::uint8_t kSemanticFrameTree = 0;
constexpr std::uint8_t kSemanticEnable = 1;
constexpr std::uint8_t kSemanticWorld = 2;
constexpr std::uint8_t kSemanticDisable = 3;
constexpr std::uint8_t kSemanticInstall = 4;
constexpr std::uint8_t kSemanticPicker = 5;
constexpr std::uint8_t kSemanticReader = 6;

void post_wake(const SemanticCdpWake& wake) {
  if (!wake.wake) return;
  // A refused wake is not retried: the owner's own deadline still ends its wait.
  (void)post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                            [wake](EngineHost& host) { wake.wake(host, wake.first, wake.second); });
}

void fail_and_tell(SemanticCdpExchange& exchange) { fail_semantic_cdp_exchange(exchange, kSemanticCdpNoAnswer); }

void send_or_fail(const std::shared_ptr<SemanticCdpExchange>& exchange, std::uint64_t request, std::uint8_t step,
                  std::optional<AgentCdpRequest> call, const SemanticCdpWake& wake) {
  if (!call || !send_semantic_cdp_step(exchange, request, step, std::move(*call), wake)) fail_and_tell(*exchange);
}

// Reads a live answer of the chain by its step and sends the next step or ends the exchange.
void read_semantic_answer(const std::shared_ptr<SemanticCdpExchange>& exchange, std::uint64_t request,
                          std::uint8_t step, std::string answer, const SemanticCdpWake& wake) {
  switch (step) {
    case kSemanticFrameTree: {
      auto id = read_frame_tree(answer);
      if (!id) return fail_and_tell(*exchange);
      if (auto state = exchange->cell().try_borrow_mut()) state->frame_id = std::move(*id);
      return send_or_fail(exchange, request, kSemanticEnable, AgentCdpRequest{AgentCdpMethod::RuntimeEnable}, wake);
    }
    case kSemanticEnable:
      if (!read_empty_answer(answer)) return fail_and_tell(*exchange);
      return send_or_fail(exchange, request, kSemanticWorld, exchange->owner().semantic_cdp_step(*exchange), wake);
    case kSemanticWorld: {
      const auto id = read_execution_context_id(answer);
      if (!id) return fail_and_tell(*exchange);
      if (auto state = exchange->cell().try_borrow_mut()) state->context_id = *id;
      return send_or_fail(exchange, request, kSemanticDisable, AgentCdpRequest{AgentCdpMethod::RuntimeDisable}, wake);
    }
    case kSemanticDisable: {
      if (!read_empty_answer(answer)) return fail_and_tell(*exchange);
      if (auto state = exchange->cell().try_borrow_mut()) {
        state->previous_handler.reset();
        state->step3_answer = std::move(answer);
      }
      if (!exchange->owner().install_record_media(*exchange)) return fail_and_tell(*exchange);
      return send_or_fail(exchange, request, kSemanticInstall, exchange->owner().install_request(*exchange), wake);
    }
    case kSemanticInstall: {
      if (!read_evaluate_result(answer)) return fail_and_tell(*exchange);
      std::string stored;
      if (auto state = exchange->cell().try_borrow(); state && state->step3_answer) stored = *state->step3_answer;
      return send_or_fail(exchange, request, kSemanticPicker,
                          exchange->owner().element_picker_request(*exchange, stored), wake);
    }
    case kSemanticPicker:
      if (!read_evaluate_result(answer)) return fail_and_tell(*exchange);
      if (auto state = exchange->cell().try_borrow_mut()) state->finished = true;
      return exchange->owner().exchange_finished();
    case kSemanticReader: return exchange->owner().page_reader_answer(*exchange, std::move(answer));
    default: return fail_and_tell(*exchange);
  }
}

}  // namespace semantic_cdp_exchange

namespace sce = semantic_cdp_exchange;

SemanticCdpExchange::SemanticCdpExchange(std::shared_ptr<wv2::WebView> view, std::shared_ptr<SemanticCdpOwner> owner)
    : view_(std::move(view)), owner_(std::move(owner)) {}

bool send_semantic_cdp_step(const std::shared_ptr<SemanticCdpExchange>& exchange, std::uint64_t request,
                            std::uint8_t step, AgentCdpRequest call, SemanticCdpWake wake) {
  {
    auto state = exchange->cell().try_borrow_mut();
    if (!state) return false;
    state->pending_step = step;
    state->pending_request = request;
  }
  std::weak_ptr<SemanticCdpExchange> weak = exchange;
  const std::size_t limit = call.answer_limit;
  auto completed = [weak = std::move(weak), step, request, wake, limit](wv2::Hr error, std::string answer) {
    std::optional<std::string> text;
    if (error.succeeded() && answer.size() <= limit) text = std::move(answer);
    on_semantic_cdp_reply(weak, step, request, wake, std::move(text));
  };
  const wv2::Hr issued = exchange->view().CallDevToolsProtocolMethod(std::string(agent_cdp_method_name(call.method)),
                                                                     std::move(call.params), std::move(completed));
  if (issued.succeeded()) return true;
  if (auto state = exchange->cell().try_borrow_mut();
      state && state->pending_step == step && state->pending_request == request)
    state->pending_step = kSemanticCdpIdle;
  return false;
}

bool start_semantic_cdp_exchange(const std::shared_ptr<SemanticCdpExchange>& exchange, std::uint64_t request,
                                 SemanticCdpWake wake) {
  if (auto state = exchange->cell().try_borrow_mut()) {
    state->active_request = request;
  } else {
    return false;
  }
  return send_semantic_cdp_step(exchange, request, sce::kSemanticFrameTree,
                                AgentCdpRequest{AgentCdpMethod::GetFrameTree}, wake);
}

void on_semantic_cdp_reply(const std::weak_ptr<SemanticCdpExchange>& weak, std::uint8_t step, std::uint64_t request,
                           SemanticCdpWake wake, std::optional<std::string> answer) {
  if (auto exchange = weak.lock()) {
    bool read = false;
    bool active = false;
    {
      auto state = exchange->cell().try_borrow_mut();
      if (state && state->pending_step != kSemanticCdpIdle && state->pending_step == step &&
          state->pending_request == request) {
        read = true;
        state->pending_step = kSemanticCdpIdle;
        if ((step == sce::kSemanticDisable || step == kSemanticCdpClosingStep) && answer &&
            read_empty_answer(*answer))
          state->record_media = false;
        active = request == state->active_request;
      }
    }
    if (read) {
      if (step != kSemanticCdpClosingStep && active) {
        if (answer) {
          sce::read_semantic_answer(exchange, request, step, std::move(*answer), wake);
        } else {
          fail_semantic_cdp_exchange(*exchange, kSemanticCdpNoAnswer);
          settle_semantic_cdp_exchange(exchange, wake);
        }
      } else {
        settle_semantic_cdp_exchange(exchange, wake);
      }
    }
  }
  sce::post_wake(wake);
}

void fail_semantic_cdp_exchange(SemanticCdpExchange& exchange, std::uint8_t code) {
  {
    auto state = exchange.cell().try_borrow_mut();
    if (!state || state->failed) return;
    state->failed = code;
  }
  exchange.owner().exchange_failed(code);
}

void settle_semantic_cdp_exchange(const std::shared_ptr<SemanticCdpExchange>& exchange, SemanticCdpWake wake) {
  std::uint64_t request = 0;
  {
    auto state = exchange->cell().try_borrow_mut();
    if (!state || state->closing) return;
    if (!state->failed && !state->finished) {
      state->finished = true;
      state.release();
      exchange->owner().exchange_finished();
      state = exchange->cell().try_borrow_mut();
      if (!state || state->closing) return;
    }
    state->closing = true;
    request = state->active_request;
  }
  (void)send_semantic_cdp_step(exchange, request, kSemanticCdpClosingStep,
                               AgentCdpRequest{AgentCdpMethod::RuntimeDisable}, wake);
}

}  // namespace nomvel::engine
