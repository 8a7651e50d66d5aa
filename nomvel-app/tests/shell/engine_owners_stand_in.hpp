/*
 * Stands in for the subsystems that the engine intake calls out to, so that a test can drive the
 * intake without them. A test assigns the answer fields before an event is taken and reads the
 * recordings afterwards: vectors keep order and arguments, counters just the number of calls.
 * Nothing is reset between events, so expectations after several events are on accumulated values.
 * A few answers are computed from the arguments or the shell state instead of a field, and the
 * hooks with empty bodies leave no trace.
 */
#pragma once
// The owners of the engine events' kinds, recording what the intake handed them and answering what the test sets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::test_support {

struct RecordingEngineOwners : EngineEventOwners {
  // Keeps the kind alone and leaves the event itself untouched, although the reference would allow
  // taking its contents.
  void hand_over(ShellState&, EngineEvent& event) override { handed.push_back(event.kind()); }
  // An empty optional equals no id, so no profile counts as quarantined until a test names one.
  bool profile_quarantined(const ShellState&, core::ids::ProfileId profile) override { return quarantined == profile; }
  // The event must carry a ProfileReport, since the result of as is dereferenced directly; the
  // same holds for the prompt below. The serial tells which report was denied or prompted.
  void deny_page_permission_request(ShellState&, const EngineEvent& event) override {
    denied.push_back(event.as<ProfileReport>()->serial);
  }
  void open_page_permission_prompt(ShellState&, const EngineEvent& event) override {
    prompted.push_back(event.as<ProfileReport>()->serial);
  }
  void forget_profile_page_permissions(ShellState&, core::ids::ProfileId) override { ++permissions_forgotten; }
  void cancel_prompt_of_item(ShellState&, core::ids::ItemId view) override { prompts_cancelled.push_back(view); }
  void forget_other_page_decisions(ShellState&, core::ids::ItemId, std::uint64_t generation) override {
    page_decision_generations.push_back(generation);
  }
  void close_http_auth_request(ShellState&, core::ids::ItemId view) override { auth_closed.push_back(view); }
  void forget_ended_view_media(ShellState&, core::ids::ItemId view) override { media_forgotten.push_back(view); }
  // Returns the preset verdict without recording the call, so a test has to observe settling
  // through what the intake does next.
  ActionSettlementVerdict settle_action(ShellState&, const EngineEvent&) override { return verdict; }
  ToolbarRefresh refresh_toolbar_actions(ShellState&, core::ids::ProfileId) override {
    ++refreshes;
    return refresh;
  }
  void project_toolbar_actions(ShellState&, core::ids::ProfileId) override { ++toolbar_projections; }
  void report_action_failure(ShellState&, core::ids::ProfileId, std::optional<core::ids::ItemId>,
                             ActionRejection reason) override {
    failures.push_back(reason);
  }
  void report_action_shortcut(ShellState&, const EngineEvent&) override { ++shortcuts; }
  // False by default, so a test on browser metadata must switch it on, while admission below
  // starts as true.
  bool receives_browser_metadata(const ShellState&, core::ids::ProfileId) override { return metadata_profile; }
  bool project_browser_metadata(ShellState&, core::ids::ProfileId) override { return metadata_admitted; }
  void notify_address_recorded(ShellState&, core::ids::ProfileId, std::string_view address) override {
    recorded.emplace_back(address);
  }
  void note_tab_activity(ShellState&, core::ids::ItemId) override { ++activity; }
  void forget_https_upgrade(ShellState&, core::ids::ItemId, const url::Url&) override {}
  // The label is the bare host, with no shortening, which keeps expected texts easy to derive from
  // the address.
  std::string site_label_of_url(const url::Url& url) override { return std::string(url.host()); }
  HttpsUpgradeAnswer https_upgrade_failed(ShellState&, core::ids::ItemId) override { return upgrade; }
  void apply_tab_zoom(ShellState&, core::ids::ItemId) override {}
  void note_favicon_navigation(ShellState&, core::ids::ItemId) override {}
  void note_load_finished(ShellState&, core::ids::ItemId) override { ++loads_finished; }
  void report_view_layout(ShellState&, core::ids::ItemId) override {}
  void present_work_item(ShellState&, core::ids::ItemId view, bool present) override {
    presented_alone.emplace_back(view, present);
  }
  void refresh_tab_preview(ShellState&, core::ids::ItemId) override {}
  std::optional<std::uint64_t> presented_generation_of(const ShellState&, core::ids::ItemId) override {
    return presented;
  }
  // Answers from the shell's own capture table and not from a field: to keep a view awake, a test
  // adds it to state.tables.captures.
  bool keep_awake(const ShellState& state, core::ids::ItemId view) override {
    return state.tabs.captures.contains(view);
  }
  void reconcile_views(ShellState&) override { ++reconciles; }
  std::optional<core::ids::ItemId> find_target(const ShellState&) override { return find; }

  std::vector<EngineEventKind> handed;
  std::optional<core::ids::ProfileId> quarantined;
  std::vector<std::uint64_t> denied;
  std::vector<std::uint64_t> prompted;
  std::vector<std::uint64_t> page_decision_generations;  // of the pages whose decisions are kept
  int permissions_forgotten = 0;
  std::vector<core::ids::ItemId> prompts_cancelled, auth_closed, media_forgotten;
  ActionSettlementVerdict verdict;
  ToolbarRefresh refresh = ToolbarRefresh::Queued;
  int refreshes = 0;
  int toolbar_projections = 0;
  std::vector<ActionRejection> failures;
  int shortcuts = 0;
  bool metadata_profile = false;
  bool metadata_admitted = true;
  std::vector<std::string> recorded;
  int activity = 0;
  HttpsUpgradeAnswer upgrade;
  int loads_finished = 0;
  // Starts at generation 1; a test that wants no presented page resets it to an empty optional.
  std::optional<std::uint64_t> presented = 1;
  int reconciles = 0;
  std::optional<core::ids::ItemId> find;
  // The flag is stored beside the view, so showing and then hiding one view gives two distinct
  // entries in call order.
  std::vector<std::pair<core::ids::ItemId, bool>> presented_alone;
};

}  // namespace nomvel::app::test_support
