#pragma once
// Two closures that carry an agent view's answers back to its agent context on the UI thread: the completion of the
// context's own cookie read, which continues the context's step with the number of cookies or fails the waiting
// request, and the page's answer to the hand-over question, a number from 0 to 24 that is handed to the context's
// hand-over step once and only while the operation still has time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::engine {

// ---- The agent context's cookie read ----------------------------------------------------------------------------------

// A cookie list longer than this is not trusted: the read fails as for a failed call.
inline constexpr std::size_t kAgentCookieReadLimit = 8'192;

// The request waiting for the read; its callback hears a failure when the read cannot continue the step.
struct AgentCookieReadRequest {
  std::uint64_t id = 0;
  std::move_only_function<void(bool)> callback;
};

// The agent context's side of the read.
class AgentCookieReadContext {
 public:
  virtual ~AgentCookieReadContext() = default;
  virtual void clear_cookie_read_in_flight() = 0;
  virtual std::optional<AgentCookieReadRequest> take_cookie_read_request() = 0;
  virtual bool port_open() = 0;
  // The context's deadline step with the request and the number of cookies read: it continues before the deadline
  // and ends the step after it.
  virtual void agent_context_deadline_step(AgentCookieReadRequest request, std::size_t cookies) = 0;
  virtual void drain_agent_context_items() = 0;
};

// The GetCookies completion on the agent context's own cookie manager.
void agent_cookie_read_completed(AgentCookieReadContext& context, platform::webview2::Hr hr,
                                 std::vector<platform::webview2::Cookie> cookies);

// ---- The hand-over answer -----------------------------------------------------------------------------------------------

inline constexpr std::uint8_t kAgentHandOverMax = 24;

// The agent context's hand-over step.
class AgentHandOverStep {
 public:
  virtual ~AgentHandOverStep() = default;
  virtual bool operation_within_time() = 0;
  virtual void hand_over(std::uint8_t value) = 0;
};

// One page answer for the hand-over step: read at most once, whatever calls it.
class AgentHandOverAnswer {
 public:
  explicit AgentHandOverAnswer(AgentHandOverStep& step) : step_(step) {}
  // The answer must be the canonical decimal text of a number from 0 to 24; anything else is dropped.
  void answered(std::string_view answer);

 private:
  AgentHandOverStep& step_;
  bool read_ = false;
};

}  // namespace nomvel::engine
