/*
 * Feeds live signals of lead runs to the pane that shows a Work. A run is recorded in the activity
 * registry as a LeadRunLive, which reads the run's activity whenever it is asked for a view. The
 * collector builds a scope from the Work's runtime projection and lets the registry choose the
 * signals that fall within it.
 */
#include "nomvel/desktop/work_lead_activity.hpp"

#include <algorithm>
#include <utility>

namespace nomvel::desktop {

namespace {

namespace rt = core::work::runtime;

class RegistryActivityCollectors final : public WorkActivityCollectors {
 public:
  explicit RegistryActivityCollectors(std::shared_ptr<work_activity::WorkActivityRegistry> registry)
      : registry_(std::move(registry)) {}
  std::vector<ipc::work::WorkSignalV1> collect_work_signals(const rt::WorkRuntimeProjection& work) override {
    work_activity::WorkActivityScope scope;
    scope.profile = work.work.profile.to_string();
    scope.work = work.work.id;
    scope.basis_revision = work.work.revision;
    for (const rt::WorkExecutionFact& execution : work.executions) scope.runs.push_back(execution.id);
    scope.excluded = work.interrupted;
    // The pane follows the newest run; its owner is the one the store names.
    if (!work.executions.empty()) {
      // The owner stays at its default when there are no executions or when the newest one has no
      // ownership entry.
      const auto owned = std::ranges::find(work.owners, work.executions.back().id, &rt::WorkExecutionOwnership::execution);
      if (owned != work.owners.end()) scope.owner = owned->owner;
    }
    return registry_->read_live_activity(scope);
  }
  // Always an empty list and not a failure, so the caller sees a Work without pages.
  std::expected<std::vector<ipc::work::WorkPageV1>, ipc::work::WorkFailureV1> collect_work_pages(
      const rt::WorkRuntimeProjection&) override {
    return std::vector<ipc::work::WorkPageV1>{};
  }

 private:
  std::shared_ptr<work_activity::WorkActivityRegistry> registry_;
};

}  // namespace

// No signal means no view at all. When there is one, it is marked active and current without a
// further check, since this object stands for a single run.
std::optional<work_activity::LiveActivityView> LeadRunLive::activity_view() const {
  auto signal = app::work_runtime::read_run_signal(activity_, profile_);
  if (!signal) return std::nullopt;
  work_activity::LiveActivityView out;
  out.signal = std::move(*signal);
  out.active = true;
  out.current = true;
  return out;
}

void record_lead_run_activity(work_activity::WorkActivityRegistry& registry, core::work::ids::WorkId work,
                              const std::shared_ptr<const LeadRunLive>& live) {
  work_activity::WorkRunReport report;
  report.work = work;
  report.live = live;
  registry.record_work_activity(report);
}

std::shared_ptr<WorkActivityCollectors> registry_activity_collectors(
    std::shared_ptr<work_activity::WorkActivityRegistry> registry) {
  return std::make_shared<RegistryActivityCollectors>(std::move(registry));
}

}  // namespace nomvel::desktop
