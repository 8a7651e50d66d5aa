#pragma once
// The program's page port of an agent task: the controller's looks at the work's page, taken of one Work agent
// context's page through the engine. A look is asked of the context on the agent runtime's thread, carried out on the
// engine's UI thread (the page runtime in a private world of the page answers one observation command) and posted
// back, bounded in time and in size; the runtime's answer is read by the page model's wire reader and handed to the
// controller in its snapshot's shape. The task's world builds the port and hands it to the task run.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/inspection_port.hpp"
#include "nomvel/agent_controller/seams/run_waits.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"
#include "nomvel/agent_controller/task_run.hpp"
#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::desktop {

// A look at a page gives up after this long: the page runtime's install and one read, with the UI thread's queue
// before them.
inline constexpr std::chrono::milliseconds kPageLookDeadline{10'000};
// The budget one look gives the page runtime: the snapshot's ceilings (512 nodes, 131,072 bytes of text), every
// node's box, and a reply of at most 262,144 bytes.
inline constexpr std::uint16_t kPageLookNodes = 512;
inline constexpr std::uint32_t kPageLookTextBytes = 131'072;
inline constexpr std::uint32_t kPageLookWireBytes = 262'144;
inline constexpr std::uint32_t kPageLookVisits = 32'768;

// What the page port asks of the agent context: one look at its page, and where the page is.
class AgentPageLooks {
 public:
  virtual ~AgentPageLooks() = default;
  // As `WorkAgentContexts::look`: false when the context takes no look; otherwise `looked` hears exactly once, on
  // any thread.
  virtual bool look(const engine::ViewKey& context, std::string command, std::size_t limit,
                    WorkAgentContexts::Looked looked) = 0;
  virtual std::string location(const engine::ViewKey& context) = 0;
};

// The program's: Work's agent contexts over the engine.
class ContextPageLooks final : public AgentPageLooks {
 public:
  explicit ContextPageLooks(WorkAgentContexts& contexts) : contexts_(contexts) {}
  bool look(const engine::ViewKey& context, std::string command, std::size_t limit,
            WorkAgentContexts::Looked looked) override {
    return contexts_.look(context, std::move(command), limit, std::move(looked));
  }
  std::string location(const engine::ViewKey& context) override { return contexts_.location(context); }

 private:
  WorkAgentContexts& contexts_;
};

// What the work lets its page steps do, from the work's own settings.
struct WorkPageSettings {
  bool settle_option = true;
  std::uint8_t settle_mode = 0;
  // Whether a navigation of the work is open; none: the work navigates only through its steps, none open now.
  std::function<bool()> navigation_pending;
};

// What one action does on its node beyond the node itself: a click, a fill with its text, a select of the option
// at that reference of the same look, a press of its key, or a scroll in its direction by its amount.
struct PageActionInput {
  agentic::observation::PageActionKind kind = agentic::observation::PageActionKind::Click;
  std::string text;
  std::uint16_t option = 0;
  agentic::observation::PressKey key = agentic::observation::PressKey::Enter;
  agentic::observation::ScrollDirection direction = agentic::observation::ScrollDirection::Down;
  agentic::observation::ScrollAmount amount = agentic::observation::ScrollAmount::Page;
  friend bool operator==(const PageActionInput&, const PageActionInput&) = default;
};

// A node of one look as a later look of the same page finds it again: its fingerprint, and its place among that
// look's nodes of the same fingerprint in order (0 the first), so that of two alike nodes (two "Name" boxes, two "Add"
// buttons) each is its own.
struct PageNodeKey {
  std::uint64_t fingerprint = 0;
  std::size_t place = 0;
  friend bool operator==(const PageNodeKey&, const PageNodeKey&) = default;
};
// The key of the look's node at reference `ref`; none when the look has no such node.
std::optional<PageNodeKey> look_node_key(const agent_controller::PageObservation& look, std::uint16_t ref);
// The look's node of that key; none when the look has none at that place.
const agent_controller::SnapshotNode* look_node(const agent_controller::PageObservation& look, const PageNodeKey& key);

// The identities one look carries: the context's page, the context itself, the page's document as the port numbers
// it (a new number whenever the page's address changed between looks) and the look's own number.
struct PageLookIdentity {
  engine::ViewKey context;
  std::uint64_t document = 0;
  std::uint64_t look = 0;
  std::string address;
};

// The page runtime's reply to the look's command as the controller's look at the page, or the fault the reply is.
agent_controller::ObservationResult read_page_look(const agentic::observation::PendingObservation& pending,
                                                   std::string_view reply, const PageLookIdentity& identity);
// A reader's frame in the controller's snapshot shape: the frame of the context's top document at `address`.
agent_controller::SnapshotFrame snapshot_frame_of(const agentic::observation::SemanticFrame& frame,
                                                  const PageLookIdentity& identity);
// The reader's refusal of a reply as the look's fault: a runtime still loading or busy is NotReady, a reply over its
// budget an output limit, any other runtime fault or wire refusal its own result fault.
agent_controller::ControllerFaultKind page_look_fault(const agentic::observation::ReplyRefusal& refusal);

class WorkAgentPagePort final : public agent_controller::WorkPagePort {
 public:
  // `timer` bounds each look on the run's clock; `looks` and `timer` outlive the port.
  WorkAgentPagePort(AgentPageLooks& looks, engine::ViewKey context, agent_controller::RunTimer& timer,
                    WorkPageSettings settings = {});

  asio::awaitable<agent_controller::ObservationResult> observe_page_for_step() override;
  agent_controller::PageIdentityRecord page_identity() override;
  bool page_changed(const agent_controller::PageObservation& current) override;
  bool navigation_pending() override;
  agent_controller::ControllerResult<void> sync_discovered_work() override { return {}; }
  bool settle_option() override { return settings_.settle_option; }
  std::uint8_t settle_mode() override { return settings_.settle_mode; }
  std::uint8_t pause_verdict(const agent_controller::PageObservation&) override {
    return agent_controller::kPauseVerdictNone;
  }
  agent_controller::ControllerResult<void> encode_initial_observation(
      const agent_controller::PageObservation& observation) override;

  // The look encoded last as the step's initial observation, for the model's next turn; none before the first.
  const std::optional<agent_controller::PageObservation>& initial_observation() const { return initial_; }
  // The latest look taken of the page; none before the first.
  const std::optional<agent_controller::PageObservation>& latest_look() const { return latest_; }

  // The page's side of the inspection and extraction ports, for the task's world to join with their model side: a
  // look the supervisor numbered (its sequence 0 is no request), the generation of the page's frame as the latest
  // look showed it (none before the first), and the page's frame list (the context's top document alone).
  asio::awaitable<agent_controller::ObservationResult> request_page_observation(std::uint64_t sequence);

  // The command of the action `input` names (a click when it names none) on the node of the latest look the prepared
  // action is bound to (by its key: of alike nodes, the one at the key's place), numbered `action_number`: the look's
  // command, and the action made against the page as the action's world reads it with that command, when it reads
  // as the look did. A fill is checked by the value it leaves, a select by the option it leaves chosen, a click and
  // a key press by the page they change, a scroll by the position it moves. kActionNodeGone when the latest look holds
  // no node of that key, kActionRefused when the action cannot be prepared or encoded against the look.
  static constexpr std::uint8_t kActionNodeGone = 1;
  static constexpr std::uint32_t kPageActionSettleMillis = 1'000;
  static constexpr std::uint8_t kActionRefused = 2;
  std::expected<PageActionCommand, std::uint8_t> action_command(const PageNodeKey& target, const PageActionInput& input,
                                                                std::uint64_t action_number) const;
  // The latest look as the page runtime answered it, in the page model's snapshot shape; none before the first.
  std::optional<agentic::observation::SemanticSnapshot> semantic_look() const;
  std::optional<std::uint64_t> frame_generation() const;
  agent_controller::PageFrameList frame_list() const;

 private:
  AgentPageLooks& looks_;
  engine::ViewKey context_;
  agent_controller::RunTimer& timer_;
  WorkPageSettings settings_;
  std::uint64_t looks_taken_ = 0;
  std::uint64_t document_ = 0;
  std::string document_address_;
  std::optional<agent_controller::PageIdentityRecord> identity_;
  // The two latest looks: whether a look changed the page is judged against the one before it.
  std::optional<agent_controller::PageObservation> latest_;
  std::optional<agent_controller::PageObservation> earlier_;
  std::optional<agent_controller::PageObservation> initial_;
  // The latest look as the page runtime answered it, which an action is prepared against.
  struct LatestRead {
    agentic::observation::SemanticReadRequest request;
    agentic::observation::PageContextIdentity page;
    agentic::observation::SemanticFrame frame;
    agentic::observation::PendingObservation pending;
    std::string reply;
  };
  std::optional<LatestRead> latest_read_;
};

}  // namespace nomvel::desktop
