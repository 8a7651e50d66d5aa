/*
 * Runs one browsing task from its request to a finished outcome. run_browse_page_task wraps
 * browse_page_task, which asks to open the page if needed, waits for permits, builds the agent
 * setup and then picks one of two roads: read_search_result for a single result, run_site_task for
 * a site or a web search. Both check the lease and the run store before they compile and run the
 * durable task. On the second road a shared task state is filled along the way, and
 * check_site_outcome reads it to finish the outcome. Site permits are held only if
 * attach_site_entry prepared the task beforehand.
 */
#include "nomvel/work_composition/open_objective/site_work/browse_page_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/work_composition/open_objective/site_work/browse_collection.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

using core::work::WorkRefusal;

namespace {

// For a task that stopped before its run without an error, such as an inactive lease or an answer
// against opening the page, which then becomes the message.
BrowsePageOutcome not_run(std::optional<std::string> message = std::nullopt) {
  BrowsePageOutcome outcome;
  outcome.message = std::move(message);
  return outcome;
}

// The refusal travels as a number in code, and run_browse_page_task casts it back for its log
// line, so both casts must agree.
BrowsePageOutcome failed(WorkRefusal kind) {
  BrowsePageOutcome outcome;
  outcome.kind = kOutcomeFailed;
  outcome.code = static_cast<std::uint8_t>(kind);
  return outcome;
}

// The sink is optional; without one the line is dropped.
void write_log(seams::WorkLogObserver* sink, std::string_view stage, WorkRefusal kind) {
  if (sink != nullptr) {
    sink->observe_line(fmt::format("work: phase=search page_refused={} error={}", stage, core::work::to_string(kind)));
  }
}

// The length test protects the three index reads. "TO: x" passes, while "Tom:" fails on its third
// character and a line with leading spaces fails on its first.
bool begins_with_to(std::string_view line) {
  return line.size() >= 3 && (line[0] == 't' || line[0] == 'T') && (line[1] == 'o' || line[1] == 'O') && line[2] == ':';
}

// Keeps the order of first appearance. The comparison is exact, so two spellings that differ in
// case are both kept.
void add_once(std::vector<std::string>& list, std::string item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

// The setup every page agent of the task starts from, assembled from the shared context.
PageAgentSetup page_agent_setup(const SharedPageContext::View& view, seams::BrowseTaskServices& services,
                                PageDecisionMode mode) {
  // The reporter captures services by reference, so services must outlive this setup and each copy
  // of the reporter taken from it.
  return PageAgentSetup{
      .route = view.route,
      .second_route = view.second_route,
      .profile_id = view.profile_id,
      .reporter = [&services](std::string_view label) { services.report_agent_browser_refusal(label); },
      .settings = std::make_shared<BrowseAgentSettings>(mode),
  };
}

// The clock is read when the compile begins, so time spent waiting for permits is already
// included.
CompileServices compile_services(const BrowseTaskRoad& road) {
  return CompileServices{road.run, road.connections, road.decisions, road.launcher, road.clock.now()};
}

// Reads the page behind one search result. The task is taken by value, which keeps it in the
// coroutine frame across every suspension.
asio::awaitable<BrowsePageOutcome> read_search_result(BrowseTaskRoad road, BrowsePageTask task, PageAgentSetup setup) {
  if (task.spec.target.kind != PageTaskTargetKind::SearchResult) {
    report_compile_refusal(setup, "step");
    co_return failed(WorkRefusal::Invalid);
  }
  if (!road.services.page_lease_active()) co_return not_run();
  const auto readiness = co_await road.services.await_run_store_readiness();
  // A readiness check that errors is a failure, while a store that is merely not ready ends the
  // task as not run.
  if (!readiness) co_return failed(readiness.error());
  if (*readiness != seams::kRunStoreReady) co_return not_run();

  // Stays valid after the spec is moved out below, since it refers to a different member of the
  // task.
  const SearchResultAddress& address = *task.result_address;
  PageTaskSpec spec = std::move(task.spec);
  // The step becomes a visit to the result's address, and dropping the goal and the exact content
  // leaves just the objective to read for.
  spec.target = PageTaskTarget{.kind = PageTaskTargetKind::Site, .text = address.url};
  spec.goal.reset();
  spec.exact_content.reset();
  // Copied now because the spec is moved into the compile.
  std::vector<std::string> texts{spec.objective};

  // Shared with the compiled task and read again after the run to find the page's status.
  auto read_status = std::make_shared<PageReadStatus>();
  read_status->result_kind = address.kind;
  if (address.kind == kResultKindWithHost) {
    if (const auto host = road.connections.host_of_url_text(address.url)) read_status->result_host = *host;
  }

  auto admission = co_await road.services.admit_page_run(task.ids);
  if (!admission) {
    write_log(task.log_sink, "admission", admission.error());
    co_return failed(admission.error());
  }
  // The setup is moved into the compile on the next statement, yet the run needs the reporter too.
  RefusalReporter reporter = setup.reporter;
  auto compiled = compile_site_work(compile_services(road), std::move(spec), std::move(setup), std::nullopt,
                                    std::nullopt, std::nullopt, read_status);
  if (!compiled) {
    write_log(task.log_sink, "compile", compiled.error());
    co_return failed(compiled.error());
  }
  auto run = co_await road.services.run_durable_page_task(seams::DurablePageRequest{
      .task = std::move(*compiled),
      .page_address = address.url,
      .requested_decisions = PageDecisionMode::None,
      .progress_note = std::move(reporter),
      .steward_state = std::nullopt,
      .collection = std::nullopt,
      .admission = std::move(*admission),
      .texts = std::move(texts),
      .budgets = std::nullopt,
  });
  if (!run) {
    write_log(task.log_sink, "run", run.error());
    co_return failed(run.error());
  }

  BrowsePageOutcome outcome;
  outcome.kind = run->kind;
  outcome.code = run->code;
  outcome.run_data = std::move(run->run_data);
  outcome.records = std::move(run->records);
  outcome.run_text = std::move(run->text);
  outcome.run_extras = std::move(run->extras);
  outcome.run_page_byte = run->page_bytes[0];
  outcome.page_status = take_read_page_status(*read_status);
  const std::uint8_t b = run->page_bytes[1];
  // A page status gives 1. Without one, 3 and 4 from the run are kept and everything else becomes
  // 2, so even a run that reported 1 ends as 2 here.
  outcome.outcome_byte = !std::holds_alternative<std::monostate>(outcome.page_status) ? 1 : (b == 3 || b == 4) ? b : 2;
  co_return outcome;
}

// Built up step by step from the spec, so it must be called before the spec is moved into the
// compile.
PageTaskState page_task_state(const BrowseTaskRoad& road, const BrowsePageTask& task, std::string site_key,
                              bool has_start_origin) {
  const PageTaskSpec& spec = task.spec;
  const bool site = spec.target.kind == PageTaskTargetKind::Site;
  PageTaskState state = new_page_task_state(std::move(site_key), task.external_writes_allowed, task.needs_account);
  state = with_typing_needs_consent(std::move(state), task.typing_needs_consent);
  state = with_account_task(std::move(state), has_start_origin || task.needs_account);
  state = with_goal(std::move(state), spec.goal.value_or(std::string()));
  // Only a site task has recipients to expect; a web search gets an empty list.
  state = with_person_addresses(std::move(state), site ? expected_recipients(spec.goal.value_or(std::string()),
                                                                             spec.exact_content.value_or(std::string()))
                                                       : std::vector<std::string>{});
  // Views of the app need a site, a goal and the spec's own request for them.
  if (site && spec.goal && spec.app_list_read) {
    state = with_app_views(std::move(state), spec.target.text, *spec.goal, road.decisions);
  }
  return state;
}

asio::awaitable<BrowsePageOutcome> run_site_task(BrowseTaskRoad road, BrowsePageTask task, PageAgentSetup setup,
                                                 PageDecisionMode mode) {
  const PageTaskTargetKind target = task.spec.target.kind;
  if (target != PageTaskTargetKind::Site && target != PageTaskTargetKind::WebSearch) {
    report_compile_refusal(setup, "step");
    co_return failed(WorkRefusal::Invalid);
  }
  std::optional<SiteCollectionSpec> collection;
  // Checked before the lease and the run store, so an unusable collection fails without waiting
  // for either.
  if (task.collection) {
    auto checked = site_collection_from_browse(*task.collection);
    if (!checked) {
      report_compile_refusal(setup, "collection");
      co_return failed(checked.error());
    }
    collection = std::move(*checked);
  }
  if (!road.services.page_lease_active()) co_return not_run();
  const auto readiness = co_await road.services.await_run_store_readiness();
  if (!readiness) co_return failed(readiness.error());
  if (*readiness != seams::kRunStoreReady) co_return not_run();

  PageTaskSpec& spec = task.spec;
  const bool site = target == PageTaskTargetKind::Site;
  const PageDecisionMode requested = requested_decision_mode(spec, mode, road.run.no_usage_charge());
  // Replaces the settings made in page_agent_setup, because the spec may call for another mode
  // than the general one.
  setup.settings = std::make_shared<BrowseAgentSettings>(requested);
  // Must precede both the copy of the budgets below and the move of setup, whose route supplies
  // the price.
  if (site && spec.goal) spec.budgets[1] = lowered_second_budget(spec.budgets[1], setup.route, spec.budgets[0]);
  std::vector<std::string> texts{spec.objective};
  // The durable request carries these budgets, including the lowered second one, after the spec
  // itself has been moved away.
  const std::array<std::uint32_t, 3> budgets = spec.budgets;

  std::optional<std::string> site_label;
  std::string start_address;
  if (site) {
    // An address that does not parse or has no host leaves the label empty, and check_site_outcome
    // then writes no notes.
    if (const auto parsed = agentic::observation::parse_web_url(spec.target.text); parsed && parsed->has_host()) {
      site_label = std::string(parsed->host());
    }
    start_address = spec.target.text;
  } else {
    // A search uses a fixed label. Its result count is clamped, so 0 asks for 1 and anything above
    // kMaxSearchResults is cut to that.
    site_label = std::string(kWebSearchSiteLabel);
    // The address compile opens for the same query.
    auto search =
        core::work::bing_search_url({.search_query = spec.target.text,
                                     .max_hops = std::clamp<std::uint8_t>(spec.result_count, 1, kMaxSearchResults)});
    // If no search address can be built, the start address stays empty and the task goes on.
    if (search) start_address = std::move(*search);
  }
  const bool has_start_origin = start_origin(target, spec.target.text, spec.account_session.has_value()).has_value();

  std::shared_ptr<seams::PageRunAdmission> admission;
  // A web search goes on without an admission and passes a null pointer.
  if (site) {
    auto admitted = co_await road.services.admit_page_run(task.ids);
    if (!admitted) {
      if (setup.reporter) setup.reporter(fmt::format("admit_page:{}", core::work::to_string(admitted.error())));
      co_return failed(admitted.error());
    }
    admission = std::move(*admitted);
  }
  std::string site_key = site ? road.connections.registrable_site_of_url(start_address).value_or(std::string()) : "";
  // The same state goes to the compile, to the run and finally to check_site_outcome, which reads
  // what was recorded in it.
  const SharedPageTaskState state(page_task_state(road, task, std::move(site_key), has_start_origin));

  RefusalReporter reporter = setup.reporter;
  // Remembered because the collection is moved into the run request before the outcome is checked.
  const bool collection_requested = collection.has_value();
  auto compiled = compile_priced_site_work(compile_services(road), std::move(spec), std::move(setup), collection,
                                           std::nullopt, state, nullptr);
  if (!compiled) co_return failed(compiled.error());
  auto run = co_await road.services.run_durable_page_task(seams::DurablePageRequest{
      .task = std::move(*compiled),
      .page_address = start_address,
      .requested_decisions = requested,
      .progress_note = std::move(reporter),
      .steward_state = state,
      .collection = std::move(collection),
      .admission = std::move(admission),
      .texts = std::move(texts),
      .budgets = budgets,
  });
  if (!run) co_return failed(run.error());
  co_return check_site_outcome(std::move(*run), state, task.handover.get(), std::move(site_label),
                               collection_requested);
}

asio::awaitable<BrowsePageOutcome> browse_page_task(BrowseTaskRoad road, BrowsePageTask task) {
  if (task.open_request) {
    // The address is remembered before the check, so this happens even for a request that is then
    // refused.
    road.services.remember_page_url(task.open_request->start_address);
    if (auto refused =
            road.services.check_page_open_request(task.open_request->target, task.open_request->start_address)) {
      co_return not_run(std::move(*refused));
    }
    // An answer here means the page is not to be opened, and its text becomes the message; no
    // answer lets the task continue.
    if (auto answer = co_await road.services.ask_to_open_page(task.ids, task.open_request->start_address)) {
      co_return not_run(std::move(*answer));
    }
  }
  std::unique_ptr<seams::PagePermits> site_permits;
  // The site comes before the page permit, so a task that queues for its site does not hold a page
  // permit meanwhile. Both permit objects are locals and last until this coroutine ends, which
  // covers the whole run.
  if (task.site_entry) site_permits = co_await task.site_entry->acquire(task.site_permits);
  const SharedPageContext::View view = task.context->view();
  std::unique_ptr<seams::PagePermits> page_permit;
  if (view.pages) page_permit = co_await view.pages->acquire(1);
  const PageDecisionMode mode = decision_mode_of(co_await road.services.read_decision_preference(), view.decision_flag);
  PageAgentSetup setup = page_agent_setup(view, road.services, mode);
  // A result address takes precedence over the target kind, which read_search_result then checks
  // for itself.
  if (task.result_address) co_return co_await read_search_result(road, std::move(task), std::move(setup));
  co_return co_await run_site_task(road, std::move(task), std::move(setup), mode);
}

}  // namespace

// Only a shared site without an open request is entered with a single permit; an open request
// takes kSitePermits even on a shared site.
std::uint32_t site_permits_for(bool page_open_request, std::string_view site_key,
                               std::span<const std::string> shared_sites) {
  const bool shared = std::ranges::find(shared_sites, site_key) != shared_sites.end();
  return !page_open_request && shared ? 1 : kSitePermits;
}

void attach_site_entry(BrowsePageTask& task, seams::PageSiteTable& sites, const seams::Connections& connections,
                       std::span<const std::string> shared_sites) {
  // Cleared first so that a task which returns early below keeps no entry from before.
  // browse_page_task then waits for no site.
  task.site_entry.reset();
  task.site_permits = 0;
  // Site permits concern tasks that pursue a goal on a site; plain reads, search results and web
  // searches go without.
  if (task.result_address || task.spec.target.kind != PageTaskTargetKind::Site || !task.spec.goal) return;
  const auto key = connections.registrable_site_of_url(task.spec.target.text);
  if (!key) return;
  task.site_entry = sites.site_entry(*key);
  task.site_permits = site_permits_for(task.open_request.has_value(), *key, shared_sites);
}

// An absent preference counts as 0, and 0 or an unknown number leaves the choice to the flag.
PageDecisionMode decision_mode_of(std::optional<std::uint8_t> preference, bool decision_flag) {
  switch (preference.value_or(0)) {
    case 1:
      return PageDecisionMode::Emulation;
    case 2:
      return PageDecisionMode::None;
    default:
      return decision_flag ? PageDecisionMode::Emulation : PageDecisionMode::Recommended;
  }
}

PageDecisionMode requested_decision_mode(const PageTaskSpec& spec, PageDecisionMode mode, bool no_usage_charge) {
  // A goal on a site overrides the mode that was passed in. Otherwise None is kept, and a run
  // without usage charge turns any other mode into Emulation.
  if (spec.target.kind == PageTaskTargetKind::Site && spec.goal) return PageDecisionMode::None;
  if (mode == PageDecisionMode::None) return mode;
  return no_usage_charge ? PageDecisionMode::Emulation : mode;
}

// The result is at most the given value. Supposing a floor of 200 and a value of 900, a price of
// 500 gives 500, a price of 50 gives 200, and an unknown price leaves 900.
std::uint32_t lowered_second_budget(std::uint32_t value, const std::optional<seams::PageModelRoute>& route,
                                    std::uint32_t first_budget) {
  if (!route) return std::min(value, kSecondBudgetFloor);
  const std::optional<std::uint64_t> price = price_model_call(*route, first_budget, kLongCallOutputTokens);
  if (!price) return value;
  // Limited before the cast, since a price beyond 32 bits would otherwise wrap to a small number.
  const auto capped =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(*price, std::numeric_limits<std::uint32_t>::max()));
  return std::min(value, std::max(kSecondBudgetFloor, capped));
}

// Collects, without repeats, the addresses in the goal, then those on "To:" lines of the exact
// content, then the goal's hashtags. Addresses elsewhere in the exact content are not taken.
std::vector<std::string> expected_recipients(std::string_view goal, std::string_view exact_content) {
  std::vector<std::string> recipients;
  for (std::string& address : email_addresses_in(goal)) add_once(recipients, std::move(address));
  std::string_view rest = exact_content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // On the last line end is npos, and npos + 1 would wrap to 0 and yield the same text again
    // without end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!begins_with_to(line)) continue;
    for (std::string& address : email_addresses_in(line.substr(3))) add_once(recipients, std::move(address));
  }
  for (std::string& tag : hashtags_of(goal)) add_once(recipients, std::move(tag));
  return recipients;
}

// Settles the message in steps where order counts: a later finding replaces an earlier one, and
// the note on an unverified outcome is put in front of whatever remains.
BrowsePageOutcome check_site_outcome(seams::DurablePageResult result, const SharedPageTaskState& state,
                                     seams::SessionHandover* handover, std::optional<std::string> site_label,
                                     bool collection_requested) {
  std::uint8_t b = result.page_bytes[1];
  const std::uint16_t c = result.count;
  std::optional<std::string> message;
  if (handover != nullptr) {
    handover->set_phase(2);
    const auto [ticket, phase] = state.consent_ticket_and_phase();
    // A settlement is recorded on the handover only when the consent answer was applied and there
    // is something to settle.
    if (phase == kConsentAnswerApplied) {
      if (const std::uint8_t settlement = state.take_act_settlement(); settlement != kSettleNone) {
        handover->record(ticket, settlement);
      }
    }
    if (handover->answer() == 3) message = std::string(kNotNowText);
  }
  // The summary of views fills in only for a run that reported 1 with a count of 0 and has no
  // message yet.
  if (b == 1 && c == 0 && !message) {
    if (auto summary = state.views_summary()) message = std::move(summary);
  }
  if (auto effect = state.unexpected_effect()) message = fmt::format("{}{}", kUnexpectedEffectText, *effect);
  bool check_unverified = true;
  if (b == 1) {
    // A run that reported 1 but ended without sending is lowered to 2 and still goes through the
    // unverified test; any other 1 skips it.
    if (state.ended_without_sending()) {
      b = 2;
      message = std::string(kEndedWithoutSendingText);
    } else {
      check_unverified = false;
    }
  }
  if (check_unverified && state.outcome_unverified()) {
    message = fmt::format("{}{}", kApprovedUnverifiedText, message ? *message : kOutcomeUnverifiedText);
  }
  // Overwrites the notes of every record, so it is left out when a collection was requested.
  if (site_label && !collection_requested) {
    for (seams::BrowseRecord& record : result.records) record.notes = fmt::format("{}{}", kNotesFromText, *site_label);
  }

  BrowsePageOutcome outcome;
  outcome.kind = result.kind;
  outcome.code = result.code;
  outcome.run_data = std::move(result.run_data);
  outcome.records = std::move(result.records);
  // Set before nothing_sent is worked out below, which looks at whether these lines are empty.
  outcome.action_lines = state.outcome_lines();
  outcome.message = std::move(message);
  outcome.run_text = std::move(result.text);
  outcome.run_extras = std::move(result.extras);
  outcome.run_page_byte = result.page_bytes[0];
  outcome.consent_outstanding = state.consent_outstanding() ? 1 : 0;
  // Considered for outcome 2 alone. A count of 0 with the steward mark gives 1; failing that, a
  // reached deadline gives 1 if there are no action lines; all else gives 0.
  if (b == 2) {
    outcome.nothing_sent = c == 0 && state.steward_mark() ? 1
                           : state.deadline_reached()     ? (outcome.action_lines.empty() ? 1 : 0)
                                                          : 0;
  }
  outcome.outcome_byte = b;
  return outcome;
}

asio::awaitable<BrowsePageOutcome> run_browse_page_task(BrowseTaskRoad road, BrowsePageTask task) {
  // Copied first because the task is moved into the coroutine, while the log line needs the
  // identifier afterwards.
  const std::string attempt = task.attempt_id;
  BrowsePageOutcome outcome = co_await browse_page_task(road, std::move(task));
  // Only failures are logged; a task that was not run returns its outcome without a line from
  // here.
  if (outcome.kind == kOutcomeFailed) {
    road.services.log_diagnostic_line(fmt::format("work: attempt={} phase=agent_browser failure={}", attempt,
                                                  core::work::to_string(static_cast<WorkRefusal>(outcome.code))));
  }
  co_return outcome;
}

}  // namespace nomvel::work_composition::open_objective
