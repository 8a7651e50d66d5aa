// The engine host's final teardown over a real host, its real tables and a real agent host, with the cleanup worker's
// job recorded instead of started (or started for real where its thread is the point).

#include "nomvel/engine/host_shutdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/agent_operations.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/platform/fakes.hpp"
#include "agent_stubs.hpp"

namespace host_shutdown_test {

using namespace nomvel::engine;
namespace platform = nomvel::platform;

// The two profile keys share their first number and differ only in the second. The agent key has
// another first number, so no agent can be mistaken for a profile in a table keyed by ViewKey.
const ViewKey kProfileA{0x5100, 1};
const ViewKey kProfileB{0x5100, 2};
const ViewKey kAgent{0x5200, 1};

// The cookie side records what the teardown cancels.
class CancelledCookies final : public AgentCookieNative {
 public:
  std::vector<NativeTimerHandle> cancelled_timers;
  std::vector<SharedCookieTransfer> cancelled_transfers;
  // This lookup and the ones below hand out nothing, and starting a transfer answers an error, so
  // no transfer can begin through this stub. Tests put transfers straight into the table with
  // Rig::add_transfer.
  std::shared_ptr<platform::webview2::Environment> profile_environment(const ViewKey&) override { return nullptr; }
  CookieSource find_profile_cookie_source(const ViewKey&, const platform::webview2::Environment&) override {
    return std::unexpected(std::uint8_t{0});
  }
  std::shared_ptr<platform::webview2::CookieManager> agent_cookie_manager(AgentContextEntry&) override {
    return nullptr;
  }
  std::optional<NativeTimerHandle> arm_cookie_timer(std::uint64_t, std::uint64_t) override { return std::nullopt; }
  void cancel_native_timer(const NativeTimerHandle& timer) override { cancelled_timers.push_back(timer); }
  std::expected<SharedCookieTransfer, std::uint8_t> start_cookie_transfer(
      const AgentCookieStart&, const std::shared_ptr<platform::webview2::CookieManager>&,
      const std::shared_ptr<platform::webview2::CookieManager>&, const std::vector<std::uint8_t>&,
      EngineInstant) override {
    return std::unexpected(std::uint8_t{0});
  }
  void cancel_cookie_transfer(const SharedCookieTransfer& transfer) override {
    cancelled_transfers.push_back(transfer);
  }
};

// A download manager that holds the gate until the test lets it go, and parks views whose retirement answers as
// told.
class HeldDownloads final : public ShutdownDownloads {
 public:
  // Stays null until a teardown is given this manager. Afterwards the test decides when the
  // download side lets go, by calling release_downloads on it.
  SharedShutdownGate gate;
  std::vector<bool> parked;  // each parked view's retirement answer
  int closed = 0;
  void record_shutdown_lifecycle(SharedShutdownGate held) override { gate = std::move(held); }
  std::vector<ParkedDownloadView> take_parked_views() override {
    std::vector<ParkedDownloadView> views;
    // The exchange empties the list, so a second call would hand over no views. Answers {true,
    // false, true} become three views with second key numbers 1, 2 and 3.
    for (const bool retires : std::exchange(parked, {})) {
      // The closure counts the call even when it answers false, so closed tells how many views
      // were closed, not how many retired. It holds this, so the manager must outlive the views it
      // hands out.
      views.push_back({ViewKey{0x5300, views.size() + 1}, [this, retires] {
                         ++closed;
                         return retires;
                       }});
    }
    return views;
  }
};

// The Work resources' native side: only the timers the teardown cancels are of interest.
class CancelledWakes final : public WorkResourceNative {
 public:
  std::vector<NativeTimerHandle> cancelled;
  bool has_native_profile(const ViewKey&) override { return true; }
  std::shared_ptr<void> build_resource_view(const WorkResourceRequest&) override { return nullptr; }
  bool start_operation_ticks(WorkResource&) override { return true; }
  std::optional<NativeTimerHandle> arm_wake(WorkResource&, EngineInstant) override { return std::nullopt; }
  void cancel_timer(const NativeTimerHandle& timer) override { cancelled.push_back(timer); }
  void present_media(WorkResource&) override {}
};

// A real host (not installed: its closed flag is the thread's, so every rig runs on a thread of its own) with a real
// agent host over its construction tables; the worker is recorded.
struct Rig {
  // Members are built in the order they are declared, and later ones take references to earlier
  // ones, so the order matters: faults before the host that reports into it, the host before
  // agent_host, and ops and cookies before agent_tasks. Several closures hold this, so a Rig must
  // stay where it was built.
  std::vector<std::string> faults;
  EngineHost host{[this] {
    PreparedHostInputs inputs;
    inputs.wiring.failure = [this](std::string_view text) { faults.emplace_back(text); };
    return inputs;
  }()};
  agent_stubs::InertConstructionServices services;
  agent_stubs::InertAgentNative native;
  agent_stubs::InertPageRuntime runtime;
  AgentHost agent_host{host.view_construction(), services, native,
                       [this](std::string_view text) { faults.emplace_back(text); }};
  AgentOperations ops{agent_host, runtime};
  CancelledCookies cookies;
  std::shared_ptr<AgentTaskHost> agent_tasks = std::make_shared<AgentTaskHost>(ops, cookies);
  // Holds one job for each worker start that was accepted, so its size also shows whether a
  // teardown got as far as handing over its work.
  std::vector<ShutdownCleanupJob> workers;
  // Only its presence counts: with any text set, shut_down's worker start fails. The text itself
  // is not read.
  std::optional<std::string> start_error;
  std::vector<std::uint8_t> heard;
  // Made once per rig, so a second shut_down passes the same completion again. heard keeps each
  // outcome in order, which lets a test see a double answer as well as a missing one.
  SharedShutdownCompletion completion =
      std::make_shared<ShutdownCompletion>([this](std::uint8_t outcome) { heard.push_back(outcome); });
  HeldDownloads downloads;
  bool with_downloads = false;
  agent_stubs::InertObservation observation;
  platform::ManualClock clock;
  CancelledWakes wakes;
  std::shared_ptr<WorkResourceHost> work = std::make_shared<WorkResourceHost>(observation, clock);

  // The teardown is given only the host, so both resource hosts must be installed there. The rig
  // keeps its own handles to look into their tables afterwards.
  Rig() {
    host.install_agent_tasks(agent_tasks);
    work->native = &wakes;
    host.install_work_resources(work);
  }

  // The exit records of the captured browsers by profile, which the worker's job must list.
  std::vector<std::pair<ViewKey, SharedBrowserExitRecord>> exit_records;
  // The captured generation and the recorded one are set separately so that a case can make them
  // disagree: (1, 1) matches, (1, 2) has moved on, and nullopt leaves the profile with no record
  // at all.
  void capture(const ViewKey& profile, std::uint64_t generation, std::optional<std::uint64_t> generation_record) {
    auto& tables = host.view_construction();
    auto record = std::make_shared<BrowserExitRecord>();
    exit_records.emplace_back(profile, record);
    tables.captured_environments[profile] = CapturedEnvironment{nullptr, {}, generation, nullptr, record};
    if (generation_record) tables.native_generations[profile] = *generation_record;
  }
  // Returns the first record made for the profile, or null if it was not captured. Capturing a
  // profile twice would put a newer record in the table than the one found here, so capture each
  // profile once per rig.
  SharedBrowserExitRecord exit_record_of(const ViewKey& profile) const {
    const auto found = std::ranges::find(exit_records, profile, &std::pair<ViewKey, SharedBrowserExitRecord>::first);
    return found == exit_records.end() ? nullptr : found->second;
  }
  // The agent is the destination of the transfer whose number it carries. Number 7 here pairs with
  // add_transfer(7, identity); the cases that want an agent with no transfer pass 0.
  void add_agent(const ViewKey& identity, std::uint64_t transfer) {
    AgentContextEntry entry;
    entry.identity = identity;
    entry.cookie_transfer_id = transfer;
    agent_host.agents.emplace(identity, std::move(entry));
  }
  SharedCookieTransfer add_transfer(std::uint64_t transfer, const ViewKey& agent) {
    CookieTransferEntry entry;
    entry.transfer = transfer;
    entry.agent = agent;
    entry.timer = NativeTimerHandle{static_cast<platform::win32::UINT_PTR>(transfer), transfer};
    entry.state = std::make_shared<CookieTransferState>();
    // Copied before the entry is moved into the table, since the move would leave the entry's own
    // pointer null. The caller shares this state and can read it after the teardown has emptied
    // the table.
    auto state = entry.state;
    agent_tasks->transfers.emplace(transfer, std::move(entry));
    return state;
  }
  void shut_down() {
    HostShutdownServices services;
    if (with_downloads) services.downloads = &downloads;
    // A start that fails tells both completions false, as the real start does when the system refuses the thread.
    services.start_worker = [this](ShutdownCleanupJob job) -> std::optional<nomvel::base::Thread> {
      if (start_error) {
        for (const SharedBoolCompletion& told : {job.on_proven, job.on_finished}) {
          if (told) static_cast<void>(told->deliver(false));
        }
        return std::nullopt;
      }
      // The job is kept and not run, so nothing is delivered until the test does it. The empty
      // Thread still counts as a successful start, unlike the nullopt above.
      workers.push_back(std::move(job));
      return nomvel::base::Thread{};
    };
    run_host_shutdown_task(completion, host, services);
  }
};

// Joins before returning, so bodies run one after another and may capture locals by reference. An
// ASSERT that fails inside a body leaves only that body, and an exception escaping it would end
// the process.
void on_own_thread(const std::function<void()>& body) { std::thread(body).join(); }

struct TeardownCase {
  const char* name;
  void (*arrange)(Rig&) = nullptr;
  // Independent of the profiles listed: a teardown can be unproven and still give the worker
  // browsers to wait on, or be proven with none.
  bool proven_gone;
  // The profiles whose browsers the worker waits on.
  std::vector<ViewKey> profiles;
  std::vector<std::string> faults;
};

TEST(HostShutdown, TheWorkerIsToldWhetherEveryNativeObjectIsProvenGoneAndWhichProfilesToShutDown) {
  const std::string lost(kLostCookieDestinationBinding);
  const TeardownCase cases[] = {
      {"nothing pending, every generation in order",
       [](Rig& r) {
         r.capture(kProfileA, 1, 1);
         r.capture(kProfileB, 3, 3);
       },
       true,
       {kProfileA, kProfileB},
       {}},
      {"no profile at all", [](Rig&) {}, true, {}, {}},
      {"a profile without its generation record",
       [](Rig& r) {
         // Profile A is in order and is still listed for the worker, while B, lacking its
         // generation record, is left out and makes the whole result unproven.
         r.capture(kProfileA, 1, 1);
         r.capture(kProfileB, 1, std::nullopt);
       },
       false,
       {kProfileA},
       {}},
      {"a profile whose generation moved on", [](Rig& r) { r.capture(kProfileB, 1, 2); }, false, {}, {}},
      {"a cookie transfer bound to its destination",
       [](Rig& r) {
         // Agent and transfer agree on number 7, so no fault is reported, yet a transfer found at
         // teardown is enough to leave the end unproven.
         r.add_agent(kAgent, 7);
         r.add_transfer(7, kAgent);
       },
       false,
       {},
       {}},
      {"a cookie transfer whose destination names another",
       [](Rig& r) {
         // The agent names transfer 8 while the table holds transfer 7 for it, so the binding
         // counts as lost and is reported once.
         r.add_agent(kAgent, 8);
         r.add_transfer(7, kAgent);
       },
       false,
       {},
       {lost}},
      {"a cookie transfer without its destination", [](Rig& r) { r.add_transfer(7, kAgent); }, false, {}, {lost}},
      {"an agent context alone", [](Rig& r) { r.add_agent(kAgent, 0); }, false, {}, {}},
      {"a construction debt still owed",
       [](Rig& r) { r.host.view_construction().construction_debt.insert(kProfileA); },
       false,
       {},
       {}},
      {"a profile with native content still alive",
       [](Rig& r) { r.host.view_construction().native_state[kProfileA] = 1; },
       false,
       {},
       {}},
      {"a host that had failed before", [](Rig& r) { r.host.view_construction().failed = true; }, false, {}, {}},
      {"a Work resource held", [](Rig& r) { r.work->resources.emplace(kAgent, WorkResource{}); }, false, {}, {}},
      {"every profile erasure ended",
       [](Rig& r) {
         r.host.view_construction().erasures.begin();
         r.host.view_construction().erasures.end();
       },
       true,
       {},
       {}},
      {"a profile erasure still under way", [](Rig& r) { r.host.view_construction().erasures.begin(); }, false, {},
       {}},
      {"an erasure account whose counter ran out",
       [](Rig& r) {
         ErasureBookkeeping& erasures = r.host.view_construction().erasures;
         // Runs 65536 times, one more than the largest 16-bit value. Each begin has its end, so
         // nothing is under way, and the result is unproven only because the account ran out. The
         // index is an int because a 16-bit one would wrap and never pass the limit.
         for (int i = 0; i <= std::numeric_limits<std::uint16_t>::max(); ++i) {
           erasures.begin();
           erasures.end();
         }
       },
       false,
       {},
       {}},
      {"an erasure that ended without beginning", [](Rig& r) { r.host.view_construction().erasures.end(); }, false,
       {}, {}},
  };
  for (const TeardownCase& c : cases) {
    SCOPED_TRACE(c.name);
    on_own_thread([&] {
      Rig rig;
      c.arrange(rig);
      rig.shut_down();
      ASSERT_EQ(rig.workers.size(), 1u);
      const ShutdownCleanupJob& worker = rig.workers[0];
      EXPECT_EQ(worker.complete, c.proven_gone);
      // Each listed browser with the very record its exit event settles, and the handle it was held by.
      std::vector<SharedBrowserExitRecord> listed, expected;
      for (const ObservedBrowserProcess& process : worker.processes) listed.push_back(process.record);
      for (const ViewKey& profile : c.profiles) expected.push_back(rig.exit_record_of(profile));
      // Both lists are sorted by pointer, so the order of the browsers does not matter, but a
      // missing, extra or repeated record does. Equality means the same record object, not an
      // equal copy.
      std::ranges::sort(listed);
      std::ranges::sort(expected);
      EXPECT_EQ(listed, expected);
      EXPECT_EQ(rig.faults, c.faults);
      // Every table is empty and the host closed, whatever failed.
      const auto& tables = rig.host.view_construction();
      EXPECT_TRUE(tables.captured_environments.empty());
      EXPECT_TRUE(tables.native_generations.empty());
      EXPECT_TRUE(rig.agent_host.agents.empty());
      EXPECT_TRUE(rig.agent_tasks->transfers.empty());
      EXPECT_TRUE(rig.work->resources.empty());
      EXPECT_TRUE(tables.torn_down);
      // Must be read inside this body, because the closed flag belongs to the thread that ran the
      // teardown.
      EXPECT_TRUE(host_closed());
      // The caller hears only what the worker says.
      EXPECT_TRUE(rig.heard.empty());
      ASSERT_TRUE(rig.workers[0].on_finished);
      static_cast<void>(rig.workers[0].on_finished->deliver(true));
      // The second answer contradicts the first and must be dropped: heard ends with one clean
      // outcome, not two entries.
      static_cast<void>(rig.workers[0].on_finished->deliver(false));
      EXPECT_EQ(rig.heard, std::vector<std::uint8_t>{kShutdownCleanOutcome});
    });
  }
}

TEST(HostShutdown, ARunningCookieTransferIsSettledAndItsDestinationUnbound) {
  on_own_thread([] {
    Rig rig;
    rig.add_agent(kAgent, 7);
    const SharedCookieTransfer running = rig.add_transfer(7, kAgent);
    const SharedCookieTransfer finished = rig.add_transfer(9, ViewKey{0x5200, 9});
    // Marked finished before the teardown, so its state must stay waiting and it must not be
    // cancelled. Its timer is cancelled all the same, which is why two timers are expected but
    // only one transfer.
    finished->finished = true;
    rig.shut_down();
    EXPECT_EQ(running->state.load(), kCookieTransferShutDown);
    EXPECT_EQ(rig.cookies.cancelled_transfers, std::vector<SharedCookieTransfer>{running});
    EXPECT_EQ(rig.cookies.cancelled_timers.size(), 2u);
    EXPECT_EQ(finished->state.load(), kCookieTransferWaiting);
  });
}

// A Work resource's operation is closed, so its Work hears that its page is gone, and its wake is cancelled.
TEST(HostShutdown, AWorkResourcesOperationIsClosedAndItsWakeCancelled) {
  on_own_thread([] {
    Rig rig;
    WorkResource waiting;
    waiting.operation = std::make_shared<EngineOperation>();
    waiting.wake_timer = NativeTimerHandle{41, 41};
    // Taken before the resource is moved into the table, so the operation can still be examined
    // once the teardown has emptied it.
    const SharedOperation operation = waiting.operation;
    rig.work->resources.emplace(kAgent, std::move(waiting));
    // A resource with neither operation nor wake must pass through without adding a cancelled
    // timer.
    rig.work->resources.emplace(ViewKey{0x5200, 2}, WorkResource{});
    rig.shut_down();
    // If the state cannot be reached, value_or turns the empty answer into false, so the check
    // fails instead of passing unnoticed.
    EXPECT_TRUE(operation->state.with([](OperationState& s) { return s.state == kOperationFailed; }).value_or(false));
    EXPECT_EQ(rig.wakes.cancelled, (std::vector<NativeTimerHandle>{{41, 41}}));
    ASSERT_EQ(rig.workers.size(), 1u);
    EXPECT_FALSE(rig.workers[0].complete);
  });
}

TEST(HostShutdown, ASecondShutdownTaskFindsTheCallbackGoneAndLeavesEverythingAsItIs) {
  on_own_thread([] {
    Rig rig;
    rig.shut_down();
    ASSERT_EQ(rig.workers.size(), 1u);
    // The tables are refilled after the first teardown. One that ran again would empty them and
    // record a second worker; finding the entries still there shows it stopped at the spent
    // callback.
    rig.capture(kProfileA, 1, 1);
    rig.add_agent(kAgent, 0);
    rig.shut_down();
    EXPECT_EQ(rig.workers.size(), 1u);
    EXPECT_EQ(rig.host.view_construction().captured_environments.size(), 1u);
    EXPECT_EQ(rig.agent_host.agents.size(), 1u);
    EXPECT_TRUE(rig.heard.empty());
  });
}

TEST(HostShutdown, AWorkerThatCannotStartLetsTheCallerHearZeroAtOnce) {
  on_own_thread([] {
    Rig rig;
    rig.start_error = "Resource temporarily unavailable";
    rig.shut_down();
    // The failed start delivers false to both completions, yet the caller must hear exactly one
    // outcome.
    EXPECT_EQ(rig.heard, std::vector<std::uint8_t>{kShutdownNotProvenOutcome});
  });
}

TEST(HostShutdown, WithADownloadManagerTheCallbackWaitsForBothHoldersOfTheGate) {
  struct Case {
    const char* name;
    bool worker_first;
    std::optional<std::string> start_error;
  };
  const Case cases[] = {
      {"the worker lets go first", true, std::nullopt},
      {"the download manager lets go first", false, std::nullopt},
      {"the worker could not start", true, "no threads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_own_thread([&] {
      Rig rig;
      rig.with_downloads = true;
      rig.start_error = c.start_error;
      testing::internal::CaptureStderr();
      rig.shut_down();
      static_cast<void>(testing::internal::GetCapturedStderr());
      ASSERT_TRUE(rig.downloads.gate);
      const std::uint8_t outcome = c.start_error ? kShutdownNotProvenOutcome : kShutdownCleanOutcome;
      auto release_worker = [&] {
        // After a failed start there is no recorded job, and the worker's side was already let go
        // during shut_down, so there is nothing to release here.
        if (!c.start_error) static_cast<void>(rig.workers.at(0).on_finished->deliver(true));
      };
      if (c.worker_first) {
        release_worker();
        EXPECT_TRUE(rig.heard.empty());
        rig.downloads.gate->release_downloads();
      } else {
        rig.downloads.gate->release_downloads();
        rig.downloads.gate->release_downloads();  // once is all it counts
        // The repeated release must not stand in for the worker's, so the caller has still heard
        // nothing.
        EXPECT_TRUE(rig.heard.empty());
        release_worker();
      }
      EXPECT_EQ(rig.heard, std::vector<std::uint8_t>{outcome});
    });
  }
}

TEST(HostShutdown, AParkedDownloadViewWhoseRegistrationStaysIsReportedAndLeavesTheEndUnproven) {
  on_own_thread([] {
    Rig rig;
    rig.with_downloads = true;
    rig.downloads.parked = {true, false, true};
    testing::internal::CaptureStderr();
    rig.shut_down();
    const std::string lines = testing::internal::GetCapturedStderr();
    // The second view answers false, and the third must still be closed. All three are counted,
    // while only the one refusal is reported as a fault.
    EXPECT_EQ(rig.downloads.closed, 3);
    EXPECT_NE(lines.find(std::string(kParkedRegistrationNotRetiredLine) + "\n"), std::string::npos) << lines;
    EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kParkedRegistrationNotRetired)});
    ASSERT_EQ(rig.workers.size(), 1u);
    EXPECT_FALSE(rig.workers[0].complete);
  });
}

// The real thread: the worker runs under its name and answers the caller there.
TEST(HostShutdown, TheCleanupWorkerRunsOnItsOwnNamedThreadAndAnswersTheCallerThere) {
  on_own_thread([] {
    Rig rig;
    std::promise<std::string> answered;
    // Replaces the rig's completion, so the answer carries the name of the thread that delivers
    // it. to_string prints the outcome as digits, giving the 1 at the end of the expected text.
    rig.completion = std::make_shared<ShutdownCompletion>([&answered](std::uint8_t outcome) {
      answered.set_value(nomvel::base::current_thread_name() + " " + std::to_string(outcome));
    });
    // No services are passed, so the worker is started for real and not recorded. get() below
    // blocks until it has answered.
    run_host_shutdown_task(rig.completion, rig.host);
    EXPECT_EQ(answered.get_future().get(), "nomvel-webview2-shutdown 1");
  });
}

}  // namespace host_shutdown_test
