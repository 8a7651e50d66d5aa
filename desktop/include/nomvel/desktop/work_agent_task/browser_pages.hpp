#pragma once
// The browser's page tasks as Work's runs ask for them: each task is launched in a Work agent context of its own with
// the program's page side on the model the run names, and what it found (its answer, or its extracted rows, and
// where its page ended) is the run's answer. A run that stops waiting stops its task; the context is retired with its
// data whatever ended the task.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "nomvel/app/work_runtime/browser_page_tasks.hpp"
#include "nomvel/desktop/work_agent_task/page_side.hpp"
#include "nomvel/desktop/work_agent_task/task_launcher.hpp"

namespace nomvel::desktop::work_agent_task {

// How long after its own limit a task's answer is waited for: its finish and its context's retirement.
inline constexpr std::chrono::seconds kBrowserPageGrace{30};

// Whether a page task may start on the address: an http or https address on a named host, never one on this
// machine or the person's own network (a loopback, private, link-local or unspecified address; a single-label name,
// "localhost" or a name under ".local", ".lan", ".internal", ".home.arpa", ".test" or ".localhost"). A model names
// the address, so it must not reach what only the person may reach; a name that resolves to such an address is left
// to the engine.
bool public_page_address(std::string_view address);

// The page agent's question as the person reads it: who asks, on which site (the start address's host), then the
// model's question.
std::string page_agent_question(std::string_view start, std::string_view question);
// The addresses one task may start on and send its page to: those `admit` takes and, for a task whose start is a page
// on this computer that the person allowed for the run, the addresses of that start's own origin (no other port, no
// other host of this computer or the person's network).
std::function<bool(std::string_view)> page_task_admission(std::function<bool(std::string_view)> admit,
                                                          std::string_view start, bool local_start_allowed);

// What one task's end and findings answer.
std::expected<app::work_runtime::BrowserPageAnswer, app::work_runtime::BrowserPageFault> browser_page_answer(
    const WorkAgentTaskEnd& end, const std::optional<WorkPageTaskFindings>& findings);

// What a task's model calls spent, by the findings it left: the provider's reported cost, else the model's prices,
// else unpriced. Counts saturate.
app::work_runtime::BrowserPageSpend browser_page_spend(const std::optional<WorkPageTaskFindings>& findings,
                                                       const page_assist::PageAssistReplyModel& model);

class WorkBrowserPages final : public app::work_runtime::BrowserPageTasks {
 public:
  using Admission = std::function<bool(std::string_view address)>;
  struct Inputs {
    std::shared_ptr<WorkAgentContexts> contexts;
    engine::SharedMainLoopDispatcher ui;
    platform::Clock* clock = nullptr;
    Admission admit = public_page_address;
    WorkStepLoopLimits limits;
    // None in the program; an engine without a page runtime (a played one) answers the looks here.
    std::shared_ptr<AgentPageLooks> looks;
    // None in the program; an engine without agent views (a played one) answers the screenshots here.
    std::shared_ptr<AgentPageShots> shots;
  };
  explicit WorkBrowserPages(Inputs inputs);

  // Runs the task; its agent's questions to the person, when the task says where they go, are asked one at a time
  // while the task waits for them.
  asio::awaitable<app::work_runtime::BrowserPageEnd> run(app::work_runtime::BrowserPageTask task) override;

  // Tasks launched and not yet ended.
  std::size_t running() const { return launcher_->running(); }

 private:
  Inputs inputs_;
  std::shared_ptr<WorkAgentTaskLauncher> launcher_;
};

}  // namespace nomvel::desktop::work_agent_task
