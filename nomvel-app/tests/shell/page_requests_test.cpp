// Page requests against the real items table, a model stand-in, a recording engine and a manual clock.

#include "nomvel/app/shell/page_requests.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fake_engine.hpp"
#include "model_stand_in.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace page_requests_test {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using namespace std::chrono_literals;


// Records every answer the shell gives the engine about a page request.
struct RequestEngine : test_support::FakeEngine {
  // The credentials are kept as the optional they arrive in, so a test can tell a sign-in answered
  // with a user and password from one cancelled with none. Returning 0 goes with the
  // answers::kApplied that the sign-in test expects.
  std::uint8_t answer_http_auth_request(
      ItemId item, std::uint32_t id, const std::optional<std::pair<std::string, std::string>>& credentials) override {
    sign_ins.emplace_back(item, id, credentials);
    return 0;
  }
  // Answers are appended in call order with the request's own id, so tests can check how often the
  // engine was answered as well as what it was told. A test that compares the whole list has to
  // clear it between its steps.
  std::uint8_t answer_download_request(ItemId item, std::uint32_t id, bool allowed) override {
    downloads.emplace_back(item, id, allowed);
    return 0;
  }
  // These two go through the inherited answer() instead of a list of their own. Tests find them in
  // engine->calls as a pair of name and item, so the strings here must stay equal to the ones the
  // tests compare.
  std::uint8_t end_password_offer(ItemId item) override { return answer("end_password_offer", item); }
  std::uint8_t end_unresponsive_page(ItemId item) override { return answer("end_unresponsive_page", item); }
  std::vector<std::tuple<ItemId, std::uint32_t, std::optional<std::pair<std::string, std::string>>>> sign_ins;
  std::vector<std::tuple<ItemId, std::uint32_t, bool>> downloads;
};

// Takes any link and reports success. It does no checking of its own, so when a link is absent
// from `opened`, the code in front of the opener held it back.
struct RecordingOpener : ExternalLinkOpener {
  bool open(std::string_view link) override {
    opened.emplace_back(link);
    return true;
  }
  std::vector<std::string> opened;
};

// An in-memory store whose writes can be made to report failure. `accept` changes only the result:
// the entry is written even when false is returned, so after a refused attempt a test should look
// at the last entry or the request's state and not at the number of entries.
struct Decisions : PageDecisionStore {
  bool remember_popup_site(core::ids::ProfileId, std::string_view site) override {
    popup_sites.emplace_back(site);
    return accept;
  }
  // One scheme is kept per origin, so remembering a second scheme for the same origin replaces the
  // first.
  bool remember_external_app(core::ids::ProfileId, std::string_view origin, std::string_view scheme) override {
    external[std::string(origin)] = std::string(scheme);
    return accept;
  }
  bool external_app_remembered(core::ids::ProfileId, std::string_view origin, std::string_view scheme) override {
    const auto found = external.find(std::string(origin));
    return found != external.end() && found->second == scheme;
  }
  // None means that nothing was decided for the site, which is different from a stored false, a
  // decision to block.
  std::optional<bool> download_decision(core::ids::ProfileId, std::string_view site) override {
    const auto found = downloads.find(std::string(site));
    if (found == downloads.end()) return std::nullopt;
    return found->second;
  }
  bool set_site_download_decision(core::ids::ProfileId, std::string_view site, bool allow) override {
    downloads[std::string(site)] = allow;
    return accept;
  }
  bool accept = true;
  std::vector<std::string> popup_sites;
  std::map<std::string, std::string> external;
  std::map<std::string, bool> downloads;
};

// Stands in for the parts of the shell around a page request: the store, the opener, the Work pane
// test and the opening of tabs. Browsing content always counts as shown, so a request that does
// not appear in these tests was held back for another reason.
struct Hooks : PageRequestHooks {
  PageDecisionStore& decisions(ShellState&) override { return stored; }
  ExternalLinkOpener& opener() override { return links; }
  void project_tab_view(ShellState&, ItemId item) override { projected.push_back(item); }
  // An empty work_pane equals no item, so no tab counts as the Work pane's until a test sets one.
  bool is_work_pane_tab(const ShellState&, ItemId item) override { return work_pane == item; }
  bool shows_browsing_content(const ShellState&) override { return true; }
  // Only the address is recorded and no tab is created, so allowing a popup leaves the items table
  // as it was.
  OperationAnswer open_url_in_new_tab(ShellState&, const url::Url& url) override {
    opened_tabs.emplace_back(url.href());
    return answers::kApplied;
  }
  Decisions stored;
  RecordingOpener links;
  std::vector<ItemId> projected;
  std::optional<ItemId> work_pane;
  std::vector<std::string> opened_tabs;
};

struct PageRequests : ::testing::Test {
  PageRequests() {
    fixture.add_tab(1);
    fixture.add_tab(2);
    EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(1), *url::parse("https://site.test/page")));
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{test_support::kProfileA, "A"}));
    fixture.add_window(1, test_support::kProfileA, 1);
    fixture.shell.focused_window = 1;
    // The tables are filled in the fixture first and then moved into the state. From here on tests
    // must read and change state.tables, since fixture.shell has been moved from.
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    // A plain pointer into the state's own table, not a copy, so the engine double sees the items
    // as the tests change them.
    engine->items = &state.tables.items;
    // The shared state is built on the manual clock, so time passes for the shell only when a test
    // calls clock.advance().
    state.actor_core = std::make_shared<ShellSharedState>(clock);
  }
  // Looks the tab up again on each call, so a check made after a request or an answer sees the
  // current table. std::get throws if the item is not a tab.
  const core::Tab& tab(std::uint64_t n = 1) {
    return std::get<core::Tab>(core::items_get(state.tables.items, item_id(n))->kind);
  }
  // False both when no request is open and when one of another kind is. Tests that mean "nothing
  // is open" therefore check page_request itself.
  template <class R>
  bool shows() {
    return tab().page_request && std::holds_alternative<R>(*tab().page_request);
  }
  // Without a serial the answer carries the current one, as if the person answered the request now
  // on screen. Passing an earlier serial plays an answer to a request that has since been
  // replaced.
  OperationAnswer answer(PageRequestAnswer how, std::optional<std::uint32_t> serial = std::nullopt) {
    return answer_page_request(state, model, hooks, item_id(1), serial.value_or(tab().page_request_serial), how);
  }
  void download(std::uint32_t id, bool allowed = false) {
    take_download_request(state, hooks, item_id(1),
                          core::DownloadRequest{id, "f.zip", "https://site.test", allowed, false});
  }

  // Declared ahead of the state and so destroyed after it, which keeps the clock alive as long as
  // the shared state that was built on it.
  platform::ManualClock clock;
  test_support::ShellTablesFixture fixture;
  std::shared_ptr<RequestEngine> engine = std::make_shared<RequestEngine>();
  test_support::ModelStandIn model;
  Hooks hooks;
  ShellState state;
};

// What a new download meets depends on the request already open: a password offer stays and the
// download is refused, while a popup question gives way to it.
TEST_F(PageRequests, ADownloadGivesWayOrIsRefusedByWhatIsShown) {
  take_password_offer(state, hooks, item_id(1), "https://site.test", 5);
  ASSERT_TRUE(shows<core::SavePasswordRequest>());
  download(7);
  EXPECT_TRUE(shows<core::SavePasswordRequest>());
  ASSERT_EQ(engine->downloads.size(), 1u);
  // The refused download still gets an answer under its own id, 7, so the engine is not left
  // waiting for one.
  EXPECT_EQ(engine->downloads[0], std::tuple(item_id(1), 7u, false));

  take_blocked_popup(state, hooks, item_id(1), "https://other.test/");
  EXPECT_TRUE(shows<core::PopupRequest>());
  // Replacing the popup question sends the engine no download answer. The list still has one entry
  // here and grows to two only when the next popup displaces download 8.
  download(8);
  EXPECT_TRUE(shows<core::DownloadRequest>());
  // Any request opened over a download first answers it "not allowed".
  take_blocked_popup(state, hooks, item_id(1), std::nullopt);
  EXPECT_TRUE(shows<core::PopupRequest>());
  ASSERT_EQ(engine->downloads.size(), 2u);
  EXPECT_EQ(engine->downloads[1], std::tuple(item_id(1), 8u, false));
}

// The engine's site download question reaches the view's tab; a withdrawal closes only its own number; a question
// without its description, or whose description names another number, is refused at once; the person's answer
// goes back with the question's number.
TEST_F(PageRequests, TheEnginesSiteDownloadQuestionIsShownUntilAnsweredOrWithdrawn) {
  // Builds one engine event. The report's number and the id inside the described request are set
  // separately, so a case can make them disagree or leave the description out.
  const auto event = [](engine::EngineEventKind kind, std::uint32_t number,
                        std::optional<core::DownloadRequest> asked) {
    engine::ViewReport report;
    report.view = item_id(1);
    report.number = number;
    if (asked) report.record = engine::EngineRecord::of(std::move(*asked));
    return *engine::EngineEvent::make(kind, std::move(report));
  };
  using Kind = engine::EngineEventKind;
  const core::DownloadRequest asked{4, "f.zip", "https://site.test", false, false};
  EXPECT_TRUE(take_download_question_event(state, hooks, event(Kind::DownloadRequested, 4, asked)));
  ASSERT_TRUE(shows<core::DownloadRequest>());
  EXPECT_EQ(std::get<core::DownloadRequest>(*tab().page_request), asked);
  // Number 3 is not the question on screen, which is 4, so this withdrawal must leave it open.
  // That matters when a late withdrawal arrives after a newer question was shown.
  EXPECT_TRUE(take_download_question_event(state, hooks, event(Kind::DownloadRequestEnded, 3, std::nullopt)));
  EXPECT_TRUE(shows<core::DownloadRequest>());
  // True means that the event was of a kind this function handles, not that a question was shown.
  // Number 5 comes without a description and number 6 with one that names 4, so both are refused.
  EXPECT_TRUE(take_download_question_event(state, hooks, event(Kind::DownloadRequested, 5, std::nullopt)));
  EXPECT_TRUE(take_download_question_event(state, hooks, event(Kind::DownloadRequested, 6, asked)));
  EXPECT_EQ(engine->downloads, (std::vector<std::tuple<ItemId, std::uint32_t, bool>>{{item_id(1), 5u, false},
                                                                                       {item_id(1), 6u, false}}));
  // The two refusals do not disturb question 4, which was on screen before them.
  EXPECT_TRUE(shows<core::DownloadRequest>());
  EXPECT_TRUE(take_download_question_event(state, hooks, event(Kind::DownloadRequestEnded, 4, std::nullopt)));
  EXPECT_FALSE(tab().page_request);
  // Answered by the person: the engine hears it for the question's number.
  engine->downloads.clear();
  // Number 4 was withdrawn above, yet the same number can be asked again: the earlier withdrawal
  // leaves nothing behind that blocks it.
  EXPECT_TRUE(take_download_question_event(state, hooks, event(Kind::DownloadRequested, 4, asked)));
  EXPECT_EQ(answer(PageRequestAnswer::Allow), answers::kApplied);
  EXPECT_EQ(engine->downloads, (std::vector<std::tuple<ItemId, std::uint32_t, bool>>{{item_id(1), 4u, true}}));
  EXPECT_FALSE(tab().page_request);
  // Other events are not its.
  EXPECT_FALSE(take_download_question_event(state, hooks, event(Kind::HttpAuthEnded, 4, std::nullopt)));
}

// Dismiss starts a quiet period. Reports at 29 seconds are ignored, and the one at 29 + 1 = 30
// seconds opens the request again, so the limit itself already counts as elapsed.
TEST_F(PageRequests, AnUnresponsivePageReturnsThirtySecondsAfterWait) {
  take_responsiveness(state, hooks, item_id(1), false);
  ASSERT_TRUE(shows<core::UnresponsiveRequest>());
  EXPECT_EQ(answer(PageRequestAnswer::Dismiss), answers::kApplied);
  EXPECT_FALSE(tab().page_request);
  clock.advance(29s);
  take_responsiveness(state, hooks, item_id(1), false);
  EXPECT_FALSE(tab().page_request);
  clock.advance(1s);
  // The request comes back on a new report from the engine. The test does not expect the passing
  // of time alone to open it.
  take_responsiveness(state, hooks, item_id(1), false);
  EXPECT_TRUE(shows<core::UnresponsiveRequest>());
  take_responsiveness(state, hooks, item_id(2), false);  // not the active tab
  EXPECT_FALSE(tab(2).page_request);
  // Allow ends the page, where Dismiss only waits. The engine call is the visible effect, made for
  // the item whose request was answered.
  EXPECT_EQ(answer(PageRequestAnswer::Allow), answers::kApplied);
  EXPECT_EQ(engine->calls.back(), std::pair(std::string("end_unresponsive_page"), item_id(1)));
}

// An answer takes effect only for the request it was given to, and a decision that should be
// remembered must be stored before the request may close.
TEST_F(PageRequests, AStaleSerialOrAnUnstoredDecisionLeavesTheRequest) {
  take_blocked_popup(state, hooks, item_id(1), "https://other.test/");
  const auto serial = tab().page_request_serial;
  // A second popup replaces the first and gets a new serial although the kind is the same. The old
  // serial must then fail, or the person would allow third.test after having read the question
  // about other.test.
  take_blocked_popup(state, hooks, item_id(1), "https://third.test/");
  EXPECT_EQ(answer(PageRequestAnswer::Allow, serial), answers::kInvalidInput);
  EXPECT_TRUE(shows<core::PopupRequest>());

  hooks.stored.accept = false;
  // The store reports failure, so the request stays open for another try and the popup is not
  // opened either: opened_tabs below holds a single entry, from the accepted answer.
  EXPECT_EQ(answer(PageRequestAnswer::AlwaysAllow), answers::kStoreRefused);
  EXPECT_TRUE(shows<core::PopupRequest>());
  hooks.stored.accept = true;
  EXPECT_EQ(answer(PageRequestAnswer::AlwaysAllow), answers::kApplied);
  EXPECT_EQ(hooks.stored.popup_sites.back(), "https://site.test");
  EXPECT_EQ(hooks.opened_tabs, std::vector<std::string>{"https://third.test/"});
  // The request closed with the answer before, so even the current serial finds nothing to act on
  // and the result is kUnchanged, not an error.
  EXPECT_EQ(answer(PageRequestAnswer::Allow), answers::kUnchanged);

  // A page without a site origin has no site to remember.
  ASSERT_TRUE(core::items_set_url(state.tables.items, item_id(1), *url::parse("about:blank")));
  take_blocked_popup(state, hooks, item_id(1), "https://other.test/");
  // The store double accepts writes again at this point, so the refusal comes from the page having
  // no site and not from the store.
  EXPECT_EQ(answer(PageRequestAnswer::AlwaysAllow), answers::kStoreRefused);
  EXPECT_TRUE(shows<core::PopupRequest>());
}

TEST_F(PageRequests, CredentialsForAStaleSignInAreWiped) {
  take_http_auth_request(state, hooks, item_id(1), core::HttpAuthRequest{3, "site.test", false, false, false});
  // The open sign-in has id 3 and this answer names 4. Nothing may reach the engine, and the
  // request stays open for the right answer.
  EXPECT_EQ(answer_http_auth(state, model, hooks, item_id(1), 4, HttpCredentials("user", "secret")), answers::kUnchanged);
  EXPECT_TRUE(shows<core::HttpAuthRequest>());
  EXPECT_TRUE(engine->sign_ins.empty());

  // What is not handed over is wiped over the whole buffer, beyond the text's length too.
  HttpCredentials wiped("user", "a long enough password to live on the heap");
  // Shortening the text changes its length but keeps the buffer, so the rest of the long password
  // still lies behind the new end. A wipe that cleared only size() characters would leave it
  // there.
  wiped.password.resize(4);
  const char* buffer = wiped.password.data();
  const auto capacity = wiped.password.capacity();
  wiped.wipe();
  // The same address before and after shows that the wipe wrote over the old buffer in place.
  // Moving to a fresh one would leave the characters in released memory.
  EXPECT_EQ(wiped.password.data(), buffer);
  EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));

  // With the matching id the credentials reach the engine unchanged and the request closes.
  EXPECT_EQ(answer_http_auth(state, model, hooks, item_id(1), 3, HttpCredentials("user", "secret")), answers::kApplied);
  ASSERT_EQ(engine->sign_ins.size(), 1u);
  EXPECT_EQ(std::get<2>(engine->sign_ins[0]), std::pair(std::string("user"), std::string("secret")));
  EXPECT_FALSE(tab().page_request);

  // No credentials cancels the sign-in: the engine is answered with none.
  take_http_auth_request(state, hooks, item_id(1), core::HttpAuthRequest{5, "site.test", false, false, false});
  EXPECT_EQ(answer_http_auth(state, model, hooks, item_id(1), 5, std::nullopt), answers::kApplied);
  ASSERT_EQ(engine->sign_ins.size(), 2u);
  EXPECT_EQ(std::get<1>(engine->sign_ins[1]), 5u);
  EXPECT_FALSE(std::get<2>(engine->sign_ins[1]));
  EXPECT_FALSE(tab().page_request);
}

// The offered site has to be written exactly as an https origin. A path is enough to reject it,
// and so is ":443", although that is the default port and names the same origin.
TEST_F(PageRequests, APasswordIsOfferedOnlyFromAnExactHttpsOrigin) {
  struct Case {
    const char* site;
    bool shown;
  };
  static constexpr Case kCases[] = {
      {"https://site.test", true},
      {"https://site.test/login", false},
      {"http://site.test", false},
      {"https://site.test:443", false},
  };
  for (const auto& c : kCases) {
    // Removes what the case before left open, so that shows() reports on this case alone.
    static_cast<void>(core::items_take_page_request(state.tables.items, item_id(1)));
    engine->calls.clear();
    take_password_offer(state, hooks, item_id(1), c.site, 9);
    EXPECT_EQ(shows<core::SavePasswordRequest>(), c.shown) << c.site;
    // An offer that is not shown must be reported back to the engine. Calls are therefore expected
    // exactly when `shown` is false, and an offer on screen makes none yet.
    EXPECT_EQ(engine->calls.empty(), c.shown) << c.site;
  }
  static_cast<void>(core::items_take_page_request(state.tables.items, item_id(1)));
  // The origin is one that was accepted above, so only the tab's place in the Work pane keeps the
  // offer away.
  hooks.work_pane = item_id(1);
  take_password_offer(state, hooks, item_id(1), "https://site.test", 9);
  EXPECT_FALSE(tab().page_request);
}

TEST_F(PageRequests, ACommitKeepsOnlyAPasswordOffer) {
  struct Case {
    const char* name;
    // A plain function pointer, which only lambdas without a capture convert to. That is why each
    // one receives the test object as a parameter.
    void (*open)(PageRequests&);
    bool kept;
  };
  static const Case kCases[] = {
      {"popup", [](PageRequests& t) { take_blocked_popup(t.state, t.hooks, item_id(1), std::nullopt); }, false},
      {"download", [](PageRequests& t) { t.download(1); }, false},
      {"password", [](PageRequests& t) { take_password_offer(t.state, t.hooks, item_id(1), "https://site.test", 2); },
       true},
  };
  for (const auto& c : kCases) {
    static_cast<void>(core::items_take_page_request(state.tables.items, item_id(1)));
    c.open(*this);
    // Makes sure that the request really opened. Without this, a case that never opened one would
    // pass the check for its removal.
    ASSERT_TRUE(tab().page_request) << c.name;
    // The new address is on the same site, so a popup or download question goes even when the page
    // moves within its site. No shell function runs in between: setting the address in the items
    // table is what drops the request.
    ASSERT_TRUE(core::items_set_url(state.tables.items, item_id(1), *url::parse("https://site.test/next")));
    EXPECT_EQ(tab().page_request.has_value(), c.kept) << c.name;
  }
}

// Allow covers a single download and leaves the store empty, so download 2 is asked about again.
// AlwaysAllow is what writes the decision for the site.
TEST_F(PageRequests, OnlyAlwaysAllowRemembersADownloadSite) {
  download(1);
  EXPECT_EQ(answer(PageRequestAnswer::Allow), answers::kApplied);
  EXPECT_EQ(engine->downloads.back(), std::tuple(item_id(1), 1u, true));
  EXPECT_TRUE(hooks.stored.downloads.empty());
  download(2);  // asked again
  EXPECT_TRUE(shows<core::DownloadRequest>());
  EXPECT_EQ(answer(PageRequestAnswer::AlwaysAllow), answers::kApplied);
  EXPECT_EQ(hooks.stored.downloads.at("https://site.test"), true);

  // The site now has a stored block. A single Allow does not override it: the answer is
  // kStoreConflict and the engine hears "not allowed" for download 3.
  hooks.stored.downloads["https://site.test"] = false;
  download(3);
  EXPECT_EQ(answer(PageRequestAnswer::Allow), answers::kStoreConflict);
  EXPECT_EQ(engine->downloads.back(), std::tuple(item_id(1), 3u, false));
}

// The kind of link is checked when the request opens, when a remembered decision would skip the
// question, when the person answers, and in the opener function itself. Each step here reaches one
// of these checks without passing the others first.
TEST_F(PageRequests, LinksForOtherApplicationsAreCheckedOnEveryPath) {
  struct Case {
    const char* link;
    bool shown;
  };
  static constexpr Case kCases[] = {
      {"mailto:someone@site.test", true}, {"file:///etc/passwd", false}, {"https://site.test/", false},
      {"javascript:alert(1)", false},     {"data:text/plain,x", false},
  };
  for (const auto& c : kCases) {
    static_cast<void>(core::items_take_page_request(state.tables.items, item_id(1)));
    take_external_app_request(state, model, hooks, item_id(1), c.link, std::string("Mail"), false, std::nullopt);
    EXPECT_EQ(shows<core::ExternalAppRequest>(), c.shown) << c.link;
  }
  take_external_app_request(state, model, hooks, item_id(1), "mailto:someone@site.test", std::nullopt, true,
                            std::nullopt);
  EXPECT_EQ(answer(PageRequestAnswer::AlwaysAllow), answers::kApplied);
  EXPECT_EQ(hooks.links.opened, std::vector<std::string>{"mailto:someone@site.test"});
  // Remembered: the next link of that scheme from the site opens at once, a file link still never does.
  take_external_app_request(state, model, hooks, item_id(1), "mailto:other@site.test", std::string("Mail"), false,
                            std::nullopt);
  EXPECT_FALSE(tab().page_request);
  // Replaces the stored "mailto" with "file", as if file links had been remembered for the site.
  // The link must still be refused, so a remembered decision cannot stand in for the check.
  hooks.stored.external["https://site.test"] = "file";
  take_external_app_request(state, model, hooks, item_id(1), "file:///etc/passwd", std::string("Files"), false,
                            std::nullopt);
  EXPECT_EQ(hooks.links.opened, (std::vector<std::string>{"mailto:someone@site.test", "mailto:other@site.test"}));

  // A request that somehow holds a refused link is removed and answered as invalid input.
  ASSERT_TRUE(core::items_set_page_request(state.tables.items, item_id(1),
                                           core::ExternalAppRequest{*url::parse("file:///etc/passwd"), {}, {}}));
  EXPECT_EQ(answer(PageRequestAnswer::Allow), answers::kInvalidInput);
  EXPECT_FALSE(tab().page_request);
  EXPECT_EQ(hooks.links.opened.size(), 2u);
  RecordingOpener opener;
  // The result is 1 for a refused link, and the opener is not called at all.
  EXPECT_EQ(open_link_externally(opener, *url::parse("file:///tmp/x")), 1);
  EXPECT_TRUE(opener.opened.empty());
}

// The engine's offer of a link (event 49) opens the request with what the engine told: the application's name, the
// origin that asked (else the tab's own), and an unnamed application only when the person asked.
TEST_F(PageRequests, TheEnginesOfferOfALinkOpensItsRequestWithTheOriginThatAsked) {
  using engine::EngineEventKind;
  // One offer from the engine and the request it should lead to; an empty `shown` means that no
  // request may open.
  struct Case {
    const char* name;
    std::optional<std::string> application;
    bool person_asked;
    std::optional<engine::NavigationInitiator> initiator;
    std::optional<core::ExternalAppRequest> shown;
  };
  const url::Url link = *url::parse("mailto:someone@site.test");
  const Case cases[] = {
      {"an origin the engine names", "Mail", false, engine::NavigationInitiator{engine::kInitiatorOrigin, "https://a.test"},
       core::ExternalAppRequest{link, "Mail", "https://a.test"}},
      {"no origin named", "Mail", false, engine::NavigationInitiator{0, ""},
       core::ExternalAppRequest{link, "Mail", "https://site.test"}},
      {"no record at all", "Mail", false, std::nullopt, core::ExternalAppRequest{link, "Mail", "https://site.test"}},
      {"no application, the person asked", std::nullopt, true, std::nullopt,
       core::ExternalAppRequest{link, std::nullopt, "https://site.test"}},
      {"no application, unprompted", std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static_cast<void>(core::items_take_page_request(state.tables.items, item_id(1)));
    engine::ViewReport report;
    report.view = item_id(1);
    // In this event the text carries the link and the address carries the application's name, so a
    // missing address means an unnamed application and not a missing link.
    report.text = link.href();
    report.address = c.application;
    report.flags[0] = c.person_asked ? 1 : 0;
    if (c.initiator) report.record = engine::EngineRecord::of(*c.initiator);
    // The event counts as handled even in the case that shows nothing, so the caller need not
    // offer it to another handler.
    EXPECT_TRUE(take_external_app_event(state, model, hooks,
                                        engine::EngineEvent::of<EngineEventKind::ExternalAppRequested>(report)));
    if (!c.shown) {
      EXPECT_FALSE(tab().page_request);
      continue;
    }
    ASSERT_TRUE(shows<core::ExternalAppRequest>());
    EXPECT_EQ(std::get<core::ExternalAppRequest>(*tab().page_request), *c.shown);
  }
  engine::ViewReport other;
  other.view = item_id(1);
  EXPECT_FALSE(take_external_app_event(state, model, hooks,
                                       engine::EngineEvent::of<EngineEventKind::FocusSiteShut>(other)));
}

// The engine's report of a window it blocked (event 48) shows the question on the view's tab, naming the window's
// address only where it can be opened.
TEST_F(PageRequests, TheEnginesBlockedWindowShowsItsQuestionWithTheAddressOnlyWhenItCanBeOpened) {
  using engine::EngineEventKind;
  // `address` is what the engine reports and `target` what the request should keep. An empty
  // target still goes with a shown question, only one without an address to open.
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"a public address", "https://other.test/page", "https://other.test/page"},
      {"a blank window", "about:blank", std::nullopt},
      {"no address", std::nullopt, std::nullopt},
      {"no address at all", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static_cast<void>(core::items_take_page_request(state.tables.items, item_id(1)));
    engine::ViewReport report;
    report.view = item_id(1);
    report.address = c.address;
    EXPECT_TRUE(take_blocked_popup_event(state, hooks, engine::EngineEvent::of<EngineEventKind::PopupBlocked>(report)));
    ASSERT_TRUE(shows<core::PopupRequest>());
    const auto& target = std::get<core::PopupRequest>(*tab().page_request).target;
    // Both sides are compared as optional text, so a missing target matches only a case that
    // expects none.
    EXPECT_EQ(target ? std::optional(std::string(target->href())) : std::nullopt, c.target);
  }
  engine::ViewReport other;
  other.view = item_id(1);
  // An event of another kind is left to other handlers, and false says so.
  EXPECT_FALSE(take_blocked_popup_event(state, hooks, engine::EngineEvent::of<EngineEventKind::FocusSiteShut>(other)));
}

}  // namespace page_requests_test
}  // namespace nomvel::app
