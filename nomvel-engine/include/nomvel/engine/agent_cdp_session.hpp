#pragma once
// The DevTools session of an agent view: a chain of protocol calls on the view's caller session that finds the main
// frame, opens an isolated world, installs and drives the page's semantic runtime there, and then relays the input
// actions the runtime proposes. Every call of the chain completes into `on_agent_cdp_reply`, which reads an answer
// only when it belongs to the step that is pending; anything else goes to the owner untouched, so a late answer can
// never advance a newer step. The relay accepts a small fixed set of mouse, key and text events, each checked member
// by member before it is dispatched; a refusal fails the action locally and sends nothing. UI thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/cdp_relay.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// The pending step of a session with no call outstanding.
inline constexpr std::uint8_t kAgentCdpIdle = 10;

// ---- The session ---------------------------------------------------------------------------------------------------

enum class AgentCdpState : std::uint8_t { Running = 1, Failed = 3, Finished = 4 };

enum class AgentCdpOutcomeKind : std::uint8_t {
  SessionFailed,  // the set-up chain or the closing failed; the session is over
  ActionFailed,   // the relayed action failed or was refused; nothing more is asked for the attempt
  ActionVerdict,  // the runtime ended the action with a verdict (mapped by the owner)
};
struct AgentCdpOutcome {
  AgentCdpOutcomeKind kind = AgentCdpOutcomeKind::SessionFailed;
  std::uint64_t attempt = 0;
  std::uint8_t verdict = 0;
  friend bool operator==(const AgentCdpOutcome&, const AgentCdpOutcome&) = default;
};

struct AgentCdpSessionState {
  std::uint8_t pending_step = kAgentCdpIdle;
  std::uint64_t pending_request = 0;
  std::uint64_t active_request = 0;
  AgentCdpState state = AgentCdpState::Running;
  bool started = false;
  bool finishing = false;
  bool owner_told = false;
  bool closed = false;
  std::string world_name;
  std::string frame_id;
  std::int64_t context_id = 0;
  // The relay of one action.
  bool relaying = false;
  std::uint64_t attempt = 0;
  std::uint32_t action_index = 0;
  bool abort = false;
  std::uint8_t verdict_state = 0;  // the verdict mapping's own state
};

class AgentCdpSession;

// What the session's owner, the agent context, supplies: where unread answers and outcomes go, and the parts of the
// exchange it decides (the runtime's install and start calls, the record-media helper, the verdict mapping).
class AgentCdpOwner {
 public:
  virtual ~AgentCdpOwner() = default;
  // An answer the session did not read: stale, for another step, or arriving while the session was borrowed.
  virtual void notify_unread(platform::webview2::Hr error, const std::optional<std::string>& answer) = 0;
  virtual void deliver_outcome(const AgentCdpOutcome& outcome) = 0;
  // The request of step 4 (install the runtime) or 5 (start it); none fails the session.
  virtual std::optional<AgentCdpRequest> runtime_request(AgentCdpSession& session, std::uint8_t step) = 0;
  // The answer of step 5.
  virtual void runtime_answer(AgentCdpSession& session, std::string answer) = 0;
  // Installs the record-media helper in the isolated world; false fails the session.
  virtual bool install_record_media(AgentCdpSession& session) = 0;
  // Maps a relay verdict value (at most kMaxRelayVerdictBytes) to the action's verdict.
  virtual std::uint8_t action_verdict_from_relay(std::uint8_t& verdict_state, std::string_view value) = 0;
};

class AgentCdpSession {
 public:
  AgentCdpSession(std::shared_ptr<platform::webview2::WebView> view, std::shared_ptr<AgentCdpOwner> owner,
                  std::string world_name);
  BorrowCell<AgentCdpSessionState>& cell() { return cell_; }
  platform::webview2::WebView& view() { return *view_; }
  AgentCdpOwner& owner() { return *owner_; }

 private:
  BorrowCell<AgentCdpSessionState> cell_;
  std::shared_ptr<platform::webview2::WebView> view_;
  std::shared_ptr<AgentCdpOwner> owner_;
};

// Records the step and request id as pending and sends the request's method with `on_agent_cdp_reply` as its
// completion; false (and nothing pending) when the session is borrowed or the call could not be issued.
bool send_agent_cdp_step(const std::shared_ptr<AgentCdpSession>& session, std::uint64_t request, std::uint8_t step,
                         AgentCdpRequest call);
// Completion of every call of the session; `answer` is none when the call failed.
void on_agent_cdp_reply(const std::shared_ptr<AgentCdpSession>& session, std::uint64_t request, std::uint8_t step,
                        platform::webview2::Hr error, std::optional<std::string> answer);

// Starts the set-up chain of the run `request` with "Page.getFrameTree".
bool start_agent_cdp_session(const std::shared_ptr<AgentCdpSession>& session, std::uint64_t request);
// Begins relaying one action of the attempt the owner chose: asks the runtime for its first event.
bool start_agent_cdp_relay(const std::shared_ptr<AgentCdpSession>& session, std::uint64_t attempt, bool abort);
// Asks the runtime for the next event of the attempt (step 8).
bool ask_next_cdp_action(const std::shared_ptr<AgentCdpSession>& session);
// Ends the session: "Runtime.disable" is sent once (step 6).
void finish_agent_cdp_session(const std::shared_ptr<AgentCdpSession>& session);
// Marks the session failed, drops its pending work, reports the failure once and finishes it.
void fail_agent_cdp_session(const std::shared_ptr<AgentCdpSession>& session);

}  // namespace nomvel::engine
