// The page style commands in a real host over the style cache: a store in memory that can refuse a save, and a page
// port that knows a few tabs and records every stylesheet it is handed. The commands run as the program runs them,
// their host work on the blocking pool.

#include "nomvel/desktop/page_style_commands.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <barrier>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace page_style_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using ipc::page_assist::PageSiteStylesV1;
using ipc::page_assist::PageStylesAllV1;
using ipc::page_assist::PageStylesV1;
using ipc::page_assist::PageStyleV1;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// A 26-character upper-case identifier; the profile commands refuse the same text in lower case.
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";

// Keeps the styles per profile behind a lock, because commands reach it from the blocking pool and
// the last test from two threads at once. Tests read the fields without the lock, after the answer
// has arrived or the threads have been joined.
class MemoryStore final : public PageStyleStore {
 public:
  std::vector<StoredPageStyle> load(std::string_view profile) override {
    std::lock_guard lock(mutex);
    ++loads;
    return rows[std::string(profile)];
  }
  bool save(std::string_view profile, const std::vector<StoredPageStyle>& styles) override {
    std::lock_guard lock(mutex);
    // Counted before the refusal, so a refused save still shows as an attempt.
    ++saves;
    if (refuse) return false;
    // The whole list is replaced, so a writer working from an old copy would wipe out another's
    // change.
    rows[std::string(profile)] = styles;
    return true;
  }
  std::mutex mutex;
  std::map<std::string, std::vector<StoredPageStyle>> rows;
  bool refuse = false;
  int loads = 0;
  int saves = 0;
};

class RecordingPages final : public PageStylePages {
 public:
  std::optional<PageStyleTab> tab(std::string_view tab) override {
    std::lock_guard lock(mutex);
    ++asked;
    const auto found = tabs.find(std::string(tab));
    // No value means that the tab is not known; a known tab whose page has no site is a value with
    // an empty `site`.
    if (found == tabs.end()) return std::nullopt;
    return found->second;
  }
  void apply_site_styles(std::string_view profile, std::string_view site, std::string stylesheet) override {
    std::lock_guard lock(mutex);
    // Kept in call order, so the last element is the sheet handed over most recently.
    applied.emplace_back(std::string(profile), std::string(site), std::move(stylesheet));
  }
  std::mutex mutex;
  std::map<std::string, PageStyleTab> tabs;
  std::vector<std::tuple<std::string, std::string, std::string>> applied;
  int asked = 0;
};

StoredPageStyle row(std::string site, std::string id, std::string css, bool enabled) {
  // The summary follows from the id, so rows built separately from the same arguments compare
  // equal.
  return StoredPageStyle{std::move(site), PageStyleV1{id, "summary of " + id, std::move(css), enabled}};
}
// As the front-end sees a row: without its sheet.
PageStyleV1 shown(const StoredPageStyle& stored) {
  PageStyleV1 out = stored.style;
  out.css.clear();
  return out;
}

// A host with the style host installed (or not), over fresh stores.
struct Rig {
  explicit Rig(bool installed = true) {
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    if (installed) host.state().manage(styles);
    // The sites are interleaved, and "style-1" exists on both a.example and b.example, so a change
    // that ignored the site or the stored order would be seen.
    store->rows[std::string(kProfile)] = {a1, b1, a2, c1};
    pages->tabs["tab-a"] = PageStyleTab{std::string(kProfile), "a.example"};
    pages->tabs["tab-plain"] = PageStyleTab{std::string(kProfile), std::nullopt};
  }
  // Runs before the members are destroyed, while `io`, the stores and the host still exist for a
  // job that has not finished.
  ~Rig() { future_invokes::release_blocking_jobs(io); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  // Runs the io_context until the invoke is answered: a blocking job resumes the body through it.
  std::optional<InvokeAnswer> answered(std::string_view label, std::string_view command, const std::string& body) {
    // A rig can answer several invokes, so a new answer is recognised by the count having grown.
    const std::size_t before = host.answers().size();
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(body));
    // Stops at the first new answer, or gives up after 10,000 waits of at most 10 ms, about 100
    // seconds, and returns no value.
    for (int i = 0; i < 10'000 && host.answers().size() == before; ++i) {
      // An io_context that has run out of work is stopped and would return at once; restarting
      // lets it wait for the pool's job to post back.
      io.restart();
      io.run_one_for(10ms);
    }
    // Ends the capture begun above and drops the text. GoogleTest allows one stderr capture at a
    // time, so the next call needs this one closed.
    static_cast<void>(::testing::internal::GetCapturedStderr());
    return host.answers().size() > before ? host.last() : std::nullopt;
  }
  static InvokeAnswer tab_view(std::string tab, std::optional<std::string> site, std::vector<PageStyleV1> shown) {
    return InvokeAnswer{true, json::write(PageStylesV1{2, std::move(tab), std::move(site), std::move(shown)})};
  }
  static InvokeAnswer all_view(std::string profile, std::vector<PageSiteStylesV1> sites) {
    return InvokeAnswer{true, json::write(PageStylesAllV1{2, std::move(profile), std::move(sites)})};
  }

  const StoredPageStyle a1 = row("a.example", "style-1", "body{color:red}", true);
  const StoredPageStyle b1 = row("b.example", "style-1", "p{margin:0}", true);
  const StoredPageStyle a2 = row("a.example", "style-2", "h1{font-size:2em}", false);
  const StoredPageStyle c1 = row("c.example", "style.3", "a{}", true);
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<RecordingPages> pages = std::make_shared<RecordingPages>();
  std::shared_ptr<PageStyleHost> styles =
      std::make_shared<PageStyleHost>(store, pages, [] { return std::uint64_t{0}; });
  asio::io_context io;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, command_future_body(invoke.command));
  }};
};

class PageStyleCommands : public ::testing::Test, public Rig {};

TEST_F(PageStyleCommands, TheProgramRunsTheseBodies) {
  for (const std::string_view name : {"page_styles", "page_style_toggle", "page_style_remove", "page_styles_all",
                                      "page_style_toggle_for", "page_style_remove_for"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(page_style_body(name), nullptr);
    EXPECT_EQ(command_future_body(name), page_style_body(name));
  }
}

TEST_F(PageStyleCommands, TheTabCommandsAnswerTheTabsSiteAfterTheChange) {
  struct Case {
    std::string_view name;
    std::string_view command;
    std::string body;
    std::function<InvokeAnswer(const Rig&)> answer;
    std::vector<StoredPageStyle> stored;
    std::vector<std::tuple<std::string, std::string, std::string>> applied;
  };
  const std::string profile(kProfile);
  const auto disabled = [](StoredPageStyle r) {
    r.style.enabled = false;
    return r;
  };
  const auto enabled = [](StoredPageStyle r) {
    r.style.enabled = true;
    return r;
  };
  // The applied sheet is the site's enabled styles joined in stored order: enabling style-2 gives
  // "body{color:red}h1{font-size:2em}". With style-1 disabled or removed, the remaining style-2 is
  // off, so the sheet is empty but is still handed to the pages. Where no style matches, the
  // answer is the unchanged view and nothing is applied.
  const std::vector<Case> cases = {
      {"read in stored order", "page_styles", R"({"tab":"tab-a"})",
       [](const Rig& t) { return tab_view("tab-a", "a.example", {shown(t.a1), shown(t.a2)}); },
       {a1, b1, a2, c1}, {}},
      {"disable the only enabled style", "page_style_toggle", R"({"tab":"tab-a","style":"style-1","enabled":false})",
       [disabled](const Rig& t) {
         return tab_view("tab-a", "a.example", {shown(disabled(t.a1)), shown(t.a2)});
       },
       {disabled(a1), b1, a2, c1}, {{profile, "a.example", ""}}},
      {"enable the second", "page_style_toggle", R"({"tab":"tab-a","style":"style-2","enabled":true})",
       [enabled](const Rig& t) {
         return tab_view("tab-a", "a.example", {shown(t.a1), shown(enabled(t.a2))});
       },
       {a1, b1, enabled(a2), c1}, {{profile, "a.example", "body{color:red}h1{font-size:2em}"}}},
      {"remove", "page_style_remove", R"({"tab":"tab-a","style":"style-1"})",
       [](const Rig& t) { return tab_view("tab-a", "a.example", {shown(t.a2)}); },
       {b1, a2, c1}, {{profile, "a.example", ""}}},
      {"a style of another site", "page_style_toggle", R"({"tab":"tab-a","style":"style.3","enabled":false})",
       [](const Rig& t) { return tab_view("tab-a", "a.example", {shown(t.a1), shown(t.a2)}); },
       {a1, b1, a2, c1}, {}},
      {"a tab whose page has no site", "page_style_remove", R"({"tab":"tab-plain","style":"style-1"})",
       [](const Rig&) { return tab_view("tab-plain", std::nullopt, {}); }, {a1, b1, a2, c1}, {}},
      {"a closed tab", "page_styles", R"({"tab":"tab-gone"})",
       [](const Rig&) { return tab_view("tab-gone", std::nullopt, {}); }, {a1, b1, a2, c1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EXPECT_EQ(rig.answered("main", c.command, c.body), c.answer(rig));
    EXPECT_EQ(rig.store->rows[profile], c.stored);
    EXPECT_EQ(rig.pages->applied, c.applied);
  }
}

TEST_F(PageStyleCommands, ARefusalReachesNeitherHostNorStore) {
  struct Case {
    std::string_view name;
    std::string_view label;
    std::string body;
  };
  const Case cases[] = {
      {"an identifier with an underscore", "main", R"({"tab":"tab-a","style":"style_1","enabled":false})"},
      {"an empty identifier", "main", R"({"tab":"tab-a","style":"","enabled":false})"},
      {"the panel", "panel", R"({"tab":"tab-a","style":"style-1","enabled":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal is still a successful answer: it repeats the requested tab with no site and no
    // styles. The JSON is spelled out here, which pins the field names and the null.
    EXPECT_EQ(answered(c.label, "page_style_toggle", c.body),
              (InvokeAnswer{true, R"({"version":2,"tab":"tab-a","site":null,"styles":[]})"}));
  }
  // Zero calls show that the label and the identifiers are checked before the pages are asked for
  // the tab or the store for its styles.
  EXPECT_EQ(pages->asked, 0);
  EXPECT_EQ(store->loads, 0);
  EXPECT_EQ(store->saves, 0);
}

TEST_F(PageStyleCommands, ARefusedSaveChangesNothing) {
  // This read loads the profile first, so the refused changes below work on styles already in
  // memory.
  EXPECT_EQ(answered("main", "page_styles", R"({"tab":"tab-a"})"),
            tab_view("tab-a", "a.example", {shown(a1), shown(a2)}));
  store->refuse = true;
  // The answer shows style-1 still enabled: a change that could not be saved must not stay in the
  // cache.
  EXPECT_EQ(answered("main", "page_style_toggle", R"({"tab":"tab-a","style":"style-1","enabled":false})"),
            tab_view("tab-a", "a.example", {shown(a1), shown(a2)}));
  EXPECT_EQ(answered("main", "page_style_remove_for",
                     R"({"profile":")" + std::string(kProfile) + R"(","site":"b.example","style":"style-1"})"),
            all_view(std::string(kProfile), {{"a.example", {shown(a1), shown(a2)}},
                                             {"b.example", {shown(b1)}},
                                             {"c.example", {shown(c1)}}}));
  // Both changes were tried, one for the tab and one for the profile.
  EXPECT_EQ(store->saves, 2);
  // A sheet goes to the pages only for a change that was saved, so none arrives here.
  EXPECT_TRUE(pages->applied.empty());
  EXPECT_EQ(store->rows[std::string(kProfile)], (std::vector<StoredPageStyle>{a1, b1, a2, c1}));
}

TEST_F(PageStyleCommands, TheProfileCommandsCheckTheSiteAndTheProfile) {
  const std::string profile(kProfile);
  const auto for_site = [&](const std::string& site) {
    return R"({"profile":")" + profile + R"(","site":")" + site + R"(","style":"style-1"})";
  };
  struct Case {
    std::string_view name;
    std::string_view command;
    std::string body;
    InvokeAnswer answer;
  };
  const InvokeAnswer every = all_view(profile, {{"a.example", {shown(a1), shown(a2)}},
                                                {"b.example", {shown(b1)}},
                                                {"c.example", {shown(c1)}}});
  // The same letters as kProfile in lower case. The answer repeats them with no sites, as it
  // repeats a good profile when the site or style is refused.
  const std::string lower = "01hzx3k5q8m4n7p2r9s6t1v0wy";
  // The answer tells a refusal from a change that finds nothing. A site of 254 characters is
  // refused and gives an empty list; one of 253 passes the check, matches no row, and gives the
  // full list.
  const std::vector<Case> cases = {
      {"all, sites in name order", "page_styles_all", R"({"profile":")" + profile + "\"}", every},
      {"all for a lower-case profile", "page_styles_all", R"({"profile":")" + lower + "\"}", all_view(lower, {})},
      {"a site of 254 characters", "page_style_remove_for", for_site(std::string(254, 'a')), all_view(profile, {})},
      {"a site of 253 characters, no such style", "page_style_remove_for", for_site(std::string(253, 'a')), every},
      {"toggle for a lower-case profile", "page_style_toggle_for",
       R"({"profile":")" + lower + R"(","site":"b.example","style":"style-1","enabled":false})", all_view(lower, {})},
      {"a style with an underscore", "page_style_remove_for",
       R"({"profile":")" + profile + R"(","site":"b.example","style":"style_1"})", all_view(profile, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answered("main", c.command, c.body), c.answer);
  }
  // Not even the accepted 253-character site leads to a save, since nothing changed.
  EXPECT_EQ(store->saves, 0);

  // A change from Settings applies to the site's open pages and answers the profile after it.
  StoredPageStyle b1_off = b1;
  b1_off.style.enabled = false;
  EXPECT_EQ(answered("browser-2", "page_style_toggle_for",
                     R"({"profile":")" + profile + R"(","site":"b.example","style":"style-1","enabled":false})"),
            all_view(profile, {{"a.example", {shown(a1), shown(a2)}},
                               {"b.example", {shown(b1_off)}},
                               {"c.example", {shown(c1)}}}));
  // The one style of b.example is now off, so its sheet is empty.
  EXPECT_EQ(pages->applied, (std::vector<std::tuple<std::string, std::string, std::string>>{
                                {profile, "b.example", ""}}));
}

TEST_F(PageStyleCommands, AStyleCommandWithoutTheHostAnswersItsRefusal) {
  // The stores are filled as usual and the style host alone is not installed; the commands then
  // answer as they do for refused input.
  Rig bare(false);
  EXPECT_EQ(bare.answered("main", "page_styles", R"({"tab":"tab-a"})"), tab_view("tab-a", std::nullopt, {}));
  EXPECT_EQ(bare.answered("main", "page_styles_all", R"({"profile":")" + std::string(kProfile) + "\"}"),
            all_view(std::string(kProfile), {}));
  EXPECT_EQ(bare.pages->asked, 0);
}

TEST(PageStyleHostThreads, TwoChangesOfOneProfileAtOnceBothSurvive) {
  // A lost update depends on timing, so the race is run many times.
  for (int round = 0; round < 50; ++round) {
    auto store = std::make_shared<MemoryStore>();
    auto pages = std::make_shared<RecordingPages>();
    store->rows[std::string(kProfile)] = {row("a.example", "one", "x{}", true), row("a.example", "two", "y{}", true)};
    PageStyleHost styles(store, pages, [] { return std::uint64_t{0}; });
    std::barrier start(2);
    const auto disable = [&](std::string_view id) {
      // Holds each thread until the other is here too, so the two changes start as close together
      // as possible.
      start.arrive_and_wait();
      // Each change saves the profile's whole list. If the two were not serialised, the later save
      // could come from a list read before the other change and turn that style on again.
      styles.change_site_style(kProfile, "a.example", id, PageStyleChange::Disable);
    };
    std::thread first(disable, "one");
    std::thread second(disable, "two");
    first.join();
    second.join();
    const std::vector<StoredPageStyle> expected = {row("a.example", "one", "x{}", false),
                                                   row("a.example", "two", "y{}", false)};
    ASSERT_EQ(store->rows[std::string(kProfile)], expected) << "round " << round;
    ASSERT_EQ(pages->applied.size(), 2u);
    // The first change leaves one sheet, "x{}" or "y{}", and the second leaves none. An empty
    // sheet at the end shows that the sheets were applied in the order of the changes.
    EXPECT_EQ(std::get<2>(pages->applied.back()), "");
  }
}

}  // namespace page_style_commands_test
