// A tab's password-capture poll against the web-view fake, with the host and the native timers of a thread of its
// own: when the page is polled, what each answer of its helper leads to, and how a save offer reaches the shell.

#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/password_capture_poll.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/core/certificates.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/engine/certificate_exceptions.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/password_fill.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/vault/vault.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace password_capture_poll_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using ui_thread::on_ui_thread;

constexpr ViewKey kView{5, 6};
constexpr ViewKey kProfile{9, 1};
const std::string kOrigin = "https://site.test";

std::string capture(const char* kind, std::string origin = kOrigin, std::string password = "pw-1") {
  nlohmann::json answer{{"kind", kind}, {"origin", std::move(origin)}, {"username", "ann"}};
  if (!password.empty()) answer["password"] = std::move(password);
  return answer.dump();
}

// The installed host with one view of the fake on a committed sign-in page; the view is shown unless a case hides it.
struct Rig {
  Rig() {
    EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                    [this](EngineHost& installed) { host = &installed; }));
    controller = fake_runtime::make_fake_controller(world);
    EXPECT_TRUE(controller);
    host->views()[kView] = HostViewEntry{new_view_cell(), controller, *controller->get_CoreWebView2()};
    exceptions = profile_certificate_exceptions(*host, kProfile);
    commit(kOrigin + "/login");
  }
  ~Rig() {
    if (host != nullptr) host->views().clear();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void commit(const std::string& url) {
    host->views().at(kView).cell->locked([&](ViewCellState& state) {
      ASSERT_TRUE(begin_view_document(state, url, std::nullopt));
      state.document->phase = DocumentPhase::Committed;
    });
  }
  bool start(std::optional<ViewKey> profile = kProfile, bool watch_leaving = true) {
    const auto router = [this](EngineEvent event, std::optional<ViewLiveFlag> flag) {
      const auto* report = event.as<ViewReport>();
      ASSERT_NE(report, nullptr);
      EXPECT_EQ(flag, std::optional(live));
      heard.push_back({event.kind(), report->number, report->text});
    };
    return start_password_capture(*host, kView, profile, make_view_event_sink(router, kView, live),
                                  [this] { return shown; }, watch_leaving);
  }
  // The person continued past a refused certificate of the URL's site.
  void continue_past_certificate(const std::string& url) {
    auto list = exceptions->try_borrow_mut();
    ASSERT_TRUE(list);
    const auto parsed = nomvel::url::parse(url);
    ASSERT_TRUE(parsed);
    const auto site = nomvel::core::site_key_of_url(*parsed);
    ASSERT_TRUE(site);
    nomvel::core::add_certificate_exception(*list, {*site, {}});
  }
  void answer(const std::string& json) {
    world.page().forget(password_capture_poll_script(false));
    world.page().answer(password_capture_poll_script(false), json);
  }
  // How many times the view was polled, or asked as it was being left.
  std::size_t polls(bool leaving = false) {
    std::size_t n = 0;
    for (const auto& script : world.executed_scripts(*host->views().at(kView).web_view)) {
      n += script == password_capture_poll_script(leaving) ? 1 : 0;
    }
    return n;
  }
  // The timers run, then every script answer and the host tasks they post.
  void pass(std::chrono::milliseconds time) {
    timers.loop.advance(time);
    world.run_until_idle();
  }

  struct Heard {
    EngineEventKind kind;
    std::uint32_t number;
    std::string text;
    friend bool operator==(const Heard&, const Heard&) = default;
  };
  timer_thread::TimerThread timers;
  fake::FakeWorld world;
  std::shared_ptr<wv2::Controller> controller;
  EngineHost* host = nullptr;
  SharedCertificateExceptions exceptions;
  ViewLiveFlag live = std::make_shared<std::atomic<bool>>(true);
  bool shown = true;
  std::vector<Heard> heard;
};

TEST(PasswordCapturePoll, EachAnswerOfTheHelperSetsWhenThePageIsPolledNextAndOnlyAPasswordIsOffered) {
  struct Case {
    const char* name;
    std::string answer;
    std::chrono::milliseconds next;
    bool offered;
  };
  const Case cases[] = {
      {"a password entered", capture("password"), kIdlePasswordPollDelay, true},
      {"still typing", capture("typing"), kActivePasswordPollDelay, false},
      {"a user name", capture("username", kOrigin, ""), kActivePasswordPollDelay, false},
      {"a form sent", capture("sent"), kActivePasswordPollDelay, false},
      {"another origin by a trailing slash", capture("password", kOrigin + "/"), kIdlePasswordPollDelay, false},
      {"no helper on the page", "null", kIdlePasswordPollDelay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      rig.answer(c.answer);
      ASSERT_TRUE(rig.start());
      rig.pass(kIdlePasswordPollDelay - 1ms);
      EXPECT_EQ(rig.polls(), 0u);
      rig.pass(1ms);
      EXPECT_EQ(rig.polls(), 1u);
      if (c.offered) {
        EXPECT_EQ(rig.heard, (std::vector<Rig::Heard>{{EngineEventKind::PasswordSubmitted, 1, kOrigin}}));
      } else {
        EXPECT_TRUE(rig.heard.empty());
      }
      rig.pass(c.next - 1ms);
      EXPECT_EQ(rig.polls(), 1u);
      rig.pass(1ms);
      EXPECT_EQ(rig.polls(), 2u);
    });
  }
}

TEST(PasswordCapturePoll, TheSameOfferIsMadeOnceUntilTheShellDiscardsWhatWasCaptured) {
  on_ui_thread([] {
    Rig rig;
    rig.answer(capture("password"));
    ASSERT_TRUE(rig.start());
    rig.pass(kIdlePasswordPollDelay);
    rig.pass(kIdlePasswordPollDelay);
    EXPECT_EQ(rig.polls(), 2u);
    ASSERT_EQ(rig.heard.size(), 1u);

    discard_password_capture_task(*rig.host, kView);
    const auto& records = rig.host->views().at(kView).password_capture->records;
    EXPECT_FALSE(records.offer || records.submission || records.username);
    rig.pass(kIdlePasswordPollDelay);
    EXPECT_EQ(rig.heard, (std::vector<Rig::Heard>{{EngineEventKind::PasswordSubmitted, 1, kOrigin},
                                                  {EngineEventKind::PasswordSubmitted, 2, kOrigin}}));
  });
}

TEST(PasswordCapturePoll, APageBeingLeftIsAskedOnceMoreAndWhatItSentIsOfferedForItsOwnOriginOnly) {
  struct Case {
    const char* name;
    std::string leaving_answer;  // what the page answers as it is left
    std::string committed;       // the page the view shows when it is left
    std::vector<std::uint32_t> offers;
  };
  const Case cases[] = {
      {"gone before its last answer", "null", kOrigin + "/login", {1}},
      {"its last answer the same password", capture("password"), kOrigin + "/login", {1}},
      {"its last answer another password", capture("password", kOrigin, "pw-2"), kOrigin + "/login", {1, 2}},
      {"another site shown by then", "null", "https://other.test/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      rig.answer(capture("sent"));
      rig.world.page().answer(password_capture_poll_script(true), c.leaving_answer);
      ASSERT_TRUE(rig.start());
      rig.pass(kIdlePasswordPollDelay);
      ASSERT_EQ(rig.polls(), 1u);
      EXPECT_TRUE(rig.heard.empty());
      ASSERT_TRUE(rig.host->views().at(kView).password_capture->records.submission);
      rig.commit(c.committed);
      ASSERT_EQ(rig.host->views().at(kView).web_view->Navigate("https://next.test/"), wv2::S_OK);
      rig.world.run_until_idle();
      EXPECT_EQ(rig.polls(true), 1u);
      std::vector<std::uint32_t> offers;
      for (const auto& heard : rig.heard) {
        EXPECT_EQ(heard.kind, EngineEventKind::PasswordSubmitted);
        EXPECT_EQ(heard.text, kOrigin);
        offers.push_back(heard.number);
      }
      EXPECT_EQ(offers, c.offers);
      EXPECT_FALSE(rig.host->views().at(kView).password_capture->records.submission);
    });
  }
}

// A tab's navigation observer is registered when its view is built, before the capture starts, and begins the next
// document as a navigation starts: the page being left is asked from the observer first, while it is still the
// committed one, and what it sent is offered. Asked after the observer, it would have no committed page, and the
// sent form would be dropped unoffered.
TEST(PasswordCapturePoll, APageLeftUnderTheViewsNavigationObserverIsAskedBeforeTheNextDocumentBegins) {
  on_ui_thread([] {
    Rig rig;
    rig.answer(capture("sent"));
    rig.world.page().answer(password_capture_poll_script(true), "null");
    auto observer = std::make_shared<NavigationObserver>();
    observer->view_key = kView;
    observer->cell = rig.host->views().at(kView).cell;
    observer->leaving = password_capture_leaving(kView);
    ASSERT_TRUE(subscribe_navigation_observer(*rig.host->views().at(kView).web_view, observer).has_value());
    ASSERT_TRUE(rig.start(kProfile, false));
    rig.pass(kIdlePasswordPollDelay);
    ASSERT_TRUE(rig.host->views().at(kView).password_capture->records.submission);
    ASSERT_EQ(rig.host->views().at(kView).web_view->Navigate("https://next.test/"), wv2::S_OK);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.polls(true), 1u);
    EXPECT_EQ(rig.heard, (std::vector<Rig::Heard>{{EngineEventKind::PasswordSubmitted, 1, kOrigin}}));
  });
}

TEST(PasswordCapturePoll, OnlyAShownWebPageOfACapturingProfileIsPolledAndAStaleTargetIsHeardAsNothing) {
  // A view without a profile holds no timer and is never asked.
  on_ui_thread([] {
    {
      Rig rig;
      ASSERT_TRUE(rig.start(std::nullopt));
      EXPECT_EQ(rig.timers.timers(), 0u);
      EXPECT_FALSE(poll_password_capture(*rig.host, kView, false));
      EXPECT_EQ(rig.polls(), 0u);
    }
  });
  // A hidden tab's tick ends its polls until it is shown again; a page that is no web page is only polled later.
  on_ui_thread([] {
    {
      Rig rig;
      rig.answer(capture("password"));
      ASSERT_TRUE(rig.start());
      rig.shown = false;
      rig.pass(kIdlePasswordPollDelay);
      EXPECT_EQ(rig.polls(), 0u);
      EXPECT_EQ(rig.timers.timers(), 0u);
      rig.shown = true;
      rig.commit("about:blank");
      resume_password_capture(*rig.host, kView);
      rig.pass(kIdlePasswordPollDelay);
      EXPECT_EQ(rig.polls(), 0u);
      EXPECT_EQ(rig.timers.timers(), 1u);
      rig.commit(kOrigin + "/login");
      rig.pass(kIdlePasswordPollDelay);
      EXPECT_EQ(rig.polls(), 1u);
      EXPECT_EQ(rig.heard.size(), 1u);
    }
  });
  // An answer for a target the view no longer has offers nothing, and neither does one for a view that is gone.
  on_ui_thread([] {
    {
      Rig rig;
      ASSERT_TRUE(rig.start());
      PasswordCaptureTaskInput input{kView, std::make_shared<std::atomic<bool>>(true), kOrigin,
                                     nomvel::vault::SecretText(capture("password")), false};
      take_password_capture_task(*rig.host, std::move(input), std::chrono::steady_clock::now());
      EXPECT_TRUE(rig.heard.empty());
      rig.host->views().clear();
      take_password_capture_task(*rig.host,
                                 {kView, rig.live, kOrigin, nomvel::vault::SecretText(capture("password")), false},
                                 std::chrono::steady_clock::now());
      EXPECT_TRUE(rig.heard.empty());
    }
  });
}

TEST(PasswordCapturePoll, OnlyAnHttpsPageOfASiteWithoutACertificateExceptionIsAskedAndKeepsWhatItCaptured) {
  struct Case {
    const char* name;
    std::string committed;
    std::string exception;  // a site the person continued past a refused certificate of; empty: none
    bool eligible;
  };
  const std::string at_bound = kOrigin + "/?" + std::string(kPasswordFillUrlLimit - kOrigin.size() - 2, 'a');
  const Case cases[] = {
      {"an https page", kOrigin + "/login", "", true},
      {"the longest address", at_bound, "", true},
      {"one byte longer", at_bound + "a", "", false},
      {"an http page", "http://site.test/login", "", false},
      {"a user name in the address", "https://ann@site.test/login", "", false},
      {"the site continued past its certificate", kOrigin + "/login", kOrigin + "/other", false},
      {"the same host on another port excepted", kOrigin + "/login", "https://site.test:8443/", true},
      {"another site excepted", kOrigin + "/login", "https://other.test/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      rig.answer(capture("sent"));
      ASSERT_TRUE(rig.start());
      rig.host->views().at(kView).password_capture->records.submission =
          PendingSubmission{kOrigin, "ann", nomvel::vault::SecretText("pw-0"), std::chrono::steady_clock::now() + 1h};
      rig.commit(c.committed);
      if (!c.exception.empty()) rig.continue_past_certificate(c.exception);
      const auto site = password_capture_origin(*rig.host, kView);
      EXPECT_EQ(site.has_value(), c.eligible);
      if (site) EXPECT_EQ(*site, (PasswordCaptureSite{kProfile, kOrigin}));
      rig.pass(kIdlePasswordPollDelay);
      EXPECT_EQ(rig.polls(), c.eligible ? 1u : 0u);
      EXPECT_EQ(rig.host->views().at(kView).password_capture->records.submission.has_value(), c.eligible);
      // The page that may not offer is looked at again later, and asked once it may.
      EXPECT_EQ(rig.timers.timers(), 1u);
    });
  }
}

TEST(PasswordCapturePoll, AProfileWhoseExceptionsCannotBeReadOrAViewThatIsGoneOrKeptOutIsNeverAsked) {
  // Each change returns what must stay held while the page is polled.
  using Held = std::shared_ptr<void>;
  const auto cases = std::to_array<std::pair<const char*, Held (*)(Rig&)>>({
      {"exceptions being changed",
       [](Rig& rig) -> Held {
         auto changing = rig.exceptions->try_borrow_mut();
         EXPECT_TRUE(changing);
         return std::make_shared<decltype(changing)>(std::move(changing));
       }},
      {"no exception list for the profile",
       [](Rig& rig) -> Held {
         rig.host->view_construction().certificate_exceptions.clear();
         return nullptr;
       }},
      {"a retired view",
       [](Rig& rig) -> Held {
         retire_view_cell(*rig.host->views().at(kView).cell);
         return nullptr;
       }},
      {"a view kept out of page inspection",
       [](Rig& rig) -> Held {
         rig.host->inspection_excluded_views().insert(kView);
         return nullptr;
       }},
  });
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    on_ui_thread([change] {
      Rig rig;
      rig.answer(capture("password"));
      ASSERT_TRUE(rig.start());
      const Held held = change(rig);
      const bool kept_out = rig.host->inspection_excluded_views().contains(kView);
      EXPECT_EQ(password_capture_origin(*rig.host, kView).has_value(), kept_out);
      for (int tick = 0; tick < 2; ++tick) {
        rig.pass(kIdlePasswordPollDelay);
        resume_password_capture(*rig.host, kView);
        arm_password_capture_timer(*rig.host, kView, true);
      }
      EXPECT_EQ(rig.polls(), 0u);
      EXPECT_TRUE(rig.heard.empty());
      // A view kept out holds no timer at all; the others keep looking, slowly.
      EXPECT_EQ(rig.timers.timers(), kept_out ? 0u : 1u);
    });
  }
}

TEST(PasswordCapturePoll, ASiteContinuedPastItsCertificateMeanwhileIsOfferedNothingItSent) {
  // While the poll was out: its answer is dropped.
  on_ui_thread([] {
    Rig rig;
    ASSERT_TRUE(rig.start());
    rig.continue_past_certificate(kOrigin);
    take_password_capture_task(*rig.host,
                               {kView, rig.live, kOrigin, nomvel::vault::SecretText(capture("password")), false},
                               std::chrono::steady_clock::now());
    EXPECT_TRUE(rig.heard.empty());
    EXPECT_FALSE(rig.host->views().at(kView).password_capture->records.offer);
  });
  // After the page reported a form sent: leaving it offers nothing and keeps nothing.
  on_ui_thread([] {
    Rig rig;
    rig.answer(capture("sent"));
    rig.world.page().answer(password_capture_poll_script(true), capture("password"));
    ASSERT_TRUE(rig.start());
    rig.pass(kIdlePasswordPollDelay);
    ASSERT_TRUE(rig.host->views().at(kView).password_capture->records.submission);
    rig.continue_past_certificate(kOrigin);
    ASSERT_EQ(rig.host->views().at(kView).web_view->Navigate("https://next.test/"), wv2::S_OK);
    rig.world.run_until_idle();
    EXPECT_TRUE(rig.heard.empty());
    EXPECT_FALSE(rig.host->views().at(kView).password_capture->records.submission);
    for (const auto& script : rig.world.executed_scripts(*rig.host->views().at(kView).web_view)) {
      EXPECT_NE(script, password_capture_poll_script(true));
    }
  });
}

// What the capture's own world tells of a form as it is sent, in the browser's binding event.
std::string told(std::string payload, std::string binding = std::string(kPasswordSentBinding)) {
  return nlohmann::json{{"name", std::move(binding)}, {"payload", std::move(payload)}, {"executionContextId", 3}}
      .dump();
}

TEST(PasswordCapturePoll, AFormToldAsSentIsOfferedExactlyOnceWhenItsPageIsLeftOrItsFormGoes) {
  enum class Step { Tell, TellOtherBinding, Leave, NextPage, Tick, FormGone, Retyped, Dismiss, ContinuePast };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t offers;
  };
  using enum Step;
  const Case cases[] = {
      {"the navigation's start heard after the form was told", {Tell, Leave, NextPage, Tick, Tick}, 1},
      {"the navigation's start heard before the form was told", {Leave, Tell, NextPage, Tick, Tick}, 1},
      {"the next page shown before any poll", {Tell, NextPage, Tick, Leave, Tick}, 1},
      {"the form gone, the offer dismissed, then the page left", {Tell, FormGone, Tick, Dismiss, Leave, NextPage, Tick},
       1},
      {"the page not left", {Tell, Tick, Tick}, 0},
      {"the password typed again before leaving", {Tell, Retyped, Tick, Leave, NextPage, Tick}, 0},
      {"the site continued past its certificate", {ContinuePast, Tell, Leave, NextPage, Tick}, 0},
      {"another binding's call", {TellOtherBinding, Leave, NextPage, Tick}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      const auto& web_view = rig.host->views().at(kView).web_view;
      // The page's own helper saw the same form sent; its answers come from whichever document is shown.
      rig.answer("null");
      rig.world.page().answer(password_capture_poll_script(true), "null");
      ASSERT_TRUE(rig.start());
      for (const Step step : c.steps) {
        switch (step) {
          case Tell:
            rig.world.emit_cdp_event(*web_view, "Runtime.bindingCalled", told(capture("sent")));
            rig.answer(capture("sent"));
            break;
          case TellOtherBinding:
            rig.world.emit_cdp_event(*web_view, "Runtime.bindingCalled", told(capture("sent"), "other"));
            break;
          case Leave: ASSERT_EQ(web_view->Navigate(kOrigin + "/next"), wv2::S_OK); break;
          case NextPage:
            rig.commit(kOrigin + "/next");
            rig.answer("null");
            break;
          case Tick: rig.pass(kIdlePasswordPollDelay); break;
          case FormGone: rig.answer(capture("password")); break;
          case Retyped: rig.answer(capture("typing")); break;
          case Dismiss: clear_password_save_offer(*rig.host, kView, std::nullopt); break;
          case ContinuePast: rig.continue_past_certificate(kOrigin); break;
        }
        rig.world.run_until_idle();
      }
      EXPECT_EQ(rig.heard.size(), c.offers) << c.name;
      for (const auto& heard : rig.heard) EXPECT_EQ(heard, (Rig::Heard{EngineEventKind::PasswordSubmitted, 1, kOrigin}));
      if (c.offers == 1) {
        const auto offer = take_password_save_offer(*rig.host, kView, kProfile, 1, std::chrono::steady_clock::now());
        if (offer) EXPECT_EQ(offer->password.view(), "pw-1");
      }
    });
  }
}

TEST(PasswordCapturePoll, TheHelperIsPlacedInAWorldOfItsOwnWhoseBindingOnlyItCanCall) {
  on_ui_thread([] {
    Rig rig;
    ASSERT_TRUE(rig.start());
    rig.world.run_until_idle();
    std::optional<nlohmann::json> binding;
    std::optional<nlohmann::json> script;
    for (const auto& call : rig.world.cdp().calls()) {
      if (call.method == "Runtime.addBinding") binding = call.params;
      if (call.method == "Page.addScriptToEvaluateOnNewDocument") script = call.params;
    }
    ASSERT_TRUE(binding && script);
    EXPECT_EQ(binding->at("name"), kPasswordSentBinding);
    EXPECT_EQ(binding->at("executionContextName"), kPasswordCaptureWorld);
    EXPECT_EQ(script->at("worldName"), kPasswordCaptureWorld);
    EXPECT_EQ(script->at("source"), kPasswordCaptureHelperScript);
  });
}

TEST(PasswordCapturePoll, AnOfferIsHandedOutOnlyForItsViewProfileAndNumberWithinItsTimeAndClearedByNumber) {
  on_ui_thread([] {
    Rig rig;
    rig.answer(capture("password"));
    ASSERT_TRUE(rig.start());
    rig.pass(kIdlePasswordPollDelay);
    ASSERT_EQ(rig.heard.size(), 1u);
    const std::uint32_t serial = rig.heard.front().number;
    const auto now = std::chrono::steady_clock::now();

    const auto taken = take_password_save_offer(*rig.host, kView, kProfile, serial, now);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->origin, kOrigin);
    EXPECT_EQ(taken->username, std::optional<std::string>("ann"));
    EXPECT_EQ(taken->password.view(), "pw-1");
    // Taking copies: the view still holds its offer.
    EXPECT_TRUE(take_password_save_offer(*rig.host, kView, kProfile, serial, now));

    EXPECT_FALSE(take_password_save_offer(*rig.host, kView, ViewKey{9, 2}, serial, now));
    EXPECT_FALSE(take_password_save_offer(*rig.host, kView, kProfile, serial + 1, now));
    EXPECT_FALSE(take_password_save_offer(*rig.host, ViewKey{5, 7}, kProfile, serial, now));
    EXPECT_FALSE(take_password_save_offer(*rig.host, kView, kProfile, serial, now + kPasswordOfferLifetime + 1s));

    clear_password_save_offer(*rig.host, kView, serial + 1);
    EXPECT_TRUE(take_password_save_offer(*rig.host, kView, kProfile, serial, now));
    clear_password_save_offer(*rig.host, kView, serial);
    EXPECT_FALSE(take_password_save_offer(*rig.host, kView, kProfile, serial, now));
    EXPECT_FALSE(rig.host->views().at(kView).password_capture->records.offer);

    // A cleared offer is made again by the next capture, with the next number; clearing without a number drops it.
    rig.pass(kIdlePasswordPollDelay);
    ASSERT_EQ(rig.heard.size(), 2u);
    EXPECT_EQ(rig.heard.back().number, serial + 1);
    clear_password_save_offer(*rig.host, kView, std::nullopt);
    EXPECT_FALSE(rig.host->views().at(kView).password_capture->records.offer);

    retire_view_cell(*rig.host->views().at(kView).cell);
    rig.host->views().at(kView).password_capture->records.offer =
        PasswordSaveOffer{kOrigin, "ann", nomvel::vault::SecretText("pw-1"), now + 1s, 7};
    EXPECT_FALSE(take_password_save_offer(*rig.host, kView, kProfile, 7, now));
  });
}

TEST(PasswordCapturePoll, AFastTimerIsArmedOnlyForAPageThatMayOfferAndAFinishedPollRunsTheSlowOne) {
  on_ui_thread([] {
    Rig rig;
    rig.answer("null");
    ASSERT_TRUE(rig.start());
    arm_password_capture_timer(*rig.host, kView, true);
    rig.pass(kActivePasswordPollDelay);
    EXPECT_EQ(rig.polls(), 1u);
    EXPECT_FALSE(rig.host->views().at(kView).password_capture->records.poll_in_flight);
    EXPECT_EQ(rig.timers.timers(), 1u);

    rig.commit("http://site.test/login");
    arm_password_capture_timer(*rig.host, kView, true);
    rig.pass(kActivePasswordPollDelay);
    rig.pass(kIdlePasswordPollDelay - kActivePasswordPollDelay);
    EXPECT_EQ(rig.polls(), 1u);
    EXPECT_EQ(rig.timers.timers(), 1u);

    rig.commit(kOrigin + "/login");
    rig.host->views().at(kView).password_capture->records.poll_in_flight = true;
    rig.pass(kIdlePasswordPollDelay);
    EXPECT_EQ(rig.polls(), 1u);
    EXPECT_EQ(rig.timers.timers(), 0u);
    finish_password_capture_poll(*rig.host, kView);
    EXPECT_FALSE(rig.host->views().at(kView).password_capture->records.poll_in_flight);
    rig.pass(kIdlePasswordPollDelay - 1ms);
    EXPECT_EQ(rig.polls(), 1u);
    rig.pass(1ms);
    EXPECT_EQ(rig.polls(), 2u);
  });
}

// The road from a sent sign-in to a later fill, below the vault's thread and command: the offer the shell hears of is
// saved in a vault file of its own, read back from it for the page's origin and filled into the same page.
TEST(PasswordSaveRoad, AnOfferedSignInIsSavedInAVaultFileFoundAgainForItsOriginAndFilledIntoThePage) {
  const auto folder = std::filesystem::temp_directory_path() / ("password-road-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::string file = (folder / "vault").string();
  on_ui_thread([&file] {
    Rig rig;
    const auto& web_view = rig.host->views().at(kView).web_view;
    rig.world.web().add(fake::Route::page(kOrigin + "/login", "<form></form>"));
    ASSERT_EQ(web_view->Navigate(kOrigin + "/login"), wv2::S_OK);
    rig.world.run_until_idle();
    rig.answer(capture("password"));
    ASSERT_TRUE(rig.start());
    rig.pass(kIdlePasswordPollDelay);
    ASSERT_EQ(rig.heard.size(), 1u);

    const auto offer = take_password_save_offer(*rig.host, kView, kProfile, rig.heard.front().number,
                                                std::chrono::steady_clock::now());
    ASSERT_TRUE(offer);
    {
      auto vault = nomvel::vault::create_vault("master", nomvel::vault::KdfParams{64, 1, 1});
      ASSERT_TRUE(vault);
      ASSERT_TRUE(nomvel::vault::add_vault_login(*vault, offer->origin, offer->username.value_or(""),
                                                 offer->password.view(), "", 1));
      ASSERT_TRUE(nomvel::vault::save_vault_file(*vault, file));
    }
    clear_password_save_offer(*rig.host, kView, rig.heard.front().number);

    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto stored = nomvel::vault::vault_from_file_bytes(bytes);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(nomvel::vault::unlock_vault(*stored, "master"));
    const auto page_origin = password_fill_origin(committed_document_url(*rig.host->views().at(kView).cell)->url);
    ASSERT_EQ(page_origin, std::optional(kOrigin));
    const auto matches = nomvel::vault::match_vault_logins(*stored, *page_origin);
    ASSERT_TRUE(matches);
    ASSERT_EQ(matches->size(), 1u);
    EXPECT_EQ(matches->front().username, "ann");
    auto revealed = nomvel::vault::reveal_vault_login(*stored, matches->front().id);
    ASSERT_TRUE(revealed);

    rig.world.cdp().on("Runtime.evaluate", [](const fake::CdpCall&) {
      return nlohmann::json{{"result", {{"type", "string"}, {"value", "filled"}}}};
    });
    std::vector<std::uint8_t> outcomes;
    run_password_fill(web_view,
                      PasswordCredential{*page_origin, nomvel::vault::SecretText(matches->front().username),
                                         std::move(revealed->password)},
                      PasswordFillReply{[&](std::uint8_t outcome) { outcomes.push_back(outcome); }, [] { return true; }});
    rig.world.run_until_idle();
    EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillFilled});
    const auto& calls = rig.world.cdp().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, "Runtime.evaluate");
    EXPECT_NE(calls.back().params.at("expression").get<std::string>().find(R"(("https://site.test","ann","pw-1"))"),
              std::string::npos);
  });
  std::filesystem::remove_all(folder);
}

}  // namespace password_capture_poll_test
