// The engine's downloads on the real browser, as the program wires them: the engine built with the download bodies
// over the view task bodies, a tab created through the port in a registered browser window on a loopback page, and
// a link of that page clicked by its script, from a site the person allowed. The manager's own timer drives it: the
// download is taken in, written to the profile's downloads folder under its own name with its mark, its records
// reach the store in order, the front-end's list call through the port answers with it and its Open and Reveal
// reach the desktop with the verified file; a runnable file waits for the person's Keep before it is published, and a
// site nobody decided about is asked about and goes on with the person's answer. A download still running when the
// engine shuts down is settled and stored before the teardown answers, and leaves no published file.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download_store_table.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/download_manager.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/presentation_targets.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/declared_types.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace downloads_x11_test {

using namespace nomvel::engine;
using nomvel::platform::declared_types::read_whole;
using namespace nomvel::platform;
namespace core = nomvel::core;
namespace dl = nomvel::core::downloads;
using x11_tests::RealBrowser;

constexpr ViewKey kTab{0x0197'0000'0000'00D1, 9};
constexpr ViewKey kProfile{0x9000, 0xD1};

class NoScopes final : public ReservedScopeCheck {
 public:
  std::vector<ReservedScopeProblem> find_reserved_scope_problems(std::span<const core::UserScriptEntry>,
                                                                 std::span<const core::UserStyleEntry>) override {
    return {};
  }
};

// A server that starts one large download and then stalls: the headers promise far more than the first part it
// sends, and the connection stays open until the browser closes it or the server is dropped.
class StalledDownload {
 public:
  StalledDownload() {
    listener_ = bound_loopback(port_);
    if (listener_ >= 0 && ::listen(listener_, 4) != 0) port_ = 0;
    if (port_ != 0) thread_ = std::thread([this] { serve(); });
  }
  ~StalledDownload() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin"; }
  bool listening() const { return port_ != 0; }

 private:
  void serve() {
    int connection = -1;
    while (!stopping_ && connection < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (connection < 0) return;
    char request[4096];
    static_cast<void>(::recv(connection, request, sizeof request, 0));
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"big.bin\"\r\nContent-Length: 100000000\r\n\r\n";
    const std::string part = head + std::string(65'536, 'y');
    static_cast<void>(::send(connection, part.data(), part.size(), MSG_NOSIGNAL));
    while (!stopping_) {
      pollfd p{connection, POLLIN, 0};
      char ignored[256];
      if (::poll(&p, 1, 50) > 0 && ::recv(connection, ignored, sizeof ignored, 0) <= 0) break;
    }
    ::close(connection);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void download_a_link(LoopbackServer& server, const StalledDownload& stalled) {
  RealBrowser browser("downloads", false);
  const NativeTimerBinding timers(browser.windows());
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  const auto views = support.port_task_bodies();
  ScratchDirectory folder;
  const auto store = std::make_shared<download_store_table::TableStore>();
  DownloadManagerOptions options;
  options.store = store;
  options.default_directory = [&folder] { return std::optional<std::string>(folder.path()); };
  const auto actions = std::make_shared<download_store_table::RecordingActions>();
  options.file_actions = actions;
  std::vector<ViewKey> changes;
  options.changed = [&changes](ViewKey profile) { changes.push_back(profile); };
  const auto manager = DownloadManager::create(std::move(options));
  const auto leftovers = leftover_process_checker();
  NoScopes scopes;
  EngineHostInstall install{browser.folder("engine"),
                            {},
                            0,
                            {},
                            *leftovers,
                            scopes,
                            core::system_webview2_platform(),
                            {},
                            std::make_shared<DownloadPortBodies>(manager, views)};
  std::vector<std::string> failures;
  std::mutex events_mutex;
  std::vector<EngineEvent> events;
  const auto questions = [&] {
    const std::lock_guard lock(events_mutex);
    std::vector<std::uint32_t> numbers;
    for (const auto& event : events)
      if (event.kind() == EngineEventKind::DownloadRequested) numbers.push_back(event.as<ViewReport>()->number);
    return numbers;
  };
  EngineBuild build = build_engine(
      [&](EngineEvent event) {
        const std::lock_guard lock(events_mutex);
        events.push_back(std::move(event));
      },
      std::make_shared<UiLoopDispatcher>(browser.loop()),
                                   [&](std::string_view text) { failures.emplace_back(text); }, nullptr,
                                   std::move(install));
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  constexpr std::uint64_t kWindow = 4;
  ASSERT_EQ(views->register_window(kWindow, browser.container()), kTargetAnswerDone);
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [](EngineHost& host) {
    host.content_policy().profiles[kProfile].generation = 1;
  }));

  const auto create = PortPayload::of(ViewCreateOptions{ProfileStorageKind{1, 0}, kWindow, {}});
  ASSERT_TRUE(build.port->create_view(kTab, kProfile, server.url("/"), create));
  ASSERT_TRUE(browser.wait([&] { return views->presented(kTab); }));
  std::shared_ptr<webview2::WebView> web_view;
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
    if (const auto found = host.views().find(kTab); found != host.views().end()) web_view = found->second.web_view;
  }));
  ASSERT_TRUE(web_view);

  // The page's script starts the download, so its site needs the person's decision: an earlier one allowed it.
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(build.port->replace_download_site_rules(
      kProfile, PortPayload::of(std::vector<DownloadSiteRule>{DownloadSiteRule{origin, true}})));
  EXPECT_EQ(browser.evaluate(*web_view, "document.getElementById('report').click(); 1"), "1");
  ASSERT_TRUE(browser.wait([&] { return !manager->finished_records().empty(); }))
      << server.count("/report.pdf") << " requests, " << store->written().size() << " records, "
      << manager->download_counts().active << " live, " << manager->outstanding_replies() << " outstanding";
  const core::DownloadRecord finished = manager->finished_records().front();
  EXPECT_EQ(finished.state, core::DownloadState::Completed)
      << static_cast<int>(finished.error.value_or(DownloadError::Invalid));
  EXPECT_EQ(finished.filename, "report.pdf");
  EXPECT_EQ(finished.destination, folder / "report.pdf");
  EXPECT_EQ(finished.source, origin);
  EXPECT_TRUE(read_whole(folder / "report.pdf") == std::string(50'000, 'x'));
  EXPECT_TRUE(verify_zone_identifier(folder / "report.pdf"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"report.pdf"});
  // Every state reached the store in order, the pending record first.
  std::vector<core::DownloadState> states;
  for (const auto& record : store->written()) states.push_back(record.state);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), core::DownloadState::Pending);
  EXPECT_EQ(states.back(), core::DownloadState::Completed);
  EXPECT_TRUE(std::ranges::is_sorted(states));

  // The front-end heard of the changes.
  EXPECT_FALSE(changes.empty());
  EXPECT_TRUE(std::ranges::all_of(changes, [](ViewKey profile) { return profile == kProfile; }));

  // The front-end's calls, through the port, on the UI thread.
  const auto ask = [&](dl::DownloadCall request) {
    std::optional<dl::DownloadResponse> answer;
    auto cell = std::make_shared<nomvel::base::OneShotSlot<dl::DownloadResponse>>(
        [&answer](dl::DownloadResponse response) { answer = std::move(response); });
    DownloadCallEnvelope envelope{ProfileStorageKind{1, 0}, kProfile, std::move(request), cell};
    EXPECT_TRUE(build.port->run_download_call(kProfile, PortPayload::of(std::move(envelope))));
    EXPECT_TRUE(browser.wait([&] { return answer.has_value(); }));
    return answer.value_or(dl::response::Error{DownloadError::Invalid});
  };
  const auto listed = ask(dl::call::List{{}, 10});
  const auto* page = std::get_if<dl::response::Page>(&listed);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries.front().filename, "report.pdf");
  EXPECT_EQ(page->entries.front().state, core::DownloadState::Completed);
  // Open and Reveal hand the verified file to the desktop.
  EXPECT_EQ(ask(dl::call::Open{finished.id.to_string()}), dl::DownloadResponse{dl::response::Accepted{}});
  EXPECT_EQ(ask(dl::call::Reveal{finished.id.to_string()}), dl::DownloadResponse{dl::response::Accepted{}});
  EXPECT_EQ(actions->taken(), (std::vector<std::string>{"open " + (folder / "report.pdf"),
                                                        "reveal " + (folder / "report.pdf")}));

  // A file of a runnable type waits for the person's Keep before it is published.
  EXPECT_EQ(browser.evaluate(*web_view, "document.getElementById('setup').click(); 1"), "1");
  std::optional<core::DownloadRecord> held;
  ASSERT_TRUE(browser.wait([&] {
    for (const auto& record : store->written())
      if (record.state == core::DownloadState::Held) held = record;
    return held.has_value();
  }));
  EXPECT_FALSE(std::filesystem::exists(folder / "setup.exe"));
  EXPECT_EQ(ask(dl::call::Keep{held->id.to_string()}), dl::DownloadResponse{dl::response::Accepted{}});
  ASSERT_TRUE(browser.wait([&] { return manager->finished_records().size() == 2; }));
  EXPECT_EQ(manager->finished_records().back().state, core::DownloadState::Completed);
  EXPECT_EQ(read_whole(folder / "setup.exe"), "MZ");
  EXPECT_TRUE(verify_zone_identifier(folder / "setup.exe"));

  // Without the person's earlier decision the site is asked about; their answer through the port lets it go on.
  EXPECT_TRUE(questions().empty());
  ASSERT_TRUE(build.port->replace_download_site_rules(kProfile, PortPayload::of(std::vector<DownloadSiteRule>{})));
  EXPECT_EQ(browser.evaluate(*web_view, "document.getElementById('report').click(); 1"), "1");
  ASSERT_TRUE(browser.wait([&] { return questions().size() == 1; }));
  EXPECT_EQ(manager->finished_records().size(), 2u);
  EXPECT_EQ(build.port->answer_download_site_request(kTab, questions().front(), true), PortAnswer::Handed);
  ASSERT_TRUE(browser.wait([&] { return manager->finished_records().size() == 3; }));
  EXPECT_EQ(manager->finished_records().back().state, core::DownloadState::Completed);
  EXPECT_TRUE(std::filesystem::exists(folder / "report (1).pdf"));

  // A download still receiving when the engine shuts down: the teardown answers only once the manager settled it
  // and its last record reached the store; its bytes are never published under its name. The browser either
  // confirmed the cancellation in time (the staging folder went with it) or not (the download was interrupted and
  // its staging folder is left for the next run's recovery).
  views->set_shutdown_services(HostShutdownServices{manager.get(), {}, nullptr, nullptr});
  ASSERT_TRUE(build.port->replace_download_site_rules(
      kProfile, PortPayload::of(std::vector<DownloadSiteRule>{DownloadSiteRule{origin, true}})));
  EXPECT_EQ(browser.evaluate(*web_view, "location.href = '" + stalled.url() + "'; 1"), "1");
  std::optional<core::ids::DownloadId> running;
  ASSERT_TRUE(browser.wait([&] {
    for (const auto& record : store->written())
      if (record.state == core::DownloadState::Receiving && record.filename == "big.bin") running = record.id;
    return running.has_value();
  })) << store->written().size() << " records";
  // Its tab closes meanwhile: the view leaves the host but is parked in the manager while the download runs, hidden,
  // at a blank page that runs no script; the teardown below closes it.
  ASSERT_EQ(build.port->close_view(kTab), PortAnswer::Handed);
  ASSERT_TRUE(browser.wait([&] { return manager->parked_views() == 1; }));
  bool hosted = true;
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                  [&hosted](EngineHost& host) { hosted = host.views().contains(kTab); }));
  ASSERT_TRUE(browser.wait([&] { return !hosted; }));
  EXPECT_TRUE(manager->live_record(*running)) << "the closed tab's download goes on";
  EXPECT_TRUE(browser.wait([&] { return web_view->get_Source().value_or("") == "about:blank"; }))
      << web_view->get_Source().value_or("");
  EXPECT_EQ((*web_view->get_Settings())->get_IsScriptEnabled(), false);
  // The case lets go of its own reference to the view first: while it held one, the browser outlived the teardown,
  // whose worker waited out its whole bound for the browser's end and could not prove it.
  web_view.reset();
  std::atomic<int> answers{0};
  std::atomic<bool> proven{false};
  ASSERT_TRUE(build.port->begin_native_cleanup([&answers, &proven](bool gone) {
    proven = gone;
    ++answers;
  }));
  ASSERT_TRUE(browser.wait([&] { return answers.load() > 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(proven.load()) << "the browser's end was not proven";
  EXPECT_FALSE(manager->live_record(*running)) << "the teardown answered before the download was settled";
  // Its last record is in the store; the retirement of all downloads took the run's history with it.
  EXPECT_TRUE(manager->finished_records().empty());
  ASSERT_EQ(store->written().back().id, *running);
  const core::DownloadRecord ended = store->written().back();
  EXPECT_TRUE(ended.state == core::DownloadState::Cancelled || ended.state == core::DownloadState::Interrupted)
      << static_cast<int>(ended.state);
  EXPECT_FALSE(std::filesystem::exists(folder / "big.bin"));
  std::size_t staging = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    if (entry.path().filename().string().starts_with(".nomvel-download-")) ++staging;
  EXPECT_EQ(staging, ended.state == core::DownloadState::Interrupted ? 1u : 0u);
  EXPECT_EQ(answers.load(), 1);

  EXPECT_FALSE(take_down_engine_host()) << "the teardown closed the host";
  EXPECT_TRUE(failures.empty());
}

TEST(DownloadsThroughThePort, ALinkOfATabsPageIsDownloadedIntoTheFolderWithItsRecordAndListed) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/", "<title>home</title><a id=\"report\" href=\"/report.pdf\">report</a>"
                   "<a id=\"setup\" href=\"/setup.exe\">setup</a>");
  server.route("/setup.exe", ServedRoute{200,
                                         {{"Content-Type", "application/octet-stream"},
                                          {"Content-Disposition", "attachment; filename=\"setup.exe\""}},
                                         "MZ", false});
  server.route("/report.pdf", ServedRoute{200,
                                          {{"Content-Type", "application/octet-stream"},
                                           {"Content-Disposition", "attachment; filename=\"report.pdf\""}},
                                          std::string(50'000, 'x'), false});
  StalledDownload stalled;
  ASSERT_TRUE(stalled.listening());
  std::thread([&] { download_a_link(server, stalled); }).join();
}

}  // namespace downloads_x11_test
