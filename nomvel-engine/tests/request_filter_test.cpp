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
#include "nomvel/platform/webview2/webview2.hpp"

namespace request_filter_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace blocker = nomvel::core::blocker;

// A rule engine that blocks everything it is asked about and keeps what it was asked.
class AskedEngine final : public RequestRuleEngine {
 public:
  bool blocks(const BlockerRequest& request) const override {
    asked.push_back(
        {std::string(request.url), std::string(request.source_url), std::string(request.method), request.type});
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
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override { return std::unexpected(wv::E_NOTIMPL); }
  std::optional<wv::WebResourceResponse> response;

 private:
  wv::WebResourceRequest request_;
  wv::WebResourceContext context_;
};

const wv::WebResourceResponse kBlocked{403, "Blocked", "Cache-Control: no-store\r\nContent-Length: 0", std::nullopt};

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
  const std::string base = "https://a.test/";
  for (const Case& c :
       {Case{base + "i.png", "GET", C::IMAGE, blocker::kRequestImage},
        Case{base + std::string(32'768 - base.size(), 'x'), std::string(32, 'P'), C::FETCH, blocker::kRequestFetch},
        Case{base + "p", "POST", C::PING, blocker::kRequestPing}}) {
    SCOPED_TRACE(c.method);
    Filter filter;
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
      decide_view_request(filter.state, inner);
    };
    RequestArgs outer("https://a.test/outer.png", "GET", wv::WebResourceContext::IMAGE);
    decide_view_request(filter.state, outer);
    EXPECT_FALSE(inner.response);
    EXPECT_EQ(outer.response, kBlocked);
    EXPECT_EQ(filter.engine->asked.size(), 1u);
    // The next request on the thread is decided again.
    RequestArgs after("https://a.test/after.png", "GET", wv::WebResourceContext::IMAGE);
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
  EXPECT_FALSE(filterable_request_url(wide + "x"));
  EXPECT_FALSE(filterable_request_url(""));
}

}  // namespace request_filter_test
