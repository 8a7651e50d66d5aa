#pragma once
// Scripted stand-ins for the task port and the page-state layer a page work's steps reach, and a fixture holding a
// work bound to them with a manual clock.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/work_page.hpp"
#include "nomvel/platform/fakes.hpp"
#include "support/controller_fakes.hpp"

namespace nomvel::agent_controller::testing {

inline const ControllerFaultKind kContract = ControllerFaultKind::of(FaultKind::Contract);

// Answers the definition it holds; each operation may be scripted to refuse or to act on the work meanwhile.
class ScriptedTaskPort final : public WorkTaskPort {
 public:
  TaskDefinition task_definition() override {
    ++definition_reads;
    return definition;
  }
  ControllerResult<std::uint8_t> accept_step(const WorkStep&) override {
    if (during_accept) during_accept();
    return outcome_class;
  }
  ControllerResult<WorkCommitAnswer> commit(const WorkContextEntry& entry, std::uint64_t clock_ms) override {
    commits.push_back({entry.generation, clock_ms});
    if (during_commit) during_commit();
    return commit_answer;
  }
  ControllerResult<std::uint8_t> node_check(const SnapshotNode& node) override {
    checked_nodes.push_back(node.id);
    if (node_fault) return std::unexpected(*node_fault);
    return allowed_mask;
  }

  TaskDefinition definition;
  int definition_reads = 0;
  ControllerResult<std::uint8_t> outcome_class = 0;
  std::function<void()> during_accept;
  std::function<void()> during_commit;
  ControllerResult<WorkCommitAnswer> commit_answer = WorkCommitAnswer{7};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> commits;
  std::optional<ControllerFaultKind> node_fault;
  std::uint8_t allowed_mask = 0x0f;
  std::vector<std::uint16_t> checked_nodes;
};

class ScriptedServices final : public WorkStepServices {
 public:
  ControllerResult<void> check_context_and_store_clock() override {
    ++context_checks;
    return context_fault ? ControllerResult<void>(std::unexpected(*context_fault)) : ControllerResult<void>{};
  }
  ControllerResult<WorkContextEntry> read_context_entry() override {
    if (entry_fault) return std::unexpected(*entry_fault);
    return WorkContextEntry{42};
  }
  ControllerResult<void> commit_page_account(JournalContext&, const WorkCommitAnswer& answer) override {
    accounted.push_back(answer.accepted);
    return account_fault ? ControllerResult<void>(std::unexpected(*account_fault)) : ControllerResult<void>{};
  }
  ControllerResult<void> settle_call_records() override {
    ++settles;
    return settle_fault ? ControllerResult<void>(std::unexpected(*settle_fault)) : ControllerResult<void>{};
  }
  bool build_node_state_request(std::span<const NodeStateEntry> entries) override {
    built.assign(entries.begin(), entries.end());
    return builds;
  }
  DecisionResult decision_prompt_for_observation(const DecisionPromptRequest& request) override {
    prompts.push_back({std::string(request.done_answer), request.list, request.list_flag});
    return decision;
  }

  std::optional<LocatedFrameEntry> locate_target(const LocateTargetQuery& query) override {
    located.push_back(query);
    return located_entry;
  }

  struct Prompt {
    std::string done_answer;
    std::optional<std::vector<std::string>> list;
    bool list_flag = false;
  };
  int context_checks = 0;
  int settles = 0;
  std::optional<ControllerFaultKind> context_fault;
  std::optional<ControllerFaultKind> entry_fault;
  std::optional<ControllerFaultKind> account_fault;
  std::optional<ControllerFaultKind> settle_fault;
  std::vector<std::uint64_t> accounted;
  bool builds = true;
  std::vector<NodeStateEntry> built;
  std::vector<Prompt> prompts;
  std::vector<LocateTargetQuery> located;
  std::optional<LocatedFrameEntry> located_entry;
  DecisionResult decision = DecisionOutcome{3, std::nullopt};
};

inline TaskDefinition full_definition() {
  TaskDefinition d;
  d.first = FirstDescriptor{{{2, 1, false}}, 10, 20};
  d.address = "https://example.test/list";
  d.second = SecondDescriptor{"title", {"a", "b"}, "tail"};
  d.read = ReadContract{{"x", "y", "z"}, 5, 1, 2, {"field"}, 6};
  d.facts = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  return d;
}

class WorkPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work.port = &port;
    work.services = &services;
    work.context.clock = &clock;
    work.context.clock_source = run_clock;
    work.context.window = {0, 1'000'000};
  }
  JournalContext journal_context() {
    JournalContext context;
    context.report.journal = *create_work_event_journal({}, clock);
    return context;
  }
  void give_page_state() { work.journals->page = WorkPageRecordState{.journal = journal_context()}; }
  void bind(TaskDefinition definition) {
    port.definition = definition;
    work.binding = bind_task_definition(std::move(definition));
  }

  platform::ManualClock clock;
  ReleaseCount releases;
  std::shared_ptr<FakeRunClock> run_clock = std::make_shared<FakeRunClock>(std::uint64_t{500}, releases);
  ScriptedTaskPort port;
  ScriptedServices services;
  ControllerWork work;
};

}  // namespace nomvel::agent_controller::testing
