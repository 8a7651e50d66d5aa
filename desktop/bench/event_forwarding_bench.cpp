// The shell event sink's tab path (a tab projection written as JSON into its dispatch script) and the engine event
// sink against a full shell mailbox, which must cost little and never wait.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/desktop/chrome_event_host.hpp"
#include "nomvel/desktop/engine_event_forwarding.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/ipc/tab.hpp"

namespace event_forwarding_bench {

using namespace nomvel;
using namespace nomvel::desktop;

// The program's host over window 1, "main", whose UI queue runs each post at once; the script is kept so that its
// writing is not optimised away.
class InlineWindows final : public ChromeWindowHost {
 public:
  std::optional<std::string> webview_label_for_window(std::uint64_t window) override {
    return window == 1 ? std::optional<std::string>("main") : std::nullopt;
  }
  std::vector<std::uint64_t> chrome_windows() override { return {1}; }
  bool post_to_main_thread(std::function<void()> task) override {
    task();
    return true;
  }
  void apply_caption_layout(std::string_view, const CaptionLayout&) override {}
  std::uint8_t project_browser_return(std::string_view, std::uint64_t, const ipc::ItemsState&,
                                      app::ReturnLayoutCompletion) override {
    return kCheckNotHanded;
  }
  std::uint8_t evaluate_tab_presentation(std::string_view, const app::PresentationRequest&,
                                         app::PresentationCallback) override {
    return kCheckNotHanded;
  }
};

struct ScriptSink {
  std::size_t bytes = 0;
  std::shared_ptr<ChromeEventHost> host = std::make_shared<ChromeEventHost>(
      std::make_shared<InlineWindows>(), [this](std::string_view, std::string script) {
        bytes += script.size();
        return true;
      });
};

void BM_TabEventToScript(benchmark::State& state) {
  auto host = std::make_shared<ScriptSink>();
  ShellEventForwarder sink(host->host, std::make_shared<PendingOperationLedger>(), std::make_shared<PrivateModeTable>());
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
