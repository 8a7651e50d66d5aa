/*
 * Runs a web page task as turns between a language model and the page: a look is rendered as
 * numbered nodes, the model answers with a tool call or with final text, and a call becomes a
 * proposal for the controller's loop. WorkLoopModel keeps the conversation, its history and its
 * call budget; WorkStepLoopPort joins it to the controller; AgentContextPageSteps carries
 * navigations and actions to the browsing context. An action passes through prepare_page_action,
 * dispatch_action and settle_after_decision in that order, because each step takes state the one
 * before it left. Verdicts, landings and the person's replies may arrive on other threads, so they
 * are stored under a lock before the waiting coroutine is woken.
 */
#include "nomvel/desktop/work_agent_task/step_loop_port.hpp"

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/fingerprints.hpp"
#include "nomvel/agent_controller/loop_action.hpp"
#include "nomvel/agent_controller/page_predicates.hpp"
#include "nomvel/agent_controller/run_event_race.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"
#include "nomvel/agent_runtime/async_notification.hpp"
#include "nomvel/agentic/agent_policy/same_site.hpp"
#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/core/sha256.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/late_answer.hpp"
#include "nomvel/desktop/work_agent_task/page_side_audit.hpp"
#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop::work_agent_task {

namespace {

namespace ac = agent_controller;
namespace ao = agentic::observation;
namespace ap = agentic::agent_protocol;
namespace pt = agentic::provider_transport;

// The decoding in next_proposal leans on these instructions: text without a tool call is taken as
// the final result, and text beside a show_for_human call is kept as the question for the person.
// A change of wording here has to keep both readings apart.
constexpr std::string_view kLoopSystemPrompt =
    "You work on one web page for the person, one browser tool call at a time. Each message shows the objective, "
    "the steps taken so far, the host's note on the last step when there is one, and the page as numbered nodes "
    "(@a<number>). Call exactly one tool per answer. When the objective is met, answer with the result as plain "
    "text and call no tool. When only the person can decide something the objective needs, write your question to "
    "them as text and call show_for_human with reason user_decision in the same answer.";

// Each digest starts with its own domain string, so a proposal and a look can't share a digest
// merely because the bytes after it are alike. Changing a string changes the fingerprints made
// with it.
constexpr std::string_view kProposalDomain = "nomvel-loop-proposal-v1";
constexpr std::string_view kLookDomain = "nomvel-loop-look-v1";

// The host's notes, each its code word and one sentence.
std::string_view feedback_text(ac::LoopFeedback kind) {
  switch (kind) {
    case ac::LoopFeedback::RepeatedProposal:
      return "repeated_proposal: nothing executed. You proposed exactly this step on this unchanged page before; "
             "choose a different step.";
    case ac::LoopFeedback::RepeatedLook:
      return "repeated_look: nothing executed. The page has not changed since your last look; act on what it shows.";
    case ac::LoopFeedback::ThirdLook:
      return "repeated_look: nothing executed. You looked at this page three times since your last action; act on "
             "what it shows.";
    case ac::LoopFeedback::Waited:
      return "waited: the host waited and looked at the page again.";
    case ac::LoopFeedback::ScreenshotUnavailable:
      return "screenshot_unavailable: no screenshot can be taken here; work from the page's nodes.";
    case ac::LoopFeedback::DecisionIsYours:
      return "decision_is_yours: the person already answered this; decide yourself.";
    case ac::LoopFeedback::PageStillLoading:
      return "page_still_loading: the page was still loading; here is a fresh look.";
    case ac::LoopFeedback::PageStillDrawing:
      return "page_still_drawing: the page was still drawing; here is a fresh look.";
    case ac::LoopFeedback::SignInOptional:
      return "sign_in_optional: signing in is not needed for this objective; go on without it.";
    case ac::LoopFeedback::NavigationRefused:
      return "navigation_refused: nothing executed. The host does not open that address; stay on the pages you can "
             "reach.";
    case ac::LoopFeedback::CompoundOffer:
      return "compound_form: this field belongs to a group; fill the whole form with fill_form.";
    case ac::LoopFeedback::ActionOutcome:
      return "action_refused: the action was not carried out.";
  }
  // The switch has no default, so a kind it doesn't list lands here and the model still gets a
  // note.
  return "refused: nothing executed.";
}

// Turns an outcome into a sentence for the model with the numbers kept at its end: code 10 with
// detail 3 gives the effect_required sentence followed by "(code 10, detail 3)". std::to_string
// prints the bytes as numbers, where appending them directly would add raw characters.
std::string outcome_text(std::uint8_t code, std::uint8_t detail) {
  std::string_view sentence;
  switch (code) {
    case ac::kOutcomeAlreadyDone:
      sentence = "already_done: the page already shows the action's effect.";
      break;
    case ac::kOutcomeDenied:
      sentence = "action_denied: the host does not carry out this action here.";
      break;
    case 10:
      sentence = "effect_required: the action needs an effect the task may not have.";
      break;
    case ac::kOutcomeNoCalls:
      sentence = "budget_low: too few model calls are left to act; finish with what the page shows.";
      break;
    case 22:
      sentence = "outcome_unknown: the action was sent but its outcome could not be seen.";
      break;
    case 23:
      sentence = "wrong_recipient: the action went to another page than the one you saw.";
      break;
    // An unlisted code still yields a true sentence, and the number appended below tells which one
    // it was.
    default:
      sentence = "action_refused: the action was not carried out.";
      break;
  }
  std::string text(sentence);
  text += " (code " + std::to_string(code) + ", detail " + std::to_string(detail) + ")";
  return text;
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

ac::ControllerFaultKind model_failure_fault(const pt::LeadModelFailure& failure) {
  using K = pt::LeadModelFailureKind;
  // Provider is the general answer: OverBudget keeps it, and so would a kind the switch doesn't
  // list.
  ac::ProviderErrorKind kind = ac::ProviderErrorKind::Provider;
  switch (failure.kind) {
    // A rate limit and a spent plan become one fault kind, as do a missing and a refused key
    // below; after this point the two can no longer be told apart.
    case K::RateLimited:
    case K::PlanLimit:
      kind = ac::ProviderErrorKind::RateLimited;
      break;
    case K::MissingKey:
    case K::Unauthorized:
      kind = ac::ProviderErrorKind::Authentication;
      break;
    case K::Overloaded:
      kind = ac::ProviderErrorKind::Overloaded;
      break;
    case K::ContextTooLong:
    case K::BadRequest:
      kind = ac::ProviderErrorKind::InvalidRequest;
      break;
    case K::Network:
      kind = ac::ProviderErrorKind::Transport;
      break;
    case K::Protocol:
      kind = ac::ProviderErrorKind::Protocol;
      break;
    case K::Cancelled:
      kind = ac::ProviderErrorKind::Cancelled;
      break;
    case K::OverBudget:
      break;
  }
  return ac::ControllerFaultKind::browser(ac::BrowserFaultKind::with(ac::BrowserFault::ModelTerminal, kind));
}

// A navigation the context did not carry out.
ac::ControllerFaultKind navigation_fault() {
  return ac::ControllerFaultKind::browser(
      ac::BrowserFaultKind::with(ac::BrowserFault::Navigation, ac::PolicyFault::Navigation));
}

ac::ControllerFaultKind protocol_fault(ac::ModelProtocolFault fault) {
  return ac::ControllerFaultKind::browser(
      ac::BrowserFaultKind::with(ac::BrowserFault::ModelProtocol, ac::ModelProtocolDetail{fault}));
}

// Every tool call's values are checked by the decoder's own rules; the page's own text rules are the page
// model's, later, when the action is prepared against the look.
ap::CallChecks loop_call_checks() {
  ap::CallChecks checks;
  checks.model_safe_text = [](std::string_view text) {
    // Validity is tested first, so the control-character check only runs on text that decodes as
    // UTF-8.
    return core::utf8::is_valid(text) && !core::utf8::has_control_character(text);
  };
  checks.action_admitted = [](const agentic::wires::ActionWire&) { return true; };
  checks.semantic_query = [](std::string_view query) { return !query.empty(); };
  checks.text_search_query = [](std::string_view query) { return !query.empty(); };
  return checks;
}

ac::ProposedPageAction proposed_action(const ap::ActionBatch& batch) {
  ac::ProposedPageAction action;
  // The variant comes from the first action only, while the targets below come from the whole
  // batch. An act of "fill @a4, click @a9" is therefore proposed as a fill with targets 4 and 9;
  // the separate steps live in the port's act batch.
  if (!batch.actions.empty()) action.variant = static_cast<std::uint8_t>(batch.actions.front().kind);
  // A target of 0 counts as no node: the flag beside it is false, and true for every other
  // reference.
  for (const ap::TypedAction& one : batch.actions) action.targets.push_back({one.target, one.target != 0});
  return action;
}

// What the act's action does on its node, as the page steps take it; a select's option is a reference of the look
// the model saw.
PageActionInput page_action_input(const ap::TypedAction& action) {
  PageActionInput input;
  // Casts one enum to the other by number, which holds only while both list their kinds in the
  // same order; the static_assert below stops the build when their Scroll values part.
  input.kind = static_cast<ao::PageActionKind>(action.kind);
  input.text = action.value;
  input.option = action.option;
  input.key = action.key;
  input.direction = action.direction;
  input.amount = action.amount;
  return input;
}
static_assert(static_cast<std::uint8_t>(ao::PageActionKind::Scroll) ==
              static_cast<std::uint8_t>(ap::ActionKind::Scroll));

// Indexed by the numeric value of ActionKind, so the order must follow that enum. The five names
// cover values 0 to 4; a kind added after Scroll needs a name here before act_line can meet it.
constexpr std::array<std::string_view, 5> kActionKindNames = {"click", "fill", "select", "press", "scroll"};

// The act as the model's steps so far name it: each action's kind (a click goes unnamed) and node; no text it types.
std::string act_line(const ap::ActionBatch& batch) {
  std::string line(ap::browser_tool_name(ap::BrowserTool::Act));
  for (const ap::TypedAction& action : batch.actions) {
    // A fill on node 12 followed by a click on node 15 reads " fill @a12 @a15" after the tool's
    // name. The typed value stays out of the history, which is sent again with later calls.
    if (action.kind != ap::ActionKind::Click) line += " " + std::string(kActionKindNames[std::size_t(action.kind)]);
    line += " @a" + std::to_string(action.target);
  }
  return line;
}

// The bytes that tell one action from another on the same node.
void add_action_identity(std::string& identity, std::uint16_t ref, const PageActionInput& input) {
  // Appends the eight raw bytes of a value in the machine's own order. That is enough for an
  // identity hashed and compared on the same machine, but it isn't a portable encoding.
  const auto put = [&](std::uint64_t value) { identity.append(reinterpret_cast<const char*>(&value), sizeof value); };
  put(static_cast<std::uint64_t>(input.kind));
  put(ref);
  // The length goes before the text so that the end of the text can't be mistaken for the fields
  // after it.
  put(input.text.size());
  identity += input.text;
  put(input.option);
  put(static_cast<std::uint64_t>(input.key));
  put(static_cast<std::uint64_t>(input.direction));
  put(static_cast<std::uint64_t>(input.amount));
}

ac::LoopProposal loop_proposal_of(const ap::TypedToolCall& call) {
  // The operation kind is the call's position in its variant, and proposal_line casts the same
  // number to a BrowserTool. The variant and both enums must therefore stay in one order.
  ac::LoopProposal proposal{static_cast<ac::BrowserOperationKind>(call.index())};
  if (const auto* navigate = std::get_if<ap::NavigateCall>(&call)) proposal.address = navigate->url_text;
  if (const auto* wait = std::get_if<ap::WaitCall>(&call)) {
    proposal.wait.duration_ms = wait->timeout_millis;
    // The condition travels as bytes inside the proposal; wait_condition_of turns them back into a
    // typed condition.
    proposal.wait.condition = wait_condition_bytes(wait->condition);
  }
  if (const auto* human = std::get_if<ap::ShowForHumanCall>(&call)) {
    proposal.reason = static_cast<std::uint8_t>(human->reason);
  }
  // Only the kind and the nodes of an act go into the proposal. The values to type or choose stay
  // in the model's act batch, where hold_act_batch picks them up.
  if (const auto* act = std::get_if<ap::ActCall>(&call)) proposal.action = proposed_action(act->batch);
  if (const auto* fill = std::get_if<ap::FillFormCall>(&call)) {
    ac::ProposedPageAction action;
    action.variant = ac::kFillActionVariant;
    // A form's nodes are listed in plan order, again with 0 meaning no node. The field values are
    // left out here and enter the fingerprint through the model's form plan.
    for (const auto& field : fill->plan.fields) action.targets.push_back({field.target, field.target != 0});
    proposal.action = std::move(action);
  }
  return proposal;
}

std::string proposal_line(const ac::LoopProposal& proposal) {
  std::string line(ap::browser_tool_name(static_cast<ap::BrowserTool>(proposal.kind)));
  if (!proposal.address.empty()) line += " " + proposal.address;
  // Names the nodes but not what is done to them; act_line is used for acts because it can add the
  // kind of each action.
  if (proposal.action) {
    for (const ac::ActionTarget& target : proposal.action->targets) line += " @a" + std::to_string(target.reference);
  }
  return line;
}

std::vector<pt::LeadToolDefinition> loop_tools() {
  std::vector<pt::LeadToolDefinition> tools;
  for (const ap::BrowserToolDefinition& definition : ap::browser_tools_for_profile(ap::BrowserToolProfile::Full)) {
    // A tool without parameters is offered with an empty JSON object as its schema rather than
    // with null.
    tools.push_back({std::string(ap::browser_tool_name(definition.tool)), std::string(definition.description),
                     definition.parameters ? *definition.parameters : nlohmann::json::object(), true});
  }
  return tools;
}

const nlohmann::json* tool_schema(std::string_view name) {
  for (const ap::BrowserToolDefinition& definition : ap::browser_tools_for_profile(ap::BrowserToolProfile::Full)) {
    // The pointer is borrowed from the definition, so the caller must not delete it. It is null
    // for a name outside the Full profile, such as a tool the model made up, and for a tool
    // without parameters.
    if (ap::browser_tool_name(definition.tool) == name) return definition.parameters.get();
  }
  return nullptr;
}

// The digest of what the look shows: its document and every node, so that a fresh look at an unchanged page
// digests alike.
std::array<std::uint8_t, 32> look_digest(const ac::PageObservation& look) {
  // The snapshot generation is left out on purpose of comparison: it marks which look this is,
  // while the digest has to depend on what was seen. same_look, proposed_on and the second part of
  // a proposal's fingerprint build on this value.
  core::Sha256 hash;
  hash.framed(kLookDomain).u64_le(look.page_identity[0]).u64_le(look.page_identity[1]);
  hash.u64_le(look.context_identity).u64_le(look.document_identity);
  for (const ac::SnapshotFrame& frame : look.snapshot.frames) {
    // The node count is hashed before the nodes, so moving a node from the end of one frame to the
    // start of the next changes the digest. Excluded nodes count here as well, although
    // render_loop_page doesn't show them.
    hash.u64_le(frame.nodes.size()).framed(frame.address);
    for (const ac::SnapshotNode& node : frame.nodes) hash.u64_le(ac::node_fingerprint(node));
  }
  return hash.finish();
}

// Hands `start` a callback that may be heard once, on any thread, and waits on this coroutine's executor until it
// is: none when `start` did not take it (the callback then never runs).
template <class T>
asio::awaitable<ac::ControllerResult<std::optional<T>>> wait_heard(
    const std::function<bool(std::function<void(T)>)>& start) {
  struct Waiting {
    std::mutex lock;
    std::optional<T> value;
    agent_runtime::AsyncNotification heard;
  };
  // The callback shares ownership of this state. If the coroutine is dropped while waiting, a late
  // answer still writes to live memory and is simply discarded with it.
  auto waiting = std::make_shared<Waiting>();
  agent_runtime::NotificationWait wait(co_await asio::this_coro::executor);
  // Armed before `start` runs, because the callback may be called from inside `start` or from
  // another thread before this coroutine reaches its wait.
  wait.arm(waiting->heard);
  const bool taken = start([waiting](T value) {
    {
      const std::lock_guard held(waiting->lock);
      // The value is in place before the notification is sent, and the lock is released in
      // between, so the woken side finds the value and doesn't have to wait for the lock.
      waiting->value = std::move(value);
    }
    waiting->heard.notify_all();
  });
  // Not taken is an ordinary answer, an empty optional, which callers read as "nobody there". It
  // is kept apart from the fault below, where the callback was taken but the wait ended without a
  // value.
  if (!taken) co_return std::optional<T>{};
  co_await wait.wait();
  const std::lock_guard held(waiting->lock);
  if (!waiting->value) co_return std::unexpected(ac::contract_fault());
  co_return std::move(waiting->value);
}

std::string_view hand_over_reason_words(std::uint8_t reason) {
  switch (static_cast<ap::HumanReason>(reason)) {
    case ap::HumanReason::SignIn:
      return "asks you to sign in";
    case ap::HumanReason::Permission:
      return "asks for a permission only you can give";
    case ap::HumanReason::UnsupportedInteraction:
      return "needs a step the page agent cannot take";
    case ap::HumanReason::Verification:
      return "asks you to confirm it is you";
    case ap::HumanReason::UserDecision:
      return "needs your decision";
    case ap::HumanReason::SensitiveEffect:
      return "would do something only you should do";
    case ap::HumanReason::HumanChallenge:
      return "shows a check only you can pass";
  }
  // A byte that matches no listed reason still gives a readable sentence, such as "The page on
  // example.com needs you."
  return "needs you";
}

}  // namespace

// Builds the text shown to the person. With host "example.com" and the UserDecision reason it
// begins "The page on example.com needs your decision. It is open for you in the window"; with an
// empty host it begins with "The page" alone and the window title is just the prefix.
std::string hand_over_question(std::uint8_t reason, std::string_view host) {
  const std::string where = host.empty() ? std::string("The page") : "The page on " + std::string(host);
  return where + " " + std::string(hand_over_reason_words(reason)) + ". It is open for you in the window \"" +
         std::string(WorkAgentContexts::kPresentedTitlePrefix) + std::string(host) +
         "\" (Work's own browsing context, erased when the task ends): do it there, then close that window or answer "
         "here when you are done. "
         "The page agent goes on from the page as you leave it.";
}

// The answer is made valid UTF-8 before it is clipped, so the clipping by bytes works on whole
// characters. kPersonAnswerBytes keeps a long answer from crowding out the page in the model's
// next message.
std::string hand_back_note(std::string_view answer) {
  return "person_done: the person had the page and handed it back, saying: \"" +
         core::utf8::clip_with_ellipsis(core::utf8::to_valid_lossy(answer), kPersonAnswerBytes) +
         "\". The page as they left it follows; go on with the objective.";
}

// An address that doesn't parse, before or after, counts as not allowed, so the page isn't handed
// back when its site can't be established.
bool hand_back_allowed(std::string_view handed_at, std::string_view now_at) {
  const auto before = url::parse(handed_at);
  const auto after = url::parse(now_at);
  return before && after && agentic::agent_policy::hand_over_move_allowed(*before, *after);
}

// Only the turn limit and the permission to hand over come from the caller; the other switches are
// the same for each work task started through here.
ac::StepLoopWork work_step_loop_work(const WorkStepLoopLimits& limits) {
  ac::StepLoopWork work;
  work.carries_limits = true;
  work.turn_limit = limits.turn_limit;
  work.handover_allowed = limits.handover_allowed;
  work.feedback_pauses = true;
  work.conditional_waits = true;
  work.compound_filling = true;
  work.form_mode = true;
  return work;
}

std::string render_loop_page(const ac::PageObservation& look, std::size_t limit) {
  std::string text;
  for (const ac::SnapshotFrame& frame : look.snapshot.frames) {
    for (const ac::SnapshotNode& node : frame.nodes) {
      // An excluded node is skipped without renumbering the rest, so the numbers shown to the
      // model remain the node ids used to find the nodes again.
      if (node.excluded) continue;
      std::string line = "@a" + std::to_string(node.id) + " " + std::string(ac::snapshot_role_text(node.role));
      // Page text is the page's own: a broken sequence would refuse the whole request.
      if (node.name) line += " \"" + core::utf8::to_valid_lossy(*node.name) + "\"";
      // The secret flag is tested before the value is touched, so a secret node's value never
      // enters the text sent to the model. Reversing the two branches would send it.
      if (node.secret) {
        line += " = (hidden)";
      } else if (node.second_text) {
        line += " = \"" + core::utf8::to_valid_lossy(*node.second_text) + "\"";
      }
      if (node.destination) line += " -> " + core::utf8::to_valid_lossy(*node.destination);
      line += '\n';
      // Rendering stops at the first line that doesn't fit and never cuts a line in half. With a
      // limit of 100 and 90 bytes written, a 15-byte line ends the text at 90, even if a shorter
      // node follows.
      if (text.size() + line.size() > limit) return text;
      text += line;
    }
  }
  return text;
}

namespace {

namespace wires = agentic::wires;

// Writes the low byte first: 300 is 0x012C and becomes 2C 01, which u16_at reads back as 300.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Reads two bytes without a bounds check, so the caller must have checked the size.
  // wait_condition_of does so before each use.
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

// Prepares the model's words for showing to the person: control characters other than newline and
// tab become a space, so "a", a bell character and "b" come out as "a b". Everything else keeps
// its bytes.
std::string question_text(std::string_view text) {
  const std::string valid = core::utf8::to_valid_lossy(text);
  std::string kept;
  kept.reserve(valid.size());
  std::size_t at = 0;
  while (at < valid.size()) {
    const std::size_t from = at;
    // `next` moves `at` past the character it read, so the bytes from `from` up to `at` are
    // exactly that character. They are copied whole, without encoding it again.
    const auto c = core::utf8::next(valid, at);
    if (!c) break;
    if (core::utf8::is_control(*c) && *c != U'\n' && *c != U'\t') {
      kept.push_back(' ');
    } else {
      kept.append(valid, from, at - from);
    }
  }
  return kept;
}

// Phrases the reply as the host note for the model's next turn. The question is quoted back
// because a new call carries only the objective, the step lines, the note and the page, not the
// model's earlier text.
std::string person_reply_note(std::string_view question, const PersonReply& reply) {
  const std::string asked = "\"" + core::utf8::to_valid_lossy(question) + "\"";
  switch (reply.kind) {
    case PersonReplyKind::Answered:
      return "person_answered: the person themselves answered your question " + asked + ": \"" +
             core::utf8::clip_with_ellipsis(core::utf8::to_valid_lossy(reply.text), kPersonAnswerBytes) +
             "\". Go on with their answer.";
    case PersonReplyKind::Unanswered:
      return "person_not_answered: the person gave no answer to your question " + asked +
             "; do not ask it again: decide yourself, or finish with what the page shows.";
    // Shares the closing text below, so a reply kind that isn't handled above is also told to the
    // model as an unreachable person.
    case PersonReplyKind::NotAsked:
      break;
  }
  return "person_unreachable: the person could not be asked your question " + asked +
         "; decide yourself, or finish with what the page shows.";
}

std::vector<std::uint8_t> wait_condition_bytes(const ap::TypedWaitCondition& condition) {
  // The first byte is the condition's position in its variant and the values follow, low byte
  // first. A node state on target 300 that must be present gives 3, 2C, 01, the state's byte, 1.
  // wait_condition_of is the inverse, so the two must be changed together.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(condition.index())};
  if (const auto* node = std::get_if<ap::NodeStateCondition>(&condition)) {
    put_u16(out, node->target);
    out.push_back(static_cast<std::uint8_t>(node->state));
    out.push_back(node->present ? 1 : 0);
  } else if (const auto* dialog = std::get_if<wires::DialogCondition>(&condition)) {
    out.push_back(static_cast<std::uint8_t>(dialog->state));
  } else if (const auto* quiet = std::get_if<wires::MutationQuietCondition>(&condition)) {
    // Writes four bytes, low byte first: 500 milliseconds is 0x1F4 and becomes F4 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(quiet->millis >> shift));
  } else if (const auto* scroll = std::get_if<ap::NodeScrollChangedCondition>(&condition)) {
    put_u16(out, scroll->target);
  }
  return out;
}

// The kinds are numbered by their place in the call's sum: a kind added or moved there must be read here too.
static_assert(std::variant_size_v<ap::TypedWaitCondition> == 10);
// These four checks fix the numbers 3, 6, 8 and 9 that the switch in wait_condition_of uses for
// the kinds that carry values.
static_assert(std::is_same_v<std::variant_alternative_t<3, ap::TypedWaitCondition>, ap::NodeStateCondition>);
static_assert(std::is_same_v<std::variant_alternative_t<6, ap::TypedWaitCondition>, agentic::wires::DialogCondition>);
static_assert(
    std::is_same_v<std::variant_alternative_t<8, ap::TypedWaitCondition>, agentic::wires::MutationQuietCondition>);
static_assert(std::is_same_v<std::variant_alternative_t<9, ap::TypedWaitCondition>, ap::NodeScrollChangedCondition>);

namespace {

// The kind of that place in the sum, with its values all zero.
template <std::size_t... Kind>
ap::TypedWaitCondition wait_condition_kind(std::size_t kind, std::index_sequence<Kind...>) {
  // Turns a number known only at run time into a variant alternative: the fold compares it with
  // each index and only the matching one is emplaced. A number outside the list would leave the
  // default condition, so the caller checks the range first.
  ap::TypedWaitCondition condition;
  ((kind == Kind ? (void)condition.emplace<Kind>() : void()), ...);
  return condition;
}

}  // namespace

std::optional<ap::TypedWaitCondition> wait_condition_of(std::span<const std::uint8_t> bytes) {
  // Empty input and a kind beyond the variant are refused before the switch. Every branch then
  // asks for an exact length, so bytes left over at the end are refused too.
  if (bytes.empty() || bytes[0] >= std::variant_size_v<ap::TypedWaitCondition>) return std::nullopt;
  const std::size_t size = bytes.size();
  switch (bytes[0]) {
    case 3:
      // The state is checked against the last enumerator before the cast, since a cast alone would
      // accept any byte. The presence byte may only be 0 or 1, so each accepted form encodes back
      // to the same bytes.
      if (size == 5 && bytes[3] <= static_cast<std::uint8_t>(wires::TargetState::Focused) && bytes[4] <= 1) {
        return ap::NodeStateCondition{u16_at(bytes, 1), static_cast<wires::TargetState>(bytes[3]), bytes[4] == 1};
      }
      return std::nullopt;
    case 6:
      if (size == 2 && bytes[1] <= static_cast<std::uint8_t>(wires::DialogPresence::Absent)) {
        return wires::DialogCondition{static_cast<wires::DialogPresence>(bytes[1])};
      }
      return std::nullopt;
    case 8: {
      if (size != 5) return std::nullopt;
      std::uint32_t millis = 0;
      // Reads from the highest byte down. For F4 01 00 00 the value goes 0, 0, 1 and then 0x1F4,
      // which is 500.
      for (std::size_t at = 4; at >= 1; --at) millis = (millis << 8) | bytes[at];
      return wires::MutationQuietCondition{millis};
    }
    case 9:
      if (size == 3) return ap::NodeScrollChangedCondition{u16_at(bytes, 1)};
      return std::nullopt;
    default:
      // Every other kind carries no value.
      if (size != 1) return std::nullopt;
      return wait_condition_kind(bytes[0], std::make_index_sequence<std::variant_size_v<ap::TypedWaitCondition>>{});
  }
}

std::expected<ac::ModelRoute, std::uint8_t> WorkModelProviders::open_model_route(std::uint8_t mode, std::uint8_t,
                                                                                 std::uint32_t token_limit) {
  // The mode is used as an index into asked_ and handles_ below, so the range check has to come
  // first.
  if (mode >= ac::kModelProviderModes) return std::unexpected(ac::model_route_refusal::kProviderUnavailable);
  if (token_limit == 0 || token_limit > kModelRouteTokenLimit) {
    return std::unexpected(ac::model_route_refusal::kLimitOutOfRange);
  }
  // The source is asked once per mode and the result is remembered, including an empty one. A mode
  // that had no model the first time stays unavailable, and later routes for a mode share one
  // handle.
  if (!asked_[mode]) {
    asked_[mode] = true;
    auto model = source_ ? source_(mode) : std::nullopt;
    // A model that can't stream or can't call tools is treated as no model, because the loop needs
    // both.
    if (model && model->stream && model->tools) {
      handles_[mode] = std::make_shared<WorkModelRouteHandle>(std::move(*model));
    }
  }
  if (!handles_[mode]) return std::unexpected(ac::model_route_refusal::kProviderUnavailable);
  return ac::ModelRoute{handles_[mode], token_limit};
}

std::expected<ac::SharedText, std::uint8_t> WorkModelProviders::measure_objective_text(std::string text,
                                                                                       const ac::ModelRoute& route) {
  // The cast is a check that the route carries a handle of this provider's own type. A route from
  // elsewhere, or one without a handle, is refused here.
  if (!std::dynamic_pointer_cast<WorkModelRouteHandle>(route.handle)) {
    return std::unexpected(ac::model_route_refusal::kProviderUnavailable);
  }
  // Text that is blank or isn't valid UTF-8 gets the same refusal code as a token limit out of
  // range, so the caller can't tell these cases apart by the code.
  if (!core::utf8::is_valid(text) || core::utf8::is_blank(text)) {
    return std::unexpected(ac::model_route_refusal::kLimitOutOfRange);
  }
  // An estimate from the byte length, rounded up: a text of kObjectiveBytesPerToken + 1 bytes
  // counts as 2 tokens. Text exactly at the route's limit is still accepted.
  const std::size_t tokens = (text.size() + kObjectiveBytesPerToken - 1) / kObjectiveBytesPerToken;
  if (tokens > route.token_limit) return std::unexpected(ac::model_route_refusal::kTooManyTokens);
  return std::make_shared<const std::string>(std::move(text));
}

bool WorkTaskImageFence::admit(const std::function<void()>& action) {
  // The check and the action run under the same lock that close() takes. The fence therefore can't
  // close between them, and close() waits for an action already running.
  const std::lock_guard gate(gate_);
  if (closed_.load() || (open_ && !open_())) return false;
  if (action) action();
  return true;
}

asio::awaitable<void> WorkTaskImageFence::closed() {
  for (;;) {
    // The epoch is taken before the flag is read, so a close() that falls between the check and
    // the wait counts as a change since `seen` instead of being missed.
    const auto seen = changed_.epoch();
    if (closed_.load()) co_return;
    // A wait that reports false ends the coroutine too, so returning from here isn't by itself
    // proof that closed_ is set.
    if (!co_await changed_.wait(seen)) co_return;
  }
}

void WorkTaskImageFence::close() {
  {
    const std::lock_guard gate(gate_);
    // Setting the flag under the lock means that once close() returns no later admit() succeeds.
    // Dropping open_ also releases whatever that callable holds. The waiters are woken after the
    // lock is released.
    closed_.store(true);
    open_ = nullptr;
  }
  changed_.notify_all();
}

void WorkLoopModel::CallStop::signal_run_cancellation() {
  // `current` is set only while a call is in flight, so a cancellation between two calls does
  // nothing.
  if (current) (void)pt::signal_run_cancellation(*current);
}

WorkLoopModel::WorkLoopModel(const ac::ModelRoute& route, ac::SharedText objective, std::uint32_t model_calls)
    : route_(std::dynamic_pointer_cast<WorkModelRouteHandle>(route.handle)),
      objective_(std::move(objective)),
      calls_left_(model_calls) {}

// True when the last next_proposal was asked on a look with the same content, even if it was a
// different look object.
bool WorkLoopModel::proposed_on(const ac::PageObservation& look) const { return proposed_on_ == look_digest(look); }

// Besides a model with vision a fence is required, since a request with an image is sent with that
// fence attached.
bool WorkLoopModel::shows_images() const { return route_ && route_->model.vision && fence_; }

// Holds the image for the next call. There is one slot, so a second screenshot before that call
// replaces the first, and each accepted one counts toward kLoopImagesShown. A false result leaves
// the slot and the count as they were.
bool WorkLoopModel::show_screenshot(std::span<const std::uint8_t> png) {
  if (!shows_images() || png.empty() || png.size() > kLoopImageBytes || images_shown_ >= kLoopImagesShown) {
    return false;
  }
  image_.emplace(png.begin(), png.end());
  ++images_shown_;
  return true;
}

// The call runs on its own awaitable thread, which Asio's cancellation does not reach: the run's race raises the
// call's flag before it drops the call, and the call then ends on that branch, its transfer ended and waited for,
// rather than wherever a dropped coroutine happened to be waiting. A caller's cancellation raises the same flag.
asio::awaitable<pt::LeadTurnResult> WorkLoopModel::call(pt::LeadRequest request) {
  // A new signal for each call, so a stop raised for an earlier call can't end this one. It is
  // shared because the cancellation handler and call_stop_ also hold it.
  auto stop = std::make_shared<pt::RunCancellationSignal>();
  call_stop_.current = stop;
  last_stop_.reset();
  // Copied out before the request is moved into the stream; reading it from the request afterwards
  // would find a moved-from object.
  const std::shared_ptr<pt::ImageFence> fence = request.image_fence;
  const auto deadline = asio::steady_timer::clock_type::now() + kLoopCallLimit;
  auto work = route_->model.stream->stream_model_turn(std::move(request), [](pt::LeadStreamDelta&&) {});
  asio::cancellation_slot caller = (co_await asio::this_coro::cancellation_state).slot();
  // The race below runs with an empty cancellation slot, so a cancellation of the caller reaches
  // it only through this handler, which raises the flag and lets the race finish in its own order.
  if (caller.is_connected()) {
    caller.assign([stop](asio::cancellation_type) { (void)pt::signal_run_cancellation(*stop); });
  }
  // The task's agent context stops only with its run: the run's flag stands for both signals.
  auto raced =
      co_await asio::co_spawn(co_await asio::this_coro::executor,
                              pt::race_call<pt::LeadTurnResult>(*stop, *stop, fence, deadline, std::move(work)),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // The handler is removed once the call is over, so a later cancellation doesn't go to the signal
  // of a finished call.
  if (caller.is_connected()) caller.clear();
  call_stop_.current.reset();
  if (raced) co_return std::move(*raced);
  // Whichever way the race stopped the call, the result below says Cancelled. last_stop_ keeps the
  // real reason, from which next_proposal tells a passed deadline from a cancellation.
  last_stop_ = raced.error();
  co_return std::unexpected(pt::lead_failure(pt::LeadModelFailureKind::Cancelled));
}

// Asks the model for its next step on this look. The result is a proposal for a decoded tool call,
// an empty optional when the model gave its final text (then held in answer_), or a fault. A call
// that can't be decoded is explained to the model and tried again, up to kLoopCallAttempts calls
// in all.
asio::awaitable<ac::ControllerResult<std::optional<ac::LoopProposal>>> WorkLoopModel::next_proposal(
    ac::StepLoopWork& work, const ac::PageObservation& look, std::optional<std::string> feedback) {
  using Answer = ac::ControllerResult<std::optional<ac::LoopProposal>>;
  if (!route_ || !route_->model.stream || !objective_) co_return std::unexpected(ac::contract_fault());
  const page_assist::PageAssistReplyModel& model = route_->model;
  static const std::vector<pt::LeadToolDefinition> tools = loop_tools();
  const ap::CallChecks checks = loop_call_checks();
  const std::string page = render_loop_page(look);
  // Recorded before the call, so the look counts as proposed on even if the call fails.
  proposed_on_ = look_digest(look);
  for (std::uint32_t attempt = 0; attempt < kLoopCallAttempts; ++attempt) {
    // Checked before each attempt, so a retry after a refused call needs budget as well. The
    // comparison with 255 keeps turns_used from being raised past that value.
    if (calls_left_ == 0 || work.turns_used == 255) {
      co_return std::unexpected(ac::ControllerFaultKind::browser(ac::BrowserFault::TurnLimit));
    }
    // Charged before the request goes out: a call that fails or is cancelled has still used its
    // turn.
    --calls_left_;
    ++work.turns_used;

    // The whole context is rebuilt for each call as one user message. The model has no earlier
    // messages to look back on, only the step lines, the note and the page.
    std::string message = "Objective: " + *objective_ + "\n\nSteps so far:\n";
    for (const std::string& step : history_) message += "- " + step + "\n";
    // The stored note is used only when the caller brought no feedback; otherwise it stays for a
    // later call. Taking it by exchange means it is told once.
    if (!feedback) feedback = std::exchange(note_, std::nullopt);
    if (feedback) message += "\nHost note: " + *feedback + "\n";
    message += "\nThe page:\n" + page;
    pt::LeadUserMessage said{{pt::LeadText{std::move(message)}}};
    // A screenshot goes with one call only, whatever becomes of it: its place in the steps says so afterwards.
    const std::optional<std::string> image = std::exchange(image_, std::nullopt);
    if (image) {
      said.items.emplace_back(pt::LeadText{std::string(kLoopImageNote)});
      said.items.emplace_back(pt::LeadImage{"image/png", *image});
      // Marks the step as delivered only when the last history line is still the bare screenshot
      // tool name. A line already extended, or another step in last place, is left alone.
      if (!history_.empty() && history_.back() == ap::browser_tool_name(ap::BrowserTool::Screenshot)) {
        history_.back() += ": " + std::string(kLoopImageDeliveredNote);
      }
    }
    std::vector<pt::LeadMessage> messages{std::move(said)};
    pt::LeadRequest request = page_assist::page_assist_model_request(model, tools, "", std::move(messages));
    // The fields set from here on replace what the shared request builder chose, so the loop's own
    // prompt and tools apply.
    request.prompt_cache_key.reset();
    request.system = {{std::string(kLoopSystemPrompt), true}};
    request.tools = tools;
    // The loop handles one step per answer; with parallel calls the extra ones would be dropped by
    // the selection below.
    request.parallel_tool_calls = false;
    if (image) request.image_fence = fence_;

    ++calls_sent_;
    auto turn = co_await call(std::move(request));
    // Must come before the general failure below: call() reports a passed deadline as Cancelled,
    // and only last_stop_ shows that it was a timeout.
    if (!turn && last_stop_ == pt::CallRaceStop::DeadlinePassed) {
      co_return std::unexpected(ac::ControllerFaultKind::browser(
          ac::BrowserFaultKind::with(ac::BrowserFault::ModelTerminal, ac::ProviderErrorKind::Timeout)));
    }
    if (!turn) co_return std::unexpected(model_failure_fault(turn.error()));
    // Usage is added as soon as a turn arrives, so answers that are refused further down are
    // counted too.
    usage_.add(page_assist::PageAssistUsage{turn->usage.input_tokens, turn->usage.cached_input_tokens,
                                            turn->usage.cache_write_tokens, turn->usage.output_tokens,
                                            turn->usage.reasoning_tokens, turn->cost});

    const pt::LeadToolCall* call = nullptr;
    std::string text;
    bool text_over = false;
    for (const pt::LeadAnswerItem& item : turn->items) {
      if (const auto* tool = std::get_if<pt::LeadToolCall>(&item)) {
        // Only the first tool call in the answer is kept; any later one is ignored.
        if (call == nullptr) call = tool;
      } else if (const auto* piece = std::get_if<pt::LeadText>(&item)) {
        // A piece that would pass the limit is left out, but a shorter one after it may still be
        // added. Text with text_over set may thus have gaps, which is why it is neither returned
        // as the answer nor kept in said_.
        if (text.size() + piece->text.size() > kLoopAnswerBytes) {
          text_over = true;
        } else {
          text += piece->text;
        }
      }
    }
    if (call == nullptr) {
      // Too much text is reported as a limit fault, and an answer with neither text nor a call as
      // unsupported output. Both end the turn without another attempt.
      if (text_over) co_return std::unexpected(protocol_fault(ac::ModelProtocolFault::Limit));
      if (text.empty()) co_return std::unexpected(protocol_fault(ac::ModelProtocolFault::UnsupportedOutput));
      answer_ = std::move(text);
      co_return Answer{std::nullopt};
    }
    // Clears what belonged to the previous call. Without this, a later call could be read together
    // with an old question, form plan or act batch.
    said_.reset();
    form_plan_.reset();
    act_batch_.reset();
    if (!text_over && !text.empty()) said_ = std::move(text);
    // With the replace handler, broken UTF-8 in the arguments becomes replacement characters; the
    // library's default would throw here.
    const std::string arguments = call->arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto decoded = ap::decode_tool_call(call->name, arguments, checks);
    if (decoded) {
      if (const auto* fill = std::get_if<ap::FillFormCall>(&*decoded)) form_plan_ = fill->plan;
      const auto* act = std::get_if<ap::ActCall>(&*decoded);
      if (act != nullptr) act_batch_ = act->batch;
      ac::LoopProposal proposal = loop_proposal_of(*decoded);
      // Only a decoded call enters the history. A refused one is told through the feedback
      // instead, so it never looks like a step that was taken.
      history_.push_back(act != nullptr ? act_line(act->batch) : proposal_line(proposal));
      // Keeps the newest kLoopHistorySteps lines by dropping the oldest, which bounds the size of
      // later messages.
      if (history_.size() > kLoopHistorySteps) history_.pop_front();
      co_return Answer{std::move(proposal)};
    }
    // The model hears once what to correct in its call, in the protocol's own words; a second refusal ends the
    // turn.
    feedback = ap::explain_refused_call(call->name, arguments, tool_schema(call->name), checks)
                   .value_or("invalid_tool_call: nothing ran. " + ap::fixed_refusal_reason(decoded.error()));
  }
  // Reached when every attempt gave a call that couldn't be decoded.
  co_return std::unexpected(protocol_fault(ac::ModelProtocolFault::ToolCall));
}

WorkStepLoopPort::WorkStepLoopPort(ac::StepWaitContext wait, ac::StepLoopWork& work, WorkLoopModel& model,
                                   WorkLoopPageSteps& page, ac::ActionPreparationPort& preparation,
                                   ac::CompoundFormModel& compound, LoopNavigationAdmission admit)
    : wait_(wait),
      work_(work),
      model_(model),
      page_(page),
      preparation_(preparation),
      compound_(compound),
      admit_(std::move(admit)) {
  // A failed action the model can learn from goes back to its next turn, as the program's loop always did.
  actions_.hand_back_allowed = true;
}

namespace {

// The slot of an action sent to the page and not yet settled: it is taken only for its settlement.
constexpr std::uint8_t kActionSlotInProgress = 1;

std::vector<std::uint8_t> dispatch_bytes(std::uint64_t dispatch) {
  std::vector<std::uint8_t> bytes(8);
  // Low byte first: dispatch 258 is 0x0102 and gives 02 01 followed by six zero bytes. The action
  // slot and the failed record in record_effect both use this form, so the same dispatch has the
  // same bytes in both.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(dispatch >> (8 * i));
  return bytes;
}

// The failure the page's verdict named, for a settle fault that is one; none for any other answer.
std::optional<ac::ActionFailure> page_refusal(const ac::ControllerFaultKind& fault) {
  // Unwraps the fault a layer at a time: an ActionRejected browser fault, its action detail with
  // Failed, then the failure itself. A mismatch at any layer yields none, and the caller then
  // treats the fault as something other than a refusal by the page. action_failed builds this same
  // shape.
  if (!fault.is(ac::BrowserFault::ActionRejected)) return std::nullopt;
  const auto* detail = std::get_if<ac::ActionFaultDetail>(&fault.browser_detail()->detail);
  if (detail == nullptr || detail->fault != ac::ActionFault::Failed) return std::nullopt;
  const auto* failure = std::get_if<ac::ActionFailure>(&detail->detail);
  if (failure == nullptr) return std::nullopt;
  return *failure;
}

}  // namespace

ac::BoundAction TaskActionLedgers::bind_prepared_action(const ac::ExecutionPrepared& prepared) {
  ac::BoundAction bound;
  // Ties the prepared action to the dispatch already made. When the page refused it, the failure
  // is written to fields[0] and the kind is changed to kBoundForPolicy; record_effect reads the
  // failure back from that field.
  bound.record.values = {dispatch_, prepared.id};
  if (failure_) {
    bound.kind = ac::kBoundForPolicy;
    bound.record.fields[0] = static_cast<std::uint8_t>(*failure_);
  }
  return bound;
}

ac::LedgerAnswer TaskActionLedgers::settle_action(const ac::BoundAction& bound) {
  ac::LedgerAnswer settled;
  settled.state = ac::kSettlementSettled;
  settled.record = bound.record;
  settled.record.state = ac::kSettlementSettled;
  // The dispatch id that bind_prepared_action put in values[0] is returned as the settled value.
  settled.value = bound.record.values[0];
  return settled;
}

ac::LedgerAnswer TaskActionLedgers::settle_failed_action(const ac::FailedActionRecord&,
                                                         std::optional<std::uint8_t> reason) {
  ac::LedgerAnswer settled;
  settled.state = ac::kSettlementSettled;
  settled.record.state = ac::kSettlementSettled;
  // Without a failure fields[0] keeps its default. A missing reason is written as 0, so it looks
  // the same as a reason of 0.
  if (failure_) settled.record.fields[0] = static_cast<std::uint8_t>(*failure_);
  settled.record.fields[1] = reason.value_or(0);
  settled.record.values = {dispatch_, 0};
  settled.value = dispatch_;
  return settled;
}

ac::PolicyLedgerAnswer TaskActionLedgers::record_effect(const ac::LedgerRecord& record) {
  ac::FailedActionRecord failed;
  failed.complete = true;
  failed.state = ac::kFailedRecordClosed;
  failed.action = dispatch_bytes(record.values[0]);
  // Casts fields[0] back to a failure, so this expects a record that bind_prepared_action filled
  // for a refused action.
  return ac::PolicyFailed{std::move(failed), static_cast<ac::ActionFailure>(record.fields[0])};
}

ac::ControllerResult<ac::LoopDispatch> WorkStepLoopPort::dispatch_action(const ac::LoopPreparedAction& action) {
  // The action goes to the very node it was prepared on, which only the preparation just before names.
  const auto target = std::exchange(prepared_target_, std::nullopt);
  // The exchange above spends the target, so a second dispatch without a new preparation ends
  // here. The fingerprint must also match, which stops an action prepared for one node from being
  // sent to another.
  if (!target || target->fingerprint != action.target_key) return std::unexpected(ac::contract_fault());
  auto dispatched = page_.dispatch_action(action, *target);
  // The slot is filled only after the page took the action; a refused dispatch leaves it as it
  // was.
  if (dispatched) actions_.slot = ac::ActionSlot{kActionSlotInProgress, ac::SlotAction{dispatch_bytes(dispatched->id)}};
  return dispatched;
}

// The settle's half of an action: the page's verdict binds the prepared action, and the controller's dispatch has it
// prepared again against the look it was proposed on and routed through the task's ledgers. It decides what becomes
// of an action the page refused: handed back to the model's next turn, or the end of the task (a credential boundary,
// an action the page would not take).
std::optional<ac::ControllerResult<void>> WorkStepLoopPort::dispatch_page_answer(
    const ac::LoopDispatch& dispatch, const ac::ControllerResult<void>& answered) {
  // An empty return means the page gave no refusal of its own, and the caller must report the
  // original fault. Any other return is the result of the controller's dispatch and settles the
  // matter.
  std::optional<ac::ActionFailure> failure;
  if (!answered) {
    failure = page_refusal(answered.error());
    if (!failure) {
      // There is nothing to settle for a fault that isn't the page's refusal, so the slot is freed
      // before leaving.
      actions_.slot = {};
      return std::nullopt;
    }
  }
  page_refusal_ = failure;
  // proposed_ is set by prepare_page_action; without it there is no action to prepare again, so
  // settling can't go on.
  if (!proposed_) return std::unexpected(ac::contract_fault());
  // Has to come before the dispatch below, whose ledger calls write the dispatch id and the
  // failure into their records.
  ledgers_.page_answered(dispatch.id, failure);
  ac::WorkPageState* committed = nullptr;
  if (wait_.work.page_states) {
    if (auto page = ac::current_page_state(wait_.work)) committed = &page->get();
  }
  // The same ledgers object is passed three times because it answers for three ledger roles.
  // `committed` stays null when there is no current page state.
  const ac::PageActionLedgers ledgers{preparation_, ledgers_, ledgers_, ledgers_, committed};
  auto settled =
      ac::dispatch_page_action(wait_.work, actions_, ledgers, ac::PageActionRecord{*proposed_, proposed_->variant, 0});
  if (!settled) return std::unexpected(settled.error());
  actions_.slot = {};
  return ac::ControllerResult<void>{};
}

void WorkStepLoopPort::report_failed_action(const ac::LoopPreparedAction& action) {
  // A failed action's node is a recent step like a settled one: the model is told when it keeps going back.
  recent_.push_back(action.target_key);
  // Drops the oldest step, so the list never holds more than kLoopRecentSteps.
  if (recent_.size() > kLoopRecentSteps) recent_.pop_front();
}

ac::ControllerResult<void> WorkStepLoopPort::record_completed_action(const ac::LoopSettledAction&) {
  return ac::ControllerResult<void>{};
}

asio::awaitable<ac::ControllerResult<ac::PageObservation>> WorkStepLoopPort::run_first_look_task(
    const ac::PageObservation&) {
  // This port runs the step loop only. Being asked for this or the next two kinds of run is
  // answered with a contract fault rather than with an empty success.
  co_return std::unexpected(ac::contract_fault());
}

asio::awaitable<ac::ControllerResult<ac::PageObservation>> WorkStepLoopPort::run_whole_work_task() {
  co_return std::unexpected(ac::contract_fault());
}

asio::awaitable<ac::ControllerResult<void>> WorkStepLoopPort::run_decision_only_task() {
  co_return std::unexpected(ac::contract_fault());
}

// A program run makes no separate decision call: the first decision is the settled look itself, its generation
// the marker.
asio::awaitable<ac::ControllerResult<ac::MarkedObservation>> WorkStepLoopPort::take_first_decision(
    const ac::PageObservation& look) {
  co_return ac::MarkedObservation{look, look.snapshot_generation};
}

asio::awaitable<ac::ControllerResult<ac::DecisionTurnEnd>> WorkStepLoopPort::run_decision_turn(
    const ac::MarkedObservation& look) {
  co_return ac::DecisionTurnEnd{look.observation, look.marker, ac::WorkTaskPhase::Continue, false};
}

ac::ControllerResult<ac::WorkTaskPhase> WorkStepLoopPort::check_observation_phase(const ac::PageObservation&) {
  // The page must still be the one the run was started for; otherwise its fault goes out in place
  // of a phase.
  if (auto same = ac::check_page_identity(wait_.page, wait_.run); !same) return std::unexpected(same.error());
  return ac::WorkTaskPhase::Continue;
}

asio::awaitable<ac::ControllerResult<ac::LoopStep>> WorkStepLoopPort::turn_on(ac::PageObservation look,
                                                                              std::optional<std::string> feedback) {
  // This turn is the provider's: a failed action handed back to it is heard here (the host's note on the step), so
  // the page state's one continuation is free for the next.
  if (wait_.work.page_states) {
    if (auto page = ac::current_page_state(wait_.work)) page->get().continuation.reset();
  }
  // Actions left from an earlier act end here, because the model is about to choose again. The
  // note about them is added on a new line after the caller's feedback, or becomes the feedback
  // when there is none.
  if (auto left = drop_act_batch()) feedback = feedback ? *feedback + "\n" + *left : std::move(*left);
  auto proposal = co_await model_.next_proposal(work_, look, std::move(feedback));
  // The model's question is answered before its proposal reaches the loop: its next turn, on the same look, hears
  // the person. Each turn spends a model call, so the model's budget bounds these turns too.
  while (proposal && *proposal && asks_person(**proposal)) {
    // A fault from the question ends the turn, while a refusal to ask comes back as an ordinary
    // note and leads to another model call.
    auto note = co_await person_question();
    if (!note) co_return std::unexpected(note.error());
    proposal = co_await model_.next_proposal(work_, look, std::move(*note));
  }
  if (!proposal) co_return std::unexpected(proposal.error());
  // Must run before `look` is moved into the step below, since the node keys are taken from it.
  // Only an act fills the batch.
  if (*proposal && (*proposal)->kind == ac::BrowserOperationKind::Act) hold_act_batch(look);
  ac::LoopStep step{std::move(look)};
  // Read through the step because `look` has been moved from by now.
  step.marker = step.observation.snapshot_generation;
  step.proposal = std::move(*proposal);
  co_return step;
}

void WorkStepLoopPort::hold_act_batch(const ac::PageObservation& look) {
  const auto& batch = model_.act_batch();
  if (!batch || batch->actions.empty()) return;
  // The full size is kept while batch_ shrinks. The difference gives the number of steps taken for
  // next_batch_step and for the note in drop_act_batch.
  batch_size_ = batch->actions.size();
  for (const ap::TypedAction& action : batch->actions) {
    // References belong to the look the model saw, so each node is also held by a key with which
    // it can be found in later looks.
    BatchAction held{static_cast<std::uint8_t>(action.kind), page_action_input(action),
                     look_node_key(look, action.target), std::nullopt};
    if (action.kind == ap::ActionKind::Select) held.option = look_node_key(look, action.option);
    // The values of all the actions are joined into one identity, so the fingerprint of the first
    // proposal covers the whole act. Two acts that differ only in their third action are different
    // proposals.
    add_action_identity(act_identity_, action.target, held.input);
    batch_.push_back(std::move(held));
  }
  // The first action is the proposal itself, on the look the model saw.
  next_input_ = std::move(batch_.front().input);
  // From here batch_ holds only what is still to come: an act of three actions leaves batch_size_
  // at 3 and two entries waiting.
  batch_.pop_front();
}

std::optional<ac::LoopStep> WorkStepLoopPort::next_batch_step(const ac::PageObservation& look) {
  if (batch_.empty()) return std::nullopt;
  BatchAction& next = batch_.front();
  const ac::SnapshotNode* target = next.target ? look_node(look, *next.target) : nullptr;
  // When the node can't be found on this look the batch is left untouched. The model turn that
  // follows then drops it and tells the model how many actions were not carried out.
  if (target == nullptr) return std::nullopt;
  if (next.input.kind == ao::PageActionKind::Select) {
    const ac::SnapshotNode* option = next.option ? look_node(look, *next.option) : nullptr;
    if (option == nullptr) return std::nullopt;
    // The option is found again by its key and its number renewed, since the old reference was
    // given on an earlier look.
    next.input.option = option->id;
  }
  // Its place in the act tells it from an equal action before it (a second Tab on the same field).
  act_identity_.assign(std::to_string(batch_size_ - batch_.size()));
  // The place put in front is counted from 0. In an act of three the first action has left the
  // batch, so the second gets 3 - 2 = 1 and the third 3 - 1 = 2.
  add_action_identity(act_identity_, target->id, next.input);
  ac::LoopStep step{look};
  step.marker = look.snapshot_generation;
  step.proposal = ac::LoopProposal{ac::BrowserOperationKind::Act};
  step.proposal->action = ac::ProposedPageAction{next.kind, {{target->id, true}}};
  // `next` refers to the front of the batch, so its input is moved out before pop_front destroys
  // it.
  next_input_ = std::move(next.input);
  batch_.pop_front();
  return step;
}

std::optional<std::string> WorkStepLoopPort::drop_act_batch() {
  // Cleared even when no actions are left, so the next proposal can't inherit the input or the
  // identity of this act.
  next_input_.reset();
  act_identity_.clear();
  if (batch_.empty()) return std::nullopt;
  const std::size_t left = batch_.size();
  batch_.clear();
  // With five actions and two left the note says 2 of 5 were not carried out, from action 5 - 2 +
  // 1 = 4 on.
  return "act_stopped: " + std::to_string(left) + " of the act's " + std::to_string(batch_size_) +
         " actions were not carried out, from action " + std::to_string(batch_size_ - left + 1) +
         " on; the page is as the actions before them left it.";
}

asio::awaitable<ac::ControllerResult<ac::LoopStep>> WorkStepLoopPort::raced_turn_on(
    ac::PageObservation look, std::optional<std::string> feedback) {
  // The model's cancellation is handed to the race, so that a run that stops raises the flag of
  // the call in flight and doesn't only abandon it.
  co_return co_await ac::race_with_run_events(turn_on(std::move(look), std::move(feedback)),
                                              &model_.call_cancellation(), wait_.run, wait_.events);
}

bool WorkStepLoopPort::asks_person(const ac::LoopProposal& proposal) const {
  // Without an asker this is false, and the proposal goes on to the loop as an ordinary
  // show_for_human step.
  return asker_ && proposal.kind == ac::BrowserOperationKind::ShowForHuman &&
         proposal.reason == static_cast<std::uint8_t>(ap::HumanReason::UserDecision);
}

asio::awaitable<ac::ControllerResult<std::string>> WorkStepLoopPort::person_question() {
  // The cap answers with a note, not a fault: the task goes on and the model has to decide for
  // itself.
  if (questions_ >= kPersonQuestionsPerTask) {
    co_return "ask_refused: nothing was asked. The person was asked " + std::to_string(kPersonQuestionsPerTask) +
        " questions already; decide yourself, or finish with what the page shows.";
  }
  const std::string_view said = model_.said() ? core::utf8::trim_white_space(*model_.said()) : std::string_view{};
  if (said.empty()) {
    co_return std::string(
        "ask_refused: nothing was asked. Write your question for the person as text beside the show_for_human "
        "call.");
  }
  // Counted only now, so a call without a written question costs none of the allowance. A question
  // that then fails to reach the person does count.
  ++questions_;
  std::string question = core::utf8::clip_with_ellipsis(question_text(said), kPersonQuestionBytes);
  // Every turn is raced against the run's events by its caller, this wait with it: the run's stop or deadline ends
  // it.
  auto reply = co_await ask_person(question);
  if (!reply) co_return std::unexpected(reply.error());
  co_return person_reply_note(question, *reply);
}

asio::awaitable<ac::ControllerResult<PersonReply>> WorkStepLoopPort::ask_person(std::string question) {
  auto reply = co_await wait_heard<PersonReply>([&](std::function<void(PersonReply)> answered) {
    // Nothing here sets this flag to true, so the question isn't ended early from this side,
    // unlike the one asked while the person holds the page.
    return asker_(std::move(question), std::make_shared<std::atomic<bool>>(false), std::move(answered));
  });
  if (!reply) co_return std::unexpected(reply.error());
  // When the asker didn't take the question there is no reply, and a default PersonReply stands in
  // for it.
  co_return reply->value_or(PersonReply{});
}

// The person's hold of the page: the first of their answer and their close of its window ends it, heard on any
// thread and waited for on the task's runtime thread.
struct WorkStepLoopPort::HeldPage {
  std::mutex lock;
  std::optional<PersonReply> reply;
  bool closed = false;
  PersonQuestionEnd question_ended = std::make_shared<std::atomic<bool>>(false);
  agent_runtime::AsyncNotification heard;

  void close() {
    {
      const std::lock_guard held(lock);
      // Closing and answering both check both fields under the lock, so exactly one of them ends
      // the hold and the later one changes nothing.
      if (reply || closed) return;
      closed = true;
    }
    // The question about the page is settled as handed back, so that it no longer points at a window that is gone.
    question_ended->store(true, std::memory_order_release);
    heard.notify_all();
  }
  void answer(PersonReply answered) {
    {
      const std::lock_guard held(lock);
      if (reply || closed) return;
      reply = std::move(answered);
    }
    heard.notify_all();
  }
};

asio::awaitable<ac::ControllerResult<std::optional<std::string>>> WorkStepLoopPort::person_holds_page(
    std::uint8_t reason, std::string host) {
  const auto cannot_complete = std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Shutdown));
  // Both callbacks share ownership of the hold, so a window closed after this coroutine has ended
  // still finds a live object.
  auto held = std::make_shared<HeldPage>();
  agent_runtime::NotificationWait wait(co_await asio::this_coro::executor);
  // Armed before the window is shown, since the person could close it before the question is even
  // asked.
  wait.arm(held->heard);
  if (!co_await page_.show_page_to_person(host, [held] { held->close(); })) co_return cannot_complete;
  // The ended flag goes along with the question, which lets close() mark it as settled from the
  // other side.
  const bool asked = asker_(hand_over_question(reason, host), held->question_ended,
                            [held](PersonReply reply) { held->answer(std::move(reply)); });
  if (!asked) co_return cannot_complete;
  co_await wait.wait();
  std::optional<PersonReply> reply;
  {
    const std::lock_guard lock(held->lock);
    // A closed window counts as handing the page back, with a fixed note in place of the person's
    // words.
    if (held->closed) co_return std::string(kClosedHandBackNote);
    reply = std::move(held->reply);
  }
  if (!reply) co_return std::unexpected(ac::contract_fault());
  switch (reply->kind) {
    case PersonReplyKind::Answered:
      co_return hand_back_note(reply->text);
    case PersonReplyKind::Unanswered:
      // No answer gives an empty optional, which makes resume_after_hand_over end without a next
      // step.
      co_return std::optional<std::string>{};
    case PersonReplyKind::NotAsked:
      break;
  }
  co_return cannot_complete;
}

void WorkStepLoopPort::extend_task_time(std::chrono::nanoseconds extension) {
  // The original deadlines are saved once, and each call counts from them, not from the last
  // value. Extending by 30 minutes and then by 5 leaves the deadline 5 minutes after the original,
  // which is how a generous hold is later cut down to the time really used.
  if (!std::exchange(limits_taken_, true)) {
    run_limit_ = wait_.run.deadline;
    work_limit_ = wait_.work.deadline;
  }
  const auto moved = [&](const std::optional<platform::Clock::time_point>& limit) {
    // A run without a deadline stays without one.
    return limit ? std::optional(*limit + std::chrono::duration_cast<platform::Clock::time_point::duration>(extension))
                 : limit;
  };
  wait_.run.deadline = moved(run_limit_);
  wait_.work.deadline = moved(work_limit_);
  if (handed_) handed_->set_extension(extension);
}

asio::awaitable<ac::ControllerResult<std::optional<ac::LoopStep>>> WorkStepLoopPort::resume_after_hand_over(
    const ac::LoopStep& step) {
  using Resumed = ac::ControllerResult<std::optional<ac::LoopStep>>;
  // Nobody to hand the page to, or the task's hand-overs spent: the task ends handed over.
  if (!asker_ || !step.proposal || hand_overs_ >= kPersonHandOversPerTask) co_return Resumed{std::nullopt};
  // Counted before the page is shown, so a hand-over that fails also uses one of the allowed
  // number.
  ++hand_overs_;
  // Read before the person gets the page; afterwards it may already be somewhere else, and the
  // site check needs the starting point.
  const std::string handed_at = page_.page_location();
  const auto parsed = url::parse(handed_at);
  // Whatever ends the wait (the run's stop or deadline with it), the page goes back out of sight.
  struct TakeBack {
    WorkLoopPageSteps* page;
    void now() {
      // The pointer is emptied on first use, so calling now() and then leaving the scope withdraws
      // the page once, not twice.
      if (auto* held = std::exchange(page, nullptr)) held->withdraw_page();
    }
    ~TakeBack() { now(); }
  } take_back{&page_};
  // The person's time is not the task's: its deadline is held off while they have the page, and from the hand-back
  // on it is as much later as they had it. The run's events (its stop) and the question's own limit still end the
  // wait.
  platform::Clock* clock = wait_.work.clock;
  const auto handed_from = clock != nullptr ? std::optional(clock->now()) : std::nullopt;
  // Grants the longest possible hold in advance, because the real time isn't known yet. If earlier
  // hand-overs took 2 minutes and this one takes 3, the deadline is moved by 2 minutes plus the
  // longest hold now and by 5 minutes in all afterwards.
  if (handed_from) extend_task_time(handed_total_ + kPersonHandOverLongest);
  auto back = co_await ac::race_with_run_events(
      person_holds_page(step.proposal->reason, parsed ? std::string(parsed->host()) : std::string()), nullptr,
      wait_.run, wait_.events);
  if (handed_from) {
    // Time beyond the longest hold isn't credited, so one hand-over never adds more than
    // kPersonHandOverLongest.
    handed_total_ += std::min<std::chrono::nanoseconds>(clock->now() - *handed_from, kPersonHandOverLongest);
    extend_task_time(handed_total_);
  }
  if (!back) co_return std::unexpected(back.error());
  // The person gave no answer: the caller gets no next step, and the guard takes the page back on
  // the way out.
  if (!*back) co_return Resumed{std::nullopt};
  // The agent never regains a page that left the site it was handed over on.
  if (!hand_back_allowed(handed_at, page_.page_location())) {
    co_return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::HumanTakeover));
  }
  take_back.now();
  // The person may have changed the page since this outcome was left, so it is dropped before the
  // new look is taken.
  wait_.work.pending_outcome.reset();
  auto look = co_await ac::observe_until_page_settles(wait_);
  if (!look) co_return std::unexpected(look.error());
  // The note from the hand-back becomes the feedback of the next turn, so the model hears why the
  // page may look different.
  auto next = co_await raced_turn_on(std::move(*look), std::move(**back));
  if (!next) co_return std::unexpected(next.error());
  co_return Resumed{std::move(*next)};
}

asio::awaitable<ac::ControllerResult<ac::LoopStep>> WorkStepLoopPort::model_turn(ac::LoopTurnInput input) {
  // The act's next action follows the one that settled, on the look it left, before the model hears of either.
  if (input.kind == ac::LoopTurnKind::AfterAction) {
    // Steps from a batch cost no model call. Only when there is none, or its node can't be found,
    // does the turn go to the model.
    if (auto next = next_batch_step(input.observation)) co_return std::move(*next);
  }
  std::optional<std::string> feedback;
  if (input.feedback) feedback = std::string(input.feedback->record.begin(), input.feedback->record.end());
  co_return co_await turn_on(std::move(input.observation), std::move(feedback));
}

std::optional<ac::HostFeedback> WorkStepLoopPort::build_host_feedback(ac::LoopFeedback kind, const ac::LoopProposal&,
                                                                      const ac::PageObservation&, std::uint8_t detail) {
  // No note is built for a model while a navigation is still open: the page it would describe is not the one the
  // model will see.
  if (wait_.page.navigation_pending()) return std::nullopt;
  std::string text(feedback_text(kind));
  if (kind == ac::LoopFeedback::NavigationRefused || kind == ac::LoopFeedback::ScreenshotUnavailable) {
    // These two refusals can have several causes, so the number is added: a detail of 2 ends the
    // note with "(reason 2)".
    text += " (reason " + std::to_string(detail) + ")";
  }
  return ac::HostFeedback{kind, text_bytes(text)};
}

ac::ProposalFingerprint WorkStepLoopPort::fingerprint_proposal(const ac::LoopProposal& proposal,
                                                               const ac::PageObservation& observation) {
  // Builds the identity of a proposal together with the page it was made on. Variable-length parts
  // are framed and the targets are preceded by their count, so neighbouring fields can't run into
  // each other.
  core::Sha256 hash;
  hash.framed(kProposalDomain);
  hash.u32_le(static_cast<std::uint32_t>(proposal.kind)).u32_le(proposal.reason).framed(proposal.address);
  hash.u32_le(proposal.wait.duration_ms);
  hash.framed(
      std::string_view(reinterpret_cast<const char*>(proposal.wait.condition.data()), proposal.wait.condition.size()));
  if (proposal.action) {
    hash.u32_le(proposal.action->variant).u64_le(proposal.action->targets.size());
    for (const ac::ActionTarget& target : proposal.action->targets) hash.u32_le(target.reference);
  }
  // Another text typed, option chosen or key pressed on the same nodes is another act.
  if (proposal.kind == ac::BrowserOperationKind::Act) hash.framed(act_identity_);
  // The same fields with other values, or another submit, are another fill.
  if (const auto& plan = model_.form_plan(); plan && proposal.kind == ac::BrowserOperationKind::FillForm) {
    // Without the submit choice and the values, a corrected form on the same fields would look
    // like a repeat and be refused as such.
    hash.u32_le(plan->submit);
    for (const ap::FormPlanField& field : plan->fields) hash.framed(field.value);
  }
  const auto identity = hash.finish();
  const auto look = look_digest(observation);
  ac::ProposalFingerprint fingerprint{};
  std::ranges::copy(identity, fingerprint.begin());
  // The look's digest is kept as a separate part behind the identity. The same step on a changed
  // page therefore agrees in the first part and differs in the second. Both digests are 32 bytes,
  // which the fingerprint must have room for.
  std::ranges::copy(look, fingerprint.begin() + ac::kProposalIdentityBytes);
  return fingerprint;
}

bool WorkStepLoopPort::same_look(const ac::LoopProposal&, const ac::PageObservation& observation) {
  const auto digest = look_digest(observation);
  const bool same = last_look_ == digest;
  // The question also updates the memory: asking twice with the same observation gives true the
  // second time, so it should be asked once per look.
  last_look_ = digest;
  return same;
}

asio::awaitable<ac::ControllerResult<ac::LoopStep>> WorkStepLoopPort::run_navigation_step(
    const ac::LoopNavigation& navigation, const ac::LoopStep&) {
  const bool back = navigation.proposal && navigation.proposal->kind == ac::BrowserOperationKind::Back;
  // There is no model call in flight during a navigation, hence the null cancellation; the model
  // turn after it brings its own.
  auto sent = co_await ac::race_with_run_events(back ? page_.go_back() : page_.navigate(navigation.target), nullptr,
                                                wait_.run, wait_.events);
  if (!sent) co_return std::unexpected(sent.error());
  // The look is taken only after the page has settled, so the model isn't shown the page while it
  // is still changing.
  auto look = co_await ac::observe_until_page_settles(wait_);
  if (!look) co_return std::unexpected(look.error());
  co_return co_await raced_turn_on(std::move(*look), std::nullopt);
}

// The page text goes with every turn: a locate or a read is answered by the next turn on the same look.
asio::awaitable<ac::ControllerResult<ac::LoopStep>> WorkStepLoopPort::run_locate_read_turn(
    const ac::LoopProposal&, const ac::PageObservation& observation) {
  co_return co_await raced_turn_on(observation, std::nullopt);
}

asio::awaitable<ac::ControllerResult<ac::LoopStep>> WorkStepLoopPort::run_suggestion_follow_up(
    const std::vector<std::uint8_t>&, const ac::PageObservation&) {
  co_return std::unexpected(ac::contract_fault());
}

// The backlog goes the way the task's end delivers what is left: a delivery at a time to the task's storage, each
// settled by storage's acknowledgement before the next is taken, until the ledger holds nothing. A delivery storage
// did not confirm, or one it acknowledged as another, ends the step with Audit and leaves the events with the ledger.
asio::awaitable<ac::ControllerResult<void>> WorkStepLoopPort::run_audit_backlog_step() {
  if (audit_ == nullptr) co_return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Audit));
  co_return co_await audit_->catch_up();
}

asio::awaitable<ac::ControllerResult<void>> WorkStepLoopPort::deliver_audit_backlog() {
  auto page = ac::current_page_state(wait_.work);
  if (!page) co_return std::unexpected(page.error());
  const auto& audit = page->get().audit;
  // Does nothing until kAuditBacklogRecords events are waiting, so the loop isn't held up by
  // storage at every step. One event fewer still counts as success without a delivery.
  if (!audit || audit->pending_count() < ac::kAuditBacklogRecords) co_return ac::ControllerResult<void>{};
  co_return co_await run_audit_backlog_step();
}

namespace {

// The preparation as the controller asks it, keeping the reference of the node it bound the action to: the
// prepared action names its node by fingerprint only, which two alike nodes share.
class BoundNodeOf final : public ac::ActionPreparationPort {
 public:
  explicit BoundNodeOf(ac::ActionPreparationPort& preparation) : preparation_(preparation) {}
  ac::ExecutionPreparation prepare_execution_action(const ac::ProposedPageAction& action,
                                                    const ac::PageObservation& observation) override {
    auto answer = preparation_.prepare_execution_action(action, observation);
    // Recorded only when the preparation succeeded; for any other answer `target` stays as it was.
    if (const auto* prepared = std::get_if<ac::ExecutionPrepared>(&answer)) target = prepared->target;
    return answer;
  }
  // A reference that is valid only on the observation passed to the preparation, so
  // prepare_page_action turns it into a key straight away.
  std::optional<std::uint16_t> target;

 private:
  ac::ActionPreparationPort& preparation_;
};

}  // namespace

ac::ControllerResult<ac::PreparedOrNot> WorkStepLoopPort::prepare_page_action(
    const ac::LoopProposal& proposal, const ac::PageObservation& observation,
    const std::vector<std::uint64_t>& recent_steps) {
  // Must come before action_input: AgentContextPageSteps forgets its input when a new action is
  // proposed, so the other order would wipe the values just given.
  if (proposal.action) page_.action_proposed(*proposal.action);
  if (auto input = std::exchange(next_input_, std::nullopt)) page_.action_input(std::move(*input));
  proposed_ = proposal.action;
  // Cleared first, so that a preparation that fails leaves no target from an earlier action for
  // dispatch_action to find.
  prepared_target_.reset();
  // Moves to the next place and wraps at the end: with two places the index goes 0, 1, 0. The look
  // before this one is therefore not overwritten as long as there is more than one place.
  actions_.current_snapshot = static_cast<std::uint8_t>((actions_.current_snapshot + 1) % actions_.snapshots.size());
  actions_.snapshots[actions_.current_snapshot] = observation;
  BoundNodeOf bound(preparation_);
  auto prepared = ac::prepare_page_action(bound, proposal, observation, recent_steps);
  // The target is kept only for a prepared action. In the other cases it stays empty and a
  // dispatch would be refused.
  if (prepared && bound.target && std::holds_alternative<ac::LoopPreparedAction>(*prepared)) {
    prepared_target_ = look_node_key(observation, *bound.target);
  }
  return prepared;
}

ac::ControllerResult<void> WorkStepLoopPort::record_dispatched_action(const ac::LoopDispatch&,
                                                                      const ac::PageObservation&, std::uint64_t) {
  ++dispatched_;
  return ac::ControllerResult<void>{};
}

asio::awaitable<ac::ControllerResult<ac::LoopSettledAction>> WorkStepLoopPort::settle_after_decision(
    const ac::LoopPreparedAction& action, const ac::LoopDispatch& dispatch) {
  // Cleared for this action; dispatch_page_answer sets it again when the page refuses.
  page_refusal_.reset();
  recent_.push_back(action.target_key);
  if (recent_.size() > kLoopRecentSteps) recent_.pop_front();
  auto done = co_await ac::race_with_run_events(page_.action_carried_out(dispatch), nullptr, wait_.run, wait_.events);
  // A refusal by the page goes through the controller's dispatch, and when that succeeds the task
  // goes on to a new look. An empty result means the fault wasn't the page's and is returned as it
  // came.
  if (auto dispatched = dispatch_page_answer(dispatch, done)) {
    if (!*dispatched) co_return std::unexpected(dispatched->error());
  } else if (!done) {
    co_return std::unexpected(done.error());
  }
  auto look = co_await ac::settle_and_observe(wait_);
  // Some observation faults pass once the page has had more time, so those get one longer attempt.
  // Any other fault ends the step.
  if (!look && ac::observation_retried_by_settling(look.error())) look = co_await ac::observe_until_page_settles(wait_);
  if (!look) co_return std::unexpected(look.error());
  co_return ac::LoopSettledAction{std::move(*look)};
}

std::optional<ac::HostFeedback> WorkStepLoopPort::build_action_outcome(const std::optional<ac::LoopPreparedAction>&,
                                                                       std::uint8_t code, std::uint8_t detail) {
  return ac::HostFeedback{ac::LoopFeedback::ActionOutcome, text_bytes(outcome_text(code, detail))};
}

std::optional<std::string> WorkStepLoopPort::acted_link_address(const ac::LoopPreparedAction& action,
                                                                const ac::PageObservation& observation) {
  for (const ac::SnapshotFrame& frame : observation.snapshot.frames) {
    for (const ac::SnapshotNode& node : frame.nodes) {
      // Finds the link by its fingerprint, which alike nodes share, so the first match in frame
      // order is returned. A node that isn't a link, or a link without a destination, gives none.
      if (node.role == ac::SnapshotRole::link && node.destination && ac::node_fingerprint(node) == action.target_key) {
        return node.destination;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> WorkStepLoopPort::check_navigation_target(std::string_view address) {
  const auto parsed = url::parse(address);
  // An empty result means the address may be opened. Text that doesn't parse and schemes other
  // than http and https, such as "ftp", are refused before the admission is asked.
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) return kLoopAddressRefused;
  // The model names the address, often from what the page told it: the task's own admission holds for every page
  // it goes to, not only for the one it started on.
  if (admit_ && !admit_(parsed->href())) return kLoopAddressNotAdmitted;
  return std::nullopt;
}

void WorkStepLoopPort::note_recent_visit(const ac::LoopPreparedAction& action) {
  // The visit is a memory for later turns: a full memory or one already held changes nothing here.
  (void)ac::note_recent_visit(visits_, {action.action_class, action.count, action.target_key},
                              ac::ControllerFaultKind::of(ac::FaultKind::Contract));
}

bool WorkStepLoopPort::page_still_loading(const ac::PageObservation& observation) {
  return ac::page_looks_loading(observation.snapshot);
}

asio::awaitable<ac::ControllerResult<std::string>> AgentContextPageSteps::land(std::string address) {
  struct Landing {
    std::mutex lock;
    std::optional<std::expected<std::string, std::uint8_t>> location;
    agent_runtime::AsyncNotification landed;
  };
  // Shared with the callback, so that a landing reported after this coroutine was dropped still
  // has somewhere to write.
  auto landing = std::make_shared<Landing>();
  agent_runtime::NotificationWait wait(co_await asio::this_coro::executor);
  wait.arm(landing->landed);
  const bool sent = navigate_ && navigate_(std::move(address), [landing](std::expected<std::string, std::uint8_t> at) {
                      {
                        const std::lock_guard held(landing->lock);
                        landing->location = std::move(at);
                      }
                      landing->landed.notify_all();
                    });
  // Covers both a missing navigate function and one that didn't take the request; in neither case
  // would a callback come to end the wait.
  if (!sent) co_return std::unexpected(navigation_fault());
  co_await wait.wait();
  std::optional<std::expected<std::string, std::uint8_t>> location;
  {
    const std::lock_guard held(landing->lock);
    location = std::move(landing->location);
  }
  if (!location) co_return std::unexpected(ac::contract_fault());
  if (!*location) {
    // A stale context can't be used again and is reported as lost. Other error codes count as a
    // failed navigation.
    if (location->error() == engine::kAgentStale)
      co_return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::ContextLost));
    co_return std::unexpected(navigation_fault());
  }
  co_return std::move(**location);
}

asio::awaitable<ac::ControllerResult<void>> AgentContextPageSteps::navigate(std::string address) {
  auto landed = co_await land(std::move(address));
  if (!landed) co_return std::unexpected(landed.error());
  // Stores where the page ended up, which after a redirect isn't the address that was asked for.
  landings_.push_back(std::move(*landed));
  if (landings_.size() > kLandingsKept) landings_.pop_front();
  co_return ac::ControllerResult<void>{};
}

asio::awaitable<ac::ControllerResult<void>> AgentContextPageSteps::go_back() {
  // Going back needs a page before the current one, so a single landing isn't enough.
  if (landings_.size() < 2) co_return std::unexpected(navigation_fault());
  // Back is a new navigation to the landing before the last. With A, B, C kept it opens B. The
  // list changes only after success, so a failed attempt leaves A, B, C as they were.
  auto landed = co_await land(landings_[landings_.size() - 2]);
  if (!landed) co_return std::unexpected(landed.error());
  landings_.pop_back();
  // B is replaced by the place it led to this time, which may differ from the first visit.
  landings_.back() = std::move(*landed);
  co_return ac::ControllerResult<void>{};
}

asio::awaitable<ac::ControllerResult<void>> WorkLoopPageSteps::action_carried_out(const ac::LoopDispatch&) {
  // The default for page steps without a later verdict: a dispatched action counts as carried out.
  co_return ac::ControllerResult<void>{};
}

asio::awaitable<bool> WorkLoopPageSteps::show_page_to_person(std::string, std::function<void()>) { co_return false; }

asio::awaitable<bool> AgentContextPageSteps::show_page_to_person(std::string host, std::function<void()> closed) {
  if (!presenting_.show) co_return false;
  auto shown = co_await wait_heard<bool>([&](std::function<void(bool)> told) {
    return presenting_.show(std::move(host), std::move(told), std::move(closed));
  });
  // A fault, an offer that wasn't taken and an answer of false all come out as "not shown", which
  // ends the hand-over.
  co_return shown && shown->value_or(false);
}

void AgentContextPageSteps::withdraw_page() {
  if (presenting_.withdraw) presenting_.withdraw();
}

namespace {

ac::ControllerFaultKind action_failed(ac::ActionFailure failure) {
  return ac::ControllerFaultKind::browser(ac::BrowserFaultKind::with(
      ac::BrowserFault::ActionRejected, ac::ActionFaultDetail{ac::ActionFault::Failed, failure}));
}

ac::ActionFailure action_failure_of(std::string_view word) {
  // Several words for a changed target share one failure. A word missing from the table becomes
  // BackendRefused, the same as "busy", so a new word works without an entry but tells the model
  // less.
  static constexpr std::array<std::pair<std::string_view, ac::ActionFailure>, 14> kFailures{{
      {"stale_reference", ac::ActionFailure::StaleReference},
      {"document_loading", ac::ActionFailure::TargetChanged},
      {"target_changed", ac::ActionFailure::TargetChanged},
      {"target_descriptor_changed", ac::ActionFailure::TargetChanged},
      {"target_descriptor_incomplete", ac::ActionFailure::TargetChanged},
      {"target_name_changed", ac::ActionFailure::TargetChanged},
      {"target_state_changed", ac::ActionFailure::TargetChanged},
      {"target_operations_changed", ac::ActionFailure::TargetChanged},
      {"target_geometry_changed", ac::ActionFailure::TargetChanged},
      {"target_disabled", ac::ActionFailure::TargetDisabled},
      {"credential_boundary", ac::ActionFailure::CredentialBoundary},
      {"target_occluded", ac::ActionFailure::TargetOccluded},
      {"unsupported_interaction", ac::ActionFailure::UnsupportedInteraction},
      {"busy", ac::ActionFailure::BackendRefused},
  }};
  const auto found = std::ranges::find(kFailures, word, &std::pair<std::string_view, ac::ActionFailure>::first);
  return found != kFailures.end() ? found->second : ac::ActionFailure::BackendRefused;
}

}  // namespace

std::optional<ac::ControllerFaultKind> read_page_action_verdict(std::string_view verdict) {
  constexpr std::string_view kFault = "E2:";
  // None means the action was carried out. A text starting with "E2:" is a fault:
  // "E2:target_disabled" yields the word target_disabled and, if that is a known code that didn't
  // reach the page, the TargetDisabled failure. A JSON object counts as success, while plain text
  // such as "ok" leaves the action unverified.
  if (!verdict.starts_with(kFault)) {
    // Anything but the runtime's evidence record is no proof the action was carried out, nor that it was not.
    const auto evidence = nlohmann::json::parse(verdict, nullptr, false);
    if (evidence.is_object()) return std::nullopt;
    return ac::ControllerFaultKind::browser(ac::BrowserFault::ActionUnverified);
  }
  const std::string_view word = verdict.substr(kFault.size());
  const auto code = ao::action_fault_code(word);
  // An action that may have reached the page is never reported as one that did not run.
  if (!code || ao::action_fault_applied(*code))
    return ac::ControllerFaultKind::browser(ac::BrowserFault::ActionUnverified);
  return action_failed(action_failure_of(word));
}

// One action's verdict, heard on any thread and taken on the runtime's: whichever comes first waits for the other.
struct AgentContextPageSteps::PendingAction {
  using Slot = LateAnswerSlot<Verdict>;
  using Channel = Slot::Channel;
  // Guards verdict and slot together. Either the verdict is stored first and the waiting side
  // finds it, or the slot is stored first and the verdict is sent to it; no order loses the
  // verdict.
  std::mutex lock;
  std::uint32_t id = 0;
  std::optional<Verdict> verdict;
  std::shared_ptr<Slot> slot;
};

void AgentContextPageSteps::action_proposed(const ac::ProposedPageAction& action) {
  input_.reset();
  // A click needs no further values, so an empty input is enough. Every other kind waits for
  // action_input and is denied at dispatch if that never came.
  if (action.variant == static_cast<std::uint8_t>(ap::ActionKind::Click)) input_ = PageActionInput{};
}

ac::ControllerResult<ac::LoopDispatch> AgentContextPageSteps::dispatch_action(const ac::LoopPreparedAction&,
                                                                              const PageNodeKey& target) {
  const std::optional<PageActionInput> input = input_;
  if (!act_ || !input) return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::ActionDenied));
  auto pending = std::make_shared<PendingAction>();
  pending->id = ++dispatched_;
  const bool sent = act_(target, *input, [pending](Verdict verdict) {
    std::shared_ptr<PendingAction::Slot> slot;
    {
      const std::lock_guard held(pending->lock);
      // Only the first verdict counts; a repeated callback is ignored.
      if (pending->verdict) return;
      // Copied, not moved, because the same verdict may still have to go to the waiting slot
      // below.
      pending->verdict = verdict;
      slot = pending->slot;
    }
    // Sent after the lock is released, so the receiving side isn't run while the lock is held.
    if (slot) (void)slot->answer(std::move(verdict));
  });
  // An action whose node is gone from the latest look, or a context that takes none, is refused unsent.
  if (!sent) return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::ActionDenied));
  // Stored only for an action that was sent. Its verdict may already be in by this time, which
  // action_carried_out allows for.
  pending_ = std::move(pending);
  return ac::LoopDispatch{pending_->id};
}

asio::awaitable<ac::ControllerResult<void>> AgentContextPageSteps::action_carried_out(
    const ac::LoopDispatch& dispatch) {
  const auto pending = std::exchange(pending_, nullptr);
  // The exchange above makes each dispatch waitable once. A second wait, or one with the id of
  // another dispatch, is a contract fault.
  if (!pending || pending->id != dispatch.id) co_return std::unexpected(ac::contract_fault());
  auto slot = std::make_shared<PendingAction::Slot>(co_await asio::this_coro::executor);
  // A verdict heard after this wait ended, or after the runtime went with its executor, is dropped.
  const PendingAction::Slot::Closer closer(slot);
  std::optional<Verdict> verdict;
  {
    const std::lock_guard held(pending->lock);
    // The verdict is looked for and the slot put in place under one lock; a verdict arriving
    // between two separate steps would be missed.
    if (pending->verdict) {
      verdict = pending->verdict;
    } else {
      pending->slot = slot;
    }
  }
  if (!verdict) {
    const auto receive = [](std::shared_ptr<PendingAction::Channel> from) -> asio::awaitable<std::optional<Verdict>> {
      // The error is redirected into a variable, so a closed channel becomes an empty result
      // instead of an exception.
      asio::error_code error;
      auto heard = co_await from->async_receive(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return std::nullopt;
      co_return heard;
    };
    using namespace asio::experimental::awaitable_operators;
    // A verdict that never comes leaves the action's outcome unknown: it may have reached the page.
    auto first = co_await (receive(slot->channel()) || timer_->sleep_for(kPageActionDeadline));
    // Index 1 means the timer ran out first, and an empty value at index 0 means the channel ended
    // without a verdict. The two are treated alike.
    if (first.index() == 1 || !std::get<0>(first)) {
      co_return std::unexpected(ac::ControllerFaultKind::browser(ac::BrowserFault::ActionUnverified));
    }
    verdict = std::move(*std::get<0>(first));
  }
  if (!*verdict) {
    // A lost context ends in ContextLost, and an action that was not carried out becomes a page
    // refusal that page_refusal can recognise. For any other code the outcome is unknown, and it
    // is reported as unverified.
    switch (verdict->error()) {
      case WorkAgentContexts::kActNoContext:
        co_return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::ContextLost));
      case WorkAgentContexts::kActNotCarriedOut:
        co_return std::unexpected(action_failed(ac::ActionFailure::BackendRefused));
      default:
        co_return std::unexpected(ac::ControllerFaultKind::browser(ac::BrowserFault::ActionUnverified));
    }
  }
  // A verdict that arrived isn't yet a success: its text may hold a fault, which read_ extracts.
  if (auto fault = read_(**verdict)) co_return std::unexpected(std::move(*fault));
  co_return ac::ControllerResult<void>{};
}

AgentContextPageSteps::Act context_page_actions(WorkAgentContexts& contexts, engine::ViewKey context,
                                                WorkAgentPagePort& port) {
  // Captures the contexts and the port by reference, so both must outlive the returned function.
  // The counter is shared, so copies of the function continue one sequence, starting at 1.
  return [&contexts, context, &port, numbers = std::make_shared<std::uint64_t>(0)](
             const PageNodeKey& target, const PageActionInput& input, AgentContextPageSteps::Acted acted) {
    auto command = port.action_command(target, input, ++*numbers);
    // Without a command nothing is sent and `acted` is never called. The false result makes
    // dispatch_action deny the action instead of waiting for a verdict.
    return command && contexts.act(context, std::move(*command), std::move(acted));
  };
}

}  // namespace nomvel::desktop::work_agent_task
