/*
 * Builds the script that hands a page its subscription styles, and checks its text, its flags and
 * the memory charged for it. request_for makes a request that fits its view cell; the tests vary
 * it, pass it to build_subscription_job, directly or through run_on_worker, and read the arguments
 * back with arguments_of. The charge lives with the built request and counts towards a shared
 * total, so a test has to drop its scripts before charged_pull_bytes() can be zero again. The
 * other tests cover the generic-style provider, whose fingerprints must match the job's, and the
 * host task that records style hosts.
 */
#include "nomvel/engine/style_subscription.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/base/thread.hpp"
#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/engine/compiled_blocker.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/platform/clock.hpp"

namespace style_subscription_test {

using namespace nomvel::engine;
namespace blocker = nomvel::core::blocker;

constexpr std::string_view kUrl = "https://a.example/page";
constexpr ViewKey kView{7, 9};

// A blocker compiled from generic rules only: its hides apply to every document.
std::shared_ptr<const blocker::CompiledCosmetics> generic_blocker(std::vector<std::string> hides,
                                                                   std::string generic_data) {
  auto policy = std::make_shared<blocker::CosmeticPolicy>();
  for (auto& selector : hides) policy->generic_rules.push_back({std::move(selector), false, {}, {}});
  policy->generic_data = std::move(generic_data);
  return std::make_shared<const blocker::CompiledCosmetics>(
      blocker::CompiledCosmetics{std::make_shared<blocker::EmptyFilterEngine>(), std::move(policy), false});
}

// Also hands the new epoch back through `epoch`, because a request whose epoch is not the cell's
// is refused. The phase is set by hand, as no navigation runs here that would commit the document.
SharedViewCell committed_cell(std::string_view url, std::uint64_t& epoch) {
  auto cell = new_view_cell();
  epoch = begin_navigation_epoch(*cell, url, std::nullopt).value();
  cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  return cell;
}

// The epoch and URL match the cell, so the job accepts the request as it stands. The generation
// 0x2a appears in the script as sixteen hex digits, "000000000000002a". `in_flight` starts true so
// that a test can see it cleared when the request is dropped.
std::unique_ptr<SubscriptionStyleRequest> request_for(std::shared_ptr<const blocker::CompiledCosmetics> blocker) {
  auto request = std::make_unique<SubscriptionStyleRequest>();
  request->view = kView;
  request->cell = committed_cell(kUrl, request->document_epoch);
  request->url = std::string(kUrl);
  request->inspection = {"tok", std::string(kUrl), std::nullopt};
  request->generation = 0x2a;
  request->personal_styles = "body{color:red}";
  request->page_styles = "";
  request->blocker = std::move(blocker);
  request->in_flight = std::make_shared<std::atomic<bool>>(true);
  return request;
}

// Runs the job on a real "blocker-styles" thread and hands back what it answered.
std::optional<SubscriptionScript> run_on_worker(std::unique_ptr<SubscriptionStyleRequest> request) {
  // The job refers to this promise by reference, so the function must have the answer and join the
  // thread before it returns.
  std::promise<std::optional<SubscriptionScript>> answered;
  auto future = answered.get_future();
  auto names = std::make_shared<std::vector<std::string>>();
  auto worker = start_style_worker(
      std::make_shared<StyleResultSink>([names](std::string name) { names->push_back(std::move(name)); }));
  EXPECT_TRUE(worker.has_value());
  if (!worker) return std::nullopt;
  EXPECT_TRUE(worker->jobs
                  .try_send([&answered, r = std::move(request)]() mutable -> std::optional<std::string> {
                    answered.set_value(build_subscription_job(std::move(r)));
                    return nomvel::base::current_thread_name();
                  })
                  .has_value());
  auto result = future.get();
  // Destroying the job sender lets the worker run out of work and end; while a sender lives, the
  // join below could wait without limit. The join must also come before `names` is read: the
  // promise is set inside the job, before the worker can pass the returned thread name to the
  // sink.
  StyleWorker done = std::move(*worker);
  { auto closing = std::move(done.jobs); }
  EXPECT_TRUE(done.thread.join_until(nomvel::platform::Clock::time_point::max()).has_value());
  EXPECT_EQ(*names, std::vector<std::string>{std::string(kStyleJobThreadName)});
  return result;
}

// The argument array the script carries, read back from its tail.
nlohmann::json arguments_of(const std::string& script) {
  // The script ends in ")([...])". With `open` at the first parenthesis the array starts at open +
  // 2, and the length size - open - 3 leaves out the final parenthesis. A script without that tail
  // gives null and broken JSON gives a discarded value, so is_array() is false for both.
  const auto open = script.rfind(")([");
  if (open == std::string::npos || !script.ends_with(')')) return nullptr;
  return nlohmann::json::parse(script.substr(open + 2, script.size() - open - 3), nullptr, false);
}

// Works out the expected fingerprint from the document's payload, apart from the job. A null
// blocker stands for the empty payload, so it has a fingerprint too.
std::string fingerprint_of(const std::shared_ptr<const blocker::CompiledCosmetics>& blocker) {
  const auto payload = blocker ? blocker::cosmetic_payload_for_document(*blocker, kUrl).value()
                               : blocker::empty_cosmetic_payload();
  return blocker::digest_hex(blocker::hash_document_identity(payload));
}

// Puts '1' over a '0' and '0' over any other digit, so the result differs in one place and is
// still hex of the same length.
std::string one_digit_changed(std::string hex) {
  hex[10] = hex[10] == '0' ? '1' : '0';
  return hex;
}

TEST(StyleSubscription, TheCallDependsOnWhetherThePageAlreadyHoldsTheseResources) {
  const auto rules = generic_blocker({".ad"}, "[\"g\"]");
  const std::string current = fingerprint_of(rules);
  struct Case {
    const char* name;
    std::shared_ptr<const blocker::CompiledCosmetics> blocker;
    std::optional<std::string> page_has;
    bool fresh;
    bool reuse;
    bool generic;  // p[5]
    std::string sheet;  // p[4]
    bool has_rules;
  };
  // Reuse needs an equal fingerprint and no fresh mark. The sheet is then empty and p[5] false
  // because the page keeps what it holds, while has_rules stays true. With the generic data "[]"
  // the hides are still sent and only the generic flag is off. A null blocker is a valid input: it
  // builds a script with empty resources.
  const std::vector<Case> cases = {
      {"equal fingerprint", rules, current, false, true, false, "", true},
      {"one digit different", rules, one_digit_changed(current), false, false, true,
       ".ad{display:none!important}\n", true},
      {"no fingerprint reported", rules, std::nullopt, false, false, true, ".ad{display:none!important}\n", true},
      {"fresh mark", rules, current, true, false, true, ".ad{display:none!important}\n", true},
      {"no generic rules", generic_blocker({".ad"}, "[]"), std::nullopt, false, false, false,
       ".ad{display:none!important}\n", false},
      {"no blocker", nullptr, std::nullopt, false, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_for(c.blocker);
    request->inspection.subscription = c.page_has;
    request->fresh_subscription = c.fresh;
    // Taken before the request is moved away, so that the flag can still be read once the request
    // is gone.
    auto in_flight = request->in_flight;
    auto built = run_on_worker(std::move(request));
    ASSERT_TRUE(built.has_value());
    const auto& r = *built->request;
    EXPECT_EQ(r.reuse, c.reuse);
    EXPECT_EQ(r.has_rules, c.has_rules);
    EXPECT_EQ(r.fingerprint, fingerprint_of(c.blocker));
    EXPECT_EQ(r.previous_fingerprint, c.page_has);
    const auto p = arguments_of(built->script);
    ASSERT_TRUE(p.is_array());
    ASSERT_EQ(p.size(), 11u);
    EXPECT_EQ(p[0], "tok");
    EXPECT_EQ(p[1], kUrl);
    EXPECT_EQ(p[2], "000000000000002a");
    EXPECT_EQ(p[3], r.fingerprint);
    EXPECT_EQ(p[4], c.sheet);
    EXPECT_EQ(p[5], c.generic);
    EXPECT_EQ(p[6], "");
    EXPECT_EQ(p[7], nomvel::core::work::sha256_hex("body{color:red}"));
    EXPECT_EQ(p[8], "body{color:red}");
    EXPECT_EQ(p[9], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") << "the empty text's digest";
    EXPECT_EQ(p[10], "");
    const std::string call = c.reuse ? "a.reuseSubscription(p[0],p[1],p[2],p[3])"
                                     : "a.subscription(p[0],p[1],p[2],p[3],p[4],p[5],p[6])";
    // The three calls run one after another and their results are joined only at the end, so a
    // subscription that answers false does not keep the personal and page sheets from being
    // applied. The page answers true only when all three did.
    EXPECT_EQ(built->script, "((p)=>{const a=globalThis.__nomvel_content_style_v1__;if(!a)return false;const s=" +
                                 call +
                                 ";const u=a.apply('personal',p[0],p[1],p[2],p[7],p[8]);const v=a.apply('page-style',"
                                 "p[0],p[1],p[2],p[9],p[10]);return s===true&&u===true&&v===true;})(" +
                                 p.dump() + ")");
    // Each byte of script is charged as three. No other script is alive here, so the request's own
    // charge is also the shared total.
    EXPECT_EQ(r.charge->bytes(), 3 * built->script.size());
    EXPECT_EQ(charged_pull_bytes(), 3 * built->script.size());
    EXPECT_TRUE(in_flight->load());
    built.reset();
    EXPECT_EQ(charged_pull_bytes(), 0u) << "the charge goes with the request";
    EXPECT_FALSE(in_flight->load()) << "a dropped request is finished";
  }
}

TEST(StyleSubscription, TheHasRulesFlagIsClearOnlyForAnEmptyGenericIndex) {
  // The flag goes by the text of the generic data: "[ ]" is an empty array as well, yet it sets
  // the flag. There are no hides in these blockers, so they cannot affect the result.
  for (const auto& [data, flag] : std::vector<std::pair<std::string, bool>>{{"[]", false}, {"[ ]", true},
                                                                            {"[\"x\"]", true}}) {
    SCOPED_TRACE(data);
    auto built = build_subscription_job(request_for(generic_blocker({}, data)));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->request->has_rules, flag);
    EXPECT_EQ(arguments_of(built->script)[5], flag);
  }
}

// The program's generic-style provider tells a document's fingerprint as the subscription job writes it for the
// same resources: the generic cycle pulls only while the two agree.
TEST(StyleSubscription, TheProgramsProviderGivesADocumentTheFingerprintItsSubscriptionCarries) {
  // No blocker gives no provider at all, whereas the released blocker at the end of this test
  // gives a provider that answers nullopt.
  EXPECT_EQ(compiled_generic_provider(nullptr), nullptr);
  const auto blocker = generic_blocker({"div.promo"}, "[\".ad\"]");
  const auto provider = compiled_generic_provider(blocker);
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->lists_view(kView));
  auto built = build_subscription_job(request_for(blocker));
  ASSERT_TRUE(built.has_value());
  for (int asked = 0; asked < 2; ++asked) {  // the second answer is the one kept
    EXPECT_EQ(provider->subscription_fingerprint(kUrl), built->request->fingerprint_digest);
  }
  const auto elsewhere = blocker::cosmetic_payload_for_document(*blocker, "https://b.example/");
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(provider->subscription_fingerprint("https://b.example/"), blocker::hash_document_identity(*elsewhere));
  const auto released = compiled_generic_provider(
      std::make_shared<const blocker::CompiledCosmetics>(blocker::CompiledCosmetics{nullptr, nullptr, true}));
  EXPECT_EQ(released->subscription_fingerprint(kUrl), std::nullopt);
}

TEST(StyleSubscription, ARequestThatNoLongerFitsItsPageOrTheBudgetIsFinishedSilently) {
  struct Case {
    const char* name;
    void (*change)(SubscriptionStyleRequest&);
  };
  // The first three changes break the match between the request and its cell. The last one passes
  // a blocker object whose engine and policy are gone; that is refused, unlike a null blocker,
  // which builds a script.
  const std::vector<Case> cases = {
      {"another document", [](SubscriptionStyleRequest& r) { ++r.document_epoch; }},
      {"another URL", [](SubscriptionStyleRequest& r) { r.url = "https://a.example/other"; }},
      {"retired view", [](SubscriptionStyleRequest& r) { retire_view_cell(*r.cell); }},
      {"released blocker",
       [](SubscriptionStyleRequest& r) {
         r.blocker =
             std::make_shared<const blocker::CompiledCosmetics>(blocker::CompiledCosmetics{nullptr, nullptr, true});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_for(generic_blocker({".ad"}, "[]"));
    auto in_flight = request->in_flight;
    c.change(*request);
    // A refusal carries no reason, so the cleared flag and the zero charge are what show that the
    // request was finished.
    EXPECT_FALSE(run_on_worker(std::move(request)).has_value());
    EXPECT_FALSE(in_flight->load());
    EXPECT_EQ(charged_pull_bytes(), 0u);
  }
}

TEST(StyleSubscription, AScriptOverFourMebibytesOrOverTheSharedBudgetIsRefused) {
  // 15 is the length of "body{color:red}", the personal text from request_for, so `base` is the
  // size of all the rest. The built script is a temporary whose charge ends with the statement,
  // and nothing stays counted for the steps below.
  const std::size_t base = build_subscription_job(request_for(nullptr))->script.size() - 15;  // without the styles
  const auto with_styles_of = [](std::size_t bytes) {
    auto request = request_for(nullptr);
    request->personal_styles.assign(bytes, 'a');
    return request;
  };
  // The personal text is carried once as it is (its digest has a fixed length): the script grows byte for byte.
  ASSERT_EQ(build_subscription_job(with_styles_of(1))->script.size(), base + 1);
  // Brings the script to exactly kMaxPullScriptBytes, 4,194,304 bytes, which is still accepted;
  // the next check adds one byte.
  EXPECT_TRUE(build_subscription_job(with_styles_of(kMaxPullScriptBytes - base)).has_value());
  EXPECT_FALSE(build_subscription_job(with_styles_of(kMaxPullScriptBytes - base + 1)).has_value())
      << "4,194,305 bytes";
  EXPECT_EQ(charged_pull_bytes(), 0u);

  std::vector<StyleScriptCharge> in_flight;
  // Each 4 MiB script is charged as 12 MiB, so five of them take 60 MiB and leave 4 MiB of the
  // budget.
  for (int i = 0; i < 5; ++i) in_flight.push_back(*StyleScriptCharge::take(kMaxPullScriptBytes));
  ASSERT_EQ(charged_pull_bytes(), 60u * 1024 * 1024);
  // A 3 MiB script is below the size limit, so it is the budget that refuses it. The refused
  // script must add nothing to the total.
  EXPECT_FALSE(build_subscription_job(with_styles_of(3u * 1024 * 1024 - base)).has_value()) << "9 MiB more";
  EXPECT_EQ(charged_pull_bytes(), 60u * 1024 * 1024);
  // 4,194,304 / 3 rounds down to 1,398,101 bytes, which are charged as 4,194,303: one byte less
  // than what is left.
  auto fits = build_subscription_job(with_styles_of(4u * 1024 * 1024 / 3 - base));
  ASSERT_TRUE(fits.has_value()) << "what is left of the 64 MiB";
  EXPECT_LE(charged_pull_bytes(), kPullBudgetBytes);
  fits.reset();
  in_flight.clear();
  EXPECT_EQ(charged_pull_bytes(), 0u);
}

TEST(StyleSubscription, TheHostTaskRecordsAParsedHostLowerCased) {
  struct Case {
    const char* url;
    bool live;
    bool known_view;
    std::vector<std::string> hosts;
  };
  // Text that does not parse and a URL without a host, such as about:blank, record nothing. The
  // last two cases carry a good URL, so only the false liveness flag or the unknown key can keep
  // the host out.
  const std::vector<Case> cases = {
      {"https://WWW.Example.COM/Path", true, true, {"www.example.com"}},
      {"not a url", true, true, {}},
      {"about:blank", true, true, {}},
      {"https://a.example/", false, true, {}},
      {"https://a.example/", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ContentStyleHost host;
    host.views.emplace(kView, StyleView{});
    auto liveness = std::make_shared<std::atomic<bool>>(c.live);
    record_style_host_task(host, c.known_view ? kView : ViewKey{1, 1}, liveness, c.url);
    // Read from kView even when the task was given the unknown key {1, 1}, so a host recorded in
    // the wrong view would show up here.
    const auto& hosts = host.views.at(kView).style_hosts;
    EXPECT_EQ(std::vector<std::string>(hosts.begin(), hosts.end()), c.hosts);
  }
}

}  // namespace style_subscription_test
