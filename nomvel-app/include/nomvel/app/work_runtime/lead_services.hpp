#pragma once
// Everything one Work lead run takes from the program, made for one run: its store calls on the run's store road (the
// person's begin command sent as the run's authoring command, the attempt started on the execution it made, the
// steps and objects committed as run facts), the ownership check the run handle asks at each step, the lead's tools,
// canvas, replies and dispatch, and the turn loop over the lead's model route.
//
// The lead's `web_fetch` and `web_search`, and its parts' `read` and `web_search`, read pages through the plan's page
// reader, and `start_part` runs parts. What the program cannot do for a run yet (the pages of a plan without a
// reader, a part's interactive `browse`, its folder steps) answers the model a tool error it can read and work
// around, so that a run still finishes: never a wait without end, never a made-up result.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/app/work_runtime/browser_page_tasks.hpp"
#include "nomvel/app/work_runtime/lead_pages.hpp"
#include "nomvel/app/work_runtime/lead_store.hpp"
#include "nomvel/app/work_runtime/run_activity.hpp"
#include "nomvel/app/work_runtime/store_road.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/core/work/store_gate.hpp"

namespace nomvel::app::work_personal {
class PersonalStore;
}  // namespace nomvel::app::work_personal

namespace nomvel::app::work_runtime {

// The refusals the model reads for the tools this build cannot carry out.
inline constexpr std::string_view kPagesUnavailableText =
    "Browsing is not available in this build: web_fetch and web_search cannot open pages. Answer from what you know "
    "and say in the reply that no page was read.";
inline constexpr std::string_view kPartBrowseUnavailableText =
    "browse is not available in this build: a part cannot work on a page interactively. Read the page with read, or "
    "search with web_search, and say in finish what needed the page's forms or filters.";
inline constexpr std::string_view kPartFoldersUnavailableText =
    "Folder work is not available in this build: list, read_file, search_files, write_file, edit_file and "
    "run_command cannot run. Say in finish what was not done.";

// One run as the program starts it.
struct LeadRunPlan {
  RunStoreServices road;
  core::ids::ProfileId profile;
  core::work::ids::WorkId work;
  // The person's begin command as their own request, with its limits; the run's authoring command.
  core::work::store::WorkStoreRequest begin;
  core::work::runtime::WorkExecutionLimits limits;
  // The lead's model and its route.
  core::work::model::WorkModelEntry model;
  agentic::provider_transport::LeadProviderClient route;
  // Runs the store's answer waits.
  asio::any_io_executor executor;
  // Where the person's memories are recalled for the run's prompt; none recalls nothing.
  std::shared_ptr<work_personal::PersonalStore> personal;
  // A private run leaves the person's own data alone: no personal tools, and no memories in its prompt.
  bool private_run = false;
  // Where the lead's pages are read; no reader, no pages.
  std::shared_ptr<WorkPageReader> pages;
  // The engine whose results page the run's grant names for its searches (none: the run searches nothing), and
  // the person's template for a custom engine.
  std::optional<core::search::SearchEngine> search_engine;
  std::string search_template;
  // The model search the run's grant names, as its own search (no engine) or as the engine's fallback, and that
  // search's choice as the grant names it; none: the run has no model search.
  std::shared_ptr<agentic::provider_transport::WorkSearchBackend> model_search;
  std::optional<core::work::search::WorkSearchFallbackV1> model_search_choice;
  // The routes the parts' helper slot and research slot run on; none runs that slot on the lead's route.
  std::optional<LeadModelRoute> helper;
  std::optional<LeadModelRoute> research;
  // Where the run shows the Work pane what it does now; none shows nothing.
  std::shared_ptr<LeadRunActivity> activity;
  // Where blocking file work (the project scan) runs, away from the asynchronous workers; none: the run offers no
  // project tool.
  asio::any_io_executor blocking = {};
  // Where a website part's page tasks with a goal run in the browser, on the parts' helper route; none: they read
  // the page's text.
  std::shared_ptr<BrowserPageTasks> browser_pages = nullptr;
  // What the person attached and has open, as the run's context admitted it, and the draft they sent; the lead's
  // account of the Work tells them to the model (the private mark comes from `private_run`).
  LeadAccountInputs account = {};
};

// The run's services.
work_lead::LeadRunServices build_lead_run_services(LeadRunPlan plan);

}  // namespace nomvel::app::work_runtime
