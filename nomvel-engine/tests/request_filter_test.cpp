// The content blocker's request handler on a view: what it leaves alone, what it asks the rule engines, and what a
// blocked request gets.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/blocker/filter_lists.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/view_content_policy.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace request_filter_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace blocker = nomvel::core::blocker;

// A rule engine that blocks everything it is asked about and keeps what it was asked.
class AskedEngine final : public RequestRuleEngine {
 public:
  // The text is copied into owned strings, so a record can still be read after the decision has
  // returned and the request it came from is gone.
  bool blocks(const BlockerRequest& request) const override {
    asked.push_back(
        {std::string(request.url), std::string(request.source_url), std::string(request.method), request.type});
    // Runs after the record is made and before the answer is given, so a test can act in the
    // middle of a decision.
    if (during) during();
    return true;
  }
  struct Asked {
    std::string url, source, method;
    std::uint8_t type;
  };
  mutable std::vector<Asked> asked;
  std::function<void()> during;
};

// One request as the browser raises it; the response put on it is kept.
class RequestArgs final : public wv::WebResourceRequestedEventArgs {
 public:
  RequestArgs(std::string uri, std::string method, wv::WebResourceContext context)
      : request_{std::move(uri), std::move(method), std::nullopt, {}}, context_(context) {}
  wv::Result<wv::WebResourceRequest> get_Request() override { return request_; }
  wv::Result<wv::WebResourceContext> get_ResourceContext() override { return context_; }
  wv::Result<std::optional<wv::WebResourceResponse>> get_Response() override { return response; }
  wv::Hr put_Response(wv::WebResourceResponse put) override {
    response = std::move(put);
    return wv::S_OK;
  }
  // Deferring fails, and the tests read `response` as soon as decide_view_request returns, so a
  // decision has to be complete within that call.
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override { return std::unexpected(wv::E_NOTIMPL); }
  std::optional<wv::WebResourceResponse> response;

 private:
  wv::WebResourceRequest request_;
  wv::WebResourceContext context_;
};

// Compared as a whole value, so status, reason and headers must come through unchanged. no-store
// keeps a refusal out of HTTP caches.
const wv::WebResourceResponse kBlocked{403, "Blocked", "Cache-Control: no-store\r\nContent-Length: 0", std::nullopt};

// A view state whose first rule set refuses everything. The engine is shared with the policy, so a
// test can read afterwards what it was asked.
struct Filter {
  std::shared_ptr<AskedEngine> engine = std::make_shared<AskedEngine>();
  ViewRequestState state;
  explicit Filter(std::string page = "https://page.test/") {
    auto requests = std::make_shared<RequestPolicy>();
    requests->first = engine;
    state.policy =
        new_view_content_policy(std::make_shared<blocker::PersonalSitePolicy>(), std::move(requests), std::move(page));
    state.blocked_response = kBlocked;
  }
};

// The engine would block whatever it is asked, so a request can only go on here because the
// handler stopped first. Each case spoils one property of a request that would otherwise be
// blocked.
TEST(RequestFilter, WhatTheHandlerCannotJudgeGoesOnWithoutAskingTheEngines) {
  using C = wv::WebResourceContext;
  struct Case {
    const char* name;
    std::string url;
    std::string method = "GET";
    C context = C::IMAGE;
    std::string page = "https://page.test/";
    bool paused = false;
  };
  const std::string base = "https://a.test/";
  // `base` is 15 bytes, so the first URL is 15 + 32,754 = 32,769 bytes, one more than the longest
  // URL that the next test sees judged. The method of 33 characters is one over in the same way.
  const Case cases[] = {
      {"a URL of 32,769 bytes", base + std::string(32'769 - base.size(), 'x')},
      {"an empty URL", ""},
      {"a method with a trailing space", base, "GET "},
      {"a method of 33 characters", base, std::string(33, 'A')},
      {"a method with a separator", base, "GE/T"},
      {"an empty method", base, ""},
      {"a present but empty source page", base, "GET", C::IMAGE, ""},
      {"a document request", base, "GET", C::DOCUMENT},
      {"a text track", base, "GET", C::TEXT_TRACK},
      {"a web socket", base, "GET", C::WEBSOCKET},
      {"blocking paused on the view", base, "GET", C::IMAGE, "https://page.test/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Filter filter(c.page);
    filter.state.policy->paused->store(c.paused);
    RequestArgs args(c.url, c.method, c.context);
    decide_view_request(filter.state, args);
    EXPECT_FALSE(args.response);
    EXPECT_TRUE(filter.engine->asked.empty());
    EXPECT_EQ(filter.state.blocked, 0u);
  }
}

TEST(RequestFilter, ABlockedRequestGetsTheInstallationsOneResponseAndIsCounted) {
  using C = wv::WebResourceContext;
  struct Case {
    std::string url;
    std::string method;
    C context;
    std::uint8_t type;
  };
  // The second case sits on both upper bounds at once: 15 + 32,753 = 32,768 URL bytes and a method
  // of 32 characters, so both limits are inclusive.
  const std::string base = "https://a.test/";
  for (const Case& c :
       {Case{base + "i.png", "GET", C::IMAGE, blocker::kRequestImage},
        Case{base + std::string(32'768 - base.size(), 'x'), std::string(32, 'P'), C::FETCH, blocker::kRequestFetch},
        Case{base + "p", "POST", C::PING, blocker::kRequestPing}}) {
    SCOPED_TRACE(c.method);
    Filter filter;
    // The per-profile count is optional: other tests here leave `counts` as constructed and their
    // requests are still blocked.
    filter.state.counts = std::make_shared<ProfileBlockedCounts>();
    RequestArgs args(c.url, c.method, c.context);
    decide_view_request(filter.state, args);
    EXPECT_EQ(args.response, kBlocked);
    ASSERT_EQ(filter.engine->asked.size(), 1u);
    EXPECT_EQ(filter.engine->asked[0].url, c.url);
    EXPECT_EQ(filter.engine->asked[0].source, "https://page.test/");
    EXPECT_EQ(filter.engine->asked[0].method, c.method);
    EXPECT_EQ(filter.engine->asked[0].type, c.type);
    EXPECT_EQ(filter.state.blocked, 1u);
    EXPECT_EQ(filter.state.counts->held, 1u);
  }
}

TEST(RequestFilter, APauseOrARequestArrivingWhileAnotherIsDecidedLetsItThrough) {
  // The pause begins while the engines are asked: the answer comes too late to block.
  {
    Filter filter;
    // The engine still answers true, so the request goes on only if the pause is read again after
    // the answer. `asked` grows to 1 while the blocked count stays at 0.
    filter.engine->during = [&] { filter.state.policy->paused->store(true); };
    RequestArgs args("https://a.test/i.png", "GET", wv::WebResourceContext::IMAGE);
    decide_view_request(filter.state, args);
    EXPECT_FALSE(args.response);
    EXPECT_EQ(filter.engine->asked.size(), 1u);
    EXPECT_EQ(filter.state.blocked, 0u);
  }
  // A request raised from inside the decision of another goes on unasked; the outer one is still blocked.
  {
    Filter filter;
    RequestArgs inner("https://a.test/inner.png", "GET", wv::WebResourceContext::IMAGE);
    filter.engine->during = [&] {
      filter.engine->during = nullptr;
      // Enters decide_view_request a second time on the same thread. Were the inner request judged
      // too, `asked` would hold two records below instead of one.
      decide_view_request(filter.state, inner);
    };
    RequestArgs outer("https://a.test/outer.png", "GET", wv::WebResourceContext::IMAGE);
    decide_view_request(filter.state, outer);
    EXPECT_FALSE(inner.response);
    EXPECT_EQ(outer.response, kBlocked);
    EXPECT_EQ(filter.engine->asked.size(), 1u);
    // The next request on the thread is decided again.
    RequestArgs after("https://a.test/after.png", "GET", wv::WebResourceContext::IMAGE);
    // Whatever marks a decision as running has to be cleared when the outer one ends; if it stayed
    // set, this request would pass unasked as the inner one did.
    decide_view_request(filter.state, after);
    EXPECT_EQ(after.response, kBlocked);
  }
}

TEST(RequestFilter, TheMethodAndUrlBoundsAreTheBrowsersOwn) {
  EXPECT_TRUE(filterable_request_method("GET"));
  EXPECT_TRUE(filterable_request_method("M-SEARCH"));
  EXPECT_TRUE(filterable_request_method(std::string(32, 'a')));
  EXPECT_FALSE(filterable_request_method(std::string(33, 'a')));
  EXPECT_FALSE(filterable_request_method("G\xC3\xA9T"));
  EXPECT_FALSE(filterable_request_method("GET\r\n"));
  // Four-byte characters count two UTF-16 units, so 8,192 of them are at the bound in both measures.
  std::string wide;
  for (int i = 0; i < 8'192; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(filterable_request_url(wide));
  // 8,192 characters are 32,768 bytes in UTF-8 and 16,384 units in UTF-16. One more letter makes
  // 32,769 and 16,385, so the URL is over by either count.
  EXPECT_FALSE(filterable_request_url(wide + "x"));
  EXPECT_FALSE(filterable_request_url(""));
}

// A frame navigation as the browser raises it.
class FrameArgs final : public wv::NavigationStartingEventArgs {
 public:
  explicit FrameArgs(wv::Result<std::string> uri) : uri_(std::move(uri)) {}
  wv::Result<std::string> get_Uri() override { return uri_; }
  wv::Result<bool> get_IsUserInitiated() override { return false; }
  wv::Result<bool> get_IsRedirected() override { return false; }
  wv::Result<std::uint64_t> get_NavigationId() override { return 1; }
  wv::Result<bool> get_Cancel() override { return cancelled; }
  // A failed cancel leaves `cancelled` untouched, so the navigation stays uncancelled and the
  // caller gets E_FAIL.
  wv::Hr put_Cancel(bool cancel) override {
    if (cancel_fails) return wv::E_FAIL;
    cancelled = cancel;
    return wv::S_OK;
  }
  bool cancelled = false;
  bool cancel_fails = false;

 private:
  wv::Result<std::string> uri_;
};

// The engine blocks every frame of "refused.test".
class RefusedHostEngine final : public RequestRuleEngine {
 public:
  // The prefix includes the slash after the host, so a longer host name that begins alike does not
  // match. Type is ignored: images from the host are refused too.
  bool blocks(const BlockerRequest& request) const override { return request.url.starts_with("https://refused.test/"); }
};

struct FrameRig {
  // Declared before `state`, so it is built before the hold that is given it and destroyed after
  // the state. Time moves only through advance().
  nomvel::platform::ManualClock clock;
  ViewRequestState state;
  FrameRig() {
    auto requests = std::make_shared<RequestPolicy>();
    requests->first = std::make_shared<RefusedHostEngine>();
    state.policy = new_view_content_policy(std::make_shared<blocker::PersonalSitePolicy>(), std::move(requests),
                                           "https://page.test/");
    state.blocked_response = kBlocked;
    state.refused_frames = std::make_shared<RefusedFrameHold>(clock);
  }
  // Navigates a frame: whether it was cancelled.
  bool frame(wv::Result<std::string> uri) {
    FrameArgs args(std::move(uri));
    EXPECT_EQ(decide_frame_navigation(state, args), wv::S_OK);
    return args.cancelled;
  }
  // Asks for a document (or another resource): whether it was answered with the blocked response.
  bool request(std::string uri, wv::WebResourceContext context = wv::WebResourceContext::DOCUMENT) {
    RequestArgs args(std::move(uri), "GET", context);
    // Document requests are not put to the rule engines, so with the default context an answer can
    // only come from the hold of refused frames.
    decide_view_request(state, args);
    if (args.response) EXPECT_EQ(*args.response, kBlocked);
    return args.response.has_value();
  }
};

TEST(RefusedFrameHold, ARefusedFramesDocumentIsAnsweredOnceWithinFiveSeconds) {
  FrameRig rig;
  EXPECT_FALSE(rig.frame("https://allowed.test/f"));
  EXPECT_TRUE(rig.state.refused_frames->empty());
  // The fragment has to be dropped for the entry to match, since the document request below comes
  // without `#part`.
  ASSERT_TRUE(rig.frame("https://refused.test/f#part"));
  // A sub-resource request never takes the entry; the document request, without the fragment, does, once.
  static_cast<void>(rig.request("https://refused.test/f", wv::WebResourceContext::IMAGE));  // blocked by the rules
  EXPECT_EQ(rig.state.refused_frames->size(), 1u);
  EXPECT_TRUE(rig.request("https://refused.test/f"));
  EXPECT_FALSE(rig.request("https://refused.test/f"));

  // Five seconds after the refusal the document passes.
  ASSERT_TRUE(rig.frame("https://refused.test/late"));
  // Moves exactly to the end of the window: at that instant the entry no longer counts, and after
  // the request it is gone from the hold as well.
  rig.clock.advance(kRefusedFrameHoldWindow);
  EXPECT_FALSE(rig.request("https://refused.test/late"));
  EXPECT_TRUE(rig.state.refused_frames->empty());
}

TEST(RefusedFrameHold, TheHoldKeepsSixtyFourAndATopLevelNavigationForgetsItsUrl) {
  FrameRig rig;
  // The same URL takes a slot each time it is refused, so the limit counts refusals and not
  // distinct URLs.
  for (std::size_t i = 0; i < kRefusedFrameHoldLimit; ++i) ASSERT_TRUE(rig.frame("https://refused.test/same"));
  // The 65th refusal within the window is cancelled but not held.
  EXPECT_TRUE(rig.frame("https://refused.test/sixty-fifth"));
  EXPECT_EQ(rig.state.refused_frames->size(), kRefusedFrameHoldLimit);
  EXPECT_FALSE(rig.request("https://refused.test/sixty-fifth"));
  // The view going to a held URL itself forgets every entry of it: its own document is never refused.
  rig.state.refused_frames->forget("https://refused.test/same#top");
  // One call removed all 64 entries, although its argument carried a fragment that the refused
  // URLs did not have.
  EXPECT_TRUE(rig.state.refused_frames->empty());
  EXPECT_FALSE(rig.request("https://refused.test/same"));
}

TEST(RefusedFrameHold, AnUnreadableFrameUrlIsCancelledAndNotHeldAndAFailedCancelIsAnswered) {
  FrameRig rig;
  // The URL is 21 characters over the limit and its host is allowed, so length alone causes the
  // cancel: an address that cannot be read is refused, not let through.
  EXPECT_TRUE(rig.frame("https://allowed.test/" + std::string(kMaxFrameUrlText, 'x')));
  EXPECT_TRUE(rig.frame(std::unexpected(wv::E_FAIL)));
  EXPECT_TRUE(rig.state.refused_frames->empty());
  EXPECT_EQ(rig.state.blocked, 0u);
  FrameArgs refused(std::string("https://refused.test/f"));
  refused.cancel_fails = true;
  // The error of the failed cancel goes back to the caller, and no entry is kept for a frame that
  // was not stopped.
  EXPECT_EQ(decide_frame_navigation(rig.state, refused), wv::E_FAIL);
  EXPECT_TRUE(rig.state.refused_frames->empty());
  // The cut is at the first `#`; a second one belongs to the fragment.
  EXPECT_EQ(strip_url_fragment("https://a.test/p#x#y"), "https://a.test/p");
  EXPECT_EQ(strip_url_fragment("https://a.test/p"), "https://a.test/p");
}

}  // namespace request_filter_test
