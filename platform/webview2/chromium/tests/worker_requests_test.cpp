// Workers' requests held by a view: the test speaks for the browser over real pipes. A worker's session outlives the
// view that claimed its request, so the view's closing answers what it still holds, each once, with its default.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/cdp/frames.hpp"

#include "../src/resources.hpp"
#include "speaking_browser.hpp"

namespace worker_requests_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using Json = nlohmann::json;

using speaking_browser::Sent;

struct WorkerRequests : speaking_browser::SpeakingBrowser {};

Json paused_event(const char* id, const char* url) {
  return Json{{"requestId", id}, {"resourceType", "Fetch"}, {"request", {{"url", url}, {"method", "GET"}}}};
}

TEST_F(WorkerRequests, AClosingViewAnswersTheWorkersRequestsItHoldsOnce) {
  auto resources = std::make_shared<Resources>(*connection, "S");
  resources->set_sender(view.get());
  std::vector<std::shared_ptr<Deferral>> held;
  ASSERT_TRUE(resources->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    held.push_back(*args.GetDeferral());
    return S_OK;
  }));
  constexpr auto kShared = WebResourceRequestSourceKinds::SHARED_WORKER;
  ASSERT_EQ(resources->AddWebResourceRequestedFilter("http://a.example/*", WebResourceContext::ALL, kShared), S_OK);
  ASSERT_EQ(resources->AddWebResourceRequestedFilter("http://m.localhost/*", WebResourceContext::ALL, kShared), S_OK);
  ASSERT_TRUE(resources->worker_paused("W", kShared, paused_event("r1", "http://a.example/x")));
  ASSERT_TRUE(resources->worker_paused("W", kShared, paused_event("r2", "http://m.localhost/y")));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(sent_so_far().empty());  // held

  resources->close();
  const std::vector<Sent> answers = sent_so_far();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].session, "W");
  EXPECT_EQ(answers[0].method, "Fetch.continueRequest");
  EXPECT_EQ(answers[0].params.value("requestId", ""), "r1");
  EXPECT_EQ(answers[1].session, "W");
  EXPECT_EQ(answers[1].method, "Fetch.fulfillRequest");  // the made-up host fails closed
  EXPECT_EQ(answers[1].params.value("requestId", ""), "r2");
  EXPECT_EQ(answers[1].params.value("responseCode", 0), 404);

  // Completing or dropping them later answers nothing more, and the drop is no handler's.
  EXPECT_EQ(held[0]->Complete(), S_OK);
  held.clear();
  EXPECT_TRUE(sent_so_far().empty());
  EXPECT_EQ(resources->dropped_deferrals(), 0u);
}

// The answer nobody gave: the layer's own 404 on a made-up host, else the request goes on as the caller said.
TEST(DefaultAnswer, AMadeUpHostGetsTheLayers404AnyOtherGoesOn) {
  const auto [made_up, made_up_params] = default_answer("r1", true, Json{{"requestId", "r1"}});
  EXPECT_EQ(made_up, "Fetch.fulfillRequest");
  EXPECT_EQ(made_up_params.value("responseCode", 0), 404);
  EXPECT_EQ(made_up_params.value("requestId", ""), "r1");
  const auto [other, other_params] = default_answer("r2", false, Json{{"requestId", "r2"}, {"url", "http://b/"}});
  EXPECT_EQ(other, "Fetch.continueRequest");
  EXPECT_EQ(other_params, (Json{{"requestId", "r2"}, {"url", "http://b/"}}));
}

}  // namespace worker_requests_test
