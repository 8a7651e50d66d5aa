#include "nomvel/desktop/work_agent_task/page_ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <expected>
#include <memory>
#include <utility>
#include <variant>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/fingerprints.hpp"
#include "nomvel/agent_controller/sip_hash.hpp"
#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/agentic/observation/semantic_approval.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/desktop/work_agent_task/late_answer.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

namespace ac = agent_controller;
namespace ao = agentic::observation;

using PageLookAnswer = std::expected<std::string, std::uint8_t>;
using LookSlot = work_agent_task::LateAnswerSlot<PageLookAnswer>;
using LookChannel = LookSlot::Channel;

// A page the runtime reads is named by its context: the context's key is the first of the page context's ids.
ao::Id128 key_bytes(const engine::ViewKey& key) {
  ao::Id128 bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(key.high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(key.low >> (56 - 8 * i));
  }
  return bytes;
}

std::optional<ao::PageContextIdentity> page_context_identity(const PageLookIdentity& identity) {
  // Before the page's first landing (or for an address the reader cannot parse) the page counts as a blank one.
  auto origin = url::parse(identity.address);
  if (!origin) origin = url::parse("about:blank");
  if (!origin) return std::nullopt;
  ao::PageContextIdentity page{.key = {},
                               .frame_number = ao::kTopFrameNumber,
                               .second_frame_number = 0,
                               .origin = std::move(*origin),
                               .trust = ao::PageTrust::Same};
  page.key.ids[0] = key_bytes(identity.context);
  page.key.kind = 1;
  return page;
}

ac::ControllerFaultKind observation_fault(ac::ObservationFault fault) {
  return ac::ControllerFaultKind::with(ac::FaultKind::Observation, ac::ObservationFailure{fault, std::nullopt});
}
ac::ControllerFaultKind result_fault(ac::ObservationResultFailure failure) {
  return ac::ControllerFaultKind::with(ac::FaultKind::Observation,
                                       ac::ObservationFailure{ac::ObservationFault::Result, failure});
}

std::string key_text(const engine::ViewKey& key) { return fmt::format("{:016x}{:016x}", key.high, key.low); }

std::uint64_t context_identity(const engine::ViewKey& key) {
  const ao::Id128 bytes = key_bytes(key);
  return ac::sip_hash_1_3(bytes);
}

// The frames as the controller compares two looks at one page: what each holds, not which look showed it.
bool same_frames(const ac::SemanticSnapshot& a, const ac::SemanticSnapshot& b) {
  if (a.frames.size() != b.frames.size()) return false;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    const ac::SnapshotFrame& x = a.frames[i];
    const ac::SnapshotFrame& y = b.frames[i];
    if (x.identity != y.identity || x.address != y.address || x.nodes != y.nodes) return false;
  }
  return true;
}

asio::awaitable<PageLookAnswer> receive_look(std::shared_ptr<LookChannel> channel) {
  asio::error_code error;
  auto answer = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::unexpected(WorkAgentContexts::kLookNoAnswer);
  co_return answer;
}

}  // namespace

ac::ControllerFaultKind page_look_fault(const ao::ReplyRefusal& refusal) {
  switch (refusal.kind) {
    case ao::ReplyRefusalKind::TooLong:
      return result_fault(ac::ObservationResultFailure{ac::ObservationResultFault::OutputLimit, {}});
    case ao::ReplyRefusalKind::Fault: {
      const auto fault = static_cast<ao::RuntimeFault>(refusal.code);
      // A page still loading, or a runtime busy with another read, is looked at again by the settle wait.
      if (fault == ao::RuntimeFault::DocumentLoading || fault == ao::RuntimeFault::Busy)
        return observation_fault(ac::ObservationFault::NotReady);
      if (fault >= ao::RuntimeFault::Unrecognised)
        return result_fault(ac::ObservationResultFailure{ac::ObservationResultFault::InvalidFault, {}});
      return result_fault(ac::ObservationResultFailure{ac::ObservationResultFault::Runtime,
                                                       static_cast<ac::PageRuntimeFault>(refusal.code)});
    }
    case ao::ReplyRefusalKind::WireRefused:
      if (refusal.code > static_cast<std::uint8_t>(ac::SemanticDecodeFault::Contract)) break;
      return result_fault(ac::ObservationResultFailure{ac::ObservationResultFault::Decode,
                                                       static_cast<ac::SemanticDecodeFault>(refusal.code)});
  }
  return result_fault(
      ac::ObservationResultFailure{ac::ObservationResultFault::Decode, ac::SemanticDecodeFault::Malformed});
}

ac::SnapshotFrame snapshot_frame_of(const ao::SemanticFrame& frame, const PageLookIdentity& identity) {
  ac::SnapshotFrame out;
  out.identity = key_bytes(identity.context);
  out.generation = frame.generation;
  out.position = 0;
  out.address = identity.address;
  out.nodes.reserve(frame.nodes.size());
  for (const ao::SemanticNode& node : frame.nodes) {
    ac::SnapshotNode mapped;
    if (node.destination) mapped.destination = std::string(node.destination->href());
    // The runtime keeps a link's visible words as its text, not its name: a node one can act on that has no name of
    // its own is named by its text, so that the page's actionable nodes are the named ones the controller counts.
    mapped.name = node.name;
    const bool named_by_text = !node.name && node.text && node.operations != 0;
    if (named_by_text) mapped.name = node.text;
    if (const auto* value = std::get_if<std::string>(&node.value)) {
      mapped.second_text = *value;
    } else if (!named_by_text) {
      mapped.second_text = node.text;
    }
    // The two role tables are the same table, number for number.
    mapped.role = static_cast<ac::SnapshotRole>(node.role);
    if (node.rect) {
      mapped.box = ac::SnapshotNodeBox{static_cast<float>(node.rect->x), static_cast<float>(node.rect->y),
                                       static_cast<float>(node.rect->w), static_cast<float>(node.rect->h)};
    }
    mapped.secret =
        node.sensitivity == ao::Sensitivity::Secret || std::holds_alternative<ao::RedactedValue>(node.value);
    mapped.states = node.states;
    mapped.id = node.ref;
    if (node.parent) mapped.parent = *node.parent;
    // A node the browser added is no part of the page's own content: never a link to follow.
    mapped.excluded = node.source != ao::kNodeSourcePage;
    // The operation bits are the operation codes' bits in both tables (click 0, fill 1, select 2, press 3, scroll 4).
    mapped.operations = node.operations;
    mapped.progress_indeterminate =
        node.role == ao::SemanticRole::Progress && std::holds_alternative<ao::NoValue>(node.value);
    if (node.landmark == ao::LandmarkKind::Form || node.form_facts) mapped.container_class = ac::kFormContainerClass;
    out.nodes.push_back(std::move(mapped));
  }
  return out;
}

namespace {

ac::PageObservation observation_of(const ao::SemanticFrame& frame, const PageLookIdentity& identity) {
  ac::PageObservation observation;
  observation.page_identity = {identity.context.high, identity.context.low};
  observation.context_identity = context_identity(identity.context);
  observation.document_identity = identity.document;
  observation.snapshot_generation = identity.look;
  observation.snapshot.frames.push_back(snapshot_frame_of(frame, identity));
  return observation;
}

}  // namespace

ac::ObservationResult read_page_look(const ao::PendingObservation& pending, std::string_view reply,
                                     const PageLookIdentity& identity) {
  auto frame = ao::read_runtime_reply(pending, reply);
  if (!frame) return std::unexpected(page_look_fault(frame.error()));
  return observation_of(*frame, identity);
}

WorkAgentPagePort::WorkAgentPagePort(AgentPageLooks& looks, engine::ViewKey context, ac::RunTimer& timer,
                                     WorkPageSettings settings)
    : looks_(looks), context_(context), timer_(timer), settings_(std::move(settings)) {}

asio::awaitable<ac::ObservationResult> WorkAgentPagePort::observe_page_for_step() {
  PageLookIdentity identity{context_, document_, looks_taken_ + 1, looks_.location(context_)};
  if (identity.look > ao::kMaxPageSafeInteger) co_return std::unexpected(ac::contract_fault());
  // Every landing the engine told of since the previous look is a document of its own.
  if (document_ == 0 || identity.address != document_address_) {
    identity.document = document_ + 1;
  }
  const auto page = page_context_identity(identity);
  if (!page) co_return std::unexpected(ac::contract_fault());
  ao::SemanticReadRequest request;
  request.context = page->key;
  request.caps = ao::ReadCaps{kPageLookTextBytes, kPageLookNodes, 0};
  const ao::RuntimeReadBudget budget{kPageLookNodes, kPageLookTextBytes, kPageLookWireBytes, kPageLookVisits, true,
                                     false};
  auto pending = ao::encode_observation_request(request, *page, identity.look, identity.look, budget);
  if (!pending) co_return std::unexpected(ac::contract_fault());
  looks_taken_ = identity.look;

  auto slot = std::make_shared<LookSlot>(co_await asio::this_coro::executor);
  const LookSlot::Closer closer(slot);
  const bool asked = looks_.look(context_, pending->command, kPageLookWireBytes,
                                 [slot](PageLookAnswer answer) { (void)slot->answer(std::move(answer)); });
  if (!asked) co_return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::ContextLost));

  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (receive_look(slot->channel()) || timer_.sleep_for(kPageLookDeadline));
  // A look that outlived its deadline is let go: its late answer is dropped once this frame closed the slot.
  if (first.index() == 1) co_return std::unexpected(observation_fault(ac::ObservationFault::TimedOut));
  PageLookAnswer answer = std::get<0>(std::move(first));
  if (!answer) {
    co_return std::unexpected(answer.error() == WorkAgentContexts::kLookNoContext
                                  ? ac::ControllerFaultKind::of(ac::FaultKind::ContextLost)
                                  : observation_fault(ac::ObservationFault::Transport));
  }
  auto frame = ao::read_runtime_reply(*pending, *answer);
  if (!frame) co_return std::unexpected(page_look_fault(frame.error()));
  ac::PageObservation observation = observation_of(*frame, identity);
  document_ = identity.document;
  document_address_ = identity.address;
  earlier_ = std::exchange(latest_, observation);
  latest_read_ = LatestRead{request, *page, std::move(*frame), std::move(*pending), std::move(*answer)};
  co_return observation;
}

namespace {

// A reply without its approval nonce, which each world of the page draws anew: two worlds that read the same page
// answer alike but for it.
std::optional<std::string> without_nonce(std::string_view reply) {
  auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  parsed.erase("ap");
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The look's frame as the page model's snapshot: its one frame, each ref at its node.
ao::SemanticSnapshot snapshot_of_frame(const ao::SemanticFrame& frame) {
  ao::SemanticSnapshot snapshot;
  for (std::size_t n = 0; n < frame.nodes.size(); ++n) {
    const std::uint16_t ref = frame.nodes[n].ref;
    if (ref == 0) continue;
    if (snapshot.ref_table.size() < ref) snapshot.ref_table.resize(ref);
    snapshot.ref_table[ref - 1] = {.frame_position = 0, .node_position = static_cast<std::uint16_t>(n)};
  }
  snapshot.frames.push_back(frame);
  return snapshot;
}

std::optional<ao::ProposedPageAction> assembled_action(const PageActionInput& input, std::uint16_t ref) {
  using ao::VerificationKind;
  ao::PageActionPayload payload = ao::ClickPayload{ref};
  auto effect = ao::ActionEffect::LocalWrite;
  auto verified = VerificationKind::PageChanged;
  switch (input.kind) {
    case ao::PageActionKind::Fill:
      payload = ao::FillPayload{input.text, ref};
      verified = VerificationKind::TargetValueMatchesInput;
      break;
    case ao::PageActionKind::Select:
      payload = ao::SelectPayload{ref, input.option};
      verified = VerificationKind::TargetSelectionMatchesOption;
      break;
    case ao::PageActionKind::Click:
      // A click is checked by the page it changes, as the page assistant's are.
      effect = ao::ActionEffect::Read;
      break;
    case ao::PageActionKind::Press:
      // A key pressed on a field may submit it or change nothing but the field: either changes the page.
      payload = ao::PressPayload{ref, input.key};
      effect = ao::ActionEffect::Read;
      break;
    case ao::PageActionKind::Scroll:
      payload = ao::ScrollPayload{ref, input.direction, input.amount};
      effect = ao::ActionEffect::Read;
      verified = VerificationKind::ScrollPositionChanged;
      break;
  }
  auto assembled =
      ao::assemble_page_action(std::move(payload), effect, ao::WaitCondition::of(ao::WaitKind::Immediate),
                               ao::ActionVerification::of(verified), WorkAgentPagePort::kPageActionSettleMillis);
  if (!assembled) return std::nullopt;
  return std::move(*assembled);
}

// The encoded action on `ref` as prepared and approved against `frame`, the page as one world read it.
std::optional<std::string> action_in(const ao::SemanticFrame& frame, const ao::SemanticReadRequest& request,
                                     const ao::PageContextIdentity& page, const PageActionInput& input,
                                     std::uint16_t ref, std::uint64_t action_number) {
  ao::SemanticObservation observation{.header = request,
                                      .snapshot = snapshot_of_frame(frame),
                                      .text_bytes = frame.text_bytes,
                                      .node_count = static_cast<std::uint16_t>(frame.nodes.size())};
  // The action names the reading it was made against: that frame's invocation and generation.
  observation.header.invocation = frame.invocation;
  observation.header.generation = frame.generation;
  auto proposal = assembled_action(input, ref);
  if (!proposal) return std::nullopt;
  std::vector<ao::ProposedPageAction> proposals;
  proposals.push_back(std::move(*proposal));
  auto batch = ao::prepare_semantic_action(action_number, observation, std::span(&page, 1), std::move(proposals));
  if (!batch || batch->actions.size() != 1) return std::nullopt;
  const auto approval = ao::prepare_approval(batch->actions.front(), observation.snapshot.frames.front());
  if (!approval) return std::nullopt;
  auto pending = ao::encode_action_request(ao::action_to_send(*approval, false, false, 0, 0));
  if (!pending) return std::nullopt;
  return std::move(pending->command);
}

}  // namespace

std::optional<PageNodeKey> look_node_key(const ac::PageObservation& look, std::uint16_t ref) {
  const ac::SnapshotNode* found = nullptr;
  for (const ac::SnapshotFrame& frame : look.snapshot.frames) {
    const auto node = std::ranges::find(frame.nodes, ref, &ac::SnapshotNode::id);
    if (node != frame.nodes.end()) {
      found = &*node;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  PageNodeKey key{ac::node_fingerprint(*found), 0};
  for (const ac::SnapshotFrame& frame : look.snapshot.frames) {
    for (const ac::SnapshotNode& node : frame.nodes) {
      if (&node == found) return key;
      if (ac::node_fingerprint(node) == key.fingerprint) ++key.place;
    }
  }
  return std::nullopt;
}

const ac::SnapshotNode* look_node(const ac::PageObservation& look, const PageNodeKey& key) {
  std::size_t seen = 0;
  for (const ac::SnapshotFrame& frame : look.snapshot.frames) {
    for (const ac::SnapshotNode& node : frame.nodes) {
      if (ac::node_fingerprint(node) == key.fingerprint && seen++ == key.place) return &node;
    }
  }
  return nullptr;
}

std::expected<PageActionCommand, std::uint8_t> WorkAgentPagePort::action_command(const PageNodeKey& target,
                                                                                 const PageActionInput& input,
                                                                                 std::uint64_t action_number) const {
  if (!latest_ || !latest_read_) return std::unexpected(kActionNodeGone);
  const ac::SnapshotNode* bound = look_node(*latest_, target);
  if (bound == nullptr) return std::unexpected(kActionNodeGone);
  const LatestRead& read = *latest_read_;
  // Made against the look first, so that an action the look itself refuses is never sent.
  if (!action_in(read.frame, read.request, read.page, input, bound->id, action_number)) {
    return std::unexpected(kActionRefused);
  }
  const auto look = without_nonce(read.reply);
  if (!look) return std::unexpected(kActionRefused);
  auto make = [pending = read.pending, request = read.request, page = read.page, look = *look, input, ref = bound->id,
               action_number](std::string_view reread) -> std::optional<std::string> {
    if (without_nonce(reread) != look) return std::nullopt;
    const auto frame = ao::read_runtime_reply(pending, reread);
    if (!frame) return std::nullopt;
    return action_in(*frame, request, page, input, ref, action_number);
  };
  return PageActionCommand{read.pending.command, kPageLookWireBytes, std::move(make)};
}

std::optional<ao::SemanticSnapshot> WorkAgentPagePort::semantic_look() const {
  if (!latest_read_) return std::nullopt;
  return snapshot_of_frame(latest_read_->frame);
}

asio::awaitable<ac::ObservationResult> WorkAgentPagePort::request_page_observation(std::uint64_t sequence) {
  if (sequence == 0) co_return std::unexpected(ac::contract_fault());
  co_return co_await observe_page_for_step();
}

std::optional<std::uint64_t> WorkAgentPagePort::frame_generation() const {
  if (!latest_ || latest_->snapshot.frames.empty()) return std::nullopt;
  return latest_->snapshot.frames.front().generation;
}

ac::PageFrameList WorkAgentPagePort::frame_list() const {
  // The context shows one top document; its frames beyond it are read, when at all, as boundary nodes of its look.
  return ac::PageFrameList{0, 1};
}

ac::PageIdentityRecord WorkAgentPagePort::page_identity() {
  // The context's tab, fixed on the first reading for the whole run: the page's documents and addresses come and go
  // with its looks, the tab stays the run's.
  if (!identity_) {
    ac::PageIdentityRecord record;
    record.page_identity = {context_.high, context_.low};
    record.tab_id = key_text(context_);
    record.document_identity = record.page_identity;
    record.document_text = record.tab_id;
    record.navigation_identity = record.page_identity;
    record.navigation_text = record.tab_id;
    record.address = looks_.location(context_);
    identity_ = std::move(record);
  }
  return *identity_;
}

bool WorkAgentPagePort::page_changed(const ac::PageObservation& current) {
  // The latest look is judged against the one before it; any other look against the latest.
  const bool is_latest = latest_ && latest_->snapshot_generation == current.snapshot_generation;
  const std::optional<ac::PageObservation>& base = is_latest ? earlier_ : latest_;
  if (!base) return true;
  return base->document_identity != current.document_identity || !same_frames(base->snapshot, current.snapshot);
}

bool WorkAgentPagePort::navigation_pending() { return settings_.navigation_pending && settings_.navigation_pending(); }

ac::ControllerResult<void> WorkAgentPagePort::encode_initial_observation(const ac::PageObservation& observation) {
  if (observation.snapshot.frames.empty()) return std::unexpected(ac::contract_fault());
  initial_ = observation;
  return {};
}

}  // namespace nomvel::desktop
