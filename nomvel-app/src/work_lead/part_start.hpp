#pragma once
// The body of the lead's start_part: the part is admitted (pages usable, one part per site, at most 16 a run), a
// part on a known app takes the person's connection or the app's website (the person may be asked), its row is
// written on the canvas, it waits for one of the run's hands-pool permits, runs, gets one picks object of what its
// pages found when it placed none, has its need settled against what the run saw (and runs once more when the
// person turns out to be signed in where it needed a sign-in), and its final row and the report the lead reads are
// written. Several start_part calls of one turn run side by side; the pool lets four run at once. Every refusal is
// an error result with its text.
//
// The timer type is a parameter so that tests run the waits on the manual clock.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/app/work_lead/hands.hpp"
#include "nomvel/app/work_lead/lead_helpers.hpp"
#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/app/work_lead/seams/part_apps.hpp"
#include "nomvel/app/work_lead/seams/part_helper.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "part_run.hpp"

namespace nomvel::app::work_lead {

struct PartStartSetup {
  PartRunSetup run;
  // One per run: four parts run at once, the rest wait in the order they came.
  std::shared_ptr<StepGate> pool = StepGate::make(kHandsPoolPermits);
  // The browser did not take the run's last page: no browser part starts in this request.
  std::function<bool()> pages_blocked;
  // The apps parts concern; none settles no part's route.
  std::shared_ptr<seams::PartApps> apps;
  // One connection-or-website choice at a time per run, so that a choice made for one part is seen by the next.
  std::shared_ptr<StepGate> connection_choice = StepGate::make(1);
  // The helpers that serve parts of their kind, and the run's side they reach when a part ends. The program
  // installs none yet, so every part runs on its built-in profile.
  std::vector<std::shared_ptr<seams::PartHelper>> helpers;
  std::shared_ptr<seams::WorkRunPort> helper_port;
};

// The run status a part sets once it runs.
inline constexpr std::uint8_t kRunStatusPartRunning = 1;

// The part's row as last written; the folder question's state writes go through it.
class PartRowWrites final : public seams::PartRowStates {
 public:
  PartRowWrites(std::shared_ptr<LeadRun> lead, std::shared_ptr<seams::PartRunCalls> calls, cwp::WorkPartFactV1 row)
      : lead_(std::move(lead)), calls_(std::move(calls)), row_(std::move(row)) {}
  asio::awaitable<bool> set_part_row_state(cw::ids::WorkPartId, cwp::WorkPartStateV1 state) override {
    row_.state = state;
    co_return co_await write();
  }
  asio::awaitable<bool> write() { co_return co_await calls_->write_part_row(lead_, row_); }
  cwp::WorkPartFactV1& row() { return row_; }

 private:
  std::shared_ptr<LeadRun> lead_;
  std::shared_ptr<seams::PartRunCalls> calls_;
  cwp::WorkPartFactV1 row_;
};

// A built-in browse or research part that placed nothing gets one picks object of the records its pages found,
// unless the run hands the lead the part's native records itself; a part that failed without a need is then done.
inline asio::awaitable<void> place_found_object(std::shared_ptr<LeadRun> lead, seams::PartRunCalls& calls,
                                                const PartRequest& request, const HelperProfile& profile,
                                                cw::ids::WorkPartId part, PartOutcome& outcome) {
  if (!part_earns_found_object(outcome, profile) || !calls.native_records_of_part(*lead, part).empty()) co_return;
  const std::vector<FoundRecord> found = co_await calls.found_records_of_part(lead, part);
  if (found.empty()) co_return;
  const std::string words = request.title + " " + request.goal + " " + request.brief;
  const bool priced = std::ranges::any_of(found, [](const FoundRecord& record) { return record.price.has_value(); });
  const FoundFacetKind kind = records_kind(nullptr, words, priced);
  const std::optional<FoundFacet> facet =
      build_found_facet(found, kind, std::nullopt, asks_for_cheapest(words), *lead->handle);
  if (!facet) co_return;
  nlohmann::json data = nlohmann::json::parse(facet->json, nullptr, false);
  if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) co_return;
  const std::size_t records = data["items"].size();
  pt::LeadToolCall call{
      "found-object",
      "create",
      {{"kind", "picks"},
       {"title", records_title(kind, request.site ? std::optional<std::string_view>(*request.site) : std::nullopt,
                               request.title)},
       {"data", std::move(data)}}};
  const ToolCallResult placed = co_await calls.create_part_object(lead, part, std::move(call));
  if (placed.is_error) co_return;
  if (const auto id = created_identifier_in_text(placed.text)) take_found_object(outcome, *id, records);
}

// A part run by a helper ends with the helper's diffs of the files it changed, each placed on the part's row and
// joining its objects. One the Work's object rules refuse is dropped, with a run event saying so.
inline asio::awaitable<void> place_helper_objects(std::shared_ptr<LeadRun> lead, const PartStartSetup& setup,
                                                  const HelperProfile& profile, cw::ids::WorkPartId part,
                                                  PartOutcome& outcome) {
  if (!profile.provider) co_return;
  WorkRunHandle& run = *lead->handle;
  const core::Ulid run_id = run.execution.value();
  const core::Ulid part_id = part.value();
  seams::PartCall call{{run_id.hi, run_id.lo}, seams::RunKey{part_id.hi, part_id.lo}, setup.helper_port};
  std::vector<ChangeEntry> entries = co_await profile.provider->end_of_work(std::move(call), outcome.text);
  for (ChangeArtifact& artifact : make_change_artifacts(std::move(entries))) {
    nlohmann::json data;
    if (cw::validate_work_object_fields(artifact.data, 0, false).check.is_accepted()) {
      if (const auto written = cw::write_work_artifact_data(artifact.data)) {
        data = nlohmann::json::parse(*written, nullptr, false);
      }
    }
    if (!data.is_object()) {
      emit_run_event(run, run_event::ObjectRefused{kObjectRefusedShape, std::nullopt});
      continue;
    }
    data.erase("kind");
    pt::LeadToolCall create{"helper-object",
                            "create",
                            {{"kind", cw::artifact_kind_name(artifact.data)},
                             {"title", std::move(artifact.title)},
                             {"data", std::move(data)}}};
    const ToolCallResult placed = co_await setup.run.calls->create_part_object(lead, part, std::move(create));
    if (placed.is_error) continue;
    if (const auto id = created_identifier_in_text(placed.text)) outcome.created.push_back(*id);
  }
}

// Settles whether a browser or connection part on a known app works through the person's connection or on the
// app's website, asking the person when neither the run nor the request says; the part's helper, site and service
// follow the choice. The need that keeps the part from running, when the person did not let it.
template <class Timer = asio::steady_timer>
asio::awaitable<std::optional<cwp::WorkPartNeedV1>> choose_part_route(std::shared_ptr<LeadRun> lead,
                                                                      const PartStartSetup& setup,
                                                                      PartRequest& request) {
  const bool routed = request.helper == cwp::WorkHelperV1::Browser || request.helper == cwp::WorkHelperV1::Connection;
  if (!setup.apps || !routed) co_return std::nullopt;
  const std::optional<seams::PartAppFacts> app = setup.apps->part_app(request);
  if (!app) co_return std::nullopt;
  const StepGatePermit choosing = co_await setup.connection_choice->acquire(1);
  WorkRunHandle& run = *lead->handle;
  PartAppView view{app->app, app->web_site, app->connection,
                   app->connection && is_noted_service(run, *app->connection), std::nullopt};
  if (app->web_site) {
    if (const std::uint8_t decision = run_site_decision(run, *app->web_site); decision != kNoSiteDecision) {
      view.site_decision = decision;
    }
  }
  bool use_connection = false;
  switch (route_part_without_question(view, lead->request_text)) {
    case PartRoute::Connection: use_connection = app->connection.has_value(); break;
    case PartRoute::Website: break;
    case PartRoute::Ask: {
      const PersonAnswer answer = co_await ask_person_and_wait<Timer>(
          lead->handle, *lead->store, connection_question(app->app, app->connection.has_value()));
      const ConnectionChoice choice =
          answer.kind == PersonAnswerKind::Answered ? read_connection_choice(answer.text) : ConnectionChoice::NotNow;
      if (const auto decision = connection_choice_decision(choice)) {
        set_run_site_decision(run, *app->web_site, *decision);
        if (request.site && *request.site != *app->web_site) set_run_site_decision(run, *request.site, *decision);
      }
      if (choice == ConnectionChoice::NotNow) co_return cwp::need::AllowSite{*app->web_site};
      if (choice == ConnectionChoice::Connect) {
        if (app->connect_description) co_return cwp::need::Connect{*app->connect_description};
        break;
      }
      use_connection = choice == ConnectionChoice::Connection && app->connection.has_value();
      break;
    }
  }
  if (use_connection) {
    note_service_name(run, *app->connection);
    request.helper = cwp::WorkHelperV1::Connection;
    request.site.reset();
    request.service = app->connection;
  } else if (request.helper == cwp::WorkHelperV1::Connection && app->web_host) {
    request.helper = cwp::WorkHelperV1::Browser;
    request.site = app->web_host;
    request.service.reset();
  }
  co_return std::nullopt;
}

// The row a new part starts with: planned, without times, summary or need.
cwp::WorkPartFactV1 planned_part_row(const PartRequest& request);
// What the run saw of the part, as far as this build's run keeps it.
PartNeedEvidence part_need_evidence(WorkRunHandle& run, const PartRequest& request);

template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> start_part_tool(std::shared_ptr<LeadRun> lead, const PartStartSetup& setup,
                                                PartRequest request) {
  WorkRunHandle& run = *lead->handle;
  platform::Clock& clock = run.clock ? *run.clock : platform::real_clock();
  const bool browser = request.helper == cwp::WorkHelperV1::Browser;
  const auto blocked = [&] { return setup.pages_blocked && setup.pages_blocked(); };
  if (browser && blocked()) co_return tool_error_result(kPagesBlockedRefusal);

  std::optional<std::string> site_key;
  if (browser && request.site) {
    site_key = *request.site;
    const seams::PartSiteVerdict verdict = lead->state.register_part_site(*lead->tools, *site_key, request.title);
    if (verdict.kind == seams::PartSiteVerdict::Kind::Refuse) co_return tool_error_result(verdict.text);
    if (verdict.kind == seams::PartSiteVerdict::Kind::AcceptWithNote) {
      request.brief = brief_with_hint(request.brief, verdict.text);
    }
  }
  std::uint32_t attempts = 0;
  const auto close_entry = [&](cwp::WorkPartStateV1 state, const PartOutcome* outcome = nullptr) {
    if (!site_key) return;
    PartSiteEnd end{state, std::nullopt, std::nullopt, std::max<std::uint32_t>(attempts, 1)};
    if (outcome != nullptr) {
      end.summary = part_row_summary(outcome->summary);
      end.need = outcome->need;
    }
    apply_part_row_change(lead->state, *site_key, request.title, end);
  };
  auto hold = admit_part(lead->state);
  if (!hold) {
    close_entry(cwp::WorkPartStateV1::Stopped);
    co_return tool_error_result(hold.error());
  }

  const std::optional<cwp::WorkPartNeedV1> route_need = co_await choose_part_route<Timer>(lead, setup, request);

  PartRowWrites rows(lead, setup.run.calls, planned_part_row(request));
  if (!(co_await rows.write())) {
    close_entry(cwp::WorkPartStateV1::Stopped);
    co_return tool_error_result(kPartNotRecorded);
  }
  // The person did not let the part work on the app: it does not run, and its row shows the fix.
  if (route_need) {
    hold->release();
    rows.row().state = cwp::WorkPartStateV1::Failed;
    rows.row().need = route_need;
    rows.row().ended_ms = unix_ms_text(clock);
    co_await rows.write();
    if (site_key) {
      apply_part_row_change(lead->state, *site_key, request.title,
                            PartSiteEnd{cwp::WorkPartStateV1::Failed, std::nullopt, route_need, 1});
    }
    co_return tool_error_result(part_did_not_run_text(request.title, request.helper, part_need_text(*route_need)));
  }
  const HelperProfile profile = helper_profile_for(setup.helpers, request.helper);
  std::optional<std::string> connect_instead;
  if (setup.apps && request_asks_for_connection(lead->request_text)) {
    connect_instead = setup.apps->vendor_app_to_connect(request);
  }

  PartOutcome outcome = co_await run_part_with_permit(
      setup.pool, std::move(*hold), [&]() -> asio::awaitable<PartOutcome> {
        rows.row().state = cwp::WorkPartStateV1::Running;
        rows.row().started_ms = unix_ms_text(clock);
        co_await rows.write();
        lead->store->set_run_status(kRunStatusPartRunning);
        const auto run_once = [&]() -> asio::awaitable<PartOutcome> {
          ++attempts;
          auto ran =
              co_await run_lead_part<Timer>(lead, setup.run, PartRunTarget{rows.row().id, request, profile, &rows});
          // The run refused the part's own step: the part ends stopped, and the run's next write meets the refusal.
          co_return ran ? std::move(*ran) : part_outcome_ended(cwp::WorkPartStateV1::Stopped, kPartNotRecorded);
        };
        const auto settle = [&](PartOutcome& outcome) -> asio::awaitable<void> {
          PartNeedEvidence evidence = part_need_evidence(run, request);
          evidence.connect_instead = connect_instead;
          co_await setup.run.calls->read_part_pages(lead, rows.row().id, evidence);
          settle_part_need(outcome, evidence);
        };
        PartOutcome ended = co_await run_once();
        co_await place_found_object(lead, *setup.run.calls, request, profile, rows.row().id, ended);
        co_await settle(ended);
        // The person may have signed in while the part ran: it runs once more, and its second sign-in is reported.
        const auto* sign_in = ended.need ? std::get_if<cwp::need::SignIn>(&*ended.need) : nullptr;
        if (sign_in && ended.state != cwp::WorkPartStateV1::Stopped &&
            co_await setup.run.calls->query_sign_in_state(lead, sign_in->host)) {
          ended = co_await run_once();
          co_await settle(ended);
        }
        co_await place_helper_objects(lead, setup, profile, rows.row().id, ended);
        rows.row().state = ended.state;
        rows.row().need = ended.need;
        rows.row().summary = part_row_summary(ended.summary);
        rows.row().ended_ms = unix_ms_text(clock);
        co_await rows.write();
        co_return ended;
      });
  close_entry(outcome.state, &outcome);
  emit_run_event(run, run_event::PartEnded{static_cast<std::uint8_t>(request.helper),
                                           static_cast<std::uint8_t>(outcome.state), outcome.created.size()});

  PartReportInputs report;
  report.title = request.title;
  report.helper = request.helper;
  report.outcome = &outcome;
  const std::string need_text = outcome.need ? part_need_text(*outcome.need) : std::string();
  report.need_text = need_text;
  for (const core::Ulid& id : outcome.created) report.object_lines.push_back("- " + core::format_ulid(id));
  report.native_records = setup.run.calls->native_records_of_part(*lead, rows.row().id);
  // A part on a known app's own site reads the person's account there, which a web search cannot stand in for.
  const bool public_site_part = request.helper == cwp::WorkHelperV1::Browser && site_key && !request.draft &&
                                part_may_search_instead(request, false);
  if (part_needs_site_retry_hint(outcome, public_site_part, blocked(), site_key.has_value())) {
    report.retry_site = site_key;
  }
  const std::string text = build_part_report(report);
  co_return outcome.state == cwp::WorkPartStateV1::Done ? tool_text_result(text) : tool_error_result(text);
}

}  // namespace nomvel::app::work_lead
