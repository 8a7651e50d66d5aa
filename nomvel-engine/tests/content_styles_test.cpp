/*
 * Drives the content-style host through its whole cycle on a fake view: inspecting a page,
 * subscribing it to generic styles, pulling tokens and applying the result, along with the site
 * style table and the worker thread. Host functions start scripts in the fake web view; their
 * answers are posted as tasks, which a test runs explicitly, so it can change the state between a
 * request and its answer. The rig's answer handler only records answers, and tests store by hand
 * what a page would have reported. Most checks count the scripts started and read the view's style
 * state, because a refused step shows itself by starting nothing.
 */
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/generic_style_cycle.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace content_styles_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
using nomvel::core::blocker::PersonalSiteEntry;
using nomvel::core::blocker::PersonalSitePolicy;

constexpr ViewKey kProfile{5, 1};
constexpr ViewKey kView{1, 1};

// Each call makes a new object, and the tests compare sheets by pointer. Two sheets of equal size
// are therefore still different, and a match proves that the very sheet stored was found.
Stylesheet sheet(std::size_t bytes) { return std::make_shared<const std::vector<std::byte>>(bytes, std::byte{'a'}); }

// Reports one fixed listing and one fixed fingerprint for whatever view or address it is asked
// about. The fingerprint equals the one page_reports() stores, so a pull is allowed until a test
// changes either side.
class Provider final : public GenericStyleProvider {
 public:
  bool lists_view(ViewKey) const override { return listed; }
  std::optional<StyleFingerprint> subscription_fingerprint(std::string_view) const override { return fingerprint; }
  bool listed = true;
  std::optional<StyleFingerprint> fingerprint = StyleFingerprint{7};
};

// One fake view of the profile on a committed document; answers wait in `tasks` as host tasks.
struct Rig {
  fake_runtime::FakeRuntime runtime;
  wv2::fake::FakeWorld& world = runtime.world;
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  // Shared with the post callback, which holds its own reference to the queue.
  std::shared_ptr<std::deque<StyleTask>> tasks = std::make_shared<std::deque<StyleTask>>();
  std::vector<StyleAnswer> answers;
  ContentStyleHost host;

  Rig() {
    auto sites = std::make_shared<PersonalSitePolicy>();
    sites->sites.emplace("news.test", PersonalSiteEntry{"p{}", {3}, false});
    host.profiles[kProfile] = ProfileStyleSettings{sites, provider};
    // Posting only queues the task and reports it as accepted. Nothing reaches the host until
    // run_tasks(), which gives a test room to alter the view in between.
    host.post = [tasks = tasks](StyleTask task) {
      tasks->push_back(std::move(task));
      return true;
    };
    // Recording is all this handler does. It leaves inspection_requested set, so a test that needs
    // the inspection finished uses inspected() or clears the flag itself.
    host.handle_answer = [this](ContentStyleHost&, StyleAnswer answer) { answers.push_back(std::move(answer)); };
    StyleView view;
    view.profile = kProfile;
    view.cell = new_view_cell();
    view.web_view = runtime.view;
    host.views.emplace(kView, std::move(view));
    // This must follow the insertion of the view, because commit() looks it up in the host and the
    // lookup throws when it is absent.
    commit("https://news.test/a");
  }
  // The worker goes first, while the rest of the host and the rig are still whole.
  ~Rig() { host.worker.reset(); }

  StyleView& view() { return host.views.at(kView); }
  // Every call begins a new epoch, so committing the address already shown still makes a different
  // document. The tests use this to show that an equal address does not keep an old answer
  // current.
  void commit(std::string_view url) {
    auto& cell = *view().cell;
    ASSERT_TRUE(begin_navigation_epoch(cell, url, std::nullopt).has_value());
    cell.locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  }
  ContentStyleState state() {
    std::lock_guard lock(view().style->mutex);
    return view().style->state;
  }
  std::vector<std::string> scripts() { return world.executed_scripts(*view().web_view); }
  void run_tasks() {
    world.run_until_idle();
    while (!tasks->empty()) {
      // The task is taken out of the queue before it runs because it may post further tasks. The
      // world is pumped only before the loop, so a script started by a task is left for the next
      // call of run_tasks().
      auto task = std::move(tasks->front());
      tasks->pop_front();
      task(host);
    }
  }
  // The view inspected once, its answer taken as the answer handler takes it: the first answer's context.
  StyleAnswerContext inspected() {
    // Call this before anything else that produces answers: it expects exactly one recorded answer
    // and returns the context of the first.
    inspect_content_styles(host, kView);
    run_tasks();
    EXPECT_EQ(answers.size(), 1u);
    view().style->state.inspection_requested = false;
    return answers.empty() ? StyleAnswerContext{} : answers[0].context;
  }
  // The page's answer to the inspection, as the answer handler stores it.
  void page_reports(std::string token, std::string url) {
    // Sets only what a pull looks at: the page's token, address and fingerprint, and the live
    // flag. It starts no script and leaves the inspection flag alone.
    std::lock_guard lock(view().style->mutex);
    view().style->state.page =
        PageStyleIdentity{std::move(token), std::move(url), StyleFingerprint{7}, {}, "g1", false};
    view().style->state.generic_subscription_live = true;
  }
};

TEST(SiteStyles, AHostFindsItsOwnSetOrAParentsButNeverTheLastLabelAlone) {
  const Stylesheet parent = sheet(1);
  const Stylesheet deep = sheet(2);
  const Stylesheet label = sheet(3);
  const SiteStyleTable table{{"example.test", parent}, {"c.d.example.test", deep}, {"test", label},
                             {"localhost", label}};
  struct Case {
    const char* url;
    Stylesheet found;
  };
  const std::vector<Case> cases{
      {"https://WWW.Example.TEST./page", parent},
      {"https://a.b.example.test/", parent},
      {"https://x.c.d.example.test/", deep},
      {"https://example.test/", parent},
      {"https://other.test/", nullptr},
      {"https://test/", label},
      {"http://localhost:8080/", label},
      {"https://news.org/", nullptr},
      {"about:blank", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(find_host_style(table, c.url), c.found);
  }
}

TEST(SiteStyles, StoringKeepsTheLimitsOfSizeAndSites) {
  SiteStyleTable table;
  // The limit is inclusive: 16,384 bytes are stored and one byte more is refused.
  EXPECT_TRUE(store_site_style(table, "a.test", sheet(16'384)));
  EXPECT_FALSE(store_site_style(table, "b.test", sheet(16'385)));
  EXPECT_FALSE(store_site_style(table, "", sheet(1)));
  EXPECT_TRUE(store_site_style(table, "a.test", nullptr)) << "an empty sheet removes the site's";
  EXPECT_TRUE(table.empty());
  // The table is empty again at this point, so the loop fills it exactly to the limit with the
  // hosts "0", "1" and so on. That is why "7" can be replaced below while a new name is refused.
  for (std::size_t i = 0; i < kMaxStyledSites; ++i) ASSERT_TRUE(store_site_style(table, std::to_string(i), sheet(1)));
  EXPECT_FALSE(store_site_style(table, "one.more", sheet(1)));
  EXPECT_TRUE(store_site_style(table, "7", sheet(2))) << "a stored site is still replaced";
  EXPECT_EQ(table.size(), kMaxStyledSites);
}

TEST(ContentStyles, HostStyleSetReadsTheViewsProfileTable) {
  Rig r;
  const Stylesheet styles = sheet(4);
  r.host.site_styles[kProfile]["news.test"] = styles;
  EXPECT_EQ(host_style_set(r.host, kView, "https://Www.News.Test./"), styles);
  // An unknown view gives no sheet rather than an error, so a caller may ask about a view that has
  // already gone.
  EXPECT_EQ(host_style_set(r.host, ViewKey{9, 9}, "https://news.test/"), nullptr);
}

TEST(ContentStyles, AnUnchangedRequestStartsNoInspectionAndAChangedOneInFlightIsMarkedStale) {
  Rig r;
  // No tasks are run in this test, so every inspection it starts stays unanswered. The limits on
  // outstanding inspections could not be seen otherwise.
  inspect_content_styles(r.host, kView);
  EXPECT_EQ(r.scripts(), std::vector<std::string>{std::string(kInspectStylesCall)});
  ContentStyleState state = r.state();
  EXPECT_TRUE(state.inspection_requested);
  EXPECT_EQ(state.serial, 1u);
  EXPECT_EQ(state.inspections, 1u);
  EXPECT_TRUE(r.host.worker.has_value()) << "the worker starts with the first inspection";

  inspect_content_styles(r.host, kView);
  EXPECT_EQ(r.scripts().size(), 1u) << "the same request";
  EXPECT_FALSE(r.state().stale);

  // The host's own sheet is part of the request, so storing one makes the next request differ. The
  // document is the same, so the change is only noted for when the owed answer arrives.
  r.host.site_styles[kProfile]["news.test"] = sheet(5);
  inspect_content_styles(r.host, kView);
  EXPECT_EQ(r.scripts().size(), 1u) << "one answer is already owed for this document";
  EXPECT_TRUE(r.state().stale);

  // Another document while the answer is out: a second inspection, and no more than two.
  r.commit("https://news.test/b");
  inspect_content_styles(r.host, kView);
  EXPECT_EQ(r.scripts().size(), 2u);
  EXPECT_EQ(r.state().serial, 2u);
  EXPECT_FALSE(r.state().stale);
  r.commit("https://news.test/c");
  inspect_content_styles(r.host, kView);
  // The third document finds two answers still out and starts nothing, which keeps quick
  // navigation from piling up inspections.
  EXPECT_EQ(r.scripts().size(), 2u);
}

TEST(ContentStyles, AProfilesChangeInspectsEachOfItsViews) {
  Rig r;
  StyleView other;
  other.profile = ViewKey{5, 2};
  other.cell = new_view_cell();
  other.web_view = r.runtime.view;
  ASSERT_TRUE(begin_navigation_epoch(*other.cell, "https://news.test/z", std::nullopt).has_value());
  other.cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  r.host.views.emplace(ViewKey{1, 2}, std::move(other));
  // The settings are copied so that both profiles have the same reasons to inspect. Only the
  // profile key can then explain which view is chosen.
  r.host.profiles[ViewKey{5, 2}] = r.host.profiles[kProfile];
  // Both views share one web view here, so its scripts count the inspections of both.
  inspect_matching_views(r.host, ViewKey{5, 2});
  EXPECT_EQ(r.scripts().size(), 1u);
  EXPECT_FALSE(r.state().inspection_requested) << "not this profile's view";
  inspect_matching_views(r.host, kProfile);
  EXPECT_EQ(r.scripts().size(), 2u);
  EXPECT_TRUE(r.state().inspection_requested);
}

TEST(ContentStyles, AHeldBackViewIsDeferredAndInspectedWhenReleased) {
  for (const bool presentation : {false, true}) {
    SCOPED_TRACE(presentation);
    Rig r;
    // Either set alone holds a view back, so the same steps are run once for each.
    auto& held = presentation ? r.host.held_back_presentation : r.host.held_back;
    held.insert(kView);
    inspect_content_styles(r.host, kView);
    EXPECT_TRUE(r.scripts().empty());
    EXPECT_TRUE(r.host.deferred.contains(kView));
    // This call acts only on a deferred view. While the view is held back it must stay in the
    // deferred set, or the later release would find nothing to do.
    inspect_content_styles_if_due(r.host, kView);
    EXPECT_TRUE(r.scripts().empty()) << "still held back";
    EXPECT_TRUE(r.host.deferred.contains(kView));
    held.erase(kView);
    inspect_content_styles_if_due(r.host, kView);
    EXPECT_EQ(r.scripts().size(), 1u);
    EXPECT_FALSE(r.host.deferred.contains(kView));
    inspect_content_styles_if_due(r.host, kView);
    EXPECT_EQ(r.scripts().size(), 1u) << "no longer deferred";
  }
}

TEST(ContentStyles, InspectionNeedsSomethingToDoAndAWorker) {
  struct Case {
    const char* name;
    bool provider;
    bool site_entry;
    bool host_styles;
    bool worker_starts;
    bool inspected;
  };
  const std::vector<Case> cases{
      {"nothing to do", false, false, false, true, false},
      {"generic styles only", true, false, false, true, true},
      {"a site entry only", false, true, false, true, true},
      {"host styles only", false, false, true, true, true},
      {"worker does not start", true, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The rig starts with both a provider and a site entry, so each case takes away what it does
    // not want. An empty site policy stands for having no entry.
    auto& settings = r.host.profiles[kProfile];
    if (!c.provider) settings.generic = nullptr;
    if (!c.site_entry) settings.sites = std::make_shared<PersonalSitePolicy>();
    if (c.host_styles) r.host.site_styles[kProfile]["news.test"] = sheet(1);
    // The replacement has to be in place before the first inspection, since that is when the
    // worker is started.
    if (!c.worker_starts) {
      r.host.start_worker =
          [](std::shared_ptr<StyleResultSink>) -> std::expected<StyleWorker, nomvel::base::ThreadStartError> {
        return std::unexpected(nomvel::base::ThreadStartError{11, "Resource temporarily unavailable"});
      };
    }
    inspect_content_styles(r.host, kView);
    EXPECT_EQ(r.scripts().size(), c.inspected ? 1u : 0u);
    EXPECT_EQ(r.state().inspection_requested, c.inspected);
    EXPECT_EQ(r.state().serial, c.inspected ? 1u : 0u) << "a failed start leaves the state as it was";
    // No worker is started for a view with nothing to do, so the thread exists exactly in the
    // cases that inspect.
    EXPECT_EQ(r.host.worker.has_value(), c.inspected);
  }
  // The serial at its largest value stops further inspections.
  Rig r;
  // The serial tells one inspection's answer from another's. Wrapping to zero could make an old
  // answer look current, so the host stops instead.
  r.view().style->state.serial = std::numeric_limits<std::uint64_t>::max();
  inspect_content_styles(r.host, kView);
  EXPECT_TRUE(r.scripts().empty());
}

TEST(ContentStyles, AtMostOnePullIsInFlightAndOnlyForTheReportedPage) {
  Rig r;
  r.page_reports("tok", "https://news.test/a");
  pull_generic_styles(r.host, kView);
  ASSERT_EQ(r.scripts().size(), 1u);
  // The fingerprint is written as 64 hexadecimal digits: a first byte of 7 gives "07", and the
  // remaining 31 zero bytes give 62 zeros.
  EXPECT_EQ(r.scripts()[0], pull_generic_call("[\"tok\",\"https://news.test/a\",\"07" + std::string(62, '0') + "\"]"));
  pull_generic_styles(r.host, kView);
  EXPECT_EQ(r.scripts().size(), 1u) << "one pull in flight";
  clear_generic_pull(*r.view().style);
  pull_generic_styles(r.host, kView);
  EXPECT_EQ(r.scripts().size(), 2u);
  clear_generic_pull(*r.view().style);

  struct Case {
    const char* name;
    void (*change)(Rig&) = nullptr;
  };
  // Each case breaks one condition and leaves the others as they were when the pull above
  // succeeded. In the first, the provider reports fingerprint 8 while the page still holds 7.
  const std::vector<Case> refusals{
      {"other subscription", [](Rig& rig) { rig.provider->fingerprint = StyleFingerprint{8}; }},
      {"other document", [](Rig& rig) { rig.commit("https://news.test/b"); }},
      {"not listed", [](Rig& rig) { rig.provider->listed = false; }},
      {"generic held back", [](Rig& rig) { rig.host.generic_held_back.insert(kProfile); }},
      {"generic off", [](Rig& rig) { rig.view().style->state.page->generic_off = true; }},
      {"subscription not live", [](Rig& rig) { rig.view().style->state.generic_subscription_live = false; }},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.page_reports("tok", "https://news.test/a");
    c.change(rig);
    pull_generic_styles(rig.host, kView);
    EXPECT_TRUE(rig.scripts().empty());
    // A refused pull must leave the flag clear; if it stayed set, it would block later pulls
    // although no answer is on its way.
    EXPECT_FALSE(rig.state().pull_in_flight);
  }
}

TEST(ContentStyles, TheGenericGenerationAdvancesOnlyWhenTheWishChanges) {
  SharedStyleState style;
  EXPECT_EQ(set_generic_wanted(style, false), 0u);
  EXPECT_EQ(set_generic_wanted(style, true), 1u);
  EXPECT_EQ(set_generic_wanted(style, true), 1u);
  EXPECT_EQ(set_generic_wanted(style, false), 2u);
  // The last wish was false, so asking for true is a real change, yet the counter stays at its
  // maximum instead of wrapping to 0.
  style.state.generic_generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(set_generic_wanted(style, true), std::numeric_limits<std::uint64_t>::max()) << "saturating";
}

TEST(ContentStyles, AnAnswerIsCurrentOnlyForItsPageAndRequest) {
  struct Case {
    const char* name;
    void (*change)(Rig&) = nullptr;
    bool current;
  };
  const std::vector<Case> cases{
      {"unchanged", [](Rig&) {}, true},
      {"another document committed", [](Rig& r) { r.commit("https://news.test/a"); }, false},
      {"the request changed", [](Rig& r) { r.view().style->state.last_request->document_url = "x"; }, false},
      {"no inspection requested", [](Rig& r) { r.view().style->state.inspection_requested = false; }, false},
      {"another page reference", [](Rig& r) { r.view().cell = new_view_cell(); }, false},
      {"the view is gone", [](Rig& r) { r.host.views.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    inspect_content_styles(r.host, kView);
    // The answer is received first and the view changed afterwards. inspected() would not do here,
    // because it clears inspection_requested and so makes even the unchanged case stale.
    r.run_tasks();
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].kind, StyleAnswerKind::Inspection);
    EXPECT_TRUE(r.answers[0].succeeded);
    EXPECT_EQ(r.answers[0].result_json, "null") << "the fake page holds no helper";
    EXPECT_EQ(r.answers[0].context.serial, 1u);
    c.change(r);
    EXPECT_EQ(style_result_is_current(r.answers[0].context, r.host), c.current);
  }
}

std::size_t scripts_starting(Rig& r, std::string_view head) {
  std::size_t count = 0;
  for (const std::string& script : r.scripts()) count += script.starts_with(head) ? 1 : 0;
  return count;
}

// The page's answer to an apply decides the cycle: exactly "true" pulls again, anything else rests; a request that
// is no longer current is dropped and the view pulls afresh, before the apply or when its answer comes.
TEST(GenericStyleCycle, OnlyAnExactTrueOrAStaleRequestPullsAgain) {
  struct Case {
    const char* name;
    std::string answer;
    void (*before_apply)(Rig&) = nullptr;
    void (*after_apply)(Rig&) = nullptr;
    std::size_t applies;
    std::size_t pulls_after;
  };
  // The generic flag moved since the pull: the request no longer stands for the view.
  const auto stale = [](Rig& r) { ++r.view().style->state.generic_generation; };
  const auto nothing = [](Rig&) {};
  const std::vector<Case> cases{
      {"more tokens waiting", "true", nothing, nothing, 1, 1},
      {"done for now", "false", nothing, nothing, 1, 0},
      {"a string is not true", "\"true\"", nothing, nothing, 1, 0},
      {"stale before the apply", "false", stale, nothing, 0, 1},
      {"stale when the answer comes", "false", nothing, stale, 1, 1},
  };
  const std::string arguments = "[\"tok\",[\"ad\"]]";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The order fixes the positions in answers: the inspection is entry 0 and the pull entry 1,
    // whose context the apply request needs.
    r.inspected();
    r.page_reports("tok", "https://news.test/a");
    pull_generic_styles(r.host, kView);
    r.run_tasks();
    ASSERT_EQ(r.answers.size(), 2u);
    ASSERT_EQ(r.answers[1].kind, StyleAnswerKind::GenericPull);
    // The fake matches the complete script text, so the arguments here must be the same string
    // that the apply request carries.
    r.world.page().answer(apply_generic_call(arguments), c.answer);
    c.before_apply(r);
    apply_generic_styles_task(r.host, GenericApplyRequest{r.answers[1].context, arguments});
    // At this moment the apply script has been started but its answer has not been delivered.
    // Changing the state here tests the second check, the one made when the answer comes.
    c.after_apply(r);
    r.run_tasks();
    EXPECT_EQ(scripts_starting(r, kApplyGenericHead), c.applies);
    // The 1 is the pull made during the setup, so pulls_after counts only what the cycle itself
    // added.
    EXPECT_EQ(scripts_starting(r, kPullGenericHead), 1 + c.pulls_after);
    EXPECT_EQ(r.state().pull_in_flight, c.pulls_after == 1) << "a resting cycle holds no pull";
  }
}

// The page's answer to its subscription data: kept on an exact "true" for the committed document, which goes on to a
// generic pull; a refused fresh subscription marks the view stale and inspects again; a pending re-inspection runs.
TEST(SubscriptionAnswer, KeepsAcceptedDataAndStartsOverWhenAFreshSubscriptionIsRefused) {
  struct Case {
    const char* name;
    std::string answer;
    bool fresh;
    void (*arrange)(Rig&) = nullptr;
    std::string token_after;
    bool stale_after;
    std::size_t inspections;
    std::size_t pulls;
    bool inspecting_after = false;  // the answered inspection still out
  };
  const auto nothing = [](Rig&) {};
  // Only a fresh refusal starts over; refusing a reused subscription keeps the old data. In the
  // re-inspection case the stored address is older than the one shown, so the request counts as
  // changed and a script is started. In the last case the serial has moved past the answer's, so
  // even the open inspection is left alone.
  const std::vector<Case> cases{
      {"accepted, mending an earlier refusal", "true", true,
       [](Rig& r) { r.view().style->state.subscription_stale = true; }, "tok2", false, 0, 1},
      {"a fresh subscription refused", "false", true, nothing, "tok", true, 1, 0},
      {"a string is not true", "\"true\"", true, nothing, "tok", true, 1, 0},
      {"a reused subscription refused", "false", false, nothing, "tok", false, 0, 0},
      {"a re-inspection pending for a changed request", "false", false,
       [](Rig& r) {
         r.view().style->state.stale = true;
         r.view().style->state.last_request->document_url = "https://news.test/older";
       },
       "tok", false, 1, 0},
      {"accepted for a document that moved on", "true", true, [](Rig& r) { r.commit("https://news.test/b"); }, "tok",
       false, 0, 0},
      {"the view's serial moved on", "true", true, [](Rig& r) { r.view().style->state.serial += 1; }, "tok", false, 0,
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const StyleAnswerContext context = r.inspected();
    r.page_reports("tok", "https://news.test/a");
    // inspected() closed the inspection, but a subscription is answered while its inspection is
    // still open. The live flag is cleared as well, so that the last check can only see it set by
    // accepted data.
    r.view().style->state.inspection_requested = true;
    r.view().style->state.generic_subscription_live = false;
    c.arrange(r);
    // The setup has already sent one inspection, so the checks use the difference from this count.
    const std::size_t inspections = scripts_starting(r, kInspectStylesCall);
    SubscriptionSlot slot(SubscriptionRequest{context, c.fresh, StyleFingerprint{7}, "tok2", true});
    subscription_script_answered(r.host, slot, c.answer);
    // The first call takes the request out of the slot, so a repeated answer finds nothing to act
    // on. Otherwise the second one could start another inspection or pull.
    subscription_script_answered(r.host, slot, c.answer);  // the slot is empty now
    r.run_tasks();
    const ContentStyleState state = r.state();
    ASSERT_TRUE(state.page.has_value());
    EXPECT_EQ(state.page->token, c.token_after);
    EXPECT_EQ(state.subscription_stale, c.stale_after);
    // A refused fresh subscription also drops the stored fingerprint, so the next inspection
    // cannot treat the page as already subscribed.
    EXPECT_EQ(state.page->subscription.has_value(), !c.stale_after);
    EXPECT_EQ(scripts_starting(r, kInspectStylesCall) - inspections, c.inspections);
    EXPECT_EQ(scripts_starting(r, kPullGenericHead), c.pulls);
    // An answered subscription ends its inspection (a new one may follow it); the data kept carries whether the
    // generic cycle runs for it.
    EXPECT_EQ(state.inspection_requested, c.inspecting_after || c.inspections > 0);
    EXPECT_EQ(state.generic_subscription_live, c.token_after == "tok2");
  }
}

// A content-style call runs in its view only while its session is on the call's generation and the view still shows
// the document it was made for; a pending re-inspection runs in its place. Its answer reaches the subscription step.
TEST(ContentStyleCall, RunsOnlyForItsSessionsGenerationAndItsOwnDocument) {
  struct Case {
    const char* name;
    void (*arrange)(Rig&, ContentStyleSession&) = nullptr;
    std::size_t calls;
    std::size_t inspections;
    std::string token_after;
  };
  // The call is made for generation 4. Raising the session to 5 drops it silently, while a wanted
  // re-inspection replaces it with an inspection. That case also clears the last request, since an
  // unchanged request would start nothing. A new cell counts as another document even though the
  // view's key is the same.
  const std::vector<Case> cases{
      {"current", [](Rig&, ContentStyleSession&) {}, 1, 0, "tok2"},
      {"the session moved on", [](Rig&, ContentStyleSession& session) { session.generation += 1; }, 0, 0, "tok"},
      {"a re-inspection is wanted",
       [](Rig& r, ContentStyleSession& session) {
         session.reinspect = true;
         r.view().style->state.last_request.reset();
       },
       0, 1, "tok"},
      {"the view navigated", [](Rig& r, ContentStyleSession&) { r.commit("https://news.test/b"); }, 0, 0, "tok"},
      {"the view was replaced", [](Rig& r, ContentStyleSession&) { r.view().cell = new_view_cell(); }, 0, 0, "tok"},
  };
  const std::string script = "((p)=>{return true;})([\"call\"])";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const StyleAnswerContext context = r.inspected();
    r.page_reports("tok", "https://news.test/a");
    r.world.page().answer(script, "true");
    auto session = std::make_shared<nomvel::base::PoisonableLock<ContentStyleSession>>(ContentStyleSession{4, false});
    // The cases edit a plain copy, which is then written into the locked session, so they need not
    // deal with the lock themselves.
    ContentStyleSession arranged{4, false};
    c.arrange(r, arranged);
    static_cast<void>(session->with([&](ContentStyleSession& held) { held = arranged; }));
    const std::size_t inspections = scripts_starting(r, kInspectStylesCall);
    auto slot = std::make_shared<SubscriptionSlot>(SubscriptionRequest{context, true, StyleFingerprint{7}, "tok2"});
    run_content_style_call_task(r.host, ContentStyleCall{context, script, session, 4, slot});
    r.run_tasks();
    EXPECT_EQ(scripts_starting(r, script), c.calls);
    EXPECT_EQ(scripts_starting(r, kInspectStylesCall) - inspections, c.inspections);
    // The wish for a re-inspection is used up by the call that serves it. If the lock cannot be
    // entered, the fallback of true makes the check fail instead of passing unnoticed.
    EXPECT_FALSE(session->with([](ContentStyleSession& held) { return held.reinspect; }).value_or(true));
    const ContentStyleState state = r.state();
    ASSERT_TRUE(state.page.has_value());
    EXPECT_EQ(state.page->token, c.token_after);
  }
}

TEST(StyleWorker, TheBlockerStylesChannelHoldsAtMostThirtyTwoJobs) {
  // The worker's thread fills this list through the sink. It is read only after that thread has
  // been joined, so it needs no lock.
  auto results = std::make_shared<std::vector<std::string>>();
  auto sink = std::make_shared<StyleResultSink>([results](std::string result) { results->push_back(result); });
  auto worker = start_style_worker(sink);
  ASSERT_TRUE(worker.has_value());
  std::promise<void> started;
  std::promise<void> release;
  // A shared future can be copied into the job and waited on there, which keeps the worker busy
  // until the test releases it.
  auto released = release.get_future().share();
  ASSERT_TRUE(worker->jobs
                  .try_send([&started, released]() -> std::optional<std::string> {
                    started.set_value();
                    released.wait();
                    return nomvel::base::current_thread_name();
                  })
                  .has_value());
  // Without this wait the first job might still occupy a place in the channel, and the loop below
  // would fail one job early.
  started.get_future().wait();  // the first job is out of the channel
  for (std::size_t i = 0; i < kStyleChannelCapacity; ++i) {
    ASSERT_TRUE(worker->jobs.try_send([]() -> std::optional<std::string> { return std::nullopt; }).has_value()) << i;
  }
  // Sending never waits: with the worker blocked and the channel full, the job is handed back as
  // an error and is not run, so "never" must not appear in the results.
  const auto refused = worker->jobs.try_send([]() -> std::optional<std::string> { return "never"; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, nomvel::base::ChannelError::Full);
  // The first job waits for this, so it has to come before the join, which has no time limit of
  // its own.
  release.set_value();
  // Moving the sender into a short scope closes the channel, which lets the worker's loop end once
  // the queued jobs are done. Joining while the sender was still open would wait forever.
  StyleWorker done = std::move(*worker);
  { auto closing = std::move(done.jobs); }
  ASSERT_TRUE(done.thread.join_until(nomvel::platform::Clock::time_point::max()).has_value());
  // The queued jobs return no value and so pass nothing to the sink. The single entry is the
  // thread name returned by the first job, which shows that it ran on the worker and not on the
  // test's thread.
  EXPECT_EQ(*results, std::vector<std::string>{"blocker-styles"});
}

}  // namespace content_styles_test
