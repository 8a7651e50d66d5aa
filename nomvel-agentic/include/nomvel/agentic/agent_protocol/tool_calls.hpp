#pragma once
// One browser tool call of a page model, turned into a typed call the controller can run or into a refusal. The
// decoding is strict and only syntactic with respect to the page: sizes, the JSON structure, the tool's argument
// form, canonical refs, text limits and what an action may combine; whether a ref still names a node is the
// controller's check, later. A refused call is answered with one sentence that says what to correct.
//
// The schema offered to the model never decides: a call that decodes is accepted even where it goes beyond its
// schema (a snapshot scope of kind text_search), and the schema is read only to word the refusal of one that does
// not. Decoding keeps no state; a refused call leaves nothing behind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_protocol/browser_tool.hpp"
#include "nomvel/agentic/agent_protocol/form_plans.hpp"
#include "nomvel/agentic/agent_protocol/tool_arguments.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {
class AgentTurnContext;
}  // namespace nomvel::agentic::provider_transport

namespace nomvel::agentic::agent_protocol {

// --- limits -------------------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxToolArgumentBytes = 32'768;
inline constexpr std::size_t kMaxArgumentNesting = 16;
inline constexpr std::size_t kMaxNavigateUrlBytes = 8'192;
inline constexpr std::uint32_t kMaxSurroundingWindowBytes = 8'192;
inline constexpr std::uint32_t kMaxSettleMillis = 30'000;
inline constexpr std::uint32_t kMaxMutationQuietMillis = 1'000;
inline constexpr std::uint32_t kMaxWaitTimeoutMillis = 30'000;
inline constexpr std::size_t kMaxBatchActions = 8;
inline constexpr std::uint64_t kMaxBatchSettleMillis = 60'000;
inline constexpr std::uint64_t kMaxBatchFillBytes = 16'384;
inline constexpr std::size_t kMaxCallIdBytes = 128;

// --- refusals -----------------------------------------------------------------------------------------------------

// The code byte of a refused call. Codes 0 and 1 are the one form-field refusal, the byte telling whether a field
// number follows; 12 is never given.
inline constexpr std::uint8_t kRefusedFormWhole = 0;
inline constexpr std::uint8_t kRefusedFormField = 1;
inline constexpr std::uint8_t kRefusedCallId = 2;
inline constexpr std::uint8_t kRefusedUnknownTool = 3;
inline constexpr std::uint8_t kRefusedTooLong = 4;
inline constexpr std::uint8_t kRefusedShape = 5;
inline constexpr std::uint8_t kRefusedReference = 6;
inline constexpr std::uint8_t kRefusedUrl = 7;
inline constexpr std::uint8_t kRefusedSemanticQuery = 8;
inline constexpr std::uint8_t kRefusedScope = 9;
inline constexpr std::uint8_t kRefusedAction = 10;
inline constexpr std::uint8_t kRefusedBatch = 11;
inline constexpr std::uint8_t kRefusedWait = 13;
inline constexpr std::uint8_t kRefusedSchemaId = 14;

struct CallRefusal {
  std::uint8_t code = kRefusedShape;
  std::optional<FormFieldRefusal> form{};  // codes 0 and 1 only
  friend bool operator==(const CallRefusal&, const CallRefusal&) = default;
};
CallRefusal form_call_refusal(const FormFieldRefusal& refusal);
inline bool is_form_field_refusal(const CallRefusal& refusal) { return refusal.form.has_value(); }
// The reason a refusal code gives when nothing more particular names the fault: the form-field refusal as "form
// field Some(n): Kind" or "form field None: Kind", one fixed text per other code, "the call is malformed" for a bad
// call id or an unknown tool.
std::string fixed_refusal_reason(const CallRefusal& refusal);

// --- typed calls --------------------------------------------------------------------------------------------------

// A look's scope with its refs as numbers (1..512). Only the members of its kind are set.
struct TypedScope {
  observation::ScopeKind kind = observation::ScopeKind::Initial;
  std::uint16_t target = 0;        // every kind but Initial
  std::uint16_t before_bytes = 0;  // SurroundingText
  std::uint16_t after_bytes = 0;
  std::string query{};  // TextSearch
  friend bool operator==(const TypedScope&, const TypedScope&) = default;
};

enum class ActionKind : std::uint8_t { Click, Fill, Select, Press, Scroll };

// One action of an act call. Only the payload of its kind is set.
struct TypedAction {
  ActionKind kind = ActionKind::Click;
  std::uint16_t target = 0;
  std::string value;         // Fill
  std::uint16_t option = 0;  // Select
  wires::PressedKey key = wires::PressedKey::Enter;
  wires::ScrollDirection direction = wires::ScrollDirection::Down;
  wires::ScrollAmount amount = wires::ScrollAmount::Page;
  wires::ActionEffect effect = wires::ActionEffect::Read;
  wires::WaitWire wait{};  // of the action's own target; a mutation_quiet wait of 1..1,000 ms
  wires::VerificationWire verification{};
  std::uint32_t settle_millis = 0;  // 1..30,000
  friend bool operator==(const TypedAction&, const TypedAction&) = default;
};

struct ActionBatch {
  std::vector<TypedAction> actions;  // 1..8
  std::uint64_t fill_bytes = 0;      // at most 16,384
  std::uint64_t settle_millis = 0;   // at most 60,000
  wires::ActionEffect effect = wires::ActionEffect::Read;
  friend bool operator==(const ActionBatch&, const ActionBatch&) = default;
};

// The wait tool's condition: the node states and scroll changes name their node by number.
struct NodeStateCondition {
  std::uint16_t target = 0;
  wires::TargetState state = wires::TargetState::Checked;
  bool present = false;
  friend bool operator==(const NodeStateCondition&, const NodeStateCondition&) = default;
};
struct NodeScrollChangedCondition {
  std::uint16_t target = 0;
  friend bool operator==(const NodeScrollChangedCondition&, const NodeScrollChangedCondition&) = default;
};
using TypedWaitCondition =
    std::variant<wires::ImmediateCondition, wires::NavigationCommittedCondition, wires::DocumentReadyCondition,
                 NodeStateCondition, wires::UrlChangedCondition, wires::TitleChangedCondition, wires::DialogCondition,
                 wires::SemanticChangeCondition, wires::MutationQuietCondition, NodeScrollChangedCondition>;

struct NavigateCall {
  std::string url_text;  // the normalized absolute URL
  url::Url url;
  friend bool operator==(const NavigateCall&, const NavigateCall&) = default;
};
struct BackCall {
  friend bool operator==(const BackCall&, const BackCall&) = default;
};
struct ForwardCall {
  friend bool operator==(const ForwardCall&, const ForwardCall&) = default;
};
struct ReloadCall {
  friend bool operator==(const ReloadCall&, const ReloadCall&) = default;
};
struct SnapshotCall {
  TypedScope scope;
  friend bool operator==(const SnapshotCall&, const SnapshotCall&) = default;
};
struct LocateCall {
  std::string query;
  TypedScope scope;
  friend bool operator==(const LocateCall&, const LocateCall&) = default;
};
struct ActCall {
  ActionBatch batch;
  friend bool operator==(const ActCall&, const ActCall&) = default;
};
struct FillFormCall {
  FormPlan plan;
  friend bool operator==(const FillFormCall&, const FillFormCall&) = default;
};
struct WaitCall {
  TypedWaitCondition condition;
  std::uint32_t timeout_millis = 0;  // 1..30,000
  friend bool operator==(const WaitCall&, const WaitCall&) = default;
};
struct ReadCall {
  TypedScope scope;
  friend bool operator==(const ReadCall&, const ReadCall&) = default;
};
struct ExtractCall {
  TypedScope scope;
  std::uint64_t schema_id = 0;  // never 0
  friend bool operator==(const ExtractCall&, const ExtractCall&) = default;
};
struct ScreenshotCall {
  friend bool operator==(const ScreenshotCall&, const ScreenshotCall&) = default;
};
struct ShowForHumanCall {
  HumanReason reason = HumanReason::SignIn;
  friend bool operator==(const ShowForHumanCall&, const ShowForHumanCall&) = default;
};
struct ResumeAfterHumanCall {
  friend bool operator==(const ResumeAfterHumanCall&, const ResumeAfterHumanCall&) = default;
};

// One alternative per tool, in the order of the tool table: the alternative's index is the tool's.
using TypedToolCall =
    std::variant<NavigateCall, BackCall, ForwardCall, ReloadCall, SnapshotCall, LocateCall, ActCall, FillFormCall,
                 WaitCall, ReadCall, ExtractCall, ScreenshotCall, ShowForHumanCall, ResumeAfterHumanCall>;
static_assert(std::variant_size_v<TypedToolCall> == kBrowserToolCount);
inline BrowserTool typed_call_tool(const TypedToolCall& call) { return static_cast<BrowserTool>(call.index()); }

// --- what the decoding asks of the page model ---------------------------------------------------------------------

// Whether a locate call's query prepares into a usable semantic query: bounded plain text, no key material, words
// left after normalization.
using SemanticQueryCheck = std::function<bool(std::string_view)>;
// Whether a text_search scope's query may be searched for: 1..256 bytes of visible text without key material.
using TextSearchQueryCheck = std::function<bool(std::string_view)>;

struct CallChecks {
  ModelSafeTextCheck model_safe_text;      // fill values
  ActionNodeCheck action_admitted;         // kind, effect, wait, verification and settle time of each action
  SemanticQueryCheck semantic_query;       // locate
  TextSearchQueryCheck text_search_query;  // text_search scopes
};

// --- decoding -----------------------------------------------------------------------------------------------------

// 1 to 128 bytes of ASCII letters, digits, "_" and "-": the rule of call ids, and of the item and response ids of a
// streamed answer.
bool check_call_id(std::string_view id);

// The tool's index by an exact byte comparison of its wire name; 14 for a name no tool has.
std::uint8_t tool_index_for_name(std::string_view name);

// Whether the text is balanced outside its strings, at most 16 levels deep, with every string closed. An empty text
// passes; the JSON itself is not read.
bool scan_argument_structure(std::string_view arguments);

std::expected<TypedToolCall, CallRefusal> decode_tool_call(std::string_view tool_name, std::string_view arguments,
                                                           const CallChecks& checks);

// None when the call decodes or names no tool; otherwise the sentence sent back to the model as the call's result:
// "invalid_tool_call: nothing ran. The {tool} call was refused: {reason}. Call one tool again with corrected
// arguments that match its schema exactly." The schema, when given, is the tool's parameter schema.
std::optional<std::string> explain_refused_call(std::string_view tool_name, std::string_view arguments,
                                                const nlohmann::json* schema, const CallChecks& checks);

// --- proposed calls -----------------------------------------------------------------------------------------------

// What the stream reader keeps beside a call; what it holds is the reader's.
class ProposedCallExtra {
 public:
  virtual ~ProposedCallExtra() = default;
};

// A call kept although refused: the model is answered with the sentence instead of the turn failing.
struct KeptRefusal {
  CallRefusal refusal;
  std::string sentence;
};

struct ProposedCall {
  std::shared_ptr<const provider_transport::AgentTurnContext> turn_context{};
  std::string call_id{};
  std::string item_id{};
  std::string tool_name{};
  std::string arguments{};
  std::unique_ptr<TypedToolCall> call{};  // none exactly when `refused` is set
  std::shared_ptr<const ProposedCallExtra> extra{};
  std::optional<KeptRefusal> refused{};
  std::uint8_t tool_index = 0;
};

// Both ids must be 1..128 bytes of ASCII letters, digits, "_" and "-" (else code 2); then the call is decoded and a
// refusal returned as it is.
std::expected<ProposedCall, CallRefusal> build_proposed_call(
    std::shared_ptr<const provider_transport::AgentTurnContext> turn_context, std::string_view call_id,
    std::string_view item_id, std::string_view tool_name, std::string arguments,
    std::shared_ptr<const ProposedCallExtra> extra, const CallChecks& checks);

// As `build_proposed_call`, but an act or fill_form call refused for its shape (5), a ref (6), an action (10), its
// batch (11), a wait (13) or a form field, whose text still scans, is kept with its refusal and sentence: the model
// gets the sentence as the call's result and the turn goes on.
std::expected<ProposedCall, CallRefusal> adopt_streamed_call(
    std::shared_ptr<const provider_transport::AgentTurnContext> turn_context, std::string_view call_id,
    std::string_view item_id, std::string_view tool_name, std::string arguments,
    std::shared_ptr<const ProposedCallExtra> extra, const CallChecks& checks);

}  // namespace nomvel::agentic::agent_protocol
