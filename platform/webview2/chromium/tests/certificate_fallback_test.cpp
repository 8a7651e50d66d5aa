// A view's certificate errors on a browser that refuses the certificate override: the test speaks for the browser
// over real pipes, refuses the command, and commits its own warning page (and announces it, as older browsers do); the
// layer replaces that page with its own (no way through), once, and raises the event once. A browser that takes the override leaves its warning pages alone (it never
// shows one). With the override, each cancelled error keeps its own status for its navigation's end.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/cdp/frames.hpp"

#include "../src/certificates.hpp"
#include "speaking_browser.hpp"

namespace certificate_fallback_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using Json = nlohmann::json;

struct OverrideAnswers : speaking_browser::SpeakingBrowser {
  // A view's certificate decisions on session "S" answering with `action`, started with the override answered with
  // `refusal` (none: taken); `events` counts the session's events it was given.
  std::shared_ptr<Certificates> start(ServerCertificateErrorAction action, const char* refusal) {
    auto certificates = std::make_shared<Certificates>(*connection, "S", "T");
    certificates->set_sender(view.get());
    (void)certificates->detected.add([this, action](WebView&, ServerCertificateErrorDetectedEventArgs& args) {
      detected.emplace_back(*args.get_RequestUri(), *args.get_ErrorStatus());
      return args.put_Action(action);
    });
    events = 0;
    connection->subscribe("S", [this, raw = certificates.get()](std::string_view method, std::string_view params) {
      raw->on_event(method, params);
      ++events;
    });
    certificates->start();
    EXPECT_EQ(next_command().first, "Security.enable");
    EXPECT_EQ(next_command(refusal).first, "Security.setOverrideCertificateErrors");
    return certificates;
  }
  std::vector<std::pair<std::string, WebErrorStatus>> detected;
  int events = 0;
};

TEST_F(OverrideAnswers, ARefusedOverrideReplacesTheBrowsersWarningPage) {
  struct Case {
    const char* name;
    const char* refusal;  // the override's answer; none: taken
    const char* error;
    const char* url;
    WebErrorStatus status;
  };
  constexpr Case kCases[] = {
      {"expired, refused", "'Security.setOverrideCertificateErrors' wasn't found", "net::ERR_CERT_DATE_INVALID",
       "https://a.test/<b>", WebErrorStatus::CERTIFICATE_EXPIRED},
      {"untrusted, refused", "deprecated", "net::ERR_CERT_AUTHORITY_INVALID", "https://b.test/",
       WebErrorStatus::CERTIFICATE_IS_INVALID},
      {"taken", nullptr, "net::ERR_CERT_AUTHORITY_INVALID", "https://b.test/", WebErrorStatus::CERTIFICATE_IS_INVALID},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    detected.clear();
    // Nothing can allow an error here.
    auto certificates = start(ServerCertificateErrorAction::ALWAYS_ALLOW, c.refusal);
    ASSERT_TRUE(wait([&] { return certificates->overriding() == (c.refusal == nullptr); }));

    event("Network.loadingFailed", {{"requestId", "L1"}, {"type", "Document"}, {"errorText", c.error}});
    event("Page.frameNavigated", {{"frame", {{"id", "T"}, {"loaderId", "L1"}, {"url", "chrome-error://chromewebdata/"},
                                             {"unreachableUrl", c.url}}}});
    event("Page.interstitialShown", Json::object());
    ASSERT_TRUE(wait([&] { return events == 3; }));
    // A command sent after the events: whatever the layer sent for them comes before it.
    connection->send("", "Browser.getVersion", "", [](cdp::Reply) {});
    auto [method, params] = next_command();
    if (c.refusal == nullptr) {
      EXPECT_EQ(method, "Browser.getVersion");
      EXPECT_TRUE(detected.empty());
    } else {
      ASSERT_EQ(method, "Page.setDocumentContent");
      EXPECT_EQ(params.value("frameId", ""), "T");
      EXPECT_EQ(params.value("html", ""), certificate_error_page(c.url));
      EXPECT_EQ(next_command().first, "Browser.getVersion");
      EXPECT_EQ(detected, (std::vector<std::pair<std::string, WebErrorStatus>>{{c.url, c.status}}));
    }
    connection->unsubscribe("S");
  }
  // The address is text on the page, never markup.
  const std::string page = certificate_error_page("https://a.test/<b>");
  EXPECT_NE(page.find("https://a.test/&lt;b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), page.find("<b>https"));
  EXPECT_EQ(page.find("proceed"), std::string::npos);
}

// With the override taken, each cancelled error is kept by its address for the navigation's end: an icon of the page
// that fails after the document does not take the document's status, and each is taken once.
TEST_F(OverrideAnswers, EachCancelledErrorKeepsItsOwnStatus) {
  auto certificates = start(ServerCertificateErrorAction::CANCEL, nullptr);
  event("Security.certificateError",
        {{"eventId", 1}, {"requestURL", "https://a.test/"}, {"errorType", "net::ERR_CERT_DATE_INVALID"}});
  event("Security.certificateError",
        {{"eventId", 2}, {"requestURL", "https://a.test/favicon.ico"}, {"errorType", "net::ERR_CERT_AUTHORITY_INVALID"}});
  ASSERT_TRUE(wait([&] { return events == 2; }));
  for (const int id : {1, 2}) {
    auto [method, params] = next_command();
    EXPECT_EQ(method, "Security.handleCertificateError");
    EXPECT_EQ(params, (Json{{"eventId", id}, {"action", "cancel"}}));
  }
  EXPECT_EQ(certificates->take_cancelled("https://a.test/"), WebErrorStatus::CERTIFICATE_EXPIRED);
  EXPECT_EQ(certificates->take_cancelled("https://a.test/"), std::nullopt);
  EXPECT_EQ(certificates->take_cancelled("https://a.test/favicon.ico"), WebErrorStatus::CERTIFICATE_IS_INVALID);
  connection->unsubscribe("S");
}

}  // namespace certificate_fallback_test
