// The shell event sink's tab path (a tab projection written as JSON into its dispatch script) and the engine event
// sink against a full shell mailbox, which must cost little and never wait.
#include <benchmark/benchmark.h>

#include <memory>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/desktop/engine_event_forwarding.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/ipc/tab.hpp"

namespace event_forwarding_bench {

using namespace nomvel;
using namespace nomvel::desktop;

// Window 1 is "main"; the script is kept so that its writing is not optimised away; the rest does nothing.
class ScriptSink final : public ShellEventHost {
 public:
  std::size_t bytes = 0;
  std::optional<std::string> webview_label_for_window(std::uint64_t window) override {
    return window == 1 ? std::optional<std::string>("main") : std::nullopt;
  }
  void evaluate_script(std::string_view, std::string script) override { bytes += script.size(); }
  std::optional<std::uint64_t> browser_window_for_label(std::string_view) override { return std::nullopt; }
  std::vector<std::string> webview_labels() override { return {}; }
  bool post_to_main_thread(std::function<void()>) override { return false; }
  void set_application_theme(ThemeChoice) override {}
  bool unminimize(std::string_view) override { return false; }
  bool show(std::string_view) override { return false; }
  bool set_focus(std::string_view) override { return false; }
  void log_line(std::string_view) override {}
  std::optional<std::uint64_t> panel_host_window_id() override { return std::nullopt; }
  void update_panel_search_context(const ipc::SearchContext*) override {}
  void update_tab_switcher(std::uint64_t, std::uint64_t, const ipc::TabSwitcherState*) override {}
  void update_spaces_menu_state(std::uint64_t, const ipc::ItemsState&) override {}
  bool hand_outcome_to_panel(const ipc::OperationDisposition&) override { return false; }
  bool has_browser_webview(std::uint64_t) override { return false; }
  void apply_page_fullscreen_follow(std::uint64_t, bool) override {}
  void cancel_search_provider_requests() override {}
  void show_focus_round_notification(std::string_view) override {}
  void store_recently_closed(std::uint64_t, const std::vector<core::BoundedClosedTab>&) override {}
  void start_extension_surface_task(std::uint64_t, const core::extensions::LogicalExtensionSurface&) override {}
  bool has_shortcut_policy_state() override { return false; }
  void set_work_pane_shown(bool) override {}
  void set_feature_switch(std::string_view, std::string_view) override {}
  void set_ui_language(std::string_view) override {}
  void track_items(std::uint64_t, const ipc::ItemsState&) override {}
  void track_tab(std::uint64_t, const ipc::TabView&) override {}
  void page_assist_setting_changed(std::string_view, std::string_view) override {}
  void network_consent_setting_changed(std::string_view) override {}
  bool appearance_setting_changed(std::string_view, std::string_view) override { return false; }
  void store_window_material(std::string_view) override {}
  void set_window_controls_pinned(bool) override {}
  std::optional<std::string> saved_appearance() override { return std::nullopt; }
  bool appearance_is_dark(std::optional<std::uint64_t>, std::string_view) override { return false; }
  void apply_window_appearance(std::string_view, bool) override {}
  bool has_switch_state() override { return false; }
  std::optional<PendingSwitchChange> take_pending_switch_change(std::string_view) override { return std::nullopt; }
  void set_switch_value(std::string_view, bool) override {}
  void abort_switch_tasks() override {}
};

void BM_TabEventToScript(benchmark::State& state) {
  auto host = std::make_shared<ScriptSink>();
  ShellEventForwarder sink(host, std::make_shared<PendingOperationLedger>(), std::make_shared<PrivateModeTable>());
  ipc::TabView tab;
  tab.id = "01JAAAAAAAAAAAAAAAAAAAAAAA";
  tab.title = "A page with a title of ordinary length - Example";
  tab.url = "https://www.example.com/some/path?query=1";
  for (auto _ : state) sink.tab_view(1, tab);
  benchmark::DoNotOptimize(host->bytes);
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TabEventToScript);

app::EngineEvent loading_event() {
  app::ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{7, 1});
  return app::EngineEvent::of<app::EngineEventKind::LoadingChanged>(std::move(report));
}

// Every push is refused: the mailbox holds only messages it may not evict.
void BM_ForwardEngineEventFullMailbox(benchmark::State& state) {
  auto shared = std::make_shared<app::ShellSharedState>();
  auto workers = std::make_shared<app::AppWorkerSet>();
  auto gate = std::make_shared<app::ShellStartGate>();
  const app::ShellActorHandle owner = app::ShellActorHandle::owner(shared, workers, gate);
  for (std::size_t i = 0; i < app::kShellMailboxLimit; ++i) {
    static_cast<void>(app::shell_mailbox_push(*shared, app::ShellMessage(9)));
  }
  EngineIngressCell cell;
  static_cast<void>(cell.publish(owner.weak()));
  for (auto _ : state) forward_engine_event(cell, loading_event());
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ForwardEngineEventFullMailbox);

}  // namespace event_forwarding_bench
