#pragma once
// The Work pane's activity poll over the program's live Work lead runs: each run shows, while it lives, what it
// published last (a model turn, parts at work, a question for the person…) or the pages it reads and searches now.
// The runs are kept in the activity registry the poll reads, so that one registry answers for every live run.

#include <memory>
#include <string>

#include "nomvel/app/work_runtime/run_activity.hpp"
#include "nomvel/desktop/work_activity.hpp"
#include "nomvel/desktop/work_product.hpp"

namespace nomvel::desktop {

// One lead run as the registry sees it; the run's record and the profile it runs for.
class LeadRunLive final : public work_activity::WorkLiveRun {
 public:
  LeadRunLive(std::shared_ptr<const app::work_runtime::LeadRunActivity> activity, std::string profile)
      : activity_(std::move(activity)), profile_(std::move(profile)) {}
  std::optional<work_activity::LiveActivityView> activity_view() const override;

 private:
  std::shared_ptr<const app::work_runtime::LeadRunActivity> activity_;
  std::string profile_;
};

// Registers the run while `live` lives: the registry keeps it weakly and drops it once the run is gone.
void record_lead_run_activity(work_activity::WorkActivityRegistry& registry, core::work::ids::WorkId work,
                              const std::shared_ptr<const LeadRunLive>& live);

// The signals of the Work's live runs from the registry. The pages the poll answers are none: the pane shows the
// pages the Work's own steps record.
std::shared_ptr<WorkActivityCollectors> registry_activity_collectors(
    std::shared_ptr<work_activity::WorkActivityRegistry> registry);

}  // namespace nomvel::desktop
