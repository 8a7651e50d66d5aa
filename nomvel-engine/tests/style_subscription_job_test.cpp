// The running host's subscription job: an inspection report of a page goes to the real "blocker-styles" worker, which
// builds the page's subscription script from the profile's compiled cosmetic side, and the script comes back to the
// host as a content-style call of the view whose answer the subscription step keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_runtime.hpp"
#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/generic_styles.hpp"
#include "nomvel/engine/release_guards.hpp"
#include "nomvel/engine/style_subscription.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace style_subscription_job_test {

using namespace nomvel::engine;
namespace blocker = nomvel::core::blocker;
namespace wv2 = nomvel::platform::webview2;
using nlohmann::json;

constexpr ViewKey kProfile{5, 1};
constexpr ViewKey kView{1, 1};
const std::string kUrl = "https://news.test/a";
const std::string kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSheetCalls = ".*(a\\.subscription|a\\.reuseSubscription)\\(.*";

std::shared_ptr<const blocker::CompiledCosmetics> generic_hides(std::vector<std::string> hides) {
  auto policy = std::make_shared<blocker::CosmeticPolicy>();
  for (auto& selector : hides) policy->generic_rules.push_back({std::move(selector), false, {}, {}});
  policy->generic_data = "[\"generic\"]";
  return std::make_shared<const blocker::CompiledCosmetics>(
      blocker::CompiledCosmetics{std::make_shared<blocker::EmptyFilterEngine>(), std::move(policy), false});
}

std::string fingerprint_of(const blocker::CompiledCosmetics& cosmetics) {
  return blocker::digest_hex(blocker::hash_document_identity(blocker::cosmetic_payload_for_document(cosmetics, kUrl).value()));
}

std::string report(std::optional<std::string> subscription) {
  json value{{"token", kToken}, {"url", kUrl}, {"subscription", nullptr}};
  if (subscription) value["subscription"] = *subscription;
  return json(value.dump()).dump();
}

// One committed fake view of a profile whose site has a personal sheet, the profile's compiled ".ad" hide, the
// running host's subscription job on a real worker; host tasks (the worker's too) wait in `tasks`.
struct Rig {
  fake_runtime::FakeRuntime runtime;
  wv2::fake::FakeWorld& world = runtime.world;
  std::shared_ptr<const blocker::CompiledCosmetics> cosmetics = generic_hides({".ad"});
  std::mutex tasks_mutex;
  std::deque<StyleTask> tasks;
  bool worker_posts_refused = false;  // what the worker's thread posts is refused
  std::thread::id ui_thread = std::this_thread::get_id();
  ContentStyleHost host;

  explicit Rig(bool paused = false) {
    auto sites = std::make_shared<blocker::PersonalSitePolicy>();
    sites->sites.emplace("news.test", blocker::PersonalSiteEntry{"p{color:red}", {3}, paused});
    host.profiles[kProfile] = ProfileStyleSettings{sites, nullptr};
    host.cosmetics[kProfile] = cosmetics;
    host.post = [this](StyleTask task) {
      std::lock_guard lock(tasks_mutex);
      if (worker_posts_refused && std::this_thread::get_id() != ui_thread) return false;
      tasks.push_back(std::move(task));
      return true;
    };
    host.handle_answer = handle_style_answer;
    host.subscription_job = content_style_subscription_job;
    StyleView view;
    view.profile = kProfile;
    view.cell = new_view_cell();
    view.web_view = runtime.view;
    host.views.emplace(kView, std::move(view));
    commit(kUrl);
  }
  ~Rig() { stop_worker(); }

  void stop_worker() {
    if (!host.worker) return;
    StyleWorker worker = std::move(*host.worker);
    host.worker.reset();
    { auto sender = std::move(worker.jobs); }
    ASSERT_TRUE(worker.thread.join_until(nomvel::platform::Clock::time_point::max()).has_value());
  }
  StyleView& view() { return host.views.at(kView); }
  void commit(std::string_view url) {
    auto& cell = *view().cell;
    ASSERT_TRUE(begin_navigation_epoch(cell, url, std::nullopt).has_value());
    cell.locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  }
  void run_tasks() {
    std::deque<StyleTask> now;
    {
      std::lock_guard lock(tasks_mutex);
      now.swap(tasks);
    }
    for (auto& task : now) task(host);
  }
  ContentStyleState state() {
    std::lock_guard lock(view().style->mutex);
    return view().style->state;
  }
  // Runs the page's answers and the tasks they post; the worker is joined and started again between rounds, so
  // that every job it was sent has run.
  void settle() {
    for (int round = 0; round < 8; ++round) {
      world.run_until_idle();
      if (host.worker) {
        stop_worker();
        host.worker.emplace(*start_style_worker(host.worker_sink));
      }
      std::deque<StyleTask> now;
      {
        std::lock_guard lock(tasks_mutex);
        now.swap(tasks);
      }
      if (now.empty()) return;
      for (auto& task : now) task(host);
    }
  }
  std::vector<std::string> sheet_scripts() {
    std::vector<std::string> found;
    for (auto& script : world.executed_scripts(*view().web_view)) {
      if (script.starts_with(kApplySheetsHead)) found.push_back(std::move(script));
    }
    return found;
  }
};

json arguments_of(const std::string& script) {
  const auto open = script.rfind(")([");
  if (open == std::string::npos) return nullptr;
  return json::parse(script.substr(open + 2, script.size() - open - 3), nullptr, false);
}

// The page's own report decides between its full resources and keeping the ones it holds; the page's "true" leaves
// its token and fingerprint as the view's, and nothing stays charged.
TEST(SubscriptionJob, AReportedPageGetsItsResourcesOrKeepsThemAndItsAnswerIsKept) {
  struct Case {
    const char* name;
    bool same_fingerprint;
    bool stale;  // the page refused its fresh data before
    bool reuse;
  };
  const std::vector<Case> cases{
      {"a page holding nothing", false, false, false},
      {"a page holding these resources", true, false, true},
      {"a page that refused its fresh data", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const std::string fingerprint = fingerprint_of(*r.cosmetics);
    {
      std::lock_guard lock(r.view().style->mutex);
      r.view().style->state.subscription_stale = c.stale;
    }
    r.world.page().answer_pattern(".*inspectEncoded.*",
                                  report(c.same_fingerprint ? std::optional(fingerprint) : std::nullopt));
    ASSERT_TRUE(r.world.page().answer_pattern(kSheetCalls, "true"));
    inspect_content_styles(r.host, kView);
    r.settle();

    const auto scripts = r.sheet_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].contains(kReusedSubscriptionSheet), c.reuse);
    const json p = arguments_of(scripts[0]);
    ASSERT_TRUE(p.is_array() && p.size() == 11u);
    EXPECT_EQ(p[0], kToken);
    EXPECT_EQ(p[2], nomvel::core::fixed_hex_lower(r.state().serial, 16)) << "the inspection's serial";
    EXPECT_EQ(p[3], fingerprint);
    EXPECT_EQ(p[4], c.reuse ? "" : ".ad{display:none!important}\n");
    EXPECT_EQ(p[5], !c.reuse);
    EXPECT_EQ(p[8], "p{color:red}") << "the site's own sheet";
    EXPECT_EQ(p[9], nomvel::core::work::sha256_hex("")) << "no page styles";

    const ContentStyleState state = r.state();
    ASSERT_TRUE(state.page.has_value());
    EXPECT_EQ(state.page->token, kToken);
    ASSERT_TRUE(state.page->subscription.has_value());
    EXPECT_EQ(nomvel::core::hex_lower(*state.page->subscription), fingerprint);
    EXPECT_FALSE(state.subscription_stale);
    EXPECT_EQ(charged_pull_bytes(), 0u);
  }
}

TEST(SubscriptionJob, ASitePausedByThePersonGetsNoHidesAndNoPersonalSheet) {
  Rig r(true);
  // A paused site's request still names its site entry, so it is inspected.
  r.world.page().answer_pattern(".*inspectEncoded.*", report(std::nullopt));
  ASSERT_TRUE(r.world.page().answer_pattern(kSheetCalls, "true"));
  inspect_content_styles(r.host, kView);
  r.settle();
  const auto scripts = r.sheet_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  const json p = arguments_of(scripts[0]);
  EXPECT_EQ(p[4], "");
  EXPECT_EQ(p[5], false);
  EXPECT_EQ(p[8], "");
  EXPECT_EQ(p[3], blocker::digest_hex(blocker::hash_document_identity(blocker::empty_cosmetic_payload())));
}

// A request that never reaches its page finishes the view's inspection and gives back its charge, whichever step
// drops it, so that the next inspection starts anew.
TEST(SubscriptionJob, ARequestDroppedOnTheWayFinishesTheInspection) {
  struct Case {
    const char* name;
    void (*arrange)(Rig&) = nullptr;    // before the inspection
    void (*meanwhile)(Rig&) = nullptr;  // after the worker built the call, before the host runs it
    bool reaches_page = false;
  };
  const std::vector<Case> cases{
      {"nothing in the way", [](Rig&) {}, [](Rig&) {}, true},
      {"the compiled lists were released",
       [](Rig& r) {
         r.host.cosmetics[kProfile] =
             std::make_shared<const blocker::CompiledCosmetics>(blocker::CompiledCosmetics{nullptr, nullptr, true});
       },
       [](Rig&) {}},
      {"the host refuses the worker's call", [](Rig& r) { r.worker_posts_refused = true; }, [](Rig&) {}},
      {"the view navigated before the call ran", [](Rig&) {}, [](Rig& r) { r.commit("https://news.test/b"); }},
      {"a newer inspection took the session", [](Rig&) {},
       [](Rig& r) {
         static_cast<void>(r.view().session->with([](ContentStyleSession& session) { ++session.generation; }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.world.page().answer_pattern(".*inspectEncoded.*", report(std::nullopt));
    ASSERT_TRUE(r.world.page().answer_pattern(kSheetCalls, "true"));
    c.arrange(r);
    inspect_content_styles(r.host, kView);
    ASSERT_TRUE(r.state().inspection_requested);
    r.world.run_until_idle();
    r.run_tasks();  // the inspection's answer: the job goes to the worker
    r.stop_worker();
    c.meanwhile(r);
    r.settle();
    EXPECT_EQ(r.sheet_scripts().size(), c.reaches_page ? 1u : 0u);
    EXPECT_FALSE(r.state().inspection_requested) << "the inspection ends on every path, the page's answer included";
    EXPECT_EQ(charged_pull_bytes(), 0u);
  }
}

// A document committed while the previous one's request was on its way waits for the inspection slot (the view had
// its two early inspections); when that request is dropped, the waiting document is inspected and gets its sheets.
TEST(SubscriptionJob, ADocumentThatWaitedForADroppedRequestIsInspectedOnceItIsDropped) {
  Rig r;
  r.world.page().answer_pattern(".*inspectEncoded.*", report(std::nullopt));
  ASSERT_TRUE(r.world.page().answer_pattern(kSheetCalls, "true"));
  r.view().style->state.inspections = 2;
  inspect_content_styles(r.host, kView);
  r.world.run_until_idle();
  r.run_tasks();  // the inspection's answer: the job goes to the worker
  r.stop_worker();
  r.commit(kUrl);  // a new document at the same address, before the host runs the call
  inspect_content_styles(r.host, kView);
  ASSERT_TRUE(r.state().stale) << "the new document waits for the slot";
  r.settle();
  const auto inspections = std::ranges::count_if(r.world.executed_scripts(*r.view().web_view), [](const std::string& s) {
    return s == kInspectStylesCall;
  });
  EXPECT_EQ(inspections, 2);
  EXPECT_EQ(r.sheet_scripts().size(), 1u) << "the new document's sheets, never the old one's";
  EXPECT_FALSE(r.state().inspection_requested);
  EXPECT_FALSE(r.state().stale);
  EXPECT_EQ(charged_pull_bytes(), 0u);
}

}  // namespace style_subscription_job_test
