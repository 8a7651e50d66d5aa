// The download manager's tick under load: eight downloads the browser is receiving (polled for progress each tick)
// and a full tick's worth of store replies waiting, on the web-view fake with real workers in a scratch folder.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../tests/download_view_rig.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/download_calls.hpp"
#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/download_manager.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace download_manager_bench {

using namespace nomvel::engine;
namespace core = nomvel::core;
namespace dl = nomvel::core::downloads;
namespace w32 = nomvel::platform::win32;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

// The page and the file are on different hosts, and the site rule set up below names the page's
// origin.
constexpr std::string_view kPage = "https://pages.example.com/start";
constexpr std::string_view kFile = "https://files.example.com/report.pdf";
constexpr ViewKey kProfile{1, 2};
constexpr int kReceiving = 8;

// A store that answers every command at once, as a store with nothing to wait for does.
struct AnsweringStore final : DownloadRecordStore {
  // The callback runs before this function returns, so the caller must be ready for its answer
  // while still inside the request. Each kind of command needs its own answer type; whatever is
  // not named here gets a default answer.
  bool request(ViewKey, DownloadStoreCommand command, DownloadStoreCallback done) override {
    if (std::holds_alternative<download_store::Profiles>(command)) {
      done(std::vector<ViewKey>{});
    } else if (std::holds_alternative<download_store::ReadPreferences>(command)) {
      done(core::DownloadPreferences{});
    } else if (std::holds_alternative<download_store::CleanupScan>(command)) {
      done(std::vector<core::DownloadRecord>{});
    } else {
      done(DownloadStoreAnswer{});
    }
    return true;
  }
};

// Leaves every message to the default handling of the window system reached through
// `stage_windows()`, which the rig below binds before it creates a window.
w32::LRESULT bench_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return stage_windows().system().DefWindowProcW(window, message, wparam, lparam);
}

// One content view in a visible window with the download intake installed over the manager, and `kReceiving` of its
// downloads received by the browser, which never finishes them.
struct ReceivingManager {
  // The order of the members matters. The display needs the world's loop, the windows need both,
  // and the bindings need the windows. `failure` comes last because its initialiser runs `set_up`,
  // which uses and fills the members above it.
  nomvel::platform::SleepingChild browser;
  fake::FakeWorld world;
  w32::FakeDisplay display{world.loop()};
  w32::WindowSystem windows{world.loop(), display};
  StageWindows stage_calls{windows};
  StageWindowsBinding bind_stage{stage_calls};
  NativeTimerBinding bind_timers{windows};
  nomvel::platform::ScratchDirectory downloads;
  std::shared_ptr<DownloadManager> manager;
  std::shared_ptr<wv2::Environment> environment;
  ConstructedView view;
  std::vector<std::shared_ptr<wv2::DownloadOperation>> operations;

  // Why the set-up failed; none once every download is receiving.
  std::optional<std::string> failure = set_up();

  // Returns at the first step that fails, with the reason as text, and leaves the later members
  // empty. The caller must look at `failure` before using the manager.
  std::optional<std::string> set_up() {
    windows.RegisterClassW(w32::WNDCLASSW{bench_window_proc, u"BenchWindow"});
    const w32::HWND top =
        windows.CreateWindowExW(0, u"BenchWindow", u"", w32::WS_VISIBLE, 0, 0, 1200, 800, w32::kNoWindow);
    DownloadManagerOptions options;
    // The manager runs on the clock of the fake world's loop.
    options.clock = &world.loop().clock();
    options.store = std::make_shared<AnsweringStore>();
    // The function keeps a pointer to this rig, so the rig must stay where it is while the manager
    // can still ask for the folder.
    options.default_directory = [this] { return std::optional<std::string>(downloads.path()); };
    manager = DownloadManager::create(std::move(options));
    manager->replace_site_rules(kProfile, {{"https://pages.example.com", true}});
    const w32::HWND window =
        windows.CreateWindowExW(0, u"BenchWindow", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0, 10, 10, top);
    ViewConstructionRequest request;
    request.view = ViewKey{3, 4};
    request.profile = kProfile;
    request.storage = {1, 0};
    request.mode = ConstructionMode::Events;
    auto opened = download_view_rig::open_download_view(world, window, browser.identity().pid, manager, request,
                                                        [](EngineEvent, std::optional<ViewLiveFlag>) {});
    if (!opened) return opened.error();
    environment = std::move(opened->environment);
    view = std::move(opened->view);
    world.web().add(fake::Route::page(std::string(kPage), "<title>start</title>"));
    world.web().add(fake::Route::page(std::string(kFile), "the report"));
    // The document state is set by hand: the epoch is opened first, and only then is its document
    // marked as committed.
    if (!begin_navigation_epoch(*view.cell, kPage, std::nullopt)) return "no navigation epoch";
    view.cell->locked([](ViewCellState& s) { s.document->phase = DocumentPhase::Committed; });
    (void)view.web_view->Navigate(std::string(kPage));
    world.run_until_idle();

    auto* four = *view.web_view->as_WebView_4();
    // This handler only collects the operations during set-up, and it is removed once the
    // downloads have started. It captures the rig, and keeping the shared pointers holds the
    // operations for as long as the rig lives.
    const auto token = four->add_DownloadStarting([this](wv2::WebView&, wv2::DownloadStartingEventArgs& args) {
      operations.push_back(*args.get_DownloadOperation());
      return wv2::S_OK;
    });
    for (int n = 0; n < kReceiving; ++n) world.start_download(*view.web_view, std::string(kFile), 1'000'000);
    world.run_until_idle();
    if (token) (void)four->remove_DownloadStarting(*token);
    settle();
    // Fewer than eight receiving downloads would make each tick cheaper and the figure misleading,
    // so any other count is a failure of the set-up.
    std::size_t receiving = 0;
    for (const auto& entry : manager->updates_snapshot(kProfile, false).entries)
      receiving += entry.state == core::DownloadState::Receiving ? 1 : 0;
    if (receiving != kReceiving) return std::to_string(receiving) + " downloads receiving";
    return std::nullopt;
  }

  // Alternates the manager's tick with the fake world until no reply is outstanding, since
  // handling one reply may lead to further work. The cap limits the number of rounds and not the
  // length of a wait, which has no deadline. It reports nothing, so the caller checks the
  // resulting state.
  void settle() {
    manager->run_periodic_work();
    world.run_until_idle();
    for (int round = 0; round < 200 && manager->outstanding_replies() > 0; ++round) {
      if (!manager->wait_for_reply(nomvel::platform::Clock::time_point::max())) return;
      manager->run_periodic_work();
      world.run_until_idle();
    }
  }

  // `count` store replies to waiting calls, already in the manager's channel.
  void queue_replies(std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
      // The number links the two halves: the waiting call is filed under it first, and the reply
      // queued below carries the same one. Taking it from the manager's own counter keeps it apart
      // from the numbers of real requests.
      const std::uint64_t number = manager->requests().next++;
      manager->requests().waiting.emplace(
          number, PendingDownloadRequest{dl::call::Preferences{}, kProfile,
                                         std::make_shared<nomvel::base::OneShotSlot<dl::DownloadResponse>>(
                                             [](dl::DownloadResponse answer) { benchmark::DoNotOptimize(answer); })});
      manager->queue_storage({number, DownloadStorageKind::Preferences, kProfile, dl::call::Preferences{}});
    }
  }
};

// The argument is the number of replies waiting; without any the tick's cost is polling the receiving downloads.
void BM_DownloadManagerTick(benchmark::State& state) {
  const auto replies = static_cast<std::size_t>(state.range(0));
  ReceivingManager rig;
  // Without a working rig there is nothing to time, so the reason is reported and the loop is
  // never entered.
  if (rig.failure) {
    state.SkipWithError(rig.failure->c_str());
    return;
  }
  for (auto _ : state) {
    // Queueing the replies is preparation and would otherwise be counted as part of the tick.
    state.PauseTiming();
    rig.queue_replies(replies);
    state.ResumeTiming();
    rig.manager->run_periodic_work();
  }
  // Each tick must use up everything queued for it. Otherwise replies would pile up from one
  // iteration to the next, and the item count below would claim more than was handled.
  if (rig.manager->outstanding_replies() != 0) state.SkipWithError("replies were left over a tick");
  // Items are replies, so the run without any reports none, and only its time per iteration is of
  // use.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DownloadManagerTick)->Arg(0)->Arg(static_cast<std::int64_t>(kDownloadRepliesPerTick));

}  // namespace download_manager_bench
