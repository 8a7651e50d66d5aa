#include "nomvel/engine/cookie_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "ui_thread.hpp"

namespace cookie_batch_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

// The finish step as the transfer's owner would see it: the reasons it was called with.
class RecordedFinish final : public CookieTransferFinish {
 public:
  std::vector<std::uint8_t> reasons;
  void fail(CookieTransfer& transfer, std::uint8_t reason) override {
    reasons.push_back(reason);
    CookieTransferOutcome outcome;
    outcome.detail = reason;
    outcome.clearing = kCookieClearingFailed;
    deliver_cookie_transfer_outcome(transfer, outcome);
  }
};

// The destination's manager, with one fault: the clock moves on by `step` after each cookie it takes.
class SlowDestination final : public wv::CookieManager {
 public:
  SlowDestination(std::shared_ptr<wv::CookieManager> inner, nomvel::platform::ManualClock& clock,
                  std::chrono::milliseconds step)
      : inner_(std::move(inner)), clock_(clock), step_(step) {}
  wv::Result<wv::Cookie> CreateCookie(std::string n, std::string v, std::string d, std::string p) override {
    return inner_->CreateCookie(std::move(n), std::move(v), std::move(d), std::move(p));
  }
  wv::Result<wv::Cookie> CopyCookie(const wv::Cookie& cookie) override { return inner_->CopyCookie(cookie); }
  wv::Hr AddOrUpdateCookie(wv::Cookie cookie) override {
    const wv::Hr hr = inner_->AddOrUpdateCookie(std::move(cookie));
    clock_.advance(step_);
    return hr;
  }
  wv::Hr DeleteCookie(const wv::Cookie& cookie) override { return inner_->DeleteCookie(cookie); }
  wv::Hr DeleteAllCookies() override { return inner_->DeleteAllCookies(); }
  wv::Hr GetCookies(std::string uri, wv::GetCookiesCompleted completed) override {
    return inner_->GetCookies(std::move(uri), std::move(completed));
  }

 private:
  std::shared_ptr<wv::CookieManager> inner_;
  nomvel::platform::ManualClock& clock_;
  std::chrono::milliseconds step_;
};

wv::Cookie cookie(std::string name, std::string domain, std::string path = "/") {
  wv::Cookie made;
  made.name = std::move(name);
  made.value = "v-" + made.name;
  made.domain = std::move(domain);
  made.path = std::move(path);
  return made;
}

// Two profiles of one fake browser: the person's (the source) and the agent's (the destination), and one transfer
// between them over the given source URLs.
struct Rig {
  fake::FakeWorld world;
  std::shared_ptr<wv::Environment> environment;
  std::vector<std::shared_ptr<wv::Controller>> controllers;
  std::shared_ptr<wv::CookieManager> source;
  std::shared_ptr<wv::CookieManager> destination;
  RecordedFinish finish;
  std::vector<CookieTransferOutcome> outcomes;
  SharedCookieBatchTransfer transfer = std::make_shared<CookieTransfer>();
  bool request_then_advance = false;  // the clock moves on between the request and its answer

  explicit Rig(std::vector<std::string> sources) {
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/cookies", {},
                  [&](wv::Hr, std::shared_ptr<wv::Environment> e) { environment = std::move(e); }),
              wv::S_OK);
    world.run_until_idle();
    source = manager_of("");
    destination = manager_of("agent");
    transfer->source = source;
    transfer->destination = destination;
    transfer->sources = std::move(sources);
    transfer->attempt_limit = static_cast<std::uint32_t>(transfer->sources.size());
    transfer->deadline = world.clock().now() + 10s;
    transfer->clock = &world.clock();
    transfer->finish = &finish;
    transfer->sink = [this](const CookieTransferOutcome& outcome) { outcomes.push_back(outcome); };
  }
  ~Rig() { world.run_until_idle(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::shared_ptr<wv::CookieManager> manager_of(const std::string& profile) {
    wv::ControllerOptions options;
    options.profile_name = profile;
    std::shared_ptr<wv::Controller> controller;
    EXPECT_EQ((*environment->as_Environment10())
                  ->CreateCoreWebView2ControllerWithOptions(
                      wv::HWND{7}, options,
                      [&](wv::Hr, std::shared_ptr<wv::Controller> c) { controller = std::move(c); }),
              wv::S_OK);
    world.run_until_idle();
    controllers.push_back(controller);
    return *(*(*controller->get_CoreWebView2())->as_WebView_2())->get_CookieManager();
  }
  void seed(const std::vector<wv::Cookie>& cookies) {
    for (const wv::Cookie& c : cookies) EXPECT_EQ(source->AddOrUpdateCookie(c), wv::S_OK) << c.name;
  }
  std::vector<wv::Cookie> destination_cookies() {
    std::vector<wv::Cookie> listed;
    EXPECT_EQ(destination->GetCookies("", [&](wv::Hr, std::vector<wv::Cookie> got) { listed = std::move(got); }),
              wv::S_OK);
    world.run_until_idle();
    return listed;
  }
  void run() {
    request_cookie_batch(transfer);
    world.run_until_idle();
  }
};

// Every way a batch can fail, each finishing the transfer once through the finish step with its reason.
TEST(CookieBatch, EachFailureEndsTheTransferOnceWithItsReason) {
  struct Case {
    const char* name;
    void (*arrange)(Rig&) = nullptr;
    std::uint8_t reason;
    std::size_t copied;
  };
  const std::vector<Case> cases{
      {"257 cookies from one source",
       [](Rig& rig) {
         std::vector<wv::Cookie> many;
         for (int i = 0; i < 257; ++i) many.push_back(cookie("c" + std::to_string(i), "a.test"));
         rig.seed(many);
       },
       kCookieBatchCountRefused, 0},
      {"the source's answer failed",
       [](Rig& rig) {
         rig.seed({cookie("sid", "a.test")});
         rig.world.fail_call("GetCookies", 1, wv::E_FAIL);
       },
       kCookieBatchFailed, 0},
      {"the source cannot be asked",
       [](Rig& rig) { rig.world.fail_call("GetCookies", 1, wv::E_FAIL, fake::FailAt::call); }, kCookieBatchFailed, 0},
      {"the deadline passed before the answer",
       [](Rig& rig) {
         rig.seed({cookie("sid", "a.test")});
         rig.transfer->deadline = rig.world.clock().now() + 1ms;
         rig.request_then_advance = true;
       },
       kCookieBatchLate, 0},
      {"the deadline passed inside the loop",
       [](Rig& rig) {
         rig.seed({cookie("one", "a.test"), cookie("two", "a.test"), cookie("three", "a.test")});
         rig.transfer->deadline = rig.world.clock().now() + 5s;
         rig.transfer->destination = std::make_shared<SlowDestination>(rig.destination, rig.world.clock(), 3s);
       },
       kCookieBatchLate, 2},
      {"the destination refuses a cookie as given",
       [](Rig& rig) {
         rig.seed({cookie("sid", "a.test")});
         rig.world.fail_call("AddOrUpdateCookie", 2, wv::E_INVALIDARG, fake::FailAt::call);
       },
       kCookieBatchUnreadable, 0},
      {"the destination's write fails otherwise",
       [](Rig& rig) {
         rig.seed({cookie("sid", "a.test")});
         rig.world.fail_call("AddOrUpdateCookie", 2, wv::E_FAIL, fake::FailAt::call);
       },
       kCookieBatchFailed, 0},
      {"a SameSite None cookie without Secure",
       [](Rig& rig) {
         auto cross = cookie("cross", "a.test");
         cross.same_site = "None";
         rig.seed({cookie("first", "a.test"), cross});
       },
       kCookieBatchUnreadable, 1},
      {"a cookie whose texts pass 16,384 bytes",
       [](Rig& rig) {
         auto big = cookie("big", "a.test");
         big.value = std::string(16'384, 'v');
         rig.seed({big});
       },
       kCookieBatchCountRefused, 0},
      {"result phase 0", [](Rig& rig) { rig.transfer->result_phase = kCookieResultUnread; }, kCookieBatchUnreadable, 0},
      {"result phase 1", [](Rig& rig) { rig.transfer->result_phase = kCookieResultCountRefused; },
       kCookieBatchCountRefused, 0},
      {"the attempts are exhausted", [](Rig& rig) { rig.transfer->attempt_limit = 0; }, kCookieBatchFailed, 0},
  };
  for (const Case& c : cases) {
    Rig rig({"https://a.test/"});
    c.arrange(rig);
    request_cookie_batch(rig.transfer);
    if (rig.request_then_advance) rig.world.clock().advance(5ms);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.finish.reasons, std::vector<std::uint8_t>{c.reason}) << c.name;
    ASSERT_EQ(rig.outcomes.size(), 1u) << c.name;
    EXPECT_EQ(rig.outcomes[0].kind, kCookieOutcomeFailure) << c.name;
    EXPECT_TRUE(rig.transfer->shared->finished.load()) << c.name;
    EXPECT_EQ(rig.destination_cookies().size(), c.copied) << c.name;
  }
}

TEST(CookieBatch, OnlyACookieTheDestinationCannotMisreadIsWritten) {
  struct Case {
    const char* name;
    void (*change)(wv::Cookie&);
    std::uint8_t reason;
  };
  const std::vector<Case> cases{
      {"a session cookie", [](wv::Cookie&) {}, 0},
      {"a persistent secure cross-site cookie",
       [](wv::Cookie& c) {
         c.expires = 1.9e9;
         c.same_site = "None";
         c.is_secure = true;
       },
       0},
      {"texts of 16,384 bytes in all",
       [](wv::Cookie& c) { c.value = std::string(16'384 - c.name.size() - c.domain.size() - c.path.size(), 'v'); }, 0},
      {"a name with a space", [](wv::Cookie& c) { c.name = "a b"; }, kCookieBatchUnreadable},
      {"a name with a separator", [](wv::Cookie& c) { c.name = "a=b"; }, kCookieBatchUnreadable},
      {"a name beyond ASCII", [](wv::Cookie& c) { c.name = "caf\xc3\xa9"; }, kCookieBatchUnreadable},
      {"an empty name", [](wv::Cookie& c) { c.name.clear(); }, kCookieBatchUnreadable},
      {"an empty domain", [](wv::Cookie& c) { c.domain.clear(); }, kCookieBatchUnreadable},
      {"a NUL in the value", [](wv::Cookie& c) { c.value = std::string("a\0b", 3); }, kCookieBatchUnreadable},
      {"an unknown SameSite", [](wv::Cookie& c) { c.same_site = "Loose"; }, kCookieBatchUnreadable},
      {"SameSite None without Secure", [](wv::Cookie& c) { c.same_site = "None"; }, kCookieBatchUnreadable},
      {"a session expiry other than -1", [](wv::Cookie& c) { c.expires = -2; }, kCookieBatchUnreadable},
      {"an expiry that is no number", [](wv::Cookie& c) { c.expires = std::nan(""); }, kCookieBatchUnreadable},
      {"a text of 16,385 units", [](wv::Cookie& c) { c.path = "/" + std::string(16'384, 'p'); },
       kCookieBatchCountRefused},
      {"texts of 16,385 bytes in all",
       [](wv::Cookie& c) { c.value = std::string(16'385 - c.name.size() - c.domain.size() - c.path.size(), 'v'); },
       kCookieBatchCountRefused},
  };
  for (const Case& c : cases) {
    wv::Cookie made = cookie("sid", "a.test");
    c.change(made);
    EXPECT_EQ(check_transfer_cookie(made), c.reason) << c.name;
  }
}

// With patterns only the cookies they allow are copied, each once over all sources; a cookie no pattern allows is
// skipped without failing, and the last source ends the transfer with success.
TEST(CookieBatch, PatternsCopyOnlyWhatTheyAllowOnceAndTheLastSourceSucceeds) {
  Rig rig({"https://a.test/", "https://www.a.test/"});
  rig.seed({cookie("sid", ".a.test"), cookie("theme", "www.a.test"), cookie("track", ".a.test"),
            cookie("sid", "nota.test")});
  rig.transfer->patterns = std::vector<CookiePattern>{{"a.test", "sid"}, {"www.a.test", "theme"}};
  rig.run();
  EXPECT_TRUE(rig.finish.reasons.empty());
  ASSERT_EQ(rig.outcomes.size(), 1u);
  EXPECT_EQ(rig.outcomes[0], (CookieTransferOutcome{kCookieOutcomeSuccess, 0, {}, kCookieNotCleared}));
  EXPECT_EQ(rig.transfer->state, kCookieTransferDone);
  EXPECT_EQ(rig.transfer->attempts, 2u);
  std::vector<std::string> names;
  for (const wv::Cookie& c : rig.destination_cookies()) names.push_back(c.name + "@" + c.domain);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"sid@.a.test", "theme@www.a.test"}));
  EXPECT_EQ(rig.transfer->taken.size(), 2u) << "the second source's sid was not taken again";
}

TEST(CookiePattern, ADomainMatchesItselfAndItsSubdomainsAndANameOnlyItself) {
  struct Case {
    CookiePattern pattern;
    const char* name;
    const char* domain;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{{{"a.test", ""}, "x", "a.test", true},
                                         {{"a.test", ""}, "x", ".a.test", true},
                                         {{".a.test", ""}, "x", "b.a.test", true},
                                         {{"a.test", ""}, "x", "ba.test", false},
                                         {{"a.test", ""}, "x", "test", false},
                                         {{"a.test", "sid"}, "sid", "a.test", true},
                                         {{"a.test", "sid"}, "other", "a.test", false},
                                         {{"", ""}, "x", "a.test", false}}) {
    EXPECT_EQ(cookie_pattern_matches(c.pattern, cookie(c.name, c.domain)), c.matches)
        << c.pattern.domain << " " << c.pattern.name << " / " << c.name << "@" << c.domain;
  }
}

// An answer for another source fails the transfer; a late answer once it has finished, a busy record or a
// destination torn down meanwhile changes nothing.
TEST(CookieBatch, OnlyTheAwaitedSourceAdvancesAndATornDownTransferIsLeftAlone) {
  {
    Rig rig({"https://a.test/", "https://b.test/"});
    rig.transfer->awaited = 1;
    cookie_batch_received(rig.transfer, 0, wv::S_OK, {cookie("sid", "a.test")});
    EXPECT_EQ(rig.finish.reasons, std::vector<std::uint8_t>{kCookieBatchFailed});
    EXPECT_TRUE(rig.destination_cookies().empty());
    cookie_batch_received(rig.transfer, 1, wv::S_OK, {cookie("sid", "b.test")});
    EXPECT_EQ(rig.finish.reasons.size(), 1u) << "a finished transfer only releases the answer";
    EXPECT_EQ(rig.outcomes.size(), 1u);
  }
  for (const bool torn_down : {true, false}) {
    Rig rig({"https://a.test/"});
    if (torn_down) {
      rig.transfer->destination.reset();
    } else {
      rig.transfer->borrowed = true;
    }
    cookie_batch_received(rig.transfer, 0, wv::S_OK, {cookie("sid", "a.test")});
    EXPECT_TRUE(rig.finish.reasons.empty()) << torn_down;
    EXPECT_TRUE(rig.outcomes.empty()) << torn_down;
    EXPECT_FALSE(rig.transfer->shared->finished.load()) << torn_down;
    EXPECT_TRUE(rig.destination_cookies().empty()) << torn_down;
  }
}

// Without a finish step of its own a failed transfer still ends once, as a failure whose clearing is not proven.
TEST(CookieBatch, WithoutAFinishStepAFailureStillEndsTheTransferOnce) {
  Rig rig({"https://a.test/"});
  rig.transfer->finish = nullptr;
  rig.world.fail_call("GetCookies", 1, wv::E_FAIL);
  rig.run();
  cookie_batch_received(rig.transfer, 0, wv::E_FAIL, {});
  ASSERT_EQ(rig.outcomes.size(), 1u);
  EXPECT_EQ(rig.outcomes[0], (CookieTransferOutcome{kCookieOutcomeFailure, kCookieBatchFailed, {}, kCookieClearingFailed}));
}

TEST(CookieTransferOutcomePost, TheTerminalRunsOnTheHostAndARefusedPostFailsThePortOnce) {
  ui_thread::on_ui_thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    int failures = 0;
    const SharedAgentPort port = make_agent_port([&](std::string_view) { ++failures; });
    std::vector<std::pair<CookieTransferOutcome, std::uint64_t>> settled;
    const auto terminal = [&](EngineHost&, const CookieTransferOutcome& outcome, std::uint64_t transfer) {
      settled.emplace_back(outcome, transfer);
    };
    const CookieTransferOutcome failed{kCookieOutcomeFailure, kCookieBatchLate, {}, 2};
    post_cookie_transfer_outcome(failed, 41, terminal, port);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0], std::make_pair(failed, std::uint64_t{41}));
    EXPECT_FALSE(port->state.recover([](AgentPortState& s, bool) { return s.failed; }));

    set_host_closed();
    post_cookie_transfer_outcome(failed, 42, terminal, port);
    post_cookie_transfer_outcome(failed, 43, terminal, port);
    EXPECT_EQ(settled.size(), 1u);
    EXPECT_TRUE(port->state.recover([](AgentPortState& s, bool) { return s.failed; }));
    EXPECT_EQ(failures, 1);
  });
}

}  // namespace cookie_batch_test
