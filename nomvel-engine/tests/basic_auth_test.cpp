#include "nomvel/engine/basic_auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "ui_thread.hpp"

namespace basic_auth_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
using nomvel::core::SignInCredentials;
using nomvel::core::SiteKey;
using ui_thread::on_ui_thread;
using Kind = EngineEventKind;

constexpr ViewKey kView{5, 6};

// What the request's native side was told.
struct Told {
  bool cancel = false;
  int completions = 0;
  int deferrals = 0;
  std::string user;
  std::string password;
};

class Response final : public wv::BasicAuthenticationResponse {
 public:
  Response(Told& told, wv::Hr password_answer) : told_(told), password_answer_(password_answer) {}
  wv::Result<std::string> get_UserName() override { return told_.user; }
  wv::Hr put_UserName(std::string_view user_name) override {
    told_.user = user_name;
    return wv::S_OK;
  }
  wv::Result<std::string> get_Password() override { return told_.password; }
  wv::Hr put_Password(std::string_view password) override {
    if (password_answer_.failed()) return password_answer_;
    told_.password = password;
    return wv::S_OK;
  }

 private:
  Told& told_;
  wv::Hr password_answer_;
};

class Completion final : public wv::Deferral {
 public:
  explicit Completion(Told& told) : told_(told) {}
  wv::Hr Complete() override {
    ++told_.completions;
    return wv::S_OK;
  }

 private:
  Told& told_;
};

// The request with the faults a test injects: a refused cancellation or a refused password.
class Args final : public wv::BasicAuthenticationRequestedEventArgs {
 public:
  explicit Args(std::string uri, wv::Hr cancel_answer = wv::S_OK, wv::Hr password_answer = wv::S_OK)
      : uri_(std::move(uri)),
        cancel_answer_(cancel_answer),
        response_(std::make_shared<Response>(told, password_answer)) {}
  wv::Result<std::string> get_Uri() override { return uri_; }
  wv::Result<std::string> get_Challenge() override { return std::string("Basic realm=\"r\""); }
  wv::Result<std::shared_ptr<wv::BasicAuthenticationResponse>> get_Response() override { return response_; }
  wv::Result<bool> get_Cancel() override { return told.cancel; }
  wv::Hr put_Cancel(bool cancel) override {
    if (cancel_answer_.failed()) return cancel_answer_;
    told.cancel = cancel;
    return wv::S_OK;
  }
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override {
    ++told.deferrals;
    return std::make_shared<Completion>(told);
  }
  Told told;

 private:
  std::string uri_;
  wv::Hr cancel_answer_;
  std::shared_ptr<Response> response_;
};

PendingBasicAuth handle_of(const std::shared_ptr<Args>& args) {
  static_cast<void>(args->put_Cancel(true));
  return PendingBasicAuth(args, *args->GetDeferral());
}

SignInCredentials credentials() { return {"a-user-name-past-the-inline-buffer", "a-password-past-the-inline-buffer"}; }

TEST(BasicAuthAnswer, CancelledUnlessBothCredentialsAreTakenAndAlwaysCompletedOnce) {
  struct Case {
    bool with_credentials;
    wv::Hr password_answer;
    bool cancel;
    const char* user;
  };
  const Case cases[] = {
      {true, wv::S_OK, false, "a-user-name-past-the-inline-buffer"},
      {false, wv::S_OK, true, ""},
      {true, wv::E_FAIL, true, "a-user-name-past-the-inline-buffer"},
  };
  for (const auto& c : cases) {
    auto args = std::make_shared<Args>("https://h.test/", wv::S_OK, c.password_answer);
    auto handle = handle_of(args);
    auto given = credentials();
    auto again = credentials();
    answer_basic_auth(handle, c.with_credentials ? &given : nullptr);
    answer_basic_auth(handle, &again);  // answered already: nothing more
    EXPECT_EQ(args->told.cancel, c.cancel);
    EXPECT_EQ(args->told.completions, 1);
    EXPECT_EQ(args->told.user, c.user);
    EXPECT_EQ(args->told.password, c.cancel ? "" : "a-password-past-the-inline-buffer");
  }

  auto dropped = std::make_shared<Args>("https://h.test/");
  { auto handle = handle_of(dropped); }
  EXPECT_TRUE(dropped->told.cancel);
  EXPECT_EQ(dropped->told.completions, 1);
}

// Checks every block it takes back is zero over its whole size.
class SpyingResource final : public std::pmr::memory_resource {
 public:
  int freed = 0;
  int freed_with_text = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    const auto* begin = static_cast<const unsigned char*>(p);
    ++freed;
    if (std::any_of(begin, begin + bytes, [](unsigned char b) { return b != 0; })) ++freed_with_text;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(BasicAuthAnswer, ResponseBuffersAreZeroedOverTheirCapacityBeforeTheyAreFreed) {
  for (const auto password_answer : {wv::S_OK, wv::E_FAIL}) {
    SpyingResource spy;
    auto args = std::make_shared<Args>("https://h.test/", wv::S_OK, password_answer);
    auto handle = handle_of(args);
    auto given = credentials();
    answer_basic_auth(handle, &given, &spy);
    EXPECT_EQ(spy.freed, 2);
    EXPECT_EQ(spy.freed_with_text, 0);
  }
}

TEST(BasicAuthRequest, RefusedCancellationAndOverlongUriNeverReachThePrompt) {
  std::weak_ptr<BasicAuthPrompts> none;
  auto refused = std::make_shared<Args>("https://h.test/", wv::E_ACCESSDENIED);
  EXPECT_EQ(on_basic_auth_requested(none, *refused), wv::E_ACCESSDENIED);
  EXPECT_EQ(refused->told.deferrals, 0);

  // 8,192 UTF-16 units are taken (a character beyond the basic plane counts two); one more is not.
  const std::string head = "https://h.test/";
  for (const auto& [uri, taken] :
       {std::pair{head + std::string(kBasicAuthUriBound - head.size(), 'a'), true},
        std::pair{head + std::string(kBasicAuthUriBound - head.size() + 1, 'a'), false},
        std::pair{head + std::string(kBasicAuthUriBound - head.size() - 1, 'a') + "\xF0\x9F\x98\x80", false}}) {
    auto args = std::make_shared<Args>(uri);
    EXPECT_EQ(on_basic_auth_requested(none, *args), wv::S_OK);
    EXPECT_TRUE(args->told.cancel);
    EXPECT_EQ(args->told.deferrals, taken ? 1 : 0) << uri.size();
    EXPECT_EQ(args->told.completions, taken ? 1 : 0);  // without a target it is answered empty at once
  }
}

struct Seen {
  Kind kind;
  std::uint32_t id;
  std::optional<AuthPromptDescription> prompt;
  friend bool operator==(const Seen&, const Seen&) = default;
};
Seen announced(std::uint32_t id, std::string origin, bool insecure = false, bool retry = false) {
  return {Kind::HttpAuthRequested, id, AuthPromptDescription{std::move(origin), id, insecure, retry}};
}
Seen withdrawn(std::uint32_t id) { return {Kind::HttpAuthEnded, id, std::nullopt}; }

// The UI thread's timers on the manual loop, an installed host for the expiry task, and one view's prompts whose
// events are collected.
struct PromptRig {
  explicit PromptRig(bool timers = true, bool host = true) {
    if (timers) binding.emplace(windows);
    if (host) {
      EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    }
    accept("https://h.test/");
  }
  void accept(std::string_view first, std::string_view second = {}) {
    prompts->set_committed_site(auth_origin_of_url(first));
    prompts->set_pending_site(auth_origin_of_url(second));
  }
  std::shared_ptr<Args> request(std::string uri) {
    auto args = std::make_shared<Args>(std::move(uri));
    EXPECT_EQ(on_basic_auth_requested(prompts, *args), wv::S_OK);
    return args;
  }
  void answer(std::uint32_t id, std::optional<SignInCredentials> given) {
    answer_auth_prompt(*prompts, given ? &*given : nullptr, id, live);
  }
  AuthPromptSlot& slot() { return *slot_view; }

  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  nomvel::platform::win32::FakeDisplay display{loop};
  nomvel::platform::win32::WindowSystem windows{loop, display};
  std::optional<NativeTimerBinding> binding;
  ViewLiveFlag live = std::make_shared<std::atomic<bool>>(true);
  std::vector<Seen> seen;
  std::shared_ptr<BasicAuthPrompts> prompts = std::make_shared<BasicAuthPrompts>(
      ViewEventSink{[this](EngineEvent event, std::optional<ViewLiveFlag>) {
                      const auto* report = event.as<ViewReport>();
                      const auto* prompt = report->record.get<AuthPromptDescription>();
                      seen.push_back({event.kind(), report->number, prompt ? std::optional(*prompt) : std::nullopt});
                    },
                    kView, live});
  // Tests read the slot between calls, never while the code under test runs.
  AuthPromptSlot* slot_view = &*prompts->slot().try_borrow_mut();
};

TEST(BasicAuthPrompts, DisplayOriginInsecureFlagAndAcceptedOrigins) {
  struct Case {
    const char* uri;
    const char* first;
    const char* second;
    std::optional<Seen> seen;
  };
  const Case cases[] = {
      {"https://h.test/x", "https://h.test:443/", "", announced(1, "h.test")},
      {"https://h.test:8443/", "https://other.test/", "https://h.test:8443/y", announced(1, "h.test:8443")},
      {"http://[2001:db8::1]:8080/", "http://[2001:db8::1]:8080/", "", announced(1, "[2001:db8::1]:8080", true)},
      {"http://h.test/", "https://h.test/", "", std::nullopt},
      {"https://h.test:8443/", "https://h.test/", "", std::nullopt},
      {"not a url", "https://h.test/", "", std::nullopt},
  };
  for (const auto& c : cases) {
    on_ui_thread([&c] {
      PromptRig rig;
      rig.accept(c.first, c.second);
      const auto args = rig.request(c.uri);
      EXPECT_EQ(rig.seen, c.seen ? std::vector<Seen>{*c.seen} : std::vector<Seen>{}) << c.uri;
      EXPECT_TRUE(args->told.cancel);
      EXPECT_EQ(args->told.completions, c.seen ? 0 : 1) << c.uri;
    });
  }
}

TEST(BasicAuthPrompts, ANewRequestWithdrawsTheOpenPromptEvenWhenItIsRefused) {
  on_ui_thread([] {
    PromptRig rig;
    const auto first = rig.request("https://h.test/");
    const auto refused = rig.request("https://elsewhere.test/");
    EXPECT_EQ(rig.seen, (std::vector<Seen>{announced(1, "h.test"), withdrawn(1)}));
    EXPECT_EQ(first->told.completions, 1);
    EXPECT_EQ(refused->told.completions, 1);

    rig.seen.clear();
    const auto second = rig.request("https://h.test/");
    const auto third = rig.request("https://h.test/");
    EXPECT_EQ(rig.seen, (std::vector<Seen>{announced(2, "h.test"), withdrawn(2), announced(3, "h.test")}));
    EXPECT_TRUE(second->told.cancel);
    EXPECT_EQ(second->told.completions, 1);
    EXPECT_EQ(third->told.completions, 0);
    EXPECT_EQ(rig.slot().current_prompt_id, 3u);

    // A stale id answers nothing; the open one is answered with the credentials.
    rig.answer(2, credentials());
    EXPECT_EQ(third->told.completions, 0);
    rig.answer(3, credentials());
    EXPECT_FALSE(third->told.cancel);
    EXPECT_EQ(third->told.user, credentials().user_name);
    EXPECT_FALSE(rig.slot().pending.has_value());
  });
}

TEST(BasicAuthPrompts, AttemptsCountCredentialedAnswersInARowUntilANavigation) {
  on_ui_thread([] {
    PromptRig rig;
    // Stored counts: 3 still prompts, with retry; 4 does not.
    const PromptedAuthOrigin origin{*auth_origin_of_url("https://h.test/"), false};
    for (const auto& [count, prompted] : {std::pair{3u, true}, std::pair{4u, false}}) {
      rig.seen.clear();
      rig.slot().last_prompted = origin;
      rig.slot().attempts = count;
      const auto args = rig.request("https://h.test/");
      if (prompted) {
        ASSERT_EQ(rig.seen.size(), 1u);
        EXPECT_TRUE(rig.seen[0].prompt->retry);
        rig.answer(rig.seen[0].id, std::nullopt);  // a dismissal leaves the count
        EXPECT_EQ(rig.slot().attempts, 3u);
      } else {
        EXPECT_TRUE(rig.seen.empty());
        EXPECT_EQ(args->told.completions, 1);
      }
    }

    // A navigation forgets the origin; then four credentialed answers in a row, and the fifth request is refused.
    EXPECT_FALSE(rig.prompts->clear_auth_prompts().has_value());
    rig.seen.clear();
    std::vector<bool> retries;
    for (int i = 0; i < 4; ++i) {
      rig.request("https://h.test/");
      retries.push_back(rig.seen.back().prompt->retry);
      rig.answer(rig.seen.back().id, credentials());
    }
    EXPECT_EQ(retries, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(rig.slot().attempts, 4u);
    const auto fifth = rig.request("https://h.test/");
    EXPECT_EQ(rig.seen.size(), 4u);
    EXPECT_EQ(fifth->told.completions, 1);

    // A navigation with a prompt open: it is answered empty, and its id handed back for the withdrawal.
    rig.prompts->clear_auth_prompts();
    const auto open = rig.request("https://h.test/");
    EXPECT_FALSE(rig.seen.back().prompt->retry);
    EXPECT_EQ(rig.prompts->clear_auth_prompts(), rig.seen.back().id);
    EXPECT_TRUE(open->told.cancel);
    EXPECT_EQ(open->told.completions, 1);
  });
}

// The caller's credentials are wiped where it holds them, over the inline buffer a short text is kept in too: a copy
// moved out of them would leave its bytes behind there.
TEST(BasicAuthPrompts, CredentialsAreWipedWhereTheCallerHoldsThemShortOrLong) {
  const auto wiped = [](const std::string& text) {
    const std::string_view held(text.data(), text.capacity());
    return std::ranges::all_of(held, [](char c) { return c == '\0'; });
  };
  struct Case {
    const char* name;
    bool open;  // the answer is for the open prompt
    SignInCredentials given;
  };
  const Case cases[] = {
      {"answered, short", true, {"ada", "pw-1"}},
      {"answered, long", true, credentials()},
      {"another prompt's id, short", false, {"ada", "pw-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c, &wiped] {
      PromptRig rig;
      const auto args = rig.request("https://h.test/");
      SignInCredentials given = c.given;
      answer_auth_prompt(*rig.prompts, &given, c.open ? 1 : 2, rig.live);
      EXPECT_EQ(args->told.password, c.open ? c.given.password : "");
      EXPECT_TRUE(wiped(given.user_name));
      EXPECT_TRUE(wiped(given.password));
    });
  }
}

TEST(BasicAuthPrompts, IdsSkipZeroAfterTheLargest) {
  on_ui_thread([] {
    PromptRig rig;
    rig.slot().next_prompt_id = std::numeric_limits<std::uint32_t>::max();
    rig.request("https://h.test/");
    rig.request("https://h.test/");
    EXPECT_EQ(rig.seen, (std::vector<Seen>{announced(4'294'967'295u, "h.test"), withdrawn(4'294'967'295u),
                                           announced(1, "h.test")}));
  });
}

TEST(BasicAuthPrompts, UnansweredPromptExpiresAfterFiveMinutes) {
  on_ui_thread([] {
    PromptRig rig;
    const auto args = rig.request("https://h.test/");
    rig.loop.advance(299'900ms);
    EXPECT_EQ(args->told.completions, 0);
    rig.loop.advance(200ms);
    EXPECT_TRUE(args->told.cancel);
    EXPECT_EQ(args->told.completions, 1);
    EXPECT_FALSE(rig.slot().pending.has_value());
    // Answering the expired prompt later changes nothing.
    rig.answer(1, credentials());
    EXPECT_EQ(args->told.completions, 1);
    EXPECT_TRUE(args->told.cancel);
  });
}

TEST(BasicAuthPrompts, RefusedTimerOrDeadSinkOrBusySlotShowsNoPrompt) {
  on_ui_thread([] {
    PromptRig rig(false);
    const auto args = rig.request("https://h.test/");
    EXPECT_TRUE(rig.seen.empty());
    EXPECT_EQ(args->told.completions, 1);
    EXPECT_FALSE(rig.slot().pending.has_value());
  });
  on_ui_thread([] {
    PromptRig rig;
    {
      auto busy = rig.prompts->slot().try_borrow();
      EXPECT_EQ(rig.request("https://h.test/")->told.completions, 1);
    }
    rig.live->store(false);
    EXPECT_EQ(rig.request("https://h.test/")->told.completions, 1);
    EXPECT_TRUE(rig.seen.empty());
  });
}

TEST(BasicAuthRegistration, RegisteringAgainReplacesTheFirstHandler) {
  on_ui_thread([] {
    wv::fake::FakeWorld world;
    std::shared_ptr<wv::Environment> environment;
    std::shared_ptr<wv::Controller> controller;
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {}, [&](wv::Hr, std::shared_ptr<wv::Environment> e) { environment = e; }),
              wv::S_OK);
    world.run_until_idle();
    ASSERT_EQ(environment->CreateCoreWebView2Controller(
                  wv::HWND{7}, [&](wv::Hr, std::shared_ptr<wv::Controller> c) { controller = c; }),
              wv::S_OK);
    world.run_until_idle();
    auto web_view = *controller->get_CoreWebView2();
    auto* web_view_10 = *web_view->as_WebView_10();

    PromptRig first;
    PromptRig second(true, false);
    BasicAuthObservation record;
    ASSERT_EQ(observe_basic_auth(record, *web_view_10, first.prompts), wv::S_OK);
    const auto first_token = record.token;
    ASSERT_EQ(observe_basic_auth(record, *web_view_10, second.prompts), wv::S_OK);
    EXPECT_NE(record.token, first_token);
    // A refused registration is answered, and the one in place stays.
    const auto kept_token = record.token;
    world.fail_call("add_BasicAuthenticationRequested", 3, wv::E_FAIL, wv::fake::FailAt::call);
    EXPECT_EQ(observe_basic_auth(record, *web_view_10, first.prompts), wv::E_FAIL);
    EXPECT_EQ(record.token, kept_token);

    world.request_basic_authentication(*web_view, "https://h.test/", "Basic realm=\"r\"");
    world.run_until_idle();
    EXPECT_TRUE(first.seen.empty());
    ASSERT_EQ(second.seen, (std::vector<Seen>{announced(1, "h.test")}));
    second.answer(1, credentials());
    world.run_until_idle();
    const auto& trace = world.trace();
    EXPECT_NE(std::find(trace.begin(), trace.end(),
                        "view 1 BasicAuthenticationRequested uri=https://h.test/ outcome=credentials "
                        "user=a-user-name-past-the-inline-buffer"),
              trace.end());
    wv::fake::expect_ledger_clean(world);
  });
}

}  // namespace basic_auth_test
