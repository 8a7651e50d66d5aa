#include "nomvel/desktop/work_agent_task/task_launcher.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"

namespace nomvel::desktop::work_agent_task {

namespace ac = agent_controller;
namespace ar = agent_runtime;

namespace {

// A task's mailbox takes the reports of its page operations; it has at most a few in flight at a time.
constexpr std::size_t kTaskMessages = 64;
constexpr std::size_t kTaskControls = 4;
// A task's run answers Deadline at its time limit; a runtime still running this long after it is expired, and given
// as long again to stop and be joined.
constexpr std::chrono::seconds kFinishGrace{5};

}  // namespace

struct WorkAgentTaskLauncher::Shared {
  struct Task {
    std::uint64_t id = 0;
    AgentTaskSetup setup;
    AgentTaskPageFactory page;
    WorkAgentTaskEnded ended;
    std::optional<engine::ViewKey> context;
    ar::AgentContextRef runtime;
    std::shared_ptr<WorkTaskHost> host;
    bool stop_requested = false;
    bool lost = false;
  };
  using TaskRef = std::shared_ptr<Task>;

  Shared(WorkAgentContexts& contexts, engine::SharedMainLoopDispatcher ui, platform::Clock& clock)
      : contexts(contexts), ui(std::move(ui)), clock(clock) {}

  WorkAgentContexts& contexts;
  engine::SharedMainLoopDispatcher ui;
  platform::Clock& clock;
  mutable std::mutex mutex;
  std::map<std::uint64_t, TaskRef> tasks;
  std::vector<base::Thread> finishers;
  std::uint64_t next_task = 0;
  bool closing = false;
};

namespace {

using Shared = WorkAgentTaskLauncher::Shared;
using TaskRef = Shared::TaskRef;

// The holder hears the task's end once; the task is gone from the launcher from then on.
void tell_end(const std::shared_ptr<Shared>& shared, const TaskRef& task, WorkAgentTaskEnd end) {
  WorkAgentTaskEnded ended;
  {
    std::lock_guard lock(shared->mutex);
    shared->tasks.erase(task->id);
    ended = std::move(task->ended);
  }
  if (ended) ended(std::move(end));
}

// Every end goes through the context's retirement, which erases its profile's data; a context that is no longer
// open (the shell retires every context at its shutdown) is told as it is.
void retire_and_tell(const std::shared_ptr<Shared>& shared, const TaskRef& task, WorkAgentTaskEnd end) {
  std::optional<engine::ViewKey> context;
  {
    std::lock_guard lock(shared->mutex);
    context = task->context;
  }
  auto told = std::make_shared<WorkAgentTaskEnd>(std::move(end));
  if (context && shared->contexts.retire(*context, [shared, task, told](bool erased) {
        told->data_erased = erased;
        tell_end(shared, task, std::move(*told));
      })) {
    return;
  }
  tell_end(shared, task, std::move(*told));
}

WorkAgentTaskEnd::Reason end_reason(const std::shared_ptr<Shared>& shared, const TaskRef& task) {
  std::lock_guard lock(shared->mutex);
  if (task->lost) return WorkAgentTaskEnd::Reason::Lost;
  if (task->stop_requested) return WorkAgentTaskEnd::Reason::Stopped;
  return WorkAgentTaskEnd::Reason::Ended;
}

// The stop of a task's runtime, as its finisher waits for it.
struct RuntimeStopLatch {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
};

// Waits for the task's runtime to stop by itself (the run answers Deadline at its registration's deadline; one that
// would not stop is expired after a grace), finishes the run, reads how the task ended and hands the retirement to
// the UI thread.
void finish_task(const std::shared_ptr<Shared>& shared, const TaskRef& task, std::unique_ptr<ar::AgentRunOwner> owner,
                 const std::shared_ptr<ar::AgentTaskEnd>& end, platform::Clock::time_point deadline) {
  const auto latch = std::make_shared<RuntimeStopLatch>();
  ar::register_runtime_stop_waker(*task->runtime, [latch] {
    {
      std::lock_guard lock(latch->mutex);
      latch->stopped = true;
    }
    latch->changed.notify_all();
  });
  {
    std::unique_lock lock(latch->mutex);
    (void)shared->clock.wait_until(lock, latch->changed, deadline + kFinishGrace, [&] { return latch->stopped; });
  }
  // The finish expires a runtime that is still running and waits for its thread to be joined.
  (void)ar::finish_agent_run(std::move(owner), shared->clock.now() + kFinishGrace);
  WorkAgentTaskEnd told;
  told.reason = end_reason(shared, task);
  told.end = ar::read_agent_task_end(*end);
  // A runtime that ran no task (its world could not be built) refused the task as a refused start does.
  if (!told.end && told.reason == WorkAgentTaskEnd::Reason::Ended) told.reason = WorkAgentTaskEnd::Reason::Refused;
  told.run_fault = task->host->run_fault();
  told.result = task->host->result();
  told.progress = task->host->progress();
  auto retirement = [shared, task, told = std::move(told)]() mutable {
    retire_and_tell(shared, task, std::move(told));
  };
  auto posted = std::make_shared<decltype(retirement)>(std::move(retirement));
  // A loop that takes no more work (the program is ending) leaves the retirement to this thread: the contexts take
  // calls from any thread.
  if (!shared->ui || !shared->ui->post_to_main_loop([posted] { (*posted)(); })) (*posted)();
}

void stop_runtime(const ar::AgentContextRef& runtime) {
  if (runtime) ar::cancel_agent_context(*runtime, ar::StopCause::Cancelled);
}

// Starts the task's runtime on its context, once the context is on the task's first page.
void run_task(const std::shared_ptr<Shared>& shared, const TaskRef& task, engine::ViewKey context) {
  bool ended = false;
  {
    std::lock_guard lock(shared->mutex);
    ended = task->stop_requested || task->lost || shared->closing;
  }
  if (ended) {
    WorkAgentTaskEnd unstarted;
    unstarted.reason = end_reason(shared, task);
    return retire_and_tell(shared, task, std::move(unstarted));
  }
  WorkAgentContexts* contexts = &shared->contexts;
  task->host = std::make_shared<WorkTaskHost>(context, [contexts, context] { return contexts->location(context); });
  const auto deadline = shared->clock.now() + task->setup.time_limit;
  auto end = std::make_shared<ar::AgentTaskEnd>();
  ar::AgentTaskLaunch launch;
  launch.message_capacity = kTaskMessages;
  launch.control_capacity = kTaskControls;
  launch.clock = &shared->clock;
  launch.end = end;
  launch.build = work_agent_task_world_builder(task->setup, context, std::move(task->page), task->host);
  auto lease = ar::launch_agent_task(std::move(launch));
  if (!lease) {
    WorkAgentTaskEnd refused;
    refused.refusal = lease.error();
    return retire_and_tell(shared, task, std::move(refused));
  }
  {
    std::lock_guard lock(shared->mutex);
    task->runtime = lease->context;
    if (task->stop_requested || task->lost || shared->closing) stop_runtime(task->runtime);
  }
  auto finisher = base::Thread::start("nomvel-agent-task-finish",
                                      [shared, task, owner = std::move(lease->owner), end, deadline]() mutable {
                                        finish_task(shared, task, std::move(owner), end, deadline);
                                      });
  if (!finisher) {
    // Nothing would wait for the runtime: it is stopped now, and its lease's release hands its thread to a reaper.
    stop_runtime(task->runtime);
    WorkAgentTaskEnd unfinished;
    unfinished.reason = end_reason(shared, task);
    return retire_and_tell(shared, task, std::move(unfinished));
  }
  std::lock_guard lock(shared->mutex);
  // Finishers of tasks that ended are joined as new ones start, so their list stays as long as the tasks running.
  std::erase_if(shared->finishers,
                [](base::Thread& t) { return t.ended() && t.join_until(platform::Clock::time_point{}); });
  shared->finishers.push_back(std::move(*finisher));
}

// On the engine's UI thread, once the context was built (or refused). A task with a first page starts once the
// context landed there: the run is registered for the page its context shows when it starts.
void start_task(const std::shared_ptr<Shared>& shared, const TaskRef& task, std::optional<engine::ViewKey> context) {
  if (!context) return tell_end(shared, task, WorkAgentTaskEnd{});
  {
    std::lock_guard lock(shared->mutex);
    task->context = context;
  }
  if (task->setup.start_url.empty()) return run_task(shared, task, *context);
  // A task that never reached its first page was refused, unless it was stopped or lost meanwhile.
  const auto unlanded = [shared, task](std::optional<std::uint8_t> landing) {
    WorkAgentTaskEnd refused;
    refused.reason = end_reason(shared, task);
    if (refused.reason == WorkAgentTaskEnd::Reason::Ended) refused.reason = WorkAgentTaskEnd::Reason::Refused;
    refused.landing = landing;
    retire_and_tell(shared, task, std::move(refused));
  };
  const auto key = *context;
  const auto landed = [shared, task, key, unlanded](std::expected<std::string, std::uint8_t> at) {
    if (at) return run_task(shared, task, key);
    unlanded(at.error());
  };
  if (!shared->contexts.navigate(key, task->setup.start_url, landed)) unlanded(std::nullopt);
}

void lose_task(const std::shared_ptr<Shared>& shared, const TaskRef& task) {
  ar::AgentContextRef runtime;
  {
    std::lock_guard lock(shared->mutex);
    task->lost = true;
    runtime = task->runtime;
  }
  stop_runtime(runtime);
}

}  // namespace

WorkAgentTaskLauncher::WorkAgentTaskLauncher(WorkAgentContexts& contexts, engine::SharedMainLoopDispatcher ui,
                                             platform::Clock& clock)
    : shared_(std::make_shared<Shared>(contexts, std::move(ui), clock)) {}

WorkAgentTaskLauncher::~WorkAgentTaskLauncher() {
  std::vector<base::Thread> finishers;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    for (auto& [id, task] : shared_->tasks) {
      task->stop_requested = true;
      stop_runtime(task->runtime);
    }
    finishers.swap(shared_->finishers);
  }
  // A stopped task's runtime ends at its next wait; its finisher then only hands the retirement to the UI thread.
  const auto until = platform::real_clock().now() + kFinishGrace;
  for (auto& finisher : finishers) (void)finisher.join_until(until);
}

std::optional<std::uint64_t> WorkAgentTaskLauncher::launch(AgentTaskSetup setup, AgentTaskPageFactory page,
                                                           WorkAgentTaskEnded ended) {
  auto task = std::make_shared<Shared::Task>();
  task->setup = std::move(setup);
  task->page = std::move(page);
  task->ended = std::move(ended);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closing) return std::nullopt;
    task->id = ++shared_->next_task;
    shared_->tasks.emplace(task->id, task);
  }
  const auto shared = shared_;
  const std::uint64_t id = task->id;
  // The context may be built before `open` returns: nothing is held across it.
  const bool opened = shared_->contexts.open(
      [shared, task](std::optional<engine::ViewKey> context) { start_task(shared, task, context); },
      [shared, task](const engine::ViewKey&) { lose_task(shared, task); });
  if (opened) return id;
  std::lock_guard lock(shared_->mutex);
  shared_->tasks.erase(id);
  return std::nullopt;
}

bool WorkAgentTaskLauncher::stop(std::uint64_t id) {
  ar::AgentContextRef runtime;
  {
    std::lock_guard lock(shared_->mutex);
    const auto found = shared_->tasks.find(id);
    if (found == shared_->tasks.end()) return false;
    found->second->stop_requested = true;
    runtime = found->second->runtime;
  }
  stop_runtime(runtime);
  return true;
}

std::size_t WorkAgentTaskLauncher::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tasks.size();
}

}  // namespace nomvel::desktop::work_agent_task
