#include "nomvel/engine/host_shutdown.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"
#include "nomvel/engine/agent_operations.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/extension_runtime_wiring.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/work_observation.hpp"

namespace nomvel::engine {

namespace host_shutdown {

// Step 4: every Work resource's operation is closed and the resource cancelled: its wake timer goes, and dropping
// it stops its tick, closes its view and gives its native account back. Whether there were any.
bool end_work_resources(EngineHost& host) {
  WorkResourceHost* work = host.work_resources();
  if (work == nullptr) return false;
  return end_work_resources_where(*work, [](const WorkResource&) { return true; }) > 0;
}

// Step 5: every cookie transfer goes; its destination's binding is cleared when it names the transfer, and a
// transfer still running is settled.
void end_cookie_transfers(AgentTaskHost& agents) {
  AgentHost& host = agents.ops.host;
  CookieTransferTable transfers = std::exchange(agents.transfers, {});
  for (auto& [key, transfer] : transfers) {
    const auto destination = host.agents.find(transfer.agent);
    if (destination != host.agents.end() && destination->second.cookie_transfer_id == transfer.transfer) {
      destination->second.cookie_transfer_id = 0;
      destination->second.cookie_transfer.reset();
    } else {
      report_host_fault(host, kLostCookieDestinationBinding);
    }
    if (transfer.state && !transfer.state->finished.load()) {
      std::uint8_t waiting = kCookieTransferWaiting;
      (void)transfer.state->state.compare_exchange_strong(waiting, kCookieTransferShutDown);
      agents.cookies.cancel_cookie_transfer(transfer.state);
    }
    agents.cookies.cancel_native_timer(transfer.timer);
  }
}

// Step 6: every agent context is taken out and retired; whether each retirement was clean.
bool retire_agent_contexts(AgentTaskHost& agents) {
  return retire_agent_entries(agents.ops.host, kAgentShutdownReason);
}

// Step 9: the parked views of closed tabs whose downloads still run.
void close_parked_download_views(EngineHost& host, ShutdownDownloads& downloads) {
  for (ParkedDownloadView& parked : downloads.take_parked_views()) {
    if (!parked.retire_and_close || parked.retire_and_close()) continue;
    host.view_construction().failed = true;
    base::write_engine_diagnostic(kParkedRegistrationNotRetiredLine);
    if (host.wiring().failure) host.wiring().failure(kParkedRegistrationNotRetired);
  }
}

// Step 12: the pending native work the host still owes.
bool native_work_pending(EngineHost& host) {
  const ViewConstructionTables& tables = host.view_construction();
  const bool agent_debts = host.agent_tasks() != nullptr && !host.agent_tasks()->ops.host.teardown_debts.empty();
  return !tables.pending_teardowns.empty() || !tables.construction_debt.empty() || !tables.holds.empty() ||
         !host.accepted_constructions().empty() || agent_debts;
}

bool live_native_content(const ViewConstructionTables& tables) {
  return std::ranges::any_of(tables.native_state, [](const auto& entry) { return entry.second != 0; });
}

// Step 14: every profile whose native record has its generation record at the same number; any other leaves the
// end of the native content unproven.
std::vector<ShutdownProfile> profiles_to_shut_down(const ViewConstructionTables& tables, bool& proven_gone) {
  std::vector<ShutdownProfile> profiles;
  for (const auto& [profile, record] : tables.captured_environments) {
    const auto generation = tables.native_generations.find(profile);
    if (generation == tables.native_generations.end() || generation->second != record.generation) {
      proven_gone = false;
      continue;
    }
    profiles.push_back(ShutdownProfile{profile, record.generation, {record.process, record.exit_record}});
  }
  return profiles;
}

GenerationRemover private_data_remover(const EngineHost& host, const core::WebView2Platform* platform) {
  const auto& generation = host.private_generation();
  // A host without a private generation has no private data to remove.
  if (!generation) return [] { return std::expected<void, std::string>(); };
  return webview2_generation_remover(generation->folder, generation->identifier, generation->kind,
                                     platform != nullptr ? *platform : core::system_webview2_platform());
}

}  // namespace host_shutdown

std::optional<ShutdownCallback> ShutdownCompletion::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(callback_, std::nullopt);
}

void ShutdownGate::release_worker(std::uint8_t outcome) {
  std::unique_lock lock(mutex_);
  if (worker_released_) return;
  worker_released_ = true;
  outcome_ = outcome;
  fire_when_both(std::move(lock));
}

void ShutdownGate::release_downloads() {
  std::unique_lock lock(mutex_);
  if (downloads_released_) return;
  downloads_released_ = true;
  fire_when_both(std::move(lock));
}

void ShutdownGate::fire_when_both(std::unique_lock<std::mutex> lock) {
  if (!worker_released_ || !downloads_released_) return;
  auto callback = std::exchange(callback_, std::nullopt);
  const std::uint8_t outcome = outcome_;
  lock.unlock();
  if (callback) (*callback)(outcome);
}

EndedHostWork end_host_native_work(EngineHost& host) {
  // 3. The extensions' runtimes go first: their host views hold their profiles' browsers as the tabs do.
  drop_extension_runtimes(host);

  // 4. The Works' resources.
  EndedHostWork ended;
  ended.held = host_shutdown::end_work_resources(host);

  // 5. and 6. Cookie transfers, then the agent contexts they ran into.
  if (AgentTaskHost* agents = host.agent_tasks()) {
    ended.held = ended.held || !agents->transfers.empty() || !agents->ops.host.agents.empty();
    host_shutdown::end_cookie_transfers(*agents);
    ended.retired_cleanly = host_shutdown::retire_agent_contexts(*agents);
  }
  return ended;
}

void run_host_shutdown_task(const SharedShutdownCompletion& completion, EngineHost& host,
                            const HostShutdownServices& services) {
  // 1. The callback is taken once; a second teardown finds nothing to answer and leaves the host as it is.
  std::optional<ShutdownCallback> callback = completion ? completion->take() : std::nullopt;
  if (!callback) return;
  ViewConstructionTables& tables = host.view_construction();
  // From here on no profile is admitted to native work, and browser exits are left to the teardown.
  tables.native_admission_closed = true;

  // 2. With a download manager the caller hears the outcome only once the manager let go as well.
  ShutdownCallback complete;
  if (services.downloads != nullptr) {
    auto gate = std::make_shared<ShutdownGate>(std::move(*callback));
    services.downloads->record_shutdown_lifecycle(gate);
    complete = [gate](std::uint8_t outcome) { gate->release_worker(outcome); };
  } else {
    complete = std::move(*callback);
  }

  // 3. to 6. The extensions' runtimes, the Works' resources, the cookie transfers and the agent contexts.
  const EndedHostWork ended = end_host_native_work(host);

  // 7. A host that held agent work at the start cannot prove that it is all gone.
  const bool construction_failed_before = construction_list_failed();
  drain_completed_constructions(host);
  if (ended.held || !ended.retired_cleanly || construction_failed_before) tables.failed = true;

  // 8. The constructions still pending are settled once more.
  settle_view_constructions(host, 1);

  // 9. to 11. The parked download views, then the views, the warm spare and the views' own tables.
  if (services.downloads != nullptr) host_shutdown::close_parked_download_views(host, *services.downloads);
  retire_host_views(host);

  // 12. Proven gone only with nothing pending, nothing failed, every erasure accounted for and no native content
  // left alive.
  bool proven_gone = !host_shutdown::native_work_pending(host) && !construction_list_failed() && !tables.failed &&
                     tables.erasures.settled() && !host_shutdown::live_native_content(tables);

  // 13. Nothing is admitted any more.
  tear_down_engine_host(host);

  // 14. The profiles whose browsers the worker proves gone.
  std::vector<ShutdownProfile> profiles = host_shutdown::profiles_to_shut_down(tables, proven_gone);

  // 15. The remaining tables. The environments are let go here, on the UI thread they belong to: each closes its
  // browser as it goes, and the browser's exit event settles the record the worker waits on.
  tables.captured_environments.clear();
  tables.native_generations.clear();
  tables.process_mismatches.clear();
  tables.tombstoned.clear();
  host.content_policy().profiles.clear();
  host.content_policy().tombstoned_profiles.clear();

  // 16. The worker proves the browsers' end off the UI thread; it tells the caller whether the end was proven and
  // the private data removed cleanly, also when it cannot start (then at once).
  ShutdownCleanupJob job;
  for (ShutdownProfile& profile : profiles) job.processes.push_back(std::move(profile.browser));
  job.complete = proven_gone;
  if (const auto& generation = host.private_generation()) job.folder = generation->folder;
  job.remove_generation = host_shutdown::private_data_remover(host, services.platform);
  if (services.clock != nullptr) job.clock = services.clock;
  job.on_finished = make_bool_completion([complete = std::move(complete)](bool clean) mutable {
    complete(clean ? kShutdownCleanOutcome : kShutdownNotProvenOutcome);
  });
  static_cast<void>(services.start_worker ? services.start_worker(std::move(job))
                                          : start_shutdown_cleanup(std::move(job)));
}

}  // namespace nomvel::engine
