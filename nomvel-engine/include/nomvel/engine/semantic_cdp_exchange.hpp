#pragma once
// The semantic read of a page: a short chain of DevTools calls on the view (find the main frame, prepare an execution
// context, install the page runtimes, evaluate) whose every call completes into `on_semantic_cdp_reply`. The reply
// reads an answer only when it belongs to the step that is pending and the exchange is not in use, and it always
// wakes the exchange's owner through the engine host afterwards, so the owner re-examines the exchange whatever
// happened. It shares the answer readers and the request form of the agent's own DevTools session. UI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/engine/agent_cdp_session.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

class EngineHost;

// The pending step of an exchange with no call outstanding; step 7 is its closing call.
inline constexpr std::uint8_t kSemanticCdpIdle = 8;
inline constexpr std::uint8_t kSemanticCdpClosingStep = 7;
// The failure code of a call that answered nothing.
inline constexpr std::uint8_t kSemanticCdpNoAnswer = 1;

struct SemanticCdpExchangeState {
  std::uint8_t pending_step = kSemanticCdpIdle;
  std::uint64_t pending_request = 0;
  std::uint64_t active_request = 0;
  std::string frame_id;
  std::int64_t context_id = 0;
  // Set until a good answer of the world's disable (step 3) or of the closing call shows the helper's world gone.
  bool record_media = true;
  std::shared_ptr<void> previous_handler;  // the handler installed for the previous call
  std::optional<std::string> step3_answer;
  std::optional<std::uint8_t> failed;  // the failure code
  bool finished = false;
  bool closing = false;
};

class SemanticCdpExchange;

// The parts of the exchange its owner decides, and where its ends are told.
class SemanticCdpOwner {
 public:
  virtual ~SemanticCdpOwner() = default;
  // The request of step 2, built from the exchange's state once the runtime is enabled.
  virtual std::optional<AgentCdpRequest> semantic_cdp_step(SemanticCdpExchange& exchange) = 0;
  virtual bool install_record_media(SemanticCdpExchange& exchange) = 0;
  // The request of step 4 (the runtimes' install).
  virtual std::optional<AgentCdpRequest> install_request(SemanticCdpExchange& exchange) = 0;
  // The request of step 5: the element picker's script with the stored step-3 answer.
  virtual std::optional<AgentCdpRequest> element_picker_request(SemanticCdpExchange& exchange,
                                                                const std::string& step3_answer) = 0;
  // The page reader's answer (step 6).
  virtual void page_reader_answer(SemanticCdpExchange& exchange, std::string answer) = 0;
  virtual void exchange_failed(std::uint8_t code) = 0;
  virtual void exchange_finished() = 0;
};

class SemanticCdpExchange {
 public:
  SemanticCdpExchange(std::shared_ptr<platform::webview2::WebView> view, std::shared_ptr<SemanticCdpOwner> owner);
  BorrowCell<SemanticCdpExchangeState>& cell() { return cell_; }
  platform::webview2::WebView& view() { return *view_; }
  SemanticCdpOwner& owner() { return *owner_; }

 private:
  BorrowCell<SemanticCdpExchangeState> cell_;
  std::shared_ptr<platform::webview2::WebView> view_;
  std::shared_ptr<SemanticCdpOwner> owner_;
};

// The owner's wake task: posted to the engine host (class 0, no key) with its two values after every reply.
struct SemanticCdpWake {
  void (*wake)(EngineHost& host, std::uint64_t first, std::uint64_t second) = nullptr;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// Records the step as pending and sends its request, completing into `on_semantic_cdp_reply` (which holds the
// exchange weakly); false, with nothing pending, when the exchange is borrowed or the call could not be issued.
bool send_semantic_cdp_step(const std::shared_ptr<SemanticCdpExchange>& exchange, std::uint64_t request,
                            std::uint8_t step, AgentCdpRequest call, SemanticCdpWake wake);
// Starts the chain of run `request` with "Page.getFrameTree".
bool start_semantic_cdp_exchange(const std::shared_ptr<SemanticCdpExchange>& exchange, std::uint64_t request,
                                 SemanticCdpWake wake);
void on_semantic_cdp_reply(const std::weak_ptr<SemanticCdpExchange>& exchange, std::uint8_t step, std::uint64_t request,
                           SemanticCdpWake wake, std::optional<std::string> answer);
// Fails the exchange with `code` and tells the owner once.
void fail_semantic_cdp_exchange(SemanticCdpExchange& exchange, std::uint8_t code);
// Ends an exchange whose chain stopped: a failed or finished exchange is closed (the closing call is sent once), a
// running one is finished first.
void settle_semantic_cdp_exchange(const std::shared_ptr<SemanticCdpExchange>& exchange, SemanticCdpWake wake);

}  // namespace nomvel::engine
