#pragma once
// The program's Work lead runner: each run gets its services over the Work store's run road and the lead's model
// route, runs the lead to its terminal record, and answers the Work as the store then holds it.

#include <functional>
#include <memory>
#include <string>

#include "nomvel/app/work_runtime/browser_page_tasks.hpp"
#include "nomvel/app/work_runtime/lead_pages.hpp"
#include "nomvel/desktop/work_activity.hpp"
#include "nomvel/desktop/work_lead_run.hpp"

namespace nomvel::desktop {

// Where the runs' pages are read; without a reader the lead's page tools answer that no page can be read. A run
// searches on the engine its grant names; a custom engine's template is the person's as the run starts.
struct WorkLeadPages {
  std::shared_ptr<app::work_runtime::WorkPageReader> reader;
  std::function<std::string()> custom_template;
  // Where a website part's pages with a goal are worked on in the browser; none reads their text.
  std::shared_ptr<app::work_runtime::BrowserPageTasks> browser;
};

// Each run shows what it does in `activity` while it lives; none shows nothing.
std::shared_ptr<WorkLeadRunner> store_work_lead_runner(
    app::ShellActorHandle shell, platform::Clock& clock = platform::real_clock(), WorkLeadPages pages = {},
    std::shared_ptr<work_activity::WorkActivityRegistry> activity = nullptr);

}  // namespace nomvel::desktop
