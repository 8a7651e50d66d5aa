// The engine's password fill on Debian's browser: the DevTools exchange and the fill function against real pages
// served over HTTPS on the loopback (a self-signed certificate the view is told to allow).

#include <fstream>
#include <nlohmann/json.hpp>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/password_fill.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"
#include "nomvel/platform/secret.hpp"
#include "real_view.hpp"
#include "self_signed_server.hpp"

namespace password_fill_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
using Json = nlohmann::json;

// The pages of the cases: each field reports its events with both values as they are when the event comes.
constexpr std::string_view kRecorder = R"(<script>
window.seen = [];
const valueOf = (name) => { const el = document.querySelector("[name=" + name + "]"); return el ? el.value : "-"; };
for (const el of document.querySelectorAll("input")) {
  for (const type of ["input", "change"]) {
    el.addEventListener(type, (e) => seen.push(type + ":" + e.target.name + ":" + valueOf("user") + "|" + valueOf("pass")));
  }
}
</script>)";

struct Page {
  const char* file;
  std::string body;
};

using nomvel::platform::x11_tests::SelfSignedServer;

TEST_F(RealView, PasswordFillOnRealSignInPages) {
  const fs::path pages = root / "pages";
  fs::create_directories(pages);
  SelfSignedServer server(pages, true);
  ASSERT_TRUE(server.running());
  const std::string form_open = "<form action=\"/done.html\" method=\"post\">";
  const Page files[] = {
      {"signin.html", "<!doctype html><title>in</title>" + form_open +
                          "<input name=user type=text><input name=pass type=password><button>Go</button></form>" +
                          std::string(kRecorder)},
      {"two.html", "<!doctype html><title>two</title>" + form_open +
                       "<input name=user type=text><input name=pass type=password><input name=again type=password>"
                       "</form>"},
      {"only.html", "<!doctype html><title>only</title>" + form_open + "<input name=pass type=password></form>" +
                        std::string(kRecorder)},
      {"framed.html", "<!doctype html><title>framed</title><iframe src=\"" + server.origin() + "/signin.html\"></iframe>"},
      {"done.html", "<!doctype html><title>done</title>"},
      // The autocomplete attribute is read lower-cased, token by token.
      {"new.html", "<!doctype html><title>new</title>" + form_open +
                       "<input name=user type=text><input name=pass type=password autocomplete=\"section-a NEW-password\">"
                       "</form>"},
      {"elsewhere.html", "<!doctype html><title>elsewhere</title><form action=\"" + server.origin("localhost") +
                             "/done.html\" method=\"post\"><input name=user type=text><input name=pass type=password>"
                             "</form>"},
      {"covered.html", "<!doctype html><title>covered</title>" + form_open +
                           "<input name=user type=text><input name=pass type=password></form>"
                           "<div style=\"position:fixed;left:0;top:0;width:100%;height:100%;background:#fff\"></div>"},
      {"inert.html", "<!doctype html><title>inert</title>" + form_open +
                         "<input name=user type=text><div inert><input name=pass type=password></div></form>"},
  };
  for (const Page& page : files) std::ofstream(pages / page.file) << page.body;

  auto controller = open_trusting_view(server.origin() + "/done.html", "done");
  ASSERT_TRUE(controller);
  std::shared_ptr<WebView> view = *controller->get_CoreWebView2();
  nomvel::engine::NativeTimerBinding timers(*system);

  struct Case {
    const char* name;
    std::string url;
    const char* user;
    std::uint8_t outcome;
    // The recorded events afterwards ("" when not read).
    std::string seen;
  };
  const Case cases[] = {
      {"sign-in form", server.origin() + "/signin.html", "ada", nomvel::engine::kFillFilled,
       R"(["input:user:ada|pw-1","change:user:ada|pw-1","input:pass:ada|pw-1","change:pass:ada|pw-1"])"},
      {"two password fields", server.origin() + "/two.html", "ada", nomvel::engine::kFillNoField, ""},
      {"no user field, empty user name", server.origin() + "/only.html", "", nomvel::engine::kFillFilled,
       R"(["input:pass:-|pw-1","change:pass:-|pw-1"])"},
      {"no user field, a user name", server.origin() + "/only.html", "ada", nomvel::engine::kFillNoField, "[]"},
      {"the page in a frame", server.origin("localhost") + "/framed.html", "ada", nomvel::engine::kFillStale, ""},
      {"an empty user name and one candidate", server.origin() + "/signin.html", "", nomvel::engine::kFillFilled,
       R"(["input:user:|pw-1","change:user:|pw-1","input:pass:|pw-1","change:pass:|pw-1"])"},
      {"a field for a new password", server.origin() + "/new.html", "ada", nomvel::engine::kFillNoField, ""},
      {"a form posting to another origin", server.origin() + "/elsewhere.html", "ada", nomvel::engine::kFillNoField,
       ""},
      {"a password field covered by another element", server.origin() + "/covered.html", "ada",
       nomvel::engine::kFillNoField, ""},
      {"a password field inside an inert element", server.origin() + "/inert.html", "ada",
       nomvel::engine::kFillNoField, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(navigate_and_wait(*view, c.url));
    std::optional<std::uint8_t> outcome;
    nomvel::engine::run_password_fill(
        view,
        nomvel::engine::PasswordCredential{server.origin(), nomvel::vault::SecretText(c.user),
                                           nomvel::vault::SecretText("pw-1")},
        nomvel::engine::PasswordFillReply{[&](std::uint8_t o) { outcome = o; }, [] { return true; }});
    ASSERT_TRUE(wait([&] { return outcome.has_value(); }, 10s));
    EXPECT_EQ(*outcome, c.outcome);
    if (!c.seen.empty()) {
      const Json seen = Json::parse(evaluate(*view, "JSON.stringify(seen)"));
      EXPECT_EQ(seen.get<std::string>(), c.seen);
    }
  }
}

// On the real browser, no block this process frees still holds the login: neither one the fill sent nor one a page's
// binding call brought back (as a form sent into the capture's world comes), on the connection's threads too.
TEST_F(RealView, NeitherAFilledNorACapturedPasswordIsLeftInFreedMemory) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the allocator spy needs the address sanitizer's hooks";
#else
  namespace spy = freed_secret_spy;
  ASSERT_TRUE(spy::install());
  const fs::path pages = root / "pages";
  fs::create_directories(pages);
  SelfSignedServer server(pages, true);
  ASSERT_TRUE(server.running());
  std::ofstream(pages / "signin.html") << "<!doctype html><title>in</title><form action=\"/signin.html\">"
                                          "<input name=user type=text><input name=pass type=password></form>";
  auto controller = open_trusting_view(server.origin() + "/signin.html", "in");
  ASSERT_TRUE(controller);
  std::shared_ptr<WebView> view = *controller->get_CoreWebView2();
  nomvel::engine::NativeTimerBinding timers(*system);

  std::optional<std::uint8_t> outcome;
  const int fill_leaks = spy::leaked_while([&] {
    nomvel::engine::run_password_fill(
        view,
        nomvel::engine::PasswordCredential{server.origin(), nomvel::vault::SecretText(std::string(spy::kUser)),
                                           nomvel::vault::SecretText(std::string(spy::kPassword))},
        nomvel::engine::PasswordFillReply{[&](std::uint8_t o) { outcome = o; }, [] { return true; }});
    EXPECT_TRUE(wait([&] { return outcome.has_value(); }, 10s));
  });
  EXPECT_EQ(outcome, nomvel::engine::kFillFilled);
  EXPECT_EQ(fill_leaks, 0);

  // The page hands the filled fields to a binding of the caller's session, as the capture's world does.
  std::optional<std::size_t> captured;
  auto receiver = view->GetDevToolsProtocolEventReceiver("Runtime.bindingCalled");
  ASSERT_TRUE(receiver && *receiver);
  ASSERT_TRUE((*receiver)->add_DevToolsProtocolEventReceived([&](WebView&, DevToolsProtocolEventReceivedEventArgs& args) {
    if (auto params = args.get_ParameterObjectAsJson()) {
      captured = nomvel::platform::SecretText(std::move(*params)).view().size();
    }
    return S_OK;
  }));
  int set_up = 0;
  for (const auto& [method, params] : {std::pair{"Runtime.enable", "{}"}, {"Runtime.addBinding", R"({"name":"sent"})"}}) {
    ASSERT_EQ(view->CallDevToolsProtocolMethod(method, params, [&](Hr hr, std::string) { set_up += hr == S_OK; }), S_OK);
  }
  ASSERT_TRUE(wait([&] { return set_up == 2; }, 10s));
  const int capture_leaks = spy::leaked_while([&] {
    evaluate(*view, "const f=document.forms[0];sent(JSON.stringify({username:f.user.value,password:f.pass.value}));1");
    EXPECT_TRUE(wait([&] { return captured.has_value(); }, 10s));
  });
  EXPECT_GT(captured.value_or(0), spy::kPassword.size());
  EXPECT_EQ(capture_leaks, 0);
  static_cast<void>(controller->Close());
#endif
}

}  // namespace password_fill_x11_test
