/*
 * Exercises the path from a page's script answer to the script that puts generic selectors into
 * that page, first piece by piece and then end to end. The early tests feed texts at and just past
 * each limit to the two readers and the script builder. The later ones drive a fake web view, a
 * real worker thread and a hand-pumped queue of host tasks: a pull's answer becomes a task, the
 * task sends a job to the worker, and the worker posts the apply task back. Tests step this chain
 * themselves, so they can stop between two steps and look at the state. The count of charged
 * script bytes is shared by the whole process, so a test that holds charges has to bring it back
 * to zero before the next one runs.
 */
#include "nomvel/engine/generic_styles.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_runtime.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace generic_styles_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
using nlohmann::json;
using nomvel::core::blocker::PersonalSiteEntry;
using nomvel::core::blocker::PersonalSitePolicy;

constexpr ViewKey kProfile{5, 1};
constexpr ViewKey kView{1, 1};
const std::string kUrl = "https://news.test/a";
// Has both upper and lower case digits, so that a reply which differs from it in case alone can be
// built below.
const std::string kToken = "0123456789abcdef0123456789ABCDEF";
// Fingerprint 7 is also what Provider returns and what Rig::page_reports records, so a batch
// carrying this text matches the state in the rig. Change the three together.
const std::string kSubscription = nomvel::core::hex_lower(StyleFingerprint{7});

// Lets the worker go as the host does (its sender first) and joins its thread, so that every job it was sent has run.
void stop_worker(ContentStyleHost& host) {
  // Without a worker this does nothing, so it can be called for hosts whose test has already
  // dropped theirs.
  if (!host.worker) return;
  // The worker is moved out first because its thread is still needed for the join after the host's
  // slot is empty and the sender is gone. Joining while the sender is alive would wait forever, as
  // the thread ends only once its channel closes.
  StyleWorker worker = std::move(*host.worker);
  host.worker.reset();
  { auto sender = std::move(worker.jobs); }
  // The wait has no practical time limit, so a job that never returns hangs the test here. A
  // failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(worker.thread.join_until(nomvel::platform::Clock::time_point::max()).has_value());
}

// Encodes twice, as a script result does when the script returns JSON text: {"a":1} first becomes
// that text and then the string literal "{\"a\":1}". A single dump gives the bare object, which
// the readers' callers must refuse.
std::string as_result(const json& report) { return json(report.dump()).dump(); }

json good_report() { return json{{"token", kToken}, {"url", kUrl}, {"subscription", nullptr}}; }

json good_batch() {
  return json{{"tokens", json::array({".ad", "#banner"})},
              {"token", kToken},
              {"url", kUrl},
              {"subscription", kSubscription},
              {"serial", 1}};
}

// The length includes the leading dot, so tokens_of(1, 4'097) makes one token of a dot and 4,096
// letters. It must be at least 1, since length - 1 is unsigned and would wrap at 0. The tokens are
// all equal, which the reader accepts.
json tokens_of(std::size_t count, std::size_t length) {
  json tokens = json::array();
  for (std::size_t i = 0; i < count; ++i) tokens.push_back("." + std::string(length - 1, 'a'));
  return tokens;
}

// Whitespace after the JSON value, so that a text reaches an exact size.
std::string padded(std::string text, std::size_t size) {
  // The max keeps a text that is already longer than the wanted size whole; a plain resize would
  // cut it and turn a size case into a syntax case.
  text.resize(std::max(size, text.size()), ' ');
  return text;
}

// Each case changes one thing in a good report, so a refusal points to one rule. The URL has to
// equal the expected one byte for byte, without any normalising of slash or case.
TEST(StyleInspectionReport, IsReadWithinItsBoundsAndItsExactForm) {
  struct Case {
    const char* name;
    std::function<std::string()> result;
    bool read;
  };
  // The change is captured by value because the returned closure is stored in the table and runs
  // long after this call has ended. It starts from a fresh report each time, so cases cannot
  // affect one another.
  const auto with = [](std::function<void(json&)> change) {
    return [change] {
      json report = good_report();
      change(report);
      return as_result(report);
    };
  };
  // Two limits are tested apart. Padding before the outer dump lies inside the string literal and
  // counts towards the decoded text; padding after as_result lies outside the quotes and counts
  // only towards the raw result. A decoded text at its bound still passes although quotes and
  // escapes make its raw result longer, so the raw limit has to leave room for them.
  const std::vector<Case> cases{
      {"null fingerprint", with([](json&) {}), true},
      {"64-digit fingerprint", with([](json& r) { r["subscription"] = std::string(63, 'a') + "F"; }), true},
      {"63-digit fingerprint", with([](json& r) { r["subscription"] = std::string(63, 'a'); }), false},
      {"65-digit fingerprint", with([](json& r) { r["subscription"] = std::string(65, 'a'); }), false},
      {"fingerprint not hex", with([](json& r) { r["subscription"] = std::string(63, 'a') + "g"; }), false},
      {"fingerprint a number", with([](json& r) { r["subscription"] = 7; }), false},
      {"31-digit token", with([](json& r) { r["token"] = kToken.substr(1); }), false},
      {"33-digit token", with([](json& r) { r["token"] = kToken + "0"; }), false},
      {"token not hex", with([](json& r) { r["token"] = "z" + kToken.substr(1); }), false},
      {"url with a trailing slash", with([](json& r) { r["url"] = kUrl + "/"; }), false},
      {"url in other case", with([](json& r) { r["url"] = "https://NEWS.test/a"; }), false},
      {"a fourth member", with([](json& r) { r["extra"] = 1; }), false},
      {"two members", with([](json& r) { r.erase("subscription"); }), false},
      {"another third member", with([](json& r) {
         // The report keeps three members here, so counting them would not be enough to refuse it;
         // the name has to be checked too.
         r.erase("subscription");
         r["subscriptions"] = nullptr;
       }),
       false},
      {"the object itself, not its text", [] { return good_report().dump(); }, false},
      {"null", [] { return std::string("null"); }, false},
      {"not JSON", [] { return std::string("\"{\\\"token\\\""); }, false},
      {"decoded text at its bound",
       [] { return json(padded(good_report().dump(), kMaxInspectionTextBytes)).dump(); }, true},
      {"decoded text one byte over",
       [] { return json(padded(good_report().dump(), kMaxInspectionTextBytes + 1)).dump(); }, false},
      {"result at its bound", [] { return padded(as_result(good_report()), kMaxInspectionResultBytes); }, true},
      {"result one byte over", [] { return padded(as_result(good_report()), kMaxInspectionResultBytes + 1); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_style_inspection(c.result(), kUrl);
    ASSERT_EQ(read.has_value(), c.read);
    if (read) {
      EXPECT_EQ(read->token, kToken);
      EXPECT_EQ(read->url, kUrl);
    }
  }
  // The table looks only at token and URL, so this checks that a fingerprint comes through the
  // reader unchanged.
  const auto read = read_style_inspection(as_result(json{{"token", kToken}, {"url", kUrl}, {"subscription", kSubscription}}), kUrl);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->subscription, kSubscription);
}

// The reply is encoded once here, unlike an inspection result: the reader takes the decoded text,
// and the tests of the pull cycle add the outer encoding themselves.
TEST(GenericBatchReply, IsReadMemberByMemberAndMustRepeatTheRequest) {
  struct Case {
    const char* name;
    std::function<std::string()> reply;
    bool read;
  };
  const auto with = [](std::function<void(json&)> change) {
    return [change] {
      json batch = good_batch();
      change(batch);
      return batch.dump();
    };
  };
  // The two token limits count differently. The limit for one token leaves out its leading
  // character: a dot with 4,096 letters passes and one with 4,097 does not. The limit for all
  // tokens includes it: 16 tokens of 4,096 bytes, dots counted, make exactly 65,536. The largest
  // serial, 2^53 - 1, is the last whole number up to which a JavaScript number is exact.
  const std::vector<Case> cases{
      {"good", with([](json&) {}), true},
      {"four members", with([](json& b) { b.erase("serial"); }), false},
      {"six members", with([](json& b) { b["more"] = 1; }), false},
      {"serial 0", with([](json& b) { b["serial"] = 0; }), false},
      {"serial 2^53 - 1", with([](json& b) { b["serial"] = kMaxGenericSerial; }), true},
      {"serial 2^53", with([](json& b) { b["serial"] = kMaxGenericSerial + 1; }), false},
      {"serial negative", with([](json& b) { b["serial"] = -1; }), false},
      {"serial a fraction", with([](json& b) { b["serial"] = 1.5; }), false},
      {"serial a text", with([](json& b) { b["serial"] = "1"; }), false},
      {"256 tokens", with([](json& b) { b["tokens"] = tokens_of(256, 2); }), true},
      {"257 tokens", with([](json& b) { b["tokens"] = tokens_of(257, 2); }), false},
      {"no tokens", with([](json& b) { b["tokens"] = json::array(); }), false},
      {"token x", with([](json& b) { b["tokens"] = json::array({"x"}); }), false},
      {"token . alone", with([](json& b) { b["tokens"] = json::array({"."}); }), false},
      {"token with a space", with([](json& b) { b["tokens"] = json::array({".a b"}); }), false},
      {"token not a text", with([](json& b) { b["tokens"] = json::array({7}); }), false},
      {"token of 4,096 characters", with([](json& b) { b["tokens"] = tokens_of(1, 4'097); }), true},
      {"token of 4,097 characters", with([](json& b) { b["tokens"] = tokens_of(1, 4'098); }), false},
      {"tokens of 65,536 bytes", with([](json& b) { b["tokens"] = tokens_of(16, 4'096); }), true},
      {"tokens of 65,538 bytes", with([](json& b) {
         b["tokens"] = tokens_of(16, 4'096);
         // Adds two bytes, the dot and one letter, to a list that is exactly full: 65,536 + 2 =
         // 65,538. The count of tokens is only 17, so that limit plays no part.
         b["tokens"].push_back(".a");
       }),
       false},
      {"url with a trailing slash", with([](json& b) { b["url"] = kUrl + "/"; }), false},
      {"another page token", with([](json& b) { b["token"] = std::string(32, '0'); }), false},
      {"page token in other case", with([](json& b) { b["token"] = "0123456789ABCDEF0123456789ABCDEF"; }), false},
      {"fingerprint upper case", with([](json& b) {
         std::string upper = kSubscription;
         upper[0] = 'A';
         b["subscription"] = upper;
       }),
       false},
      {"reply at its bound", [] { return padded(good_batch().dump(), kMaxGenericReplyBytes); }, true},
      {"reply one byte over", [] { return padded(good_batch().dump(), kMaxGenericReplyBytes + 1); }, false},
      {"not an object", [] { return json::array({1}).dump(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request's URL, token and fingerprint stay the same for the whole table, so a well-formed
    // batch is still refused if it repeats any of them differently.
    EXPECT_EQ(read_generic_batch(c.reply(), {kUrl, kToken, kSubscription}).has_value(), c.read);
  }
  // Reply and request carry the same URL here, so a mismatch cannot be the reason for the refusal.
  // The 18 bytes before the letters take it past the limit: 32,768 + 18 = 32,786.
  const auto long_url = std::string("https://news.test/") + std::string(kMaxGenericUrlBytes, 'a');
  json batch = good_batch();
  batch["url"] = long_url;
  EXPECT_FALSE(read_generic_batch(batch.dump(), {long_url, kToken, kSubscription}).has_value())
      << "a URL over 32,768 bytes, even the request's";
}

TEST(StyleScriptBudget, AScriptOfTwoMebibytesIsChargedThreeTimesUntilItIsDropped) {
  // The sums below hold only if nothing is charged at the start, so a charge left behind by an
  // earlier test stops this one at once.
  ASSERT_EQ(charged_pull_bytes(), 0u);
  const GenericBatch batch = *read_generic_batch(good_batch().dump(), {kUrl, kToken, kSubscription});
  // Measures the script around one empty selector. Each 'a' needs no escaping and adds one byte,
  // so a selector of kMaxStyleScriptBytes - base letters gives a script of exactly the limit. The
  // measured script is a temporary that dies at the end of this statement, and its charge with it.
  const std::size_t base = build_generic_apply(batch, std::vector<std::string>{""})->script.size();
  ASSERT_EQ(charged_pull_bytes(), 0u) << "a dropped script gives its charge back";
  const std::vector<std::string> at_bound{std::string(kMaxStyleScriptBytes - base, 'a')};
  const std::vector<std::string> over{std::string(kMaxStyleScriptBytes - base + 1, 'a')};
  {
    // The charge belongs to the built script, so it lasts until the end of this block; the checks
    // inside see it and the one after the block expects zero.
    const auto apply = build_generic_apply(batch, at_bound);
    ASSERT_TRUE(apply.has_value());
    EXPECT_EQ(apply->script.size(), kMaxStyleScriptBytes);
    EXPECT_TRUE(apply->script.starts_with(kApplyGenericHead));
    // Pins the order of the arguments: URL, fingerprint, serial 1, then the array of selectors.
    EXPECT_NE(apply->script.find(R"(,"https://news.test/a",")" + kSubscription + R"(",1,[")"), std::string::npos);
    EXPECT_EQ(charged_pull_bytes(), 3 * kMaxStyleScriptBytes);
    EXPECT_FALSE(build_generic_apply(batch, over).has_value());
    EXPECT_EQ(charged_pull_bytes(), 3 * kMaxStyleScriptBytes) << "a refused script charges nothing";
  }
  EXPECT_EQ(charged_pull_bytes(), 0u);

  // The budget is the process's, shared with the subscription scripts: with 60 MiB held, a 2 MiB script (6 MiB
  // charged) is refused and a smaller one still fits.
  std::vector<StyleScriptCharge> held;
  // Each take is dereferenced unchecked and relies on the budget being empty at this point. The
  // vector owns the charges, so they stay held until it is cleared.
  for (int i = 0; i < 5; ++i) held.push_back(*StyleScriptCharge::take(kMaxPullScriptBytes));
  EXPECT_FALSE(build_generic_apply(batch, at_bound).has_value());
  const std::vector<std::string> small{std::string(1'000'000, 'a')};
  // The script is a temporary and returns its charge at once, which leaves only the held charges
  // for the clear below to release.
  EXPECT_TRUE(build_generic_apply(batch, small).has_value());
  held.clear();
  EXPECT_EQ(charged_pull_bytes(), 0u);
}

// Stands in for the real index: it records what it was asked and gives a fixed answer. The worker
// thread calls it, hence the mutex, which is mutable because selectors_for is const.
class Index final : public GenericCosmeticIndex {
 public:
  std::optional<std::vector<std::string>> selectors_for(std::span<const std::string> tokens,
                                                        std::string_view url) const override {
    std::lock_guard lock(mutex);
    asked.emplace_back(tokens.begin(), tokens.end());
    asked.back().emplace_back(url);
    return answer;
  }
  mutable std::mutex mutex;
  // One entry for each call: the tokens in their order, with the URL as the last element. Tests
  // read it without the lock, after stop_worker has joined the thread that wrote it.
  mutable std::vector<std::vector<std::string>> asked;
  // A test can reset this to nullopt to play an index that has no answer. It does so before the
  // answer to the pull is handled, so no job is reading it yet.
  std::optional<std::vector<std::string>> answer = std::vector<std::string>{".ad", "#banner > div"};
};

class Provider final : public GenericStyleProvider {
 public:
  bool lists_view(ViewKey) const override { return true; }
  std::optional<StyleFingerprint> subscription_fingerprint(std::string_view) const override { return StyleFingerprint{7}; }
};

// One fake view of the profile on a committed, shown document whose page reported itself; a real worker; host
// tasks (posted from the worker too) wait in `tasks`.
struct Rig {
  fake_runtime::FakeRuntime runtime;
  // Bound to a member of runtime, so runtime has to stay declared before it.
  wv2::fake::FakeWorld& world = runtime.world;
  std::shared_ptr<Index> index = std::make_shared<Index>();
  // Guards both tasks and inspections, as the worker thread writes to each of them.
  std::mutex tasks_mutex;
  std::deque<StyleTask> tasks;
  std::vector<StyleInspection> inspections;
  // Its callbacks capture this rig and use the members above. Being declared last, it is destroyed
  // first, while those members still exist.
  ContentStyleHost host;

  Rig() {
    auto sites = std::make_shared<PersonalSitePolicy>();
    sites->sites.emplace("news.test", PersonalSiteEntry{"p{}", {3}, false});
    host.profiles[kProfile] = ProfileStyleSettings{sites, std::make_shared<Provider>()};
    host.generic_indexes[kProfile] = index;
    // Only queues the task, whichever thread posts it, and reports it as accepted. Nothing runs
    // until a test calls run_tasks or settle, which keeps host tasks on the test's own thread.
    host.post = [this](StyleTask task) {
      std::lock_guard lock(tasks_mutex);
      tasks.push_back(std::move(task));
      return true;
    };
    host.handle_answer = handle_style_answer;
    // Takes the place of the real subscription step: the job it makes only notes the report, so a
    // test can tell that one reached the worker. The report is copied into the job, which runs
    // after this call has returned and its reference may be gone.
    host.subscription_job = [this](ContentStyleHost&, const StyleAnswerContext&, const StyleInspection& read) {
      return [this, read]() -> std::optional<std::string> {
        std::lock_guard lock(tasks_mutex);
        inspections.push_back(read);
        return std::nullopt;
      };
    };
    host.worker.emplace(*start_style_worker(host.worker_sink));
    StyleView view;
    view.profile = kProfile;
    view.cell = new_view_cell();
    view.web_view = runtime.view;
    host.views.emplace(kView, std::move(view));
    host.presented = [](ViewKey view) { return view == kView; };
    // The view has to be in the host's map by now, since commit and page_reports both look it up.
    // The report follows the commit because it describes the page of that document.
    commit(kUrl);
    page_reports(kUrl);
  }
  // Joins the thread before any member is destroyed, so a late job cannot touch a dead queue,
  // mutex or index.
  ~Rig() { stop_worker(host); }

  StyleView& view() { return host.views.at(kView); }
  // Begins a navigation and marks it committed straight away, so a test can replace the document
  // between a request and its answer.
  void commit(std::string_view url) {
    auto& cell = *view().cell;
    ASSERT_TRUE(begin_navigation_epoch(cell, url, std::nullopt).has_value());
    cell.locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  }
  // The page's report as the inspection and subscription steps leave it, the inspection still the view's.
  void page_reports(std::string url) {
    std::lock_guard lock(view().style->mutex);
    view().style->state.page = PageStyleIdentity{kToken, std::move(url), StyleFingerprint{7}, {}, "g1", false};
    view().style->state.generic_subscription_live = true;
  }
  // The inspection the apply step checks against: requested, for the request the pull carries.
  void inspected() {
    std::lock_guard lock(view().style->mutex);
    view().style->state.inspection_requested = true;
    view().style->state.last_request = StyleRequest{};
  }
  // Returns a copy taken under the lock. Every call is a new snapshot, so a value kept from before
  // a step can be compared with one from after it.
  ContentStyleState state() {
    std::lock_guard lock(view().style->mutex);
    return view().style->state;
  }
  // Runs just the tasks waiting now. They are swapped out and run without the lock because a task
  // may post another, and host.post takes the same mutex, which would deadlock. Tasks posted
  // meanwhile wait for the next call, so one call moves the cycle on by one step.
  void run_tasks() {
    std::deque<StyleTask> now;
    {
      std::lock_guard lock(tasks_mutex);
      now.swap(tasks);
    }
    for (auto& task : now) task(host);
  }
  std::vector<std::string> scripts_containing(std::string_view part) {
    std::vector<std::string> found;
    for (auto& script : world.executed_scripts(*view().web_view)) {
      if (script.contains(part)) found.push_back(std::move(script));
    }
    return found;
  }
  std::size_t scripts_with(std::string_view part) {
    std::size_t count = 0;
    for (const auto& script : world.executed_scripts(*view().web_view)) count += script.contains(part) ? 1 : 0;
    return count;
  }
  // Runs the page's answers and the host tasks they post, letting the worker finish what it was sent.
  void settle() {
    // Each round lets the page answer, drains the worker, then runs the host tasks that came of
    // it, which may start the next round. Eight rounds are the upper limit, so a cycle that kept
    // pulling would fail the checks on script counts instead of hanging.
    for (int round = 0; round < 8; ++round) {
      world.run_until_idle();
      if (host.worker) {
        // Joining the thread is how this knows, without sleeping, that every job sent has run and
        // posted its result. A new worker then takes its place for later rounds; a host without
        // one stays without.
        stop_worker(host);
        host.worker.emplace(*start_style_worker(host.worker_sink));
      }
      std::deque<StyleTask> now;
      {
        std::lock_guard lock(tasks_mutex);
        now.swap(tasks);
      }
      // Page and worker are both idle at this point, so an empty queue means that nothing can post
      // any more.
      if (now.empty()) return;
      for (auto& task : now) task(host);
    }
  }
};

// Walks through one cycle step by step and checks between the steps who holds the pull and the
// charge. The settle helper would run past those points.
TEST(GenericPullCycle, AReplyBecomesOneApplyScriptChargedUntilTheApplyStepRanIt) {
  Rig r;
  r.inspected();
  r.world.page().answer_pattern(".*pullGeneric.*", json(good_batch().dump()).dump());
  pull_generic_styles(r.host, kView);
  r.world.run_until_idle();
  r.run_tasks();  // the pull's answer: a batch job for the worker
  // Joins the worker so that the index has been asked and the apply task is queued before the
  // checks below; without it they would race with the thread.
  stop_worker(r.host);
  const std::string expected =
      apply_generic_call(json::array({kToken, kUrl, kSubscription, 1, json::array({".ad", "#banner > div"})}).dump());
  ASSERT_EQ(r.index->asked.size(), 1u);
  EXPECT_EQ(r.index->asked[0], (std::vector<std::string>{".ad", "#banner", kUrl}));
  EXPECT_EQ(charged_pull_bytes(), 3 * expected.size()) << "the apply task waits with its charge";
  EXPECT_TRUE(r.state().pull_in_flight);
  EXPECT_TRUE(r.scripts_containing("applyGeneric").empty());

  r.run_tasks();  // the apply step
  // Comparing the whole list shows both that one apply script ran and that its text is exact.
  EXPECT_EQ(r.scripts_containing("applyGeneric"), std::vector<std::string>{expected});
  EXPECT_EQ(charged_pull_bytes(), 0u);
  EXPECT_TRUE(r.state().pull_in_flight) << "the apply step holds the pull until the page answered";
  r.world.run_until_idle();
  r.run_tasks();  // the page answers null: the cycle rests
  EXPECT_FALSE(r.state().pull_in_flight);
  EXPECT_EQ(r.scripts_with("pullGeneric"), 1u);
}

// Each case breaks the cycle at a different place, from the reply's form to the posting of the
// finished script. All must end alike: no apply, no pull left in flight, no repeated pull and no
// charge left.
TEST(GenericPullCycle, RefusedRepliesAndUnshownOrUnservedViewsEndThePullWithoutAnApply) {
  struct Case {
    const char* name;
    void (*arrange)(Rig&) = nullptr;
    std::string answer;
  };
  json trailing = good_batch();
  trailing["url"] = kUrl + "/";
  const std::vector<Case> cases{
      {"url with a trailing slash", [](Rig&) {}, json(trailing.dump()).dump()},
      {"the object, not its text", [](Rig&) {}, good_batch().dump()},
      {"view not shown", [](Rig& r) { r.host.presented = [](ViewKey) { return false; }; },
       json(good_batch().dump()).dump()},
      {"no worker", [](Rig& r) { r.host.worker.reset(); }, json(good_batch().dump()).dump()},
      {"index without an answer", [](Rig& r) { r.index->answer.reset(); }, json(good_batch().dump()).dump()},
      {"no index", [](Rig& r) { r.host.generic_indexes.clear(); }, json(good_batch().dump()).dump()},
      {"refused apply post", [](Rig& r) { r.host.post = [](StyleTask) { return false; }; },
       json(good_batch().dump()).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.inspected();
    r.world.page().answer_pattern(".*pullGeneric.*", c.answer);
    pull_generic_styles(r.host, kView);
    ASSERT_TRUE(r.state().pull_in_flight);
    // The arrangement comes after the pull, so that the pull itself goes out in every case and
    // only the handling of its answer meets the changed host.
    c.arrange(r);  // the answer goes back through the post the pull was made with
    r.settle();
    EXPECT_EQ(r.scripts_with("applyGeneric"), 0u);
    EXPECT_FALSE(r.state().pull_in_flight);
    EXPECT_EQ(r.scripts_with("pullGeneric"), 1u) << "no new pull";
    EXPECT_EQ(charged_pull_bytes(), 0u);
  }
}

TEST(GenericPullCycle, ANullPullPullsAgainOnlyWhenTheGenericFlagMoved) {
  {
    Rig r;  // the pages answers null: the flag is set already
    pull_generic_styles(r.host, kView);
    r.settle();
    EXPECT_EQ(r.scripts_with("pullGeneric"), 1u);
    EXPECT_TRUE(r.state().generic_wanted);
    EXPECT_FALSE(r.state().pull_in_flight);
  }
  {
    Rig r;
    pull_generic_styles(r.host, kView);
    // The null answer then finds the flag changed and one more pull goes out. By the second null
    // the flag is set again, so the cycle rests: 1 + 1 = 2 pulls.
    static_cast<void>(set_generic_wanted(*r.view().style, false));  // cleared while the pull was out
    r.settle();
    EXPECT_EQ(r.scripts_with("pullGeneric"), 2u) << "one more pull, and no further one";
    EXPECT_TRUE(r.state().generic_wanted);
    EXPECT_FALSE(r.state().pull_in_flight);
    EXPECT_EQ(r.scripts_with("applyGeneric"), 0u);
  }
}

TEST(GenericPullCycle, AnAnswerAfterANavigationPullsAfreshForTheNewDocumentAndNeverApplies) {
  Rig r;
  r.inspected();
  // The batch names the first document; the fake answers the second document's pull with null.
  r.world.page().answer_pattern(".*pullGeneric.*", json(good_batch().dump()).dump());
  pull_generic_styles(r.host, kView);
  // The first pull's answer has not been handled yet, so by the time it is, the second document is
  // the current one.
  r.commit("https://news.test/b");
  r.page_reports("https://news.test/b");
  r.settle();
  EXPECT_EQ(r.scripts_with("pullGeneric"), 2u);
  EXPECT_EQ(r.scripts_with("applyGeneric"), 0u) << "the second pull's batch repeats the first URL, which is no longer the request's";
  EXPECT_FALSE(r.state().pull_in_flight);
}

// The inspection slot tells the outcomes apart: it stays taken when the report went on to the
// worker and is freed when the answer was refused, so that a later inspection can go out.
TEST(StyleInspectionAnswer, AGoodReportGoesToTheWorkerAndEveryOtherFinishesTheInspection) {
  struct Case {
    const char* name;
    std::string answer;
    void (*arrange)(Rig&) = nullptr;
    bool sent;
  };
  const std::vector<Case> cases{
      {"good", as_result(good_report()), [](Rig&) {}, true},
      {"url with a trailing slash",
       as_result(json{{"token", kToken}, {"url", kUrl + "/"}, {"subscription", nullptr}}), [](Rig&) {}, false},
      {"no worker", as_result(good_report()), [](Rig& r) { r.host.worker.reset(); }, false},
      {"no subscription job", as_result(good_report()), [](Rig& r) { r.host.subscription_job = nullptr; }, false},
      {"navigated away", as_result(good_report()), [](Rig& r) { r.commit("https://news.test/b"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.world.page().answer_pattern(".*inspectEncoded.*", c.answer);
    inspect_content_styles(r.host, kView);
    ASSERT_TRUE(r.state().inspection_requested);
    // Comes between request and answer, so each change meets an inspection that is already out.
    c.arrange(r);
    r.settle();
    EXPECT_EQ(r.inspections.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(r.state().inspection_requested, c.sent) << "a report sent on stays for the subscription job";
  }
  Rig r;
  r.world.page().answer_pattern(".*inspectEncoded.*", as_result(good_report()));
  inspect_content_styles(r.host, kView);
  {
    std::lock_guard lock(r.view().style->mutex);
    // The answer on its way still belongs to the old serial. It must neither reach the worker nor
    // free the slot, which now belongs to the newer request.
    ++r.view().style->state.requested_serial;  // a newer inspection took the slot
  }
  r.settle();
  EXPECT_TRUE(r.inspections.empty());
  EXPECT_TRUE(r.state().inspection_requested) << "a superseded answer leaves the newer inspection alone";
}

// A document committed while its view's inspection was out waits for it; the old document's answer, refused, lets
// the new document's inspection go out instead of leaving it unasked.
TEST(StyleInspectionAnswer, ADocumentCommittedDuringAnInspectionIsInspectedOnceTheOldAnswerIsIn) {
  Rig r;
  r.world.page().answer_pattern(".*inspectEncoded.*", as_result(good_report()));
  {
    std::lock_guard lock(r.view().style->mutex);
    r.view().style->state.inspections = 2;  // past the allowance for a new document while one is out
  }
  inspect_content_styles(r.host, kView);
  const std::uint64_t first = r.state().requested_serial;
  r.commit("https://news.test/b");
  // Sends nothing, since the first inspection is still out; it only marks the view stale. The
  // unchanged serial below proves that no second request was made.
  inspect_content_styles(r.host, kView);
  ASSERT_TRUE(r.state().stale);
  EXPECT_EQ(r.state().requested_serial, first);
  // The old answer is refused here, and the stale mark then makes the waiting inspection go out,
  // with a higher serial and the new document's URL.
  r.settle();
  EXPECT_GT(r.state().requested_serial, first);
  ASSERT_TRUE(r.state().last_request.has_value());
  EXPECT_EQ(r.state().last_request->document_url, "https://news.test/b");
  EXPECT_FALSE(r.state().stale);
}

TEST(StyleWorkerChannel, AJobForAnAbsentOrGoneWorkerIsDroppedAtOnceAndTheThreadDrainsBeforeItEnds) {
  ContentStyleHost host;
  // The charge lives inside the job, so the byte count shows whether a job still exists: it falls
  // back to zero only once the job has been destroyed.
  auto charged_job = [] {
    return [charge = StyleScriptCharge::take(100)]() -> std::optional<std::string> { return std::nullopt; };
  };
  EXPECT_FALSE(send_style_job(host, charged_job()));
  EXPECT_EQ(charged_pull_bytes(), 0u) << "absent";

  auto [sender, receiver] = nomvel::base::make_channel<StyleJob>(kStyleChannelCapacity);
  { auto gone = std::move(receiver); }
  // Pairs a sender whose receiver is gone with an empty Thread, which gives a worker that is
  // present but can take nothing. The real one emplaced below replaces it.
  host.worker.emplace(StyleWorker{nomvel::base::Thread{}, std::move(sender)});
  EXPECT_FALSE(send_style_job(host, charged_job()));
  EXPECT_EQ(charged_pull_bytes(), 0u) << "closed";

  auto ran = std::make_shared<std::vector<int>>();
  host.worker.emplace(*start_style_worker(host.worker_sink));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(send_style_job(host, [ran, i, charge = StyleScriptCharge::take(10)]() -> std::optional<std::string> {
      // Needs no lock: only the one worker thread appends, and the test reads the list after
      // joining it. The expected 0 to 7 also shows that jobs run in the order they were sent.
      ran->push_back(i);
      return std::nullopt;
    }));
  }
  stop_worker(host);  // the sender goes first; the thread takes what is queued, then ends
  EXPECT_EQ(*ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(charged_pull_bytes(), 0u);
}

}  // namespace generic_styles_test
