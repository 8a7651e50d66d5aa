// The requests a view decides, on the real browser: script dialogs switched off, a page saved, HTTP authentication
// answered by a handler, a server certificate the browser does not trust, downloads decided late or cancelled, and
// permissions decided at commit or kept by the profile.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/webview2/factories.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"
#include "self_signed_server.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace decisions_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using x11_tests::RealBrowser;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool folder_empty(const fs::path& folder) {
  std::error_code error;
  return fs::is_empty(folder, error) || !fs::exists(folder);
}

using x11_tests::SelfSignedServer;

struct RealDecisions : ::testing::Test {
  std::unique_ptr<RealBrowser> browser;
  LoopbackServer server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  struct Ended {
    bool success;
    WebErrorStatus status;
    int http_status;
    std::uint64_t id;
  };
  std::vector<Ended> ended;
  std::vector<std::pair<std::uint64_t, std::string>> started;

  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    ASSERT_TRUE(server.listening());
    browser = std::make_unique<RealBrowser>("decisions");
    ASSERT_TRUE(browser->ready());
    controller = browser->open_view();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    ASSERT_TRUE(view->add_NavigationCompleted([this](WebView&, NavigationCompletedEventArgs& args) {
      ended.push_back({args.get_IsSuccess().value_or(false), args.get_WebErrorStatus().value_or(WebErrorStatus::UNKNOWN),
                       args.get_HttpStatusCode().value_or(0), args.get_NavigationId().value_or(0)});
      return S_OK;
    }));
    ASSERT_TRUE(view->add_NavigationStarting([this](WebView&, NavigationStartingEventArgs& args) {
      started.emplace_back(*args.get_NavigationId(), *args.get_Uri());
      return S_OK;
    }));
  }
  void TearDown() override {
    if (controller) (void)controller->Close();
    controller.reset();
    view.reset();
    browser.reset();
  }
  // Navigates and waits for that navigation's end (a download's open navigation may end first, overtaken).
  std::optional<Ended> go(const std::string& url) {
    ended.clear();
    started.clear();
    if (view->Navigate(url) != S_OK) return std::nullopt;
    std::optional<Ended> mine;
    (void)browser->wait([&] {
      for (const Ended& end : ended) {
        for (const auto& [id, uri] : started) {
          if (id == end.id && uri == url) mine = end;
        }
      }
      return mine.has_value();
    });
    // Only this navigation's end counts from here on.
    std::erase_if(ended, [&](const Ended& end) { return !mine || end.id != mine->id; });
    return mine;
  }
  fs::path staging() {
    const std::string folder = *(*browser->environment().as_Environment7())->get_UserDataFolder();
    return fs::path(folder + ".browser-home") / "downloads";
  }
};

// Dialogs off: alert returns at once, confirm answers false and prompt null. A page saved without a dialog is written
// as a web archive where the event says. A server's Basic challenge left to the
// default is cancelled (the page shows the server's 401 and no credentials leave); answered late with "u"/"p" it
// reaches the server signed. A certificate nobody trusts raises ServerCertificateErrorDetected, the navigation ends
// once with CERTIFICATE_IS_INVALID and no warning page with a way through is shown.
TEST_F(RealDecisions, DialogsAuthenticationAndCertificates) {
  server.page("/", "<title>home</title>");
  ASSERT_TRUE(go(server.url("/")));
  Settings& settings = **view->get_Settings();
  ASSERT_EQ(settings.put_AreDefaultScriptDialogsEnabled(false), S_OK);
  EXPECT_EQ(*settings.get_AreDefaultScriptDialogsEnabled(), false);
  EXPECT_EQ(browser->evaluate(*view, "[alert('a'), confirm('c'), prompt('p', 'typed')]"), "[null,false,null]");

  // Saved without a dialog: the page as a web archive at the event's path.
  const fs::path saved = fs::path(browser->folder("saved.mhtml"));
  fs::create_directories(saved.parent_path());
  WebView_25& save = **view->as_WebView_25();
  ASSERT_TRUE(save.add_SaveAsUIShowing([&](WebView&, SaveAsUIShowingEventArgs& args) {
    (void)args.put_SuppressDefaultDialog(true);
    return args.put_SaveAsFilePath(saved.string());
  }));
  std::optional<SaveAsUIResult> save_result;
  ASSERT_EQ(save.ShowSaveAsUI([&](Hr, SaveAsUIResult result) { save_result = result; }), S_OK);
  ASSERT_TRUE(browser->wait([&] { return save_result.has_value(); }));
  EXPECT_EQ(*save_result, SaveAsUIResult::SUCCESS);
  const std::string archive = read_file(saved);
  EXPECT_NE(archive.find("MIME-Version"), std::string::npos);
  EXPECT_NE(archive.find("home"), std::string::npos);

  const ServedRoute challenge{401, {{"WWW-Authenticate", "Basic realm=\"nomvel\""}, {"Content-Type", "text/html"}},
                              "<title>refused</title>", false};
  server.route("/secret", challenge);
  server.route("/late", challenge);
  std::vector<std::string> challenges;
  bool answer_late = false;
  WebView_10& auth = **view->as_WebView_10();
  ASSERT_TRUE(auth.add_BasicAuthenticationRequested([&](WebView&, BasicAuthenticationRequestedEventArgs& args) {
    challenges.push_back(*args.get_Uri() + " " + *args.get_Challenge());
    if (!answer_late || challenges.size() > 2) return S_OK;  // the default: cancelled
    auto deferral = *args.GetDeferral();
    auto keep = args.shared_from_this();
    browser->loop().start_timer(200ms, [keep, deferral] {
      auto response = *keep->get_Response();
      (void)response->put_UserName("u");
      (void)response->put_Password("p");
      (void)deferral->Complete();
    });
    return S_OK;
  }));
  const auto refused = go(server.url("/secret"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->http_status, 401);
  EXPECT_EQ(*view->get_DocumentTitle(), "refused");
  ASSERT_EQ(challenges.size(), 1u);
  EXPECT_EQ(challenges[0], server.url("/secret") + " Basic realm=\"nomvel\"");
  for (const SeenRequest& seen : server.requests()) EXPECT_EQ(seen.header("Authorization"), "") << seen.path;

  answer_late = true;
  ASSERT_TRUE(go(server.url("/late")));
  bool signed_in = false;
  for (const SeenRequest& seen : server.requests()) signed_in |= seen.header("Authorization") == "Basic dTpw";
  EXPECT_TRUE(signed_in);

  fs::create_directories(browser->folder("tls"));
  SelfSignedServer tls(fs::path(browser->folder("tls")));
  ASSERT_TRUE(tls.running());
  std::vector<std::string> detected;
  ServerCertificateErrorAction action = ServerCertificateErrorAction::CANCEL;
  WebView_14& certificates = **view->as_WebView_14();
  ASSERT_TRUE(certificates.add_ServerCertificateErrorDetected([&](WebView&, ServerCertificateErrorDetectedEventArgs& args) {
    detected.push_back(*args.get_RequestUri());
    EXPECT_EQ(*args.get_ErrorStatus(), WebErrorStatus::CERTIFICATE_IS_INVALID);
    return args.put_Action(action);
  }));
  // The server may take a moment to listen: the first try may end unreachable.
  std::optional<Ended> untrusted;
  for (int attempt = 0; attempt < 20; ++attempt) {
    untrusted = go(tls.url());
    if (!untrusted || untrusted->status != WebErrorStatus::CANNOT_CONNECT) break;
    browser->wait([] { return false; }, 100ms);
  }
  ASSERT_TRUE(untrusted);
  browser->wait([] { return false; }, 500ms);  // a second end, if one came, arrives meanwhile
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_FALSE(untrusted->success);
  EXPECT_EQ(untrusted->status, WebErrorStatus::CERTIFICATE_IS_INVALID);
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0], tls.url());
  EXPECT_EQ(browser->evaluate(*view, "document.getElementById('proceed-link') === null"), "true");
  // A handler that lets the page through once is asked again at the next visit: the browser remembers nothing.
  // Each visit asks again; a loaded browser may ask more than once for one visit (it may request the document
  // again), so each visit is counted as asking at least once.
  const auto documents_asked = [&] { return std::ranges::count(detected, tls.url()); };
  action = ServerCertificateErrorAction::ALWAYS_ALLOW;
  const auto asked_before_allowed = documents_asked();
  const auto allowed = go(tls.url());
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->success);
  EXPECT_GT(documents_asked(), asked_before_allowed) << testing::PrintToString(detected);
  action = ServerCertificateErrorAction::CANCEL;
  const auto asked_before_again = documents_asked();
  const auto again = go(tls.url());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->success);
  EXPECT_EQ(again->status, WebErrorStatus::CERTIFICATE_IS_INVALID);
  // The allowed page's icon request may fail beside it: only the documents count here.
  EXPECT_GT(documents_asked(), asked_before_again) << testing::PrintToString(detected);
  std::optional<Hr> clear_answer;
  ASSERT_EQ(certificates.ClearServerCertificateErrorActions([&](Hr hr) { clear_answer = hr; }), S_OK);
  ASSERT_TRUE(browser->wait([&] { return clear_answer.has_value(); }));
  EXPECT_EQ(*clear_answer, S_OK);
}

// A download decided 200 ms late lands at the handler's path with the server's bytes, leaves nothing in staging and
// changes state once, to COMPLETED; a cancelled one writes nothing anywhere and reads INTERRUPTED, USER_CANCELED; a
// loader that refuses downloads raises nothing and writes nothing.
TEST_F(RealDecisions, DownloadsDecidedLateOrCancelled) {
  std::string bytes;
  for (int i = 0; i < 100'000; ++i) bytes += static_cast<char>('a' + i % 26);
  server.page("/", "<title>home</title>");
  server.route("/file.bin", ServedRoute{200,
                                        {{"Content-Type", "application/octet-stream"},
                                         {"Content-Disposition", "attachment; filename=\"file.bin\""}},
                                        bytes, false});
  const fs::path out = fs::path(browser->folder("out"));
  fs::create_directories(out);
  EXPECT_EQ(fs::status(staging()).permissions() & fs::perms::all, fs::perms::owner_all) << "staging is private";

  struct Case {
    const char* name;
    bool cancel;
    DownloadState state;
    DownloadInterruptReason reason;
  };
  constexpr Case kCases[] = {
      {"late.bin", false, DownloadState::COMPLETED, DownloadInterruptReason::NONE},
      {"cancelled.bin", true, DownloadState::INTERRUPTED, DownloadInterruptReason::USER_CANCELED},
  };
  WebView_4& downloads = **view->as_WebView_4();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(go(server.url("/")));
    std::shared_ptr<DownloadOperation> operation;
    std::vector<DownloadState> states;
    bool decided = false;
    const std::string target = (out / c.name).string();
    auto token = downloads.add_DownloadStarting([&](WebView&, DownloadStartingEventArgs& args) {
      operation = *args.get_DownloadOperation();
      (void)operation->add_StateChanged([&](DownloadOperation& changed, EmptyEventArgs&) {
        states.push_back(*changed.get_State());
        return S_OK;
      });
      auto deferral = *args.GetDeferral();
      auto keep = args.shared_from_this();
      browser->loop().start_timer(200ms, [&, keep, deferral] {
        if (c.cancel) {
          (void)keep->put_Cancel(true);
        } else {
          EXPECT_EQ(keep->put_ResultFilePath(target), S_OK);
        }
        (void)deferral->Complete();
        decided = true;
      });
      return S_OK;
    });
    ASSERT_TRUE(token);
    EXPECT_EQ(browser->evaluate(*view, "const a = document.createElement('a'); a.href = '/file.bin';"
                                       "a.download = ''; document.body.append(a); a.click(); a.remove(); 1"),
              "1");
    ASSERT_TRUE(browser->wait([&] { return decided; })) << server.count("/file.bin") << " requests";
    ASSERT_TRUE(browser->wait([&] { return *operation->get_State() != DownloadState::IN_PROGRESS; }));
    browser->wait([] { return false; }, 300ms);  // a late second state change would arrive meanwhile
    EXPECT_EQ(*operation->get_State(), c.state);
    EXPECT_EQ(*operation->get_InterruptReason(), c.reason);
    EXPECT_FALSE(*operation->get_CanResume());
    EXPECT_EQ(operation->Pause(), E_NOTIMPL);
    if (c.cancel) {
      EXPECT_TRUE(states.empty());
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(states, std::vector<DownloadState>{DownloadState::COMPLETED});
      EXPECT_EQ(read_file(target), bytes);
    }
    EXPECT_TRUE(browser->wait([&] { return folder_empty(staging()); }, 5s));
    (void)downloads.remove_DownloadStarting(*token);
  }
  // A loader of the privileged windows: the browser refuses the download, nobody is asked and nothing is written.
  chromium::LoaderOptions options;
  options.display = &browser->display();
  options.deny_downloads = true;
  auto denying = chromium::make_loader(browser->loop(), options);
  std::shared_ptr<Environment> environment;
  ASSERT_EQ(denying->CreateCoreWebView2EnvironmentWithOptions("", browser->folder("denied"), {},
                                                              [&](Hr, std::shared_ptr<Environment> made) {
                                                                environment = std::move(made);
                                                              }),
            S_OK);
  ASSERT_TRUE(browser->wait([&] { return environment != nullptr; }, 60s));
  std::shared_ptr<Controller> denied;
  ASSERT_EQ(environment->CreateCoreWebView2Controller(browser->container(), [&](Hr, std::shared_ptr<Controller> made) {
    denied = std::move(made);
  }), S_OK);
  ASSERT_TRUE(browser->wait([&] { return denied != nullptr; }, 30s));
  std::shared_ptr<WebView> denied_view = *denied->get_CoreWebView2();
  int raised = 0;
  (void)(*denied_view->as_WebView_4())->add_DownloadStarting([&](WebView&, DownloadStartingEventArgs&) {
    ++raised;
    return S_OK;
  });
  std::optional<bool> loaded;
  (void)denied_view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs& args) {
    loaded = *args.get_IsSuccess();
    return S_OK;
  });
  ASSERT_EQ(denied_view->Navigate(server.url("/")), S_OK);
  ASSERT_TRUE(browser->wait([&] { return loaded.has_value(); }));
  const int requests_before = server.count("/file.bin");
  (void)browser->evaluate(*denied_view, "const a = document.createElement('a'); a.href = '/file.bin'; a.download = '';"
                                        "document.body.append(a); a.click(); 1");
  browser->wait([&] { return server.count("/file.bin") > requests_before; }, 5s);
  browser->wait([] { return false; }, 500ms);
  EXPECT_EQ(raised, 0);
  const fs::path denied_staging = fs::path(browser->folder("denied") + ".browser-home") / "downloads";
  EXPECT_TRUE(folder_empty(denied_staging));
  (void)denied->Close();
}

// A navigation whose answer is a download (an address navigated to, a link clicked, a link that asks for a download)
// ends exactly once, cancelled, and the page stays; the download itself goes on as usual.
TEST_F(RealDecisions, ANavigationThatBecomesADownloadEndsOnce) {
  server.page("/", "<title>home</title><a id=l href=/attachment.bin>file</a>"
                   "<a id=d download href=/attachment.bin>file</a>");
  server.route("/attachment.bin", ServedRoute{200,
                                              {{"Content-Type", "application/octet-stream"},
                                               {"Content-Disposition", "attachment; filename=\"attachment.bin\""}},
                                              "bytes", false});
  const fs::path out = fs::path(browser->folder("navigated"));
  fs::create_directories(out);
  WebView_4& downloads = **view->as_WebView_4();
  std::vector<std::shared_ptr<DownloadOperation>> operations;
  ASSERT_TRUE(downloads.add_DownloadStarting([&](WebView&, DownloadStartingEventArgs& args) {
    operations.push_back(*args.get_DownloadOperation());
    return args.put_ResultFilePath((out / ("file" + std::to_string(operations.size()))).string());
  }));
  struct Case {
    const char* name;
    bool clicked;
    const char* link;
  };
  constexpr Case kCases[] = {{"navigated to", false, ""}, {"link clicked", true, "l"}, {"download link", true, "d"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(go(server.url("/")));
    started.clear();
    ended.clear();
    operations.clear();
    if (c.clicked) {
      EXPECT_EQ(browser->evaluate(*view, std::string("document.getElementById('") + c.link + "').click(), 1"), "1");
    } else {
      ASSERT_EQ(view->Navigate(server.url("/attachment.bin")), S_OK);
    }
    ASSERT_TRUE(browser->wait([&] {
      return !operations.empty() && *operations[0]->get_State() == DownloadState::COMPLETED && !ended.empty();
    }));
    browser->wait([] { return false; }, 500ms);  // a second end, if one came, arrives meanwhile
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].second, server.url("/attachment.bin"));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].id, started[0].first);
    EXPECT_FALSE(ended[0].success);
    EXPECT_EQ(ended[0].status, WebErrorStatus::OPERATION_CANCELED);
    EXPECT_EQ(*view->get_Source(), server.url("/"));
    EXPECT_EQ(read_file(out / "file1"), "bytes");
  }
}

// A frame of another site runs in a process of its own, on a session of its own: with dialogs off its alert, confirm
// and prompt are answered unseen as the page's are. Its server's challenge is one the browser asks nobody about (it
// never lets a frame of another origin than the page's sign in): no handler is asked, no credentials leave, and the
// frame shows the server's 401 answer.
TEST_F(RealDecisions, FramesInProcessesOfTheirOwnAreAnsweredAsThePagesAre) {
  const std::string dialogs_frame = server.url("localhost", "/dialogs-frame");
  server.page("/", "<title>home</title>");
  server.page("/dialogs", "<script>addEventListener('message', (e) => window.answers = e.data)</script>"
                          "<iframe src=\"" + dialogs_frame + "\"></iframe>");
  server.page("/dialogs-frame", "<script>parent.postMessage(JSON.stringify([alert('a'), confirm('c'), "
                                "prompt('p', 'typed')]), '*')</script>");
  server.page("/secret", "<iframe src=\"" + server.url("localhost", "/secret-frame") + "\"></iframe>");
  server.route("/secret-frame", ServedRoute{401,
                                            {{"WWW-Authenticate", "Basic realm=\"frame\""}, {"Content-Type", "text/html"}},
                                            "refused",
                                            false});
  ASSERT_TRUE(go(server.url("/")));
  ASSERT_EQ((*view->get_Settings())->put_AreDefaultScriptDialogsEnabled(false), S_OK);
  ASSERT_TRUE(go(server.url("/dialogs")));
  std::string answers;
  EXPECT_TRUE(browser->wait([&] {
    answers = browser->evaluate(*view, "window.answers || ''");
    return answers != "\"\"";
  }, 10s));
  EXPECT_EQ(answers, "\"[null,false,null]\"");

  int challenges = 0;
  ASSERT_TRUE((*view->as_WebView_10())->add_BasicAuthenticationRequested(
      [&](WebView&, BasicAuthenticationRequestedEventArgs& args) {
        ++challenges;
        (void)(*args.get_Response())->put_UserName("u");
        return (*args.get_Response())->put_Password("p");
      }));
  ASSERT_TRUE(go(server.url("/secret")));
  EXPECT_TRUE(browser->wait([&] { return server.count("/secret-frame") > 0; }, 10s));
  browser->wait([] { return false; }, 500ms);
  EXPECT_EQ(challenges, 0);
  for (const SeenRequest& seen : server.requests()) EXPECT_EQ(seen.header("Authorization"), "") << seen.path;
}

// Ctrl+S typed into the view raises SaveAsUIShowing (never the browser's own dialog). While that save waits on its
// handler, ShowSaveAsUI fails with ERROR_BUSY and Ctrl+S raises nothing; once it ended, the next save goes as usual.
TEST_F(RealDecisions, TheSaveKeyRaisesSaveAsOneSaveAtATime) {
  server.page("/", "<title>home</title>");
  ASSERT_TRUE(go(server.url("/")));
  const fs::path saved = fs::path(browser->folder("keyed.mhtml"));
  fs::create_directories(saved.parent_path());
  WebView_25& save = **view->as_WebView_25();
  int raised = 0;
  std::shared_ptr<Deferral> deferral;
  ASSERT_TRUE(save.add_SaveAsUIShowing([&](WebView&, SaveAsUIShowingEventArgs& args) {
    ++raised;
    (void)args.put_SuppressDefaultDialog(true);
    deferral = *args.GetDeferral();
    return args.put_SaveAsFilePath(saved.string());
  }));
  ::Display* dpy = static_cast<::Display*>(browser->display().native());
  const auto save_key = [&] {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_L), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_s), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_s), False, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_L), False, CurrentTime);
    XFlush(dpy);
  };
  ASSERT_EQ(controller->MoveFocus(MoveFocusReason::PROGRAMMATIC), S_OK);
  browser->wait([] { return false; }, 300ms);
  save_key();
  ASSERT_TRUE(browser->wait([&] { return raised == 1; }, 5s));
  EXPECT_EQ(save.ShowSaveAsUI([](Hr, SaveAsUIResult) {}), HRESULT_FROM_WIN32(ERROR_BUSY));
  save_key();
  browser->wait([] { return false; }, 500ms);
  EXPECT_EQ(raised, 1);
  ASSERT_EQ(deferral->Complete(), S_OK);
  ASSERT_TRUE(browser->wait([&] { return fs::exists(saved) && fs::file_size(saved) > 0; }));
  EXPECT_NE(read_file(saved).find("MIME-Version"), std::string::npos);

  std::optional<SaveAsUIResult> result;
  ASSERT_EQ(save.ShowSaveAsUI([&](Hr, SaveAsUIResult r) { result = r; }), S_OK);
  ASSERT_TRUE(browser->wait([&] { return raised == 2; }));
  ASSERT_EQ(deferral->Complete(), S_OK);
  ASSERT_TRUE(browser->wait([&] { return result.has_value(); }));
  EXPECT_EQ(*result, SaveAsUIResult::SUCCESS);
}

// A policy that denies geolocation leaves the page's permission query "denied" once the page committed; a profile's
// setting that allows notifications applies at once, reads back, and holds after the browser ended and started again;
// one that allows autoplay reads back at once and lets pages play from the browser's next start. Clearing the
// profile's site settings forgets them all.
TEST(RealPermissions, PolicyAtCommitAndProfileSettingsThatOutliveTheBrowser) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/", "<title>home</title>");
  const std::string origin = server.url("");
  RealBrowser browser("permissions");
  ASSERT_TRUE(browser.ready());
  const auto open = [&](std::shared_ptr<Controller>& controller, std::shared_ptr<WebView>& view) {
    controller = browser.open_view();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
  };
  const auto go = [&](WebView& view) {
    std::optional<bool> done;
    auto token = view.add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs& args) {
      done = *args.get_IsSuccess();
      return S_OK;
    });
    EXPECT_EQ(view.Navigate(server.url("/")), S_OK);
    EXPECT_TRUE(browser.wait([&] { return done.has_value(); }));
    (void)view.remove_NavigationCompleted(*token);
  };
  // The page's answer once its promise settled.
  const auto reads = [&](WebView& view, const std::string& expression, const std::string& expected) {
    std::string last;
    (void)browser.wait([&] {
      last = browser.evaluate(view, expression);
      if (last == expected) return true;
      browser.wait([] { return false; }, 50ms);
      return false;
    }, 10s);
    return last;
  };
  const std::string query = "navigator.permissions.query({name: 'geolocation'}).then(s => window.__geo = s.state);"
                            "window.__geo";

  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  open(controller, view);
  int asked = 0;
  ASSERT_TRUE(view->add_PermissionRequested([&](WebView&, PermissionRequestedEventArgs& args) {
    ++asked;
    return args.put_State(*args.get_PermissionKind() == PermissionKind::GEOLOCATION ? PermissionState::DENY
                                                                                      : PermissionState::DEFAULT);
  }));
  go(*view);
  EXPECT_EQ(asked, std::ssize(kPermissionKindsDecidedAhead));
  EXPECT_EQ(reads(*view, query, "\"denied\""), "\"denied\"");

  Profile4& profile = **(*(*view->as_WebView_13())->get_Profile())->as_Profile4();
  std::optional<Hr> set;
  ASSERT_EQ(profile.SetPermissionState(PermissionKind::NOTIFICATIONS, origin, PermissionState::ALLOW,
                                       [&](Hr hr) { set = hr; }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return set.has_value(); }));
  EXPECT_EQ(reads(*view, "Notification.permission", "\"granted\""), "\"granted\"");
  // Autoplay is the browser's process-wide switch: a kept allowance reaches it at the next start only.
  // A second of silence played without the user's gesture: "played", or the refusal's name.
  const std::string autoplay =
      "window.__played || (window.__played = 'trying', (() => {"
      "  const bytes = new Uint8Array(44 + 8000).fill(128), v = new DataView(bytes.buffer);"
      "  const text = (at, s) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));"
      "  text(0, 'RIFF'); v.setUint32(4, 36 + 8000, true); text(8, 'WAVEfmt '); v.setUint32(16, 16, true);"
      "  v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 8000, true); v.setUint32(28, 8000, true);"
      "  v.setUint16(32, 1, true); v.setUint16(34, 8, true); text(36, 'data'); v.setUint32(40, 8000, true);"
      "  new Audio(URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'}))).play()"
      "    .then(() => window.__played = 'played', (e) => window.__played = e.name);"
      "})(), window.__played)";
  set.reset();
  ASSERT_EQ(profile.SetPermissionState(PermissionKind::AUTOPLAY, origin, PermissionState::ALLOW,
                                       [&](Hr hr) { set = hr; }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return set.has_value(); }));
  EXPECT_EQ(reads(*view, autoplay, "\"NotAllowedError\""), "\"NotAllowedError\"");
  (void)controller->Close();
  controller.reset();
  view.reset();

  ASSERT_TRUE(browser.restart());
  open(controller, view);
  std::optional<std::vector<PermissionSetting>> read;
  ASSERT_EQ((*(*(*view->as_WebView_13())->get_Profile())->as_Profile4())
                ->GetNonDefaultPermissionSettings([&](Hr, std::vector<PermissionSetting> settings) { read = settings; }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return read.has_value(); }));
  const std::vector<PermissionSetting> expected{{PermissionKind::NOTIFICATIONS, origin, PermissionState::ALLOW},
                                                {PermissionKind::AUTOPLAY, origin, PermissionState::ALLOW}};
  EXPECT_EQ(*read, expected);
  go(*view);
  EXPECT_EQ(reads(*view, "Notification.permission", "\"granted\""), "\"granted\"");
  EXPECT_EQ(reads(*view, autoplay, "\"played\""), "\"played\"");

  // Clearing the profile's site settings forgets them, in the table and in the browser.
  std::optional<Hr> cleared;
  ASSERT_EQ((*(*(*view->as_WebView_13())->get_Profile())->as_Profile2())
                ->ClearBrowsingData(BrowsingDataKinds::SETTINGS, [&](Hr hr, ClearBrowsingDataOutcome) { cleared = hr; }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return cleared.has_value(); }));
  EXPECT_EQ(*cleared, S_OK);
  read.reset();
  ASSERT_EQ((*(*(*view->as_WebView_13())->get_Profile())->as_Profile4())
                ->GetNonDefaultPermissionSettings([&](Hr, std::vector<PermissionSetting> settings) { read = settings; }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return read.has_value(); }));
  EXPECT_TRUE(read->empty());
  EXPECT_EQ(reads(*view, "Notification.permission", "\"default\""), "\"default\"");
  (void)controller->Close();
}

// A profile other than the browser's first keeps its own site settings and they reach only its own pages. The browser
// takes settings only for the profile whose window came last: a setting for another waits, and reaches its page at
// the page's next load once that profile's window came last. Denied in the second profile, the location is denied to
// its page and notifications allowed there are granted, while the first profile keeps the browser's prompt; the first
// profile's own denial of notifications, set while the second's window came last, never lands on the second's page
// (granted stays granted there) and reaches the first's page once its window came last.
TEST(RealPermissions, ASecondProfilesSettingsReachItsOwnPagesOnly) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/", "<title>home</title>");
  const std::string origin = server.url("");
  RealBrowser browser("permission-profiles");
  ASSERT_TRUE(browser.ready());
  std::vector<std::shared_ptr<Controller>> controllers;
  const auto open = [&](const ControllerOptions& options) -> std::shared_ptr<WebView> {
    std::optional<Hr> hr;
    std::shared_ptr<Controller> controller;
    if ((*browser.environment().as_Environment10())
                ->CreateCoreWebView2ControllerWithOptions(browser.container(), options,
                                                          [&](Hr result, std::shared_ptr<Controller> created) {
                                                            hr = result;
                                                            controller = std::move(created);
                                                          }) != S_OK ||
        !browser.wait([&] { return hr.has_value(); }, 30s) || *hr != S_OK) {
      return nullptr;
    }
    controllers.push_back(controller);
    return *controller->get_CoreWebView2();
  };
  const auto go = [&](WebView& view, const std::string& url = {}) {
    std::optional<bool> done;
    auto token = view.add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs& args) {
      done = *args.get_IsSuccess();
      return S_OK;
    });
    EXPECT_EQ(view.Navigate(url.empty() ? server.url("/") : url), S_OK);
    EXPECT_TRUE(browser.wait([&] { return done.has_value(); }));
    (void)view.remove_NavigationCompleted(*token);
  };
  const auto reads = [&](WebView& view, const std::string& expression, const std::string& expected) {
    std::string last;
    (void)browser.wait(
        [&] {
          last = browser.evaluate(view, expression);
          if (last == expected) return true;
          browser.wait([] { return false; }, 50ms);
          return false;
        },
        10s);
    return last;
  };
  const auto geolocation = [](const char* slot) {
    return std::string("navigator.permissions.query({name: 'geolocation'}).then(s => window.") + slot +
           " = s.state); window." + slot;
  };
  const auto set = [&](WebView& view, PermissionKind kind, PermissionState state) {
    std::optional<Hr> done;
    Profile4& profile = **(*(*view.as_WebView_13())->get_Profile())->as_Profile4();
    EXPECT_EQ(profile.SetPermissionState(kind, origin, state, [&](Hr hr) { done = hr; }), S_OK);
    EXPECT_TRUE(browser.wait([&] { return done.has_value(); }));
    EXPECT_EQ(done, std::optional<Hr>(S_OK));
  };

  auto first = open(ControllerOptions{});
  ASSERT_NE(first, nullptr);
  ControllerOptions second_profile;
  second_profile.profile_name = "second";
  auto second = open(second_profile);
  ASSERT_NE(second, nullptr);
  // The first profile's window comes last again.
  ASSERT_NE(open(ControllerOptions{}), nullptr);
  go(*first);
  go(*second);

  set(*second, PermissionKind::GEOLOCATION, PermissionState::DENY);
  set(*second, PermissionKind::NOTIFICATIONS, PermissionState::ALLOW);
  EXPECT_EQ(reads(*first, geolocation("__a"), "\"prompt\""), "\"prompt\"") << "the first profile keeps its prompt";
  EXPECT_EQ(reads(*first, "Notification.permission", "\"default\""), "\"default\"");
  // The second profile's window comes last; its page loaded again has its settings.
  ASSERT_NE(open(second_profile), nullptr);
  go(*second);
  EXPECT_EQ(reads(*second, geolocation("__b"), "\"denied\""), "\"denied\"");
  EXPECT_EQ(reads(*second, "Notification.permission", "\"granted\""), "\"granted\"");
  EXPECT_EQ(reads(*first, geolocation("__b"), "\"prompt\""), "\"prompt\"");

  set(*first, PermissionKind::NOTIFICATIONS, PermissionState::DENY);
  EXPECT_EQ(reads(*second, "Notification.permission", "\"granted\""), "\"granted\"") << "granted stays granted";
  ASSERT_NE(open(ControllerOptions{}), nullptr);
  go(*first);
  EXPECT_EQ(reads(*first, "Notification.permission", "\"denied\""), "\"denied\"");
  EXPECT_EQ(reads(*second, "Notification.permission", "\"granted\""), "\"granted\"");
  EXPECT_EQ(reads(*second, geolocation("__c"), "\"denied\""), "\"denied\"");

  // The page of the second profile, whose window is not the last, asks for its location on another site: the
  // handler's denial cannot reach the browser, so the layer fails the page's call as denied in the page itself.
  ASSERT_TRUE(second->add_PermissionRequested([&](WebView&, PermissionRequestedEventArgs& args) {
    const auto deferral = args.GetDeferral();
    return args.put_State(deferral && *deferral ? PermissionState::DENY : PermissionState::DEFAULT);
  }));
  go(*second, server.url("localhost", "/"));
  EXPECT_EQ(browser.evaluate(*second,
                             "navigator.geolocation.getCurrentPosition(() => window.__told = 'position', "
                             "(e) => window.__told = e.code); 1"),
            "1");
  EXPECT_EQ(reads(*second, "window.__told", "1"), "1");
  for (const auto& controller : controllers) (void)controller->Close();
}

// A page's own location requests reach the view's handler with a deferral and wait on it: the page's call goes on
// only once the handler answered. A page that asks again and again has at most eight held at once; the rest are
// denied at once, and so are the held ones the handler denies.
TEST(RealPermissions, APagesOwnRequestsWaitOnTheirDeferralAndAFloodPastEightIsDenied) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/", "<title>home</title>");
  RealBrowser browser("page-requests");
  ASSERT_TRUE(browser.ready());
  const auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  const auto view = *controller->get_CoreWebView2();
  struct Held {
    std::shared_ptr<PermissionRequestedEventArgs> args;
    std::shared_ptr<Deferral> deferral;
  };
  std::vector<Held> held;
  ASSERT_TRUE(view->add_PermissionRequested([&](WebView&, PermissionRequestedEventArgs& args) {
    auto deferral = args.GetDeferral();
    if (!deferral || !*deferral) return args.put_State(PermissionState::DEFAULT);  // decided ahead at a commit
    EXPECT_EQ(*args.get_PermissionKind(), PermissionKind::GEOLOCATION);
    held.push_back({args.weak_from_this().lock(), *deferral});
    return S_OK;
  }));
  std::optional<bool> done;
  ASSERT_TRUE(view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs& args) {
    done = *args.get_IsSuccess();
    return S_OK;
  }));
  ASSERT_EQ(view->Navigate(server.url("/")), S_OK);
  ASSERT_TRUE(browser.wait([&] { return done.has_value(); }));

  ASSERT_EQ(browser.evaluate(*view, "window.__told = []; for (let i = 0; i < 12; ++i) "
                                    "navigator.geolocation.getCurrentPosition(() => __told.push(0), "
                                    "(e) => __told.push(e.code), { timeout: 3000 }); 1"),
            "1");
  const auto denied = [&](const std::string& expected) {
    std::string last;
    (void)browser.wait([&] {
      last = browser.evaluate(*view, "__told.filter((code) => code === 1).length");
      if (last == expected) return true;
      browser.wait([] { return false; }, 50ms);
      return false;
    }, 10s);
    return last;
  };
  EXPECT_EQ(denied("4"), "4");
  EXPECT_EQ(held.size(), 8u);
  EXPECT_EQ(browser.evaluate(*view, "__told.length"), "4") << "the held calls wait";
  for (Held& request : held) {
    EXPECT_EQ(request.args->put_State(PermissionState::DENY), S_OK);
    EXPECT_EQ(request.deferral->Complete(), S_OK);
  }
  EXPECT_EQ(denied("12"), "12");
  EXPECT_EQ(held.size(), 8u) << "nothing asked again";
  (void)controller->Close();
}

}  // namespace decisions_x11_test
