#pragma once
// The program's page side of a Work agent task: for the task's Work agent context it builds the page port, the
// loop's counters, the model over the page model the caller names, the page steps through Work's agent contexts,
// the loop's port and its looking steps' ports, and hands them to the task's world. What the task found (the
// model's final answer, the rows of its extractions and where the page ended) outlives the world in a cell the
// caller reads once the task ended, and maps with the task's end to what a Work page task reports.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agent_controller/seams/action_preparation.hpp"
#include "nomvel/agent_controller/seams/compound_form.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/step_loop_port.hpp"
#include "nomvel/desktop/work_agent_task/task_launcher.hpp"
#include "nomvel/desktop/work_agent_task/task_world.hpp"

namespace nomvel::desktop::work_agent_task {

class AgentPageShots;

// What a task's page side found, kept past its world.
struct WorkPageTaskFindings {
  std::optional<std::string> answer;  // the model's final answer
  std::vector<std::string> rows;      // the rows of its extractions, oldest first
  std::string address;                // where the task's page was when its world went
  bool looked = false;                // the page was looked at at least once
  page_assist::PageAssistUsage usage;  // what the model's answered calls used
  std::uint32_t model_calls = 0;       // calls sent, answered or not
};

// The task's hand-off to its holder: written once on the task's runtime thread as its world goes, taken by the
// task's holder after the task ended (the controller's hand-off take: once, leaving none).
class WorkPageTaskFindingsCell {
 public:
  void store(WorkPageTaskFindings findings);
  std::optional<WorkPageTaskFindings> take();

 private:
  std::mutex mutex_;
  std::unique_ptr<WorkPageTaskFindings> handoff_;
};

// The action preparation the program's page model has: the proposed action's first target is bound to that node of
// the look the model saw, numbered in the order actions were prepared; a target the look does not hold is refused.
// The page model classes no action (class 0) and flags none.
class LookBoundPreparation final : public agent_controller::ActionPreparationPort {
 public:
  static constexpr std::uint8_t kTargetNotOnLook = 1;
  agent_controller::ExecutionPreparation prepare_execution_action(
      const agent_controller::ProposedPageAction& action,
      const agent_controller::PageObservation& observation) override;

 private:
  std::uint32_t prepared_ = 0;
};

// The program's page model knows no compound values: a reference is found where the snapshot holds it, no scanned
// members ever make one value and no action is admitted against a compound's node. The loop asks only to offer the
// model a compound fill, which follows an objective in its third sub-state, and a Work page task holds no objective
// record; the page runtime's records carry none of the node bytes the check reads either. A form of split fields
// (a date in three spin buttons) is still filled: the model's fill_form call fills each of its fields.
class NoCompoundForms final : public agent_controller::CompoundFormModel {
 public:
  std::optional<agent_controller::SnapshotNodeLocation> snapshot_node_by_ref(
      const agent_controller::SemanticSnapshot& snapshot, std::uint16_t reference) override;
  std::uint8_t scan_compound_group(std::span<const agent_controller::SnapshotNode>, std::size_t) override { return 0; }
  std::optional<agent_controller::BoundPageAction> check_action_against_node(const agent_controller::ActionTarget&,
                                                                             std::uint8_t, std::uint32_t) override {
    return std::nullopt;
  }
};

// What the page side of a task is built with: Work's agent contexts (outliving every task), the loop's limits, and
// the cell the findings go to. Its model runs on the route the task's admission opened, given the objective as the
// admission measured it.
struct WorkAgentPageSideInputs {
  WorkAgentContexts* contexts = nullptr;
  WorkStepLoopLimits limits;
  std::shared_ptr<WorkPageTaskFindingsCell> findings;
  // Where the page is looked at in place of the contexts' own page runtime: none in the program; an engine without
  // a page runtime (a played one) answers the looks here.
  std::shared_ptr<AgentPageLooks> looks;
  // Where the page's screenshots are taken in place of the contexts' own views: none in the program; an engine
  // without agent views (a played one) answers them here.
  std::shared_ptr<AgentPageShots> shots;
  // The addresses the task's model may send its page to; none: public pages only (`public_page_address`).
  LoopNavigationAdmission admit_navigation;
  // Where the model's questions to the person go; none: nobody is asked.
  PersonAsker ask_person;
  // Where the time the page is with the person is told, the task's finisher reading it too; none: the finisher
  // knows nothing of it.
  std::shared_ptr<HandedOverTime> handed_over;
};

// The factory the launcher is handed; none is built (and the task refused) without contexts, or for a task that
// carries no admitted route and objective.
AgentTaskPageFactory work_agent_page_side_factory(WorkAgentPageSideInputs inputs);

// What a Work page task reports: the answer's text and the address of the page it was found on.
struct WorkPageTaskReport {
  std::string answer;
  std::string address;
};
enum class WorkPageTaskFailure : std::uint8_t {
  NotRun,    // the task was refused before it ran
  Stopped,   // its holder stopped it
  Lost,      // its page was lost
  Failed,    // it ended with a fault, at its deadline, or left its page's audit open
  NoAnswer,  // it ended without an answer or any extracted row
};
// A task that ran to its end, its page's audit settled, gives its model's final answer, or (when it gave none) its
// extracted rows one a line; its address is the page's last one as the page side saw it.
std::expected<WorkPageTaskReport, WorkPageTaskFailure> work_page_task_report(
    const WorkAgentTaskEnd& end, const std::optional<WorkPageTaskFindings>& findings);

}  // namespace nomvel::desktop::work_agent_task
