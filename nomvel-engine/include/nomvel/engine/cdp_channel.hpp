#pragma once
// The DevTools-protocol channel of an agent context: the fixed table of methods it sends, the builders of their
// parameters (each within its own limit), the bounded answer and its readers, and the preparation that finds the
// page's main frame, makes a private world there, learns that world's unique context id from the creation event and
// installs the page runtime and the page-assist script into it before the first semantic call. Every request goes on
// the view's caller session, so the channel's "Runtime.enable"/"Runtime.disable" never touch the layer's own
// bindings. One request is outstanding at a time; an answer counts only for the step, serial and generation it was
// sent for. Refusals are values: a request that cannot be built is none, an answer that fails its reader ends the
// operation. UI thread only.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform {
class UiLoop;
}  // namespace nomvel::platform

namespace nomvel::platform::webview2 {
class WebView;
class DevToolsProtocolEventReceiver;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// ---- The method table and the request ------------------------------------------------------------------------------

// The answer limit of most requests, in UTF-16 units.
inline constexpr std::size_t kAgentCdpAnswerLimit = 524'288;

// Codes 0 to 4 serve the preparation and the semantic calls, 5 to 7 the input steps of engine-input actions.
enum class AgentCdpMethod : std::uint8_t {
  GetFrameTree = 0,
  RuntimeEnable = 1,
  CreateIsolatedWorld = 2,
  RuntimeDisable = 3,
  CallFunctionOn = 4,
  DispatchMouseEvent = 5,
  DispatchKeyEvent = 6,
  InsertText = 7,
};
inline constexpr std::size_t kAgentCdpMethodCount = 8;
std::string_view agent_cdp_method_name(AgentCdpMethod method);

// One request, ready to send: its parameters (a compact JSON object) and the largest answer it accepts.
struct AgentCdpRequest {
  AgentCdpMethod method = AgentCdpMethod::GetFrameTree;
  std::string params = "{}";
  std::size_t answer_limit = kAgentCdpAnswerLimit;
};

// ---- Builders ------------------------------------------------------------------------------------------------------

inline constexpr std::size_t kIsolatedWorldParamLimit = 131'072;
inline constexpr std::size_t kInstallParamLimit = 262'144;
inline constexpr std::size_t kPageRuntimeCallParamLimit = 131'072;
inline constexpr std::size_t kPageAssistInstallParamLimit = 131'072;
inline constexpr std::size_t kRuntimeInvokeParamLimit = 8'192;
inline constexpr std::size_t kRuntimeInvokeAnswerLimit = 540'672;
inline constexpr std::size_t kMaxInvokeArgumentBytes = 2'048;

struct IsolatedWorldRecord;

// "{}" for any method.
AgentCdpRequest empty_cdp_request(AgentCdpMethod method);
// "Page.createIsolatedWorld" for the record's frame and name, never with universal access: the page runtime fetches
// other origins' media by its own roads, and a world with it could read any origin's answer with the profile's
// cookies.
std::optional<AgentCdpRequest> isolated_world_request(const IsolatedWorldRecord& record);
// The page runtime's install into the context: "function(){" + the bundle + its check, which answers "I1" or "F1".
std::optional<AgentCdpRequest> install_page_runtime(std::string_view unique_context_id);
// The page-assist script's install into the same context, of the same shape.
std::optional<AgentCdpRequest> page_assist_install_request(std::string_view unique_context_id);
// The shape both installs share: `declaration` called in the context without awaiting it; none for a context token
// that is not one, a declaration with a byte outside ASCII (the page would read it in another encoding than it was
// written in), or parameters over `param_limit` bytes.
std::optional<AgentCdpRequest> runtime_install_request(std::string_view unique_context_id,
                                                       const std::string& declaration, std::size_t param_limit);
// A call of `declaration` with `arguments_json` (a JSON array), its promise awaited.
std::optional<AgentCdpRequest> page_runtime_call(std::string_view unique_context_id, std::string_view declaration,
                                                 std::string_view arguments_json);
// The runtime's `invoke` with one encoded command of 1 to 2,048 ASCII bytes.
std::optional<AgentCdpRequest> runtime_invoke_request(std::string_view unique_context_id, std::string_view encoded);
// Whether the runtime takes the text as one command: 1 to 2,048 bytes, all ASCII.
bool runtime_command_text(std::string_view encoded);

// ---- The probes of a semantic-runtime state ------------------------------------------------------------------------

// Short questions a view's semantic-runtime state asks its page besides observations; it holds at most one.
struct HumanSurveyProbe {};
struct SemanticCommandProbe {
  std::string command;  // the encoded command, as `runtime_invoke_request` takes it
};
struct PixelPrivacyProbe {
  bool public_form = false;  // "P1:public", which adds the account-free flag, else "P1:privacy"
};
struct AwaitedCommandProbe {
  std::string command;  // its answer may be a promise, awaited in the page
};
using RuntimeStateProbe = std::variant<HumanSurveyProbe, SemanticCommandProbe, PixelPrivacyProbe, AwaitedCommandProbe>;

inline constexpr std::size_t kHumanSurveyParamLimit = 32'768;
inline constexpr std::size_t kHumanSurveyAnswerLimit = 256;
inline constexpr std::size_t kPixelPrivacyProbeParamLimit = 8'192;
inline constexpr std::size_t kPixelPrivacyProbeAnswerLimit = 1'024;
inline constexpr std::size_t kAwaitedCommandParamLimit = 8'192;
inline constexpr std::size_t kAwaitedCommandAnswerLimit = 102'400;

// The probe's "Runtime.callFunctionOn" in the state's world; none without a probe, without a unique context id, or
// with parameters over the probe's limit.
std::optional<AgentCdpRequest> build_probe_request(const std::optional<RuntimeStateProbe>& probe,
                                                   const std::optional<std::string>& unique_context_id);

// ---- Answers -------------------------------------------------------------------------------------------------------

// The text's length in UTF-16 units, counted no further than `limit` + 1 (each ill-formed UTF-8 sequence counts as
// the one unit of its replacement).
std::size_t count_utf16_units(std::string_view text, std::size_t limit);
// The text with every ill-formed sequence (an encoded surrogate among them) replaced by U+FFFD, into a buffer sized
// by a counting pass first.
std::string well_formed_utf8(std::string_view text);
// What a completion hands on: none for a failed call or a text over `limit` UTF-16 units, else the text made well
// formed (an empty one for a null result).
std::optional<std::string> take_cdp_answer(platform::webview2::Hr result, std::string_view text, std::size_t limit);

// Why a reader refused.
enum class CdpReadFailure : std::uint8_t { Malformed = 1, Event = 2, Limit = 3 };

// A non-empty text of at most `limit` bytes that parses as an object (no key repeated in any object) without "error"
// or "exceptionDetails".
std::expected<void, CdpReadFailure> check_cdp_answer(std::string_view text, std::size_t limit);
// An accepted "{}", the answer of "Runtime.enable", "Runtime.disable" and the input methods.
bool read_empty_answer(std::string_view text);
// A frame id or unique context id: 1 to 256 bytes, each printable ASCII above the space.
bool context_token(std::string_view text);
// "frameTree"."frame"."id" as a context token.
std::optional<std::string> read_frame_tree(std::string_view text);
// "executionContextId" as an integer above 0.
std::optional<std::int64_t> read_execution_context_id(std::string_view text);
// The string value of a "Runtime.callFunctionOn" answer: "result"."type" "string", no "subtype", a "value" of at most
// `value_limit` bytes.
std::optional<std::string> read_semantic_answer(std::string_view text, std::size_t value_limit);
// An accepted answer whose "result" is an object that is not an error (a script that ran).
bool read_evaluate_result(std::string_view text);
// The install check's "I1" (not "F1", not with a "subtype").
bool read_install_answer(std::string_view text);

// ---- The isolated world being made ---------------------------------------------------------------------------------

inline constexpr std::size_t kMaxContextTokenBytes = 256;
inline constexpr std::size_t kMaxWorldEvents = 512;
inline constexpr std::size_t kMaxWorldEventBytes = 524'288;
inline constexpr std::size_t kMaxOneWorldEventBytes = 32'768;

struct IsolatedWorldRecord {
  std::string expected_name;
  std::string expected_frame;
  std::optional<std::int64_t> answer_id;  // from the "Page.createIsolatedWorld" answer
  std::optional<std::string> unique_id;   // from the creation event, with its numeric id
  std::int64_t event_id = 0;
  std::uint16_t events = 0;
  std::uint64_t event_bytes = 0;
};

// Records the answer's id; a second id must equal the first.
bool read_execution_context_id(IsolatedWorldRecord& record, std::string_view text);
// One "Runtime.executionContextCreated" event: another world's is accepted and ignored; ours must be an isolated,
// non-default world with a positive id and a unique id that is a context token, and the same every time. Refusals:
// 3 over the event bounds, 2 a default or non-isolated world of our name, 1 anything else.
std::expected<void, CdpReadFailure> read_context_created(IsolatedWorldRecord& record, std::string_view event);

struct MatchedWorld {
  std::string unique_id;
  std::int64_t id = 0;
};
enum class WorldMatch : std::uint8_t { Pending, Matched, Mismatch };
struct TakenWorld {
  WorldMatch match = WorldMatch::Pending;
  MatchedWorld world;
};
// Both halves naming one id: the world (the record is then cleared); one half missing: pending; else a mismatch.
TakenWorld take_isolated_world(IsolatedWorldRecord& record);

// "nomvel-semantic-runtime-v1-" + the counter in 16 hex digits + "-" + the random value in 32; none when either is 0.
inline constexpr std::string_view kWorldNamePrefix = "nomvel-semantic-runtime-v1-";
inline constexpr std::size_t kMaxWorldNameBytes = 96;
std::optional<std::string> semantic_world_name(std::uint64_t counter, std::uint64_t random_high,
                                               std::uint64_t random_low);
// The next name: the process-wide counter raised, 128 random bits from the system.
std::optional<std::string> next_semantic_world_name();
// Raises `counter` by compare-and-swap and answers the new value; none once it holds the largest value, which it then
// keeps: a name is never made twice.
std::optional<std::uint64_t> raise_world_counter(std::atomic<std::uint64_t>& counter);

// ---- The channel ---------------------------------------------------------------------------------------------------

// What an outstanding request is for.
enum class PreparationStep : std::uint8_t {
  FrameTree = 0,
  RuntimeEnable = 1,
  IsolatedWorld = 2,
  RuntimeDisable = 3,
  PageRuntimeInstall = 4,
  PageAssistInstall = 5,
  SemanticCall = 6,
  CleanUp = 7,
};

enum class CdpFailure : std::uint8_t { NoAnswer = 1, Refused = 2 };

struct CdpChannelState {
  std::optional<PreparationStep> outstanding;
  std::uint64_t outstanding_serial = 0;
  std::uint64_t generation = 1;
  bool runtime_enabled = false;
  // Set by a failed or reset preparation while the domain is on: the clean-up "Runtime.disable" is owed.
  bool cleanup_owed = false;
  bool operation_pending = false;
  bool prepared = false;
  std::string world_name;
  std::string frame_id;
  IsolatedWorldRecord world;
  std::shared_ptr<platform::webview2::DevToolsProtocolEventReceiver> receiver;
  std::optional<std::int64_t> subscription;
  std::string unique_id;
  std::int64_t context_id = 0;
  std::uint64_t deadline_timer = 0;
};

class CdpChannel;

// The agent context's side: where the operation's end, the semantic answers and the wake-ups go.
class CdpChannelOwner {
 public:
  virtual ~CdpChannelOwner() = default;
  // The pending operation ended with a failure (the state is reset by then).
  virtual void operation_failed(CdpFailure failure) = 0;
  // Step 6's request: the pending operation's first semantic call, once the world is ready; none fails it.
  virtual std::optional<AgentCdpRequest> first_semantic_call(std::string_view unique_context_id) = 0;
  // The answer of a semantic call, for the page reader.
  virtual void semantic_answer(std::string answer) = 0;
  // Posted after every dispatch as the context's keyless wake task.
  virtual void wake() = 0;
};

class CdpChannel : public std::enable_shared_from_this<CdpChannel> {
 public:
  CdpChannel(std::shared_ptr<platform::webview2::WebView> view, std::shared_ptr<CdpChannelOwner> owner,
             platform::UiLoop& loop);
  BorrowCell<CdpChannelState>& cell() { return cell_; }
  platform::webview2::WebView& view() { return *view_; }
  CdpChannelOwner& owner() { return *owner_; }
  platform::UiLoop& loop() { return loop_; }

 private:
  BorrowCell<CdpChannelState> cell_;
  std::shared_ptr<platform::webview2::WebView> view_;
  std::shared_ptr<CdpChannelOwner> owner_;
  platform::UiLoop& loop_;
};

// Sends `request` as `step`: none, an outstanding request or a call that fails at once ends the pending operation
// with `Refused` and resets the state (false).
bool send_cdp_request(const std::shared_ptr<CdpChannel>& channel, PreparationStep step,
                      std::optional<AgentCdpRequest> request);
// The completion handler of a request: it takes the answer within `limit` UTF-16 units and dispatches it, once; a
// second invocation is ignored.
std::move_only_function<void(platform::webview2::Hr, std::string)> cdp_completion(std::weak_ptr<CdpChannel> channel,
                                                                                   PreparationStep step,
                                                                                   std::uint64_t serial,
                                                                                   std::size_t limit);
// The completion of a request: the bounded answer, or none.
void dispatch_cdp_answer(const std::weak_ptr<CdpChannel>& channel, PreparationStep step, std::uint64_t serial,
                         std::optional<std::string> answer);
// Starts a preparation with a fresh world name: the operation is pending until step 6's answer or `deadline`.
bool start_cdp_preparation(const std::shared_ptr<CdpChannel>& channel, std::chrono::milliseconds deadline);
// Ends the pending operation with `failure`: the generation is raised, the world's name, record and unique id are
// cleared and the event subscription is dropped; the clean-up is owed while the domain is on.
void reset_cdp_channel(const std::shared_ptr<CdpChannel>& channel, CdpFailure failure);

}  // namespace nomvel::engine
