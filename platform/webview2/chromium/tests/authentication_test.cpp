// A view's sign-in answers on their way to the browser: the test speaks for the browser over real pipes, and the
// allocator spy watches every block freed from the handler's put to the written Fetch.continueWithAuth command.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/platform/cdp/frames.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"

#include "../src/authentication.hpp"
#include "speaking_browser.hpp"

namespace authentication_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using Json = nlohmann::json;

using SignInAnswers = speaking_browser::SpeakingBrowser;

// However the handler's answer goes (at once, late, dropped, or after the view closed), no block freed on the way
// still holds the user name or the password, and the browser is told what the handler decided.
TEST_F(SignInAnswers, NoBlockFreedOnTheWayHoldsTheCredentials) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the allocator spy needs the address sanitizer's hooks";
#else
  namespace spy = freed_secret_spy;
  ASSERT_TRUE(spy::install());
  // The spy sees a secret left in a released block.
  EXPECT_GE(spy::leaked_while([] { std::string copy(std::string(spy::kPassword) + std::string(40, '!')); }), 1);

  enum class Answer { AtOnce, Late, DeferralDropped, ViewClosedFirst };
  struct Case {
    const char* name;
    Answer answer;
    const char* response;  // Fetch.continueWithAuth's answer; none: nothing is sent
  };
  constexpr Case kCases[] = {
      {"answered at once", Answer::AtOnce, "ProvideCredentials"},
      {"answered late", Answer::Late, "ProvideCredentials"},
      {"deferral dropped", Answer::DeferralDropped, "CancelAuth"},
      {"view closed before the answer", Answer::ViewClosedFirst, nullptr},
  };
  const std::string challenge =
      Json{{"requestId", "R7"},
           {"request", {{"url", "https://a.test/private"}}},
           {"authChallenge", {{"source", "Server"}, {"scheme", "basic"}, {"realm", "nomvel"}}}}
          .dump();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto authentication = std::make_shared<Authentication>(*connection, "S");
    authentication->set_sender(view.get());
    std::shared_ptr<Deferral> deferral;
    (void)authentication->requested.add([&](WebView&, BasicAuthenticationRequestedEventArgs& args) {
      auto response = *args.get_Response();
      EXPECT_EQ(response->put_UserName(spy::kUser), S_OK);
      EXPECT_EQ(response->put_Password(spy::kPassword), S_OK);
      if (c.answer != Answer::AtOnce) deferral = *args.GetDeferral();
      return S_OK;
    });
    char raw[16 * 1024];
    std::size_t got = 0;
    const int leaked = spy::leaked_while([&] {
      authentication->on_event("Fetch.authRequired", challenge);
      if (c.answer == Answer::ViewClosedFirst) authentication->close();
      if (c.answer == Answer::Late || c.answer == Answer::ViewClosedFirst) (void)deferral->Complete();
      deferral.reset();
      // A command sent after the answer: once it was written, the writer has let go of the answer's message.
      connection->send("", "Browser.getVersion", "", [](cdp::Reply) {});
      got = read_frames(raw, sizeof raw, c.response != nullptr ? 2 : 1);
    });
    EXPECT_EQ(leaked, 0);

    std::vector<std::string> frames;
    splitter.feed(std::string_view(raw, got), frames);
    ASSERT_EQ(frames.size(), c.response != nullptr ? 2u : 1u);
    EXPECT_EQ(cdp::read_envelope(frames.back()).value_or(cdp::Envelope{}).method, "Browser.getVersion");
    if (c.response == nullptr) continue;
    const cdp::Envelope answer = cdp::read_envelope(frames.front()).value_or(cdp::Envelope{});
    EXPECT_EQ(answer.method, "Fetch.continueWithAuth");
    EXPECT_EQ(answer.session_id, "S");
    const Json params = Json::parse(answer.params, nullptr, false);
    EXPECT_EQ(params.value("requestId", ""), "R7");
    const Json given = params.value("authChallengeResponse", Json::object());
    EXPECT_EQ(given.value("response", ""), c.response);
    const bool provided = std::string_view(c.response) == "ProvideCredentials";
    EXPECT_EQ(given.value("username", ""), provided ? spy::kUser : "");
    EXPECT_EQ(given.value("password", ""), provided ? spy::kPassword : "");
  }
#endif
}

}  // namespace authentication_test
