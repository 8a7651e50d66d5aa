#include "nomvel/engine/cookie_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/agent_operations.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "agent_stubs.hpp"
#include "fake_runtime.hpp"

namespace cookie_transfer_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

// Two browser contexts of the fake world, each with its own cookie store: the destination (an agent's) and the
// source (a person's profile), and a manual clock for the transfer's deadline.
struct Contexts {
  fake::FakeWorld world;
  nomvel::platform::ManualClock clock;
  std::shared_ptr<wv::WebView> destination_view;
  std::shared_ptr<wv::WebView> source_view;
  std::vector<std::shared_ptr<wv::Environment>> environments;  // the destination's, then the source's

  Contexts() {
    destination_view = view_in("/agent-context");
    source_view = view_in("/person-profile");
  }
  ~Contexts() { world.run_until_idle(); }
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;

  std::shared_ptr<wv::WebView> view_in(const std::string& folder) {
    const auto controller = fake_runtime::make_fake_controller(world, folder, &environments.emplace_back());
    return *controller->get_CoreWebView2();
  }
  static std::shared_ptr<wv::CookieManager> cookies_of(wv::WebView& view) {
    return (*view.as_WebView_2())->get_CookieManager().value();
  }
  static std::shared_ptr<wv::Profile> profile_of(wv::WebView& view) {
    return (*view.as_WebView_13())->get_Profile().value();
  }
  std::shared_ptr<wv::CookieManager> destination() { return cookies_of(*destination_view); }
  std::shared_ptr<wv::CookieManager> source() { return cookies_of(*source_view); }

  static void seed(wv::CookieManager& manager, const std::string& domain, int count, std::size_t name_length = 0,
                   const std::string& prefix = "c") {
    for (int i = 0; i < count; ++i) {
      std::string name = prefix + std::to_string(i);
      if (name.size() < name_length) name.append(name_length - name.size(), 'n');
      wv::Cookie cookie = manager.CreateCookie(name, "v", domain, "/").value();
      ASSERT_EQ(manager.AddOrUpdateCookie(cookie), wv::S_OK);
    }
  }
  static std::vector<wv::Cookie> list(fake::FakeWorld& world, wv::CookieManager& manager, const std::string& url) {
    std::vector<wv::Cookie> out;
    EXPECT_EQ(manager.GetCookies(url, [&](wv::Hr, std::vector<wv::Cookie> listed) { out = std::move(listed); }),
              wv::S_OK);
    world.run_until_idle();
    return out;
  }

  CookieReadResult read(std::vector<std::string> urls) {
    std::optional<CookieReadResult> answer;
    int answers = 0;
    start_cookie_read(destination(), std::move(urls), [&](CookieReadResult r) {
      answer = std::move(r);
      ++answers;
    });
    world.run_until_idle();
    EXPECT_EQ(answers, 1);
    return answer.value_or(std::unexpected(std::uint8_t{0xFF}));
  }
};

// ---- Reads -----------------------------------------------------------------------------------------------------------

TEST(CookieRead, EndsWithTheGatheredCookiesOrTheKindOfTheLimitOrFailure) {
  struct Case {
    const char* name;
    void (*setup)(Contexts&) = nullptr;
    std::vector<std::string> urls;
    std::optional<std::uint8_t> error;  // none: a list of `gathered` cookies
    std::size_t gathered = 0;
  };
  const std::string a = "https://a.test/";
  const std::string b = "https://b.test/";
  const std::vector<Case> cases{
      {"no URL", [](Contexts&) {}, {}, std::nullopt, 0},
      {"256 cookies for one URL", [](Contexts& c) { Contexts::seed(*c.destination(), "a.test", 256); }, {a},
       std::nullopt, 256},
      {"257 cookies for one URL", [](Contexts& c) { Contexts::seed(*c.destination(), "a.test", 257); }, {a},
       kCookieReadOverLimit},
      {"257 distinct cookies over two URLs",
       [](Contexts& c) {
         Contexts::seed(*c.destination(), "a.test", 129);
         Contexts::seed(*c.destination(), "b.test", 128);
       },
       {a, b}, kCookieReadOverLimit},
      {"the same cookies read through two URLs count once",
       [](Contexts& c) { Contexts::seed(*c.destination(), "a.test", 200); }, {a, a}, std::nullopt, 200},
      // Twice (name 87,373 + domain 6 + path 1) = 174,760 per cookie: three make 524,280, four pass the budget.
      {"three long cookies within the text budget",
       [](Contexts& c) { Contexts::seed(*c.destination(), "a.test", 3, 87'373); }, {a}, std::nullopt, 3},
      {"four long cookies over the text budget",
       [](Contexts& c) { Contexts::seed(*c.destination(), "a.test", 4, 87'373); }, {a}, kCookieReadOverLimit},
      {"a failed completion",
       [](Contexts& c) {
         Contexts::seed(*c.destination(), "a.test", 1);
         c.world.fail_call("GetCookies", 2, wv::E_FAIL);
       },
       {a, b}, kCookieReadCallFailed},
      {"a call refused at once",
       [](Contexts& c) { c.world.fail_call("GetCookies", 1, wv::E_FAIL, fake::FailAt::call); }, {a},
       kCookieReadCallFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Contexts contexts;
    c.setup(contexts);
    const CookieReadResult result = contexts.read(c.urls);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << int(result.error());
      EXPECT_EQ(result->size(), c.gathered);
    }
  }
}

TEST(CookieRead, DuplicatesInOneAnswerCountOnceAndAStaleCompletionDoesNothing) {
  Contexts contexts;
  std::vector<CookieReadResult> answers;
  auto cell = std::make_shared<CookieReadCell>();
  cell->progress.emplace(CookieReadProgress{{}, 0, [&](CookieReadResult r) { answers.push_back(std::move(r)); }});
  const CookieRead read{contexts.destination(),
                        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"https://a.test/"}),
                        0, cell};
  wv::Cookie first{.name = "sid", .value = "1", .domain = "a.test"};
  wv::Cookie again = first;
  again.value = "2";
  wv::Cookie other{.name = "sid", .value = "1", .domain = "a.test", .path = "/app"};
  // A completion for a cell another completion holds, or one already emptied, is dropped.
  cell->borrowed = true;
  read_transfer_cookies_for_url(read, wv::S_OK, {first});
  EXPECT_TRUE(answers.empty());
  cell->borrowed = false;
  read_transfer_cookies_for_url(read, wv::S_OK, {first, again, other});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].has_value());
  EXPECT_EQ(*answers[0], (std::vector<GatheredCookie>{gather_cookie(first), gather_cookie(other)}));
  read_transfer_cookies_for_url(read, wv::S_OK, {first});
  EXPECT_EQ(answers.size(), 1u);
}

// ---- The transfer's steps ----------------------------------------------------------------------------------------------

const std::vector<std::string> kPlan{"https://a.test/", "https://b.test/"};

struct TransferRig : Contexts {
  std::vector<CookieTransferOutcome> outcomes;
  SharedCookieBatchTransfer transfer;

  explicit TransferRig(bool with_profile = true) {
    CookieTransferDestination destination{this->destination(), with_profile ? profile_of(*destination_view) : nullptr};
    transfer = make_cookie_transfer(std::move(destination), source(), kPlan, clock.now() + 15s,
                                    [this](const CookieTransferOutcome& o) { outcomes.push_back(o); }, &clock);
    transfer->stop_reason = {0xAA, 0xBB};
  }
  static CookieTransferOutcome failure(std::uint8_t detail, std::uint8_t clearing) {
    return CookieTransferOutcome{kCookieOutcomeFailure, detail, {0xAA, 0xBB}, clearing};
  }
};

TEST(CookieWipeCheck, ACleanDestinationInTimeWhileRunningClearsWithOneAndAnythingElseWithTwo) {
  struct Case {
    const char* name;
    void (*setup)(TransferRig&) = nullptr;
    wv::Hr hr;
    std::vector<wv::Cookie> listed;
    std::uint8_t clearing;
  };
  const wv::Cookie left{.name = "sid", .value = "1", .domain = "a.test"};
  const std::vector<Case> cases{
      {"empty in time", [](TransferRig&) {}, wv::S_OK, {}, kCookieClearedEmpty},
      {"one cookie still listed", [](TransferRig&) {}, wv::S_OK, {left}, kCookieClearingFailed},
      {"a failed listing", [](TransferRig&) {}, wv::E_FAIL, {}, kCookieClearingFailed},
      {"after the deadline", [](TransferRig& r) { r.clock.advance(15s); }, wv::S_OK, {}, kCookieClearingFailed},
      {"no longer running", [](TransferRig& r) { r.transfer->shared->state = 6; }, wv::S_OK, {}, kCookieClearingFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig;
    rig.transfer->state = kTransferWipeCheck;
    rig.transfer->detail = 4;
    c.setup(rig);
    finish_cookie_wipe_check(rig.transfer, c.hr, c.listed);
    EXPECT_EQ(rig.outcomes, std::vector<CookieTransferOutcome>{rig.failure(4, c.clearing)});
    EXPECT_TRUE(rig.transfer->shared->finished.load());
  }
  // Outside state 6, or without a destination, the check does nothing.
  TransferRig rig;
  rig.transfer->state = kTransferClearing;
  finish_cookie_wipe_check(rig.transfer, wv::S_OK, {});
  rig.transfer->state = kTransferWipeCheck;
  rig.transfer->destination.reset();
  finish_cookie_wipe_check(rig.transfer, wv::S_OK, {});
  EXPECT_TRUE(rig.outcomes.empty());
}

TEST(CookieTransferClearing, AStoppedTransferClearsItsDestinationOrFailsAtOnceWithTwo) {
  struct Case {
    const char* name;
    bool with_profile;
    void (*setup)(TransferRig&) = nullptr;
    std::uint8_t clearing;
    bool destination_emptied;
  };
  const std::vector<Case> cases{
      {"cleared and listed empty", true, [](TransferRig&) {}, kCookieClearedEmpty, true},
      {"no destination profile", false, [](TransferRig&) {}, kCookieClearingFailed, false},
      {"deadline passed", true, [](TransferRig& r) { r.clock.advance(16s); }, kCookieClearingFailed, false},
      {"copy state no longer running", true, [](TransferRig& r) { r.transfer->shared->state = 8; },
       kCookieClearingFailed, false},
      {"cookie deletion refused", true,
       [](TransferRig& r) { r.world.fail_call("DeleteAllCookies", 1, wv::E_FAIL, fake::FailAt::call); },
       kCookieClearingFailed, false},
      {"clearing failed", true, [](TransferRig& r) { r.world.fail_call("ClearBrowsingDataAll", 1, wv::E_FAIL); },
       kCookieClearingFailed, true},
      {"wipe listing failed", true, [](TransferRig& r) { r.world.fail_call("GetCookies", 1, wv::E_FAIL); },
       kCookieClearingFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig(c.with_profile);
    Contexts::seed(*rig.destination(), "a.test", 3);
    c.setup(rig);
    advance_cookie_transfer(rig.transfer, 4);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.outcomes, std::vector<CookieTransferOutcome>{rig.failure(4, c.clearing)});
    EXPECT_EQ(Contexts::list(rig.world, *rig.destination(), "").empty(), c.destination_emptied);
  }
}

TEST(CookieTransferList, AListMovesTheTransferToItsFirstSourceAndEveryOtherAnswerStopsItWithItsCode) {
  struct Case {
    const char* name;
    void (*setup)(TransferRig&) = nullptr;
    CookieReadResult result;
    std::uint8_t state_at_once;  // right after the completion, before any other completion ran
    CookieTransferOutcome outcome;
  };
  const std::vector<GatheredCookie> listed{gather_cookie(wv::Cookie{.name = "x", .value = "1", .domain = "a.test"})};
  const CookieTransferOutcome copied{kCookieOutcomeSuccess, 0, {}, kCookieNotCleared};
  const std::vector<Case> cases{
      {"a list in time", [](TransferRig&) {}, listed, kCookieTransferAwaitingSource, copied},
      {"a list after the deadline", [](TransferRig& r) { r.clock.advance(15s); }, listed, kCookieTransferDone,
       TransferRig::failure(kCookieBatchLate, kCookieClearingFailed)},
      {"a list in another state", [](TransferRig& r) { r.transfer->state = kCookieTransferAwaitingSource; }, listed,
       kTransferClearing, TransferRig::failure(kTransferOutOfStep, kCookieClearedEmpty)},
      {"no destination", [](TransferRig& r) { r.transfer->destination.reset(); }, listed, kCookieTransferDone,
       TransferRig::failure(kTransferNoDestination, kCookieClearingFailed)},
      {"another error stops with its kind", [](TransferRig&) {}, std::unexpected(kCookieReadOverLimit),
       kTransferClearing, TransferRig::failure(kCookieReadOverLimit, kCookieClearedEmpty)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig;
    Contexts::seed(*rig.source(), "a.test", 1, 0, "s");
    c.setup(rig);
    cookie_transfer_list_completed(rig.transfer, c.result);
    EXPECT_EQ(rig.transfer->state, c.state_at_once);
    if (c.state_at_once == kCookieTransferAwaitingSource) {
      EXPECT_EQ(rig.transfer->awaited, 0u);
      EXPECT_TRUE(rig.transfer->listed.contains({"x", "a.test", "/"}));
    }
    rig.world.run_until_idle();
    EXPECT_EQ(rig.outcomes, std::vector<CookieTransferOutcome>{c.outcome});
  }
  // Kind 9 only runs the deadline step, which has nothing to do while the transfer still lists.
  TransferRig rig;
  cookie_transfer_list_completed(rig.transfer, std::unexpected(kCookieListDeadlineOnly));
  rig.world.run_until_idle();
  EXPECT_TRUE(rig.outcomes.empty());
  EXPECT_EQ(rig.transfer->state, kTransferListing);
}

TEST(CookieTransferCopy, TheCopiedSourceCookiesAreVerifiedInTheDestinationAfterTheLastSource) {
  TransferRig rig;
  Contexts::seed(*rig.source(), "a.test", 2, 0, "a");
  Contexts::seed(*rig.source(), "b.test", 1, 0, "b");
  arm_cookie_transfer_step(rig.transfer);
  rig.world.run_until_idle();
  EXPECT_EQ(rig.outcomes, (std::vector<CookieTransferOutcome>{{kCookieOutcomeSuccess, 0, {}, kCookieNotCleared}}));
  EXPECT_EQ(rig.transfer->copied.size(), 3u);
  EXPECT_EQ(Contexts::list(rig.world, *rig.destination(), "").size(), 3u);
}

TEST(CookieTransferCopy, ADestinationCookieThatLivesAsLongOrIsASessionOneIsKeptInPlaceOfTheSources) {
  struct Case {
    const char* name;
    std::optional<double> destination_expires;  // none: the destination holds no such cookie
    double source_expires;
    const char* value_after;
  };
  const std::vector<Case> cases{
      {"none in the destination", std::nullopt, 2'000, "source"},
      {"the source lives more than a second longer", 1'000, 1'001.5, "source"},
      {"the source lives a second longer only", 1'000, 1'001, "destination"},
      {"the destination's lives longer", 5'000, 1'000, "destination"},
      {"the destination's is a session cookie", -1, 2'000, "destination"},
      {"the source's is a session cookie", 1'000, -1, "destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig;
    if (c.destination_expires) {
      ASSERT_EQ(rig.destination()->AddOrUpdateCookie(
                    {.name = "sid", .value = "destination", .domain = "a.test", .expires = *c.destination_expires}),
                wv::S_OK);
    }
    ASSERT_EQ(rig.source()->AddOrUpdateCookie(
                  {.name = "sid", .value = "source", .domain = "a.test", .expires = c.source_expires}),
              wv::S_OK);
    arm_cookie_transfer_step(rig.transfer);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.outcomes, (std::vector<CookieTransferOutcome>{{kCookieOutcomeSuccess, 0, {}, kCookieNotCleared}}));
    const std::vector<wv::Cookie> after = Contexts::list(rig.world, *rig.destination(), "");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].value, c.value_after);
    EXPECT_EQ(rig.transfer->copied.size(), std::string_view(c.value_after) == "source" ? 1u : 0u);
  }
}

// The destination's cookie manager with a hook run inside its nth AddOrUpdateCookie, before the write itself, and
// a record of every write and deletion it was asked for.
class HookedCookies final : public wv::CookieManager {
 public:
  explicit HookedCookies(std::shared_ptr<wv::CookieManager> inner) : inner_(std::move(inner)) {}
  int hooked_write = 0;
  std::function<void()> hook;
  std::optional<wv::Hr> hooked_answer;  // the hooked write answers this instead of writing
  bool refuse_deletions = false;
  std::vector<std::string> calls;

  wv::Result<wv::Cookie> CreateCookie(std::string name, std::string value, std::string domain,
                                      std::string path) override {
    return inner_->CreateCookie(std::move(name), std::move(value), std::move(domain), std::move(path));
  }
  wv::Result<wv::Cookie> CopyCookie(const wv::Cookie& cookie) override { return inner_->CopyCookie(cookie); }
  wv::Hr AddOrUpdateCookie(wv::Cookie cookie) override {
    if (++writes_ == hooked_write && hook) {
      hook();
      calls.push_back("hook returned");
    }
    calls.push_back("add " + cookie.name + "=" + cookie.value);
    if (writes_ == hooked_write && hooked_answer) return *hooked_answer;
    return inner_->AddOrUpdateCookie(std::move(cookie));
  }
  wv::Hr DeleteCookie(const wv::Cookie& cookie) override {
    calls.push_back("delete " + cookie.name);
    return refuse_deletions ? wv::E_FAIL : inner_->DeleteCookie(cookie);
  }
  wv::Hr DeleteAllCookies() override {
    calls.emplace_back("delete all");
    return inner_->DeleteAllCookies();
  }
  wv::Hr GetCookies(std::string uri, wv::GetCookiesCompleted completed) override {
    return inner_->GetCookies(std::move(uri), std::move(completed));
  }

 private:
  std::shared_ptr<wv::CookieManager> inner_;
  int writes_ = 0;
};

// As the engine cancels a transfer: the copy state first, then the stop.
void cancel_as_engine(Contexts&, CookieTransfer& t) {
  std::uint8_t running = kCookieTransferWaiting;
  EXPECT_TRUE(t.shared->state.compare_exchange_strong(running, kCookieTransferCancelling));
  advance_cookie_transfer(t.self.lock(), kCookieTransferCancelling);
}

TEST(CookieTransferRevert, AStopAfterWritesPutsTheSnapshotBackWithinTheReserveAndProvesItByListing) {
  // The destination held "sid" (replaced by the source's longer-lived one) and "keep"; the source adds "fresh" from
  // the second URL. Steps end 5 s on, the undoing 15 s on.
  struct Case {
    const char* name;
    int hooked_write;
    void (*hook)(Contexts&, CookieTransfer&);
    void (*setup)(HookedCookies&) = nullptr;
    CookieTransferOutcome outcome;
    std::vector<std::string> calls;
    std::vector<std::string> left;  // name=value, sorted
  };
  const auto cancel = cancel_as_engine;
  const std::vector<std::string> before{"keep=1", "sid=old"};
  const std::vector<Case> cases{
      {"a cancel during a write waits for it, then puts back and deletes", 2, cancel, nullptr,
       {kCookieOutcomeFailure, kCookieTransferCancelling, {}, kCookieClearedEmpty},
       {"add sid=new", "hook returned", "add fresh=1", "delete fresh", "add sid=old"}, before},
      {"a failed write is undone like the others", 2, [](Contexts&, CookieTransfer&) {},
       [](HookedCookies& h) { h.hooked_answer = wv::E_FAIL; },
       {kCookieOutcomeFailure, kCookieBatchFailed, {}, kCookieClearedEmpty},
       {"add sid=new", "hook returned", "add fresh=1", "delete fresh", "add sid=old"}, before},
      {"the step deadline passing leaves the reserve for undoing", 1,
       [](Contexts& c, CookieTransfer&) { c.clock.advance(6s); }, nullptr,
       {kCookieOutcomeFailure, kCookieBatchLate, {}, kCookieClearedEmpty},
       {"hook returned", "add sid=new", "add sid=old"}, before},
      {"past the hard deadline nothing is undone", 2,
       [](Contexts& c, CookieTransfer& t) {
         c.clock.advance(16s);
         cancel_as_engine(c, t);
       },
       nullptr, {kCookieOutcomeFailure, kCookieTransferCancelling, {}, kCookieClearingFailed},
       {"add sid=new", "hook returned", "add fresh=1"}, {"fresh=1", "keep=1", "sid=new"}},
      {"a written cookie that stays is not a proven revert", 2, cancel,
       [](HookedCookies& h) { h.refuse_deletions = true; },
       {kCookieOutcomeFailure, kCookieTransferCancelling, {}, kCookieClearingFailed},
       {"add sid=new", "hook returned", "add fresh=1", "delete fresh", "add sid=old"},
       {"fresh=1", "keep=1", "sid=old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Contexts contexts;
    ASSERT_EQ(contexts.destination()->AddOrUpdateCookie(
                  {.name = "sid", .value = "old", .domain = "a.test", .expires = 1'000}),
              wv::S_OK);
    ASSERT_EQ(contexts.destination()->AddOrUpdateCookie({.name = "keep", .value = "1", .domain = "a.test"}), wv::S_OK);
    ASSERT_EQ(contexts.source()->AddOrUpdateCookie(
                  {.name = "sid", .value = "new", .domain = "a.test", .expires = 9'000}),
              wv::S_OK);
    ASSERT_EQ(contexts.source()->AddOrUpdateCookie({.name = "fresh", .value = "1", .domain = "b.test"}), wv::S_OK);
    auto hooked = std::make_shared<HookedCookies>(contexts.destination());
    std::vector<CookieTransferOutcome> outcomes;
    const EngineInstant now = contexts.clock.now();
    const auto transfer = make_cookie_transfer(
        CookieTransferDestination{hooked, Contexts::profile_of(*contexts.destination_view)}, contexts.source(), kPlan,
        CookieTransferDeadlines{now + 5s, now + 15s}, [&](const CookieTransferOutcome& o) { outcomes.push_back(o); },
        &contexts.clock);
    hooked->hooked_write = c.hooked_write;
    hooked->hook = [&] { c.hook(contexts, *transfer); };
    if (c.setup) c.setup(*hooked);
    arm_cookie_transfer_step(transfer);
    contexts.world.run_until_idle();
    EXPECT_EQ(outcomes, std::vector<CookieTransferOutcome>{c.outcome});
    EXPECT_EQ(hooked->calls, c.calls);
    std::vector<std::string> left;
    for (const wv::Cookie& cookie : Contexts::list(contexts.world, *contexts.destination(), "")) {
      left.push_back(cookie.name + "=" + cookie.value);
    }
    std::ranges::sort(left);
    EXPECT_EQ(left, c.left);
    // The destination's values the snapshot held are overwritten once the transfer is over.
    ASSERT_TRUE(transfer->snapshot);
    EXPECT_EQ(transfer->snapshot->size(), 2u);
    EXPECT_TRUE(std::ranges::all_of(*transfer->snapshot, [](const wv::Cookie& k) { return k.value.empty(); }));
  }
}

TEST(CookieTransferRevert, AStopWhileTheDestinationIsPutBackEndsAtOnceUnprovenAndLateListingsDoNothing) {
  Contexts contexts;
  auto hooked = std::make_shared<HookedCookies>(contexts.destination());
  std::vector<CookieTransferOutcome> outcomes;
  const auto transfer = make_cookie_transfer(CookieTransferDestination{hooked, nullptr}, contexts.source(), kPlan,
                                             contexts.clock.now() + 15s,
                                             [&](const CookieTransferOutcome& o) { outcomes.push_back(o); },
                                             &contexts.clock);
  transfer->snapshot.emplace();
  transfer->copied = {{"a", "a.test", "/"}, {"b", "a.test", "/"}};
  transfer->state = kCookieTransferAwaitingSource;
  // Two written cookies the snapshot did not hold are deleted; while the listing that proves it is out, the deadline
  // timer's stop comes in.
  advance_cookie_transfer(transfer, kCookieBatchUnreadable);
  EXPECT_EQ(transfer->state, kTransferRevertCheck);
  advance_cookie_transfer(transfer, kCookieBatchLate);
  cookie_transfer_revert_checked(transfer, std::vector<GatheredCookie>{});
  contexts.world.run_until_idle();
  EXPECT_EQ(outcomes, (std::vector<CookieTransferOutcome>{
                          {kCookieOutcomeFailure, kCookieBatchUnreadable, {}, kCookieClearingFailed}}));
  EXPECT_EQ(hooked->calls, (std::vector<std::string>{"delete a", "delete b"}));
}

TEST(CookieTransferVerification, EveryCopiedCookieListedInTimeSucceedsAndAnyMissingOneFails) {
  const wv::Cookie one{.name = "sid", .value = "1", .domain = "a.test"};
  const wv::Cookie two{.name = "pref", .value = "2", .domain = "b.test"};
  struct Case {
    const char* name;
    std::vector<wv::Cookie> in_destination;
    std::chrono::seconds later;
    CookieTransferOutcome outcome;
  };
  const std::vector<Case> cases{
      {"all listed in time", {one, two}, 0s, CookieTransferOutcome{kCookieOutcomeSuccess, 0, {}, 0}},
      {"one missing", {one}, 0s, TransferRig::failure(kTransferVerificationFailed, kCookieClearedEmpty)},
      {"all listed after the deadline", {one, two}, 15s,
       TransferRig::failure(kTransferVerificationFailed, kCookieClearingFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig;
    for (const wv::Cookie& cookie : c.in_destination) ASSERT_EQ(rig.destination()->AddOrUpdateCookie(cookie), wv::S_OK);
    rig.transfer->copied = {{one.name, one.domain, one.path}, {two.name, two.domain, two.path}};
    rig.transfer->state = kTransferVerifying;
    rig.clock.advance(c.later);
    arm_cookie_transfer_step(rig.transfer);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.outcomes, std::vector<CookieTransferOutcome>{c.outcome});
  }
}

TEST(CookieTransferFinish, AFinishedTransferIgnoresEveryLateCompletion) {
  TransferRig rig;
  Contexts::seed(*rig.destination(), "a.test", 2);
  deliver_cookie_transfer_outcome(*rig.transfer, rig.failure(3, kCookieClearingFailed));
  cookie_transfer_list_completed(rig.transfer, std::vector<GatheredCookie>{});
  rig.transfer->state = kTransferClearing;
  cookie_transfer_clearing_completed(rig.transfer, wv::S_OK);
  rig.transfer->state = kTransferWipeCheck;
  finish_cookie_wipe_check(rig.transfer, wv::S_OK, {});
  cookie_transfer_verification_completed(rig.transfer, std::vector<GatheredCookie>{});
  advance_cookie_transfer(rig.transfer, 5);
  deliver_cookie_transfer_outcome(*rig.transfer, CookieTransferOutcome{kCookieOutcomeSuccess, 0, {}, 0});
  rig.world.run_until_idle();
  EXPECT_EQ(rig.outcomes, std::vector<CookieTransferOutcome>{rig.failure(3, kCookieClearingFailed)});
  // Nothing was cleared on the way.
  EXPECT_EQ(Contexts::list(rig.world, *rig.destination(), "").size(), 2u);
}

// ---- An agent's copy options ------------------------------------------------------------------------------------------

TEST(CookieCopyOptions, NameOneToEightWebURLsAndRefuseEverythingElseWithItsCode) {
  using Read = std::expected<std::vector<std::string>, std::uint8_t>;
  const auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  const std::vector<std::string> eight(8, "https://a.test/");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> options;
    Read read;
  };
  const std::vector<Case> cases{
      {"two written by the agent side", cookie_copy_options({"https://a.test/x", "http://b.test:8080/"}),
       Read{std::vector<std::string>{"https://a.test/x", "http://b.test:8080/"}}},
      {"eight", cookie_copy_options(eight), Read{eight}},
      {"a URL is asked for as parsed", bytes("HTTPS://A.test\n"), Read{std::vector<std::string>{"https://a.test/"}}},
      {"none", {}, std::unexpected(kCookieBatchCountRefused)},
      {"nine", cookie_copy_options(std::vector<std::string>(9, "https://a.test/")),
       std::unexpected(kCookieBatchCountRefused)},
      {"one too long", cookie_copy_options({"https://a.test/" + std::string(kCookieCopyMaxUrlBytes, 'p')}),
       std::unexpected(kCookieBatchCountRefused)},
      {"a file", cookie_copy_options({"https://a.test/", "file:///etc/passwd"}), std::unexpected(kAgentCookieRefused)},
      {"an extension page", bytes("chrome-extension://abc/\n"), std::unexpected(kAgentCookieRefused)},
      {"no URL at all", bytes("a.test\n"), std::unexpected(kAgentCookieRefused)},
      {"an empty line", bytes("https://a.test/\n\n"), std::unexpected(kAgentCookieRefused)},
      {"an unended last line", bytes("https://a.test/\nhttps://b.test/"), std::unexpected(kAgentCookieRefused)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_cookie_copy_options(c.options), c.read);
  }
}

TEST(CookieUrlVariants, EachPairWithAPortGivesItsOriginsURLInOrderAndOnlyAsAPublicWebURL) {
  using Origins = std::vector<CookieOrigin>;
  using Urls = std::vector<std::string>;
  // 8,192 bytes in all as an https URL on its own port; ":8080" then takes the http variant past the rule's bound.
  const std::string longest = "https://a.example/" + std::string(8'192 - 18, 'p');
  struct Case {
    const char* name;
    std::string url;
    Origins origins;
    Urls variants;
  };
  const std::vector<Case> cases{
      {"the default port is left out, another written, port 0 skipped", "https://a.example/p",
       {{443, true}, {8080, false}, {0, true}}, {"https://a.example/p", "http://a.example:8080/p"}},
      {"the pairs' order, with the query and fragment kept", "http://a.example:81/p?q=1#f",
       {{8443, true}, {80, false}}, {"https://a.example:8443/p?q=1#f", "http://a.example/p?q=1#f"}},
      {"a variant past the rule's length is skipped", longest, {{8080, false}, {443, true}}, {longest}},
      {"a URL with a user name is no public web URL", "https://u:pw@a.example/", {{443, true}}, {}},
      {"the program's own host never is", "http://ipc.localhost/", {{443, true}, {80, false}}, {}},
      {"a scheme that cannot be switched", "file:///etc/passwd", {{443, true}}, {}},
      {"no URL", "a.example", {{443, true}}, {}},
      {"no pairs", "https://a.example/", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cookie_url_variants(c.url, c.origins), c.variants);
  }
}

// ---- The terminal ------------------------------------------------------------------------------------------------------

const ViewKey kAgent{0x7100, 1};
const ViewKey kSourceProfile{0x9100, 1};

// The cookie side of admission over the two contexts: the source is the person's profile, the destination the agent
// view's own store, and a started transfer is a real transfer record.
class ContextCookies final : public AgentCookieNative {
 public:
  explicit ContextCookies(Contexts& contexts) : contexts_(contexts) {}
  std::vector<NativeTimerHandle> cancelled;

  std::shared_ptr<wv::Environment> profile_environment(const ViewKey&) override {
    return contexts_.environments.at(1);
  }
  CookieSource find_profile_cookie_source(const ViewKey&, const wv::Environment&) override {
    return contexts_.source();
  }
  std::shared_ptr<wv::CookieManager> agent_cookie_manager(AgentContextEntry& entry) override {
    return entry.native.web_view ? Contexts::cookies_of(*entry.native.web_view) : nullptr;
  }
  std::optional<NativeTimerHandle> arm_cookie_timer(std::uint64_t transfer, std::uint64_t) override {
    return NativeTimerHandle{static_cast<nomvel::platform::win32::UINT_PTR>(transfer), transfer};
  }
  void cancel_native_timer(const NativeTimerHandle& timer) override { cancelled.push_back(timer); }
  std::expected<SharedCookieTransfer, std::uint8_t> start_cookie_transfer(
      const AgentCookieStart&, const std::shared_ptr<wv::CookieManager>& source, const std::shared_ptr<wv::CookieManager>& destination,
      const std::vector<std::uint8_t>&, EngineInstant deadline) override {
    return make_cookie_transfer(CookieTransferDestination{destination, nullptr}, source, kPlan, deadline, nullptr)
        ->shared;
  }
  void cancel_cookie_transfer(const SharedCookieTransfer&) override {}

 private:
  Contexts& contexts_;
};

struct TerminalRig {
  Contexts contexts;
  ViewConstructionTables tables;
  agent_stubs::InertConstructionServices services;
  agent_stubs::InertAgentNative native;
  agent_stubs::InertPageRuntime runtime;
  std::vector<std::string> faults;
  AgentHost host{tables, services, native, [this](std::string_view text) { faults.emplace_back(text); }};
  AgentOperations ops{host, runtime};
  ContextCookies cookies{contexts};
  AgentTaskHost tasks{ops, cookies};
  SharedAgentPort port = make_agent_port(nullptr);
  AgentContext context;
  std::vector<AgentTerminalEvent> answers;
  SharedAgentOperation operation;

  // One agent context with a transfer 1 from the source profile admitted into it.
  TerminalRig() {
    context.dispatcher = [](std::function<void()>) { return true; };
    AgentContextEntry entry;
    entry.identity = kAgent;
    entry.admitted_stamp.identity = kAgent;
    entry.native_stamp.identity = kAgent;
    entry.native.web_view = contexts.destination_view;
    entry.answer_sink = make_agent_port_handle(port);
    host.agents.emplace(kAgent, std::move(entry));

    AgentOperationRequest request;
    request.kind = 1;
    request.operation_id = 77;
    request.settle = [](std::uint8_t code) { return std::optional<std::string>(std::to_string(code)); };
    EXPECT_EQ(admit_and_start_agent_operation(context, make_agent_port_handle(port), request,
                                              [this](AgentTerminalEvent e) { answers.push_back(std::move(e)); },
                                              &operation),
              kAgentSettled);
    AgentTaskRequest slot;
    slot.kind = kAgentTaskCookie;
    slot.cookie = AgentCookieRequest{};
    slot.cookie->transfer = 1;
    slot.cookie->agent = kAgent;
    slot.cookie->source_profile = kSourceProfile;
    slot.cookie->issued_ms = 0;
    slot.cookie->deadline_ms = 15'000;
    slot.cookie->submitted = std::chrono::steady_clock::now();
    run_agent_operation_task(tasks, AgentOperationTask{operation, std::make_shared<AgentRequestSlot>(std::move(slot))});
    EXPECT_EQ(tasks.transfers.size(), 1u);
    EXPECT_TRUE(answers.empty());
  }
  CookieTransferEntry& entry() { return tasks.transfers.at(1); }
  void finish(const CookieTransferOutcome& outcome) {
    if (entry().state) entry().state->finished = true;
    finish_agent_cookie_transfer(tasks, 1, outcome);
  }
  bool avoided() const { return host.pending_profile_operations.contains(kSourceProfile); }
  bool record_open() {
    return operation->state.recover([](WindowsAgentOperationState& s, bool) { return s.request.has_value(); });
  }
};

TEST(AgentCookieTerminal, SettlesTheRecordOnceAndFailsTheHostForEveryBrokenOwnership) {
  const CookieTransferOutcome success{kCookieOutcomeSuccess, 0, {}, kCookieNotCleared};
  const CookieTransferOutcome cleared{kCookieOutcomeFailure, 2, {5, 6}, kCookieClearedEmpty};
  const CookieTransferOutcome unproven{kCookieOutcomeFailure, 2, {5, 6}, kCookieClearingFailed};
  const std::string ownership(kAgentCookieTerminalOwnershipText);
  struct Case {
    const char* name;
    void (*setup)(TerminalRig&) = nullptr;
    CookieTransferOutcome outcome;
    std::optional<std::string> fault;
    bool avoided;
    bool cookie_failed;
  };
  const auto context_lost = [](TerminalRig& r) { r.host.agents.at(kAgent).cookie_transfer_id = 0; };
  const std::vector<Case> cases{
      {"success", [](TerminalRig&) {}, success, std::nullopt, false, false},
      {"failure left cleared and empty", [](TerminalRig&) {}, cleared, std::nullopt, false, true},
      {"failure whose clearing was not proven", [](TerminalRig&) {}, unproven, std::nullopt, true, true},
      {"success carrying a clearing result", [](TerminalRig&) {},
       CookieTransferOutcome{kCookieOutcomeSuccess, 0, {}, kCookieClearedEmpty}, ownership, false, false},
      {"failure without a clearing result", [](TerminalRig&) {},
       CookieTransferOutcome{kCookieOutcomeFailure, 2, {}, kCookieNotCleared}, ownership, true, true},
      {"success whose context no longer holds it", context_lost, success, ownership, false, false},
      {"failure whose context no longer holds it", context_lost, unproven, ownership, true, false},
      {"failure whose context is gone", [](TerminalRig& r) { r.host.agents.erase(kAgent); }, cleared, ownership,
       false, false},
      {"a transfer from another source", [](TerminalRig& r) { r.entry().request->source_profile = ViewKey{1, 1}; },
       success, ownership, false, false},
      {"a transfer that has not finished", [](TerminalRig& r) { r.entry().state = nullptr; }, success, ownership,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRig rig;
    c.setup(rig);
    rig.finish(c.outcome);
    EXPECT_TRUE(rig.tasks.transfers.empty());
    EXPECT_EQ(rig.cookies.cancelled.size(), 1u);
    EXPECT_EQ(rig.tables.failed, c.fault.has_value());
    EXPECT_EQ(rig.faults, c.fault ? std::vector<std::string>{*c.fault} : std::vector<std::string>{});
    EXPECT_EQ(rig.avoided(), c.avoided);
    // The record is settled with the cookie terminal carrying the outcome record, in every row.
    ASSERT_EQ(rig.answers.size(), 1u);
    const AgentTerminalEvent& answer = rig.answers[0];
    EXPECT_EQ(answer.type, kAgentCookieRefusalResult);
    EXPECT_EQ(answer.operation_id, 77u);
    EXPECT_EQ(answer.flags[0], c.outcome.kind == kCookieOutcomeSuccess);
    EXPECT_EQ(answer.words[0], c.outcome.kind);
    EXPECT_EQ(answer.words[4], c.outcome.clearing);
    EXPECT_FALSE(rig.record_open());
    if (const auto found = rig.host.agents.find(kAgent); found != rig.host.agents.end()) {
      EXPECT_EQ(found->second.cookie_transfer_id, 0u);
      EXPECT_EQ(found->second.flags.cookie_failed, c.cookie_failed);
    }
  }
}

TEST(AgentCookieTerminal, AnUnknownIdentityOrAnUnbuildableTerminalFailsTheHostWithItsOwnText) {
  {
    TerminalRig rig;
    finish_agent_cookie_transfer(rig.tasks, 9, CookieTransferOutcome{kCookieOutcomeSuccess, 0, {}, 0});
    EXPECT_TRUE(rig.tables.failed);
    EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kAgentCookieTerminalUnmatchedText)});
    EXPECT_EQ(rig.tasks.transfers.size(), 1u);  // the running transfer is untouched
    EXPECT_TRUE(rig.answers.empty());
    EXPECT_TRUE(rig.record_open());
  }
  {
    // A detail byte outside the terminal's outcome table cannot form a cookie terminal: the record closes with 6.
    TerminalRig rig;
    rig.finish(CookieTransferOutcome{kCookieOutcomeFailure, 11, {}, kCookieClearedEmpty});
    EXPECT_TRUE(rig.tables.failed);
    EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kAgentCookieTerminalBoundsText)});
    EXPECT_FALSE(rig.record_open());
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.answers[0].outcome, translate_outcome_table_a(kAgentNativeFailure));
    EXPECT_EQ(rig.answers[0].words[0], 0u);  // the close's answer, not the outcome record
  }
  {
    // An entry whose record lost its request only closes the record.
    TerminalRig rig;
    rig.entry().request.reset();
    rig.finish(CookieTransferOutcome{kCookieOutcomeSuccess, 0, {}, 0});
    EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kAgentCookieTerminalOwnershipText)});
    EXPECT_FALSE(rig.record_open());
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.answers[0].words[0], 0u);
  }
}

}  // namespace cookie_transfer_test
