#include "nomvel/desktop/page_assist_desktop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/page_assist_port.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/page_style_store.hpp"
#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/page_reading.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/page_assist/readout/page_readout.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "program_futures.hpp"

namespace page_assist_desktop_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::InvokeAnswer;
using platform::host::json_body;
using namespace std::chrono_literals;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;

// The identifiers are full-length ULID texts of 26 characters, because most operations decode them
// before use. The tests make malformed ones by dropping the first character or adding one at the
// end, so a change of length here would alter what those cases prove.
const std::string kProfile = "01J000000000000000000000P1";
const std::string kSpace = "01J000000000000000000000S1";
const std::string kOtherSpace = "01J000000000000000000000S2";
const std::string kTab = "01J000000000000000000000T1";
const std::string kOtherTab = "01J000000000000000000000T2";

// An empty url stands for a tab that has no address yet, which the mirrors hold but address
// lookups leave out. Every tab gets the same title, so a test that cares about titles has to set
// its own.
ipc::TabView tab_view(std::string id, std::optional<std::string> url, bool loading = false) {
  ipc::TabView view;
  view.id = std::move(id);
  view.url = std::move(url);
  view.title = "Title";
  view.loading = loading;
  return view;
}

// Builds one window's projection as the mirrors receive it: the tabs belong to kProfile and are
// listed under the given Space. The list is the complete one for that Space, so sending a shorter
// list later is how the tests make a tab disappear.
ipc::ItemsState items_of(std::string space, std::vector<ipc::TabView> tabs) {
  ipc::ItemsState items;
  items.profile = ipc::ProfileView{kProfile, "Personal", {}};
  items.active_space_id = std::move(space);
  items.tabs = std::move(tabs);
  return items;
}

// Follows one tab through its whole life in the mirror. Entering with a.test counts as change 1,
// the same address again leaves the count at 1, and b.test makes it 2. A returned change therefore
// means a new address, while a new title or loading flag is stored without being reported.
TEST(PageAssistTabMirror, ATabEntersWithItsProfileAndCountsOnlyAddressChanges) {
  PageAssistTabMirror mirror;
  // Without a profile a tab the mirror does not hold stays out.
  EXPECT_EQ(mirror.upsert(tab_view(kTab, "https://a.test/"), nullptr, nullptr), std::nullopt);
  EXPECT_EQ(mirror.size(), 0U);
  EXPECT_EQ(mirror.upsert(tab_view(kTab, "https://a.test/"), &kProfile, &kSpace),
            (MirroredTabChange{kTab, "https://a.test/"}));
  // The same address again is no change; the title and loading flag still follow.
  auto same = tab_view(kTab, "https://a.test/", true);
  same.title = "New";
  // With null profile and Space pointers a tab that is already held keeps the owner it entered
  // with. The expected record still names kProfile and kSpace, beside the new title and the raised
  // loading flag.
  EXPECT_EQ(mirror.upsert(same, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(mirror.find(kTab), (MirroredTab{kProfile, kSpace, true, "https://a.test/", "New", 1}));
  EXPECT_EQ(mirror.upsert(tab_view(kTab, "https://b.test/"), nullptr, nullptr),
            (MirroredTabChange{kTab, "https://b.test/"}));
  EXPECT_EQ(mirror.find(kTab)->changes, 2U);

  // The list names only kOtherTab, so kTab is the one to go, but only when its own Space is the
  // one asked about. The first call names kOtherSpace and must drop nothing, or a projection of
  // one Space would empty another.
  const std::vector<std::string> listed{kOtherTab};
  EXPECT_EQ(mirror.drop_unlisted(kProfile, kOtherSpace, listed), std::vector<std::string>{});
  EXPECT_EQ(mirror.drop_unlisted(kProfile, kSpace, listed), std::vector<std::string>{kTab});
  EXPECT_EQ(mirror.find(kTab), std::nullopt);
}

// The mirror is bounded by clearing it, not by evicting one entry. At the limit, an update of the
// held tab0 keeps the size, while the unknown one-more empties the mirror first and then enters
// alone, which leaves a size of 1.
TEST(PageAssistTabMirror, AFullMirrorIsEmptiedOnlyForATabItDoesNotHold) {
  PageAssistTabMirror mirror;
  for (std::size_t i = 0; i < kMirroredTabLimit; ++i) {
    static_cast<void>(mirror.upsert(tab_view("tab" + std::to_string(i), std::nullopt), &kProfile, nullptr));
  }
  EXPECT_EQ(mirror.size(), kMirroredTabLimit);
  static_cast<void>(mirror.upsert(tab_view("tab0", "https://a.test/"), &kProfile, nullptr));
  EXPECT_EQ(mirror.size(), kMirroredTabLimit);
  static_cast<void>(mirror.upsert(tab_view("one-more", std::nullopt), &kProfile, nullptr));
  EXPECT_EQ(mirror.size(), 1U);
}

// A lookup needs three things to succeed: the tab is held, its profile is the one asking, and it
// has an address. Summaries are looser, since a tab without an address is still listed with an
// empty one.
TEST(PageAssistTabMirror, ATabIsResolvedOnlyForItsOwnProfileAndWithAnAddress) {
  const std::string other_profile = "01J0000000000000000000PR99";
  PageAssistTabMirror mirror;
  // Nothing projected yet: nothing, and the mirror is still empty.
  EXPECT_EQ(mirror.item_address_for_profile(kProfile, kTab), std::nullopt);
  EXPECT_EQ(mirror.size(), 0U);
  static_cast<void>(mirror.upsert(tab_view(kTab, "https://a.test/"), &kProfile, &kSpace));
  static_cast<void>(mirror.upsert(tab_view(kOtherTab, std::nullopt), &kProfile, &kSpace));
  // The profile and item members are references, so they bind to the named strings above and to
  // the one text built in place for the last case. Brace initialisation keeps that temporary alive
  // as long as the array; copying the cases elsewhere would not.
  const struct {
    const char* name;
    const std::string& profile;
    const std::string& item;
    std::optional<MirroredTabAddress> address;
  } cases[] = {
      {"its own profile's tab", kProfile, kTab, MirroredTabAddress{kTab, "https://a.test/"}},
      {"another profile, the same identifier", other_profile, kTab, std::nullopt},
      {"a tab without an address", kProfile, kOtherTab, std::nullopt},
      {"a tab not held", kProfile, "01J000000000000000000000T3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mirror.item_address_for_profile(c.profile, c.item), c.address);
  }
  // The request mixes a tab without an address, an unknown tab and a normal one, in that order.
  // The answer keeps the order asked for and simply skips the unknown tab, so three identifiers
  // give two summaries.
  const std::vector<std::string> items{kOtherTab, "01J000000000000000000000T3", kTab};
  EXPECT_EQ(mirror.item_summaries_for_profile(kProfile, items),
            (std::vector<MirroredTabSummary>{{kOtherTab, "Title", std::nullopt}, {kTab, "Title", "https://a.test/"}}));
  EXPECT_TRUE(mirror.item_summaries_for_profile(other_profile, items).empty());
}

// Space entries follow the same clear-when-full rule as tabs. Setting space0 again at the limit
// only moves it to window 2, while the unknown one-more clears the mirror, after which space0 has
// no profile any more.
TEST(PageAssistSpaceMirror, AFullMirrorIsEmptiedOnlyForASpaceItDoesNotHold) {
  PageAssistSpaceMirror spaces;
  for (std::size_t i = 0; i < kMirroredSpaceLimit; ++i) spaces.set("space" + std::to_string(i), kProfile, false, 1);
  // The 256th entered without a clear; a Space already held is only updated.
  EXPECT_EQ(spaces.size(), kMirroredSpaceLimit);
  spaces.set("space0", kProfile, false, 2, {kTab});
  EXPECT_EQ(spaces.size(), kMirroredSpaceLimit);
  EXPECT_EQ(spaces.window_of("space0"), 2U);
  spaces.set("one-more", kProfile, false, 1);
  EXPECT_EQ(spaces.size(), 1U);
  EXPECT_EQ(spaces.profile_of("space0"), std::nullopt);
}

// The items projections reach both mirrors through the host; a Space's tabs are answered only to its own profile.
TEST(PageAssistSpaceMirror, ASpacesTabsAreItsProjectionsInOrderForItsProfileOnly) {
  const std::string other_profile = "01J0000000000000000000PR99";
  const std::string third_tab = "01J000000000000000000000T3";
  // The host is built without an engine and without sensitive sites. Mirroring and the lookups
  // over it need neither, so these tests run entirely on the calling thread with nothing to drain.
  auto assist = std::make_shared<PageAssistDesktop>(nullptr, std::span<const std::string_view>{});
  assist->mirror_items_update(
      1, items_of(kSpace, {tab_view(kOtherTab, "https://b.test/"), tab_view(kTab, "https://a.test/"),
                           tab_view(third_tab, std::nullopt)}));
  // A projection without a usable profile changes neither mirror.
  auto no_profile = items_of(kOtherSpace, {tab_view("01J000000000000000000000T4", "https://c.test/")});
  // Two unusable profiles are tried on the same projection: first an identifier of 25 characters,
  // then no profile at all. Both must leave the three tabs of the first projection as the only
  // ones held and kOtherSpace unknown.
  no_profile.profile->id = kProfile.substr(1);
  assist->mirror_items_update(1, no_profile);
  no_profile.profile.reset();
  assist->mirror_items_update(1, no_profile);
  EXPECT_EQ(assist->mirror().size(), 3U);
  EXPECT_EQ(assist->spaces().profile_of(kOtherSpace), std::nullopt);

  // Collects addresses, despite the name of the vector, with a dash for a tab that has none. One
  // comparison of the list thus checks which tabs are answered, their order, and that a tab
  // without an address is not left out.
  const auto ids = [&](std::string_view profile, std::string_view space) {
    std::vector<std::string> titles;
    for (const MirroredTab& tab : page_assist_tabs_of_key(assist->spaces(), assist->mirror(), profile, space)) {
      titles.push_back(tab.address.value_or("-"));
    }
    return titles;
  };
  const struct {
    const char* name;
    const std::string& profile;
    const std::string& space;
    std::vector<std::string> addresses;
  } cases[] = {
      {"its own profile, in the projection's order", kProfile, kSpace, {"https://b.test/", "https://a.test/", "-"}},
      {"a Space of another owner", other_profile, kSpace, {}},
      {"a Space not mirrored", kProfile, kOtherSpace, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.profile, c.space), c.addresses);
  }
  // A later projection lists one tab fewer: the Space's list and the tab mirror both drop it.
  assist->mirror_items_update(1, items_of(kSpace, {tab_view(kTab, "https://a.test/")}));
  EXPECT_EQ(ids(kProfile, kSpace), std::vector<std::string>{"https://a.test/"});
  EXPECT_EQ(assist->mirror().find(kOtherTab), std::nullopt);
}

// What the host was told of the mirrors, in order: "forget T" and "changed T=address".
class RecordingMirrorListener final : public PageAssistMirrorListener {
 public:
  // Both callbacks write into the same list, so comparing it also proves their order: within one
  // update the forgotten tabs are told before the changed ones.
  void forget_tabs(std::span<const std::string> tabs) override {
    for (const std::string& tab : tabs) told.push_back("forget " + tab);
  }
  void tabs_changed(std::span<const MirroredTabChange> changes) override {
    for (const MirroredTabChange& change : changes)
      told.push_back("changed " + change.tab + "=" + change.address.value_or("-"));
  }
  std::vector<std::string> told;
};

// Only the first listener is accepted, and installing it replays nothing: the tab mirrored
// beforehand is not announced. From then on just the differences between the mirrors' old and new
// state are told.
TEST(PageAssistMirrorForwarding, TheHostIsToldWhatTheMirrorsForgotThenWhatChangedOnceItIsInstalled) {
  auto assist = std::make_shared<PageAssistDesktop>(nullptr, std::span<const std::string_view>{});
  // Before the host is installed the mirrors change and nothing is told.
  assist->mirror_items_update(1, items_of(kSpace, {tab_view(kTab, "https://a.test/")}));
  EXPECT_EQ(assist->mirror().size(), 1U);
  auto listener = std::make_shared<RecordingMirrorListener>();
  ASSERT_TRUE(assist->install_mirror_listener(listener));
  EXPECT_FALSE(assist->install_mirror_listener(std::make_shared<RecordingMirrorListener>()));

  auto no_profile = items_of(kOtherSpace, {tab_view("01J000000000000000000000T4", "https://c.test/")});
  no_profile.profile->id = kProfile + "0";
  // The steps depend on each other, as each starts from the mirrors the step before left behind.
  // Reordering them, or inserting one that changes an address, also changes the expectations that
  // follow and the final count of changes.
  const struct {
    const char* name;
    std::function<void()> update;
    std::vector<std::string> told;
  } steps[] = {
      {"the same address again",
       [&] { assist->mirror_items_update(1, items_of(kSpace, {tab_view(kTab, "https://a.test/")})); },
       {}},
      {"a new tab and a new address",
       [&] {
         assist->mirror_items_update(
             1, items_of(kSpace, {tab_view(kTab, "https://b.test/"), tab_view(kOtherTab, std::nullopt)}));
       },
       {"changed " + kTab + "=https://b.test/", "changed " + kOtherTab + "=-"}},
      {"a projection without a usable profile", [&] { assist->mirror_items_update(1, no_profile); }, {}},
      {"a tab the Space no longer lists, with another's change",
       [&] { assist->mirror_items_update(1, items_of(kSpace, {tab_view(kTab, "https://c.test/")})); },
       {"forget " + kOtherTab, "changed " + kTab + "=https://c.test/"}},
      {"one tab's new address",
       [&] { assist->mirror_tab_update(tab_view(kTab, "https://d.test/")); },
       {"changed " + kTab + "=https://d.test/"}},
      {"one tab's same address", [&] { assist->mirror_tab_update(tab_view(kTab, "https://d.test/")); }, {}},
      {"a tab the mirror does not hold",
       [&] { assist->mirror_tab_update(tab_view(kOtherTab, "https://e.test/")); },
       {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Cleared before the update and not after it, so a step that expects an empty list really
    // shows that this update told nothing.
    listener->told.clear();
    step.update();
    EXPECT_EQ(listener->told, step.told);
  }
  // The addresses were a, b, c and d, which makes four changes. The repeated addresses and the
  // projection without a usable profile did not add to the count.
  EXPECT_EQ(assist->mirror().find(kTab)->changes, 4U);
  EXPECT_EQ(assist->mirror().find(kOtherTab), std::nullopt);
}

// The program's listener is the host's own reactions: a tab the Space no longer lists forgets its picks, a tab whose
// page changed forgets them and clears their outlines on its page, and an unchanged tab keeps its own.
TEST(PageAssistMirrorForwarding, TheHostForgetsThePicksOfTabsThatWentOrChangedTheirPage) {
  const std::string kept_tab = "01J000000000000000000000T3";
  auto engine = std::make_shared<engine::UiThreadEngine>();
  for (const std::string& tab : {kTab, kOtherTab, kept_tab}) {
    engine->set_page(*app::page_assist::decode_tab_id_text(tab), 1);
  }
  auto assist = std::make_shared<PageAssistDesktop>(engine, std::span<const std::string_view>{});
  ASSERT_TRUE(assist->install_mirror_listener(page_assist_mirror_host(assist)));
  assist->mirror_items_update(
      1, items_of(kSpace, {tab_view(kTab, "https://a.test/"), tab_view(kOtherTab, "https://b.test/"),
                           tab_view(kept_tab, "https://c.test/")}));
  assist->keep_pick(kTab, 1);
  assist->keep_pick(kTab, 2);
  assist->keep_pick(kOtherTab, 3);
  assist->keep_pick(kept_tab, 4);
  engine->drain();
  // Marks where the queries of the second projection begin. Whatever was asked while the tabs
  // entered and the picks were kept lies before this index and is left out of the comparison.
  const std::size_t before = engine->queries().size();
  // The Space no longer lists the second tab, and the first one shows another page.
  assist->mirror_items_update(
      1, items_of(kSpace, {tab_view(kTab, "https://a.test/next"), tab_view(kept_tab, "https://c.test/")}));
  engine->drain();
  std::vector<std::string> cleared;
  const auto queries = engine->queries();
  for (std::size_t i = before; i < queries.size(); ++i) {
    EXPECT_EQ(queries[i].tab, *app::page_assist::decode_tab_id_text(kTab));
    cleared.push_back(queries[i].text);
  }
  // Only kTab is asked to remove outlines, once for each of its two picks, because it is still
  // listed and merely shows another page. The tab that left the Space has its picks forgotten
  // without a query, and the kept tab is not touched.
  EXPECT_EQ(cleared, (std::vector<std::string>{"Q1:pickclear:1", "Q1:pickclear:2"}));
  EXPECT_FALSE(assist->detach_pick(kTab, 1));
  EXPECT_FALSE(assist->detach_pick(kOtherTab, 3));
  EXPECT_TRUE(assist->detach_pick(kept_tab, 4));
  // The listener holds the host weakly: once the host is gone it does nothing.
  const auto listener = page_assist_mirror_host(assist);
  assist.reset();
  const std::string gone[] = {kTab};
  listener->forget_tabs(gone);
}

// A tab the mirrors forget leaves the page-assist host, with or without a listener: its picks and its marks go, the
// other tab's stay.
TEST(PageAssistMirrorForwarding, AForgottenTabLeavesThePageAssistHost) {
  auto assist = std::make_shared<PageAssistDesktop>(nullptr, std::span<const std::string_view>{});
  assist->mirror_items_update(
      1, items_of(kSpace, {tab_view(kTab, "https://a.test/"), tab_view(kOtherTab, "https://b.test/")}));
  auto& host = assist->assist_host();
  assist->keep_pick(kTab, 5);
  assist->keep_pick(kOtherTab, 3);
  // Both tabs carry a mark for the same conversation c1, so the conversation alone cannot tell
  // them apart later. What separates them is that the next projection no longer lists kOtherTab.
  host.set_tab_marks(kTab, page_assist::TabMark{"c1", 2, 0});
  host.set_tab_marks(kOtherTab, page_assist::TabMark{"c1", 2, 1});
  assist->mirror_items_update(1, items_of(kSpace, {tab_view(kTab, "https://a.test/")}));
  EXPECT_FALSE(host.holds_pick(kOtherTab, 3));
  EXPECT_TRUE(host.holds_pick(kTab, 5));
  // Clearing the conversation's marks answers with the tabs that still had one. Only kTab comes
  // back, which shows the forgotten tab's mark was already gone before this call.
  EXPECT_EQ(host.clear_conversation_marks("c1"), std::vector<std::string>{kTab});
}

// The browser operations over the installed services: the Space mirror answers only for the Space's own profile, and
// a tab is opened only through the shell's answer within 4 seconds.
TEST(PageAssistBrowser, TheInstalledOperationsAnswerFromTheMirrorsAndTheShell) {
  const std::string other_profile = "01J0000000000000000000PR99";
  auto assist = std::make_shared<PageAssistDesktop>(nullptr, std::span<const std::string_view>{});
  assist->mirror_items_update(1,
                              items_of(kSpace, {tab_view(kTab, "https://a.test/"), tab_view(kOtherTab, std::nullopt)}));
  // Nothing installed: no tab is sent anywhere, and the search address is DuckDuckGo's.
  EXPECT_FALSE(assist->navigate_tab(kTab, kProfile, "https://b.test/"));
  // Without a settings reader the engine choice counts as unset, which leads to the default search
  // address instead of a failure.
  EXPECT_EQ(assist->search_address("cats"), "https://duckduckgo.com/?q=cats");

  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<PageAssistOpenTab> opened;
  std::optional<base::ReplySender<PageAssistOpenAnswer>> open_reply;
  // The three services are, in order, the settings read, the send for navigating a tab and the
  // send for opening one. They can be installed once; the second attempt below is refused and the
  // first set stays in use, as the custom search address then shows.
  ASSERT_TRUE(assist->install_browser(
      PageAssistBrowserServices{[](std::string_view key) -> std::optional<std::string> {
                                  if (key == "search.engine") return "custom";
                                  if (key == "search.custom-url") return "https://s.example/?q={searchTerms}";
                                  return std::nullopt;
                                },
                                [&](std::string_view tab, std::string_view url) {
                                  sent.emplace_back(tab, url);
                                  return true;
                                },
                                [&](PageAssistOpenTab request, base::ReplySender<PageAssistOpenAnswer> reply) {
                                  opened.push_back(std::move(request));
                                  // The reply end is kept outside the callback so that each step
                                  // below can choose when and how to answer, or not to answer at
                                  // all. Storing the next request's reply end destroys the one
                                  // before it.
                                  open_reply.emplace(std::move(reply));
                                  return true;
                                }}));
  EXPECT_FALSE(assist->install_browser({}));
  EXPECT_EQ(assist->search_address("cats"), "https://s.example/?q=cats");
  EXPECT_TRUE(assist->navigate_tab(kTab, kProfile, "https://b.test/"));
  EXPECT_FALSE(assist->navigate_tab(kTab, other_profile, "https://b.test/"));
  EXPECT_FALSE(assist->navigate_tab(kTab, kProfile, "javascript:alert(1)"));
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{kTab, "https://b.test/"}}));

  EXPECT_EQ(assist->space_profile(kSpace), kProfile);
  EXPECT_EQ(assist->space_profile(kOtherSpace), std::nullopt);
  const auto tabs = assist->tabs_of_space(kProfile, kSpace);
  ASSERT_EQ(tabs.size(), 2U);
  EXPECT_EQ(tabs[0].address, "https://a.test/");
  EXPECT_EQ(tabs[1].address, std::nullopt);
  EXPECT_TRUE(assist->tabs_of_space(other_profile, kSpace).empty());

  ManualAsioClock::source = nullptr;
  platform::ManualClock clock;
  // The clock source is one static pointer shared by all manual timers, while this clock is a
  // local variable. It therefore has to be set before the first coroutine starts and cleared again
  // before the function returns.
  ManualAsioClock::source = &clock;
  asio::io_context io;
  std::optional<PageAssistOpenAnswer> answer;
  // Starts the coroutine and runs it as far as it gets without time passing. An answer present
  // directly after this call was given at once; otherwise the coroutine is waiting. The io_context
  // must be restarted each time, since running out of ready work leaves it stopped and a later
  // poll would do nothing.
  const auto open = [&](PageAssistOpenTab request) {
    answer.reset();
    asio::co_spawn(io, assist->open_tab<ManualTimer>(std::move(request)),
                   [&](std::exception_ptr, PageAssistOpenAnswer got) { answer = std::move(got); });
    io.restart();
    io.poll();
  };
  const auto advance = [&](std::chrono::milliseconds by) {
    clock.advance(by);
    io.restart();
    io.poll();
  };
  const PageAssistOpenTab request{kProfile, kSpace, "https://n.test/", true};
  open(request);
  EXPECT_EQ(opened, std::vector<PageAssistOpenTab>{request});
  EXPECT_FALSE(answer);
  ASSERT_TRUE(open_reply);
  // The shell's answer is the new tab's identifier as text. It is sent while the coroutine waits,
  // and the small step of the clock afterwards lets the waiting side pick it up.
  open_reply->send(std::string(kOtherTab));
  advance(10ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, PageAssistOpenAnswer(kOtherTab));
  // The shell's failure comes back as its text.
  open(request);
  open_reply->send(std::unexpected(std::string("No such window.")));
  advance(10ms);
  EXPECT_EQ(answer, PageAssistOpenAnswer(std::unexpected(std::string("No such window."))));
  // No answer within 4 seconds: the time-out's text, and the late answer finds no one waiting.
  open(request);
  // The wait is checked on both sides of its limit. At 10 ms before it there is still no answer,
  // and the next 10 ms land exactly on the limit, where the time-out text must be the answer.
  advance(kOpenTabLimit - 10ms);
  EXPECT_FALSE(answer);
  advance(10ms);
  EXPECT_EQ(answer, PageAssistOpenAnswer(std::unexpected(std::string(kOpenTabTimedOut))));
  // The coroutine has ended and taken its receiving end with it, so the send reports that nobody
  // received the value.
  EXPECT_FALSE(open_reply->send(std::string(kTab)));
  // A profile or Space text that does not decode is refused at once, with nothing sent.
  opened.clear();
  // No time is advanced between starting the request and comparing the answer, so the refusal must
  // come from checking the texts, not from the time-out. The list of opened tabs, emptied just
  // before, stays empty through all the refused requests.
  open({kProfile.substr(1), std::nullopt, "https://n.test/", false});
  EXPECT_EQ(answer, PageAssistOpenAnswer(std::unexpected(std::string(kOpenTabRefused))));
  open({kProfile, kSpace + "0", "https://n.test/", false});
  EXPECT_EQ(answer, PageAssistOpenAnswer(std::unexpected(std::string(kOpenTabRefused))));
  // The address is the assistant's: only a web page or the blank page is asked for.
  for (const std::string address : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,<b>x</b>"}) {
    SCOPED_TRACE(address);
    open({kProfile, std::nullopt, address, false});
    EXPECT_EQ(answer, PageAssistOpenAnswer(std::unexpected(std::string(kOpenTabRefused))));
  }
  EXPECT_TRUE(opened.empty());
  // The blank page is the one address accepted here that is not a web address. The preceding loop
  // proves that other schemes are refused before the shell is asked.
  open({kProfile, std::nullopt, "about:blank", false});
  EXPECT_EQ(opened, (std::vector<PageAssistOpenTab>{{kProfile, std::nullopt, "about:blank", false}}));
  open_reply->send(std::string(kTab));
  advance(10ms);
  EXPECT_EQ(answer, PageAssistOpenAnswer(kTab));
  // Leaves no pointer to the local clock behind, since a manual timer used by a later test would
  // otherwise read a destroyed object.
  ManualAsioClock::source = nullptr;
}

// The shell's open-address message carries the decoded request, the blank page admitted, and the reply the
// assistant waits on.
TEST(PageAssistBrowser, TheShellOpenSendCarriesTheDecodedRequestAndItsReply) {
  std::vector<app::ShellMessage> sent;
  const auto send = page_assist_shell_open([&](app::ShellMessage message) {
    sent.push_back(std::move(message));
    return true;
  });
  // The sent member defaults to false, so a case that leaves it out is one that must be refused.
  // For those the request may not produce a message at all.
  struct Case {
    const char* what;
    PageAssistOpenTab request;
    bool sent = false;
  };
  const Case cases[] = {
      {"in front, in a Space", {kProfile, kSpace, "https://n.test/", true}, true},
      {"behind, no Space named", {kProfile, std::nullopt, "about:blank", false}, true},
      {"a profile that does not decode", {kProfile + "0", std::nullopt, "https://n.test/", false}},
      {"a Space that does not decode", {kProfile, "S1", "https://n.test/", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    auto ends = base::make_reply<PageAssistOpenAnswer>();
    EXPECT_EQ(send(c.request, std::move(ends.sender)), c.sent);
    if (!c.sent) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].kind(), app::kOpenExternalUrlKind);
    const auto* request = sent[0].attached<app::ExternalUrlRequest>(app::kExternalUrlRequestAt);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(core::format_ulid(request->profile.value()), kProfile);
    // The identifier is turned back into text before comparing, and an absent Space stays absent
    // through the conversion. One expectation thus covers both the request that names a Space and
    // the one that does not.
    EXPECT_EQ(request->space.transform([](core::ids::SpaceId id) { return core::format_ulid(id.value()); }),
              c.request.space);
    EXPECT_EQ(request->address, c.request.address);
    EXPECT_EQ(request->activate, c.request.in_front);
    // The flag is set for every request, also for ordinary web addresses. Whether a blank page was
    // really asked for is seen from the address alone.
    EXPECT_TRUE(request->blank_allowed);
    EXPECT_EQ(request->anchor, std::nullopt);
    // Detaching moves the reply end out of the message, as the shell would do when it takes the
    // request over. What is sent through it must arrive at the receiver created at the top of the
    // loop, which proves that the message carries the caller's own reply and not a new one.
    auto reply = sent[0].detach<base::ReplySender<app::OpenAddressAnswer>>(app::kExternalUrlReplyAt);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->send(std::string(kTab)));
    const auto answer = ends.receiver.try_recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, PageAssistOpenAnswer(kTab));
  }
}

// The settings store as the feature switch reads it; a read that fails is kept apart from a missing value.
class SwitchSettings final : public app::AppStorePort {
 public:
  // Only the AI switch has an answer here; another key reads as unset. The failure flag is looked
  // at before the value, so a failing case does not depend on what the value holds.
  std::expected<std::optional<std::string>, app::ApplicationSettingReadFailure> read_application_setting_value(
      std::string_view key) override {
    if (key != "ai.enabled") return std::nullopt;
    if (fails) return std::unexpected(app::ApplicationSettingReadFailure{});
    return value;
  }
  std::optional<std::string> value;
  bool fails = false;
};

// The switch is on unless the stored text is exactly false, and it is off while there is no
// settings store. The memory passed along keeps the last value read, which is what decides when a
// read fails.
TEST(PageAssistAvailability, OffBeforeTheSettingsStoreThenTheAiSwitch) {
  app::FeatureSwitchMemory memory;
  EXPECT_FALSE(page_assist_ai_available(nullptr, memory));
  SwitchSettings settings;
  // The order of the cases matters, because all of them share one memory. A failed read answers
  // off directly after false and on directly after true, so moving either case away from its
  // predecessor changes the expected result.
  const struct {
    const char* name;
    std::optional<std::string> value;
    bool fails;
    bool available;
  } cases[] = {
      {"unset", std::nullopt, false, true},
      {"\"False\"", "False", false, true},
      {"\"0\"", "0", false, true},
      {"\"false\"", "false", false, false},
      {"a failed read after \"false\"", std::nullopt, true, false},
      {"\"true\"", "true", false, true},
      {"a failed read after \"true\"", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.value = c.value;
    settings.fails = c.fails;
    EXPECT_EQ(page_assist_ai_available(&settings, memory), c.available);
  }
}

// Unset, unknown or unusable settings all end at the default address, so a search always has
// somewhere to go. A custom template counts only while the engine is set to custom: with bing
// chosen the template is present in the case but ignored.
TEST(PageAssistBrowser, TheSearchAddressFollowsTheEngineSettingWithDuckDuckGoBehindIt) {
  const std::string duck = page_assist_search_address({}, "cats").value();
  EXPECT_EQ(duck, "https://duckduckgo.com/?q=cats");
  const struct {
    const char* name;
    std::optional<std::string> engine;
    std::optional<std::string> custom;
    std::string address;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt, duck},
      {"an engine the parser does not know", "yahoo", std::nullopt, duck},
      {"a built-in engine", "bing", "https://s.example/?q={searchTerms}", "https://www.bing.com/search?q=cats"},
      {"custom with its template", "custom", "https://s.example/?q={searchTerms}", "https://s.example/?q=cats"},
      {"custom without a template", "custom", std::nullopt, duck},
      {"custom with a template that makes no address", "custom", "/no/place", duck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers from the current case by reference, so it is built anew inside the loop and must not
    // outlive the iteration.
    const PageAssistSettingRead read = [&](std::string_view key) -> std::optional<std::string> {
      if (key == "search.engine") return c.engine;
      if (key == "search.custom-url") return c.custom;
      return std::nullopt;
    };
    EXPECT_EQ(page_assist_search_address(read, "cats"), c.address);
  }
}

// A tab is navigated only when its text decodes, the mirror holds it for the asking profile, and
// the text given leads to a web address or the blank page. Plain text is treated as the address
// field would treat it, so two words become a search.
TEST(PageAssistBrowser, ATabIsSentOnlyToAWebAddressAndOnlyForItsOwnProfile) {
  const std::string other_profile = "01J0000000000000000000PR99";
  auto assist = std::make_shared<PageAssistDesktop>(nullptr, std::span<const std::string_view>{});
  assist->mirror_items_update(1, items_of(kSpace, {tab_view(kTab, "https://a.test/")}));
  std::vector<std::pair<std::string, std::string>> sent;
  bool mailbox_takes = true;
  const PageAssistNavigateSend send = [&](std::string_view tab, std::string_view url) {
    // The attempt is recorded before the mailbox's answer is returned. A full mailbox can
    // therefore be told apart from a refused address: the first leaves a record, the second does
    // not.
    sent.emplace_back(tab, url);
    return mailbox_takes;
  };
  // Held in a named variable because the cases below store references to their tab and profile
  // texts.
  const std::string malformed_tab = kTab.substr(1);
  // What the shell is sent is the address field's URL for the text, when it is sent at all.
  const struct {
    const char* name;
    const std::string& tab;
    const std::string& profile;
    std::string address;
    bool sent;
  } cases[] = {
      {"a web address", kTab, kProfile, "https://b.test/x", true},
      {"a bare host", kTab, kProfile, "example.com", true},
      {"a search text becomes its search", kTab, kProfile, "two words", true},
      {"blank", kTab, kProfile, "about:blank", true},
      {"a file", kTab, kProfile, "file:///etc/passwd", false},
      {"a script", kTab, kProfile, "javascript:alert(1)", false},
      {"a data text", kTab, kProfile, "data:text/html,<b>x</b>", false},
      {"the program's own page", kTab, kProfile, "nomvel://settings", false},
      {"a tab of another profile", kTab, other_profile, "https://b.test/", false},
      {"a tab not mirrored", kOtherTab, kProfile, "https://b.test/", false},
      {"a malformed tab text", malformed_tab, kProfile, "https://b.test/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    EXPECT_EQ(assist->navigate_tab(c.tab, c.profile, c.address, send), c.sent);
    if (c.sent) {
      // The expected address comes from the same conversion the address field uses, so the
      // normalised form is compared and not the typed text. The separate check on its beginning
      // keeps the test from accepting whatever that conversion might return.
      const std::string url(core::navigation_url_from_text(c.address).value().href());
      EXPECT_TRUE(url.starts_with("http") || url == "about:blank") << url;
      EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{kTab, url}}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
  // The answer is the mailbox's.
  mailbox_takes = false;
  EXPECT_FALSE(assist->navigate_tab(kTab, kProfile, "https://b.test/", send));
  // The last case of the table cleared the list and sent nothing, so this single entry is the
  // attempt the mailbox just turned down.
  EXPECT_EQ(sent.size(), 1U);
}

// A listed site covers its own host and its subdomains, whatever the port or path. The name must
// be the end of the host, so bank.test.example does not match, and a file path or a text that is
// no address has no host to compare.
TEST(PageAssistHooks, SensitiveSitesAndTheAiSwitch) {
  constexpr std::string_view kHosts[] = {"bank.test"};
  struct Case {
    std::string_view url;
    bool sensitive;
  };
  const Case cases[] = {{"https://www.bank.test/login", true},
                        {"http://bank.test:8080/", true},
                        {"https://bank.test.example/", false},
                        {"file:///bank.test", false},
                        {"not an address", false}};
  for (const Case& c : cases) EXPECT_EQ(is_sensitive_page_url(c.url, kHosts), c.sensitive) << c.url;
  for (std::string_view value : {"False", "0", "", "true"}) EXPECT_FALSE(ai_setting_switches_off(value)) << value;
  EXPECT_TRUE(ai_setting_switches_off("false"));
}

// Page queries are permitted through an authorizer installed in the engine, which comes and goes
// with the AI switch. Each change is followed by a drain, so that whatever the host posted to the
// engine has run before the result is looked at.
TEST(PageAssistHooks, QueriesMayRunOnlyWhileAiIsOn) {
  constexpr std::string_view kHosts[] = {"bank.test"};
  auto engine = std::make_shared<engine::UiThreadEngine>();
  auto assist = std::make_shared<PageAssistDesktop>(engine, kHosts);
  assist->start(true);
  engine->drain();
  EXPECT_TRUE(engine::page_query_authorizer_installed());
  // False with a capital letter does not switch anything off. Only the exact lower-case text does,
  // as the next change shows by removing the authorizer.
  assist->apply_preference("ai.enabled", "False");
  engine->drain();
  EXPECT_TRUE(engine::page_query_authorizer_installed());
  assist->apply_preference("ai.enabled", "false");
  engine->drain();
  EXPECT_FALSE(engine::page_query_authorizer_installed());
  EXPECT_FALSE(assist->ai_on());
  assist->apply_preference("ai.enabled", "true");
  engine->drain();
  EXPECT_TRUE(engine::page_query_authorizer_installed());
  // Reduced motion is only recorded, and only the exact "true" asks for it.
  assist->apply_preference("ui.reduce-motion", "true");
  EXPECT_TRUE(assist->reduce_motion());
  assist->apply_preference("ui.reduce-motion", "TRUE");
  EXPECT_FALSE(assist->reduce_motion());
  EXPECT_TRUE(assist->ai_on());
  // The authorizer is set through a free function and does not belong to the objects of this test,
  // so it does not go away with them and is removed by hand.
  engine::set_page_query_authorizer({});
}

// A usable answer is P: followed by a JSON object whose p is a decimal string. The name comes from
// l, then from t, and is empty when both are missing. The number may have at most sixteen digits:
// 9999999999999999 is taken and 10000000000000000 is not. A malformed record counts as a picker
// that did not start, unlike a cancelled pick or a changed page.
TEST(PageAssistPickRead, ThePagesAnswerBecomesThePickedElementOrHowTheReadEnded) {
  using Answer = std::expected<std::string, std::uint8_t>;
  struct Case {
    Answer answer;
    PickerOutcome outcome;
  };
  const Case cases[] = {
      {Answer(R"(P:{"p":"7","t":"Text","l":"Heading","s":"h2"})"), PageAssistPickedElement{7, "Heading"}},
      {Answer(R"(P:{"p":"9999999999999999","t":"Only text"})"),
       PageAssistPickedElement{9'999'999'999'999'999, "Only text"}},
      {Answer(R"(P:{"p":"8"})"), PageAssistPickedElement{8, ""}},
      {Answer(R"(P:{"p":"10000000000000000","l":"x"})"), PickerEnd::NotStarted},
      {Answer(R"(P:{"p":7})"), PickerEnd::NotStarted},
      {Answer("P:[1"), PickerEnd::NotStarted},
      {Answer("C"), PickerEnd::Cancelled},
      {std::unexpected(engine::kPageReadNone), PickerEnd::Cancelled},
      {std::unexpected(engine::kPageReadOwnerChanged), PickerEnd::PageChanged},
      {std::unexpected(engine::kPageReadFailed), PickerEnd::NotStarted},
  };
  for (const Case& c : cases) {
    const PickerOutcome outcome = picker_outcome_of(c.answer);
    SCOPED_TRACE(c.answer.value_or("code"));
    // The kinds must agree before the values are read, as std::get throws when the variant holds
    // the other kind. Stopping here reports the mismatch as a plain test failure instead.
    ASSERT_EQ(outcome.index(), c.outcome.index());
    if (const auto* picked = std::get_if<PageAssistPickedElement>(&outcome)) {
      EXPECT_EQ(picked->pick, std::get<PageAssistPickedElement>(c.outcome).pick);
      EXPECT_EQ(picked->name, std::get<PageAssistPickedElement>(c.outcome).name);
    } else {
      EXPECT_EQ(std::get<PickerEnd>(outcome), std::get<PickerEnd>(c.outcome));
    }
  }
}

// Whether a model is set up, and for which profiles it was asked.
class PageModels final : public PageAssistModelPort {
 public:
  // Answers without suspending and notes the profile first. The tests use the list of profiles to
  // prove where in the order of checks the model question is asked, not only what it answered.
  asio::awaitable<bool> has_page_model(std::string profile) override {
    asked.push_back(std::move(profile));
    co_return set_up;
  }
  bool set_up = true;
  std::vector<std::string> asked;
};

// The program's command bodies over the real host, its mirror fed as the shell's projections feed it, and the
// stand-in engine's UI thread in place of the page engine.
class PageAssistDesktopCommands : public ::testing::Test {
 protected:
  // Everything is in place before a command runs: the policy and the slot are managed by the
  // invoke host, the assistant is installed in the slot, and the tab has both a mirror entry and a
  // page in the engine. Expectations are used instead of assertions because a constructor cannot
  // return early from a fatal one.
  PageAssistDesktopCommands() {
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(slot);
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, false);
    EXPECT_TRUE(slot->install(assist));
    assist->start(true);
    // The address carries a www prefix, a port and a query on purpose. The panel's records show
    // news.test for it, so the tests also prove that these parts are stripped.
    assist->mirror_items_update(1, items_of(kSpace, {tab_view(kTab, "https://www.news.test:8443/a?b")}));
    engine->set_page(*app::page_assist::decode_tab_id_text(kTab), kToken);
  }
  ~PageAssistDesktopCommands() override {
    // Tasks still queued are run before the authorizer is cleared. In the other order a task left
    // over from starting the assistant could put it back for the next test.
    engine->drain();
    engine::set_page_query_authorizer({});
  }
  // Earlier answers are dropped before the command goes out, but a command that was still pending
  // keeps running and may answer during this one. Tests with a waiting pick therefore look at two
  // answers after their second command.
  void send(std::string_view command, const std::string& body) {
    host.clear();
    host.invoke("main", command, json_body(body));
    settle();
  }
  // Runs what the engine's thread and the body hand each other until neither has anything left.
  void settle() {
    // One round lets the command bodies run and then the engine's thread, so a value handed across
    // needs part of a round in each direction. The count is fixed: a command with a longer chain
    // of hand-offs would need more rounds here.
    for (int i = 0; i < 8; ++i) {
      io.restart();
      io.poll();
      engine->drain();
    }
  }
  // Insists on exactly one answer, which also catches a command that answers twice. When there is
  // none an empty record is returned, so the comparison that follows fails with a readable message
  // instead of an access to an empty list.
  InvokeAnswer answer() {
    settle();
    EXPECT_EQ(host.answers().size(), 1U);
    return host.answers().empty() ? InvokeAnswer{} : host.answers().front();
  }
  std::string pick_body(const std::string& space = kSpace, const std::string& tab = kTab) {
    return R"({"space":")" + space + R"(","tab":")" + tab + R"("})";
  }
  std::vector<std::string> queries() {
    std::vector<std::string> texts;
    for (const auto& query : engine->queries()) texts.push_back(query.text);
    return texts;
  }

  static constexpr engine::PageToken kToken = 41;
  asio::io_context io;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<PageAssistHostSlot> slot = std::make_shared<PageAssistHostSlot>();
  std::shared_ptr<engine::UiThreadEngine> engine = std::make_shared<engine::UiThreadEngine>();
  std::shared_ptr<PageModels> models = std::make_shared<PageModels>();
  // Members are initialised in the order they are declared, so the engine and the models must stay
  // above the assistant that is built from them. The other conversation ports are left empty, as
  // these commands do not store chats or start work.
  std::shared_ptr<PageAssistDesktop> assist = std::make_shared<PageAssistDesktop>(
      engine, std::span<const std::string_view>(kSensitive), PageAssistConversationPorts{{}, {}, models, {}, nullptr});
  platform::host::RecordingInvokeHost host{program_futures::spawn_program_futures(io)};
  static constexpr std::string_view kSensitive[] = {"bank.test"};
};

TEST_F(PageAssistDesktopCommands, APickReachesTheTabsPageAndComesBackAsThePanelsRecord) {
  send("page_assist_pick", pick_body());
  EXPECT_TRUE(host.answers().empty());  // the person is picking
  // The command is unanswered, yet the page has already been asked to start its picker. Both facts
  // together show that the body is waiting for the page and not for the engine.
  EXPECT_EQ(queries(), std::vector<std::string>{"Q1:pick:"});
  auto pending = engine->take_pending_pick(*app::page_assist::decode_tab_id_text(kTab));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->token, kToken);
  // The record offers a text and a label. The label wins, and its spaces are trimmed and joined,
  // so the panel gets A heading and not Body text. The number travels as a string from the page to
  // the panel.
  pending->completion(R"(P:{"p":"7","t":"Body text","l":"  A   heading  ","s":"h2"})");
  EXPECT_EQ(answer().json,
            R"({"pick":{"tab":")" + kTab + R"(","pick":"7","label":"A heading","host":"news.test"},"fault":null})");

  // The kept pick is detached once, its outline removed from the page.
  send("page_assist_detach", R"({"tab":")" + kTab + R"(","pick":"7"})");
  EXPECT_EQ(answer().json, "true");
  send("page_assist_detach", R"({"tab":")" + kTab + R"(","pick":"7"})");
  EXPECT_EQ(answer().json, "false");
  EXPECT_EQ(queries().back(), "Q1:pickclear:7");
}

// Closing the panel takes every kept pick off its page, whichever Space it was made in.
TEST_F(PageAssistDesktopCommands, ClosingThePanelEndsPickingAndRemovesEveryOutline) {
  send("page_assist_pick", pick_body());
  auto pending = engine->take_pending_pick(*app::page_assist::decode_tab_id_text(kTab));
  ASSERT_TRUE(pending);
  // This record has no label, so the element's text names the pick. Completing it first makes pick
  // 3 a kept one, which closing the panel has to take off the page later.
  pending->completion(R"(P:{"p":"3","t":"Body"})");
  ASSERT_EQ(answer().json,
            R"({"pick":{"tab":")" + kTab + R"(","pick":"3","label":"Body","host":"news.test"},"fault":null})");
  // A second pick is in progress on the tab when the panel closes: it ends as cancelled.
  send("page_assist_pick", pick_body());
  send("page_assist_close", R"({"space":")" + kOtherSpace + R"("})");
  // The closing command cleared the older answers, so the two here are its own and, after it, that
  // of the pick it ended. An ended pick reports neither a pick nor a fault, since nothing went
  // wrong.
  ASSERT_EQ(host.answers().size(), 2U);
  EXPECT_EQ(host.answers()[0].json, "true");
  EXPECT_EQ(host.answers()[1].json, R"({"pick":null,"fault":null})");
  // The order of the queries matters as well: the picker still running is cancelled first, then
  // the outline of the kept pick is removed. The Space named in the command was not the one of the
  // picks.
  EXPECT_EQ(queries(), (std::vector<std::string>{"Q1:pick:", "Q1:pick:", "Q1:pickcancel", "Q1:pickclear:3"}));
  send("page_assist_detach", R"({"tab":")" + kTab + R"(","pick":"3"})");
  EXPECT_EQ(answer().json, "false");
}

TEST_F(PageAssistDesktopCommands, APickTheReaderCancelsAnswersNoPickAndNoFault) {
  send("page_assist_pick", pick_body());
  send("page_assist_pick_cancel", R"({"tab":")" + kTab + R"("})");
  ASSERT_EQ(host.answers().size(), 2U);
  // The cancel is answered at once; the pick once the engine has ended its read.
  EXPECT_EQ(host.answers()[0].json, "true");
  EXPECT_EQ(host.answers()[1].json, R"({"pick":null,"fault":null})");
  EXPECT_EQ(queries().back(), "Q1:pickcancel");
}

// Checks the order in which a page is refused. Tab and Space must match, then the address must be
// a web page and not a sensitive one, then a model must be set up, and only then does it count
// whether the page has finished loading.
TEST_F(PageAssistDesktopCommands, APageThatMayNotBeReadIsRefusedBeforeAnyPicker) {
  const std::string sensitive = "01J000000000000000000000T3";
  const std::string plain = "01J000000000000000000000T4";
  const std::string loading = "01J000000000000000000000T5";
  const std::string unread = "01J000000000000000000000T6";  // its page has no reader yet
  assist->mirror_items_update(1, items_of(
      kSpace, {tab_view(kTab, "https://www.news.test:8443/a?b"), tab_view(kOtherTab, "about:blank"),
               tab_view(sensitive, "https://login.bank.test/"), tab_view(loading, "https://a.test/", true),
               tab_view(unread, "https://a.test/")}));
  assist->mirror_items_update(1, items_of(kOtherSpace, {tab_view(plain, "https://a.test/")}));
  // The tab called unread is missing from this list on purpose. It is mirrored and not marked as
  // loading, but has no page in the engine, and it must be refused as loading all the same.
  for (const auto& tab : {kOtherTab, sensitive, plain, loading}) {
    engine->set_page(*app::page_assist::decode_tab_id_text(tab), kToken);
  }
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {pick_body(kSpace, kOtherTab), R"({"pick":null,"fault":{"reason":"not_web"}})"},
      {pick_body(kSpace, sensitive), R"({"pick":null,"fault":{"reason":"sensitive"}})"},
      {pick_body(kSpace, loading), R"({"pick":null,"fault":{"reason":"loading"}})"},
      {pick_body(kSpace, unread), R"({"pick":null,"fault":{"reason":"loading"}})"},
      {pick_body(kSpace, plain), R"({"pick":null,"fault":{"reason":"invalid"}})"},
      {pick_body(kSpace, "01J000000000000000000000T9"), R"({"pick":null,"fault":{"reason":"unavailable"}})"},
  };
  for (const Case& c : cases) {
    send("page_assist_pick", c.body);
    EXPECT_EQ(answer().json, c.answer) << c.body;
  }
  // Only the pages nothing but their loading refuses asked for the model.
  EXPECT_EQ(models->asked, (std::vector<std::string>{kProfile, kProfile}));

  // Without a model set up a page is refused for it, even while it loads; a page that is not a web page never asks.
  models->set_up = false;
  // The earlier entries are dropped so that the next comparison counts only this table. Two of its
  // three cases ask for the model; the blank page is refused before the question comes up.
  models->asked.clear();
  const Case unmodelled[] = {
      {pick_body(kSpace, kTab), R"({"pick":null,"fault":{"reason":"no_model"}})"},
      {pick_body(kSpace, loading), R"({"pick":null,"fault":{"reason":"no_model"}})"},
      {pick_body(kSpace, kOtherTab), R"({"pick":null,"fault":{"reason":"not_web"}})"},
  };
  for (const Case& c : unmodelled) {
    send("page_assist_pick", c.body);
    EXPECT_EQ(answer().json, c.answer) << c.body;
  }
  EXPECT_EQ(models->asked, (std::vector<std::string>{kProfile, kProfile}));
  models->set_up = true;

  // A tab of a private profile is refused as private, before its page is looked at.
  const std::string private_space = "01J000000000000000000000S3";
  const std::string private_tab = "01J000000000000000000000T7";
  // The private tab shows an address on a sensitive site, so two refusals would apply to it. The
  // answer must name the private profile, which proves that this check comes first.
  auto private_items = items_of(private_space, {tab_view(private_tab, "https://login.bank.test/")});
  private_items.profile = ipc::ProfileView{"01J000000000000000000000P3", "Private", ipc::ProfileKindView::Incognito};
  assist->mirror_items_update(1, private_items);
  engine->set_page(*app::page_assist::decode_tab_id_text(private_tab), kToken);
  send("page_assist_pick", pick_body(private_space, private_tab));
  EXPECT_EQ(answer().json, R"({"pick":null,"fault":{"reason":"private"}})");

  // With AI switched off its fault comes first, and no picker ever started.
  assist->apply_preference("ai.enabled", "false");
  send("page_assist_pick", pick_body());
  EXPECT_EQ(answer().json, R"({"pick":null,"fault":{"reason":"ai_off"}})");
  // Looks back over the whole test: none of the refused commands, whatever the reason, got as far
  // as asking a page to start its picker.
  EXPECT_TRUE(queries().empty());
}

// ---- Steps on a page -------------------------------------------------------------------------------------------------

// The stand-in engine's UI thread, with the faults a page run can meet: the engine no longer taking tasks, or a page
// slow to answer its read or its recipe (their answers are held, for the test to give late or never).
class HeldPageEngine final : public engine::PageEngine {
 public:
  explicit HeldPageEngine(std::shared_ptr<engine::UiThreadEngine> inner) : inner_(std::move(inner)) {}
  bool post(engine::EngineTask task) override {
    // Counted before the refusal is decided, so a test can tell an operation that did not turn to
    // the engine at all from one the engine turned away.
    ++posts;
    if (refuses) return false;
    // A held task is accepted and then left alone, so the caller has to wait for its own time
    // limit. A refusal, by contrast, tells the caller at once.
    if (holds_tasks) {
      std::lock_guard lock(mutex_);
      held_tasks_.push_back(std::move(task));
      return true;
    }
    // The task is given this wrapper and not the inner engine it arrives with. Otherwise its calls
    // would go past the overrides below and no answer could be held or replaced. The wrapper has
    // to stay alive until the inner engine has run the task.
    return inner_->post([this, task = std::move(task)](engine::PageEngine&) mutable { task(*this); });
  }
  std::optional<engine::PageToken> page_reader_lookup(engine::EngineKey tab) override {
    return inner_->page_reader_lookup(tab);
  }
  // The stand-in records the query and answers "1" when it reached the page; `page_answers` then says what the
  // page answered instead.
  void run_page_query(engine::EngineKey tab, engine::PageToken token, std::string query,
                      std::function<void(std::string_view)> answer) override {
    // The query is copied before it is moved into the inner engine, because the replaced answer
    // may depend on what was asked.
    const std::string asked = query;
    inner_->run_page_query(tab, token, std::move(query), [this, asked, answer](std::string_view text) {
      if (!answer) return;
      if (text.empty() || !page_answers) return answer(text);
      answer(page_answers(asked));
    });
  }
  void start_element_pick(engine::EngineKey tab, engine::PageToken token, PickDone done) override {
    inner_->start_element_pick(tab, token, std::move(done));
  }
  std::optional<engine::PendingPick> take_pending_pick(engine::EngineKey tab) override {
    return inner_->take_pending_pick(tab);
  }
  void read_page_elements(engine::EngineKey, engine::PageToken, ElementsRead done) override {
    // The callback is stored on the engine's thread and taken on the test's, which is why every
    // access to the held values goes through the mutex.
    std::lock_guard lock(mutex_);
    held_read_ = std::move(done);
  }
  void run_page_recipe(engine::EngineKey, engine::PageToken, std::vector<engine::RecipeStepRequest>, bool,
                       RecipeDone done) override {
    std::lock_guard lock(mutex_);
    // Only the latest run is kept. A test has to take one callback before it starts the next run,
    // since storing a new one destroys the old one, which ends the older run as unanswered.
    held_ = std::move(done);
  }
  void set_profile_site_style(engine::EngineKey profile, std::string site, engine::Stylesheet sheet) override {
    inner_->set_profile_site_style(profile, std::move(site), std::move(sheet));
  }
  std::optional<RecipeDone> take_held() {
    std::lock_guard lock(mutex_);
    // Hands the callback over and leaves the slot empty in one step. An empty result means that
    // the run never reached the engine or that its callback was already taken.
    return std::exchange(held_, std::nullopt);
  }
  std::optional<ElementsRead> take_held_read() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_read_, std::nullopt);
  }
  // The tasks taken and never run, as an engine whose UI thread is stuck.
  std::size_t held_tasks() {
    std::lock_guard lock(mutex_);
    return held_tasks_.size();
  }
  bool refuses = false;
  bool holds_tasks = false;
  std::function<std::string(std::string_view query)> page_answers;
  std::atomic<int> posts{0};  // every task offered, refused or not

 private:
  std::shared_ptr<engine::UiThreadEngine> inner_;
  std::mutex mutex_;
  std::optional<RecipeDone> held_;
  std::optional<ElementsRead> held_read_;
  std::vector<engine::EngineTask> held_tasks_;
};

// The host's page run awaited on the test's io_context, its time limit on the manual clock, with the stand-in
// engine's real UI thread behind it.
class PageAssistSteps : public ::testing::Test {
 protected:
  // The members exist by the time this body runs, so the shared clock source can point at the
  // fixture's own clock. It has to be set before a test starts its first timed coroutine.
  PageAssistSteps() {
    ManualAsioClock::source = &clock;
    assist->mirror_items_update(1, items_of(kSpace, {tab_view(kTab, "https://news.test/")}));
    inner->set_page(*app::page_assist::decode_tab_id_text(kTab), kToken);
  }
  ~PageAssistSteps() override {
    // The engine's remaining tasks run while the clock is still in place. The source is cleared
    // afterwards, before the clock member itself is destroyed.
    inner->drain();
    ManualAsioClock::source = nullptr;
  }
  // The earlier outcome is removed first, so a run that never finishes cannot pass on the result
  // of the one before. The generation is the page token the assistant saw, and the run is refused
  // when the tab shows another page by now.
  void start(PageAssistDesktop& host, std::string tab, std::uint64_t generation,
             std::vector<engine::RecipeStepRequest> steps) {
    outcome.reset();
    asio::co_spawn(io, host.run_page_steps<ManualTimer>(std::move(tab), generation, std::move(steps)),
                   [this](std::exception_ptr, PageStepsOutcome got) { outcome = std::move(got); });
  }
  void start_read(PageAssistDesktop& host, std::string tab) {
    read.reset();
    asio::co_spawn(io, host.read_page_elements<ManualTimer>(std::move(tab)),
                   [this](std::exception_ptr, std::optional<PageElementsRead> got) { read = got; });
  }
  // Lets the engine's thread and the waiting run hand each other what they have, `by` later on the clock.
  void settle(std::chrono::milliseconds by = 10ms) {
    // All hand-offs happen at the current time first; only then does the clock move, followed by
    // one last poll. A wait for the limit less 10 ms and a second call with the default step
    // therefore land exactly on the limit.
    for (int i = 0; i < 4; ++i) {
      inner->drain();
      io.restart();
      io.poll();
    }
    clock.advance(by);
    io.restart();
    io.poll();
  }

  static constexpr engine::PageToken kToken = 41;
  const std::vector<engine::RecipeStepRequest> kSteps{{1, 3}, {4, 9}};
  platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<engine::UiThreadEngine> inner = std::make_shared<engine::UiThreadEngine>();
  std::shared_ptr<PageAssistDesktop> assist =
      std::make_shared<PageAssistDesktop>(inner, std::span<const std::string_view>{});
  std::optional<PageStepsOutcome> outcome;
  // The two layers keep apart what a single one would merge: an empty outer value means the read
  // has not finished, while an empty inner value means it finished with nothing read.
  std::optional<std::optional<PageElementsRead>> read;
};

TEST_F(PageAssistSteps, ElementsAreReadOnTheTabsCurrentPageWithinTheirLimit) {
  // The stand-in has no page: its read reaches the tab's page and records nothing; a tab without a page is not read.
  start_read(*assist, kTab);
  settle();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
  start_read(*assist, kOtherTab);
  settle();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
  // There is exactly one query although two reads were made. The tab without a page was answered
  // without asking anything of the engine.
  EXPECT_EQ(inner->queries(), (std::vector<engine::UiThreadEngine::Query>{
                                  {*app::page_assist::decode_tab_id_text(kTab), kToken, "Q1:elements"}}));

  // What the page recorded comes back with the generation the steps are then run on.
  auto held = std::make_shared<HeldPageEngine>(inner);
  // This host has mirrored no tab, and the read still finds the page. Reading elements relies on
  // the engine's lookup of the tab's current page and not on the mirror.
  PageAssistDesktop host(held, {});
  start_read(host, kTab);
  settle();
  auto answer = held->take_held_read();
  ASSERT_TRUE(answer);
  (*answer)(6);
  settle();
  ASSERT_TRUE(read);
  // The result joins the page's token with the number the page gave back, here 41 and 6. Steps
  // planned from this read can then be tied to the page it was made on.
  EXPECT_EQ(*read, (PageElementsRead{kToken, 6}));

  // A page that does not answer within 20 seconds has nothing read.
  start_read(host, kTab);
  settle(kPageReadLimit - 10ms);
  answer = held->take_held_read();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(read);
  settle();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
  (*answer)(6);
  // The page's answer came after the limit had already ended the read. Settling once more proves
  // that the empty result stays and is not replaced by the late 6.
  settle();
  EXPECT_EQ(*read, std::nullopt);
}

// The token of the current page is 41, so a run for generation 42 ends as a tab that is gone, just
// like a tab without a page or a text that is no identifier. The reduced-motion setting is passed
// along with the steps.
TEST_F(PageAssistSteps, StepsRunOnlyOnThePageTheAssistantSaw) {
  const auto tab = *app::page_assist::decode_tab_id_text(kTab);
  struct Case {
    const char* what;
    std::string tab;
    std::uint64_t generation;
    bool reduce_motion;
    PageStepsOutcome expected;
    std::vector<engine::UiThreadEngine::RecipeRun> runs;  // what reached the page
  };
  const Case cases[] = {
      {"the page it saw, motion kept down", kTab, kToken, true, std::vector<std::uint8_t>{},
       {{tab, kToken, kSteps, true}}},
      {"the page it saw", kTab, kToken, false, std::vector<std::uint8_t>{}, {{tab, kToken, kSteps, false}}},
      {"a later page of the tab", kTab, kToken + 1, false, std::unexpected(PageStepsEnd::TabGone), {}},
      {"a tab without a page", kOtherTab, kToken, false, std::unexpected(PageStepsEnd::TabGone), {}},
      {"no tab's text", "tab-1", kToken, false, std::unexpected(PageStepsEnd::TabGone), {}},
  };
  std::vector<engine::UiThreadEngine::RecipeRun> runs;
  for (const Case& c : cases) {
    // The preference is set again for each case because it is read from the host when the run is
    // made and would otherwise carry over from the case before.
    assist->apply_preference("ui.reduce-motion", c.reduce_motion ? "true" : "false");
    start(*assist, c.tab, c.generation, kSteps);
    settle();
    ASSERT_TRUE(outcome) << c.what;
    EXPECT_EQ(*outcome, c.expected) << c.what;
    runs.insert(runs.end(), c.runs.begin(), c.runs.end());
    EXPECT_EQ(inner->recipe_runs(), runs) << c.what;
  }
}

// A tab text one character short or long, or one that does not decode, is refused by each page operation itself:
// the mirror holding a tab under that text makes no difference, nothing is posted, and the answer needs no time.
TEST_F(PageAssistSteps, AMalformedTabTextIsAnsweredEmptyAtOnceWithNothingPosted) {
  auto held = std::make_shared<HeldPageEngine>(inner);
  auto host = std::make_shared<PageAssistDesktop>(held, std::span<const std::string_view>{});
  // The texts have 25, 27 and 26 characters. The last has the right length but characters outside
  // the ULID alphabet, so a check of the length alone would let it pass.
  const std::string texts[] = {kTab.substr(1), kTab + "0", std::string(26, '!')};
  host->mirror_items_update(
      1, items_of(kSpace, {tab_view(texts[0], "https://a.test/"), tab_view(texts[1], "https://a.test/"),
                           tab_view(texts[2], "https://a.test/")}));
  // Spaces held under the same texts, each listing its tab.
  for (const std::string& text : texts)
    host->mirror_items_update(1, items_of(text, {tab_view(text, "https://a.test/")}));
  std::vector<PageAssistOpenTab> opened;
  // Only the open service is given, and it accepts whatever it gets. An open request that slipped
  // past the check of its texts would therefore show up in the list at the end.
  ASSERT_TRUE(host->install_browser({{}, {}, [&](PageAssistOpenTab request, base::ReplySender<PageAssistOpenAnswer>) {
                                       opened.push_back(std::move(request));
                                       return true;
                                     }}));
  host->start(false);
  inner->drain();
  // Starting the host may itself post to the engine. The count is taken after that has settled, so
  // the comparison at the end covers only the operations under test.
  const int posts_at_start = held->posts.load();
  const std::function<std::optional<int>(std::string_view)> build = [](std::string_view) { return 1; };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The two assertions make the refusals below meaningful. The mirrors do know these texts, so
    // an empty answer can only come from checking the text itself and not from a failed lookup.
    ASSERT_TRUE(host->mirror().find(text));
    ASSERT_EQ(host->spaces().profile_of(text), kProfile);
    EXPECT_EQ(host->space_profile(text), std::nullopt);
    EXPECT_TRUE(host->tabs_of_space(kProfile, text).empty());
    EXPECT_TRUE(host->tabs_of_space(text, kSpace).empty());
    // An empty entry is a read still under way and false is one that ended without an answer.
    // Comparing with four times false thus demands that all four have finished.
    std::vector<std::optional<bool>> reads(4);  // whether each read had an answer
    const auto answered = [&](std::size_t i) { return [&reads, i](std::exception_ptr, bool got) { reads[i] = got; }; };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> { co_return (co_await host->first_page_query<ManualTimer>(text)).has_value(); },
        answered(0));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
          co_return (co_await host->read_page_outline<int, ManualTimer>(text, build)).has_value();
        },
        answered(1));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
          co_return (co_await host->read_page_selection<ManualTimer>(text)).has_value();
        },
        answered(2));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> { co_return (co_await host->read_page_item<ManualTimer>(text, 1)).has_value(); },
        answered(3));
    std::optional<std::optional<PageAssistTabFacts>> facts;
    asio::co_spawn(io, host->tab_facts<ManualTimer>(text),
                   [&](std::exception_ptr, std::optional<PageAssistTabFacts> got) { facts = std::move(got); });
    std::optional<PageAssistOpenAnswer> open_answer;
    asio::co_spawn(io, host->open_tab<ManualTimer>({text, std::nullopt, "https://b.test/", false}),
                   [&](std::exception_ptr, PageAssistOpenAnswer got) { open_answer = std::move(got); });
    asio::co_spawn(io, host->open_tab<ManualTimer>({kProfile, text, "https://b.test/", false}),
                   [&](std::exception_ptr, PageAssistOpenAnswer) {});
    // Neither the engine is drained nor the clock moved before the answers are compared. An
    // operation that waited for either would still be unfinished here and fail the test.
    io.restart();
    io.poll();
    EXPECT_EQ(reads, (std::vector<std::optional<bool>>(4, false)));
    ASSERT_TRUE(facts);
    EXPECT_EQ(*facts, std::nullopt);
    EXPECT_EQ(open_answer, PageAssistOpenAnswer(std::unexpected(std::string(kOpenTabRefused))));
    EXPECT_EQ(host->page_facts(text), std::nullopt);
    std::optional<std::optional<std::vector<ipc::page_assist::PageAssistFaultV1>>> availability;
    asio::co_spawn(io, host->page_availability(text),
                   [&](std::exception_ptr, std::optional<std::vector<ipc::page_assist::PageAssistFaultV1>> got) {
                     availability = std::move(got);
                   });
    start_read(*host, text);
    start(*host, text, 1, kSteps);
    io.restart();
    io.poll();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::nullopt);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::unexpected(PageStepsEnd::TabGone));
    ASSERT_TRUE(availability);
    EXPECT_EQ(*availability, std::nullopt);
    // The send function reports a failure by itself if it is called, so the check covers the case
    // that the address was sent although the operation answered false.
    EXPECT_FALSE(host->navigate_tab(text, kProfile, "https://b.test/", [](std::string_view, std::string_view) {
      ADD_FAILURE() << "sent";
      return true;
    }));
  }
  // The count includes refused and held tasks too. An unchanged number means that no operation on
  // any of the three texts so much as offered the engine a task.
  EXPECT_EQ(held->posts.load(), posts_at_start);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(inner->queries().empty());
  EXPECT_TRUE(inner->recipe_runs().empty());
}

TEST_F(PageAssistSteps, ARunTheEngineNeverAnswersEndsAtItsLimit) {
  auto faulty = std::make_shared<HeldPageEngine>(inner);
  PageAssistDesktop host(faulty, {});

  // The page holds on to the run: it is still awaited just before 150 seconds, and has no answer at them.
  start(host, kTab, kToken, kSteps);
  // The run has reached the engine and its callback lies in the wrapper while the clock stands 10
  // ms before the limit. Taking the callback does not answer it, so the run goes on waiting.
  settle(kPageStepsLimit - 10ms);
  auto held = faulty->take_held();
  ASSERT_TRUE(held);
  EXPECT_FALSE(outcome);
  settle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::unexpected(PageStepsEnd::NoAnswer));
  // The page's late answer finds no one waiting.
  (*held)({3});
  settle();
  EXPECT_EQ(*outcome, std::unexpected(PageStepsEnd::NoAnswer));

  // A run the engine drops unanswered ends without waiting for the limit; one it does not take, at once.
  start(host, kTab, kToken, kSteps);
  settle();
  held = faulty->take_held();
  ASSERT_TRUE(held);
  // Destroys the only callback without calling it. The waiting run notices that no answer can come
  // any more and ends long before its limit.
  held.reset();
  settle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::unexpected(PageStepsEnd::NoAnswer));
  faulty->refuses = true;
  start(host, kTab, kToken, kSteps);
  // One poll without moving the clock must be enough here, since a refused post is known to the
  // caller immediately.
  io.restart();
  io.poll();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::unexpected(PageStepsEnd::NoAnswer));
}

// The page port's reads, each one query of the tab's current page; what the page answered comes back in the form the
// assistant reads, and what is not that form is nothing.
TEST_F(PageAssistSteps, PageReadsAnswerWhatTheTabsCurrentPageSaid) {
  // Each case scripts what the page says and compares three things: the value read, the queries
  // that reached the page, and for numbers out of range the absence of any post. Reading a
  // different page's text by mistake would show up in the token of the query.
  auto held = std::make_shared<HeldPageEngine>(inner);
  PageAssistDesktop host(held, {});
  const auto tab = *app::page_assist::decode_tab_id_text(kTab);
  // The outline rules stand in as the length of the reply they were given.
  const std::function<std::optional<std::size_t>(std::string_view)> build = [](std::string_view reply) {
    return reply == R"({"drop":1})" ? std::nullopt : std::optional<std::size_t>(reply.size());
  };
  // The fixed part of this text, six characters before the filling and two after it, accounts for
  // the 8 subtracted, so the whole is exactly as long as the limit. The case with one added space
  // is then the first length that is refused.
  const std::string longest = R"({"n":")" + std::string(kPageOutlineReplyLimit - 8, 'a') + R"("})";
  ASSERT_EQ(longest.size(), kPageOutlineReplyLimit);
  const std::string small = R"({"n":[],"dk":true})";
  struct Case {
    const char* what;
    // Kept as a function so that a read starts only when its own case is reached. The table also
    // keeps the closures alive while their coroutines run, which they need because a coroutine
    // lambda reads its captures from the closure and not from its own frame.
    std::function<asio::awaitable<std::optional<std::string>>()> read;
    std::string page_says;
    std::optional<std::string> expected;
    std::vector<std::string> asked;  // the queries that reached the page
  };
  // The outline's size is turned into text so that it fits the same table as the other reads. An
  // empty result stays empty and is not confused with a size of 0.
  const auto outline = [&](std::string tab_text) {
    return [&host, &build, tab_text]() -> asio::awaitable<std::optional<std::string>> {
      const auto size = co_await host.read_page_outline<std::size_t, ManualTimer>(tab_text, build);
      co_return size ? std::optional<std::string>(std::to_string(*size)) : std::nullopt;
    };
  };
  const auto selection = [&](std::string tab_text) {
    return [&host, tab_text] { return host.read_page_selection<ManualTimer>(tab_text); };
  };
  const auto item = [&](std::string tab_text, std::uint64_t number) {
    return [&host, tab_text, number] { return host.read_page_item<ManualTimer>(tab_text, number); };
  };
  const auto first = [&](std::string tab_text) {
    return [&host, tab_text]() -> asio::awaitable<std::optional<std::string>> {
      const auto token = co_await host.first_page_query<ManualTimer>(tab_text);
      co_return token ? std::optional<std::string>(std::to_string(*token)) : std::nullopt;
    };
  };
  const Case cases[] = {
      {"an outline", outline(kTab), small, std::to_string(small.size()), {"Q1:outline"}},
      {"the longest outline", outline(kTab), longest, std::to_string(longest.size()), {"Q1:outline"}},
      {"an outline a byte too long", outline(kTab), longest + " ", std::nullopt, {"Q1:outline"}},
      {"an outline that is no JSON", outline(kTab), "{\"n\":", std::nullopt, {"Q1:outline"}},
      {"an outline the rules keep nothing of", outline(kTab), R"({"drop":1})", std::nullopt, {"Q1:outline"}},
      {"a tab without a page reader", outline(kOtherTab), "{}", std::nullopt, {}},
      {"a selection", selection(kTab), "T:picked words", "picked words", {"Q1:selection"}},
      {"no selection", selection(kTab), "N", "", {"Q1:selection"}},
      {"a selection answer of no form", selection(kTab), "words", std::nullopt, {"Q1:selection"}},
      {"an item", item(kTab, 7), R"(P:{"p":"7","t":"Buy"})", R"({"p":"7","t":"Buy"})", {"Q1:pickread:7"}},
      {"the highest item", item(kTab, engine::kMaxPageItemNumber), R"(P:{})", "{}", {"Q1:pickread:9999999999999999"}},
      {"an item that is no object", item(kTab, 7), "P:[7]", std::nullopt, {"Q1:pickread:7"}},
      {"an item the page refuses", item(kTab, 7), "", std::nullopt, {"Q1:pickread:7"}},
      {"item 0", item(kTab, 0), "P:{}", std::nullopt, {}},
      {"an item past the highest", item(kTab, engine::kMaxPageItemNumber + 1), "P:{}", std::nullopt, {}},
      {"the page reader", first(kTab), "", std::to_string(kToken), {}},
      {"no page reader", first(kOtherTab), "", std::nullopt, {}},
  };
  std::vector<engine::UiThreadEngine::Query> asked;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty answer of the stand-in's is the engine's refusal: the query never reached a page.
    held->page_answers = [said = c.page_says](std::string_view) { return said; };
    const int posts_before = held->posts.load();
    std::optional<std::optional<std::string>> got;
    asio::co_spawn(io, c.read(), [&](std::exception_ptr, std::optional<std::string> answer) { got = answer; });
    settle();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
    for (const std::string& query : c.asked) asked.push_back({tab, kToken, query});
    EXPECT_EQ(inner->queries(), asked);
    // A number no page holds posts nothing at all.
    if (std::string_view(c.what).starts_with("item 0") || std::string_view(c.what).starts_with("an item past")) {
      EXPECT_EQ(held->posts.load(), posts_before);
    }
  }
}

// An element attached to a message is read again from the page that keeps it and named as that page names it; a
// page that keeps it no more, or a pick the assistant never made, has changed.
TEST_F(PageAssistSteps, AnAttachedElementIsNamedAsThePageThatKeepsItNamesIt) {
  namespace pa = ipc::page_assist;
  auto held = std::make_shared<HeldPageEngine>(inner);
  PageAssistDesktop host(held, {});
  host.mirror_items_update(1, items_of(kSpace, {tab_view(kTab, "https://www.news.test/today")}));
  // Only number 7 is registered as a pick of this tab. In the last case the page would name
  // element 8 willingly, but it is reported as a changed page because the assistant never made
  // that pick.
  host.assist_host().add_pick(kTab, 7);
  // Builds the attachment expected from a successful read. The page's label is used with its
  // spaces joined, then the element's text, and Section when both are blank, as in the case whose
  // label is a single space.
  const auto element = [](std::string pick, std::string label) -> PageAssistAttachRead {
    return pa::attachment::Element{kTab, std::move(pick), std::move(label), "news.test"};
  };
  const auto changed = PageAssistAttachRead(std::unexpected(pa::PageAssistFaultV1(pa::fault::PageChanged{})));
  const struct {
    const char* what;
    std::string pick;
    std::string page_says;
    PageAssistAttachRead expected;
  } cases[] = {
      {"a named element", "7", R"(P:{"p":"7","l":"Story   list","t":"Ten stories","s":null})",
       element("7", "Story list")},
      {"an element named by its text", "7", R"(P:{"p":"7","l":"","t":"Ten stories","s":null})",
       element("7", "Ten stories")},
      {"an element without a name", "7", R"(P:{"p":"7","l":" ","t":"","s":null})", element("7", "Section")},
      {"a page that keeps it no more", "7", "N", changed},
      {"a pick the assistant never made", "8", R"(P:{"p":"8","l":"Ad","t":"","s":null})", changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    held->page_answers = [said = c.page_says](std::string_view) { return said; };
    std::optional<PageAssistAttachRead> got;
    asio::co_spawn(io, host.read_attachment(kTab, pa::attach::Element{kTab, c.pick}),
                   [&](std::exception_ptr, PageAssistAttachRead answer) { got = std::move(answer); });
    // The read waits on the program's own timer, which polls the page's answer every 10 ms of real time.
    for (int i = 0; i < 200 && !got; ++i) {
      // Both sides are moved on in each turn: the engine and the manual clock by settling, the
      // program's own timer by running for 5 ms of real time. The 200 turns bound the wait to
      // roughly one second, after which the missing answer fails the test.
      settle();
      io.restart();
      io.run_for(5ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
  }
}

// Facts come from two sources. The mirror decides whether there are any at all, and the engine
// adds the token of the page. A mirrored tab without a page therefore has facts with an empty
// token, while an unknown tab has none.
TEST_F(PageAssistSteps, ATabsFactsAreTheMirrorsWithItsPageReader) {
  assist->mirror_items_update(
      1, items_of(kSpace, {tab_view(kTab, "https://news.test/"), tab_view(kOtherTab, std::nullopt)}));
  // The expectation reports a lookup that never finished, which the returned value alone could not
  // show: it would look the same as a tab without facts.
  const auto facts = [&](std::string tab) {
    std::optional<std::optional<PageAssistTabFacts>> got;
    asio::co_spawn(io, assist->tab_facts<ManualTimer>(std::move(tab)),
                   [&](std::exception_ptr, std::optional<PageAssistTabFacts> answer) { got = std::move(answer); });
    settle();
    EXPECT_TRUE(got);
    return got.value_or(std::nullopt);
  };
  const auto held = [&](const std::string& tab) { return assist->mirror().find(tab).value(); };
  EXPECT_EQ(facts(kTab), (PageAssistTabFacts{held(kTab), kToken}));
  EXPECT_EQ(facts(kOtherTab), (PageAssistTabFacts{held(kOtherTab), std::nullopt}));
  EXPECT_EQ(facts("01J000000000000000000000T3"), std::nullopt);
}

// An engine whose UI thread runs none of them leaves every read without an answer: each one still waits just
// before its 20 seconds and has its empty answer at them.
TEST_F(PageAssistSteps, PageReadsEndAtTheirLimitWhenTheEngineNeverAnswers) {
  auto held = std::make_shared<HeldPageEngine>(inner);
  held->holds_tasks = true;
  PageAssistDesktop host(held, {});
  const std::function<std::optional<int>(std::string_view)> build = [](std::string_view) { return 1; };
  struct Case {
    const char* what;
    std::function<asio::awaitable<bool>()> read;  // whether an answer came
  };
  const Case cases[] = {
      {"first query",
       [&]() -> asio::awaitable<bool> { co_return (co_await host.first_page_query<ManualTimer>(kTab)).has_value(); }},
      {"outline",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await host.read_page_outline<int, ManualTimer>(kTab, build)).has_value();
       }},
      {"selection",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await host.read_page_selection<ManualTimer>(kTab)).has_value();
       }},
      {"numbered item",
       [&]() -> asio::awaitable<bool> { co_return (co_await host.read_page_item<ManualTimer>(kTab, 3)).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Held tasks pile up over the cases because they are never run, so the count is compared with
    // the one before this read. One more task means that the read did reach the engine and is
    // waiting for it.
    const std::size_t tasks_before = held->held_tasks();
    std::optional<bool> answered;
    asio::co_spawn(io, c.read(), [&](std::exception_ptr, bool got) { answered = got; });
    settle(kPageReadLimit - 10ms);
    EXPECT_EQ(held->held_tasks(), tasks_before + 1);
    EXPECT_FALSE(answered);
    settle();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(*answered);
  }
}

// The port's site styles stored by the real engine host, which keeps the profile's table itself: the bounds hold on
// the host's side, and every accepted change makes the profile's views take their styles again.
namespace {

// Runs what would go to the main loop on the calling thread before it returns. A style set through
// the port has thus taken effect by the time the next line inspects the host, with no waiting or
// draining.
class InlineLoop final : public engine::MainLoopDispatcher {
 public:
  bool run_on_main_loop(engine::MainLoopClosure closure) override {
    closure();
    return true;
  }
};

// Installs the engine host in this thread's cells; none when it could not be.
engine::EngineHost* installed_engine_host() {
  if (!engine::install_host_cell(engine::PreparedHostInputs{}).has_value()) return nullptr;
  engine::EngineHost* host = nullptr;
  // The task only hands out the host's address. It captures a local variable by reference and the
  // pointer is returned right after posting, so this relies on the task running within the call,
  // on the thread that installed the host.
  const bool posted = engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt,
                                                  [&host](engine::EngineHost& installed) { host = &installed; });
  return posted ? host : nullptr;
}

}  // namespace

TEST(PageAssistSiteStyles, TheHostKeepsTheBoundedTableAndItsViewsTakeTheirStylesAgain) {
  // The host lives in the cells of a thread of its own.
  std::thread([] {
    engine::EngineHost* host = installed_engine_host();
    ASSERT_TRUE(host);
    const engine::EngineKey profile = *core::parse_canonical_ulid("01HZX3K7M8N9P0Q1R2S3T4V5P0");
    const engine::ViewKey profile_key{profile.hi, profile.lo};
    // A view of the profile whose styles were last asked for a document; taking them again forgets that request.
    auto& view = host->content_styles().views[engine::ViewKey{7, 8}];
    view.profile = profile_key;
    // Puts a known address into the view's last request, so that its disappearance can be seen
    // afterwards. It is done again before every change that is judged, as a view that took its
    // styles again has lost it.
    const auto ask = [&view] {
      std::lock_guard lock(view.style->mutex);
      view.style->state.last_request.emplace().document_url = "https://example.com/";
    };
    // An empty address means the view forgot its last request and took its styles again. The
    // view's state is guarded by its own mutex, so this check locks it just as the marking does.
    const auto reapplied = [&view] {
      std::lock_guard lock(view.style->mutex);
      return view.style->state.last_request->document_url.empty();
    };
    // Looks the table up on each call instead of keeping a reference. Subscripting creates an
    // empty table for a profile that has none yet, so the search below always has something to
    // look in.
    const auto styles = [&]() -> const engine::SiteStyleTable& { return host->content_styles().site_styles[profile_key]; };
    const auto bytes = [](std::size_t n, char c = 'a') { return std::vector<std::byte>(n, std::byte(c)); };
    app::page_assist::PageAssistDesktopPort port(std::make_shared<engine::HostPageEngine>(std::make_shared<InlineLoop>()));

    struct Step {
      const char* name;
      std::string site;
      std::vector<std::byte> sheet;
      bool applied;            // the views took their styles again
      std::optional<std::size_t> held;  // the site's sheet size afterwards; none: no entry
    };
    // The steps build on each other. The sheet set in the first step must survive the two ignored
    // ones with its old size, and the empty sheet in the last step removes it, which leaves the
    // table empty for the filling that follows.
    const Step steps[] = {
        {"at the bound", "example.com", bytes(engine::kMaxSiteStyleBytes), true, engine::kMaxSiteStyleBytes},
        {"one byte over is ignored", "example.com", bytes(engine::kMaxSiteStyleBytes + 1, 'b'), false,
         engine::kMaxSiteStyleBytes},
        {"no site is ignored", "", bytes(4), false, engine::kMaxSiteStyleBytes},
        {"an empty sheet removes the site", "example.com", {}, true, std::nullopt},
    };
    for (const Step& step : steps) {
      ask();
      // The port answers true for the ignored sheets as well. Its result says that the change was
      // handed to the engine; whether the host kept it can be seen only in the table and in the
      // views.
      EXPECT_TRUE(port.set_site_style(profile, step.site, step.sheet)) << step.name;
      EXPECT_EQ(reapplied(), step.applied) << step.name;
      const auto found = styles().find("example.com");
      EXPECT_EQ(found == styles().end() ? std::nullopt : std::optional(found->second->size()), step.held) << step.name;
    }

    // A full table takes no new site but still replaces a known one, and the views take their styles each time.
    for (std::size_t i = 0; i < engine::kMaxStyledSites; ++i) {
      ASSERT_TRUE(port.set_site_style(profile, "s" + std::to_string(i) + ".example", bytes(1)));
    }
    // The count fits exactly because the steps above ended with the example site removed. One
    // leftover entry would have made the last of these sites the one too many.
    ASSERT_EQ(styles().size(), engine::kMaxStyledSites);
    ask();
    EXPECT_TRUE(port.set_site_style(profile, "new.example", bytes(1)));
    EXPECT_TRUE(reapplied());
    EXPECT_FALSE(styles().contains("new.example"));
    // The table is full, but this site is already in it. The sheet grows from 1 to 2 bytes while
    // the number of sites stays the same.
    EXPECT_TRUE(port.set_site_style(profile, "s0.example", bytes(2, 'z')));
    EXPECT_EQ(styles().at("s0.example")->size(), 2u);
    EXPECT_EQ(styles().size(), engine::kMaxStyledSites);

    // A pick number outside its range never reaches the host.
    constexpr std::string_view kTabText = "01HZX3K7M8N9P0Q1R2S3T4V5W6";
    // The valid range starts at 1 and includes the maximum. Both neighbours, 0 and the maximum
    // plus one, are refused by the port itself, so the answer is false without the host being
    // asked.
    EXPECT_FALSE(port.clear_page_pick(kTabText, 0));
    EXPECT_FALSE(port.clear_page_pick(kTabText, app::page_assist::kMaxPickNumber + 1));
    EXPECT_TRUE(port.clear_page_pick(kTabText, app::page_assist::kMaxPickNumber));

    // The view made for this test is removed before the host is taken down. Taking it down belongs
    // to the same thread, as the host lives in that thread's cells.
    host->content_styles().views.clear();
    EXPECT_TRUE(engine::take_down_engine_host());
  }).join();
}

// An approval in the site styles reaches the engine host's table of the profile through the program's page port:
// what is approved there is what the site's pages wear, and what the engine would drop is never approved.
TEST(PageAssistSiteStyles, AnApprovedStyleIsTheSheetTheEngineHostKeepsForTheSite) {
  std::thread([] {
    engine::EngineHost* host = installed_engine_host();
    ASSERT_TRUE(host);
    const std::string profile = "01HZX3K7M8N9P0Q1R2S3T4V5P0";
    const engine::EngineKey key = *core::parse_canonical_ulid(profile);
    const engine::ViewKey profile_key{key.hi, key.lo};
    // Reads the sheet straight from the engine host's table, not from the style host's own
    // records. What it returns is therefore what the engine really received, and an empty result
    // means that the site has no entry.
    const auto held = [&]() -> std::optional<std::string> {
      const auto& table = host->content_styles().site_styles[profile_key];
      const auto found = table.find("news.example");
      if (found == table.end()) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(found->second->data()), found->second->size());
    };
    // A store that accepts every save and remembers nothing. Since saving cannot fail here, a
    // result of Full must come from the size of the sheets.
    struct Memory final : page_assist::PageStyleStore {
      std::vector<page_assist::StoredPageStyle> load(std::string_view) override { return {}; }
      bool save(std::string_view, const std::vector<page_assist::StoredPageStyle>&) override { return true; }
    };
    page_assist::PageStyleHost styles(
        std::make_shared<Memory>(),
        assistant_style_pages({}, std::make_shared<engine::HostPageEngine>(std::make_shared<InlineLoop>())),
        [] { return std::uint64_t{40}; });
    // The sizes are chosen so that each sheet fits alone while their sum of 17,000 bytes does not.
    // The second is refused next to the first and accepted once the first is disabled.
    const std::string first(10'000, 'a');
    const std::string second(7'000, 'b');
    using State = ipc::page_assist::PageStyleStateV1;
    EXPECT_EQ(styles.approve_site_style(profile, "news.example", "First", first).state, State::Applied);
    EXPECT_EQ(held(), first);
    // Together they would pass what the engine takes for a site.
    EXPECT_EQ(styles.approve_site_style(profile, "news.example", "Second", second).state, State::Full);
    EXPECT_EQ(held(), first);
    // The style's identifier is made from the 40 given as seed and the counter's first value, so
    // s40-1 is the first approved style. Disabling it takes the site's sheet out of the engine's
    // table, which frees the room for the second.
    styles.change_site_style(profile, "news.example", "s40-1", page_assist::PageStyleChange::Disable);
    EXPECT_EQ(held(), std::nullopt);
    EXPECT_EQ(styles.approve_site_style(profile, "news.example", "Second", second).state, State::Applied);
    EXPECT_EQ(held(), second);
    EXPECT_TRUE(engine::take_down_engine_host());
  }).join();
}

// ---- The pages a reply reads ----------------------------------------------------------------------------------------

// Each entry of the tab's reading is the passage of its number: its class is the node's kind, its detail the
// heading's level, the field's kind and the check's state; a link is of the page's site or another; a password
// field shows no value whatever the entry held.
TEST(PageAssistPageReading, TheReadingsEntriesBecomeTheReadoutsNodes) {
  using engine::ReadClass;
  using page_assist::PageNodeKind;
  // One number fills several fields of the entry, and its parity decides whether the passage can
  // be cited. Odd entries such as 1, 3 and 21 are citable and even ones are not, which the last
  // column of the expected rows repeats.
  const auto entry = [](ReadClass read_class, std::uint8_t detail, std::uint16_t number, std::string text,
                        std::optional<std::string> value = std::nullopt,
                        std::optional<std::string> link = std::nullopt) {
    return engine::ReadingEntry{
        std::move(text), std::move(value), std::move(link), read_class, detail, number, number % 2 == 1, 0, number};
  };
  // The detail number means something different for each class: a level for the heading, the kind
  // of field for the text fields, and on or off for the checks. Entry 4 carries a value although
  // it is a password field, to prove that the value is dropped.
  const std::vector<engine::ReadingEntry> entries{
      entry(ReadClass::Heading, 1, 1, "Sign up"),
      entry(ReadClass::TextField, 0, 2, "Name", "ada"),
      entry(ReadClass::TextField, 2, 3, "Age", "7"),
      entry(ReadClass::TextField, 3, 4, "Secret", "hunter2"),
      entry(ReadClass::Check, 1, 5, "News"),
      entry(ReadClass::Check, 0, 6, "Terms"),
      entry(ReadClass::Link, 0, 7, "Help", std::nullopt, "https://www.example.com/help"),
      entry(ReadClass::Link, 0, 8, "Away", std::nullopt, "https://other.org/"),
      entry(ReadClass::Choice, 0, 21, ""),
      entry(ReadClass::Other, 0, 22, "Chart"),
  };
  const auto nodes = page_assist_nodes_of_reading(entries, "https://example.com/a");
  using Row = std::tuple<PageNodeKind, std::uint16_t, std::string, std::uint8_t, std::optional<std::string>,
                         std::uint8_t, bool>;
  std::vector<Row> got;
  // Each node is flattened into a tuple so that the whole list can be compared at once, order
  // included. The link's address is not part of the row and is checked on its own below.
  for (const auto& node : nodes.nodes) {
    got.emplace_back(node.kind, node.passage, node.text, node.sub_kind, node.value, node.detail_level, node.citable);
  }
  const auto field = [](page_assist::FieldKind kind) { return static_cast<std::uint8_t>(kind); };
  const std::vector<Row> expected{
      {PageNodeKind::Heading, 1, "Sign up", 1, std::nullopt, 0, true},
      {PageNodeKind::Field, 2, "Name", field(page_assist::FieldKind::Plain), "ada", 1, false},
      {PageNodeKind::Field, 3, "Age", field(page_assist::FieldKind::Number), "7", 1, true},
      {PageNodeKind::Field, 4, "Secret", field(page_assist::FieldKind::Password), std::nullopt, 1, false},
      {PageNodeKind::Checkbox, 5, "News", page_assist::kCheckboxOn, std::nullopt, 1, true},
      {PageNodeKind::Checkbox, 6, "Terms", 0, std::nullopt, 1, false},
      {PageNodeKind::Link, 7, "Help", page_assist::kSameSiteLink, std::nullopt, 1, true},
      {PageNodeKind::Link, 8, "Away", 0, std::nullopt, 1, false},
      {PageNodeKind::Select, 21, "", 0, std::nullopt, 1, true},
      {PageNodeKind::Other, 22, "Chart", 0, std::nullopt, 2, false},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(nodes.nodes[6].address, std::optional<std::string>("https://www.example.com/help"));
  // The readout the model is sent: a passage per entry under its number, the password's value nowhere.
  const auto readout = page_assist::render_page_readout("a", "example.com", "example.com", nodes, nullptr);
  // The passage label joins the prefix handed to the renderer with the entry's number, so entry 2
  // of readout a appears as @a2. The last check searches the complete text, not just the
  // password's line, for the value that must not be there.
  EXPECT_NE(readout.text.find("@a2 field \"Name\" value=\"ada\""), std::string::npos) << readout.text;
  EXPECT_NE(readout.text.find("@a5 checkbox:on \"News\""), std::string::npos) << readout.text;
  EXPECT_NE(readout.text.find("@a6 checkbox:off \"Terms\""), std::string::npos) << readout.text;
  EXPECT_EQ(readout.text.find("hunter2"), std::string::npos) << readout.text;
}

TEST(PageAssistPageReading, TheOutlineAnswerBecomesTheRawOutline) {
  // The two string pieces form one JSON text. It mixes good entries with faulty ones to prove that
  // a faulty part is dropped by itself: the region without a selector and the font that is a
  // number disappear, while the rest of the outline is kept.
  const auto raw = page_assist_raw_outline(
      R"({"n":[{"s":"main#content","k":"main","c":3,"b":[255,255,255],"f":[17,17,17]},{"s":"x","k":"odd","c":1},)"
      R"({"k":"main"}],"ft":["Inter",7],"bg":[10,11,12],"tx":[1,2],"ln":[0,0,256],"ac":[1,2,3],"dk":true})");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->regions.size(), 2U);
  EXPECT_EQ(raw->regions[0].selector, "main#content");
  EXPECT_EQ(raw->regions[0].kind, page_assist::RegionKind::Main);
  EXPECT_EQ(raw->regions[0].count, 3);
  EXPECT_EQ(raw->regions[0].background, (std::optional<page_assist::HexColour>({255, 255, 255})));
  // A region kind the parser does not know becomes Other and the region stays in the list, unlike
  // the region without a selector.
  EXPECT_EQ(raw->regions[1].kind, page_assist::RegionKind::Other);
  EXPECT_EQ(raw->fonts, std::vector<std::string>{"Inter"});
  EXPECT_EQ(raw->background, (std::optional<page_assist::HexColour>({10, 11, 12})));
  EXPECT_EQ(raw->text, std::nullopt) << "a colour of two parts";
  EXPECT_EQ(raw->link, std::nullopt) << "a part past 255";
  EXPECT_EQ(raw->accent, (std::optional<page_assist::HexColour>({1, 2, 3})));
  EXPECT_TRUE(raw->dark);
  EXPECT_EQ(page_assist_raw_outline("[1]"), std::nullopt);
  // The filling alone already has the permitted length, so the quotes and braces around it push
  // the text past the limit and the whole answer is refused, although it is valid JSON.
  EXPECT_EQ(page_assist_raw_outline(R"({"n":")" + std::string(kPageOutlineReplyLimit, 'a') + R"("})"), std::nullopt);
}

}  // namespace page_assist_desktop_test
