#include "nomvel/desktop/work_lead_runner.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>

#include "nomvel/app/work_context/admission.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/app/work_personal/personal_store.hpp"
#include "nomvel/app/work_runtime/lead_services.hpp"
#include "nomvel/app/work_runtime/run_control.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/work_lead_activity.hpp"
#include "nomvel/desktop/work_memories.hpp"
#include "nomvel/desktop/work_run_store.hpp"

namespace nomvel::desktop {

namespace {

namespace wr = app::work_runtime;
namespace wl = app::work_lead;
namespace rt = core::work::runtime;
namespace cws = core::work::search;

// The model search a run may use and the choice it searches under: the search the run chose to fall back on, when
// the grant names that very search, as the run's own search or as its engine's fallback. A record of any other
// search is one the Work would refuse.
std::optional<cws::WorkSearchFallbackV1> lead_runner_model_choice(const rt::WorkAgentGrantV1& grant,
                                                                  const LeadSearchFallback& search) {
  if (!search.backend) return std::nullopt;
  const auto identity = search.backend->identity();
  const cws::WorkSearchFallbackV1 offered{identity.provider, identity.id};
  if (grant.provider != cws::WorkSearchProvider::Browser) {
    if (cws::WorkSearchFallbackV1{grant.provider, grant.model} == offered) return offered;
    return std::nullopt;
  }
  if (grant.search_fallback && *grant.search_fallback == offered) return offered;
  return std::nullopt;
}

// The run's outcome as the end line names it, from the attempt the run wrote.
std::string_view lead_runner_status(rt::WorkAttemptStatus status) {
  switch (status) {
    case rt::WorkAttemptStatus::Running: return "running";
    case rt::WorkAttemptStatus::Succeeded: return "succeeded";
    case rt::WorkAttemptStatus::Failed: return "failed";
    case rt::WorkAttemptStatus::Cancelled: return "cancelled";
    case rt::WorkAttemptStatus::OutcomeUnknown: return "outcome_unknown";
  }
  return "unknown";
}

// An early end's code is the contract's failure of the same meaning: 0 nothing authored (invalid), 1 busy
// (capacity), 4 another Work (profile unavailable), 5 past its deadline (unavailable), 7 no reply (outcome unknown);
// a begin command or an attempt's start the store refused ends with the store's own refusal.
WorkFailureV1 lead_runner_failure(std::uint8_t code) {
  return code <= static_cast<std::uint8_t>(WorkFailureV1::ReviewRequired) ? static_cast<WorkFailureV1>(code)
                                                                          : WorkFailureV1::Unavailable;
}

// The canvas the request's context comes from, admitted for the block tools: the elements the person selected, and
// whether the request may resolve a block it names there.
wl::CanvasBlockAdmission lead_runner_canvas(const core::work::context::WorkContextSelectionV1& context) {
  wl::CanvasBlockAdmission admission;
  admission.canvas = context.environment.value();
  admission.candidates.emplace();
  for (const core::work::context::WorkContextSelectionItem& item : context.items) {
    admission.candidates->push_back(item.element.value());
  }
  admission.kind_referenced = context.blocks;
  return admission;
}

// What the lead is told of the admitted context: how many notes, other selected items and listed tabs it holds,
// and the addresses of the pages among the items.
wl::seams::LeadContextSelection lead_context_selection(const app::work_context::AdmittedContext& admitted) {
  namespace cx = core::work::context;
  wl::seams::LeadContextSelection selection;
  for (const auto& item : admitted.items) {
    if (item.implicit) continue;
    if (item.kind == cx::WorkContextItemKind::Note) {
      ++selection.notes;
    } else if (item.kind == cx::WorkContextItemKind::Tab) {
      const auto line = item.text.rfind('\n');
      if (line != std::string::npos) selection.page_addresses.push_back(item.text.substr(line + 1));
    } else {
      ++selection.work_items;
    }
  }
  selection.tabs = static_cast<std::uint32_t>(admitted.tabs.size());
  return selection;
}

// What the lead's account of the Work tells the model the person attached and has open: each admitted item by its
// kind (the context's kinds and the account's labels stand in the same order), and each listed tab, whose address
// is a secure one (only those are listed).
static_assert(static_cast<int>(app::lookup::LeadAttachmentKind::Result) ==
                  static_cast<int>(core::work::context::WorkContextItemKind::Artifact) &&
              static_cast<int>(app::lookup::LeadAttachmentKind::Decision) ==
                  static_cast<int>(core::work::context::WorkContextItemKind::Decision));
wr::LeadAccountInputs lead_account_inputs(const app::work_context::AdmittedContext& admitted) {
  wr::LeadAccountInputs account;
  for (const auto& item : admitted.items) {
    account.attachments.push_back({static_cast<app::lookup::LeadAttachmentKind>(item.kind), item.title, item.text});
  }
  for (const auto& tab : admitted.tabs) {
    account.tabs.push_back({tab.title, "https://" + tab.host + tab.path, tab.signed_in});
  }
  return account;
}

class StoreWorkLeadRunner final : public WorkLeadRunner {
 public:
  StoreWorkLeadRunner(app::ShellActorHandle shell, platform::Clock& clock, WorkLeadPages pages,
                      std::shared_ptr<work_activity::WorkActivityRegistry> activity)
      : shell_(std::move(shell)), clock_(clock), pages_(std::move(pages)), activity_(std::move(activity)) {}

  asio::awaitable<std::expected<WorkLeadRunResult, WorkFailureV1>> run_work_lead(WorkLeadRunInput input) override {
    const auto* begin = std::get_if<rt::intent::BeginAgent>(&input.run.command.intent);
    // Only the person's own begin command may start a run.
    if (begin == nullptr || !input.begin) co_return std::unexpected(WorkFailureV1::Unavailable);
    const core::work::ids::WorkId work = input.run.command.work;
    // One run per (profile, Work), at most four lead runs at once; the pair stays registered while the run lasts.
    const std::optional<wr::WorkRunRegistration> registered =
        wr::register_work_run(wr::run_registries(), shell_, input.profile, work);
    if (!registered) co_return std::unexpected(WorkFailureV1::Capacity);
    wr::RunStoreServices road{registered->services(), store_run_answers(), &clock_};
    auto before = co_await wr::await_store_call(road, input.profile, work);
    if (!before) co_return std::unexpected(before.error());

    wl::LeadRunRequest request;
    request.work = work;
    request.text = before->work.objective;
    wr::LeadAccountInputs account;
    if (input.run.context) {
      // The run starts only with the context a preview of the same selection shows; a selection gone stale or a
      // text holding a private key ends the start with the admission's refusal.
      auto admitted = co_await app::work_context::admit_work_context(road, input.profile, *input.run.context,
                                                                     core::work::context::WorkContextPurpose::Planning);
      if (!admitted) co_return std::unexpected(admitted.error());
      request.selection = lead_context_selection(*admitted);
      account = lead_account_inputs(*admitted);
      request.canvas = lead_runner_canvas(*input.run.context);
    }
    request.limit_s = std::chrono::seconds(begin->limits.timeout_seconds);
    request.limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.limit_s);
    const core::Ulid command = input.run.command.command.value();
    request.identity = {command.hi, command.lo, 0, 0, 0, 0};

    // The results page the grant names is the run's search; another search the grant names is not one this build
    // runs, so the run searches nothing.
    std::optional<core::search::SearchEngine> engine;
    if (begin->grant.provider == core::work::search::WorkSearchProvider::Browser) {
      engine = core::search::parse_search_engine_id(begin->grant.model);
    }
    std::string custom_template =
        engine == core::search::SearchEngine::Custom && pages_.custom_template ? pages_.custom_template() : "";
    const std::optional<cws::WorkSearchFallbackV1> model_choice = lead_runner_model_choice(begin->grant, input.search);
    wr::LeadRunPlan plan{road,
                         input.profile,
                         work,
                         std::move(*input.begin),
                         begin->limits,
                         input.routes[0].model,
                         input.routes[0].route,
                         co_await asio::this_coro::executor,
                         std::make_shared<app::work_personal::ShellPersonalStore<>>(
                             app::work_personal::PersonalStoreServices{shell_, store_personal_answers(), &clock_}),
                         begin->grant.private_,
                         pages_.reader,
                         engine,
                         std::move(custom_template),
                         model_choice ? input.search.backend : nullptr,
                         model_choice,
                         // Browse and folder parts run on the page role's route, research parts on the light role's.
                         wr::LeadModelRoute{input.routes[1].model, input.routes[1].route},
                         wr::LeadModelRoute{input.routes[2].model, input.routes[2].route},
                         nullptr,
                         process_blocking_pool().get_executor()};
    plan.browser_pages = pages_.browser;
    account.options.sent_draft = begin->grant.draft;
    plan.account = std::move(account);
    // The run shows the pane what it does for as long as this call lasts.
    std::shared_ptr<const LeadRunLive> live;
    if (activity_) {
      plan.activity = std::make_shared<wr::LeadRunActivity>();
      live = std::make_shared<const LeadRunLive>(plan.activity, input.profile.to_string());
      record_lead_run_activity(*activity_, work, live);
    }
    const std::shared_ptr<wr::LeadRunActivity> shown = plan.activity;
    const wl::LeadRunResult ended =
        co_await wl::run_work_lead(std::move(request), wr::build_lead_run_services(std::move(plan)));
    if (shown) shown->end();
    // A run the person stopped ends with the Work as the stop left it, not as a failure of the run.
    if (!ended.record && !ended.already_ended) co_return std::unexpected(lead_runner_failure(ended.code));

    auto after = co_await wr::await_store_call(road, input.profile, work);
    if (!after) co_return std::unexpected(after.error());
    WorkLeadRunResult result;
    // The run's own execution is the one its begin command made: the newest.
    if (!after->executions.empty()) {
      const rt::WorkExecutionFact& run = after->executions.back();
      WorkLeadRunSummary last;
      last.status = run.attempts.empty() ? "unknown" : std::string(lead_runner_status(run.attempts.back().status));
      last.steps = static_cast<std::uint32_t>(run.steps.size());
      last.parts = static_cast<std::uint32_t>(run.parts.size());
      last.artifacts = static_cast<std::uint32_t>(run.artifacts.size());
      result.last = std::move(last);
    }
    result.reply = ipc::work::work_reply::Projection{std::move(*after)};
    co_return result;
  }

 private:
  app::ShellActorHandle shell_;
  platform::Clock& clock_;
  WorkLeadPages pages_;
  std::shared_ptr<work_activity::WorkActivityRegistry> activity_;
};

}  // namespace

std::shared_ptr<WorkLeadRunner> store_work_lead_runner(app::ShellActorHandle shell, platform::Clock& clock,
                                                       WorkLeadPages pages,
                                                       std::shared_ptr<work_activity::WorkActivityRegistry> activity) {
  return std::make_shared<StoreWorkLeadRunner>(std::move(shell), clock, std::move(pages), std::move(activity));
}

}  // namespace nomvel::desktop
