// The shell as the program runs it: messages through the production dispatch reach the tab model over the shell's
// own tables, and the engine's answers decide what stays.

#include "nomvel/app/shell/browser_shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/blocker_enable.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/extension_requests.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/app/shell/history_navigation.hpp"
#include "nomvel/app/shell/page_source.hpp"
#include "nomvel/app/shell/permission_prompts.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/recent_tabs.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/app/work/screenshots_switch.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/basic_auth.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/download_response.hpp"
#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/engine/navigation_history.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/json/json.hpp"
#include "agent_owner_fake.hpp"
#include "page_requests_stand_in.hpp"
#include "policy_service_fake.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace {
namespace browser_shell_test {

using core::ids::ItemId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;

struct SessionStore : AppStorePort {
  // The active tab of each saved session.
  void save_session_snapshot(const core::BoundedSessionState& session) override {
    saved.push_back(session.active_item);
  }
  std::vector<std::optional<ItemId>> saved;
  // The time charged up to the shutdown is taken, as a clean end needs.
  bool record_time_batch(core::ids::ProfileId, const std::vector<core::TimeBucket>&, std::int64_t) override {
    return true;
  }
  bool storage_durability_preflight(platform::Clock::time_point) override { return true; }
  std::uint8_t terminate_storage(platform::Clock::time_point) override {
    ++terminations;
    return kStorageTerminationProven;
  }
  int terminations = 0;

  bool write_application_setting(std::string_view key, std::string_view value) override {
    if (refuse_writes) return false;
    settings.insert_or_assign(std::string(key), std::string(value));
    return true;
  }
  std::optional<std::string> read_application_setting(std::string_view key) override {
    const auto found = settings.find(std::string(key));
    if (found == settings.end()) return std::nullopt;
    return found->second;
  }
  bool flush_application_settings(platform::Clock::time_point) override { return !refuse_writes; }
  // Takes every Work request, keeping its reply.
  std::uint8_t store_work_request(core::ids::ProfileId profile, const core::work::store::WorkStoreRequest&,
                                  WorkStoreReplyContext& context) override {
    work_requests.push_back(profile);
    work_replies.push_back(std::move(context));
    return kWorkStoreAdmitted;
  }
  std::vector<core::ids::ProfileId> work_requests;
  std::vector<WorkStoreReplyContext> work_replies;
  std::map<std::string, std::string> settings;
  bool refuse_writes = false;

  std::optional<std::vector<std::string>> load_popup_sites(core::ids::ProfileId) override {
    return std::vector<std::string>{};
  }
  bool save_popup_site(core::ids::ProfileId, std::string_view origin, bool allowed) override {
    popup_saves.emplace_back(origin, allowed);
    return true;
  }
  std::vector<std::pair<std::string, bool>> popup_saves;
  void record_history_visit(core::ids::ProfileId, std::string_view url, std::string_view) override {
    visits.emplace_back(url);
  }
  std::vector<std::string> visits;
};

// Window 1 shows tab 1 of three Today tabs at "https://tN.test/", each with a view; the dispatch is the program's.
struct Shell : test_support::ShellAreasRig {
  Shell() {
    add_tab(1);
    add_tab(2);
    add_tab(3);
    state.ports.store = store;
  }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  void send_item(std::uint8_t kind, std::uint64_t n) { send(item_command_message(kind, item_id(n))); }
  std::vector<ItemId> today() const { return tabs_of_space(state, kSpaceA); }
  std::optional<ItemId> active() { return window().active_item; }

  std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>();
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

std::string address_of(const ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  return tab != nullptr && tab->url ? std::string(tab->url->href()) : std::string();
}

TEST(BrowserShell, TabMessagesOpenActivateCloseAndReopenThroughTheModel) {
  Shell shell;
  // Activation: the tab becomes the window's active one and the engine is told nothing it cannot do.
  shell.send_item(parked_kind::kActivate, 3);
  EXPECT_EQ(shell.active(), item_id(3));

  // Closing the active last tab: "next" falls back to the new last tab; the closed one is remembered.
  shell.send_item(parked_kind::kClose, 3);
  EXPECT_EQ(shell.today(), (std::vector{item_id(1), item_id(2)}));
  EXPECT_EQ(shell.active(), item_id(2));
  ASSERT_EQ(shell.state.tables.recently_closed.size(), 1u);
  EXPECT_EQ(shell.state.tables.recently_closed.back().url, "https://t3.test/");

  // Reopening brings the address back as the active tab and empties the list.
  shell.send(text_command_message(kCommandIdKind, "tab.reopen"));
  const auto reopened = shell.active();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(address_of(shell.state, *reopened), "https://t3.test/");
  EXPECT_EQ(shell.today().size(), 3u);
  EXPECT_TRUE(shell.state.tables.recently_closed.empty());

  // A new blank tab opens and is shown.
  shell.send(ShellMessage(parked_kind::kNewTab));
  EXPECT_EQ(shell.today().size(), 4u);
  ASSERT_TRUE(shell.active());
  EXPECT_EQ(address_of(shell.state, *shell.active()), "");
}

// A switch to another profile asked while the window shows a tool page waits for the window to be back on its pages,
// then is made: the window browses as the other profile, in its space.
TEST(BrowserShell, AProfileSwitchAskedOverAToolPageIsMadeOnceTheWindowIsBackToBrowsing) {
  Shell shell;
  ASSERT_TRUE(core::profiles_insert(shell.state.tables.profiles, core::ProfileRecord{kProfileB, "B"}));
  shell.desktop->return_byte = kPresentedNow;
  store_tool_view(shell.state, 1, ToolView::Settings);
  shell.send(profile_command_message(shell_kind::kProfilesSwitch, kProfileB));
  EXPECT_EQ(focused_tool_surface(shell.state), ToolView::None);
  EXPECT_FALSE(shell.state.tool_views.parked_command);
  EXPECT_EQ(shell.window().profile, kProfileB);
  EXPECT_EQ(shell.window().active_space, test_support::kSpaceB);
}

// The extensions hear of each change of the focused window's active tab once, as the operation that made it
// finishes; the first activation the shell records is no change.
TEST(BrowserShell, EachNewActiveTabOfTheFocusedWindowIsReportedOnceForTheExtensions) {
  Shell shell;
  auto& reports = shell.engine->activation_reports;
  shell.send_item(parked_kind::kActivate, 2);
  EXPECT_TRUE(reports.empty());
  shell.send_item(parked_kind::kActivate, 3);
  shell.send_item(parked_kind::kActivate, 3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (std::vector<TabActivation>{{1, item_id(3)}}));
  // Closing the active tab makes another one active: that one is reported, and the closed tab leaves the records.
  shell.send_item(parked_kind::kClose, 3);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], (std::vector<TabActivation>{{1, *shell.active()}}));
  EXPECT_EQ(shell.state.recent_tabs.reported_activations,
            (std::map<std::uint64_t, ItemId>{{1, *shell.active()}}));
  EXPECT_TRUE(shell.state.recent_tabs.activation_queue.empty());
}

// An address for a tab without a view asks the engine for one, for the tab's profile in its window; a tab with a
// view has it navigated, and a navigation the engine refuses is no longer pending.
TEST(BrowserShell, AnAddressAsksTheEngineForTheTabsViewOrNavigatesTheViewItHas) {
  Shell shell;
  shell.admit_views();
  shell.add_tab(4, false);
  shell.send(item_text_command_message(parked_kind::kNavigate, item_id(4), "https://new.test/"));
  ASSERT_EQ(shell.engine->created.size(), 1u);
  const auto& [created, owner] = shell.engine->created[0];
  EXPECT_EQ(created.item, item_id(4));
  EXPECT_EQ(created.url.href(), "https://new.test/");
  EXPECT_EQ(owner.profile, kProfileA);
  EXPECT_FALSE(owner.private_profile);
  EXPECT_EQ(owner.window, 1u);
  EXPECT_TRUE(shell.live(4));
  EXPECT_TRUE(shell.engine->navigations.empty());

  for (const std::uint8_t answer : {kEngineQueued, kEngineNotAdmitted}) {
    SCOPED_TRACE(int{answer});
    shell.engine->answers["navigate_view"] = answer;
    shell.send(item_text_command_message(parked_kind::kNavigate, item_id(1), "https://next.test/"));
    ASSERT_FALSE(shell.engine->navigations.empty());
    const core::NavigateRequest navigated = shell.engine->navigations.back();
    EXPECT_EQ(navigated.item, item_id(1));
    EXPECT_EQ(navigated.url.href(), "https://next.test/");
    EXPECT_EQ(core::items_take_pending_navigation(shell.state.tables.items, item_id(1), navigated.serial),
              answer == kEngineQueued);
  }
  EXPECT_EQ(shell.engine->created.size(), 1u);

  // A tab of a private profile's space asks for a view that keeps nothing on disk.
  using test_support::kSpaceB;
  ASSERT_TRUE(core::profiles_insert(shell.state.tables.profiles,
                                    core::ProfileRecord{kProfileB, "Private", core::ProfileKind::Incognito}));
  shell.admit_views(kProfileB);
  const auto today_b = core::ItemPlacement::in_space(kSpaceB, core::ItemSection::Today);
  ASSERT_TRUE(core::items_insert(shell.state.tables.items, core::Item{item_id(5), std::nullopt, today_b, core::Tab{}}));
  shell.window().profile = kProfileB;
  shell.window().active_space = kSpaceB;
  shell.send(item_text_command_message(parked_kind::kNavigate, item_id(5), "https://private.test/"));
  ASSERT_EQ(shell.engine->created.size(), 2u);
  EXPECT_EQ(shell.engine->created[1].first.item, item_id(5));
  EXPECT_EQ(shell.engine->created[1].second.profile, kProfileB);
  EXPECT_TRUE(shell.engine->created[1].second.private_profile);
}

// The engine's report that a tab's document committed reaches the chrome presentation through the program's
// dispatch: the chrome is asked to show exactly that tab at the committed address, for that document.
TEST(BrowserShell, ACommittedDocumentIsHandedToTheChromeForItsPresentation) {
  Shell shell;
  shell.state.session_save.tracking = true;  // the shell was bootstrapped
  ViewReport report;
  report.view = item_id(2);
  report.serial = 7;
  report.text = "https://t2.test/";
  shell.send(engine_event_message(EngineEvent::of<EngineEventKind::DocumentCommitted>(std::move(report))));
  ASSERT_EQ(shell.desktop->presented.size(), 1u);
  const auto& [window, request] = shell.desktop->presented[0];
  EXPECT_EQ(window, 1u);
  EXPECT_EQ(request.item, item_id(2));
  EXPECT_EQ(request.committed_url, "https://t2.test/");
  EXPECT_EQ(request.view_generation, 7u);
  EXPECT_EQ(request.projection.url, "https://t2.test/");
}

// A tab's finished load, reported by the engine, has the engine keep a spare view of the tab's profile for the next
// tab; a load that starts asks for none.
TEST(BrowserShell, ATabsFinishedLoadAsksTheEngineToKeepASpareForItsProfile) {
  Shell shell;
  shell.state.session_save.tracking = true;  // the shell was bootstrapped
  const auto loading = [&shell](bool now) {
    ViewReport report;
    report.view = item_id(2);
    report.flags[0] = now ? 1 : 0;
    shell.send(engine_event_message(EngineEvent::of<EngineEventKind::LoadingChanged>(std::move(report))));
  };
  loading(true);
  EXPECT_EQ(shell.engine->spares_prepared, 0);
  loading(false);
  EXPECT_EQ(shell.engine->spares_prepared, 1);
}

// The toolbar actions of a profile whose refresh failed (its front tab had no view yet) are asked for again when a
// tab of that profile finishes loading, not only at the next maintenance tick; a profile whose actions are current
// is not asked again.
TEST(BrowserShell, ATabsFinishedLoadRefreshesItsProfilesStaleToolbarActions) {
  for (const bool stale : {true, false}) {
    SCOPED_TRACE(stale ? "stale" : "current");
    Shell shell;
    shell.state.session_save.tracking = true;  // the shell was bootstrapped
    auto& surface = shell.state.extension_runtimes.surfaces[kProfileA];
    surface.runtime = std::make_shared<ExtensionSurfaceRuntime>(true, core::Ulid{5, 7}, 9);
    surface.runtime_present = true;
    surface.generation = 3;
    if (stale) ASSERT_TRUE(core::extensions::add_active_extension_profile(shell.state.extension_runtimes.stale_actions, kProfileA));
    ViewReport report;
    report.view = item_id(2);
    report.flags[0] = 0;
    shell.send(engine_event_message(EngineEvent::of<EngineEventKind::LoadingChanged>(std::move(report))));
    ASSERT_EQ(shell.engine->action_refreshes.size(), stale ? 1u : 0u);
    if (stale) {
      EXPECT_EQ(shell.engine->action_refreshes[0],
                (test_support::FakeEngine::ActionRefresh{kProfileA, core::Ulid{5, 7}, 3}));
    }
  }
}

// The chrome's install button for a store page (kind 110) reaches the engine for the page's tab, and the engine's
// report of a click on it (event 68) reaches the chrome, through the program's dispatch; neither passes for a tab
// that is not the focused window's active one.
TEST(BrowserShell, AStoreButtonAndItsClickTravelOnlyForTheFocusedStorePage) {
  struct ClickSink : ShellEventSink {
    void web_extension_store_click(Window window, const ipc::WebExtensionStoreClickView& view) override {
      clicks.emplace_back(window, view);
    }
    std::vector<std::pair<Window, ipc::WebExtensionStoreClickView>> clicks;
  };
  const std::string id(32, 'k');
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "the active tab" : "a tab in the background");
    Shell shell;
    shell.state.session_save.tracking = true;  // the shell was bootstrapped
    const auto sink = std::make_shared<ClickSink>();
    shell.state.ports.events = sink;
    shell.tab(2).url = url::parse("https://" + std::string(core::kExtensionStoreNewerHost) + "/detail/name/" + id);
    shell.window().active_item = active ? item_id(2) : item_id(1);
    const StoreButtonReport button{item_id(2).value(), id, "Remove from browser",
                                   ipc::desktop::webext::WebExtensionStoreButtonState::Remove};
    shell.send(store_button_message(button));
    ViewReport report;
    report.view = item_id(2);
    report.text = id;
    shell.send(engine_event_message(EngineEvent::of<EngineEventKind::ExtensionStoreClick>(std::move(report))));
    ASSERT_EQ(shell.engine->store_requests.size(), active ? 1u : 0u);
    ASSERT_EQ(sink->clicks.size(), active ? 1u : 0u);
    if (!active) continue;
    EXPECT_EQ(shell.engine->store_requests[0].first, kProfileA);
    EXPECT_EQ(shell.engine->store_requests[0].second, button);
    EXPECT_EQ(sink->clicks[0].second, (ipc::WebExtensionStoreClickView{item_id(2).to_string(), id}));
  }
}

// The sign-in a page sent (engine event 60) is offered for saving on that tab, with the engine's offer number; one
// from a page that is not an https origin is not offered.
TEST(BrowserShell, ASignInAPageSentIsOfferedForSavingOnItsTab) {
  Shell shell;
  shell.state.session_save.tracking = true;  // the shell was bootstrapped
  const auto submitted = [&](std::uint64_t tab, std::string site, std::uint32_t offer) {
    ViewReport report;
    report.view = item_id(tab);
    report.number = offer;
    report.text = std::move(site);
    shell.send(engine_event_message(EngineEvent::of<EngineEventKind::PasswordSubmitted>(std::move(report))));
    return core::items_tab(shell.state.tables.items, item_id(tab))->page_request;
  };
  EXPECT_EQ(submitted(2, "http://plain.test", 3), std::nullopt);
  EXPECT_EQ(submitted(1, "https://site.test", 7), core::PageRequest(core::SavePasswordRequest{"https://site.test", 7}));
}

// The person's "page.viewSource" asks the engine for the page in front, and the engine's source (event 66) comes
// back through the program's dispatch as a Page Source page in front, whose text the front-end reads back; a source
// of another tab is not shown.
TEST(BrowserShell, TheSourceOfThePageInFrontComesBackAsAPageSourcePage) {
  Shell shell;
  shell.state.session_save.tracking = true;  // the shell was bootstrapped
  shell.window().active_item = item_id(2);
  shell.send(text_command_message(kCommandIdKind, "page.viewSource"));
  ASSERT_EQ(std::ranges::count(shell.engine->calls, std::pair<std::string, ItemId>{"source", item_id(2)}), 1);
  const auto delivered = [&](std::uint64_t tab, std::string text) {
    ViewReport report;
    report.view = item_id(tab);
    report.view_generation = 1;
    report.text = std::move(text);
    report.flags[0] = 1;
    shell.send(engine_event_message(EngineEvent::of<EngineEventKind::PageSourceReady>(std::move(report))));
  };
  delivered(1, "<html>other</html>");
  EXPECT_EQ(shell.active(), item_id(2));
  delivered(2, "<html>two</html>");
  const ItemId page = *shell.active();
  ASSERT_NE(page, item_id(2));
  const core::Tab* shown = core::items_tab(shell.state.tables.items, page);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->content.internal_page(), core::InternalPage::Source);
  EXPECT_EQ(shown->title, "view-source:t2.test/");
  // The front-end's read of the page (kind 25).
  auto [sender, receiver] = base::make_reply<PageSourceReply>(shell.clock);
  ShellMessage read(kPageSourceKind);
  read.set_word(kPageSourceItemAt, page.value().hi).set_word(kPageSourceItemAt + 8, page.value().lo);
  read.attach(kPageSourceReplyAt, ShellReply<PageSourceReply>{std::move(sender)});
  shell.send(std::move(read));
  const auto record = receiver.recv_until(shell.clock.now());
  ASSERT_TRUE(record.has_value());
  ASSERT_NE(*record, nullptr);
  EXPECT_EQ((*record)->url, "https://t2.test/");
  EXPECT_EQ((*record)->source, "<html>two</html>");
  EXPECT_EQ((*record)->flag, 1);
}

// A history menu's request (kind 26) is asked of the engine, and the engine's history report for that request comes
// back through the program's dispatch as the tab's back and forward lists, each entry numbered by its distance from
// the current one; a report for another request leaves it waiting.
TEST(BrowserShell, AHistoryListRequestIsAnsweredWithTheEnginesReportForIt) {
  Shell shell;
  shell.state.session_save.tracking = true;  // the shell was bootstrapped
  ASSERT_TRUE(core::items_set_history_availability(shell.state.tables.items, item_id(2), true, true));
  auto [sender, receiver] = base::make_reply<HistoryListReply>(shell.clock);
  ShellMessage request = item_command_message(shell_kind::kHistoryList, item_id(2), true);
  request.attach(kCommandTextAt, std::move(sender));
  shell.send(std::move(request));
  ASSERT_EQ(shell.engine->history_lists.size(), 1u);
  const auto [asked, request_id] = shell.engine->history_lists[0];
  EXPECT_EQ(asked, item_id(2));

  const auto report_for = [&](std::uint64_t serial) {
    engine::NavigationHistory history;
    history.entries = {{11, "Start", "https://t2.test/start"},
                       {12, "", "about:blank"},
                       {13, "Here", "https://t2.test/"},
                       {14, "Next", "https://t2.test/next"}};
    history.current_index = 2;
    ViewReport report;
    report.view = item_id(2);
    report.serial = serial;
    report.record = EngineRecord::of(std::move(history));
    return engine_event_message(EngineEvent::of<EngineEventKind::NavigationHistoryReport>(std::move(report)));
  };
  shell.send(report_for(request_id + 1));
  EXPECT_FALSE(receiver.recv_until(shell.clock.now()).has_value());
  shell.send(report_for(request_id));
  const auto reply = receiver.recv_until(shell.clock.now());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->back, (std::vector<HistoryListEntry>{{"Start", "https://t2.test/start", -2}}));
  EXPECT_EQ(reply->forward, (std::vector<HistoryListEntry>{{"Next", "https://t2.test/next", 1}}));
  EXPECT_TRUE(shell.state.history_requests.pending.empty());
}

// An engine that takes every sign-in answer and remembers it as (view, request, credentials).
struct SignInEngine : test_support::FakeEngine {
  std::uint8_t answer_http_auth_request(
      ItemId item, std::uint32_t id, const std::optional<std::pair<std::string, std::string>>& credentials) override {
    answers.emplace_back(item, id, credentials);
    return 0;
  }
  std::vector<std::tuple<ItemId, std::uint32_t, std::optional<std::pair<std::string, std::string>>>> answers;
};

ShellMessage sign_in_event(EngineEventKind kind, std::uint64_t view, std::uint32_t id,
                           std::optional<engine::AuthPromptDescription> asked) {
  ViewReport report;
  report.view = item_id(view);
  report.number = id;
  if (asked) report.record = EngineRecord::of(std::move(*asked));
  return engine_event_message(*EngineEvent::make(kind, std::move(report)));
}

// The engine's sign-in prompt (kind 55) reaches the chrome as the tab's sign-in with the origin the engine shows; a
// withdrawal (kind 56) closes only the prompt of its own id; the person's answer goes back to the engine with the
// prompt's id; a request without its description is refused at once and shows nothing.
TEST(BrowserShell, AnEngineSignInPromptIsShownOnItsTabUntilItIsAnsweredOrWithdrawn) {
  using Kind = EngineEventKind;
  using Answer = std::tuple<ItemId, std::uint32_t, std::optional<std::pair<std::string, std::string>>>;
  Shell shell;
  auto engine = std::make_shared<SignInEngine>();
  engine->items = &shell.state.tables.items;
  shell.state.ports.engine = engine;
  shell.state.session_save.tracking = true;  // the shell was bootstrapped
  const auto shown = [&]() -> std::optional<ipc::page_request_view::HttpAuth> {
    const auto& request = shell.tab(2).page_request;
    const auto* auth = request ? std::get_if<core::HttpAuthRequest>(&*request) : nullptr;
    if (auth == nullptr) return std::nullopt;
    // What the chrome was last told of the tab is the same sign-in.
    const auto told = std::find_if(shell.sink->tabs.rbegin(), shell.sink->tabs.rend(),
                                   [](const TabView& view) { return view.id == item_id(2).to_string(); });
    if (told == shell.sink->tabs.rend() || !told->page_request) return std::nullopt;
    const auto* view = std::get_if<ipc::page_request_view::HttpAuth>(&*told->page_request);
    if (view == nullptr || view->request != auth->request_id || view->host != auth->host) return std::nullopt;
    return *view;
  };

  shell.send(sign_in_event(Kind::HttpAuthRequested, 2, 4, engine::AuthPromptDescription{"t2.test", 4, false, false}));
  ASSERT_TRUE(shown());
  EXPECT_EQ(*shown(), (ipc::page_request_view::HttpAuth{4, "t2.test", false, false, false}));
  // Another prompt's withdrawal leaves it; a request whose description is missing or names another id is refused.
  shell.send(sign_in_event(Kind::HttpAuthEnded, 2, 3, std::nullopt));
  EXPECT_TRUE(shown());
  shell.send(sign_in_event(Kind::HttpAuthRequested, 2, 5, std::nullopt));
  shell.send(sign_in_event(Kind::HttpAuthRequested, 2, 6, engine::AuthPromptDescription{"t2.test", 7, false, false}));
  EXPECT_EQ(engine->answers, (std::vector<Answer>{{item_id(2), 5, std::nullopt}, {item_id(2), 6, std::nullopt}}));
  ASSERT_TRUE(shown());
  EXPECT_EQ(shown()->request, 4u);
  // The next prompt of the view takes its place; its withdrawal closes it.
  shell.send(sign_in_event(Kind::HttpAuthRequested, 2, 8,
                           engine::AuthPromptDescription{"[::1]:8080", 8, true, true}));
  ASSERT_TRUE(shown());
  EXPECT_EQ(*shown(), (ipc::page_request_view::HttpAuth{8, "[::1]:8080", true, false, true}));
  shell.send(sign_in_event(Kind::HttpAuthEnded, 2, 8, std::nullopt));
  EXPECT_FALSE(shown());
  EXPECT_FALSE(shell.tab(2).page_request);

  // Answered by the person: the engine hears the credentials for the prompt's id and the tab's question goes.
  engine->answers.clear();
  shell.send(sign_in_event(Kind::HttpAuthRequested, 2, 9, engine::AuthPromptDescription{"t2.test", 9, false, false}));
  ASSERT_TRUE(shown());
  ShellMessage answer = item_command_message(shell_kind::kAnswerSignIn, item_id(2));
  answer.set_u32(kHistoryOffsetAt, 9);
  answer.attach(kCommandTextAt, HttpCredentials("person", "secret"));
  shell.send(std::move(answer));
  EXPECT_EQ(engine->answers,
            (std::vector<Answer>{{item_id(2), 9, std::pair(std::string("person"), std::string("secret"))}}));
  EXPECT_FALSE(shell.tab(2).page_request);
}

// The window's layout is native work of the operation too: its answer is part of the operation's.
TEST(BrowserShell, AnOperationIsAnsweredByItsLayoutToo) {
  struct Case {
    std::uint8_t layout;
    ipc::OperationOutcome outcome;
    ipc::OperationReason reason;
  };
  const Case cases[] = {
      {kEngineQueued, ipc::OperationOutcome::Deferred, ipc::OperationReason::NativeWorkPending},
      {kEngineNotAdmitted, ipc::OperationOutcome::NativeAdmissionFailed, ipc::OperationReason::NativeDispatchRejected},
      {kEngineUnsupported, ipc::OperationOutcome::Rejected, ipc::OperationReason::UnsupportedCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    Shell shell;
    shell.engine->answers["layout"] = c.layout;
    ShellMessage operation(kShellOperation);
    operation.attach(8, ShellMessage(parked_kind::kNewTab));
    operation.attach(16, std::string("open"));
    shell.send(std::move(operation));
    EXPECT_EQ(shell.today().size(), 4u);  // the tab opened whatever the layout's answer
    ASSERT_EQ(shell.sink->operations.size(), 1u);
    EXPECT_EQ(shell.sink->operations[0].operation_id, "open");
    EXPECT_EQ(shell.sink->operations[0].outcome, c.outcome);
    EXPECT_EQ(shell.sink->operations[0].reason, c.reason);
  }
}

TEST(BrowserShell, TheTabAfterAClosedActiveTabFollowsTheSetting) {
  struct Case {
    AfterClose rule;
    std::uint64_t active;  // also the tab closed
    std::optional<std::uint64_t> used_last;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {AfterClose::Next, 2, std::nullopt, 3},
      {AfterClose::Previous, 2, std::nullopt, 1},
      {AfterClose::Previous, 1, std::nullopt, 2},
      {AfterClose::Recent, 1, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    Shell shell;
    shell.state.settings.tabs.after_close = c.rule;
    if (c.used_last) shell.send_item(parked_kind::kActivate, *c.used_last);
    shell.send_item(parked_kind::kActivate, c.active);
    shell.send_item(parked_kind::kClose, c.active);
    EXPECT_EQ(shell.active(), item_id(c.expected));
  }
}

ShellMessage setting_message(std::string key, std::string value) {
  ShellMessage message = text_command_message(kApplyShellSettingKind, std::move(key));
  message.attach(kSettingValueAt, std::move(value));
  return message;
}

TEST(BrowserShell, ASettingIsStoredBeforeTheShellFollowsIt) {
  Shell shell;
  // A refused write leaves the shell's own copy as it was.
  shell.store->refuse_writes = true;
  shell.send(setting_message(std::string(core::setting_key::kTabsAfterClose), "previous"));
  EXPECT_EQ(shell.state.settings.tabs.after_close, AfterClose::Next);

  shell.store->refuse_writes = false;
  shell.send(setting_message(std::string(core::setting_key::kTabsAfterClose), "previous"));
  EXPECT_EQ(shell.store->settings.at(std::string(core::setting_key::kTabsAfterClose)), "previous");
  shell.send_item(parked_kind::kActivate, 2);
  shell.send_item(parked_kind::kClose, 2);
  EXPECT_EQ(shell.active(), item_id(1));

  // The network consent answer only counts inside an operation; there it sets each switch and marks the answer.
  const std::array<bool, 5> switches{true, false, true, false, true};
  shell.send(network_consent_message(switches));
  EXPECT_FALSE(shell.store->settings.contains(std::string(kNetworkConsentSetting)));
  ShellMessage operation(kShellOperation);
  operation.attach(8, network_consent_message(switches));
  operation.attach(16, std::string("consent"));
  shell.send(std::move(operation));
  EXPECT_EQ(shell.store->settings.at(std::string(kNetworkConsentSetting)), kNetworkConsentAnswered);
  EXPECT_EQ(shell.store->settings.at(std::string(core::setting_key::kNetworkSiteIcons)), "false");
  EXPECT_EQ(shell.store->settings.at(std::string(core::setting_key::kSearchSuggestions)), "true");
}

TEST(BrowserShell, AFavoriteMadeByMessageKeepsItsSlotWhenClosed) {
  Shell shell;
  const core::ItemPlacement favorites = core::ItemPlacement::favorites(kSpaceA);
  shell.send(set_essential_message(item_id(2), true, std::nullopt));
  shell.send(set_essential_message(item_id(3), true, item_id(2)));
  const auto before = core::items_root_children(shell.state.tables.items, favorites);
  ASSERT_EQ(std::vector<ItemId>(before.begin(), before.end()), (std::vector{item_id(3), item_id(2)}));

  // Closing the first Favorites tab re-creates its entry in place under a new id, with no closed record.
  shell.send_item(parked_kind::kClose, 3);
  const auto row = core::items_root_children(shell.state.tables.items, favorites);
  const std::vector<ItemId> after(row.begin(), row.end());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[0], item_id(3));
  EXPECT_EQ(address_of(shell.state, after[0]), "https://t3.test/");
  EXPECT_EQ(after[1], item_id(2));
  EXPECT_TRUE(shell.state.tables.recently_closed.empty());

  // Back among the regular tabs, before tab 1.
  shell.send(set_essential_message(item_id(2), false, item_id(1)));
  EXPECT_EQ(shell.today(), (std::vector{item_id(2), item_id(1)}));
}

TEST(BrowserShell, AnAddressFromOutsideKeepsItsTabOnlyWhenTheEngineStartsItsView) {
  for (const std::uint8_t engine_answer : {kEngineQueued, kEngineUnsupported}) {
    SCOPED_TRACE(int{engine_answer});
    Shell shell;
    shell.admit_views();
    shell.engine->answers["create_view"] = engine_answer;
    ShellMessage message(kOpenExternalUrlKind);
    message.attach(kExternalUrlRequestAt,
                   ExternalUrlRequest{kProfileA, kSpaceA, "https://outside.test/", item_id(1), true});
    shell.send(std::move(message));
    std::vector<ItemId> asked;
    for (const auto& [call, item] : shell.engine->calls) {
      if (call == "create_view") asked.push_back(item);
    }
    ASSERT_EQ(asked.size(), 1u);
    if (engine_answer == kEngineQueued) {
      // The new tab sits right after its anchor and is shown while its view loads the address.
      EXPECT_EQ(shell.today(), (std::vector{item_id(1), asked[0], item_id(2), item_id(3)}));
      EXPECT_EQ(shell.active(), asked[0]);
    } else {
      // Without a view the tab goes again, and the after-close rule shows the tab that followed it.
      EXPECT_EQ(shell.today(), (std::vector{item_id(1), item_id(2), item_id(3)}));
      EXPECT_EQ(shell.active(), item_id(2));
    }
  }
}

ShellMessage operation_of(ShellMessage command, std::string token) {
  ShellMessage operation(kShellOperation);
  operation.attach(8, std::move(command));
  operation.attach(16, std::move(token));
  return operation;
}

// A data call of the given kind whose reply writes the response it is given as JSON into `answered`.
template <class Call, class Response>
ShellMessage recorded_data_call(std::uint8_t kind, Call call, std::shared_ptr<std::vector<std::string>> answered) {
  std::move_only_function<void(Response)> reply(
      [answered](Response response) { answered->push_back(json::write(response)); });
  return data_call_message(kind, std::move(call), std::move(reply), kProfileA);
}

TEST(BrowserShell, DataCallsOfAreasNotThereAreAnsweredUnavailableAtOnce) {
  struct Case {
    const char* name;
    ShellMessage (*message)(std::shared_ptr<std::vector<std::string>>) = nullptr;
    std::string unavailable;
  };
  const Case cases[] = {
      {"history",
       [](auto answered) {
         // A page of visits is the history job worker's, which the program does not have.
         return recorded_data_call<ipc::HistoryCall, ipc::HistoryResponse>(
             shell_kind::kHistoryCall, ipc::history_call::Page{"", ipc::HistoryRange::Day, std::nullopt, 10}, answered);
       },
       json::write(ipc::HistoryResponse(ipc::history_response::Error{ipc::HistoryError::Unavailable}))},
      {"bookmarks",
       [](auto answered) {
         return recorded_data_call<ipc::BookmarkCall, ipc::BookmarkResponse>(shell_kind::kBookmarkCall, {}, answered);
       },
       json::write(ipc::BookmarkResponse(ipc::bookmark_response::Error{ipc::BookmarkError::Unavailable}))},
      {"downloads",
       [](auto answered) {
         return recorded_data_call<core::downloads::DownloadCall, core::downloads::DownloadResponse>(
             shell_kind::kDownloadCall, {}, answered);
       },
       json::write(core::downloads::DownloadResponse(
           core::downloads::response::Error{core::downloads::DownloadError::Unavailable}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto answered = std::make_shared<std::vector<std::string>>();
    shell.send(c.message(answered));
    // Answered while the message is handled, once, with the call's own "unavailable", not left to the deadline.
    EXPECT_EQ(*answered, std::vector<std::string>{c.unavailable});
    EXPECT_EQ(shell.today().size(), 3u);
  }
}

// The extension service's two questions: the focused window's profile (with the front tab's public address when a
// tab is named and in front), refused for a profile that may not hold extensions; and one run status per extension
// of the asked profile.
TEST(BrowserShell, TheExtensionProfileOfTheWindowAndItsRunStatusesAreAnswered) {
  Shell shell;
  const auto context = [&](std::optional<std::uint64_t> tab) {
    auto ends = base::make_reply<ShellOutcomeReply>();
    ShellMessage ask(kExtensionContextRequestKind);
    if (tab) {
      ask.set_word(kExtensionContextTabFlagAt, 1);
      ask.set_word(kExtensionContextTabAt, item_id(*tab).value().hi)
          .set_word(kExtensionContextTabAt + 8, item_id(*tab).value().lo);
    }
    ask.attach(*shell_reply_at(kExtensionContextRequestKind), std::move(ends.sender));
    shell.send(std::move(ask));
    auto reply = ends.receiver.try_recv();
    EXPECT_TRUE(reply);
    return reply ? read_extension_context_reply(*reply)
                 : std::variant<ExtensionContext, ExtensionContextRefusal>(ExtensionContextRefusal{});
  };
  using Answer = std::variant<ExtensionContext, ExtensionContextRefusal>;
  EXPECT_EQ(context(std::nullopt), Answer(ExtensionContext{kProfileA, std::nullopt}));
  EXPECT_EQ(context(1), Answer(ExtensionContext{kProfileA, address_of(shell.state, item_id(1))}));
  EXPECT_EQ(context(2), Answer(ExtensionContext{kProfileA, std::nullopt}));  // not in front
  shell.window().profile = core::ids::ProfileId(core::Ulid{7, 7});           // not a profile of the registry
  EXPECT_EQ(context(std::nullopt), Answer(ExtensionContextRefusal{}));

  const core::Ulid first{1, 1}, second{1, 2}, elsewhere{1, 3}, extra{1, 4};
  auto& runtimes = shell.state.extension_runtimes;
  for (const core::Ulid id : {first, second}) {
    runtimes.runtime_tables[kProfileA][id] = ExtensionRuntimeRecord{id, "1.0", "{}", 0, {}, {}};
  }
  runtimes.runtime_tables[kProfileB][elsewhere] = ExtensionRuntimeRecord{elsewhere, "1.0", "{}", 0, {}, {}};
  runtimes.profile_extras[kProfileA] = {
      ExtensionListEntry{ExtensionRuntimeRecord{extra, "1.0", "{}", 0, {}, {}},
                         ExtensionStartState{ExtensionStartKind::NotRunning, {}, "Off."}}};
  auto& starts = shell.state.extension_runtimes.start_states;
  starts[{kProfileA, second}] =
      ExtensionStartState{ExtensionStartKind::NotRunning, {}, "The browser could not start it."};
  starts[{kProfileA, first}] = ExtensionStartState{ExtensionStartKind::Running, {}, {}};
  starts[{kProfileB, elsewhere}] = ExtensionStartState{ExtensionStartKind::Starting, {}, {}};
  auto ends = base::make_reply<ShellListReply>();
  ShellMessage live(kLiveExtensionsRequestKind);
  live.set_word(kLiveExtensionsProfileAt, kProfileA.value().hi)
      .set_word(kLiveExtensionsProfileAt + 8, kProfileA.value().lo);
  live.attach(*shell_reply_at(kLiveExtensionsRequestKind), std::move(ends.sender));
  shell.send(std::move(live));
  auto statuses = ends.receiver.try_recv();
  ASSERT_TRUE(statuses);
  std::vector<std::optional<ExtensionRunStatus>> read;
  for (const ShellBytes& entry : *statuses) read.push_back(read_extension_run_status(entry));
  EXPECT_EQ(read, (std::vector<std::optional<ExtensionRunStatus>>{
                      ExtensionRunStatus{first, ExtensionRunState::Running, {}},
                      ExtensionRunStatus{second, ExtensionRunState::Failed, "The browser could not start it."},
                      ExtensionRunStatus{extra, ExtensionRunState::Failed, "Off."}}));
}

// A page that asks to close its own tab without an opener is obeyed only for an extension page of an extension the
// tab's profile runs; one that is listed but not running, or runs only in another profile, keeps its tab.
TEST(BrowserShell, AnExtensionPageClosesItsOwnTabOnlyWhileItsExtensionRunsInTheTabsProfile) {
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  const core::Ulid extension{2, 1};
  struct Case {
    const char* name;
    core::ids::ProfileId listed_in;
    ExtensionStartKind start;
    bool closes;
  };
  for (const Case& c : {Case{"running in the tab's profile", kProfileA, ExtensionStartKind::Running, true},
                        Case{"still starting", kProfileA, ExtensionStartKind::Starting, false},
                        Case{"not running", kProfileA, ExtensionStartKind::NotRunning, false},
                        Case{"running in another profile", kProfileB, ExtensionStartKind::Running, false}}) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.state.session_save.tracking = true;  // the shell was bootstrapped
    shell.add_tab_showing(4, "chrome-extension://" + id + "/page.html");
    auto& runtimes = shell.state.extension_runtimes;
    runtimes.runtime_tables[c.listed_in][extension] = ExtensionRuntimeRecord{extension, "1.0", "{}", 0, id, {}};
    runtimes.start_states[{c.listed_in, extension}] = ExtensionStartState{c.start, {}, {}};
    ViewReport report;
    report.view = item_id(4);
    shell.send(engine_event_message(EngineEvent::of<EngineEventKind::ViewCloseRequested>(std::move(report))));
    EXPECT_EQ(core::items_get(shell.state.tables.items, item_id(4)) == nullptr, c.closes);
  }
}

// The shell's checks of a download call come before the engine's download manager: another profile than the
// focused window's, or a call its check refuses, is "invalid"; one that passes them is "unavailable" from an engine
// that does not take download calls.
TEST(BrowserShell, ADownloadCallIsCheckedByTheShellBeforeItWouldReachTheDownloadManager) {
  namespace downloads = core::downloads;
  const auto answer = [](downloads::DownloadError error) {
    return json::write(downloads::DownloadResponse(downloads::response::Error{error}));
  };
  struct Case {
    const char* name;
    downloads::DownloadCall call;
    core::ids::ProfileId profile;
    downloads::DownloadError error;
  };
  const Case cases[] = {
      {"a page of downloads", downloads::call::List{std::nullopt, 10}, kProfileA,
       downloads::DownloadError::Unavailable},
      {"another profile", downloads::call::List{std::nullopt, 10}, test_support::kProfileB,
       downloads::DownloadError::Invalid},
      {"a page of none", downloads::call::List{std::nullopt, 0}, kProfileA, downloads::DownloadError::Invalid},
      {"a lower-case id", downloads::call::Cancel{"01hzx3k5q8m4n7p2r9s6t1v0p2"}, kProfileA,
       downloads::DownloadError::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto answered = std::make_shared<std::vector<std::string>>();
    std::move_only_function<void(downloads::DownloadResponse)> reply(
        [answered](downloads::DownloadResponse response) { answered->push_back(json::write(response)); });
    shell.send(data_call_message(shell_kind::kDownloadCall, c.call, std::move(reply), c.profile));
    EXPECT_EQ(*answered, std::vector<std::string>{answer(c.error)});
  }
}

// An engine whose download manager takes the calls: it keeps each with its profile and privacy and answers later.
struct DownloadingEngine : test_support::FakeEngine {
  bool download_call(core::ids::ProfileId profile, bool private_profile, const core::downloads::DownloadCall& call,
                     std::move_only_function<void(core::downloads::DownloadResponse)>& reply) override {
    if (!takes) return false;
    taken.push_back({profile, private_profile, call, std::move(reply)});
    return true;
  }
  struct Taken {
    core::ids::ProfileId profile;
    bool private_profile = false;
    core::downloads::DownloadCall call;
    std::move_only_function<void(core::downloads::DownloadResponse)> reply;
  };
  bool takes = true;
  std::vector<Taken> taken;
};

// A call the shell's checks pass goes to the engine, which answers it itself; one they refuse never reaches it, and
// an engine that turns the call down leaves the shell to answer "unavailable".
TEST(BrowserShell, ADownloadCallThatPassesTheShellsChecksIsTheEnginesToAnswer) {
  namespace downloads = core::downloads;
  const auto send = [](Shell& shell, downloads::DownloadCall call, core::ids::ProfileId profile) {
    auto answered = std::make_shared<std::vector<std::string>>();
    std::move_only_function<void(downloads::DownloadResponse)> reply(
        [answered](downloads::DownloadResponse response) { answered->push_back(json::write(response)); });
    shell.send(data_call_message(shell_kind::kDownloadCall, std::move(call), std::move(reply), profile));
    return answered;
  };
  Shell shell;
  auto engine = std::make_shared<DownloadingEngine>();
  shell.state.ports.engine = engine;

  const auto listed = send(shell, downloads::call::List{std::nullopt, 10}, kProfileA);
  EXPECT_TRUE(listed->empty());
  ASSERT_EQ(engine->taken.size(), 1u);
  EXPECT_EQ(engine->taken[0].profile, kProfileA);
  EXPECT_FALSE(engine->taken[0].private_profile);
  EXPECT_EQ(engine->taken[0].call, downloads::DownloadCall(downloads::call::List{std::nullopt, 10}));
  engine->taken[0].reply(downloads::response::Page{});
  EXPECT_EQ(*listed, std::vector<std::string>{json::write(downloads::DownloadResponse(downloads::response::Page{}))});

  const auto refused = send(shell, downloads::call::List{std::nullopt, 0}, kProfileA);
  EXPECT_EQ(engine->taken.size(), 1u);
  EXPECT_EQ(*refused, std::vector<std::string>{json::write(downloads::DownloadResponse(
                          downloads::response::Error{downloads::DownloadError::Invalid}))});

  engine->takes = false;
  const auto declined = send(shell, downloads::call::Preferences{}, kProfileA);
  EXPECT_EQ(*declined, std::vector<std::string>{json::write(downloads::DownloadResponse(
                           downloads::response::Error{downloads::DownloadError::Unavailable}))});
}

TEST(BrowserShell, AHistoryCallListsAndReopensOnlyTheProfilesOwnClosedTabs) {
  using ipc::HistoryResponse;
  namespace response = ipc::history_response;
  const auto invalid = HistoryResponse(response::Error{ipc::HistoryError::Invalid});
  // The id of the closed tab, as the list gives it, is bent by each case.
  struct Case {
    const char* name;
    core::ids::ProfileId profile;
    std::function<ipc::HistoryCall(const std::string& id)> call;
    std::function<HistoryResponse(const std::string& id)> expected;
    bool reopened;
    bool of_other_profile = false;  // the id is that of a tab the other profile closed
  };
  const auto reopen = [](std::function<std::string(std::string)> bend) {
    return [bend](const std::string& id) -> ipc::HistoryCall { return ipc::history_call::ReopenClosed{bend(id)}; };
  };
  const auto lower = [](std::string id) {
    std::ranges::transform(id, id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id;
  };
  const Case cases[] = {
      {"listed", kProfileA, [](const std::string&) { return ipc::history_call::ClosedTabs{}; },
       [](const std::string& id) {
         return HistoryResponse(response::ClosedTabs{{{id, "https://t3.test/", "New Tab", std::nullopt}}});
       },
       false},
      {"other profile", kProfileB, [](const std::string&) { return ipc::history_call::ClosedTabs{}; },
       [&](const std::string&) { return invalid; }, false},
      {"reopened", kProfileA, reopen([](std::string id) { return id; }),
       [](const std::string&) { return HistoryResponse(response::Reopened{}); }, true},
      {"lower case", kProfileA, reopen(lower),
       [](const std::string&) { return HistoryResponse(response::Reopened{}); }, true},
      {"25 characters", kProfileA, reopen([](std::string id) { return id.substr(1); }),
       [&](const std::string&) { return invalid; }, false},
      {"letter U", kProfileA, reopen([](std::string id) { return id.replace(25, 1, "U"); }),
       [&](const std::string&) { return invalid; }, false},
      {"other profile's tab", kProfileA, reopen([](std::string id) { return id; }),
       [&](const std::string&) { return invalid; }, false, true},
      {"no such tab", kProfileA, reopen([](std::string id) { return id.replace(25, 1, id[25] == '0' ? "1" : "0"); }),
       [&](const std::string&) { return invalid; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.send_item(parked_kind::kClose, 3);
    ASSERT_EQ(shell.state.tables.recently_closed.size(), 1u);
    ASSERT_TRUE(shell.state.tables.recently_closed.back().session_id);
    if (c.of_other_profile) {
      core::BoundedClosedTab other;
      other.profile = kProfileB;
      other.space = kSpaceA;
      other.url = "https://other.test/";
      other.session_id = core::ids::ClosedSessionId(core::Ulid{9, 9});
      shell.state.tables.recently_closed.push_back(other);
    }
    const std::string id = shell.state.tables.recently_closed.back().session_id->to_string();
    auto answered = std::make_shared<std::vector<std::string>>();
    ShellMessage message = recorded_data_call<ipc::HistoryCall, HistoryResponse>(shell_kind::kHistoryCall, c.call(id),
                                                                                 answered);
    message.set_word(kRequestProfileAt, c.profile.value().hi).set_word(kRequestProfileAt + 8, c.profile.value().lo);
    shell.send(std::move(message));
    EXPECT_EQ(*answered, std::vector<std::string>{json::write(c.expected(id))});
    EXPECT_EQ(shell.today().size(), c.reopened ? 3u : 2u);
    EXPECT_EQ(shell.state.tables.recently_closed.size(), (c.reopened ? 0u : 1u) + (c.of_other_profile ? 1u : 0u));
  }
}

// An engine that takes every resolution of a permission request and remembers it as (request, deny).
struct ResolvingEngine : test_support::FakeEngine {
  std::uint8_t resolve_page_permission(core::ids::ProfileId, ItemId, std::uint64_t serial, bool deny) override {
    resolved.emplace_back(serial, deny);
    return kEngineQueued;
  }
  std::vector<std::pair<std::uint64_t, bool>> resolved;
};

// The shell's engine resolves every request; tab 1 is in front of the active window, which is shown or not.
std::shared_ptr<ResolvingEngine> resolving_engine_in_front(Shell& shell, bool shown) {
  auto engine = std::make_shared<ResolvingEngine>();
  engine->items = &shell.state.tables.items;
  shell.state.ports.engine = engine;
  shell.window().active_item = item_id(1);
  auto& flags = shell.state.window_layout.presentation_flags;
  flags.app_window_shown = shown;
  flags.app_window_active = true;
  return engine;
}

TEST(BrowserShell, APermissionPromptIsAnsweredOnlyForTheRequestItShows) {
  using Chosen = ipc::desktop::PagePermissionPromptDecisionInput;
  struct Case {
    Chosen decision;
    std::uint64_t request;
    bool shown_in_front;
    ipc::OperationOutcome outcome;
    bool prompt_left;
    std::vector<std::pair<std::uint64_t, bool>> resolved;  // what the engine was told: (request, deny)
  };
  const Case cases[] = {
      {Chosen::AllowOnce, 7, true, ipc::OperationOutcome::Applied, false, {{7, false}}},
      {Chosen::DenyOnce, 7, true, ipc::OperationOutcome::Applied, false, {{7, true}}},
      {Chosen::Dismiss, 7, true, ipc::OperationOutcome::Applied, false, {{7, true}}},
      // Another request's answer decides nothing; one for a prompt the person cannot see ends it, denied.
      {Chosen::AllowOnce, 8, true, ipc::OperationOutcome::Rejected, true, {}},
      {Chosen::Dismiss, 8, true, ipc::OperationOutcome::Rejected, true, {}},
      {Chosen::AllowOnce, 7, false, ipc::OperationOutcome::Rejected, false, {{7, true}}},
      // A lasting answer needs the saved decisions, which this prompt has not looked up.
      {Chosen::AlwaysAllow, 7, true, ipc::OperationOutcome::Rejected, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.decision) * 100 + static_cast<int>(c.request));
    Shell shell;
    const auto engine = resolving_engine_in_front(shell, c.shown_in_front);
    PagePermissionPrompt prompt;
    prompt.profile = kProfileA;
    prompt.item = item_id(1);
    prompt.serial = 7;
    prompt.origin = "https://t1.test";
    prompt.expires_at = shell.clock.now() + std::chrono::minutes(1);
    shell.state.permission_prompt.prompt = prompt;
    shell.send(operation_of(page_permission_answer_message({kProfileA, item_id(1), c.request, c.decision}), "answer"));
    ASSERT_EQ(shell.sink->operations.size(), 1u);
    EXPECT_EQ(shell.sink->operations[0].operation_id, "answer");
    EXPECT_EQ(shell.sink->operations[0].outcome, c.outcome);
    EXPECT_EQ(shell.state.permission_prompt.prompt.has_value(), c.prompt_left);
    EXPECT_EQ(engine->resolved, c.resolved);
  }
}

TEST(BrowserShell, OperationsOfAreasNotThereAreRefusedOnceAsUnsupported) {
  struct Case {
    const char* name;
    ShellMessage (*command)() = nullptr;
    ipc::OperationReason reason;
  };
  const Case cases[] = {
      // The blocker panel's change is checked against the panel the shell shows; the test's tab shows none.
      {"blocker site change",
       [] {
         return blocker_site_change_message({kProfileA.to_string(), item_id(1).to_string(), "t1.test", "0"},
                                            ipc::blocker_site_action::Retry{});
       },
       ipc::OperationReason::InvalidScope},
      // A focus control is read from its record; a message without one is no control at all.
      {"focus round", [] { return ShellMessage(preference_kind::kFocusControl); },
       ipc::OperationReason::InvalidInput},
      // The blocker switch and the source refresh take the blocker's own paths: the test's profile has no policy
      // entry, and the shell no content-policy service.
      {"blocker switch", [] { return ShellMessage(preference_kind::kBlockerEnabled); },
       ipc::OperationReason::InvalidScope},
      {"blocker sources", [] { return ShellMessage(preference_kind::kBlockerRefreshSources); },
       ipc::OperationReason::ContentPolicySourceUnavailable},
      // A search result's run is read from its record; a message without one runs nothing.
      {"search result", [] { return ShellMessage(119); }, ipc::OperationReason::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.send(operation_of(c.command(), "op"));
    ASSERT_EQ(shell.sink->operations.size(), 1u);
    EXPECT_EQ(shell.sink->operations[0].outcome, ipc::OperationOutcome::Rejected);
    EXPECT_EQ(shell.sink->operations[0].reason, c.reason);
    EXPECT_EQ(shell.today().size(), 3u);
  }
}

// The storage completions of a prompt reach it as the shell's messages 103 and 104.
TEST(BrowserShell, APromptsSavedDecisionsAndItsWriteComeBackAsTheShellsMessages) {
  Shell shell;
  const auto engine = resolving_engine_in_front(shell, true);
  const auto open = [&](PagePermissionPromptState prompt_state) {
    PagePermissionPrompt prompt;
    prompt.profile = kProfileA;
    prompt.item = item_id(1);
    prompt.serial = 7;
    prompt.origin = "https://t1.test";
    prompt.request_kind = 1;
    prompt.expires_at = shell.clock.now() + std::chrono::minutes(1);
    prompt.state = prompt_state;
    prompt.pending_token = "answer";
    shell.state.permission_prompt.prompt = prompt;
  };
  open(PagePermissionPromptState::LookingUp);
  auto catalog = core::validate_page_permission_catalog(
      {{core::Ulid{7, 1}, "https://t1.test", 1, core::PagePermissionKind::Camera, core::PagePermissionDecision::Deny}},
      3);
  ASSERT_TRUE(catalog);
  shell.send(page_permission_read_message({kProfileA, item_id(1), 7, *catalog}));
  EXPECT_FALSE(shell.state.permission_prompt.prompt);
  EXPECT_EQ(engine->resolved, (std::vector<std::pair<std::uint64_t, bool>>{{7, true}}));
  EXPECT_TRUE(shell.sink->operations.empty());

  // Switching to another tab while the write is under way blocks the request and answers its operation.
  open(PagePermissionPromptState::Writing);
  shell.send_item(parked_kind::kActivate, 2);
  EXPECT_FALSE(shell.state.permission_prompt.prompt);
  EXPECT_EQ(engine->resolved.size(), 2u);
  ASSERT_EQ(shell.sink->operations.size(), 1u);
  EXPECT_EQ(shell.sink->operations[0], (ipc::OperationDisposition{"answer", ipc::OperationOutcome::Rejected,
                                                                  ipc::OperationReason::InvalidScope}));
  shell.sink->operations.clear();
  shell.send_item(parked_kind::kActivate, 1);

  open(PagePermissionPromptState::Writing);
  ShellMessage written(kPagePermissionWriteKind);
  written.attach(kPagePermissionWriteAt,
                 PagePermissionWriteRecord{kProfileA, item_id(1), 7, "answer",
                                           static_cast<std::uint8_t>(PagePermissionWriteResult::StorageFailed)});
  shell.send(std::move(written));
  EXPECT_FALSE(shell.state.permission_prompt.prompt);
  EXPECT_EQ(engine->resolved.size(), 3u);
  ASSERT_EQ(shell.sink->operations.size(), 1u);
  EXPECT_EQ(shell.sink->operations[0], (ipc::OperationDisposition{"answer", ipc::OperationOutcome::Rejected,
                                                                  ipc::OperationReason::StoreReconciliationFailed}));
}

// A site decision the settings page sends: the shell's own kinds are stored and kept, the engine's are handed to the
// engine, which here takes none.
TEST(BrowserShell, ASiteDecisionIsKeptByTheShellOrHandedToTheEngine) {
  Shell shell;
  using Kind = ipc::SitePermissionKindView;
  shell.send(operation_of(
      site_permission_message({"https://t1.test", Kind::Popups, ipc::SitePermissionDecisionView::Allow, {}}), "op"));
  shell.send(operation_of(
      site_permission_message({"https://t1.test", Kind::Camera, ipc::SitePermissionDecisionView::Block, {}}), "op2"));
  ASSERT_EQ(shell.sink->operations.size(), 2u);
  EXPECT_EQ(shell.sink->operations[0], (ipc::OperationDisposition{"op", answers::kApplied.outcome,
                                                                  answers::kApplied.reason}));
  EXPECT_EQ(shell.sink->operations[1], (ipc::OperationDisposition{"op2", answers::kNativeRefused.outcome,
                                                                  answers::kNativeRefused.reason}));
  EXPECT_EQ(shell.store->popup_saves, (std::vector<std::pair<std::string, bool>>{{"https://t1.test", true}}));
  EXPECT_EQ(shell.state.site_decisions.popup_sites.at(kProfileA), std::set<std::string>{"https://t1.test"});
}

// A profile made by the running shell gets its policy entry, and switching the window to it hands the profile's
// first (allow-all) policy to the engine before its tab is shown.
TEST(BrowserShell, ANewProfileGetsItsPolicyEntryAndItsFirstPolicyWhenTheWindowSwitchesToIt) {
  Shell shell;
  shell.state.session_save.tracking = true;
  shell.send(operation_of(profiles_create_message("Work", ProfileAvatar::make(0, 1, 0, kAvatarStyleInitials), {}, true),
                          "op"));
  ASSERT_EQ(shell.state.tables.profiles.order.size(), 2u);
  const core::ids::ProfileId made = shell.state.tables.profiles.order.back();
  EXPECT_EQ(shell.window().profile, made);
  const ProfilePolicy* policy = profile_policy(shell.state, made);
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->status.phase, PolicyPhase::Installing);
  EXPECT_EQ(shell.engine->rule_policies,
            (std::vector<test_support::FakeEngine::RulePolicy>{{made, policy->status.ticket, 0}}));
}

// A profile whose stored blocker preference is on opens no page before its lists are in force: a tab's start waits
// (a later address replaces the waiting one, a closed tab takes its start away) until the enabled policy is applied,
// or until the one-second protection runs out with the allow-all policy in force, when it opens counted as
// unprotected. Either way the engine builds the tab's view once, at its last address.
TEST(BrowserShell, ATabOpenedBeforeItsProfilesListsAreInForceStartsOnceAtItsLastAddress) {
  struct PreferenceStore : SessionStore {
    bool load_blocker_site_preferences(core::ids::ProfileId, BlockerSitesLoadReply reply) override {
      load_reply = std::move(reply);
      return true;
    }
    BlockerSitesLoadReply load_reply;
  };
  for (const bool protection_runs_out : {false, true}) {
    SCOPED_TRACE(protection_runs_out ? "the protection runs out first" : "the lists are in force in time");
    Shell shell;
    shell.state.dispatch.bootstrapped = true;
    shell.state.session_save.tracking = true;
    auto store = std::make_shared<PreferenceStore>();
    shell.state.ports.store = store;
    auto service = std::make_shared<test_support::ScriptedPolicyService>();
    shell.state.ports.content_policy = service;
    ASSERT_TRUE(register_profile_policy(shell.state, kProfileA, true));
    // What the service's and the store's threads post reaches the dispatch as the shell thread takes it.
    const auto take_posted = [&] { shell.send(recv_shell_message(*shell.shared)); };
    const auto settled = [&](std::uint64_t ticket) {
      ProfileReport report;
      report.profile = kProfileA;
      report.serial = ticket;
      report.record = EngineRecord::of(
          engine::ContentPolicyReport{engine::kHadPolicyBefore, engine::kPolicyOutcomeDone, ticket - 1});
      shell.send(engine_event_message(EngineEvent::of<EngineEventKind::ContentPolicySettled>(std::move(report))));
    };

    shell.add_tab(4, false);
    shell.add_tab(5, false);
    shell.send(item_text_command_message(parked_kind::kNavigate, item_id(4), "https://first.test/"));
    shell.send(item_text_command_message(parked_kind::kNavigate, item_id(4), "https://second.test/"));
    shell.send(item_text_command_message(parked_kind::kNavigate, item_id(5), "https://closed.test/"));
    shell.send_item(parked_kind::kClose, 5);
    // The profile's first policy, the allow-all one, went to the engine; no view and no navigation did.
    EXPECT_EQ(shell.engine->rule_policies, (std::vector<test_support::FakeEngine::RulePolicy>{{kProfileA, 1, 0}}));
    EXPECT_TRUE(shell.engine->created.empty());
    EXPECT_TRUE(shell.engine->navigations.empty());
    EXPECT_EQ(profile_policy(shell.state, kProfileA)->held_views.size(), 1u);

    settled(1);
    EXPECT_TRUE(shell.engine->created.empty()) << "the allow-all policy does not end the protection";
    ASSERT_TRUE(store->load_reply);
    std::thread([&] {
      std::exchange(store->load_reply, {})(std::make_shared<const core::blocker::SitePreferencesWire>());
    }).join();
    take_posted();
    take_posted();  // the engine's answer to the loaded preferences' own policy
    ASSERT_FALSE(service->completions.empty());
    EXPECT_EQ(service->requests.back().enabled, 1);

    if (protection_runs_out) {
      shell.clock.advance(std::chrono::seconds(1));
      ::testing::internal::CaptureStderr();
      while (auto due = shell.shared->timer.with([&](TimerDeadlines& d) { return d.take_expired(shell.clock.now()); })) {
        if (!*due) break;
        shell.send(timer_message(**due));
      }
      EXPECT_NE(::testing::internal::GetCapturedStderr().find("views_waiting=1 opened_unprotected_total=1"),
                std::string::npos);
      ASSERT_EQ(shell.engine->created.size(), 1u);
    } else {
      EXPECT_TRUE(shell.engine->created.empty());
    }

    PolicyCompilation lists;
    lists.enabled = 1;
    lists.artifacts[0] = std::make_shared<const int>(1);
    auto completion = std::move(service->completions.back());
    std::thread([&] { completion(std::move(lists)); }).join();
    take_posted();
    ASSERT_EQ(shell.engine->rule_policies.size(), 2u);
    EXPECT_EQ(shell.engine->rule_policies[1], (test_support::FakeEngine::RulePolicy{kProfileA, 2, 1}));
    settled(2);

    ASSERT_EQ(shell.engine->created.size(), 1u);
    EXPECT_EQ(shell.engine->created[0].first.item, item_id(4));
    EXPECT_EQ(shell.engine->created[0].first.url.href(), "https://second.test/");
    EXPECT_TRUE(shell.engine->navigations.empty());
    // The tab closed while its view was held reached the engine as nothing: no view, no load and no close.
    EXPECT_TRUE(std::ranges::none_of(shell.engine->calls, [](const auto& call) { return call.second == item_id(5); }))
        << testing::PrintToString(shell.engine->calls);
    EXPECT_EQ(shell.state.blocker.policy.opened_unprotected, protection_runs_out ? 1u : 0u);
    EXPECT_FALSE(startup_protection_pending(shell.state, kProfileA));
    EXPECT_TRUE(profile_policy(shell.state, kProfileA)->held_views.empty());
  }
}

// The maintenance tick reads the filter supply and takes a store reply whose wake-up never arrived.
TEST(BrowserShell, TheMaintenanceTickSyncsTheSupplyAndTakesAWaitingStoreReply) {
  Shell shell;
  shell.state.dispatch.bootstrapped = true;
  auto service = std::make_shared<test_support::ScriptedPolicyService>();
  service->status.generation = 2;
  service->status.state = source_state::kIdle;
  shell.state.ports.content_policy = service;
  ASSERT_TRUE(register_profile_policy(shell.state, kProfileA));
  ProfilePolicy& policy = *profile_policy(shell.state, kProfileA);
  policy.enable_write = EnableWriteState::Submitted;
  policy.enable_operation = PendingEnableOperation{kEnableAwaitsStore, 3, "switch", 0, 1, false};
  ASSERT_TRUE(record_store_reply(*shell.state.blocker.policy.completions, kProfileA,
                                 {{blocker_preference_reply::kReconciliationFailed, kProfileA, 0, 0}, 3}));
  shell.send(ShellMessage(shell_kind::kMaintenanceTick));
  EXPECT_EQ(shell.state.blocker.policy.supply.generation, 2u);
  EXPECT_EQ(policy.enable_write, EnableWriteState::Idle);
  EXPECT_EQ(shell.sink->operations, (std::vector<ipc::OperationDisposition>{
                                        {"switch", ipc::OperationOutcome::Rejected,
                                         ipc::OperationReason::StoreReconciliationFailed}}));
}

// The peeking sidebar is the card over the page: the engine is asked to show it once and to take it away once.
TEST(BrowserShell, AHiddenSidebarPeeksAsTheCardUntilItsVisibilityChanges) {
  Shell shell;
  auto& cards = shell.engine->cards;
  const auto shown = [&] {
    std::vector<bool> out;
    for (const auto& [frame, show] : cards) out.push_back(show);
    return out;
  };
  // A shown sidebar does not peek.
  shell.send(sidebar_peek_message(true, true));
  EXPECT_FALSE(shell.window().chrome.sidebar_peek);
  EXPECT_TRUE(cards.empty());

  shell.send(sidebar_hidden_message(true, false));
  shell.send(sidebar_peek_message(true, true));
  shell.send(sidebar_peek_message(true, true));
  EXPECT_TRUE(shell.window().chrome.sidebar_peek);
  ASSERT_EQ(shown(), std::vector<bool>{true});
  EXPECT_EQ(cards[0].first, sidebar_card_frame(shell.window()));
  shell.send(sidebar_peek_message(false, false));
  EXPECT_FALSE(shell.window().chrome.sidebar_peek);
  EXPECT_EQ(shown(), (std::vector<bool>{true, false}));
  // Showing the sidebar again ends a peek, and its card goes with it.
  shell.send(sidebar_peek_message(true, false));
  shell.send(sidebar_hidden_message(false, false));
  EXPECT_FALSE(shell.window().chrome.sidebar_peek);
  EXPECT_EQ(shown(), (std::vector<bool>{true, false, true, false}));
}

TEST(BrowserShell, TheSplitCommandPutsTheOtherTabBesideTheCurrentOneOnTheAxisItNames) {
  struct Case {
    const char* name;
    std::uint64_t other;
    std::uint8_t axis;
    ipc::OperationOutcome outcome;
    ipc::OperationReason reason;
    std::optional<core::SplitAxis> split;  // the window's split afterwards: tab 1, then the other
  };
  const Case cases[] = {
      // Split, the window's new layout is posted to the engine.
      {"side by side", 2, 0, ipc::OperationOutcome::Deferred, ipc::OperationReason::NativeWorkPending,
       core::SplitAxis::SideBySide},
      {"stacked", 3, 1, ipc::OperationOutcome::Deferred, ipc::OperationReason::NativeWorkPending,
       core::SplitAxis::Stacked},
      {"an axis there is not", 2, 2, ipc::OperationOutcome::Rejected, ipc::OperationReason::InvalidInput, {}},
      {"the current tab itself", 1, 0, ipc::OperationOutcome::NoOp, ipc::OperationReason::StateUnchanged, {}},
      {"a tab the shell does not have", 9, 0, ipc::OperationOutcome::Rejected, ipc::OperationReason::InvalidScope, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    ASSERT_EQ(shell.active(), item_id(1));
    shell.send(operation_of(split_with_tab_message(item_id(c.other), c.axis), "split"));
    ASSERT_EQ(shell.sink->operations.size(), 1u);
    EXPECT_EQ(shell.sink->operations[0].outcome, c.outcome);
    EXPECT_EQ(shell.sink->operations[0].reason, c.reason);
    const auto& split = shell.window().split;
    ASSERT_EQ(split.has_value(), c.split.has_value());
    if (!c.split) continue;
    EXPECT_EQ(core::split_tree_leaves(*split), (std::vector{item_id(1), item_id(c.other)}));
    const auto* branch = std::get_if<core::SplitBranch>(&split->node);
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(branch->axis, *c.split);
    EXPECT_EQ(branch->ratio, 0.5);
  }
}

// A tool view over a split hides the split from the sidebar; once the window browses again its members are listed
// as a split again, though the chrome was handed the layout of the return while the tool view still covered it.
TEST(BrowserShell, ASplitHiddenUnderAToolViewIsListedAgainOnTheReturn) {
  Shell shell;
  shell.send(operation_of(split_with_tab_message(item_id(2), 0), "split"));
  ASSERT_TRUE(shell.window().split);
  shell.desktop->return_byte = kPresentedNow;
  const auto listed_split = [&shell] {
    return shell.sink->sidebars.empty() ? std::optional<bool>() : shell.sink->sidebars.back().split_group.has_value();
  };
  EXPECT_EQ(listed_split(), true);
  const auto show = [&shell](ToolView view) {
    ShellMessage message(kOpenToolTabKind);
    message.set_byte(kToolViewAt, static_cast<std::uint8_t>(view));
    shell.send(std::move(message));
  };
  show(ToolView::Settings);
  ASSERT_EQ(focused_tool_surface(shell.state), ToolView::Settings);
  EXPECT_EQ(listed_split(), false);
  show(ToolView::None);
  ASSERT_EQ(focused_tool_surface(shell.state), ToolView::None);
  EXPECT_EQ(listed_split(), true);
  ASSERT_TRUE(shell.window().split);
}

// "Open Link in Split View" of a page's menu: the link opens in a new tab beside its page, which shares the window
// with it; only the active page's link does, and only an http or https one.
TEST(BrowserShell, ALinkFromThePagesMenuOpensBesideItsPageInASplit) {
  struct Case {
    const char* name;
    std::uint64_t source;
    const char* link;
    ipc::OperationReason reason;
  };
  const Case cases[] = {
      {"the active page", 1, "https://link.test/next", ipc::OperationReason::NativeWorkPending},
      {"a page in the background", 2, "https://link.test/next", ipc::OperationReason::InvalidScope},
      {"a file", 1, "file:///etc/passwd", ipc::OperationReason::InvalidInput},
      {"no address", 1, "", ipc::OperationReason::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.admit_views();
    shell.send(operation_of(item_text_command_message(shell_kind::kOpenLinkFromTab, item_id(c.source), c.link), "link"));
    ASSERT_EQ(shell.sink->operations.size(), 1u);
    EXPECT_EQ(shell.sink->operations[0].reason, c.reason);
    if (c.reason != ipc::OperationReason::NativeWorkPending) {
      EXPECT_EQ(shell.today().size(), 3u);
      EXPECT_FALSE(shell.window().split);
      continue;
    }
    const auto today = shell.today();
    ASSERT_EQ(today.size(), 4u);
    EXPECT_EQ(today[0], item_id(1));
    ASSERT_FALSE(shell.engine->created.empty());
    EXPECT_EQ(shell.engine->created.back().first.item, today[1]);
    EXPECT_EQ(shell.engine->created.back().first.url.href(), "https://link.test/next");
    EXPECT_EQ(shell.active(), item_id(1));
    ASSERT_TRUE(shell.window().split);
    EXPECT_EQ(core::split_tree_leaves(*shell.window().split), (std::vector{item_id(1), today[1]}));
  }
}

// A page that takes the fullscreen is placed alone over its whole window, which follows it; when it lets go, the
// window's split comes back as it was. A page outside the window's layout is given back to the engine at once.
TEST(BrowserShell, APageInFullscreenCoversItsWholeWindowUntilItLetsGo) {
  Shell shell;
  shell.state.session_save.tracking = true;  // the shell was bootstrapped
  shell.send(operation_of(split_with_tab_message(item_id(2), 0), "split"));
  ASSERT_TRUE(shell.window().split);
  const auto fullscreen = [&shell](std::uint64_t n, bool held) {
    ViewReport report;
    report.view = item_id(n);
    report.flags[0] = held ? 1 : 0;
    shell.send(engine_event_message(EngineEvent::of<EngineEventKind::PresentAloneRequested>(std::move(report))));
  };
  ASSERT_FALSE(shell.engine->placed.empty());
  const auto split_panes = shell.engine->placed.back().first;
  ASSERT_EQ(split_panes.size(), 2u);

  fullscreen(2, true);
  const core::SplitRect whole{0, 0, 1200, 800};
  ASSERT_FALSE(shell.engine->placed.empty());
  const auto& [alone, frame] = shell.engine->placed.back();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].item, item_id(2));
  EXPECT_EQ(alone[0].rect, whole);
  EXPECT_EQ(frame, std::optional(whole));
  EXPECT_EQ(shell.sink->work_presentations, std::vector{true});
  EXPECT_EQ(shell.sink->page_fullscreens, (std::vector<std::pair<std::uint64_t, bool>>{{1, true}}));

  // The window grows to its monitor: the page stays over all of it.
  window_resized(shell.state, 1920, 1080);
  EXPECT_EQ(shell.engine->placed.back().first.at(0).rect, (core::SplitRect{0, 0, 1920, 1080}));
  window_resized(shell.state, 1200, 800);

  fullscreen(2, false);
  EXPECT_EQ(shell.engine->placed.back().first, split_panes);
  EXPECT_EQ(shell.sink->work_presentations, (std::vector{true, false}));
  EXPECT_EQ(shell.sink->page_fullscreens, (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {1, false}}));
  EXPECT_TRUE(shell.engine->released.empty());

  // Tab 3 is not shown in the window: it is not placed alone, and the engine gets it back.
  const std::size_t layouts = shell.engine->placed.size();
  fullscreen(3, true);
  EXPECT_EQ(shell.engine->released, std::vector{item_id(3)});
  EXPECT_FALSE(shell.state.window_layout.work_presentation_slot);
  EXPECT_EQ(shell.engine->placed.size(), layouts);
}

TEST(BrowserShell, AScreenshotsTicketSettlesOnTheSwitchTheDispatchWasGivenAndNoOther) {
  struct Case {
    const char* name;
    bool ticket_of_the_given_switch;
    ipc::OperationOutcome outcome;
    ipc::OperationReason reason;
    bool value;  // the given switch afterwards
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"the given switch's ticket", true, ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied, true,
       "true"},
      // A second switch elsewhere in the process: its change can never settle here, and nothing is stored for it.
      {"another switch's ticket", false, ipc::OperationOutcome::Rejected, ipc::OperationReason::StoreOutcomeUnknown,
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    const auto given = std::make_shared<work_page::WorkScreenshotsSwitch>();
    const auto other = std::make_shared<work_page::WorkScreenshotsSwitch>();
    shell.dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>(), given);
    auto ticket = work_page::WorkScreenshotsTicket::begin(c.ticket_of_the_given_switch ? given : other, true);
    ASSERT_TRUE(ticket);
    shell.send(operation_of(work_screenshots_message(std::move(*ticket)), "screenshots"));
    ASSERT_EQ(shell.sink->operations.size(), 1u);
    EXPECT_EQ(shell.sink->operations[0].outcome, c.outcome);
    EXPECT_EQ(shell.sink->operations[0].reason, c.reason);
    EXPECT_EQ(given->value(), c.value);
    EXPECT_EQ(shell.store->read_application_setting("work.screenshots"), c.stored);
    // Either way no change is left pending: the next `setting_set` can begin one.
    EXPECT_FALSE(given->change_pending());
    EXPECT_FALSE(other->change_pending());
  }
}

// The owner of Work's agent browser is the shell's from its start: the shutdown asks it for its proof.
TEST(BrowserShell, TheDispatchRegistersTheAgentLifecycleOwnerItWasGivenWhenTheShellBegins) {
  Shell shell;
  const auto owner = std::make_shared<test_support::ScriptedLifecycleOwner>();
  shell.dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>(), nullptr, nullptr,
                                               nullptr, owner);
  shell.dispatch->begin(shell.state);
  EXPECT_EQ(shell.state.page_lanes.lifecycle_owner, owner);
  EXPECT_TRUE(shell.state.page_lanes.lifecycle_owner_registered);

  ShutdownHooks hooks;
  ::testing::internal::CaptureStderr();
  const ShutdownProof proof = shut_down_shell(shell.state, hooks, shell.clock.now() + std::chrono::seconds(1), nullptr);
  static_cast<void>(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(owner->asked, 1);
  EXPECT_TRUE(proof.agent_lifecycle);
}

// A Work requester that records the codes it was refused with.
struct WorkRefusals : WorkStoreRequester {
  explicit WorkRefusals(std::shared_ptr<std::vector<std::uint8_t>> codes) : codes(std::move(codes)) {}
  void refuse(std::uint8_t code) override { codes->push_back(code); }
  void observed(core::ids::ProfileId, const core::work::store::WorkStoreRequest&,
                std::shared_ptr<const WorkObservation>) override {}
  std::shared_ptr<std::vector<std::uint8_t>> codes;
};
// A Work command of another kind: it only learns that it was not served.
struct UnservedWorkCommand : PreparedWorkCommand {
  void refuse_unserved() override { ++unserved; }
  int unserved = 0;
};

TEST(BrowserShell, AWorkStoreRequestPassesTheGateToTheStoreAndOtherWorkCommandsAreRefused) {
  struct Case {
    const char* name;
    bool focused;  // the request names no profile: the focused window's, or none
    std::size_t stored;
    std::vector<std::uint8_t> refused;
  };
  const Case cases[] = {
      {"for the focused window's profile", true, 1, {}},
      {"naming no profile at all", false, 0, {kWorkGateProfileUnusable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto refusals = std::make_shared<std::vector<std::uint8_t>>();
    namespace store = core::work::store;
    WorkStorePayload payload{store::WorkStoreRequest(store::WorkModelOrigin::RunLoop,
                                                     store::request::ReadWork{core::work::ids::WorkId::generate()}),
                             std::nullopt,
                             c.focused,
                             false,
                             nullptr,
                             std::make_unique<WorkRefusals>(refusals),
                             nullptr};
    ShellMessage message(kShellWorkCommand);
    message.attach(8, std::shared_ptr<PreparedWorkCommand>(
                          std::make_shared<WorkStoreEnvelope>(WorkRequestSender::WorkRuntime, std::move(payload))));
    shell.send(std::move(message));
    EXPECT_EQ(shell.store->work_requests, std::vector<core::ids::ProfileId>(c.stored, kProfileA));
    EXPECT_EQ(*refusals, c.refused);
  }

  Shell shell;
  const auto other = std::make_shared<UnservedWorkCommand>();
  ShellMessage message(kShellWorkCommand);
  message.attach(8, std::shared_ptr<PreparedWorkCommand>(other));
  shell.send(std::move(message));
  EXPECT_EQ(other->unserved, 1);
  EXPECT_TRUE(shell.store->work_requests.empty());
}

// The content-policy compiler stops when asked.
struct StoppingPolicy : ContentPolicyService {
  bool shut_down_content_policy(platform::Clock::time_point) override { return false; }
};

TEST(BrowserShell, AnOrderlyShutdownSavesTheSessionAndAcknowledgesACleanEnd) {
  Shell shell;
  shell.state.session_save.tracking = true;
  shell.state.ports.content_policy = std::make_shared<StoppingPolicy>();
  shell.send_item(parked_kind::kActivate, 2);
  const auto shut_down = [&shell] {
    auto [sender, receiver] = base::make_reply<std::uint8_t>(shell.clock);
    ShellMessage shutdown(kShellShutdown);
    shutdown.set_instant(8, 16, shell.clock.now() + std::chrono::seconds(24));
    shutdown.attach(24, std::move(sender));
    shell.send(std::move(shutdown));
    return receiver.try_recv();
  };
  const auto acknowledged = shut_down();
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(*acknowledged, 1);
  EXPECT_EQ(shell.state.phase, 1);
  ASSERT_FALSE(shell.store->saved.empty());
  EXPECT_EQ(shell.store->saved.back(), item_id(2));
  EXPECT_EQ(shell.engine->cleanups_posted, 1);
  // After the end a tab message changes nothing, and a second shutdown learns the stored state and runs nothing.
  shell.send(ShellMessage(parked_kind::kNewTab));
  EXPECT_EQ(shell.today().size(), 3u);
  EXPECT_EQ(shut_down(), acknowledged);
  EXPECT_EQ(shell.store->terminations, 1);
  EXPECT_EQ(shell.engine->cleanups_posted, 1);
}

TEST(BrowserShell, AnIncompleteShutdownIsAcknowledgedAsSuch) {
  Shell shell;  // no content-policy port: its compiler's end is not proven
  auto [sender, receiver] = base::make_reply<std::uint8_t>(shell.clock);
  ShellMessage shutdown(kShellShutdown);
  shutdown.set_instant(8, 16, shell.clock.now() + std::chrono::seconds(24));
  shutdown.attach(24, std::move(sender));
  ::testing::internal::CaptureStderr();
  shell.send(std::move(shutdown));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(receiver.try_recv(), 2);
  EXPECT_NE(log.find("blocker=false"), std::string::npos) << log;
}

// What the desktop's menu of recently closed tabs was sent, each time.
struct ClosedMenuSink : test_support::TabViewSink {
  void recently_closed(std::uint64_t, const std::vector<core::BoundedClosedTab>& tabs) override {
    std::vector<std::string> urls;
    for (const auto& tab : tabs) urls.push_back(tab.url);
    menus.push_back(urls);
  }
  std::vector<std::vector<std::string>> menus;
};

TEST(BrowserShell, TheClosedTabsMenuShowsTheNewestTenOnceAndNothingForAPrivateWindow) {
  Shell shell;
  auto sink = std::make_shared<ClosedMenuSink>();
  shell.state.ports.events = sink;
  for (int n = 1; n <= 11; ++n) {
    core::BoundedClosedTab closed;
    closed.profile = kProfileA;
    closed.space = kSpaceA;
    closed.url = "https://closed" + std::to_string(n) + ".test/";
    shell.state.tables.recently_closed.push_back(closed);
  }
  shell.send_item(parked_kind::kActivate, 2);
  ASSERT_EQ(sink->menus.size(), 1u);
  std::vector<std::string> newest;
  for (int n = 11; n >= 2; --n) newest.push_back("https://closed" + std::to_string(n) + ".test/");
  EXPECT_EQ(sink->menus[0], newest);
  // Unchanged, it is not sent again.
  shell.send_item(parked_kind::kActivate, 3);
  EXPECT_EQ(sink->menus.size(), 1u);

  // A private window lists none of them.
  const core::ids::ProfileId hidden(core::Ulid{1, 9});
  ASSERT_TRUE(core::profiles_insert(shell.state.tables.profiles,
                                    core::ProfileRecord{hidden, "Private", core::ProfileKind::Incognito}));
  shell.window().profile = hidden;
  project_recently_closed_menu(shell.state, 1);
  ASSERT_EQ(sink->menus.size(), 2u);
  EXPECT_TRUE(sink->menus[1].empty());
}

TEST(BrowserShell, AtTheViewCeilingAnAddressFromOutsideWaitsOnlyWhenItsTabIsShown) {
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown);
    Shell shell;
    shell.admit_views();
    shell.engine->answers["create_view"] = kEngineQueued;
    for (std::uint64_t n = 4; n <= kMaxLiveViews; ++n) shell.add_tab(n);
    const std::size_t before = shell.today().size();
    ShellMessage message(kOpenExternalUrlKind);
    message.attach(kExternalUrlRequestAt,
                   ExternalUrlRequest{kProfileA, kSpaceA, "https://far.test/", item_id(1), shown});
    ::testing::internal::CaptureStderr();
    shell.send(std::move(message));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("view-create: resident ceiling live=64 limit=64\n"), std::string::npos) << log;
    for (const auto& [call, item] : shell.engine->calls) EXPECT_NE(call, "create_view");
    if (shown) {
      // Shown, it waits for a view to end, unloaded, with its address.
      ASSERT_EQ(shell.today().size(), before + 1);
      ASSERT_TRUE(shell.active());
      EXPECT_EQ(restore_url_of(shell.state, *shell.active()).kind, RestoreUrl::Kind::Queued);
      EXPECT_EQ(restore_url_of(shell.state, *shell.active()).url, "https://far.test/");
    } else {
      // In the background nothing takes it: the engine is not asked and the tab goes again.
      EXPECT_EQ(shell.today().size(), before);
    }
  }
}

// An address for a tab without a view that the engine may not take answers by why: at the ceiling a shown tab waits
// for a view to end and the operation is pending, a background one stays unloaded and the operation is refused; a
// tab of a profile being deleted is refused with the quarantine's line, and so is one whose profile has no content
// policy to wait for (none at all, a retired one, or one already holding as many starts as it may).
TEST(BrowserShell, ALoadTheEngineMayNotTakeIsPendingOnlyForAShownTabAtTheCeiling) {
  using ipc::OperationOutcome;
  using ipc::OperationReason;
  enum class Why { ShownAtCeiling, BackgroundAtCeiling, Quarantined, NoPolicy, RetiredPolicy, HoldFull };
  struct Case {
    Why why;
    const char* line;
    OperationOutcome outcome;
    OperationReason reason;
  };
  const Case cases[] = {
      {Why::ShownAtCeiling, "view-create: resident ceiling live=64 limit=64\n", OperationOutcome::Deferred,
       OperationReason::NativeWorkPending},
      {Why::BackgroundAtCeiling, "view-create: resident ceiling live=64 limit=64\n",
       OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected},
      {Why::Quarantined, "view-create: profile deletion quarantine\n", OperationOutcome::NativeAdmissionFailed,
       OperationReason::NativeDispatchRejected},
      {Why::NoPolicy, "view-create: content policy hold refused reason=profile-absent\n",
       OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected},
      {Why::RetiredPolicy, "view-create: content policy hold refused reason=profile-retired\n",
       OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected},
      {Why::HoldFull, "view-create: content policy hold refused reason=hold-capacity\n",
       OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Shell shell;
    if (c.why != Why::NoPolicy) shell.admit_views();
    if (c.why == Why::RetiredPolicy || c.why == Why::HoldFull) {
      ProfilePolicy& policy = *profile_policy(shell.state, kProfileA);
      policy.status.phase = c.why == Why::RetiredPolicy ? PolicyPhase::Retired : PolicyPhase::Compiling;
      for (std::uint64_t n = 0; c.why == Why::HoldFull && n < kMaxHeldViews; ++n) {
        policy.held_views.push_back({ItemId(core::Ulid{9, n}), url::parse("https://held.test/").value(), 0});
      }
    }
    shell.engine->answers["create_view"] = kEngineQueued;
    const bool at_ceiling = c.why == Why::ShownAtCeiling || c.why == Why::BackgroundAtCeiling;
    if (at_ceiling) {
      for (std::uint64_t n = 4; n <= kMaxLiveViews; ++n) shell.add_tab(n);
    }
    const std::uint64_t waiting = kMaxLiveViews + 1;
    shell.add_tab(waiting, false);
    if (c.why == Why::ShownAtCeiling) shell.window().active_item = item_id(waiting);
    if (c.why == Why::Quarantined) shell.state.deletion.table[kProfileA] = ProfileDeletion{};
    ::testing::internal::CaptureStderr();
    shell.send(operation_of(item_text_command_message(parked_kind::kNavigate, item_id(waiting), "https://far.test/"),
                            "load"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_TRUE(shell.engine->created.empty());
    EXPECT_FALSE(shell.live(waiting));
    ASSERT_EQ(shell.sink->operations.size(), 1u);
    EXPECT_EQ(shell.sink->operations[0].outcome, c.outcome);
    EXPECT_EQ(shell.sink->operations[0].reason, c.reason);
    if (at_ceiling) EXPECT_EQ(restore_url_of(shell.state, item_id(waiting)).url, "https://far.test/");
    if (c.why == Why::HoldFull) EXPECT_EQ(profile_policy(shell.state, kProfileA)->held_views.size(), kMaxHeldViews);
  }
}

// A tab with an address and no view, as a session restores it, loads its address once it is shown.
TEST(BrowserShell, AShownTabWithoutAViewLoadsItsAddress) {
  Shell shell;
  shell.admit_views();
  shell.engine->answers["create_view"] = kEngineQueued;
  shell.add_tab(4, false);
  shell.send_item(parked_kind::kActivate, 2);
  EXPECT_TRUE(shell.engine->created.empty());
  shell.send_item(parked_kind::kActivate, 4);
  EXPECT_EQ(shell.active(), item_id(4));
  ASSERT_EQ(shell.engine->created.size(), 1u);
  EXPECT_EQ(shell.engine->created[0].first.item, item_id(4));
  EXPECT_EQ(shell.engine->created[0].first.url.href(), "https://t4.test/");
  EXPECT_TRUE(shell.tab(4).view_open);
  // Shown again later, a tab that has its view is not asked for another.
  shell.send_item(parked_kind::kActivate, 2);
  shell.send_item(parked_kind::kActivate, 4);
  EXPECT_EQ(shell.engine->created.size(), 1u);
}

TEST(BrowserShell, AViewOrANavigationForATabOfAProfileBeingDeletedIsRefusedWithItsLine) {
  Shell shell;
  shell.engine->answers["create_view"] = kEngineQueued;
  shell.add_tab(4, false);
  shell.state.deletion.table[kProfileA] = ProfileDeletion{};
  BrowserShellModel model(std::make_unique<test_support::ClosedOpener>());
  const auto request = core::items_open_view(shell.state.tables.items, item_id(4));
  ASSERT_TRUE(request);
  ::testing::internal::CaptureStderr();
  model.create_shell_view(shell.state, *request);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "view-create: profile deletion quarantine\n");
  EXPECT_TRUE(shell.engine->created.empty());
  EXPECT_FALSE(shell.tab(4).view_open);

  // A live tab of that profile navigates nowhere, and its navigation is no longer pending.
  const auto load = core::items_navigate_tab(shell.state.tables.items, item_id(1), "https://next.test/");
  ASSERT_TRUE(load);
  const auto* navigate = std::get_if<core::NavigateRequest>(&*load);
  ASSERT_NE(navigate, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(model.commit_navigation(shell.state, *navigate) & kNativeRefused, 0);
  const std::string navigation_log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(navigation_log.find("profile deletion: refused native navigation for quarantined profile\n"),
            std::string::npos)
      << navigation_log;
  EXPECT_TRUE(shell.engine->navigations.empty());
  EXPECT_FALSE(core::items_pending_navigation_serial(shell.state.tables.items, item_id(1)));
}

// A view made for a tab that had none plays nothing the tab muted and shows its site's zoom, not the zoom the tab had
// before: the engine is told the mute, the old zoom is dropped and saved, and the zoom request's answer is the
// operation's.
TEST(BrowserShell, AViewMadeLaterIsMutedWhenItsTabIsAndOpensAtTheZoomOfItsSite) {
  using ipc::OperationOutcome;
  using ipc::OperationReason;
  struct Case {
    std::uint16_t default_percent;
    std::uint8_t zoom_answer;
    OperationOutcome outcome;
    OperationReason reason;
  };
  const Case cases[] = {
      {100, kEngineQueued, OperationOutcome::Deferred, OperationReason::NativeWorkPending},
      {125, kEngineQueued, OperationOutcome::Deferred, OperationReason::NativeWorkPending},
      {125, kEngineNotAdmitted, OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected},
      {125, kEngineUnsupported, OperationOutcome::Rejected, OperationReason::UnsupportedCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.default_percent << " " << int{c.zoom_answer});
    Shell shell;
    shell.admit_views();
    shell.engine->answers["create_view"] = kEngineQueued;
    shell.engine->answers["zoom"] = c.zoom_answer;
    shell.state.settings.default_zoom = c.default_percent;
    shell.state.dispatch.bootstrapped = true;
    shell.add_tab(4, false);
    shell.tab(4).muted = true;
    shell.tab(4).zoom = 1.5;
    const auto revision = shell.state.session_save.revision;
    shell.send(operation_of(item_text_command_message(parked_kind::kNavigate, item_id(4), "https://t4.test/a"), "go"));
    ASSERT_EQ(shell.engine->created.size(), 1u);
    EXPECT_EQ(shell.engine->mutes, (std::vector<std::pair<ItemId, bool>>{{item_id(4), true}}));
    EXPECT_DOUBLE_EQ(shell.tab(4).zoom, 1.0);
    // The dropped zoom and the finished operation.
    EXPECT_EQ(shell.state.session_save.revision - revision, 2u);
    if (c.default_percent == 100) {
      EXPECT_TRUE(shell.engine->zoom_requests.empty());
    } else {
      ASSERT_EQ(shell.engine->zoom_requests.size(), 1u);
      EXPECT_EQ(shell.engine->zoom_requests[0].item, item_id(4));
      EXPECT_DOUBLE_EQ(shell.engine->zoom_requests[0].factor, 1.25);
    }
    ASSERT_EQ(shell.sink->operations.size(), 1u);
    EXPECT_EQ(shell.sink->operations[0].outcome, c.outcome);
    EXPECT_EQ(shell.sink->operations[0].reason, c.reason);
  }

  // A tab that is not muted and shows 100 % gets its view and nothing else.
  Shell shell;
  shell.admit_views();
  shell.engine->answers["create_view"] = kEngineQueued;
  shell.add_tab(4, false);
  shell.send(item_text_command_message(parked_kind::kNavigate, item_id(4), "https://t4.test/a"));
  EXPECT_EQ(shell.engine->created.size(), 1u);
  EXPECT_TRUE(shell.engine->mutes.empty());
  EXPECT_TRUE(shell.engine->zoom_requests.empty());
}

// The session's revision steps once per finished operation, and not at all before the shell was bootstrapped.
TEST(BrowserShell, EachFinishedOperationOfABootstrappedShellStepsTheSessionRevisionOnce) {
  const auto messages = [] {
    std::vector<std::pair<const char*, ShellMessage>> list;
    list.emplace_back("new tab", ShellMessage(parked_kind::kNewTab));
    list.emplace_back("activate", item_command_message(parked_kind::kActivate, item_id(2)));
    list.emplace_back("close", item_command_message(parked_kind::kClose, item_id(3)));
    list.emplace_back("navigate", item_text_command_message(parked_kind::kNavigate, item_id(1), "https://n.test/"));
    return list;
  };
  for (const bool bootstrapped : {false, true}) {
    for (auto& [name, message] : messages()) {
      SCOPED_TRACE(testing::Message() << name << (bootstrapped ? " bootstrapped" : ""));
      Shell shell;
      shell.state.dispatch.bootstrapped = bootstrapped;
      const auto revision = shell.state.session_save.revision;
      shell.send(std::move(message));
      EXPECT_EQ(shell.state.session_save.revision - revision, bootstrapped ? 1u : 0u);
    }
  }
}

// A new tab's view of a profile that runs extensions: its surface is published again before the view starts, so that
// the profile's toolbar actions are asked for the tab now in front; a batch without views publishes nothing, unless
// another tab, whose view is there already, was brought to the front.
TEST(BrowserShell, ViewsStartAfterTheirProfilesExtensionSurfaceWasPublishedAgain) {
  Shell shell;
  shell.admit_views();
  shell.engine->answers["create_view"] = kEngineQueued;
  shell.engine->answers["publish_extension_surface"] = kEngineQueued;
  ASSERT_TRUE(core::extensions::add_active_extension_profile(shell.state.extension_runtimes.running, kProfileA));
  BrowserShellModel model(std::make_unique<test_support::ClosedOpener>());
  static_cast<void>(model.commit_shell_changes(shell.state, {}));
  EXPECT_TRUE(shell.engine->publications.empty());

  shell.add_tab(4, false);
  const auto request = core::items_open_view(shell.state.tables.items, item_id(4));
  ASSERT_TRUE(request);
  static_cast<void>(model.commit_shell_changes(shell.state, {*request}));
  ASSERT_EQ(shell.engine->publications.size(), 1u);
  EXPECT_EQ(shell.engine->publications[0].surface.fields.profile, kProfileA);
  EXPECT_EQ(shell.engine->created.size(), 1u);

  const auto front_tab = [&](std::size_t publication) {
    const auto& surface = shell.engine->publications.at(publication).surface;
    return surface.windows.empty() ? std::nullopt : surface.windows.front().active_tab;
  };
  const std::optional<ItemId> first = front_tab(0);
  const ItemId other = first == item_id(2) ? item_id(3) : item_id(2);
  shell.window().active_item = other;
  static_cast<void>(model.commit_shell_changes(shell.state, {}));
  ASSERT_EQ(shell.engine->publications.size(), 2u);
  EXPECT_EQ(front_tab(1), other);
  EXPECT_EQ(shell.engine->created.size(), 1u);
  // Nothing moved: nothing is published again.
  static_cast<void>(model.commit_shell_changes(shell.state, {}));
  EXPECT_EQ(shell.engine->publications.size(), 2u);
}

// A window that comes to browse as another profile drops the buttons of the one it left: it is told the new
// profile's actions (none here) once, and the old profile's again when it comes back.
TEST(BrowserShell, AWindowThatSwitchesProfileIsToldTheNewProfilesToolbarActions) {
  Shell shell;
  ASSERT_TRUE(core::profiles_insert(shell.state.tables.profiles, core::ProfileRecord{kProfileB, "B"}));
  ipc::ExtensionActionView marker;
  marker.label = "Marker";
  shell.state.projections.toolbar_action_records[kProfileA].push_back(
      ToolbarActionRecord{1, shell.window().active_item, {marker}});
  BrowserShellModel model(std::make_unique<test_support::ClosedOpener>());
  const auto& shown = shell.sink->actions_shown;
  const auto told = [&](std::size_t n) { return std::pair(shown.at(n).profile_id, shown.at(n).actions.size()); };

  static_cast<void>(model.commit_shell_changes(shell.state, {}));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(told(0), std::pair(kProfileA.to_string(), std::size_t{1}));
  static_cast<void>(model.commit_shell_changes(shell.state, {}));
  EXPECT_EQ(shown.size(), 1u);

  shell.window().profile = kProfileB;
  static_cast<void>(model.commit_shell_changes(shell.state, {}));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(told(1), std::pair(kProfileB.to_string(), std::size_t{0}));

  shell.window().profile = kProfileA;
  static_cast<void>(model.commit_shell_changes(shell.state, {}));
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(told(2), std::pair(kProfileA.to_string(), std::size_t{1}));
}

// The engine's word that the page in front stopped answering becomes its tab's question, which the chrome is told,
// and goes when the page answers again.
TEST(BrowserShell, APageInFrontThatStoppedRespondingIsAskedAboutUntilItAnswersAgain) {
  Shell shell;
  shell.state.session_save.tracking = true;  // the shell was bootstrapped
  const auto responsive = [&](bool answering) {
    ViewReport report;
    report.view = item_id(1);
    report.flags[0] = answering ? 1 : 0;
    shell.send(engine_event_message(EngineEvent::of<EngineEventKind::ResponsivenessChanged>(std::move(report))));
  };
  const auto told = [&] {
    const auto last = std::find_if(shell.sink->tabs.rbegin(), shell.sink->tabs.rend(),
                                   [](const TabView& view) { return view.id == item_id(1).to_string(); });
    return last != shell.sink->tabs.rend() && last->page_request &&
           std::holds_alternative<ipc::page_request_view::Unresponsive>(*last->page_request);
  };
  responsive(false);
  ASSERT_TRUE(shell.tab(1).page_request);
  EXPECT_TRUE(std::holds_alternative<core::UnresponsiveRequest>(*shell.tab(1).page_request));
  EXPECT_TRUE(told());
  responsive(true);
  EXPECT_FALSE(shell.tab(1).page_request);
  EXPECT_FALSE(told());
}

// An http address of a public host opens its tab's new view at the https form. The engine tells the failure of that
// page after the page that tells of it committed: the tab goes on to the http address without showing the failure,
// and later views of that host open at http, the failed https page never a visit. A host whose https page loaded
// is upgraded again, and that page is the visit.
TEST(BrowserShell, AnHttpAddressOpensOverHttpsAndFallsBackWhenThatPageFails) {
  Shell shell;
  shell.state.session_save.tracking = true;  // the shell was bootstrapped
  shell.admit_views();
  const auto report_of = [](std::uint64_t item) {
    ViewReport report;
    report.view = item_id(item);
    return report;
  };
  const auto committed = [&](std::uint64_t item, std::string address) {
    ViewReport report = report_of(item);
    report.text = std::move(address);
    shell.send(engine_event_message(EngineEvent::of<EngineEventKind::UrlCommitted>(std::move(report))));
  };
  const auto loaded = [&](std::uint64_t item) {
    shell.send(engine_event_message(EngineEvent::of<EngineEventKind::LoadingChanged>(report_of(item))));
  };
  const auto open = [&](std::uint64_t item, const std::string& address) {
    shell.add_tab(item, false);
    shell.send(item_text_command_message(parked_kind::kNavigate, item_id(item), address));
    EXPECT_EQ(shell.engine->created.back().first.item, item_id(item));
    return shell.engine->created.back().first.url.href();
  };

  EXPECT_EQ(open(4, "http://news.example/a"), "https://news.example/a");
  committed(4, "https://news.example/a");
  ViewReport failure = report_of(4);
  failure.flags = {1, 6, 1};  // the host was not found
  failure.address = "https://news.example/a";
  shell.send(engine_event_message(EngineEvent::of<EngineEventKind::NavigationFailed>(std::move(failure))));
  ASSERT_EQ(shell.engine->navigations.size(), 1u);
  EXPECT_EQ(shell.engine->navigations[0].item, item_id(4));
  EXPECT_EQ(shell.engine->navigations[0].url.href(), "http://news.example/a");
  EXPECT_FALSE(shell.tab(4).failure);
  loaded(4);
  committed(4, "http://news.example/a");
  EXPECT_EQ(shell.tab(4).url->href(), "http://news.example/a");
  EXPECT_EQ(shell.store->visits, std::vector<std::string>{"http://news.example/a"});
  EXPECT_EQ(open(5, "http://news.example/b"), "http://news.example/b");

  EXPECT_EQ(open(6, "http://shop.example/"), "https://shop.example/");
  committed(6, "https://shop.example/");
  EXPECT_EQ(shell.store->visits.size(), 1u);
  loaded(6);
  EXPECT_EQ(shell.store->visits, (std::vector<std::string>{"http://news.example/a", "https://shop.example/"}));
  ViewReport refused = report_of(6);
  refused.flags = {1, 1, 1};  // a later page of the tab whose certificate was refused
  refused.address = "https://bad.example/";
  shell.send(engine_event_message(EngineEvent::of<EngineEventKind::NavigationFailed>(std::move(refused))));
  EXPECT_EQ(shell.engine->navigations.size(), 1u);
  EXPECT_TRUE(shell.tab(6).failure);
  EXPECT_EQ(open(7, "http://shop.example/"), "https://shop.example/");
}

}  // namespace browser_shell_test
}  // namespace
}  // namespace nomvel::app
