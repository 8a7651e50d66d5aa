#pragma once
// The Connection helper's side of a Work: the tools its model is offered (the enabled MCP servers' tools as last
// listed), and the gate every call of one passes: routed by name, refused where this program offers nothing, checked
// against the connection's current settings, put before the person twice (the service, then the concrete call),
// sent under a deadline and answered as data. Every outcome is a tool result; nothing is retried and nothing logged.

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_connections/mcp_helpers.hpp"
#include "nomvel/app/work_connections/sessions.hpp"
#include "nomvel/app/work_lead/tool_result.hpp"
#include "nomvel/app/work_lead/tools.hpp"
#include "nomvel/core/work/runtime_records.hpp"

namespace nomvel::app::work_connections {

inline constexpr std::size_t kMaxConnectionToolDefinitions = 96;
inline constexpr std::chrono::seconds kMcpCallLimit{90};
inline constexpr std::size_t kMaxPreviewEntries = 8;
inline constexpr std::size_t kMaxPreviewNameChars = 40;
inline constexpr std::size_t kMaxPreviewValueBytes = 300;
inline constexpr std::string_view kCallCutNote = "\n(cut at 16 KB)";

// What the helper's prompt carries, word for word.
extern const std::string_view kConnectionHelperInstructions;

// What a call needs of its run.
struct ConnectionRunFacts {
  bool private_run = false;
  std::string profile;  // the profile identifier's text
};

enum class PersonChoiceKind : std::uint8_t { Chosen, NoAnswer, Stopped };
struct PersonChoice {
  PersonChoiceKind kind = PersonChoiceKind::NoAnswer;
  std::string text;
};
enum class CallApproval : std::uint8_t { Approved, Declined, Stopped };

struct ConnectionArgumentPreview {
  std::string name;
  std::string value;
  friend bool operator==(const ConnectionArgumentPreview&, const ConnectionArgumentPreview&) = default;
};
// What the person is asked to approve.
struct ConnectionApprovalRequest {
  std::string site;
  std::string question;
  std::string action;
  std::vector<ConnectionArgumentPreview> preview;
  std::string arguments;
  McpToolEffect effect = McpToolEffect::Other;
  // Fixed for connection calls.
  std::vector<std::string> pages;
  std::uint8_t first_kind = 0;
  std::uint8_t second_kind = 3;
  friend bool operator==(const ConnectionApprovalRequest&, const ConnectionApprovalRequest&) = default;
};

// What the lead lends one call, in its table order: the run's stop check, its record of the call, the person's
// decision on it and the questions asked of the person. Lives as long as the call.
class ConnectionHelperHost {
 public:
  virtual ~ConnectionHelperHost() = default;
  // True while the run may go on; false once it was stopped.
  virtual asio::awaitable<bool> check_run_may_continue() = 0;
  // The step's settle code: 9 when the store took it, else the store's refusal.
  virtual asio::awaitable<std::uint8_t> record_connection_call(core::work::runtime::WorkConnectionCallV1 receipt,
                                                               bool succeeded, std::optional<std::string> text) = 0;
  virtual asio::awaitable<CallApproval> run_confirm_decision(ConnectionApprovalRequest request) = 0;
  virtual asio::awaitable<PersonChoice> ask_for_connection(std::string question, std::vector<std::string> options) = 0;
};

// Control characters other than tab and line feed (and U+007F to U+009F) made spaces, then at most `limit` bytes
// ending on a character boundary.
std::string truncate_at_char_boundary(std::string_view text, std::size_t limit);
// At most 8 scalar members in the object's order, names cut to 40 characters, values to 300 bytes.
std::vector<ConnectionArgumentPreview> connection_argument_preview(const nlohmann::json& arguments);

// The helper's one state, shared by every run: the session cache and the provider of its tools.
class ConnectionHelperState {
 public:
  explicit ConnectionHelperState(McpSessionServices services)
      : sessions_(std::make_shared<McpSessionCache>(std::move(services))) {}

  // The tools a part of `surface` is offered; `target` is the service the part was started for.
  std::vector<work_lead::ToolSpec> tools(work_lead::ToolCallerKind surface, const ConnectionRunFacts& run,
                                         std::optional<std::string_view> target);
  // One call through the gate.
  asio::awaitable<work_lead::ToolCallResult> call(agentic::provider_transport::LeadToolCall call,
                                                  ConnectionRunFacts run, std::shared_ptr<ConnectionHelperHost> host);

  McpSessionCache& sessions() { return *sessions_; }

 private:
  std::shared_ptr<McpSessionCache> sessions_;
};

asio::awaitable<work_lead::ToolCallResult> gate_connection_tool_call(ConnectionHelperState& state,
                                                                     agentic::provider_transport::LeadToolCall call,
                                                                     ConnectionRunFacts run,
                                                                     std::shared_ptr<ConnectionHelperHost> host);

// The process's services for the helper, set once at start-up; the state is made on first use after.
void install_connection_helper(McpSessionServices services);
// Null before `install_connection_helper`.
std::shared_ptr<ConnectionHelperState> connection_helper_state();

}  // namespace nomvel::app::work_connections
