/*
 * Provides the reading half of the page semantic services for tabs. A snapshot reply is first
 * bound to the context it was asked in, then assembled into an observation, which can be read as a
 * bounded list of items. Each step returns nothing when it fails, and the next one needs its
 * result. The action half of the interface is answered with nothing. A finished reading can also
 * be searched backwards, from a number to the node it stands for.
 */
#include "nomvel/app/ports/tab_page_reading.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "nomvel/agentic/observation/semantic_read.hpp"

namespace nomvel::app::page_assist {
namespace {

namespace obs = agentic::observation;

// The presentation bytes of the reader's fragment items: a name, a text, a field's value, a check's state, anything
// else.
constexpr std::uint8_t kNamePresentation = 0;
constexpr std::uint8_t kTextPresentation = 1;
constexpr std::uint8_t kValuePresentation = 2;
constexpr std::uint8_t kStatePresentation = 3;
constexpr std::uint8_t kOtherPresentation = 4;

// Flattens a node for the engine. A missing heading level becomes 0, a node counts as checked
// through either its state bit or a boolean value of true, and every sensitivity other than Public
// becomes 1.
engine::ReadNode read_node(const obs::SemanticNode& node) {
  return engine::ReadNode{node.ref,
                          static_cast<engine::SnapshotRole>(node.role),
                          node.heading_level.value_or(0),
                          (node.states & obs::kStateChecked) != 0 || node.value == obs::NodeValue(true),
                          static_cast<std::uint8_t>(node.sensitivity == obs::Sensitivity::Public ? 0 : 1),
                          node.states,
                          node.destination ? std::optional<std::string>(node.destination->href()) : std::nullopt};
}

// One item per fragment, but a node's text that only repeats its name: the reader would make it an entry of its own.
std::vector<engine::FragmentItem> fragment_items(const obs::BoundedRead& read) {
  using Kind = engine::FragmentItemKind;
  std::vector<engine::FragmentItem> items;
  items.reserve(read.fragments.size());
  for (const obs::ReadFragment& fragment : read.fragments) {
    // Starts as Other and is changed only when both the content type and the fragment kind fit a
    // branch below. A fragment where they disagree still yields an item, without text or state.
    engine::FragmentItem item{fragment.node_ref,
                              Kind::Other,
                              kOtherPresentation,
                              fragment.region_class,
                              obs::item_readable_text(fragment).has_value(),
                              {},
                              0};
    if (const auto* whole = std::get_if<obs::WholeText>(&fragment.content);
        whole && (fragment.kind == obs::FragmentKind::Name || fragment.kind == obs::FragmentKind::Text)) {
      // Only the item just before is compared, and it must belong to the same node. A button named
      // "Save" with the text "Save" gives one item; the same text on the next node is kept.
      const bool repeated = !items.empty() && items.back().ref == item.ref && items.back().kind == Kind::Text &&
                            items.back().text == whole->text;
      // Leaves the earlier item at the back, so a further repeat is dropped as well.
      if (repeated) continue;
      item.kind = Kind::Text;
      item.presentation = fragment.kind == obs::FragmentKind::Name ? kNamePresentation : kTextPresentation;
      item.text = whole->text;
    } else if (const auto* value = std::get_if<obs::TextAsRead>(&fragment.content);
               value && fragment.kind == obs::FragmentKind::ValueText) {
      item.kind = Kind::Value;
      item.presentation = kValuePresentation;
      item.text = value->bytes;
    } else if (const auto* flag = std::get_if<bool>(&fragment.content);
               flag && fragment.kind == obs::FragmentKind::Boolean) {
      item.kind = Kind::State;
      item.presentation = kStatePresentation;
      // The field is 0 for other kinds too, so it means "unchecked" only together with
      // Kind::State.
      item.state = *flag ? 1 : 0;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Holds no fields: all it works on comes in through the arguments, which lets one object serve
// every tab.
class TabReadingServices final : public engine::PageSemanticServices {
 public:
  std::optional<engine::PageSnapshotBinding> bind_snapshot(std::string_view snapshot,
                                                           const engine::PageObservationContext& context) override {
    // The binding carries both what the reply is checked against and the read it belongs to, so
    // without it the snapshot cannot be placed.
    if (!context.binding) return std::nullopt;
    auto frame = obs::read_runtime_reply(context.binding->pending, snapshot);
    if (!frame) return std::nullopt;
    auto bound = obs::bind_observation_to_context(context.binding->read, std::move(*frame));
    // The test for no frames has to come before front() below.
    if (!bound || bound->frames.empty()) return std::nullopt;
    // The top document is read alone: the documents its frames hold are left out, not waited for.
    const obs::SemanticFrame& top = bound->frames.front();
    engine::PageSnapshotBinding binding;
    binding.nodes.reserve(top.nodes.size());
    for (const obs::SemanticNode& node : top.nodes) {
      // Every frame boundary in the top document needs a link that marks its content as outside
      // the scope. If one link is not accepted, the whole snapshot is given up.
      if (node.role == obs::SemanticRole::FrameBoundary &&
          obs::add_frame_link(*bound, top.identity.frame_number, node.ref,
                              obs::FrameDeferred{obs::DeferredReason::OutsideScope}) != obs::kFrameLinkAccepted) {
        return std::nullopt;
      }
      binding.nodes.push_back(read_node(node));
    }
    // Moved only now, because `top` refers into `bound` and the nodes above are read through it.
    binding.bound = std::make_shared<engine::PageBoundSnapshot>(engine::PageBoundSnapshot{std::move(*bound)});
    return binding;
  }
  std::shared_ptr<const engine::PageReadingObservation> assemble_observation(
      const engine::PageBoundSnapshot& bound) override {
    // The partial snapshot is only read here, as `bound` is const and stays with the caller.
    auto observation = obs::assemble_observation(bound.partial);
    if (!observation) return nullptr;
    return std::make_shared<engine::PageReadingObservation>(engine::PageReadingObservation{std::move(*observation)});
  }
  std::optional<std::vector<engine::FragmentItem>> read_fragment(const engine::PageReadingObservation& observation,
                                                                 std::size_t text_bytes, std::size_t items) override {
    obs::ReadSettings settings;
    // Both limits are cut down before they are narrowed. A request for 70000 items becomes 65535;
    // a bare cast to 16 bits would turn it into 4464.
    settings.byte_budget = static_cast<std::uint32_t>(std::min<std::size_t>(text_bytes, obs::kMaxReadBytes));
    settings.fragment_budget =
        static_cast<std::uint16_t>(std::min<std::size_t>(items, std::numeric_limits<std::uint16_t>::max()));
    const auto read = obs::read_observation_fragment(observation.observation, obs::NoReadBasis{}, std::move(settings));
    // A failed read is nullopt, while a read without fragments gives an empty list.
    if (!read) return std::nullopt;
    return fragment_items(*read);
  }
  // From here to the end of the class no action is prepared, approved, planned or encoded, and
  // faults and verdicts leave no trace.
  std::optional<engine::PreparedPageActions> prepare_semantic_action(const engine::PageReadingObservation&,
                                                                     const engine::PageProposedAction&,
                                                                     const engine::PageActionRequestRecord&) override {
    return std::nullopt;
  }
  std::optional<engine::PageApprovalDigest> prepared_approval_digest(const engine::PreparedPageActions&,
                                                                     std::string_view) override {
    return std::nullopt;
  }
  std::optional<engine::PageDispatchPlan> plan_action_dispatch(const engine::PreparedPageActions&,
                                                               const engine::PageApprovalDigest&,
                                                               std::uint64_t) override {
    return std::nullopt;
  }
  std::optional<std::string> encode_relay_command(const engine::PageDispatchPlan&) override { return std::nullopt; }
  std::optional<engine::PageRelayVerdict> action_verdict_from_relay(std::string_view) override { return std::nullopt; }
  void record_action_fault(const engine::DispatchedPageAction&, std::uint8_t) override {}
  void record_action_verdict(const engine::DispatchedPageAction&, const engine::PageRelayVerdict&,
                             std::uint64_t) override {}
  std::uint8_t classify_action_progress(const engine::DispatchedPageAction&) override { return 0; }
};

}  // namespace

std::shared_ptr<engine::PageSemanticServices> tab_reading_services() {
  // Created on the first call, which the language guards against concurrent callers; later calls
  // share the same object.
  static const auto services = std::make_shared<TabReadingServices>();
  return services;
}

// Works in two steps: the number is looked up in the reading's pairs to get a node ref, and the
// frames are then searched for that ref. The result points into the reading's observation, so it
// must not outlive it. An unknown number, or a reading without an observation, gives nullptr.
const agentic::observation::SemanticNode* reading_node(const engine::PageReading& reading, std::uint16_t number) {
  if (!reading.observation) return nullptr;
  const auto pair = std::ranges::find(reading.numbers, number, &std::pair<std::uint16_t, std::uint16_t>::first);
  if (pair == reading.numbers.end()) return nullptr;
  // Frames are taken in order and the first node with the ref wins. They must be iterated by
  // reference, or the returned pointer would refer to a copy that is already destroyed.
  for (const auto& frame : reading.observation->observation.snapshot.frames) {
    const auto node = std::ranges::find(frame.nodes, pair->second, &agentic::observation::SemanticNode::ref);
    if (node != frame.nodes.end()) return &*node;
  }
  return nullptr;
}

}  // namespace nomvel::app::page_assist
