#include "nomvel/engine/cookie_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <memory_resource>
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

// ---- Cookie records and the batch ---------------------------------------------------------------------------------

struct CookieFields {
  std::string name = "sid";
  std::string value = "v";
  std::string domain = ".example.com";
  std::string path = "/";
  double expires = -1;
  bool secure = false;
  std::uint8_t same_site = kSameSiteLax;
  bool session = true;
};

std::expected<TransferCookie, std::uint8_t> make_from(CookieFields fields, bool http_only = false) {
  return make_transfer_cookie(std::move(fields.name), std::move(fields.value), std::move(fields.domain),
                              std::move(fields.path), fields.expires, http_only, fields.secure, fields.same_site,
                              fields.session);
}

TEST(TransferCookieRecord, EachRuleRefusesWithItsCode) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto with = [](auto change) {
    CookieFields fields;
    change(fields);
    return fields;
  };
  struct Case {
    const char* what;
    CookieFields fields;
    std::optional<std::uint8_t> refused;
  };
  const std::string fits(kTransferCookieBytes - 3 - 12 - 1, 'x');
  const std::vector<Case> cases = {
      {"a plain session cookie", {}, std::nullopt},
      {"an empty name", with([](CookieFields& f) { f.name = ""; }), kCookieInvalid},
      {"a space in the name", with([](CookieFields& f) { f.name = "a b"; }), kCookieInvalid},
      {"a control in the name", with([](CookieFields& f) { f.name = "a\x01"; }), kCookieInvalid},
      {"DEL in the name", with([](CookieFields& f) { f.name = "a\x7f"; }), kCookieInvalid},
      {"a non-ASCII name", with([](CookieFields& f) { f.name = "\xc3\xa9"; }), kCookieInvalid},
      {"an empty domain", with([](CookieFields& f) { f.domain = ""; }), kCookieInvalid},
      {"NUL in the value", with([](CookieFields& f) { f.value = std::string("a\0b", 3); }), kCookieInvalid},
      {"NUL in the domain", with([](CookieFields& f) { f.domain = std::string("a\0b", 3); }), kCookieInvalid},
      {"NUL in the path", with([](CookieFields& f) { f.path = std::string("/\0", 2); }), kCookieInvalid},
      {"SameSite none without Secure", with([](CookieFields& f) { f.same_site = kSameSiteNone; }), kCookieInvalid},
      {"SameSite none with Secure", with([](CookieFields& f) { f.same_site = kSameSiteNone, f.secure = true; }),
       std::nullopt},
      {"an unknown SameSite", with([](CookieFields& f) { f.same_site = 3; }), kCookieInvalid},
      {"a session cookie with an expiry", with([](CookieFields& f) { f.expires = 5; }), kCookieInvalid},
      {"a lasting cookie at -1", with([](CookieFields& f) { f.session = false; }), kCookieInvalid},
      {"a lasting cookie at NaN", with([](CookieFields& f) { f.session = false, f.expires = kNan; }), kCookieInvalid},
      {"a lasting cookie at infinity", with([](CookieFields& f) { f.session = false, f.expires = kInf; }),
       kCookieInvalid},
      {"a lasting cookie at 0", with([](CookieFields& f) { f.session = false, f.expires = 0; }), std::nullopt},
      {"16,384 bytes in all", with([&](CookieFields& f) { f.value = fits; }), std::nullopt},
      {"16,385 bytes in all", with([&](CookieFields& f) { f.value = fits + "x"; }), kCookieTooLarge},
  };
  for (const Case& c : cases) {
    const auto made = make_from(c.fields);
    EXPECT_EQ(made ? std::nullopt : std::optional(made.error()), c.refused) << c.what;
    if (made) EXPECT_EQ(made->size, c.fields.name.size() + c.fields.value.size() + 13) << c.what;
  }
  for (const char separator : std::string_view("\"(),/:;<=>?@[\\]{}")) {
    EXPECT_EQ(make_from(with([&](CookieFields& f) { f.name = std::string("a") + separator; })).error(), kCookieInvalid)
        << separator;
  }
}

TEST(TransferCookieRecord, RefusedTextsAreWipedAndKeptOnesTakenOver) {
  std::string name = "a=b", value = "secret", domain = "example.com", path = "/";
  ASSERT_FALSE(make_transfer_cookie(std::move(name), std::move(value), std::move(domain), std::move(path), -1, false,
                                    false, kSameSiteLax, true));
  EXPECT_TRUE(name.empty() && value.empty() && domain.empty() && path.empty());
  std::string kept_value = "secret";
  std::string ok_name = "a", ok_domain = "example.com", ok_path = "/";
  const auto made = make_transfer_cookie(std::move(ok_name), std::move(kept_value), std::move(ok_domain),
                                         std::move(ok_path), -1, false, false, kSameSiteLax, true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->value.view(), "secret");
  EXPECT_TRUE(kept_value.empty());
}

TEST(TransferCookieRecord, IdentityEqualityAndNewerCompareTheRightFields) {
  const auto lasting = [](std::string value, double expires) {
    CookieFields f;
    f.value = std::move(value), f.session = false, f.expires = expires;
    return *make_from(f);
  };
  EXPECT_TRUE(same_cookie(lasting("a", 100), lasting("a", 100)));
  EXPECT_FALSE(same_cookie(lasting("a", 100), lasting("b", 100)));
  EXPECT_TRUE(same_cookie_identity(lasting("a", 100), lasting("b", 100)));
  EXPECT_TRUE(cookie_is_newer(lasting("a", 101.5), lasting("a", 100)));
  EXPECT_FALSE(cookie_is_newer(lasting("a", 101), lasting("a", 100)));
  EXPECT_FALSE(cookie_is_newer(*make_from({}), lasting("a", 100)));
}

// Hands out memory and checks, when each block comes back, that every byte of it was zeroed.
class ZeroCheckingMemory final : public std::pmr::memory_resource {
 public:
  int released = 0;
  int released_dirty = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    ++released;
    const auto* data = static_cast<const unsigned char*>(block);
    if (std::any_of(data, data + bytes, [](unsigned char b) { return b != 0; })) ++released_dirty;
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(CookieTextFromWide, ConvertsOrRefusesAndZeroesItsBufferEitherWay) {
  struct Case {
    const char* what;
    std::u16string text;
    std::expected<std::string, std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {"ASCII", u"abc", "abc"},
      {"two- and three-byte forms", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {"a surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"16,384 units", std::u16string(16'384, u'a'), std::string(16'384, 'a')},
      {"16,385 units", std::u16string(16'385, u'a'), std::unexpected(kCookieTooLarge)},
      {"more than 16,384 bytes out", std::u16string(6'000, u'\u20ac'), std::unexpected(kCookieTooLarge)},
      {"a high surrogate at the end", u"secret\xd800", std::unexpected(kCookieInvalid)},
      {"a high surrogate before a letter", u"secret\xd800x", std::unexpected(kCookieInvalid)},
      {"a lone low surrogate", u"secret\xdc00", std::unexpected(kCookieInvalid)},
  };
  for (const Case& c : cases) {
    ZeroCheckingMemory memory;
    const auto converted = cookie_text_from_wide(c.text, &memory);
    if (c.expected) {
      ASSERT_TRUE(converted) << c.what;
      EXPECT_EQ(converted->view(), *c.expected) << c.what;
    } else {
      ASSERT_FALSE(converted) << c.what;
      EXPECT_EQ(converted.error(), c.expected.error()) << c.what;
    }
    EXPECT_EQ(memory.released_dirty, 0) << c.what;
    if (c.text.size() <= 16'384) EXPECT_EQ(memory.released, 1) << c.what;
  }
}

struct ObjectSpy {
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  CookieObject object() const { return alive; }
  bool released_by_batch() const { return alive.use_count() == 1; }
};

TransferCookie batch_cookie(std::string name, std::string value = "v", bool http_only = false) {
  CookieFields f;
  f.name = std::move(name), f.value = std::move(value);
  return *make_from(f, http_only);
}

TEST(CookieBatchRules, CreationTakesUnitLimitsOneToEight) {
  for (const std::uint8_t limit : {0, 9, 255}) EXPECT_EQ(new_cookie_batch(limit).error(), kBatchOverLimit) << +limit;
  for (const std::uint8_t limit : {1, 8}) {
    const auto batch = new_cookie_batch(limit);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->state, kBatchOpen);
    EXPECT_GE(batch->cookies.capacity(), kBatchMaxCookies);
  }
}

TEST(CookieBatchRules, DuplicatesConflictsAndLimitsLeaveTheBatchInTheirState) {
  {
    auto batch = *new_cookie_batch(1);
    ObjectSpy first, second;
    EXPECT_EQ(add_to_batch(batch, batch_cookie("a"), first.object()), true);
    EXPECT_EQ(add_to_batch(batch, batch_cookie("a"), second.object()), false);
    EXPECT_EQ(batch.cookies.size(), 1U);
    EXPECT_FALSE(first.released_by_batch());
    EXPECT_TRUE(second.released_by_batch());
    EXPECT_EQ(batch.state, kBatchOpen);
  }
  {
    auto batch = *new_cookie_batch(1);
    ObjectSpy other;
    ASSERT_TRUE(add_to_batch(batch, batch_cookie("a", "one"), nullptr));
    EXPECT_EQ(add_to_batch(batch, batch_cookie("a", "two"), other.object()).error(), kBatchConflict);
    EXPECT_TRUE(other.released_by_batch());
    EXPECT_EQ(add_to_batch(batch, batch_cookie("b"), nullptr).error(), kBatchConflict);
    EXPECT_EQ(batch.cookies.size(), 1U);
  }
  {
    auto batch = *new_cookie_batch(2);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(add_to_batch(batch, batch_cookie("c" + std::to_string(i)), nullptr), true);
    ObjectSpy late;
    EXPECT_EQ(add_to_batch(batch, batch_cookie("late"), late.object()).error(), kBatchOverLimit);
    EXPECT_TRUE(late.released_by_batch());
    EXPECT_EQ(batch.cookies.size(), 256U);
  }
  {
    auto batch = *new_cookie_batch(1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(add_to_batch(batch, batch_cookie("same"), nullptr).has_value(), true);
    EXPECT_EQ(add_to_batch(batch, batch_cookie("same"), nullptr).error(), kBatchOverLimit);
  }
  {
    auto batch = *new_cookie_batch(3);
    batch.counters.units_used = 3;
    EXPECT_EQ(add_to_batch(batch, batch_cookie("a"), nullptr).error(), kBatchFull);
    EXPECT_EQ(batch.state, kBatchFull);
  }
  {
    auto batch = *new_cookie_batch(1);
    const std::string value(kTransferCookieBytes - 3 - 12 - 1, 'x');  // 16,384 bytes with the other texts
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(add_to_batch(batch, batch_cookie("c" + std::to_string(i + 10), value), nullptr), true);
    }
    EXPECT_EQ(batch.counters.total_bytes, kBatchMaxBytes);
    EXPECT_EQ(add_to_batch(batch, batch_cookie("c", ""), nullptr).error(), kBatchOverLimit);
  }
  {
    auto batch = *new_cookie_batch(1);
    ASSERT_TRUE(add_to_batch(batch, batch_cookie("h", "v", true), nullptr));
    ASSERT_TRUE(add_to_batch(batch, batch_cookie("p"), nullptr));
    const auto summary = batch_summary(batch.counters);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->cookies, 2U);
    EXPECT_EQ(summary->http_only, 1U);
    EXPECT_EQ(summary->total_bytes, batch.cookies[0].cookie.size + batch.cookies[1].cookie.size);
  }
}

TEST(CookieBatchRules, SummaryRefusesCountersNoBatchCouldHold) {
  const auto with = [](auto change) {
    CookieBatchCounters counters{.total_bytes = 10,
                                 .cookies = 2,
                                 .unit_limit = 2,
                                 .units_used = 1,
                                 .attempts = 3,
                                 .weighted_attempts = 4,
                                 .http_only = 1};
    change(counters);
    return counters;
  };
  struct Case {
    const char* what;
    CookieBatchCounters counters;
    std::optional<std::uint8_t> refused;
  };
  const std::vector<Case> cases = {
      {"agreeing counters", with([](auto&) {}), std::nullopt},
      {"bytes past the bound", with([](auto& c) { c.total_bytes = kBatchMaxBytes + 1; }), kBatchSummaryOverflow},
      {"257 cookies", with([](auto& c) { c.cookies = 257; }), kBatchSummaryOverflow},
      {"unit limit 9", with([](auto& c) { c.unit_limit = 9; }), kBatchSummaryInconsistent},
      {"units at the limit", with([](auto& c) { c.units_used = 2; }), kBatchSummaryInconsistent},
      {"257 attempts", with([](auto& c) { c.attempts = 257; }), kBatchSummaryInconsistent},
      {"weighted past 256 x limit", with([](auto& c) { c.weighted_attempts = 513; }), kBatchSummaryInconsistent},
      {"more HttpOnly than cookies", with([](auto& c) { c.http_only = 3; }), kBatchSummaryInconsistent},
      {"fewer attempts than cookies", with([](auto& c) { c.attempts = 1; }), kBatchSummaryInconsistent},
  };
  for (const Case& c : cases) {
    const auto summary = batch_summary(c.counters);
    EXPECT_EQ(summary ? std::nullopt : std::optional(summary.error()), c.refused) << c.what;
  }
}

TEST(CookieBatchRules, TransferDeadlineLiesAfterNowOrIsNone) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t spent, budget, base, now;
    std::optional<std::uint64_t> deadline;
  };
  const std::vector<Case> cases = {
      {100, 1'000, 5'000, 5'000, 5'900},
      {100, 1'000, 5'000, 5'899, 5'900},
      {100, 1'000, 5'000, 5'900, std::nullopt},
      {100, 1'000, 5'000, 4'999, std::nullopt},
      {0, kMax, 2, 3, std::nullopt},
      {1'001, 1'000, 5'000, 5'000, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transfer_deadline(c.spent, c.budget, c.base, c.now), c.deadline) << c.spent << " " << c.now;
  }
}

}  // namespace cookie_batch_test
