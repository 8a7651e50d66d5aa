// The engine's password-capture helper on Debian's browser: sign-in forms of real pages served over HTTPS on the
// loopback are filled and sent, and the engine's poll script reads what the helper captured.

#include <fstream>
#include <nlohmann/json.hpp>

#include "nomvel/engine/password_capture.hpp"
#include "nomvel/engine/password_capture_poll.hpp"
#include "real_view.hpp"
#include "self_signed_server.hpp"

namespace password_capture_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
using Json = nlohmann::json;
using nomvel::platform::x11_tests::SelfSignedServer;

TEST_F(RealView, PasswordCaptureHelperReportsWhatASignInFormSent) {
  const fs::path pages = root / "pages";
  fs::create_directories(pages);
  SelfSignedServer server(pages, true);
  ASSERT_TRUE(server.running());
  // The forms send into a frame, so the page stays to be polled as it would be while its answer loads.
  const std::string form_open = "<iframe name=sink></iframe><form action=\"/done.html\" target=sink>";
  std::ofstream(pages / "signin.html") << "<!doctype html><title>in</title>" << form_open
                                       << "<input name=q type=search><input name=user type=text>"
                                          "<input name=pass type=password><button>Go</button></form>";
  std::ofstream(pages / "first.html") << "<!doctype html><title>first</title>" << form_open
                                      << "<input name=mail type=email></form>";
  std::ofstream(pages / "search.html") << "<!doctype html><title>search</title>" << form_open
                                       << "<input name=q type=text></form>";
  std::ofstream(pages / "done.html") << "<!doctype html><title>done</title>";

  auto controller = open_trusting_view(server.origin() + "/done.html", "done");
  ASSERT_TRUE(controller);
  std::shared_ptr<WebView> view = *controller->get_CoreWebView2();
  std::optional<Hr> added;
  ASSERT_EQ(view->AddScriptToExecuteOnDocumentCreated(std::string(nomvel::engine::kPasswordCaptureHelperScript),
                                                      [&](Hr hr, std::string) { added = hr; }),
            S_OK);
  ASSERT_TRUE(wait([&] { return added.has_value(); }, 10s));
  ASSERT_EQ(*added, S_OK);

  const std::string origin = server.origin();
  const auto poll = [&](bool leaving) {
    return Json::parse(evaluate(*view, nomvel::engine::password_capture_poll_script(leaving)));
  };
  const auto sent = [&](const char* kind) {
    return Json{{"kind", kind}, {"origin", origin}, {"username", "ada"}, {"password", "pw-1"}};
  };

  // A page with nothing typed answers null; the page can neither replace nor remove the helper.
  ASSERT_TRUE(navigate_and_wait(*view, origin + "/signin.html"));
  EXPECT_EQ(poll(false), nullptr);
  EXPECT_EQ(evaluate(*view, "try{window.__nomvel_password_capture_v1__=null}catch(_){}"
                            "delete window.__nomvel_password_capture_v1__;"
                            "typeof window.__nomvel_password_capture_v1__.poll"),
            "\"function\"");

  // Typing in the password field, then sending the form: "sent" while the form is shown, "password" once the page
  // is left, then nothing more.
  EXPECT_EQ(evaluate(*view, "const f=document.forms[0];f.q.value='find me';f.user.value='ada';f.pass.value='pw-1';"
                            "f.pass.dispatchEvent(new Event('input',{bubbles:true}));1"),
            "1");
  EXPECT_EQ(poll(false), (Json{{"kind", "typing"}}));
  EXPECT_EQ(poll(false), nullptr);
  EXPECT_EQ(evaluate(*view, "document.forms[0].requestSubmit();1"), "1");
  EXPECT_EQ(poll(false), sent("sent"));
  EXPECT_EQ(poll(false), sent("sent"));
  EXPECT_EQ(poll(true), sent("password"));
  EXPECT_EQ(poll(true), nullptr);

  // Sent again, the form then taken away by the page: the sign-in moved on without leaving.
  EXPECT_EQ(evaluate(*view, "document.forms[0].requestSubmit();1"), "1");
  EXPECT_EQ(evaluate(*view, "document.forms[0].remove();1"), "1");
  EXPECT_EQ(poll(false), sent("password"));
  EXPECT_EQ(poll(false), nullptr);

  // The first step of a two-step sign-in gives its user name once; a search form gives nothing.
  ASSERT_TRUE(navigate_and_wait(*view, origin + "/first.html"));
  EXPECT_EQ(evaluate(*view, "const m=document.forms[0];m.mail.value='ada@site.test';m.requestSubmit();1"), "1");
  EXPECT_EQ(poll(false), (Json{{"kind", "username"}, {"origin", origin}, {"username", "ada@site.test"}}));
  EXPECT_EQ(poll(false), nullptr);
  ASSERT_TRUE(navigate_and_wait(*view, origin + "/search.html"));
  EXPECT_EQ(evaluate(*view, "const s=document.forms[0];s.q.value='ada';s.requestSubmit();1"), "1");
  EXPECT_EQ(poll(false), nullptr);

  // Each answer is one the engine takes: the origin is the page's own, in the form the engine compares it in.
  nomvel::engine::PasswordCaptureState state;
  nomvel::engine::PasswordCaptureAnswer answer;
  answer.captures = true;
  answer.same_target = true;
  answer.page_origin = origin;
  answer.answer = sent("password").dump();
  answer.now = std::chrono::steady_clock::now();
  EXPECT_EQ(nomvel::engine::take_password_capture_answer(state, std::move(answer)).offer,
            std::optional<std::uint32_t>(1));
}

}  // namespace password_capture_x11_test
