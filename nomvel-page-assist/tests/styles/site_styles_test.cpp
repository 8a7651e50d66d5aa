// The site styles over a store in memory that can refuse or park a save, and a page port that knows a few tabs and
// records every stylesheet it hands to a site's pages.

#include "nomvel/page_assist/styles/site_styles.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace site_styles_test {
namespace {

using namespace nomvel::page_assist;
namespace ipa = nomvel::ipc::page_assist;
using ipa::PageStyleStateV1;
using ipa::PageStyleV1;

// Differs from the second profile used further down in its last character only, so a lookup has to
// compare the whole identifier.
const std::string kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";

StoredPageStyle row(std::string site, std::string id, std::string css, bool enabled) {
  return StoredPageStyle{std::move(site), PageStyleV1{std::move(id), "summary of " + id, std::move(css), enabled}};
}
// Views list a style without its sheet, so the expected form is the stored style with `css`
// emptied and the rest kept.
PageStyleV1 shown(const StoredPageStyle& stored) {
  PageStyleV1 out = stored.style;
  out.css.clear();
  return out;
}

// `mutex` guards the rows and the parking flags, and `changed` signals both that a save has parked
// and that it may go on. Tests set the switches directly, before they start a thread that could
// read them.
class MemoryStore final : public PageStyleStore {
 public:
  std::vector<StoredPageStyle> load(std::string_view profile) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex);
      ++loads;
      // The hook is copied under the lock and called without it. A hook may call the host, which
      // can come back into `load` or `save` and would block on this mutex. The copy also keeps the
      // running function alive when the hook clears `during_load`.
      during = during_load;
    }
    if (during) during();
    std::lock_guard lock(mutex);
    // An unknown profile gets an empty list here, so it loads as one without styles and not as a
    // failure.
    return rows[std::string(profile)];
  }
  bool save(std::string_view profile, const std::vector<StoredPageStyle>& styles) override {
    std::unique_lock lock(mutex);
    // The flag is cleared before the wait, so just one save parks and a later one passes straight
    // through. Waiting releases the mutex, which lets other threads save or read the rows in the
    // meantime.
    if (park_next) {
      park_next = false;
      parked = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !parked; });
    }
    // Checked before the rows are written, so a refused save leaves the earlier list in place.
    if (refuse) return false;
    rows[std::string(profile)] = styles;
    return true;
  }
  // Waits until a save is parked, then lets it go on once `meanwhile` has been started.
  void when_parked(const std::function<void()>& meanwhile) {
    {
      std::unique_lock lock(mutex);
      // The predicate makes the order of arrival irrelevant: if the save has parked already, this
      // returns at once.
      changed.wait(lock, [&] { return parked; });
    }
    // Runs without the mutex, so that a thread started here can get as far as its own save while
    // the first one is still held.
    meanwhile();
    std::lock_guard lock(mutex);
    parked = false;
    changed.notify_all();
  }
  std::vector<StoredPageStyle> stored() {
    std::lock_guard lock(mutex);
    return rows[kProfile];
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<StoredPageStyle>> rows;
  // Called at the start of each load, before the rows are read. It may block, call back into the
  // host or throw.
  std::function<void()> during_load;
  bool refuse = false;
  bool park_next = false;
  bool parked = false;
  // Counted before the hook runs, so a load that throws is included.
  int loads = 0;
};

using Applied = std::tuple<std::string, std::string, std::string>;

// `applied` is locked because two threads may push stylesheets at once. `tabs` is not: the rig
// fills it before the host is used, and it stays unchanged from then on.
class RecordingPages final : public PageStylePages {
 public:
  std::optional<PageStyleTab> tab(std::string_view tab) override {
    const auto found = tabs.find(std::string(tab));
    // An unknown tab gives no value at all, unlike a known tab whose site is absent, such as
    // "tab-plain". The views have to cope with both.
    if (found == tabs.end()) return std::nullopt;
    return found->second;
  }
  void apply_site_styles(std::string_view profile, std::string_view site, std::string stylesheet) override {
    std::lock_guard lock(mutex);
    applied.emplace_back(std::string(profile), std::string(site), std::move(stylesheet));
  }
  std::mutex mutex;
  std::map<std::string, PageStyleTab> tabs;
  std::vector<Applied> applied;
};

// The members are built in the order of their declaration, so `host` comes last and finds the
// store, the pages and the clock ready. The clock lambda holds `this`, so a rig must stay where it
// was built. The rows are filled in after the host exists, which works because a profile is loaded
// on its first use.
struct Rig {
  explicit Rig(std::vector<StoredPageStyle> stored = {}) {
    store->rows[kProfile] = std::move(stored);
    pages->tabs["tab-a"] = PageStyleTab{kProfile, "a.example"};
    pages->tabs["tab-plain"] = PageStyleTab{kProfile, std::nullopt};
  }
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<RecordingPages> pages = std::make_shared<RecordingPages>();
  // Tests move the clock by assigning here. The value shows up in new ids, as in "s5000-1".
  std::uint64_t now_ms = 5'000;
  PageStyleHost host{store, pages, [this] { return now_ms; }};
};

// `count` styles of `site` whose sheets hold `total` bytes in all.
std::vector<StoredPageStyle> styles_of(std::string site, std::size_t count, std::size_t total, bool enabled = false) {
  std::vector<StoredPageStyle> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The remainder goes to the first style so that the sizes add up exactly: 40,000 over 7 gives
    // 5,716 bytes once and 5,714 six times. With a count of 0 the loop body never runs, so nothing
    // is divided by zero.
    const std::size_t bytes = total / count + (i == 0 ? total % count : 0);
    out.push_back(row(site, "r" + std::to_string(i), std::string(bytes, 'x'), enabled));
  }
  return out;
}

// Two limits apply separately. 40,000 + 9,152 is exactly 49,152 and fits, one byte more does not;
// eight small styles leave no room even for one byte.
TEST(SiteStyleRoom, EightStylesAnd49152BytesPerExactSiteDisabledOnesCounted) {
  struct Case {
    const char* name;
    std::vector<StoredPageStyle> stored;
    std::string site;
    std::size_t bytes;
    bool room;
  };
  auto mixed = styles_of("a.example", 7, 40'000);
  // One enabled style among disabled ones must give the same answer as seven disabled ones, since
  // both kinds take up storage.
  mixed[3].style.enabled = true;
  const Case cases[] = {
      {"7 styles of 40,000 bytes + 9,152", styles_of("a.example", 7, 40'000), "a.example", 9'152, true},
      {"7 styles of 40,000 bytes + 9,153", styles_of("a.example", 7, 40'000), "a.example", 9'153, false},
      {"disabled and enabled alike", mixed, "a.example", 9'153, false},
      {"8 styles + 1 byte", styles_of("a.example", 8, 80), "a.example", 1, false},
      {"no style, 49,152 bytes", {}, "a.example", 49'152, true},
      {"no style, 49,153 bytes", {}, "a.example", 49'153, false},
      {"another site's styles never count", styles_of("a.example", 8, 49'152), "b.example", 49'152, true},
      {"sites are exact texts", styles_of("a.example", 8, 80), "A.example", 1, true},
  };
  for (const Case& c : cases) {
    Rig rig(c.stored);
    EXPECT_EQ(rig.host.site_style_room(kProfile, c.site, c.bytes), c.room) << c.name;
  }
  // Removing one of eight makes room again.
  Rig rig(styles_of("a.example", 8, 80));
  // This call also loads the profile, so the answer after the removal shows that the list already
  // held by the host was updated.
  ASSERT_FALSE(rig.host.site_style_room(kProfile, "a.example", 1));
  rig.host.change_site_style(kProfile, "a.example", "r5", PageStyleChange::Remove);
  EXPECT_TRUE(rig.host.site_style_room(kProfile, "a.example", 1));
}

// A new style goes to the end of the whole profile's list, behind those of other sites, and is
// enabled from the start.
TEST(SiteStyleApproval, AnApprovedStyleIsStoredLastAndRestylesTheSitesPages) {
  const StoredPageStyle on = row("a.example", "s1-1", "p{color:red}", true);
  const StoredPageStyle off = row("a.example", "s1-2", "h1{margin:0}", false);
  const StoredPageStyle other = row("b.example", "s1-3", "a{color:blue}", true);
  Rig rig({on, off, other});
  // The id joins the clock and a running counter. Both approvals fall in the same millisecond, and
  // the counter alone keeps them apart.
  const auto first = rig.host.approve_site_style(kProfile, "a.example", "Cards", "div{padding:4px}");
  const auto second = rig.host.approve_site_style(kProfile, "a.example", "Wider", "main{width:90%}");
  EXPECT_EQ(first, (StyleApproval{PageStyleStateV1::Applied, "s5000-1"}));
  EXPECT_EQ(second, (StyleApproval{PageStyleStateV1::Applied, "s5000-2"}));
  const std::vector<StoredPageStyle> expected = {
      on,
      off,
      other,
      StoredPageStyle{"a.example", PageStyleV1{"s5000-1", "Cards", "div{padding:4px}", true}},
      StoredPageStyle{"a.example", PageStyleV1{"s5000-2", "Wider", "main{width:90%}", true}},
  };
  EXPECT_EQ(rig.store->stored(), expected);
  EXPECT_EQ(rig.host.cached_site_styles(kProfile), expected);
  // Each approval pushes the site's complete stylesheet, not just the new sheet. The disabled
  // "h1{margin:0}" and the sheet of "b.example" must not appear in it.
  EXPECT_EQ(rig.pages->applied,
            (std::vector<Applied>{{kProfile, "a.example", "p{color:red}div{padding:4px}"},
                                  {kProfile, "a.example", "p{color:red}div{padding:4px}main{width:90%}"}}));
}

// The 40,000 stored bytes are disabled because an approved style starts enabled and the engine's
// smaller bound counts enabled sheets. That way the storage limit alone decides those rows. In the
// engine rows it is the other way round: 10,000 + 7,000 is far below 49,152 but above 16,384,
// while 10,000 + 6,384 meets the bound exactly.
TEST(SiteStyleApproval, WhatEndsFullChangesNothing) {
  struct Case {
    const char* name;
    std::vector<StoredPageStyle> stored;
    std::size_t bytes;
    bool refuse;
    std::optional<std::string> id;  // none: Full
  };
  const Case cases[] = {
      {"7 disabled styles of 40,000 bytes + 9,152", styles_of("a.example", 7, 40'000), 9'152, false, "s5000-1"},
      {"7 disabled styles of 40,000 bytes + 9,153", styles_of("a.example", 7, 40'000), 9'153, false, std::nullopt},
      {"8 styles + 1 byte", styles_of("a.example", 8, 80), 1, false, std::nullopt},
      {"a refused save", {}, 10, true, std::nullopt},
      // The engine takes at most 16,384 bytes for a site: an enabled 10,000-byte style leaves no room for 7,000.
      {"over the engine's bound", styles_of("a.example", 1, 10'000, true), 7'000, false, std::nullopt},
      {"the same with the first one off", styles_of("a.example", 1, 10'000, false), 7'000, false, "s5000-1"},
      {"exactly the engine's bound", styles_of("a.example", 1, 10'000, true), 6'384, false, "s5000-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.stored);
    rig.store->refuse = c.refuse;
    const auto approval = rig.host.approve_site_style(kProfile, "a.example", "Big", std::string(c.bytes, 'y'));
    EXPECT_EQ(approval.id, c.id);
    EXPECT_EQ(approval.state, c.id ? PageStyleStateV1::Applied : PageStyleStateV1::Full);
    // The rest holds for Full only. The cached list is compared as well as the stored one, because
    // a host that changed its list before a failed save would go on showing a style that was never
    // stored.
    if (c.id) continue;
    EXPECT_EQ(rig.store->stored(), c.stored);
    EXPECT_EQ(rig.host.cached_site_styles(kProfile), c.stored);
    EXPECT_TRUE(rig.pages->applied.empty());
  }
}

TEST(SiteStyleApproval, AnIdAStoredStyleHoldsIsNotGivenAgain) {
  // An earlier run stored "s5000-1" and "s5000-2"; this run's clock and counter start again.
  Rig rig({row("a.example", "s5000-1", "p{}", false), row("b.example", "s5000-2", "p{}", false)});
  // Counter values 1 and 2 are both taken, the second by another site, so ids have to be unique
  // within the profile and not just within a site.
  EXPECT_EQ(rig.host.approve_site_style(kProfile, "a.example", "New", "h1{}").id, "s5000-3");
  rig.now_ms = 5'001;
  // A new millisecond does not restart the counter, which goes on from 3 to 4.
  EXPECT_EQ(rig.host.approve_site_style(kProfile, "a.example", "Next", "h2{}").id, "s5001-4");
}

// Follows a proposal from being held, through being taken by its three-part key, to being settled
// against the host.
TEST(SiteStyleApproval, TheDecisionSettlesTheProposalOnce) {
  Rig rig;
  PendingStyleProposals pending;
  pending.hold("c1", 2, 3, PendingStyleProposal{kProfile, "a.example", "Cards", "div{}", 4});
  pending.hold("c1", 2, 5, PendingStyleProposal{kProfile, "a.example", "Calm", "p{}", 1});
  // Shares its last two key parts with the first proposal, so the first part must count in the
  // lookup.
  pending.hold("c2", 2, 3, PendingStyleProposal{kProfile, "b.example", "Dark", "body{}", 2});

  // Taking hands the proposal over and removes it, which is what keeps a repeated decision from
  // storing the style twice.
  const auto approved = pending.take("c1", 2, 3);
  ASSERT_TRUE(approved);
  EXPECT_FALSE(pending.take("c1", 2, 3)) << "a second decision on the block finds nothing";
  EXPECT_EQ(settle_style_proposal(rig.host, *approved, ipa::PageAssistDecisionV1::Approve),
            (ipa::PageStyleProposalV1{"s5000-1", "Cards", "a.example", 4, PageStyleStateV1::Applied}));
  const auto declined = pending.take("c1", 2, 5);
  ASSERT_TRUE(declined);
  // A declined proposal gets no id, while its summary, site and number are carried over unchanged.
  EXPECT_EQ(settle_style_proposal(rig.host, *declined, ipa::PageAssistDecisionV1::Decline),
            (ipa::PageStyleProposalV1{std::nullopt, "Calm", "a.example", 1, PageStyleStateV1::Declined}));
  EXPECT_EQ(rig.store->stored().size(), 1U) << "only the approval is stored";

  // Drops what is held under the first key part, with no need to name the other two.
  pending.forget("c2");
  EXPECT_FALSE(pending.take("c2", 2, 3));
  // The oldest proposal gives way once the table is full.
  for (std::uint16_t block = 0; block <= kMaxPendingStyleProposals; ++block) {
    pending.hold("c3", 1, block, PendingStyleProposal{kProfile, "a.example", "S", "p{}", 1});
  }
  EXPECT_FALSE(pending.take("c3", 1, 0));
  EXPECT_TRUE(pending.take("c3", 1, kMaxPendingStyleProposals));
}

// Each row makes one change through a tab, then compares the returned view, a fresh view, the
// cached list and the pushed stylesheets.
TEST(SiteStyleChanges, SwitchingAndRemovingAnswerWhatHoldsAfterwards) {
  const StoredPageStyle a1 = row("a.example", "s1", "body{color:red}", true);
  const StoredPageStyle b1 = row("b.example", "s2", "p{margin:0}", true);
  const StoredPageStyle a2 = row("a.example", "s3", "h1{font-size:2em}", false);
  const StoredPageStyle a3 = row("a.example", "s4", "li{}", false);
  // Takes its row by value, so the shared rows above keep their own switch.
  const auto with = [](StoredPageStyle r, bool enabled) {
    r.style.enabled = enabled;
    return r;
  };
  // With "body{color:red}" on, one byte past what the engine takes for the site.
  const StoredPageStyle big = row("a.example", "s5", std::string(16'384 - 14, 'z'), false);
  struct Case {
    const char* name;
    std::vector<StoredPageStyle> before;
    std::string style;
    PageStyleChange change;
    bool refuse;
    std::vector<StoredPageStyle> after;
    // Empty when nothing changed. That differs from an entry with an empty sheet, which is what
    // the site is sent when its last enabled style goes off.
    std::vector<Applied> applied;
  };
  const Case cases[] = {
      {"switching off the only enabled style pushes nothing for the site",
       {a1, b1, a2},
       "s1",
       PageStyleChange::Disable,
       false,
       {with(a1, false), b1, a2},
       {{kProfile, "a.example", ""}}},
      {"switching one on joins the enabled sheets in list order",
       {a1, b1, a2},
       "s3",
       PageStyleChange::Enable,
       false,
       {a1, b1, with(a2, true)},
       {{kProfile, "a.example", "body{color:red}h1{font-size:2em}"}}},
      {"removal keeps the order of the others",
       {a1, b1, a2, a3},
       "s3",
       PageStyleChange::Remove,
       false,
       {a1, b1, a3},
       {{kProfile, "a.example", "body{color:red}"}}},
      {"an id stored under another site", {a1, b1, a2}, "s2", PageStyleChange::Disable, false, {a1, b1, a2}, {}},
      {"no such id", {a1, b1, a2}, "s9", PageStyleChange::Remove, false, {a1, b1, a2}, {}},
      {"a refused save", {a1, b1, a2}, "s1", PageStyleChange::Disable, true, {a1, b1, a2}, {}},
      {"switching on past the engine's bound", {a1, big}, "s5", PageStyleChange::Enable, false, {a1, big}, {}},
      {"up to the bound",
       {with(a1, false), big},
       "s5",
       PageStyleChange::Enable,
       false,
       {with(a1, false), with(big, true)},
       {{kProfile, "a.example", big.style.css}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.before);
    rig.store->refuse = c.refuse;
    const auto view = rig.host.change_tab_style("tab-a", c.style, c.change);
    std::vector<PageStyleV1> listed;
    // The expected view comes from the rows expected afterwards: the tab's own site only, in
    // stored order, without sheets.
    for (const auto& stored : c.after) {
      if (stored.site == "a.example") listed.push_back(shown(stored));
    }
    EXPECT_EQ(view, (ipa::PageStylesV1{2, "tab-a", "a.example", listed}));
    // The answer to the change and a separate read must agree, also after a refused save or an
    // unknown id.
    EXPECT_EQ(rig.host.styles_of_site("tab-a"), view);
    EXPECT_EQ(rig.host.cached_site_styles(kProfile), c.after);
    if (!c.refuse) EXPECT_EQ(rig.store->stored(), c.after);
    // Compares the full record, so a needless push after a change that did nothing fails here.
    EXPECT_EQ(rig.pages->applied, c.applied);
  }
}

TEST(SiteStyleViews, TabsAndProfilesAnswerTheirViews) {
  const StoredPageStyle b1 = row("b.example", "s1", "p{}", true);
  const StoredPageStyle a1 = row("a.example", "s2", "h1{}", false);
  const StoredPageStyle b2 = row("b.example", "s3", "li{}", true);
  const StoredPageStyle upper = row("B.example", "s4", "a{}", true);
  const StoredPageStyle a2 = row("a.example", "s5", "ol{}", true);
  // The styles of the two lower-case sites alternate in the list, so the views have to gather them
  // by site and still keep list order within each.
  Rig rig({b1, a1, b2, upper, a2});
  // A tab without a site and a tab that is gone answer alike: the tab's own id, no site and no
  // styles.
  for (const std::string tab : {"tab-plain", "tab-gone"}) {
    EXPECT_EQ(rig.host.styles_of_site(tab), (ipa::PageStylesV1{2, tab, std::nullopt, {}})) << tab;
  }
  EXPECT_EQ(rig.host.styles_of_site("tab-a"), (ipa::PageStylesV1{2, "tab-a", "a.example", {shown(a1), shown(a2)}}));
  // Byte order puts "B.example" before the lower-case sites.
  EXPECT_EQ(rig.host.all_site_styles(kProfile), (ipa::PageStylesAllV1{2,
                                                                      kProfile,
                                                                      {{"B.example", {shown(upper)}},
                                                                       {"a.example", {shown(a1), shown(a2)}},
                                                                       {"b.example", {shown(b1), shown(b2)}}}}));
  // A profile with nothing stored answers with an empty list of sites, not with an error.
  EXPECT_EQ(rig.host.all_site_styles("01HZX3K5Q8M4N7P2R9S6T1V0WZ"),
            (ipa::PageStylesAllV1{2, "01HZX3K5Q8M4N7P2R9S6T1V0WZ", {}}));
  // The panel reads the profile as its 26-character identifier text.
  ASSERT_EQ(kProfile.size(), 26U);
  EXPECT_NE(nomvel::json::write(rig.host.all_site_styles(kProfile)).find("\"profile\":\"" + kProfile + "\""),
            std::string::npos);
}

// A stand-in of the stylesheet check: refuses a sheet holding "refused", cleans the rest to one rule per line.
std::expected<ValidatedStylesheet, StylesheetRefusal> check_sheet(std::string_view css) {
  // Stands for a sheet that was accepted when stored but no longer passes the check.
  if (css.find("refused") != std::string_view::npos) return std::unexpected(StylesheetRefusal::Forbidden);
  std::string cleaned(css);
  // Makes the cleaned text differ from the input, "p { color: red }" becoming "p{color:red}", so
  // the test can tell which of the two is kept.
  std::erase(cleaned, ' ');
  return ValidatedStylesheet{cleaned, 1, 0};
}

TEST(StoredSiteStyles, AStoredStyleIsKeptOnlyWhenItsSheetPassesAgain) {
  struct Case {
    const char* name;
    std::string object;
    // Keeps two failures apart: Refused when the object reads well but its sheet fails the check,
    // Unreadable when the JSON or its shape is wrong.
    std::expected<StoredPageStyle, StoredStyleRefusal> read;
  };
  const Case cases[] = {
      {"kept in its cleaned form", R"({"id":"s1-1","summary":"Cards","css":"p { color: red }","enabled":true})",
       StoredPageStyle{"a.example", PageStyleV1{"s1-1", "Cards", "p{color:red}", true}}},
      {"a later version's key", R"({"id":"s1-1","summary":"S","css":"p{}","enabled":false,"later":1})",
       StoredPageStyle{"a.example", PageStyleV1{"s1-1", "S", "p{}", false}}},
      {"a sheet now refused", R"({"id":"s1-1","summary":"S","css":"p{refused}","enabled":true})",
       std::unexpected(StoredStyleRefusal::Refused)},
      {"no switch", R"({"id":"s1-1","summary":"S","css":"p{}"})", std::unexpected(StoredStyleRefusal::Unreadable)},
      {"not an object", R"(["s1-1","S","p{}"])", std::unexpected(StoredStyleRefusal::Unreadable)},
      {"not JSON", R"({"id":)", std::unexpected(StoredStyleRefusal::Unreadable)},
  };
  for (const Case& c : cases) {
    // The site comes from the argument, as the stored object does not hold it. The check is passed
    // in, which lets the test decide what is refused.
    EXPECT_EQ(read_page_style("a.example", c.object, &check_sheet), c.read) << c.name;
  }
}

// Two threads ask for a profile that is not loaded yet. One must load it while the other waits for
// that result.
TEST(SiteStyleCacheThreads, TwoFirstUsesLoadTheProfileOnce) {
  // Thread timing differs from run to run, so the race is tried repeatedly, each time with a new
  // host that has loaded nothing.
  for (int round = 0; round < 20; ++round) {
    Rig rig({row("a.example", "s1", "p{}", true)});
    // The first load holds on until the second use has begun waiting for it.
    std::promise<void> second_started;
    const std::shared_future<void> started = second_started.get_future().share();
    // Whichever thread gets to load first, this wait ends, because the second thread gives its
    // signal before it calls the host.
    rig.store->during_load = [&] {
      started.wait();
      // The signal comes just before the second call, so this pause gives that call time to reach
      // the host while the load is still under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    std::vector<StoredPageStyle> seen[2];
    // Each thread writes its own slot, and both slots are read only after the joins, so they need
    // no lock.
    std::thread first([&] { seen[0] = rig.host.cached_site_styles(kProfile); });
    std::thread second([&] {
      second_started.set_value();
      seen[1] = rig.host.cached_site_styles(kProfile);
    });
    first.join();
    second.join();
    ASSERT_EQ(rig.store->loads, 1) << "round " << round;
    EXPECT_EQ(seen[0], rig.store->stored());
    EXPECT_EQ(seen[1], seen[0]);
  }
}

// Calls made from inside a load run on the loading thread. Waiting there for the load to finish
// would never end, so the host has to answer without the list.
TEST(SiteStyleCacheThreads, AStoreCallingBackDuringItsLoadDoesNotWaitForItself) {
  const std::string other = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
  Rig rig({row("a.example", "s1", "p{}", true)});
  rig.store->rows[other] = {row("b.example", "s2", "h1{}", true)};
  std::vector<StoredPageStyle> inside_same;
  std::vector<StoredPageStyle> inside_other;
  StyleApproval inside_approval;
  bool once = false;
  rig.store->during_load = [&] {
    // Loading the other profile runs this hook again. The flag makes that inner run return at once
    // instead of recursing.
    if (std::exchange(once, true)) return;
    inside_same = rig.host.cached_site_styles(kProfile);
    inside_other = rig.host.cached_site_styles(other);
    inside_approval = rig.host.approve_site_style(kProfile, "a.example", "S", "li{}");
    rig.host.change_site_style(kProfile, "a.example", "s1", PageStyleChange::Remove);
  };
  // This call starts the outer load. Its result still holds "s1", so the removal tried during the
  // load had no effect.
  EXPECT_EQ(rig.host.styles_of_site("tab-a").styles, (std::vector<PageStyleV1>{shown(rig.store->rows[kProfile][0])}));
  // Within its own load the profile's list is not known: nothing is shown and nothing changes.
  EXPECT_TRUE(inside_same.empty());
  // Only the profile being loaded is unavailable; another one loads normally from inside the hook.
  EXPECT_EQ(inside_other, rig.store->rows[other]);
  // The site has room for the style, yet the answer is Full, because a list that is not known
  // cannot be added to.
  EXPECT_EQ(inside_approval.state, PageStyleStateV1::Full);
  EXPECT_EQ(rig.store->stored(), (std::vector<StoredPageStyle>{row("a.example", "s1", "p{}", true)}));
}

TEST(SiteStyleCacheThreads, ALoadThatThrowsLeavesTheNextUseToLoadAgain) {
  Rig rig({row("a.example", "s1", "p{}", true)});
  rig.store->during_load = [&] {
    // Clears itself so that the next load succeeds. The store runs a copy, so the assignment does
    // not destroy the function being executed.
    rig.store->during_load = nullptr;
    throw std::runtime_error("store gone");
  };
  EXPECT_THROW(static_cast<void>(rig.host.cached_site_styles(kProfile)), std::runtime_error);
  // A host that still took the failed load as running would wait here or answer with an empty
  // list.
  EXPECT_EQ(rig.host.cached_site_styles(kProfile), rig.store->stored());
}

TEST(SiteStyleCacheThreads, AToggleWhileAnApprovalSavesBothSurvive) {
  Rig rig({row("a.example", "s1", "p{}", true)});
  // Loads the profile beforehand, so the threads below overlap in their saves and not in a first
  // load.
  ASSERT_EQ(rig.host.cached_site_styles(kProfile).size(), 1U);
  rig.store->park_next = true;
  StyleApproval approval;
  std::thread approving([&] { approval = rig.host.approve_site_style(kProfile, "a.example", "New", "h1{}"); });
  std::thread toggling;
  rig.store->when_parked([&] {
    // The toggle starts while the approval's save is held. If both worked from the same old list,
    // the later save would undo the other's change: either "s1" would be on again or the new style
    // would be lost.
    toggling = std::thread([&] { rig.host.change_site_style(kProfile, "a.example", "s1", PageStyleChange::Disable); });
    // Time for a toggle that did not wait to save its own copy before the approval's save goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  // The approval is released by the time `when_parked` returns, so both joins end. Its result is
  // read only after them.
  approving.join();
  toggling.join();
  ASSERT_EQ(approval.state, PageStyleStateV1::Applied);
  const std::vector<StoredPageStyle> expected = {
      row("a.example", "s1", "p{}", false),
      StoredPageStyle{"a.example", PageStyleV1{"s5000-1", "New", "h1{}", true}},
  };
  EXPECT_EQ(rig.store->stored(), expected);
  EXPECT_EQ(rig.host.cached_site_styles(kProfile), expected);
  // The last push must reflect both changes: "s1" is off and only the new sheet is left.
  EXPECT_EQ(std::get<2>(rig.pages->applied.back()), "h1{}");
}

}  // namespace
}  // namespace site_styles_test
