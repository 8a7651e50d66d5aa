// The shell thread as the program starts it, with the production dispatch, over the desktop's storage port on a real
// store in a fresh folder: what a message changes reaches the file and is what the next start reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/work_submission.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/library_store.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/lookup/task_note.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/start_settings.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/app/work/screenshots_switch.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/app/shell/history_answers.hpp"
#include "nomvel/desktop/favicon_probe.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/desktop/work_call.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/app/work_personal/personal_dispatch.hpp"
#include "nomvel/desktop/work_memories.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_startup.hpp"
#include "shell_call_rig.hpp"

namespace nomvel::desktop {
namespace shell_thread_store_test {

using namespace std::chrono_literals;

struct NoLinks final : app::ExternalLinkOpener {
  bool open(std::string_view) override { return false; }
};

// The engine and the content-policy service end cleanly when the shell asks, so that its end is proven by the
// storage alone.
struct CleanEngine final : app::EnginePort {
  bool post_native_cleanup(base::ReplySender<bool> acknowledgement) override { return acknowledgement.send(true); }
  // Queues every view and navigation it is asked for, keeping the addresses.
  std::uint8_t create_view(const core::CreateViewRequest& request, const app::ViewOwner&) override {
    return keep(request.url);
  }
  std::uint8_t navigate_view(const core::NavigateRequest& request) override { return keep(request.url); }
  // Each content policy is in force as soon as it is handed over, so that the profile's tabs get their views.
  std::uint8_t install_content_rule_policy(core::ids::ProfileId profile, std::uint64_t ticket,
                                           const app::PolicyCompilation&) override {
    app::ProfileReport report;
    report.profile = profile;
    report.serial = ticket;
    report.record = app::EngineRecord::of(
        engine::ContentPolicyReport{engine::kHadNoPolicyBefore, engine::kPolicyOutcomeDone, std::nullopt});
    const bool sent = app::send_to_shell_actor_weak(
        settles_on, app::engine_event_message(
                        app::EngineEvent::of<app::EngineEventKind::ContentPolicySettled>(std::move(report))));
    return sent ? app::kEngineQueued : app::kEngineUnsupported;
  }
  app::WeakShellActorHandle settles_on;
  std::vector<std::string> loaded() const {
    std::lock_guard lock(mutex);
    return loads;
  }

 private:
  std::uint8_t keep(const url::Url& url) {
    std::lock_guard lock(mutex);
    loads.emplace_back(url.href());
    return app::kEngineQueued;
  }
  mutable std::mutex mutex;
  std::vector<std::string> loads;
};
struct StoppingPolicy final : app::ContentPolicyService {
  bool shut_down_content_policy(platform::Clock::time_point) override { return false; }
  // Every policy asked for is compiled at once, without rules.
  std::uint8_t compile_profile_policy(core::ids::ProfileId, std::uint64_t, std::uint8_t enabled,
                                      app::PolicyCompileCompletion completion) override {
    app::PolicyCompilation compilation;
    compilation.enabled = enabled;
    completion(std::move(compilation));
    return app::kCompileAccepted;
  }
};

class ShellThreadStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("nomvel-shell-store-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 public:
  std::shared_ptr<StoreClientPort> open_port() {
    auto hub = store::open_store_databases(dir_.string(), store::WorkStorageChoice{});
    EXPECT_TRUE(hub) << hub.error().display_text();
    if (!hub) return nullptr;
    auto client = store::start_storage_actor(std::move(*hub), platform::real_clock());
    EXPECT_TRUE(client) << client.error().display_text();
    if (!client) return nullptr;
    return std::make_shared<StoreClientPort>(std::move(*client));
  }

  // The shell thread as the program starts it, with the production dispatch over the port, its gate released.
  static std::optional<app::ShellActorHandle> start_shell(
      const std::shared_ptr<StoreClientPort>& port,
      std::shared_ptr<app::work_page::WorkScreenshotsSwitch> screenshots = nullptr,
      std::shared_ptr<app::ShellEventSink> events = std::make_shared<app::ShellEventSink>(),
      std::shared_ptr<CleanEngine> engine = std::make_shared<CleanEngine>()) {
    app::AppWorkerRuntime runtime;
    runtime.shell = app::make_shell_thread_body(
        app::make_browser_shell_dispatch(std::make_unique<NoLinks>(), std::move(screenshots)));
    auto started = app::start_app_workers(
        app::CompositionPorts(std::move(engine), port, std::make_shared<StoppingPolicy>(), nullptr,
                             nullptr, std::move(events)),
        std::move(runtime));
    EXPECT_TRUE(started) << app::debug_text(started.error());
    if (!started) return std::nullopt;
    EXPECT_TRUE(app::release_shell_start_gate(started->gate()));
    return std::move(*started);
  }

  // Ends the shell, which acknowledges a clean end, stops the store and opens it again as the next start does.
  std::shared_ptr<StoreClientPort> end_and_reopen(app::ShellActorHandle& shell, std::shared_ptr<StoreClientPort> port) {
    const auto ended = app::await_shell_shutdown(app::request_shell_shutdown(shell));
    EXPECT_TRUE(ended);
    EXPECT_EQ(ended.value_or(0), 1);
    EXPECT_TRUE(port->stop_storage_actor(platform::real_clock().now() + 10s));
    port.reset();
    return open_port();
  }

  std::filesystem::path dir_;
};

TEST_F(ShellThreadStore, ASettingMessageIsStoredAndTheNextStartReadsIt) {
  auto port = open_port();
  ASSERT_TRUE(port);
  auto started = start_shell(port);
  ASSERT_TRUE(started);
  app::ShellActorHandle shell = std::move(*started);

  // An invalid value is refused before the store; the valid one is written.
  for (const std::string_view value : {"sideways", "previous"}) {
    app::ShellMessage message =
        app::text_command_message(app::kApplyShellSettingKind, std::string(core::setting_key::kTabsAfterClose));
    message.attach(app::kSettingValueAt, std::string(value));
    ASSERT_TRUE(app::send_to_shell_actor(shell, std::move(message)));
  }
  // What is still queued when the end is asked for need not run: the profile list's answer, queued after the
  // settings, shows that they ran.
  auto [sender, receiver] = base::make_reply<app::ShellBytes>();
  app::ShellMessage barrier(app::shell_kind::kProfilesGet);
  barrier.attach(8, std::move(sender));
  ASSERT_TRUE(app::send_to_shell_actor(shell, std::move(barrier)));
  ASSERT_TRUE(receiver.recv_until(platform::real_clock().now() + 10s));
  auto reopened = end_and_reopen(shell, std::move(port));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->read_application_setting(core::setting_key::kTabsAfterClose), "previous");
  EXPECT_EQ(app::read_shell_start_settings(*reopened).tabs.after_close, app::AfterClose::Previous);
  EXPECT_TRUE(reopened->stop_storage_actor(platform::real_clock().now() + 10s));
}

// The profile list as the shell answers it; queued after other messages, its answer also shows that they ran.
std::string profiles_json(app::ShellActorHandle& shell) {
  auto [sender, receiver] = base::make_reply<app::ShellBytes>();
  app::ShellMessage request(app::shell_kind::kProfilesGet);
  request.attach(8, std::move(sender));
  if (!app::send_to_shell_actor(shell, std::move(request))) return "not sent";
  const auto bytes = receiver.recv_until(platform::real_clock().now() + 10s);
  if (!bytes) return "no answer";
  return std::string(bytes->begin(), bytes->end());
}

// The desktop's `setting_set` hands the shell a ticket of the process's switch: the shell thread stores the value,
// reads it back from the store and only then sets that switch.
TEST_F(ShellThreadStore, AScreenshotsTicketIsStoredAndSetsTheSwitchItCameFrom) {
  auto port = open_port();
  ASSERT_TRUE(port);
  const auto screenshots = std::make_shared<app::work_page::WorkScreenshotsSwitch>();
  auto started = start_shell(port, screenshots);
  ASSERT_TRUE(started);
  app::ShellActorHandle shell = std::move(*started);

  auto ticket = app::work_page::WorkScreenshotsTicket::begin(screenshots, true);
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(app::send_to_shell_actor(shell, app::work_screenshots_message(std::move(*ticket))));
  const std::string answered = profiles_json(shell);
  ASSERT_NE(answered, "not sent");
  ASSERT_NE(answered, "no answer");
  EXPECT_TRUE(screenshots->value());
  EXPECT_FALSE(screenshots->change_pending());

  auto reopened = end_and_reopen(shell, std::move(port));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->read_application_setting(core::setting_key::kWorkScreenshots), "true");
  EXPECT_TRUE(reopened->stop_storage_actor(platform::real_clock().now() + 10s));
}

TEST_F(ShellThreadStore, ASecondStartFindsTheSessionTheFirstSaved) {
  const auto run_shell = [&](auto&& during) {
    auto port = open_port();
    ASSERT_TRUE(port);
    auto started = start_shell(port);
    ASSERT_TRUE(started);
    app::ShellActorHandle shell = std::move(*started);
    ASSERT_TRUE(app::send_to_shell_actor(shell, app::ShellMessage(app::shell_kind::kBootstrap)));
    during(shell);
    const auto ended = app::await_shell_shutdown(app::request_shell_shutdown(shell));
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 1);
    ASSERT_TRUE(port->stop_storage_actor(platform::real_clock().now() + 10s));
  };

  // The first start is a first run: it makes the default profile and saves it; the rename is saved at the end.
  std::string first;
  run_shell([&](app::ShellActorHandle& shell) {
    first = profiles_json(shell);
    ASSERT_TRUE(app::send_to_shell_actor(shell, app::text_command_message(app::shell_kind::kProfileRename, "Kept")));
    EXPECT_NE(profiles_json(shell).find("\"Kept\""), std::string::npos);
  });
  EXPECT_NE(first.find("\"Personal\""), std::string::npos) << first;

  // The second start restores that profile, renamed, and makes no other.
  std::string second;
  run_shell([&](app::ShellActorHandle& shell) { second = profiles_json(shell); });
  EXPECT_NE(second.find("\"Kept\""), std::string::npos) << second;
  EXPECT_EQ(second.find("\"Personal\""), std::string::npos) << second;
}


// What the front-end is shown of a search: the window's scope, every search answer and every operation's outcome.
class SearchFrontEnd final : public app::ShellEventSink {
 public:
  void window_scope(Window, const app::WindowScopeView& scope) override { record([&] { scope_ = scope; }); }
  void items_state(Window, const ipc::ItemsState& items) override { record([&] { active_ = items.active; }); }
  void search_results(Window, const ipc::SearchResults& results) override {
    record([&] { searches_.push_back(results); });
  }
  void operation_processed(Window window, const ipc::OperationDisposition& disposition) override {
    record([&] {
      operations_.push_back(disposition);
      operation_windows_.push_back(window);
    });
  }
  // The switcher's reports reach the panel's switcher, as the program's chrome host hands them on.
  void tab_switcher(Window window, std::uint64_t session, const ipc::TabSwitcherState* state) override {
    if (switcher_) switcher_->follow(messages_, window, session, state);
  }
  // What the panel was told: each shown switcher's JSON, and how often it was hidden.
  void panel_shown(std::string detail) { record([&] { panel_details_.push_back(std::move(detail)); }); }
  void panel_hidden() { record([&] { ++panel_hides_; }); }

  // Waits (at most 10 s, as the other waits of this file) until `done` holds over what was shown.
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, std::chrono::steady_clock::now() + 10s, [&] { return done(*this); });
  }

  std::optional<app::WindowScopeView> scope_;
  std::optional<std::string> active_;  // the window's active tab
  std::vector<ipc::SearchResults> searches_;
  std::vector<ipc::OperationDisposition> operations_;
  std::vector<Window> operation_windows_;  // the window each outcome was addressed to
  std::shared_ptr<TabSwitcherPanel> switcher_;
  TabSwitcherMessages messages_;
  std::vector<std::string> panel_details_;
  int panel_hides_ = 0;

 private:
  template <class Change>
  void record(Change change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;

 public:
  // For a reader on the test's thread while the shell may still report.
  std::mutex& mutex() { return mutex_; }
};

// The answers shown for one request id; the last says whether more may follow.
std::vector<ipc::SearchResults> answers_for(const SearchFrontEnd& shown, std::string_view request_id) {
  std::vector<ipc::SearchResults> out;
  for (const auto& answer : shown.searches_) {
    if (answer.context && answer.context->request_id == request_id) out.push_back(answer);
  }
  return out;
}
bool has_kind(const ipc::SearchResults& answer, std::string_view kind) {
  return std::ranges::any_of(answer.results, [&](const ipc::SearchResult& r) { return r.kind == kind; });
}

constexpr std::string_view kVisitedUrl = "https://doc.rust-lang.org/book/";
constexpr std::string_view kBookmarkedUrl = "https://doc.rust-lang.org/rust-by-example/";

// The shell on a real store with one stored visit, its first window bootstrapped, and the launcher actions the
// program installs, over the same shell.
struct SearchingShell {
  explicit SearchingShell(ShellThreadStore& test) : port(test.open_port()) {
    if (!port) return;
    auto started = ShellThreadStore::start_shell(port, nullptr, shown, engine);
    if (!started) return;
    shell = std::move(*started);
    engine->settles_on = shell->weak();
    services = std::make_shared<AppServices>(AppServices{*shell});
    shown->switcher_ = std::make_shared<TabSwitcherPanel>(LauncherWindow::Surface{
        [shown = shown.get()](std::string detail) {
          shown->panel_shown(std::move(detail));
          return true;
        },
        [shown = shown.get()] { shown->panel_hidden(); }});
    shown->messages_ = shell_tab_switcher_messages(*shell);
    actions = shell_launcher_actions(services, shown->switcher_);
    EXPECT_TRUE(app::send_to_shell_actor(*shell, app::ShellMessage(app::shell_kind::kBootstrap)));
    EXPECT_TRUE(shown->wait([](const SearchFrontEnd& s) { return s.scope_.has_value(); }));
    if (!shown->scope_) return;
    // The profile list's answer shows the bootstrap done, and with it the first session that registers the
    // profile with the store, which keeps visits only of registered profiles.
    EXPECT_NE(profiles_json(*shell).find(shown->scope_->profile), std::string::npos);
    const auto profile = core::parse_canonical_ulid(shown->scope_->profile);
    EXPECT_TRUE(profile);
    if (!profile) return;
    port->record_history_visit(core::ids::ProfileId(*profile), kVisitedUrl, "The Rust Book");
    bookmark(kBookmarkedUrl, "Rust by Example");
  }
  void bookmark(std::string_view url, std::string_view title) {
    const auto profile = core::parse_canonical_ulid(shown->scope_->profile);
    ASSERT_TRUE(profile);
    // A bookmark command waits two seconds for its answer; the store is still busy with the shell's start-up work on
    // a loaded machine, so the case first waits (bounded) until a listing comes back before it adds anything.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!std::holds_alternative<ipc::bookmark_response::Listing>(
        port->run_bookmark_call(core::ids::ProfileId(*profile),
                                app::BookmarkStoreCall{ipc::bookmark_call::List{std::nullopt}})
            .response)) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the store never listed the bookmarks";
    }
    const auto added = port->run_bookmark_call(
        core::ids::ProfileId(*profile),
        app::BookmarkStoreCall{ipc::bookmark_call::AddLink{std::nullopt, std::string(title), std::string(url)}});
    ASSERT_TRUE(std::holds_alternative<ipc::bookmark_response::Saved>(added.response));
  }
  ~SearchingShell() {
    actions.reset();
    services.reset();
    if (shell) {
      const auto ended = app::await_shell_shutdown(app::request_shell_shutdown(*shell));
      EXPECT_TRUE(ended);
    }
    shown->messages_ = {};
    if (port) EXPECT_TRUE(port->stop_storage_actor(platform::real_clock().now() + 10s));
  }
  bool ready() const { return shell && actions && shown->scope_; }
  ipc::SearchContext context(std::string request_id) const {
    return {shown->scope_->window, "launcher-1", std::move(request_id), shown->scope_->profile, shown->scope_->space};
  }
  // A search as the launcher's and the new-tab page's commands hand it on: the shell's search, then the providers.
  void search(const ipc::SearchContext& context, std::string_view text) {
    EXPECT_TRUE(actions->send_search(1, context, text));
    actions->list_search_providers(1, text, context);
  }
  // Waits until the request's answers say nothing more follows.
  std::vector<ipc::SearchResults> settled(std::string_view request_id) {
    EXPECT_TRUE(shown->wait([&](const SearchFrontEnd& s) {
      const auto answers = answers_for(s, request_id);
      return !answers.empty() && !answers.back().pending;
    })) << request_id;
    return answers_for(*shown, request_id);
  }

  std::shared_ptr<StoreClientPort> port;
  std::shared_ptr<SearchFrontEnd> shown = std::make_shared<SearchFrontEnd>();
  std::shared_ptr<CleanEngine> engine = std::make_shared<CleanEngine>();
  std::optional<app::ShellActorHandle> shell;
  std::shared_ptr<AppServices> services;
  std::shared_ptr<LauncherActions> actions;
};

TEST_F(ShellThreadStore, ASearchAddsTheStoredVisitsOnlyWhenItsScopeAndLengthAskTheStore) {
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  struct Case {
    std::string text;
    bool finds_visit;
    bool finds_bookmark;
  };
  const Case cases[] = {
      {"rust", true, true},
      {"@history rust", true, false},                       // the history alone
      {"@tabs rust", false, false},                         // open tabs only
      {"rust " + std::string(4'092, 'x'), false, false},    // 4,097 bytes: the immediate results alone
      {"@historyrust", false, false},                       // ordinary text that nothing stored matches
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "r" + std::to_string(n++);
    searching.search(searching.context(id), c.text);
    const auto answers = searching.settled(id);
    ASSERT_FALSE(answers.empty()) << c.text.substr(0, 20);
    const ipc::SearchResults& last = answers.back();
    EXPECT_EQ(has_kind(last, "history"), c.finds_visit) << c.text.substr(0, 20);
    EXPECT_EQ(has_kind(last, "bookmark"), c.finds_bookmark) << c.text.substr(0, 20);
    // The immediate answer never waits for the store: it comes first and holds nothing stored.
    EXPECT_FALSE(has_kind(answers.front(), "history")) << c.text.substr(0, 20);
    EXPECT_FALSE(has_kind(answers.front(), "bookmark")) << c.text.substr(0, 20);
    if (c.finds_visit && has_kind(last, "history")) {
      const auto visit = std::ranges::find(last.results, "history", &ipc::SearchResult::kind);
      EXPECT_EQ(visit->title, "The Rust Book");
      EXPECT_EQ(visit->action, ipc::SearchAction(ipc::search_action::OpenUrl{std::string(kVisitedUrl)}));
    }
    if (c.finds_bookmark && has_kind(last, "bookmark")) {
      const auto link = std::ranges::find(last.results, "bookmark", &ipc::SearchResult::kind);
      EXPECT_EQ(link->title, "Rust by Example");
      EXPECT_EQ(link->action, ipc::SearchAction(ipc::search_action::OpenUrl{std::string(kBookmarkedUrl)}));
    }
  }
  // A longer text is still searched at once on the web.
  EXPECT_TRUE(has_kind(answers_for(*searching.shown, "r3").back(), "search"));
}

// A bookmarked address the history holds too is offered once, as the bookmark.
TEST_F(ShellThreadStore, AVisitedAddressThatIsBookmarkedIsOfferedOnceAsTheBookmark) {
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  searching.bookmark(kVisitedUrl, "Rust book, kept");
  searching.search(searching.context("twice"), "rust");
  const ipc::SearchResults last = searching.settled("twice").back();
  const auto offered = [&](std::string_view url) {
    return std::ranges::count_if(last.results, [&](const ipc::SearchResult& r) {
      return r.action == ipc::SearchAction(ipc::search_action::OpenUrl{std::string(url)});
    });
  };
  EXPECT_EQ(offered(kVisitedUrl), 1);
  EXPECT_EQ(offered(kBookmarkedUrl), 1);
  const auto visited = std::ranges::find(last.results, "Rust book, kept", &ipc::SearchResult::title);
  ASSERT_NE(visited, last.results.end());
  EXPECT_EQ(visited->kind, "bookmark");
  EXPECT_FALSE(has_kind(last, "history"));
}

// A visited site whose icon the store does not hold: the history page the front-end reads asks for it, the prober
// the program installs fetches it from the site (played by the stand-in over TLS), and the shell keeps it in the
// store and shows it with the visit the next time the page is read.
TEST_F(ShellThreadStore, AVisitedSiteWithoutAStoredIconGetsOneFromTheProber) {
  {
    auto port = open_port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->write_application_setting(app::kNetworkConsentSetting, app::kNetworkConsentAnswered));
    ASSERT_TRUE(port->write_application_setting(core::setting_key::kNetworkSiteIcons, "true"));
    ASSERT_TRUE(port->flush_application_settings(platform::real_clock().now() + 10s));
    ASSERT_TRUE(port->stop_storage_actor(platform::real_clock().now() + 10s));
  }
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const auto profile = core::parse_canonical_ulid(searching.shown->scope_->profile);
  ASSERT_TRUE(profile);
  const core::ids::ProfileId profile_id(*profile);
  constexpr std::string_view kSite = "https://doc.rust-lang.org";
  ASSERT_FALSE(searching.port->read_stored_icon(profile_id, kSite));

  const std::vector<std::string> hosts{"doc.rust-lang.org"};
  const auto certificates = http::testing::make_test_certificates(hosts);
  ASSERT_TRUE(certificates);
  std::vector<std::uint8_t> red(16 * 16 * 4, 0);
  for (std::size_t i = 0; i < red.size(); i += 4) red[i] = 255, red[i + 3] = 255;
  const std::string png = *image::encode_png_rgba(red, 16, 16);
  http::testing::StandInServer site(
      [&](const http::testing::SeenRequest& request) {
        http::testing::Script script;
        if (request.target == "/favicon.ico") {
          script.body.emplace_back(png);
        } else {
          script.status = 404;
        }
        return script;
      },
      *certificates);
  ASSERT_NE(install_async_runtime(), nullptr);
  install_favicon_prober(*searching.shell, [&](http::HttpClient& client) {
    http::testing::route_to_stand_in(client, site, hosts, certificates->ca_pem, true);
  });

  // The visit's icon as the history page shows it.
  const auto visit_icon = [&]() -> std::optional<std::optional<ipc::IconRef>> {
    auto [sender, receiver] = base::make_reply<ipc::HistoryResponse>();
    app::HistoryReply reply = [sender = std::move(sender)](ipc::HistoryResponse response) mutable {
      sender.send(std::move(response));
    };
    const ipc::HistoryCall call{ipc::history_call::Page{"", ipc::HistoryRange::Everything, std::nullopt, 50}};
    if (!app::send_to_shell_actor(*searching.shell,
                                  app::data_call_message(app::shell_kind::kHistoryCall, call, std::move(reply),
                                                         profile_id))) {
      return std::nullopt;
    }
    const auto answered = receiver.recv_until(platform::real_clock().now() + 10s);
    const auto* page = answered ? std::get_if<ipc::history_response::Page>(&*answered) : nullptr;
    if (page == nullptr) return std::nullopt;
    const auto visit = std::ranges::find(page->visits, kVisitedUrl, &ipc::HistoryVisitView::url);
    if (visit == page->visits.end()) return std::nullopt;
    return visit->icon;
  };
  const auto first = visit_icon();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  std::optional<std::optional<ipc::IconRef>> shown;
  for (const auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
    shown = visit_icon();
    if (shown && *shown) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(shown && *shown) << "the visit never showed an icon";
  const auto stored = searching.port->read_stored_icon(profile_id, kSite);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content_type, "application/x-nomvel-rgba32");
  ASSERT_EQ(stored->pixels.size(), 4'096u);
  EXPECT_EQ(std::vector<std::uint8_t>(stored->pixels.begin(), stored->pixels.begin() + 4),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
  // One fetch was enough, and no later read asked again.
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests().front().target, "/favicon.ico");
  EXPECT_EQ(site.requests().front().values("User-Agent"), std::vector<std::string>{"Nomvel-Agent-Browser/0.1"});
}

// The switcher opens in the panel for the window and takes the intents of its own session only; opened again it is
// a session of its own, the first one cancelled and put away, and Cancel ends it: the panel hides and the session
// takes no more.
TEST_F(ShellThreadStore, TheSwitcherOpensInThePanelAndTakesOnlyItsOwnSessionsIntents) {
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  auto& shown = *searching.shown;
  const auto session_shown = [&](std::size_t at) {
    const auto state = json::read<ipc::TabSwitcherState>(shown.panel_details_.at(at), json::front_end);
    return state ? state->session_id : std::string();
  };
  ASSERT_TRUE(searching.actions->step_tab_switcher(1));
  ASSERT_TRUE(shown.wait([](const SearchFrontEnd& s) { return s.panel_details_.size() == 1; }));
  const auto first = json::read<ipc::TabSwitcherState>(shown.panel_details_[0], json::front_end);
  ASSERT_TRUE(first) << shown.panel_details_[0];
  EXPECT_EQ(first->session_id, "1");
  EXPECT_EQ(first->window_id, "1");

  EXPECT_FALSE(searching.actions->apply_tab_switcher_action(2, ipc::tab_switcher_action::Commit{}));
  ASSERT_TRUE(searching.actions->apply_tab_switcher_action(1, ipc::tab_switcher_action::Step{false}));
  ASSERT_TRUE(shown.wait([](const SearchFrontEnd& s) { return s.panel_details_.size() == 2; }));
  EXPECT_EQ(session_shown(1), "1");

  ASSERT_TRUE(searching.actions->step_tab_switcher(1));
  ASSERT_TRUE(shown.wait([](const SearchFrontEnd& s) { return s.panel_details_.size() == 3 && s.panel_hides_ == 1; }));
  EXPECT_EQ(session_shown(2), "2");
  EXPECT_FALSE(searching.actions->apply_tab_switcher_action(1, ipc::tab_switcher_action::Step{false}));

  ASSERT_TRUE(searching.actions->apply_tab_switcher_action(2, ipc::tab_switcher_action::Cancel{}));
  ASSERT_TRUE(shown.wait([](const SearchFrontEnd& s) { return s.panel_hides_ == 2; }));
  EXPECT_FALSE(searching.actions->apply_tab_switcher_action(2, ipc::tab_switcher_action::Step{false}));
}

TEST_F(ShellThreadStore, AChosenVisitOpensInATabAndAResultNotShownIsOutOfScope) {
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const ipc::SearchContext context = searching.context("run");
  searching.search(context, "rust");
  ASSERT_TRUE(has_kind(searching.settled("run").back(), "history"));

  const auto outcome_of = [&](std::string_view token) -> std::optional<ipc::OperationDisposition> {
    std::optional<ipc::OperationDisposition> found;
    EXPECT_TRUE(searching.shown->wait([&](const SearchFrontEnd& s) {
      const auto it = std::ranges::find(s.operations_, token, &ipc::OperationDisposition::operation_id);
      if (it != s.operations_.end()) found = *it;
      return found.has_value();
    })) << token;
    return found;
  };
  // Not among the results shown: refused, nothing opens.
  ASSERT_TRUE(searching.actions->submit_launcher_action(
      1, "00000000000000a1", context, std::nullopt, ipc::search_action::OpenUrl{"https://example.org/"}, false));
  const auto stale = outcome_of("00000000000000a1");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->outcome, ipc::OperationOutcome::Rejected);
  EXPECT_EQ(stale->reason, ipc::OperationReason::InvalidScope);

  ASSERT_TRUE(searching.actions->submit_launcher_action(
      1, "00000000000000a2", context, std::nullopt, ipc::search_action::OpenUrl{std::string(kVisitedUrl)}, false));
  const auto opened = outcome_of("00000000000000a2");
  ASSERT_TRUE(opened);
  EXPECT_NE(opened->outcome, ipc::OperationOutcome::Rejected) << static_cast<int>(opened->reason);
  EXPECT_EQ(searching.engine->loaded(), std::vector<std::string>{std::string(kVisitedUrl)});
  // The run ended the search: the same choice again is out of scope.
  ASSERT_TRUE(searching.actions->submit_launcher_action(
      1, "00000000000000a3", context, std::nullopt, ipc::search_action::OpenUrl{std::string(kVisitedUrl)}, false));
  const auto again = outcome_of("00000000000000a3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reason, ipc::OperationReason::InvalidScope);
}

// A new-tab page's search cancelled through the actions the program installs: the shell forgets it, so a result it
// offered no longer runs and loads nothing, while a search begun afresh on the page runs again.
TEST_F(ShellThreadStore, ACancelledNewTabSearchIsForgottenAndItsOffersNoLongerRun) {
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  auto& shown = *searching.shown;
  ASSERT_TRUE(shown.wait([](const SearchFrontEnd& s) { return s.active_.has_value(); }));
  const auto newtab = [&](std::string request, std::string_view number) {
    return ipc::SearchContext{shown.scope_->window, std::string(ipc::kNewTabSessionPrefix) + *shown.active_ + ":" +
                                                        std::string(number),
                              std::move(request), shown.scope_->profile, shown.scope_->space};
  };
  const auto run = [&](const ipc::SearchContext& context, std::string token) {
    EXPECT_TRUE(searching.actions->submit_launcher_action(
        1, token, context, std::nullopt, ipc::search_action::OpenUrl{std::string(kVisitedUrl)}, false));
    std::optional<ipc::OperationDisposition> found;
    EXPECT_TRUE(shown.wait([&](const SearchFrontEnd& s) {
      const auto it = std::ranges::find(s.operations_, token, &ipc::OperationDisposition::operation_id);
      if (it != s.operations_.end()) found = *it;
      return found.has_value();
    })) << token;
    return found.value_or(ipc::OperationDisposition{});
  };

  const ipc::SearchContext first = newtab("nt-1", "1");
  searching.search(first, "rust");
  ASSERT_TRUE(has_kind(searching.settled("nt-1").back(), "history"));
  searching.actions->cancel_provider_search(first.session_id);
  ASSERT_TRUE(searching.actions->send_cancel_search(1, first.session_id));
  const auto cancelled = run(first, "00000000000000c1");
  EXPECT_EQ(cancelled.outcome, ipc::OperationOutcome::Rejected);
  EXPECT_EQ(cancelled.reason, ipc::OperationReason::InvalidScope);
  EXPECT_TRUE(searching.engine->loaded().empty());

  // Cancelling another page's session leaves the current search alone.
  const ipc::SearchContext second = newtab("nt-2", "2");
  searching.search(second, "rust");
  ASSERT_TRUE(has_kind(searching.settled("nt-2").back(), "history"));
  ASSERT_TRUE(searching.actions->send_cancel_search(1, first.session_id));
  const auto opened = run(second, "00000000000000c2");
  EXPECT_NE(opened.outcome, ipc::OperationOutcome::Rejected) << static_cast<int>(opened.reason);
  EXPECT_EQ(searching.engine->loaded(), std::vector<std::string>{std::string(kVisitedUrl)});
}

// A resource call through the production dispatch reaches the store of the focused window's profile, and each
// answer names that profile; a call for another profile never reaches the store.
TEST_F(ShellThreadStore, AResourceCallRunsOnTheStoreOfTheFocusedProfileAndItsAnswerNamesIt) {
  namespace res = core::resources;
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const std::string profile = searching.shown->scope_->profile;
  const core::ids::ProfileId focused(*core::parse_canonical_ulid(profile));
  const auto ask = [&](core::ids::ProfileId asked, res::ResourceCall call) -> std::optional<res::ResourceReply> {
    auto [sender, receiver] = base::make_reply<res::ResourceReply>();
    app::ResourceCallReply reply(
        [sender = std::move(sender)](res::ResourceReply answer) mutable { sender.send(std::move(answer)); });
    EXPECT_TRUE(app::send_to_shell_actor(
        *searching.shell,
        app::data_call_message(app::shell_kind::kResourceCall, std::move(call), std::move(reply), asked)));
    auto answered = receiver.recv_until(platform::real_clock().now() + 10s);
    if (!answered) return std::nullopt;
    return std::move(*answered);
  };

  const auto created = ask(focused, res::call::Mutate{{1, "request-00000001", res::intent::CreateTaskList{"Errands"}}});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->profile, profile);
  const auto* applied = std::get_if<res::response::TaskListApplied>(&created->response);
  ASSERT_NE(applied, nullptr) << json::write(*created);
  EXPECT_EQ(applied->list.title, "Errands");

  // What the write stored is what the next call reads.
  const auto overview = ask(focused, res::call::TaskOverview{"2026-01-02"});
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->profile, profile);
  const auto* lists = std::get_if<res::response::TaskOverview>(&overview->response);
  ASSERT_NE(lists, nullptr) << json::write(*overview);
  ASSERT_EQ(lists->lists.size(), 1u);
  EXPECT_EQ(lists->lists[0].id, applied->list.id);

  // The store's own check refuses a page of no rows, for the profile it serves.
  const auto empty_page = ask(focused, res::call::List{{std::nullopt, res::ResourceKind::Task, "", false, std::nullopt, 0}});
  EXPECT_EQ(empty_page, (res::ResourceReply{profile, res::response::Error{res::ResourceError::Invalid}}));

  const auto elsewhere = ask(core::ids::ProfileId(core::Ulid{1, 2}), res::call::TaskOverview{"2026-01-02"});
  EXPECT_EQ(elsewhere, (res::ResourceReply{std::nullopt, res::response::Error{res::ResourceError::Unavailable}}));
}

// What a Work requester heard: the shell's or the store's refusal code, or the store's answer.
struct WorkHeard {
  std::optional<std::uint8_t> refused;
  std::optional<store::WorkCallAnswer> answer;
};
class HeardRequester final : public WorkStoreAnswerSink {
 public:
  explicit HeardRequester(base::ReplySender<WorkHeard> sender) : sender_(std::move(sender)) {}
  void refuse(std::uint8_t code) override { sender_.send(WorkHeard{code, std::nullopt}); }
  void observed(core::ids::ProfileId, const core::work::store::WorkStoreRequest&,
                std::shared_ptr<const app::WorkObservation>) override {}
  void answered(store::WorkCallAnswer answer, const app::WorkStoreReplyContext&) override {
    sender_.send(WorkHeard{std::nullopt, std::move(answer)});
  }

 private:
  base::ReplySender<WorkHeard> sender_;
};

// A Work store request from the Work runtime passes the shell's gate to the store of the focused profile: the
// authoring command is stored in the real database and its answer reaches the requester, the next read sees what it
// stored, and the store's own check answers its code.
TEST_F(ShellThreadStore, AWorkCommandPassesTheGateToTheStoreOfTheFocusedProfileAndItsAnswerReachesTheRequester) {
  namespace ws = core::work::store;
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const auto send = [&](ws::WorkStoreRequest request) -> std::optional<WorkHeard> {
    auto [sender, receiver] = base::make_reply<WorkHeard>();
    app::WorkStorePayload payload{std::move(request), std::nullopt, true,   false,
                                  nullptr,            std::make_unique<HeardRequester>(std::move(sender)), nullptr};
    app::ShellMessage message(app::kShellWorkCommand);
    message.attach(8, std::shared_ptr<app::PreparedWorkCommand>(std::make_shared<app::WorkStoreEnvelope>(
                          app::WorkRequestSender::WorkRuntime, std::move(payload))));
    EXPECT_TRUE(app::send_to_shell_actor(*searching.shell, std::move(message)));
    auto heard = receiver.recv_until(platform::real_clock().now() + 10s);
    if (!heard) return std::nullopt;
    return std::move(*heard);
  };
  const auto authored = [](const WorkHeard& heard) -> const ws::WorkStoreReply* {
    if (!heard.answer) return nullptr;
    const auto* reply = std::get_if<store::work_call_answer::Authored>(&*heard.answer);
    return reply ? &reply->reply : nullptr;
  };

  const auto created = send(ws::WorkStoreRequest(ws::request::Author{
      core::work::ids::WorkCommandId::generate(), core::work::authoring_intent::Create{"Plan a week in Rome"}}));
  ASSERT_TRUE(created);
  ASSERT_NE(authored(*created), nullptr) << "refused " << int(created->refused.value_or(255));
  const auto* applied = std::get_if<ws::reply::AuthoringApplied>(authored(*created));
  ASSERT_NE(applied, nullptr);

  const auto read = send(ws::WorkStoreRequest(ws::request::ReadWork{applied->receipt.work}));
  ASSERT_TRUE(read);
  ASSERT_NE(authored(*read), nullptr) << "refused " << int(read->refused.value_or(255));
  const auto* snapshot = std::get_if<ws::reply::Snapshot>(authored(*read));
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->snapshot.objective, "Plan a week in Rome");

  const ws::WorkStoreRequest bad_host(ws::request::SiteAccess{"Not A Host"});
  const auto refused = send(bad_host);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->answer);
  EXPECT_EQ(refused->refused, static_cast<std::uint8_t>(ws::validate_work_record(bad_host).refusal()));
}

// The production dispatch on the real shell thread: what an operation message gives the front-end by the window it
// is sent for and what it carries. One for a window the shell does not have is rejected once, addressed to that
// window, and closes nothing; one around an operation or a shutdown, and a kind the shell takes only inside an
// operation sent plain, give nothing, and the shell goes on serving.
TEST_F(ShellThreadStore, OperationMessagesOnTheShellThreadAreAnsweredOnceOrNotAtAllByWhatTheyCarry) {
  using ipc::OperationDisposition;
  using ipc::OperationOutcome;
  using ipc::OperationReason;
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const std::uint64_t window = 1;  // the window the bootstrap opens
  ASSERT_TRUE(searching.shown->active_);
  const core::ids::ItemId tab(*core::parse_canonical_ulid(*searching.shown->active_));
  const auto raw_operation = [](std::string token, app::ShellMessage inner) {
    app::ShellMessage message(app::kShellOperation);
    message.attach(8, std::move(inner));
    message.attach(16, std::move(token));
    return message;
  };
  std::optional<base::ReplyReceiver<std::uint8_t>> shutdown_answer;
  const auto shown_count = [&] {
    std::unique_lock lock(searching.shown->mutex());
    return searching.shown->operations_.size();
  };

  struct Case {
    std::string_view name;
    std::uint64_t to;
    std::function<app::ShellMessage()> message;
    std::vector<OperationDisposition> shown;
  };
  const std::uint64_t kAbsent = window + 40;
  std::vector<Case> cases = {
      {"an operation for a window the shell does not have", kAbsent,
       [&] { return raw_operation("op-closed", app::item_command_message(app::kCloseTabKind, tab)); },
       {{"op-closed", OperationOutcome::Rejected, OperationReason::NoFocusedWindow}}},
      {"an operation around an operation", window,
       [&] { return raw_operation("outer", raw_operation("inner", app::ShellMessage(app::parked_kind::kNewTab))); },
       {}},
      {"an operation around a shutdown", window,
       [&] {
         auto [sender, receiver] = base::make_reply<std::uint8_t>();
         shutdown_answer.emplace(std::move(receiver));
         app::ShellMessage shutdown(app::kShellShutdown);
         shutdown.set_instant(8, 16, platform::real_clock().now() + 24s);
         shutdown.attach(24, std::move(sender));
         return raw_operation("outer", std::move(shutdown));
       },
       {}},
  };
  for (const std::uint8_t kind : {125, 127, 128, 129, 131, 132, 133, 135}) {
    cases.push_back({"a kind of the operations sent plain", window, [kind] { return app::ShellMessage(kind); }, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = shown_count();
    ASSERT_TRUE(app::send_to_shell_actor(searching.shell->window_scoped(c.to), c.message()));
    // The profile list's answer, queued after the message, shows that the message ran and the shell still serves.
    ASSERT_NE(profiles_json(*searching.shell).find(searching.shown->scope_->profile), std::string::npos);
    std::vector<OperationDisposition> shown;
    std::vector<std::uint64_t> windows;
    {
      std::unique_lock lock(searching.shown->mutex());
      shown.assign(searching.shown->operations_.begin() + static_cast<std::ptrdiff_t>(before),
                   searching.shown->operations_.end());
      windows.assign(searching.shown->operation_windows_.begin() + static_cast<std::ptrdiff_t>(before),
                     searching.shown->operation_windows_.end());
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(windows, std::vector<std::uint64_t>(c.shown.size(), c.to));
  }
  ASSERT_TRUE(shutdown_answer);
  EXPECT_EQ(shutdown_answer->recv_until(platform::real_clock().now()).error(), base::ReplyError::Closed);
  // The tab the refused operation named is still the window's tab in front.
  EXPECT_TRUE(searching.shown->wait([&](const SearchFrontEnd& s) { return s.active_ == tab.to_string(); }));

  // A new tab for the shell's own window is taken, and answered once.
  const std::size_t before = shown_count();
  ASSERT_TRUE(app::submit_shell_operation_message(searching.shell->window_scoped(window), "op-own",
                                                  app::ShellMessage(app::parked_kind::kNewTab)));
  EXPECT_TRUE(searching.shown->wait([&](const SearchFrontEnd& s) { return s.operations_.size() == before + 1; }));
  std::unique_lock lock(searching.shown->mutex());
  ASSERT_EQ(searching.shown->operations_.size(), before + 1);
  EXPECT_EQ(searching.shown->operations_.back().operation_id, "op-own");
  EXPECT_NE(searching.shown->operations_.back().outcome, OperationOutcome::Rejected)
      << static_cast<int>(searching.shown->operations_.back().reason);
}

asio::awaitable<CommandAnswer> work_call_on_rig_clock(const CommandCall& call) {
  return handle_work_call<manual_asio_timer::ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}

// The front-end's work_call, invoked as the program invokes it, passes the shell's gate to the real store of the
// profile it names and its answer comes back: what it creates the next call lists, and a profile the shell does not
// hold is refused before the store.
TEST_F(ShellThreadStore, AFrontEndWorkCallReachesTheStoreOfItsProfileAndItsAnswerComesBack) {
  namespace reply = ipc::work::work_reply;
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const std::string profile = searching.shown->scope_->profile;
  shell_call_rig::ShellCallRig rig("work_call", &work_call_on_rig_clock);
  rig.host.state().try_state<AppServices>()->shell = *searching.shell;
  const auto call = [&](std::string_view record, const std::string& as) -> std::optional<ipc::work::WorkResponseV1> {
    rig.host.clear();
    rig.invoke("main", R"({"expectedProfile":")" + as + R"(","call":)" + std::string(record) + "}");
    // The shell and the store answer on their own threads; the command's waits run on the rig's clock.
    for (int step = 0; rig.host.answers().empty() && step < 800; ++step) {
      std::this_thread::sleep_for(10ms);
      rig.settle();
    }
    if (rig.host.answers().size() != 1u || !rig.host.answers()[0].ok) return std::nullopt;
    auto read = json::read<ipc::work::WorkResponseV1>(rig.host.answers()[0].json, json::work_conventions);
    EXPECT_TRUE(read) << rig.host.answers()[0].json;
    if (!read) return std::nullopt;
    return std::move(*read);
  };

  const auto created = call(R"({"kind":"author","command":{"version":1,"command":")" +
                                core::work::ids::WorkCommandId::generate().to_string() +
                                R"(","intent":{"kind":"create","objective":"Plan a week in Rome"}}})",
                            profile);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->profile, profile);
  const auto* applied = std::get_if<reply::AuthoringApplied>(&created->reply);
  ASSERT_NE(applied, nullptr) << json::write(*created);

  const auto listed =
      call(R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":null,"limit":20}}})", profile);
  ASSERT_TRUE(listed);
  const auto* page = std::get_if<reply::Page>(&listed->reply);
  ASSERT_NE(page, nullptr) << json::write(*listed);
  ASSERT_EQ(page->works.size(), 1u);
  EXPECT_EQ(page->works[0].id, applied->receipt.work);
  EXPECT_EQ(page->works[0].objective, "Plan a week in Rome");

  const std::string elsewhere = core::format_ulid(core::Ulid{1, 2});
  const auto refused =
      call(R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":null,"limit":20}}})", elsewhere);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->profile, elsewhere);
  EXPECT_EQ(refused->reply, ipc::work::WorkReplyV1(reply::Error{ipc::work::WorkFailureV1::ProfileUnavailable}));
}

// A media admission keeps the media in the real store for the focused profile: its answer names the profile and
// the record, which the next resource call finds; another profile's admission stores nothing.
TEST_F(ShellThreadStore, AMediaAdmissionIsKeptInTheStoreOfTheFocusedProfileAndItsAnswerNamesIt) {
  namespace res = core::resources;
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const std::string profile = searching.shown->scope_->profile;
  const core::ids::ProfileId focused(*core::parse_canonical_ulid(profile));
  const auto admit = [&](core::ids::ProfileId asked) {
    res::MediaImportRequest media;
    media.request_id = "media-import-0000000001";
    media.bytes = "plain text bytes";
    media.name = "notes.txt";
    auto receiver = app::request_media_admission(*searching.shell, asked, std::move(media));
    return receiver.recv_until(platform::real_clock().now() + 10s);
  };

  const auto elsewhere = admit(core::ids::ProfileId(core::Ulid{1, 2}));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, (res::ResourceReply{std::nullopt, res::response::Error{res::ResourceError::Unavailable}}));

  const auto admitted = admit(focused);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->profile, profile);
  const auto* applied = std::get_if<res::response::Applied>(&admitted->response);
  ASSERT_NE(applied, nullptr) << json::write(*admitted);

  auto [sender, receiver] = base::make_reply<res::ResourceReply>();
  app::ResourceCallReply reply(
      [sender = std::move(sender)](res::ResourceReply answer) mutable { sender.send(std::move(answer)); });
  ASSERT_TRUE(app::send_to_shell_actor(
      *searching.shell, app::data_call_message(app::shell_kind::kResourceCall, res::ResourceCall(res::call::Get{applied->record.id}),
                                               std::move(reply), focused)));
  const auto read = receiver.recv_until(platform::real_clock().now() + 10s);
  ASSERT_TRUE(read);
  const auto* found = std::get_if<res::response::Record>(&read->response);
  ASSERT_NE(found, nullptr) << json::write(*read);
  EXPECT_EQ(found->record.id, applied->record.id);
}

// The desktop's media serving asks for a profile's photo: the shell passes an open profile's saved photo on to the
// real store, which answers with the bytes the avatar command saved; a profile without a photo gets none.
TEST_F(ShellThreadStore, AProfilesSavedPhotoIsReadBackFromTheStoreForTheMediaServing) {
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const core::ids::ProfileId focused(*core::parse_canonical_ulid(searching.shown->scope_->profile));
  const auto photo_of = [&](core::ids::ProfileId asked) {
    auto receiver = app::request_profile_photo(*searching.shell, asked);
    return receiver.recv_until(platform::real_clock().now() + 10s);
  };
  const auto before = photo_of(focused);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);

  const std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', 1, 2, 3, 4};
  ASSERT_TRUE(app::submit_shell_operation_message(
      *searching.shell, "avatar",
      app::profiles_set_avatar_message(focused, app::ProfileAvatar::make(0, 3, 0, app::kAvatarStylePhoto),
                                       std::make_shared<const std::vector<std::uint8_t>>(bytes))));
  const auto after = photo_of(focused);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, bytes);
  const auto unknown = photo_of(core::ids::ProfileId(core::Ulid{1, 2}));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

// Notes that list the one note whose title holds the whole search text; nothing of the notes library is needed to
// see what search text the shell handed on.
struct TitleNotes : app::NotesService {
  bool call(core::ids::ProfileId, const core::notes::NoteCall& call,
            std::move_only_function<void(core::notes::NoteResponse)>& reply) override {
    const auto* list = std::get_if<core::notes::call::List>(&call);
    if (list == nullptr) return false;
    core::notes::response::Page page;
    if (kTitle.find(list->query.search) != std::string::npos) {
      core::notes::NoteSummary note;
      note.id = "note-1";
      note.title = kTitle;
      page.items.push_back(std::move(note));
    }
    std::exchange(reply, {})(std::move(page));
    return true;
  }
  const std::string kTitle = "Minutes of the quarterly review of the regional procurement and logistics committee, "
                             "autumn session";
};

// A note listing through the production dispatch hands the notes its search text whole, however long, and the
// notes' page comes back naming the focused profile.
TEST_F(ShellThreadStore, ANoteListingOfALongSearchReachesTheNotesWholeAndFindsItsNote) {
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const std::string profile = searching.shown->scope_->profile;
  const core::ids::ProfileId focused(*core::parse_canonical_ulid(profile));
  auto notes = std::make_shared<TitleNotes>();
  app::ShellMessage install(app::shell_kind::kStartNotesService);
  install.attach(8, std::static_pointer_cast<app::NotesService>(notes));
  ASSERT_TRUE(app::send_to_shell_actor(*searching.shell, std::move(install)));

  const auto listed = [&](std::string search) -> std::optional<core::notes::NoteReply> {
    core::notes::NoteQuery query;
    query.search = std::move(search);
    query.limit = 20;
    auto receiver = app::request_note_listing(*searching.shell, focused, query);
    auto bytes = receiver.recv_until(platform::real_clock().now() + 10s);
    if (!bytes) return std::nullopt;
    auto read = json::read<core::notes::NoteReply>(std::string(bytes->begin(), bytes->end()), json::persisted);
    if (!read) return std::nullopt;
    return std::move(*read);
  };
  // Far longer than any fixed-size record of the query would hold.
  const std::string search = notes->kTitle.substr(0, 100);
  ASSERT_GT(json::write(core::notes::NoteQuery{search, false, std::nullopt, 20}).size(), 104u);
  const auto found = listed(search);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->profile, profile);
  const auto* page = std::get_if<core::notes::response::Page>(&found->response);
  ASSERT_NE(page, nullptr) << json::write(*found);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, "note-1");

  // The whole text is compared: one more word than the title holds finds nothing.
  const auto missed = listed(notes->kTitle + " extra");
  ASSERT_TRUE(missed);
  const auto* empty = std::get_if<core::notes::response::Page>(&missed->response);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->items.empty());
}

// A Work of the profile, created through the shell's Work gate as the person's authoring command.
std::optional<core::work::ids::WorkId> create_store_work(app::ShellActorHandle& shell, core::ids::ProfileId profile) {
  namespace ws = core::work::store;
  auto [sender, receiver] = base::make_reply<WorkHeard>();
  app::WorkStorePayload created{ws::WorkStoreRequest(ws::request::Author{core::work::ids::WorkCommandId::generate(),
                                                                         core::work::authoring_intent::Create{
                                                                             "Plan a week in Rome"}}),
                                profile, false, false, nullptr, std::make_unique<HeardRequester>(std::move(sender)),
                                nullptr};
  app::submit_work_store_request(shell, std::make_shared<app::WorkStoreEnvelope>(app::WorkRequestSender::WorkRuntime,
                                                                                 std::move(created)));
  const auto heard = receiver.recv_until(platform::real_clock().now() + 10s);
  if (!heard || !heard->answer) return std::nullopt;
  const auto* authored = std::get_if<store::work_call_answer::Authored>(&*heard->answer);
  if (authored == nullptr) return std::nullopt;
  const auto* applied = std::get_if<ws::reply::AuthoringApplied>(&authored->reply);
  if (applied == nullptr) return std::nullopt;
  return applied->receipt.work;
}

// The memories page's call and a run's memory operations through the shell's Work gate to the profile's own Work
// tables: refused texts never reach them, a fact equal to a stored one only refreshes it, the store's failures come
// back as the page's error with nothing listed, and a listing is cut at 500 and can be narrowed to one Work.
TEST_F(ShellThreadStore, TheMemoriesViewChangesAndListsTheWorkMemoriesInTheProfilesStore) {
  namespace wp = app::work_personal;
  namespace mc = ipc::work::personal::memory_change;
  namespace ws = core::work::store;
  using Kind = core::work::personal::WorkMemoryKindV1;
  using Refusal = ipc::work::personal::WorkMemoryRefusalV1;
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const std::string profile_text = searching.shown->scope_->profile;
  const core::ids::ProfileId profile(*core::parse_canonical_ulid(profile_text));
  wp::ShellPersonalStore<> store(wp::PersonalStoreServices{*searching.shell, store_personal_answers()});
  const auto run = [](auto task) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return done.get();
  };
  const auto view = [&](std::optional<wp::WorkMemoryChangeV1> change, wp::WorkMemoryQueryV1 query = {}) {
    return run(wp::build_work_memories_view(store, {profile, profile_text, std::move(query), std::move(change)}));
  };
  const auto texts = [](const wp::WorkMemoryResponseV1& answered) {
    std::vector<std::string> out;
    for (const auto& memory : answered.memories) out.push_back(memory.text);
    return out;
  };

  const std::string plain280(280, 'a');
  ASSERT_EQ(view(mc::Add{"Prefers aisle seats", Kind::Preference}).error, std::nullopt);
  const auto two = view(mc::Add{plain280, Kind::Fact});
  ASSERT_EQ(two.error, std::nullopt);
  ASSERT_EQ(two.memories.size(), 2u);
  EXPECT_EQ(two.profile, profile_text);
  // Newest created first; one millisecond holds both, then the larger identifier comes first.
  const auto& [newer, older] = std::pair{two.memories[0], two.memories[1]};
  EXPECT_TRUE(newer.created_ms > older.created_ms || (newer.created_ms == older.created_ms && newer.id > older.id));
  EXPECT_EQ(view(std::nullopt, {std::string("   "), std::nullopt}).memories, two.memories);

  struct Refused {
    std::string_view name;
    std::string text;
    Refusal refusal;
  };
  const Refused refused[] = {
      {"a card number in four groups", "My card is 4111 1111 1111 1111", Refusal::Secret},
      {"281 characters", std::string(281, 'a'), Refusal::TooLong},
      {"only spaces", "    ", Refusal::Empty},
      {"a tab", "aisle\tseats", Refusal::Lines},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const auto answered = view(mc::Add{r.text, Kind::Fact});
    EXPECT_EQ(answered.refused, r.refusal);
    EXPECT_EQ(answered.memories, two.memories);
  }

  // The same fact in other case, with doubled spaces and a final full stop: the count stays, the kind and the use
  // time are the new fact's.
  const auto again = view(mc::Add{"prefers  AISLE seats.", Kind::Person});
  ASSERT_EQ(again.memories.size(), 2u);
  const auto aisle = std::ranges::find(again.memories, std::string("Prefers aisle seats"), &wp::WorkMemoryV1::text);
  ASSERT_NE(aisle, again.memories.end());
  EXPECT_EQ(aisle->kind, Kind::Person);
  EXPECT_TRUE(aisle->used_ms.has_value());

  const auto unknown = view(mc::Edit{"01J0000000000000000000000Z", "Writes in French", Kind::Fact});
  EXPECT_EQ(unknown.error, ipc::work::WorkFailureV1::NotFound);
  EXPECT_TRUE(unknown.memories.empty());
  const auto edited = view(mc::Edit{aisle->id, "Prefers window seats", Kind::Preference});
  EXPECT_EQ(texts(view(std::nullopt, {std::string("window"), std::nullopt})), std::vector<std::string>{"Prefers window seats"});
  EXPECT_EQ(edited.memories.size(), 2u);

  // A fact a Work's run remembered is listed for that Work alone.
  const auto created_work = create_store_work(*searching.shell, profile);
  ASSERT_TRUE(created_work);
  const auto work = *created_work;
  const auto remembered = run(wp::add_memory(store, profile, work, std::nullopt, "Travels with a bicycle", Kind::Fact));
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->work, work);
  const auto of_work = view(std::nullopt, {std::nullopt, work});
  EXPECT_EQ(texts(of_work), std::vector<std::string>{"Travels with a bicycle"});
  ASSERT_EQ(of_work.memories.size(), 1u);
  EXPECT_EQ(of_work.memories[0].source, "Plan a week in Rome");

  // Filled to 500: a new distinct fact is refused for capacity with nothing listed; one equal to a stored one is
  // still taken; forgetting one makes room.
  for (int i = 3; i < 500; ++i) {
    const auto added = run(wp::add_memory(store, profile, std::nullopt, std::nullopt,
                                          "Stored fact number " + std::to_string(i), Kind::Fact));
    ASSERT_TRUE(added) << i;
  }
  const auto full = view(mc::Add{"Likes rainy days", Kind::Fact});
  EXPECT_EQ(full.error, ipc::work::WorkFailureV1::Capacity);
  EXPECT_TRUE(full.memories.empty());
  const auto listed = view(mc::Add{"Stored fact number 7.", Kind::Project});
  EXPECT_EQ(listed.error, std::nullopt);
  EXPECT_EQ(listed.memories.size(), 500u);
  ASSERT_EQ(view(mc::Forget{remembered->id}).memories.size(), 499u);
  EXPECT_EQ(view(mc::Add{"Likes rainy days", Kind::Fact}).memories.size(), 500u);
  EXPECT_TRUE(view(mc::ForgetAll{}).memories.empty());
}

// A fake run for the personal tools: it answers every consent question with the same text and keeps what was read.
class StorePersonalRun final : public app::work_personal::PersonalToolRun {
 public:
  StorePersonalRun(core::ids::ProfileId profile, core::work::ids::WorkId work) : profile_(profile), work_(work) {}
  core::ids::ProfileId profile() const override { return profile_; }
  core::work::ids::WorkId work() const override { return work_; }
  std::optional<core::work::ids::WorkExecutionId> execution() const override { return std::nullopt; }
  asio::awaitable<std::optional<std::string>> ask(
      std::string question, std::vector<std::string>,
      std::optional<core::work::personal::WorkContextConsentSource>) override {
    asked.push_back(std::move(question));
    co_return std::string("Allow");
  }
  asio::awaitable<void> record_source(app::work_personal::PersonalSourceRecord record) override {
    sources.push_back(std::move(record.title));
    co_return;
  }
  std::string request_text() override { return {}; }
  std::optional<std::string> day_source_connection(std::string_view) override { return std::nullopt; }
  void note_access_choice(std::string_view) override {}
  std::vector<std::string> asked;
  std::vector<std::string> sources;

 private:
  core::ids::ProfileId profile_;
  core::work::ids::WorkId work_;
};

class StorePersonalTabs final : public app::work_personal::PersonalShellReads {
 public:
  asio::awaitable<std::optional<app::work_personal::PersonalNotesHeard>> search_notes(core::ids::ProfileId,
                                                                                      std::string,
                                                                                      std::uint16_t) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<app::work_personal::PersonalNoteHeard>> read_note(core::ids::ProfileId,
                                                                                  std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<std::vector<app::work_personal::PersonalTab>>> window_tabs(
      core::ids::ProfileId) override {
    co_return std::vector<app::work_personal::PersonalTab>{};
  }
  asio::awaitable<std::optional<app::work_personal::PersonalTasksHeard>> list_tasks(
      core::ids::ProfileId, core::resources::TaskQuery) override {
    co_return std::nullopt;
  }
};

// The personal tools' memory calls and consent reads against the profile's own Work tables: a refused text stores
// nothing, a remembered fact is recalled, and a consent written from the model's side is refused by the gate, so the
// next call still asks.
TEST_F(ShellThreadStore, ThePersonalToolsRememberRecallAndReadConsentInTheProfilesStore) {
  namespace wp = app::work_personal;
  namespace ws = core::work::store;
  namespace pr = core::work::personal::personal_request;
  SearchingShell searching(*this);
  ASSERT_TRUE(searching.ready());
  const core::ids::ProfileId profile(*core::parse_canonical_ulid(searching.shown->scope_->profile));
  auto store = std::make_shared<wp::ShellPersonalStore<>>(wp::PersonalStoreServices{*searching.shell,
                                                                                    store_personal_answers()});
  const auto run = [](auto task) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return done.get();
  };

  const auto created_work = create_store_work(*searching.shell, profile);
  ASSERT_TRUE(created_work);
  const auto work = *created_work;

  auto lead_run = std::make_shared<StorePersonalRun>(profile, work);
  const wp::PersonalToolServices services{store, std::make_shared<StorePersonalTabs>()};
  const auto call = [&](std::string name, nlohmann::json arguments) {
    return run(wp::dispatch_personal_tool(services, {"c", std::move(name), std::move(arguments)}, lead_run));
  };
  EXPECT_EQ(call("remember", {{"text", "4111 1111 1111 1111"}, {"kind", "fact"}}).text,
            "text: text looks like a password, key, card or account number; never remember secrets");
  EXPECT_EQ(call("recall", {{"query", "4111"}}).text, "Nothing remembered matches.");
  EXPECT_EQ(call("remember", {{"text", "Travels with a bicycle"}, {"kind", "fact"}}),
            (app::work_lead::ToolCallResult{"Remembered. The person sees it and can undo it.", false}));
  EXPECT_EQ(call("recall", {{"query", "bicycle"}}).text,
            R"({"facts":[{"fact":"Travels with a bicycle","kind":"fact"}]})");
  EXPECT_EQ(lead_run->sources, std::vector<std::string>{"Your memory"});

  // Asked, allowed, and nothing stored from the run's side: the gate keeps consent to the person's own commands.
  EXPECT_EQ(call("list_tabs", nlohmann::json::object()).text, "No web page is open in the person's window.");
  const auto written =
      run(store->call(profile, pr::ContextConsent{work, core::work::personal::WorkContextConsentSource::Tabs, true}));
  EXPECT_TRUE(std::holds_alternative<wp::personal_reply::Failed>(written));
  EXPECT_EQ(call("list_tabs", nlohmann::json::object()).text, "No web page is open in the person's window.");
  EXPECT_EQ(lead_run->asked, (std::vector<std::string>{"Use your open tabs?", "Use your open tabs?"}));
}

}  // namespace shell_thread_store_test
}  // namespace nomvel::desktop
