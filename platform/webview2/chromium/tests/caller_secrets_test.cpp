// Secrets on the caller session's way, over real pipes with the test speaking for the browser: a password the
// engine fills goes out through the secret form of the call, and a password a form sent comes in as a binding's
// call. The allocator spy watches every block freed on the way, on the connection's threads too, up to the end of
// the connection.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "nomvel/platform/cdp/frames.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"
#include "nomvel/platform/secret.hpp"

#include "../src/devtools.hpp"
#include "speaking_browser.hpp"

namespace caller_secrets_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
namespace spy = freed_secret_spy;

struct CallerSecrets : speaking_browser::SpeakingBrowser {
  void SetUp() override {
    SpeakingBrowser::SetUp();
    caller = std::make_unique<CallerSession>(*loop, *connection, "T");
    caller->attached("C");
    caller->set_view(view.get());
  }
  void TearDown() override {
    caller.reset();
    SpeakingBrowser::TearDown();
  }
  std::unique_ptr<CallerSession> caller;
};

TEST_F(CallerSecrets, AFilledPasswordGoesOutWithNoCopyFreedUnwiped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the allocator spy needs the address sanitizer's hooks";
#else
  ASSERT_TRUE(spy::install());
  std::string params = R"x({"expression":"fill(')x" + std::string(spy::kUser) + "','" + std::string(spy::kPassword) +
                       R"x(')","contextId":3,"returnByValue":true})x";
  // No document of the text is made for the call: a text that is not one object is refused.
  for (const char* refused : {"", "[]", "{\"a\":1} {}", "{\"a\":"}) {
    EXPECT_EQ(caller->CallDevToolsProtocolMethodWithSecret("Runtime.evaluate", refused, [](Hr, std::string) {}),
              E_INVALIDARG)
        << refused;
  }
  std::optional<Hr> answered;
  static char raw[64 * 1024];
  std::string_view sent;
  const int leaked = spy::leaked_while([&] {
    EXPECT_EQ(caller->CallDevToolsProtocolMethodWithSecret("Runtime.evaluate", params,
                                                           [&](Hr hr, std::string) { answered = hr; }),
              S_OK);
    // A command sent after it: once that was written, the writer has let go of the call's message.
    connection->send("", "Browser.getVersion", "", [](cdp::Reply) {});
    sent = std::string_view(raw, read_frames(raw, sizeof raw, 2));
    const auto id = cdp::answer_id_of(sent.substr(0, sent.find('\0')));
    says(nlohmann::json{{"id", id.value_or(0)}, {"sessionId", "C"}, {"result", {{"result", {{"value", "filled"}}}}}});
    EXPECT_TRUE(wait([&] { return answered.has_value(); }));
  });
  wipe_text(params);
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(spy::frees.load(), 0);
  EXPECT_EQ(answered, S_OK);
  const cdp::Envelope command = cdp::read_envelope(sent.substr(0, sent.find('\0'))).value_or(cdp::Envelope{});
  EXPECT_EQ(command.method, "Runtime.evaluate");
  EXPECT_EQ(command.session_id, "C");
  EXPECT_NE(command.params.find(spy::kPassword), std::string_view::npos);
  wipe_bytes(raw, sizeof raw);
#endif
}

TEST_F(CallerSecrets, ACapturedPasswordComesInWithNoCopyFreedUnwiped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the allocator spy needs the address sanitizer's hooks";
#else
  ASSERT_TRUE(spy::install());
  std::optional<std::size_t> payload_size;
  auto receiver = caller->GetDevToolsProtocolEventReceiver("Runtime.bindingCalled");
  ASSERT_TRUE(receiver);
  ASSERT_TRUE((*receiver)->add_DevToolsProtocolEventReceived([&](WebView&, DevToolsProtocolEventReceivedEventArgs& args) {
    auto params = args.get_ParameterObjectAsJson();
    if (params) payload_size = SecretText(std::move(*params)).view().size();
    return S_OK;
  }));
  struct Case {
    const char* name;
    const char* session;  // "C" is read by the receiver
  };
  const Case cases[] = {{"read by the receiver", "C"}, {"for a session nobody reads", "X"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    payload_size.reset();
    // Longer than the reader's buffer, so the message is put together from several reads.
    std::string frame = std::string(R"({"method":"Runtime.bindingCalled","sessionId":")") + c.session +
                        R"(","params":{"name":"sent","executionContextId":4,"payload":"{\"username\":\")" +
                        std::string(spy::kUser) + R"(\",\"password\":\")" + std::string(spy::kPassword) +
                        R"(\",\"padding\":\")" + std::string(100 * 1024, 'p') + R"(\"}"}})";
    frame += '\0';
    const std::size_t dropped = connection->dropped_events();
    const int leaked = spy::leaked_while([&] {
      ASSERT_TRUE(browser_writes.write_all(frame));
      EXPECT_TRUE(wait([&] { return payload_size.has_value() || connection->dropped_events() > dropped; }));
    });
    wipe_text(frame);
    EXPECT_EQ(leaked, 0);
    EXPECT_EQ(payload_size.has_value(), std::string_view(c.session) == "C");
  }
  // The reader's own buffers go with the connection.
  caller.reset();
  EXPECT_EQ(spy::leaked_while([&] { connection.reset(); }), 0);
#endif
}

}  // namespace caller_secrets_test
