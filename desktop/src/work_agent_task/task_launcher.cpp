#include "nomvel/desktop/work_agent_task/task_launcher.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/page_work_entry.hpp"
#include "nomvel/agent_controller/site_work_log.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/engine/agent_context_port.hpp"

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

// The task's run clock: whole milliseconds since its admission, on the launcher's clock.
class ElapsedRunClock final : public ac::RunClock {
 public:
  explicit ElapsedRunClock(platform::Clock& clock) : clock_(clock), start_(clock.now()) {}
  std::optional<std::uint64_t> now_ms() override {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count();
    if (elapsed < 0) return std::nullopt;
    return static_cast<std::uint64_t>(elapsed);
  }
  platform::Clock::time_point start() const { return start_; }

 private:
  platform::Clock& clock_;
  platform::Clock::time_point start_;
};

void put_big_endian(std::uint64_t value, std::uint8_t* out) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value & 0xFF);
}

ac::WorkIdentity identity_of(std::uint64_t high, std::uint64_t low) {
  ac::WorkIdentity identity{};
  put_big_endian(high, identity.data());
  put_big_endian(low, identity.data() + 8);
  return identity;
}

// The grant table of one task: the Work run's grant for the task's own context and nothing else. It is strict: its
// task identity is its launcher's, and its one grant, keyed by the launcher's and the task's numbers, admits the
// task's work (named by the same pair) and the pages the run admitted, until the task's deadline on the run clock.
// The run clock has no end of its own (the window's end); the grant's end bounds the task. The work registers once,
// before it starts, and from then on its page grant is listed.
class TaskGrantTable final : public ac::ContextGrantTable {
 public:
  TaskGrantTable(ac::GrantKey key, std::vector<std::string> pages, std::uint64_t end_ms) : key_(key) {
    grant_.admitted_works = {work_identity(key)};
    grant_.page_addresses = std::move(pages);
    grant_.end_ms = end_ms;
  }
  static ac::WorkIdentity launcher_identity(ac::GrantKey key) { return identity_of(key.generation, 0); }
  static ac::WorkIdentity work_identity(ac::GrantKey key) { return identity_of(key.generation, key.id); }

  const ac::ContextGrant* find_grant(ac::GrantKey key) const override { return key == key_ ? &grant_ : nullptr; }
  ac::GrantWindow window() const override { return {0, std::numeric_limits<std::uint64_t>::max()}; }
  bool strict() const override { return true; }
  ac::WorkIdentity task_identity() const override { return launcher_identity(key_); }
  std::array<ac::Identity128, 2> identities() const override {
    return {ac::Identity128{key_.generation, 0}, ac::Identity128{key_.generation, key_.id}};
  }
  // The table's head: its task identity, then the grant's key, big-endian.
  std::array<std::uint8_t, 32> head_bytes() const override {
    std::array<std::uint8_t, 32> head{};
    std::ranges::copy(task_identity(), head.begin());
    put_big_endian(key_.generation, head.data() + 16);
    put_big_endian(key_.id, head.data() + 24);
    return head;
  }
  std::optional<ac::PageGrantRecord> find_page_grant(ac::GrantKey key,
                                                     const std::array<std::uint8_t, 16>& value) const override {
    if (key != key_ || !registered_ || value != work_identity(key_)) return std::nullopt;
    return ac::page_grant_from_table(*this, value);
  }
  std::shared_ptr<ac::WorkGrantRegistration> register_work_grant(const ac::WorkGrantRequest& request) override {
    if (registered_ || request.key != key_ || request.task_identity != task_identity() ||
        request.work_identity != work_identity(key_) ||
        std::ranges::find(grant_.page_addresses, request.page_address) == grant_.page_addresses.end() ||
        request.clock_ms > grant_.end_ms) {
      return nullptr;
    }
    registered_ = true;
    grant_.current_record_state = kGrantRecordReady;
    return std::make_shared<ac::WorkGrantRegistration>();
  }

 private:
  static constexpr std::uint8_t kGrantRecordReady = 2;
  const ac::GrantKey key_;
  ac::ContextGrant grant_;
  bool registered_ = false;
};

// Each launcher numbers its tasks; the pair names a task's grant in the process.
std::uint64_t next_launcher_number() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Admits a task against the grant the Work run gave it, then registers it with its table, all before anything is
// opened for it: the deadline is the task's limit from now, the run clock starts now, and the model route is the
// one of the models the run named.
ac::ControllerResult<ac::PreparedPageWork> admit_task(const AgentTaskSetup& setup, platform::Clock& clock,
                                                      ac::GrantKey key) {
  const auto run_clock = std::make_shared<ElapsedRunClock>(clock);
  const auto deadline = run_clock->start() + setup.time_limit;
  // The grant ends at the deadline on the run clock, rounded up to its next millisecond.
  const auto lead = std::chrono::ceil<std::chrono::milliseconds>(setup.time_limit).count();
  auto grants =
      std::make_shared<TaskGrantTable>(key, setup.admitted_pages, lead < 0 ? 0 : static_cast<std::uint64_t>(lead));
  ac::RunContext run;
  run.clock = &clock;
  run.deadline = deadline;
  run.run_clock = run_clock;
  run.provider_mode = kAgentTaskModelMode;
  run.providers = setup.models;
  ac::WorkSpecification specification;
  specification.task_identity = TaskGrantTable::launcher_identity(key);
  specification.work_identity = TaskGrantTable::work_identity(key);
  specification.page_address = setup.start_url;
  specification.page_addresses = setup.admitted_pages;
  auto work = ac::prepare_page_work(std::move(grants), std::move(run), key, std::move(specification), setup.objective);
  if (!work) return work;
  work->registered_early = true;
  ac::register_prepared_work(*work);
  return work;
}

}  // namespace

struct WorkAgentTaskLauncher::Shared {
  struct Task {
    std::uint64_t id = 0;
    AgentTaskSetup setup;
    // Admitted at launch, its port attached once its context is built, then started and moved into its world.
    std::optional<ac::PreparedPageWork> work;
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
  const std::uint64_t launcher = next_launcher_number();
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

// A task that ran and failed by itself (not stopped, not lost) leaves one line in the Work's diagnostics: the fault
// its run recorded, else the one its body ended with, with where to look for it.
void log_task_failure(const WorkAgentTaskEnd& told) {
  if (told.reason != WorkAgentTaskEnd::Reason::Ended || !told.end || told.end->has_value()) return;
  const ac::ControllerFaultKind cause = told.run_fault.value_or(told.end->error());
  const bool timed_out = cause == ac::ControllerFaultKind::with(ac::FaultKind::Native, ac::NativeFault::TimedOut);
  base::write_work_diagnostic(
      ac::format_browser_failure_cause(cause, timed_out ? engine::browser_failure_cause() : std::string()));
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
    // A task whose page is with the person has its deadline held off, and moved later once it is handed back: the
    // wait follows it until it stops moving.
    const auto extension = [&] {
      const auto& handed = task->setup.handed_over;
      return handed ? std::chrono::duration_cast<platform::Clock::time_point::duration>(handed->extension())
                    : platform::Clock::time_point::duration{};
    };
    std::unique_lock lock(latch->mutex);
    for (auto waited = extension();; waited = extension()) {
      if (shared->clock.wait_until(lock, latch->changed, deadline + waited + kFinishGrace,
                                   [&] { return latch->stopped; }) ||
          extension() == waited) {
        break;
      }
    }
  }
  // The finish expires a runtime that is still running and waits for its thread to be joined.
  (void)ar::finish_agent_run(std::move(owner), shared->clock.now() + kFinishGrace);
  WorkAgentTaskEnd told;
  told.reason = end_reason(shared, task);
  told.end = ar::read_agent_task_end(*end);
  // A runtime that ran no task (its world could not be built) refused the task as a refused start does.
  if (!told.end && told.reason == WorkAgentTaskEnd::Reason::Ended) told.reason = WorkAgentTaskEnd::Reason::Refused;
  told.run_fault = task->host->run_fault();
  told.result = task->host->take_result();
  told.progress = task->host->progress();
  log_task_failure(told);
  auto retirement = [shared, task, told = std::move(told)]() mutable {
    retire_and_tell(shared, task, std::move(told));
  };
  auto posted = std::make_shared<decltype(retirement)>(std::move(retirement));
  // A loop that takes no more work (the program is ending) leaves the retirement to this thread: the contexts take
  // calls from any thread.
  if (!shared->ui || !shared->ui->post_to_main_loop([posted] { (*posted)(); })) (*posted)();
}

// The task's prepared work, taken out of it to be started.
ac::ControllerResult<ac::PreparedPageWork> admitted_work(Shared::Task& task) {
  if (!task.work) return std::unexpected(ac::contract_fault());
  ac::PreparedPageWork work = std::move(*task.work);
  task.work.reset();
  return work;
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
  auto taken = admitted_work(*task);
  auto started = taken ? ac::mark_work_started(std::move(*taken)) : std::move(taken);
  if (!started) {
    WorkAgentTaskEnd refused;
    refused.admission = started.error();
    return retire_and_tell(shared, task, std::move(refused));
  }
  WorkAgentContexts* contexts = &shared->contexts;
  task->host = std::make_shared<WorkTaskHost>(context, [contexts, context] { return contexts->location(context); });
  const auto deadline = started->run.deadline.value_or(shared->clock.now());
  auto end = std::make_shared<ar::AgentTaskEnd>();
  ar::AgentTaskLaunch launch;
  launch.message_capacity = kTaskMessages;
  launch.control_capacity = kTaskControls;
  launch.clock = &shared->clock;
  launch.end = end;
  launch.build = work_agent_task_world_builder(task->setup, std::move(*started), std::move(task->page), task->host);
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
  auto attached = task->work ? ac::attach_work_port(*task->work, std::make_shared<AgentContextWorkPort>(*context))
                             : std::unexpected(ac::contract_fault());
  if (!attached) {
    WorkAgentTaskEnd refused;
    refused.admission = attached.error();
    return retire_and_tell(shared, task, std::move(refused));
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
  }
  auto admitted = admit_task(task->setup, shared_->clock, {shared_->launcher, task->id});
  if (!admitted) {
    WorkAgentTaskEnd refused;
    refused.admission = admitted.error();
    if (task->ended) task->ended(std::move(refused));
    return task->id;
  }
  task->work = std::move(*admitted);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closing) return std::nullopt;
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
