/*
 * Turns a tool name and its argument text into a typed call, or into a refusal whose code says
 * which rule failed. decode_tool_call tests length, structure and name, then reads the tool's wire
 * form and converts it with the caller's CallChecks. Conversion stops at the first failure and
 * keeps only a code, so the explaining functions go through the same arguments again to find
 * wording a model can act on. build_proposed_call and adopt_streamed_call wrap the result for a
 * turn and differ in whether a mendable refusal is kept with its sentence.
 */
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"

#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/call_validation.hpp"
#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/observation/semantic_locate.hpp"
#include "nomvel/core/json_structure.hpp"
#include "nomvel/core/navigation.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using Json = nlohmann::json;
using ScopeKind = observation::ScopeKind;

template <class T>
using Decoded = std::expected<T, CallRefusal>;

// Leaves the form part empty, so that fixed_refusal_reason picks its wording from the code alone.
// Form refusals go through form_call_refusal instead.
std::unexpected<CallRefusal> call_refused(std::uint8_t code) {
  return std::unexpected(CallRefusal{code, std::nullopt});
}

// Accepts only the canonical spelling of a ref and gives every failure the same code, which
// callers hand on unchanged.
Decoded<std::uint16_t> call_ref(std::string_view text) {
  const auto ref = observation::parse_canonical_ref(text);
  if (!ref) return call_refused(kRefusedReference);
  return *ref;
}

// --- scopes and waits ---------------------------------------------------------------------------------------------

template <class Scope>
constexpr ScopeKind call_scope_kind() {
  // call_scope deals with InitialScope before it asks for a kind, so the last return serves only
  // as a fallback. A new scope type needs its own line here, or it would be taken for Initial
  // without any compile error.
  if constexpr (std::is_same_v<Scope, wires::RegionScope>) return ScopeKind::Region;
  if constexpr (std::is_same_v<Scope, wires::SubtreeScope>) return ScopeKind::Subtree;
  if constexpr (std::is_same_v<Scope, wires::TableScope>) return ScopeKind::Table;
  if constexpr (std::is_same_v<Scope, wires::FrameScope>) return ScopeKind::Frame;
  if constexpr (std::is_same_v<Scope, wires::SurroundingTextScope>) return ScopeKind::SurroundingText;
  if constexpr (std::is_same_v<Scope, wires::TextSearchScope>) return ScopeKind::TextSearch;
  return ScopeKind::Initial;
}

Decoded<TypedScope> call_scope(const std::optional<wires::ScopeWire>& wire, const CallChecks& checks) {
  // A missing scope and an explicit initial one both give the default TypedScope, so later code
  // need not tell them apart.
  if (!wire) return TypedScope{};
  return std::visit(
      [&]<class Scope>(const Scope& scope) -> Decoded<TypedScope> {
        if constexpr (std::is_same_v<Scope, wires::InitialScope>) {
          return TypedScope{};
        } else {
          // The target is read before the kind's own limits are tested, so a scope with a bad ref
          // and a bad window is refused as kRefusedReference.
          const auto target = call_ref(scope.target);
          if (!target) return std::unexpected(target.error());
          TypedScope typed{.kind = call_scope_kind<Scope>(), .target = *target};
          if constexpr (std::is_same_v<Scope, wires::SurroundingTextScope>) {
            // Only the sum is bounded. Either side may be 0 as long as the other is not: 0 and 1
            // pass the lower bound, 0 and 0 do not.
            const std::uint32_t window = std::uint32_t{scope.before_bytes} + scope.after_bytes;
            if (window < 1 || window > kMaxSurroundingWindowBytes) return call_refused(kRefusedScope);
            typed.before_bytes = scope.before_bytes;
            typed.after_bytes = scope.after_bytes;
          }
          if constexpr (std::is_same_v<Scope, wires::TextSearchScope>) {
            if (!checks.text_search_query(scope.query)) return call_refused(kRefusedScope);
            typed.query = scope.query;
          }
          return typed;
        }
      },
      *wire);
}

// Shared by the standalone wait and the wait inside an action, so that both keep the same
// interval. Zero is refused.
bool quiet_millis_fit(std::uint32_t millis) { return millis >= 1 && millis <= kMaxMutationQuietMillis; }

Decoded<TypedWaitCondition> call_wait_condition(const wires::StandaloneWaitWire& wire) {
  return std::visit(
      [&]<class Condition>(const Condition& condition) -> Decoded<TypedWaitCondition> {
        // The two conditions that name a node have their ref text replaced by a parsed one; the
        // others carry over as they are.
        if constexpr (std::is_same_v<Condition, wires::TargetNodeStateCondition>) {
          const auto target = call_ref(condition.target);
          if (!target) return std::unexpected(target.error());
          return NodeStateCondition{*target, condition.state, condition.present};
        } else if constexpr (std::is_same_v<Condition, wires::TargetScrollChangedCondition>) {
          const auto target = call_ref(condition.target);
          if (!target) return std::unexpected(target.error());
          return NodeScrollChangedCondition{*target};
        } else {
          if constexpr (std::is_same_v<Condition, wires::MutationQuietCondition>) {
            if (!quiet_millis_fit(condition.millis)) return call_refused(kRefusedWait);
          }
          // Names the alternative by its exact type, so the variant does not have to choose one by
          // conversion.
          return TypedWaitCondition{std::in_place_type<Condition>, condition};
        }
      },
      wire);
}

// --- actions ------------------------------------------------------------------------------------------------------

const wires::ActionCommonWire& action_common(const wires::ActionWire& wire) {
  // The lambda spells out its reference return type. Without it the common part would be returned
  // by value and this function would hand out a reference to a temporary. The result lives only as
  // long as wire does.
  return std::visit([](const auto& action) -> const wires::ActionCommonWire& { return action.common; }, wire);
}

// Converts one action. The order of the checks decides the code when several things are wrong:
// target, the kind's own values, quiet interval, settle time, and last the admission of the whole
// action. call_batch and act_detail both rely on it, the second to find the same failure again.
Decoded<TypedAction> call_action(const wires::ActionWire& wire, const CallChecks& checks) {
  TypedAction typed;
  const auto payload = std::visit(
      [&]<class Action>(const Action& action) -> Decoded<void> {
        const auto target = call_ref(action.target);
        if (!target) return std::unexpected(target.error());
        typed.target = *target;
        if constexpr (std::is_same_v<Action, wires::ClickWire>) {
          typed.kind = ActionKind::Click;
        } else if constexpr (std::is_same_v<Action, wires::FillWire>) {
          typed.kind = ActionKind::Fill;
          if (!checks.model_safe_text(action.value)) return call_refused(kRefusedAction);
          typed.value = action.value;
        } else if constexpr (std::is_same_v<Action, wires::SelectWire>) {
          typed.kind = ActionKind::Select;
          // The option is a ref of its own, and a bad one gives the same code as a bad target.
          const auto option = call_ref(action.option);
          if (!option) return std::unexpected(option.error());
          typed.option = *option;
        } else if constexpr (std::is_same_v<Action, wires::PressWire>) {
          typed.kind = ActionKind::Press;
          typed.key = action.key;
        } else {
          typed.kind = ActionKind::Scroll;
          typed.direction = action.direction;
          typed.amount = action.amount;
        }
        return {};
      },
      wire);
  if (!payload) return std::unexpected(payload.error());
  const wires::ActionCommonWire& common = action_common(wire);
  // The quiet interval is the only wait value tested by range here. It has its own code, which
  // lets act_detail tell it from the other action refusals.
  if (const auto* quiet = std::get_if<wires::MutationQuietCondition>(&common.wait);
      quiet && !quiet_millis_fit(quiet->millis)) {
    return call_refused(kRefusedWait);
  }
  if (common.settle_millis < 1 || common.settle_millis > kMaxSettleMillis) return call_refused(kRefusedAction);
  // Judges how the parts fit together, once their single values are in range. Its code is the same
  // as for a bad value or settle time, so action_shape_detail has to look at the JSON to tell them
  // apart.
  if (!checks.action_admitted(wire)) return call_refused(kRefusedAction);
  typed.effect = common.effect;
  typed.wait = common.wait;
  typed.verification = common.verification;
  typed.settle_millis = common.settle_millis;
  return typed;
}

Decoded<ActionBatch> call_batch(const ActWire& act, const CallChecks& checks) {
  ActionBatch batch;
  // Each action is converted before the batch itself is judged. A list that is too long and also
  // holds a bad action is thus refused for the action.
  for (const wires::ActionWire& wire : act.actions) {
    auto action = call_action(wire, checks);
    if (!action) return std::unexpected(action.error());
    batch.actions.push_back(std::move(*action));
  }
  // Must come before front() below, which needs at least one action.
  if (batch.actions.empty() || batch.actions.size() > kMaxBatchActions) return call_refused(kRefusedBatch);
  batch.effect = batch.actions.front().effect;
  for (const TypedAction& action : batch.actions) {
    if (action.effect != batch.effect) return call_refused(kRefusedBatch);
    batch.settle_millis += action.settle_millis;
    // Only a fill sets value in call_action, so the other kinds add 0 bytes to the sum.
    batch.fill_bytes += action.value.size();
  }
  // A consequential effect has to be the batch's only action, even if all the actions agree on the
  // effect.
  if (wires::is_consequential(batch.effect) && batch.actions.size() != 1) return call_refused(kRefusedBatch);
  // These limits apply to the sums, so actions that each pass their own limit can still be refused
  // together: two of 20000 ms count as 40000 ms.
  if (batch.settle_millis > kMaxBatchSettleMillis || batch.fill_bytes > kMaxBatchFillBytes) {
    return call_refused(kRefusedBatch);
  }
  return batch;
}

// --- navigation ---------------------------------------------------------------------------------------------------

std::optional<url::Url> call_web_url(std::string_view text) {
  // Parsing alone is not enough, since the scheme must be a web scheme too. The scheme test relies
  // on the parse having succeeded.
  auto url = observation::parse_web_url(text);
  if (!url || !core::is_web_scheme(url->scheme())) return std::nullopt;
  return url;
}

// A fragment that begins with "/" or "!" routes a single-page application and is kept; any other one only marks a
// place in the document, and the address is checked again without it.
Decoded<NavigateCall> call_navigation(std::string_view text) {
  // Measured on the text as given, before any parsing, so a fragment that would be dropped still
  // counts towards the limit.
  if (text.size() > kMaxNavigateUrlBytes) return call_refused(kRefusedUrl);
  auto url = call_web_url(text);
  if (!url) return call_refused(kRefusedUrl);
  // With #part or a bare # the fragment is dropped; #/inbox and #!inbox are kept whole. The empty
  // test comes first because front() needs a character.
  if (const auto fragment = url->fragment();
      fragment && (fragment->empty() || (fragment->front() != '/' && fragment->front() != '!'))) {
    // Holds its own copy of the text, since the next line replaces the url it was taken from.
    const std::string without(url->href_without_fragment());
    url = call_web_url(without);
    if (!url) return call_refused(kRefusedUrl);
  }
  // Copied out first, because the return moves url away.
  std::string href(url->href());
  return NavigateCall{std::move(href), std::move(*url)};
}

// --- the tools' forms ---------------------------------------------------------------------------------------------

// Calls `use` with the argument form of the tool (fill_form's plan reads its own form).
template <class Use>
decltype(auto) with_argument_form(BrowserTool tool, Use&& use) {
  // Hands over only the type of the form, wrapped in a type_identity, so no wire value has to
  // exist yet. The result type is deduced, so use must return the same type for every form. A tool
  // with no case of its own ends up with the empty form.
  switch (tool) {
    case BrowserTool::Navigate: return use(std::type_identity<NavigateWire>{});
    case BrowserTool::Snapshot:
    case BrowserTool::Read: return use(std::type_identity<ScopeArgumentsWire>{});
    case BrowserTool::Locate: return use(std::type_identity<LocateWire>{});
    case BrowserTool::Act: return use(std::type_identity<ActWire>{});
    case BrowserTool::FillForm: return use(std::type_identity<FillFormWire>{});
    case BrowserTool::Wait: return use(std::type_identity<WaitArgumentsWire>{});
    case BrowserTool::Extract: return use(std::type_identity<ExtractWire>{});
    case BrowserTool::ShowForHuman: return use(std::type_identity<HumanWire>{});
    case BrowserTool::Back:
    case BrowserTool::Forward:
    case BrowserTool::Reload:
    case BrowserTool::Screenshot:
    case BrowserTool::ResumeAfterHuman: break;
  }
  return use(std::type_identity<EmptyArgumentsWire>{});
}

Decoded<TypedToolCall> typed_call(BrowserTool, const NavigateWire& wire, const CallChecks&) {
  auto navigation = call_navigation(wire.url);
  if (!navigation) return std::unexpected(navigation.error());
  return TypedToolCall{std::move(*navigation)};
}

Decoded<TypedToolCall> typed_call(BrowserTool tool, const EmptyArgumentsWire&, const CallChecks&) {
  switch (tool) {
    case BrowserTool::Back: return BackCall{};
    case BrowserTool::Forward: return ForwardCall{};
    case BrowserTool::Reload: return ReloadCall{};
    case BrowserTool::Screenshot: return ScreenshotCall{};
    // Stands for ResumeAfterHuman, the one other tool that with_argument_form sends here with the
    // empty form. Another tool without arguments needs its own case above, or it would become a
    // resume.
    default: return ResumeAfterHumanCall{};
  }
}

Decoded<TypedToolCall> typed_call(BrowserTool tool, const ScopeArgumentsWire& wire, const CallChecks& checks) {
  auto scope = call_scope(wire.scope, checks);
  if (!scope) return std::unexpected(scope.error());
  // Read and Snapshot share one form, and only the tool tells them apart; whatever is not Read
  // becomes a snapshot.
  if (tool == BrowserTool::Read) return ReadCall{std::move(*scope)};
  return SnapshotCall{std::move(*scope)};
}

Decoded<TypedToolCall> typed_call(BrowserTool, const LocateWire& wire, const CallChecks& checks) {
  // Tested before the scope, so a call with both wrong is refused for its query.
  if (!checks.semantic_query(wire.semantic_query)) return call_refused(kRefusedSemanticQuery);
  auto scope = call_scope(wire.scope, checks);
  if (!scope) return std::unexpected(scope.error());
  return LocateCall{wire.semantic_query, std::move(*scope)};
}

Decoded<TypedToolCall> typed_call(BrowserTool, const ActWire& wire, const CallChecks& checks) {
  auto batch = call_batch(wire, checks);
  if (!batch) return std::unexpected(batch.error());
  return ActCall{std::move(*batch)};
}

// Has to exist all the same, because the lambda in decode_known_tool is compiled for every form
// that with_argument_form names.
Decoded<TypedToolCall> typed_call(BrowserTool, const FillFormWire&, const CallChecks&) {
  return call_refused(kRefusedShape);  // never reached: the plan reads the form itself
}

Decoded<TypedToolCall> typed_call(BrowserTool, const WaitArgumentsWire& wire, const CallChecks&) {
  auto condition = call_wait_condition(wire.condition);
  if (!condition) return std::unexpected(condition.error());
  // The condition was converted first, so its refusal wins over a bad timeout. Both limits are
  // inclusive and 0 is refused.
  if (wire.timeout_millis < 1 || wire.timeout_millis > kMaxWaitTimeoutMillis) return call_refused(kRefusedWait);
  return WaitCall{std::move(*condition), wire.timeout_millis};
}

Decoded<TypedToolCall> typed_call(BrowserTool, const ExtractWire& wire, const CallChecks& checks) {
  // Zero is a readable number but not a usable id, and it has its own code, so the answer can
  // speak of the id alone.
  if (wire.schema_id == 0) return call_refused(kRefusedSchemaId);
  auto scope = call_scope(wire.scope, checks);
  if (!scope) return std::unexpected(scope.error());
  return ExtractCall{std::move(*scope), wire.schema_id};
}

Decoded<TypedToolCall> typed_call(BrowserTool, const HumanWire& wire, const CallChecks&) {
  return ShowForHumanCall{wire.reason};
}

Decoded<TypedToolCall> decode_known_tool(BrowserTool tool, std::string_view arguments, const CallChecks& checks) {
  // A form goes past the wire reader, so that its refusal can name the field at fault and not just
  // a shape that does not match.
  if (tool == BrowserTool::FillForm) {
    auto plan = build_form_plan(arguments, checks.model_safe_text);
    if (!plan) return std::unexpected(form_call_refusal(plan.error()));
    return FillFormCall{std::move(*plan)};
  }
  return with_argument_form(tool, [&]<class Form>(std::type_identity<Form>) -> Decoded<TypedToolCall> {
    // The reader's own message is dropped here, leaving only the code. refusal_reason reads the
    // text again when the message is wanted.
    const auto wire = json::read<Form>(arguments, json::work_conventions);
    if (!wire) return call_refused(kRefusedShape);
    return typed_call(tool, *wire, checks);
  });
}

// --- refusal wording ----------------------------------------------------------------------------------------------

std::string form_refusal_reason(const FormFieldRefusal& refusal) {
  // The field is written in an option style: field 2 gives "form field Some(2): " and a refusal of
  // the whole form gives "form field None: ", each followed by the name of the kind.
  std::string reason = "form field ";
  reason += refusal.field ? "Some(" + std::to_string(*refusal.field) + ")" : std::string("None");
  reason += ": ";
  reason += form_refusal_kind_name(refusal.kind);
  return reason;
}

}  // namespace

std::string fixed_refusal_reason(const CallRefusal& refusal) {
  // The form part comes before the code, as it says more than any fixed sentence.
  if (refusal.form) return form_refusal_reason(*refusal.form);
  switch (refusal.code) {
    case kRefusedTooLong: return "the arguments are too long";
    case kRefusedShape:
      return "the arguments are not one JSON object matching the tool's schema (unknown or missing fields, or "
             "nesting too deep)";
    case kRefusedReference: return "a target must be a ref exactly as the latest look prints it, such as @a12";
    case kRefusedUrl: return "url must be one absolute http(s) address without credentials, at most 8 KiB";
    case kRefusedSemanticQuery: return std::string(observation::kLocateQueryArgumentError);
    case kRefusedScope:
      return R"(scope must be {"kind":"initial"} or a kind with a target ref from the latest look; a text_search )"
             "needs a non-empty query and surrounding_text a bounded window";
    // The range is written out as digits here and in action_shape_detail, so a change of
    // kMaxSettleMillis must be carried into both. The batch limits below are put in from their
    // constants.
    case kRefusedAction:
      return "an action's kind, wait and verification do not fit together, or its value or settle_millis is out of "
             "range (settle_millis is 1 to 30000)";
    case kRefusedBatch:
      return "actions must hold 1 to " + std::to_string(kMaxBatchActions) +
             " actions that all declare the same effect (a consequential effect stands alone), with at most " +
             std::to_string(kMaxBatchSettleMillis) + " ms of settle_millis and " + std::to_string(kMaxBatchFillBytes) +
             " bytes of fill text between them";
    case kRefusedWait: return "the wait's condition or timeout_millis is out of range";
    case kRefusedSchemaId: return "schema_id must be the positive schema id the task gave";
    default: return "the call is malformed";
  }
}

namespace {

// Answers null for a value that is no object as well as for a missing key. The pointer leads into
// the given object and is good only while that lives unchanged.
const Json* call_json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Takes a null object, so lookups can be chained: without a wait member, the search for its kind
// gives null too.
const Json* call_json_string(const Json* object, std::string_view key) {
  const Json* member = object ? call_json_member(*object, key) : nullptr;
  return member && member->is_string() ? member : nullptr;
}

// Finds only integers held as unsigned. A member of -5, 1.5 or "5" counts as absent, so callers
// can read the result as a uint64.
const Json* call_json_count(const Json* object, std::string_view key) {
  const Json* member = object ? call_json_member(*object, key) : nullptr;
  return member && member->is_number_unsigned() ? member : nullptr;
}

// A value that is not null must be a string, since get_ref fails on another type. The callers pass
// what call_json_string found.
bool call_json_is(const Json* value, std::string_view text) {
  return value && value->get_ref<const std::string&>() == text;
}

// What the action object refused for its shape got wrong, in the order a model most likely got it wrong; none when
// no rule names it.
std::optional<std::string> action_shape_detail(const Json& action, const CallChecks& checks) {
  const Json* settle = call_json_count(&action, "settle_millis");
  if (settle) {
    const auto millis = settle->get<std::uint64_t>();
    if (millis < 1 || millis > kMaxSettleMillis) return "settle_millis must be between 1 and 30000";
  }
  if (const Json* value = call_json_string(&action, "value");
      value && !checks.model_safe_text(value->get_ref<const std::string&>())) {
    return "value exceeds the text limit or contains forbidden control characters";
  }
  const Json* kind = call_json_string(&action, "kind");
  const Json* effect = call_json_string(&action, "effect");
  const Json* wait = call_json_member(action, "wait");
  const Json* verification = call_json_member(action, "verification");
  const Json* wait_kind = call_json_string(wait, "kind");
  const Json* verification_kind = call_json_string(verification, "kind");
  // A missing effect also counts as neither read nor local_write, because call_json_is is false
  // for null.
  if ((call_json_is(verification_kind, "page_dialog_opened") ||
       call_json_is(verification_kind, "page_dialog_closed")) &&
      !call_json_is(effect, "read") && !call_json_is(effect, "local_write")) {
    return "page_dialog_opened/page_dialog_closed can verify only read or local_write. A native approval prompt is "
           "not a page dialog. Keep the consequential effect and choose page_changed or another supported outcome "
           "of the actual action; native approval is still required";
  }
  if (call_json_is(wait_kind, "mutation_quiet")) {
    const Json* millis = call_json_count(wait, "millis");
    // Without both numbers there is nothing to compare, and the general message below is skipped
    // too. With both, a wait of 800 ms under a settle time of 500 ms is reported.
    if (!millis || !settle) return std::nullopt;
    if (millis->get<std::uint64_t>() > settle->get<std::uint64_t>()) return "wait.millis must not exceed settle_millis";
  }
  // The general answer, reached when no rule above fits. It quotes all four choices, so each has
  // to be there as a string.
  if (kind && effect && wait_kind && verification_kind) {
    return "kind=" + kind->get<std::string>() + " effect=" + effect->get<std::string>() +
           " is incompatible with wait=" + wait_kind->get<std::string>() +
           " and verification=" + verification_kind->get<std::string>() +
           "; choose the outcome that this action can independently verify";
  }
  return std::nullopt;
}

// The first action of an act call that does not convert, named by its place.
std::optional<std::string> act_detail(std::string_view arguments, const Json* parsed, const CallChecks& checks) {
  const auto act = json::read<ActWire>(arguments, json::work_conventions);
  // Arguments that do not read as an act call have no action to name; refusal_reason has already
  // reported such a failure by then.
  if (!act) return std::nullopt;
  // Goes in the same order as call_batch, so the first action to fail here is the one that caused
  // the refusal.
  for (std::size_t i = 0; i < act->actions.size(); ++i) {
    const auto action = call_action(act->actions[i], checks);
    if (action) continue;
    std::optional<std::string> message;
    switch (action.error().code) {
      case kRefusedReference:
        message = "target or option must be a canonical ref from the latest look, such as @a12";
        break;
      // Within call_action this code comes only from the quiet interval, so the wording can be
      // that definite.
      case kRefusedWait: message = "wait.millis is outside the permitted mutation_quiet interval"; break;
      case kRefusedAction: {
        const Json* actions = parsed ? call_json_member(*parsed, "actions") : nullptr;
        // The place in the wire list is used again in the JSON list, and is checked against its
        // size before the lookup.
        if (actions && actions->is_array() && i < actions->size()) message = action_shape_detail((*actions)[i], checks);
        break;
      }
      default: break;
    }
    // Gives up here and does not try later actions, since the refusal was about this one.
    if (!message) return std::nullopt;
    return "actions[" + std::to_string(i) + "]: " + *message;
  }
  // Every action converts, so the fault lies in the batch as a whole, and the fixed sentence for
  // the code serves.
  return std::nullopt;
}

// Looks for the most telling reason and falls back step by step: the schema if one is given, then
// the form plan or the wire reader's message, then the single action, and at last the fixed
// sentence for the code.
std::string refusal_reason(BrowserTool tool, std::string_view arguments, const CallRefusal& refusal, const Json* schema,
                           const CallChecks& checks) {
  // An over-long text is never read: its length is what the model has to mend.
  if (refusal.code == kRefusedTooLong) return fixed_refusal_reason(refusal);
  std::optional<Json> parsed;
  if (schema || tool == BrowserTool::Act) {
    // With exceptions turned off, bad JSON gives a discarded value and not a throw. parsed then
    // stays empty and the steps that need it are passed over.
    Json value = Json::parse(arguments, nullptr, false);
    if (!value.is_discarded()) parsed = std::move(value);
  }
  if (schema && parsed) {
    if (auto failure = validate_call_arguments(*schema, *schema, *parsed, "arguments", 0)) return std::move(*failure);
  }
  if (tool == BrowserTool::FillForm) {
    const auto plan = build_form_plan(arguments, checks.model_safe_text);
    if (!plan) return form_refusal_reason(plan.error());
  } else {
    auto failure = with_argument_form(tool, [&]<class Form>(std::type_identity<Form>) -> std::optional<std::string> {
      const auto wire = json::read<Form>(arguments, json::work_conventions);
      if (wire) return std::nullopt;
      std::string message = wire.error().to_string();
      if (const auto at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
      return message;
    });
    if (failure) return std::move(*failure);
  }
  if (tool == BrowserTool::Act) {
    if (auto detail = act_detail(arguments, parsed ? &*parsed : nullptr, checks)) return std::move(*detail);
  }
  return fixed_refusal_reason(refusal);
}

std::string refusal_sentence(BrowserTool tool, std::string_view reason) {
  std::string sentence = "invalid_tool_call: nothing ran. The ";
  sentence += browser_tool_name(tool);
  sentence += " call was refused: ";
  sentence += reason;
  sentence += ". Call one tool again with corrected arguments that match its schema exactly.";
  return sentence;
}

// --- proposed calls -----------------------------------------------------------------------------------------------

// Whether a refused call is answered with its sentence rather than failing the turn: an act or a form the model can
// mend from the sentence alone.
bool refusal_is_kept(BrowserTool tool, const CallRefusal& refusal, std::string_view arguments) {
  // For the other tools a refusal is never kept, whatever its code.
  if (tool != BrowserTool::Act && tool != BrowserTool::FillForm) return false;
  const bool mendable = is_form_field_refusal(refusal) || refusal.code == kRefusedShape ||
                        refusal.code == kRefusedReference || refusal.code == kRefusedAction ||
                        refusal.code == kRefusedBatch || refusal.code == kRefusedWait;
  // A shape refusal can also mean broken or too deeply nested JSON. The second scan sorts those
  // out, so only arguments with a sound structure are kept.
  return mendable && scan_argument_structure(arguments);
}

// On success exactly one of call and refused is filled: the typed call, or the refusal with its
// sentence. With keep_mendable false, a decoding failure is always returned as the error.
std::expected<ProposedCall, CallRefusal> proposed_call(
    std::shared_ptr<const provider_transport::AgentTurnContext> turn_context, std::string_view call_id,
    std::string_view item_id, std::string_view tool_name, std::string arguments,
    std::shared_ptr<const ProposedCallExtra> extra, const CallChecks& checks, bool keep_mendable) {
  // Both ids are tested before anything is decoded, so a bad id fails the call even where mendable
  // refusals are kept.
  if (!check_call_id(call_id) || !check_call_id(item_id)) return call_refused(kRefusedCallId);
  auto decoded = decode_tool_call(tool_name, arguments, checks);
  ProposedCall proposed{.turn_context = std::move(turn_context),
                        .call_id = std::string(call_id),
                        .item_id = std::string(item_id),
                        .tool_name = std::string(tool_name),
                        .extra = std::move(extra),
                        .tool_index = tool_index_for_name(tool_name)};
  if (decoded) {
    proposed.call = std::make_unique<TypedToolCall>(std::move(*decoded));
  } else {
    const auto tool = static_cast<BrowserTool>(proposed.tool_index);
    // For an unknown name the index is kBrowserToolCount, which is neither an act nor a form, so
    // the refusal is returned as the error.
    if (!keep_mendable || !refusal_is_kept(tool, decoded.error(), arguments)) return std::unexpected(decoded.error());
    // No schema is at hand here, so the reason comes from the later steps of refusal_reason.
    std::string reason = refusal_reason(tool, arguments, decoded.error(), nullptr, checks);
    proposed.refused = KeptRefusal{decoded.error(), refusal_sentence(tool, reason)};
  }
  // Moved last, since decoding and the wording of a refusal both read the text before this.
  proposed.arguments = std::move(arguments);
  return proposed;
}

}  // namespace

// The code tells whether one field or the form as a whole was refused. The refusal goes along with
// it, so the wording can still name the field and the kind.
CallRefusal form_call_refusal(const FormFieldRefusal& refusal) {
  return CallRefusal{refusal.field ? kRefusedFormField : kRefusedFormWhole, refusal};
}

bool check_call_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxCallIdBytes) return false;
  for (const char c : id) {
    // The ranges are spelled out, so the answer does not hang on the locale, and bytes beyond
    // ASCII are refused: call_1-a passes, "call 1" does not.
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::uint8_t tool_index_for_name(std::string_view name) {
  // Relies on the enumerators running from 0 to kBrowserToolCount - 1 without a gap. The count
  // itself is the answer for an unknown name, so a caller has to test for it before using the
  // index as a tool.
  for (std::uint8_t index = 0; index < kBrowserToolCount; ++index) {
    if (browser_tool_name(static_cast<BrowserTool>(index)) == name) return index;
  }
  return kBrowserToolCount;
}

// Bounds the nesting before any reader goes into the text. refusal_is_kept uses the same scan, so
// both hold to one limit.
bool scan_argument_structure(std::string_view arguments) {
  return core::json_structure_within(arguments, kMaxArgumentNesting);
}

std::expected<TypedToolCall, CallRefusal> decode_tool_call(std::string_view tool_name, std::string_view arguments,
                                                           const CallChecks& checks) {
  // The cheapest test comes first, so an over-long text is not scanned at all. The name is looked
  // up last, so an unknown tool with broken arguments is refused for its shape.
  if (arguments.size() > kMaxToolArgumentBytes) return call_refused(kRefusedTooLong);
  if (!scan_argument_structure(arguments)) return call_refused(kRefusedShape);
  const std::uint8_t index = tool_index_for_name(tool_name);
  if (index >= kBrowserToolCount) return call_refused(kRefusedUnknownTool);
  return decode_known_tool(static_cast<BrowserTool>(index), arguments, checks);
}

std::optional<std::string> explain_refused_call(std::string_view tool_name, std::string_view arguments,
                                                const nlohmann::json* schema, const CallChecks& checks) {
  const std::uint8_t index = tool_index_for_name(tool_name);
  // No value has two meanings: the tool is unknown, or the call decodes and there is nothing to
  // explain.
  if (index >= kBrowserToolCount) return std::nullopt;
  const auto decoded = decode_tool_call(tool_name, arguments, checks);
  if (decoded) return std::nullopt;
  const auto tool = static_cast<BrowserTool>(index);
  return refusal_sentence(tool, refusal_reason(tool, arguments, decoded.error(), schema, checks));
}

// Every refusal comes back as the error, so a returned proposal holds a typed call.
std::expected<ProposedCall, CallRefusal> build_proposed_call(
    std::shared_ptr<const provider_transport::AgentTurnContext> turn_context, std::string_view call_id,
    std::string_view item_id, std::string_view tool_name, std::string arguments,
    std::shared_ptr<const ProposedCallExtra> extra, const CallChecks& checks) {
  return proposed_call(std::move(turn_context), call_id, item_id, tool_name, std::move(arguments), std::move(extra),
                       checks, false);
}

// An act or a form the model can mend comes back as a success with refused set and call null, so
// the caller must look at refused before using the call.
std::expected<ProposedCall, CallRefusal> adopt_streamed_call(
    std::shared_ptr<const provider_transport::AgentTurnContext> turn_context, std::string_view call_id,
    std::string_view item_id, std::string_view tool_name, std::string arguments,
    std::shared_ptr<const ProposedCallExtra> extra, const CallChecks& checks) {
  return proposed_call(std::move(turn_context), call_id, item_id, tool_name, std::move(arguments), std::move(extra),
                       checks, true);
}

}  // namespace nomvel::agentic::agent_protocol
