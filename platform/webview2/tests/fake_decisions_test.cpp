// The fake's share of the requests a view decides, as the browser's layer behaves: downloads decided late, cancelled
// or refused by the loader, documents behind HTTP authentication, certificates nobody trusts, script dialogs with the
// defaults off, and print and certificate members of their interfaces.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "nomvel/platform/cdp/base64.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"
#include "nomvel/platform/webview2/factories.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace fake_decisions_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;
namespace fs = std::filesystem;

constexpr std::string_view kFileBytes = "the server's bytes\x01\x02\x03";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct FakeDecisions : FakeWorldTest {
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  fs::path folder;
  struct Ended {
    bool success;
    WebErrorStatus status;
    int http_status;
  };
  std::vector<Ended> ended;

  void SetUp() override {
    folder = fs::temp_directory_path() / ("nomvel-fake-decisions-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    world.web().add(Route::page("https://a.test/", "<title>A</title>"));
    world.web().add(Route::page("https://a.test/file.bin", std::string(kFileBytes)));
    (void)world.CreateCoreWebView2EnvironmentWithOptions({}, "/profiles/default", {},
                                                         [&](Hr, std::shared_ptr<Environment> made) { environment = made; });
    world.run_until_idle();
    ASSERT_TRUE(environment);
    (void)environment->CreateCoreWebView2Controller(HWND{3}, [&](Hr, std::shared_ptr<Controller> made) {
      controller = std::move(made);
    });
    world.run_until_idle();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    (void)view->add_NavigationCompleted([this](WebView&, NavigationCompletedEventArgs& args) {
      ended.push_back({*args.get_IsSuccess(), *args.get_WebErrorStatus(), *args.get_HttpStatusCode()});
      return S_OK;
    });
  }
  void TearDown() override {
    FakeWorldTest::TearDown();
    fs::remove_all(folder);
  }
  void go(const std::string& url) {
    ended.clear();
    ASSERT_EQ(view->Navigate(url), S_OK);
    world.run_until_idle();
    ASSERT_EQ(ended.size(), 1u);
  }
};

// A handler that defers for 2 s of virtual time and then sets the path: the file appears there with the route's bytes
// and StateChanged leaves IN_PROGRESS once, to COMPLETED. Cancelled: no file, INTERRUPTED with USER_CANCELED, no
// StateChanged. A relative path is refused and leaves the default in place.
TEST_F(FakeDecisions, DownloadsDecidedLateOrCancelled) {
  struct Case {
    const char* name;
    bool cancel;
    DownloadState state;
    DownloadInterruptReason reason;
    int changes;
  };
  constexpr Case kCases[] = {
      {"late.bin", false, DownloadState::COMPLETED, DownloadInterruptReason::NONE, 1},
      {"cancelled.bin", true, DownloadState::INTERRUPTED, DownloadInterruptReason::USER_CANCELED, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string target = (folder / c.name).string();
    std::shared_ptr<DownloadOperation> operation;
    std::shared_ptr<DownloadStartingEventArgs> held;
    std::shared_ptr<Deferral> deferral;
    auto token = (*view->as_WebView_4())->add_DownloadStarting([&](WebView&, DownloadStartingEventArgs& args) {
      operation = *args.get_DownloadOperation();
      EXPECT_EQ(args.put_ResultFilePath("relative/file.bin"), E_INVALIDARG);
      held = args.shared_from_this();
      deferral = *args.GetDeferral();
      return S_OK;
    });
    world.start_download(*view, "https://a.test/file.bin", static_cast<std::int64_t>(kFileBytes.size()));
    world.run_until_idle();
    ASSERT_TRUE(operation);
    int changes = 0;
    (void)operation->add_StateChanged([&](DownloadOperation&, EmptyEventArgs&) {
      ++changes;
      return S_OK;
    });
    (void)world.loop().start_timer(2s, [&] {
      if (c.cancel) {
        (void)held->put_Cancel(true);
      } else {
        EXPECT_EQ(held->put_ResultFilePath(target), S_OK);
      }
      (void)deferral->Complete();
    });
    world.advance(2s);
    world.run_until_idle();
    world.finish_download(*operation);  // the transfer ends after the decision; too late for a cancelled one
    world.run_until_idle();
    EXPECT_EQ(*operation->get_State(), c.state);
    EXPECT_EQ(*operation->get_InterruptReason(), c.reason);
    EXPECT_EQ(changes, c.changes);
    EXPECT_FALSE(*operation->get_CanResume());
    EXPECT_EQ(operation->Pause(), E_NOTIMPL);
    if (c.cancel) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(read_file(target), kFileBytes);
    }
    (void)(*view->as_WebView_4())->remove_DownloadStarting(*token);
  }
}

// A path that cannot take the file interrupts the download with FILE_FAILED; a loader that refuses downloads raises
// nothing and writes nothing.
TEST_F(FakeDecisions, UnwritablePathsFailAndRefusingLoadersRaiseNothing) {
  std::vector<std::shared_ptr<DownloadOperation>> operations;
  (void)(*view->as_WebView_4())->add_DownloadStarting([&](WebView&, DownloadStartingEventArgs& args) {
    operations.push_back(*args.get_DownloadOperation());
    return args.put_ResultFilePath((folder / "missing" / "file.bin").string());
  });
  world.start_download(*view, "https://a.test/file.bin", -1);
  world.run_until_idle();
  ASSERT_EQ(operations.size(), 1u);
  world.finish_download(*operations[0]);
  world.run_until_idle();
  EXPECT_EQ(*operations[0]->get_State(), DownloadState::INTERRUPTED);
  EXPECT_EQ(*operations[0]->get_InterruptReason(), DownloadInterruptReason::FILE_FAILED);

  world.deny_downloads();
  world.start_download(*view, "https://a.test/file.bin", -1);
  world.run_until_idle();
  EXPECT_EQ(operations.size(), 1u);
  EXPECT_TRUE(fs::is_empty(folder));
}

// A document behind Basic authentication: left to the default, the page is the server's 401 and no credentials were
// sent; answered late with "u"/"p", the request carries "Basic dTpw" and the document loads. Without a handler the 401
// is the page at once.
TEST_F(FakeDecisions, AuthenticationChallengesAnsweredByHandlers) {
  world.web().add(Route::basic_auth("https://a.test/private", "nomvel", "Basic dTpw", "<title>inside</title>",
                                    "<title>refused</title>"));
  struct Case {
    const char* name;
    bool handler;
    bool sign_in;
    int http_status;
    const char* title;
    int challenges;
  };
  constexpr Case kCases[] = {
      {"no handler", false, false, 401, "refused", 0},
      {"default", true, false, 401, "refused", 1},
      {"signed in late", true, true, 200, "inside", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    go("https://a.test/");
    int challenges = 0;
    std::optional<EventToken> token;
    if (c.handler) {
      token = *(*view->as_WebView_10())->add_BasicAuthenticationRequested(
          [&](WebView&, BasicAuthenticationRequestedEventArgs& args) {
            ++challenges;
            EXPECT_EQ(*args.get_Uri(), "https://a.test/private");
            EXPECT_EQ(*args.get_Challenge(), "Basic realm=\"nomvel\"");
            if (!c.sign_in) return S_OK;
            auto deferral = *args.GetDeferral();
            auto keep = args.shared_from_this();
            (void)world.loop().start_timer(2s, [keep, deferral] {
              (void)(*keep->get_Response())->put_UserName("u");
              (void)(*keep->get_Response())->put_Password("p");
              (void)deferral->Complete();
            });
            return S_OK;
          });
    }
    ended.clear();
    ASSERT_EQ(view->Navigate("https://a.test/private"), S_OK);
    world.run_until_idle();
    world.advance(2s);
    world.run_until_idle();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].http_status, c.http_status);
    EXPECT_EQ(*view->get_DocumentTitle(), c.title);
    EXPECT_EQ(challenges, c.challenges);
    if (token) (void)(*view->as_WebView_10())->remove_BasicAuthenticationRequested(*token);
  }
}

// The password a handler puts is kept by the fake only in wiped memory: whether it is used at once, late, or not at
// all, no block freed on the way still holds it. (The user name is the fake's trace's to show.)
TEST_F(FakeDecisions, CredentialsPutAreWipedBeforeTheirMemoryIsFreed) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the allocator spy needs the address sanitizer's hooks";
#else
  namespace spy = freed_secret_spy;
  ASSERT_TRUE(spy::install());
  const std::string pair = "ann:" + std::string(spy::kPassword);
  world.web().add(Route::basic_auth("https://a.test/private", "nomvel",
                                    "Basic " + nomvel::platform::cdp::base64_of(pair), "<title>inside</title>",
                                    "<title>refused</title>"));
  enum class Answer { AtOnce, Late, DeferralDropped };
  struct Case {
    const char* name;
    Answer answer;
    int http_status;
  };
  constexpr Case kCases[] = {
      {"answered at once", Answer::AtOnce, 200},
      {"answered late", Answer::Late, 200},
      {"deferral dropped", Answer::DeferralDropped, 401},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    go("https://a.test/");
    if (c.answer == Answer::DeferralDropped) {
      expect_fault("BasicAuthenticationRequested deferral", FaultKind::dropped_uncompleted);
    }
    const EventToken token = *(*view->as_WebView_10())->add_BasicAuthenticationRequested(
        [&](WebView&, BasicAuthenticationRequestedEventArgs& args) {
          (void)(*args.get_Response())->put_UserName("ann");
          (void)(*args.get_Response())->put_Password(spy::kPassword);
          if (c.answer == Answer::AtOnce) return S_OK;
          auto deferral = *args.GetDeferral();
          (void)world.loop().start_timer(2s, [deferral, complete = c.answer == Answer::Late] {
            if (complete) (void)deferral->Complete();
          });
          return S_OK;
        });
    ended.clear();
    const int leaked = spy::leaked_while([&] {
      ASSERT_EQ(view->Navigate("https://a.test/private"), S_OK);
      world.run_until_idle();
      world.advance(2s);
      world.run_until_idle();
    });
    EXPECT_EQ(leaked, 0);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].http_status, c.http_status);
    (void)(*view->as_WebView_10())->remove_BasicAuthenticationRequested(token);
  }
#endif
}

// A certificate nobody trusts: ServerCertificateErrorDetected once, and the navigation ends once with the
// certificate's status unless the handler allowed it; a dropped deferral cancels.
TEST_F(FakeDecisions, CertificateErrorsEndTheNavigationUnlessAllowed) {
  Route untrusted = Route::failing_with("https://bad.test/", "net::ERR_CERT_AUTHORITY_INVALID");
  untrusted.body = "<title>through</title>";
  world.web().add(untrusted);
  struct Case {
    const char* name;
    ServerCertificateErrorAction action;
    bool drop_deferral;
    bool success;
    WebErrorStatus status;
  };
  constexpr Case kCases[] = {
      {"cancel", ServerCertificateErrorAction::CANCEL, false, false, WebErrorStatus::CERTIFICATE_IS_INVALID},
      {"default", ServerCertificateErrorAction::DEFAULT, false, false, WebErrorStatus::CERTIFICATE_IS_INVALID},
      {"dropped", ServerCertificateErrorAction::ALWAYS_ALLOW, true, false, WebErrorStatus::CERTIFICATE_IS_INVALID},
      {"allowed", ServerCertificateErrorAction::ALWAYS_ALLOW, false, true, WebErrorStatus::UNKNOWN},
  };
  WebView_14& certificates = **view->as_WebView_14();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int detected = 0;
    if (c.drop_deferral) expect_fault("ServerCertificateErrorDetected deferral", FaultKind::dropped_uncompleted);
    auto token = *certificates.add_ServerCertificateErrorDetected(
        [&](WebView&, ServerCertificateErrorDetectedEventArgs& args) {
          ++detected;
          EXPECT_EQ(*args.get_ErrorStatus(), WebErrorStatus::CERTIFICATE_IS_INVALID);
          EXPECT_EQ(*args.get_RequestUri(), "https://bad.test/");
          if (c.drop_deferral) (void)args.GetDeferral();  // taken and dropped at once
          return args.put_Action(c.action);
        });
    go("https://bad.test/");
    EXPECT_EQ(detected, 1);
    EXPECT_EQ(ended[0].success, c.success);
    EXPECT_EQ(ended[0].status, c.status);
    (void)certificates.remove_ServerCertificateErrorDetected(token);
  }
  std::optional<Hr> cleared;
  ASSERT_EQ(certificates.ClearServerCertificateErrorActions([&](Hr hr) { cleared = hr; }), S_OK);
  world.run_until_idle();
  EXPECT_EQ(cleared, S_OK);
}

// With the default dialogs off every dialog is answered before anything is shown, with what the page's call returns;
// with them on each is shown and the page waits.
TEST_F(FakeDecisions, ScriptDialogsOffAreAnsweredUnseen) {
  struct Case {
    const char* type;
    const char* answer;
  };
  constexpr Case kCases[] = {{"alert", "null"}, {"confirm", "false"}, {"prompt", "null"}, {"beforeunload", "true"}};
  Settings& settings = **view->get_Settings();
  for (const bool enabled : {false, true}) {
    ASSERT_EQ(settings.put_AreDefaultScriptDialogsEnabled(enabled), S_OK);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.type);
      std::optional<std::optional<std::string>> answered;
      world.open_script_dialog(*view, c.type, [&](std::optional<std::string> json) { answered = json; });
      world.run_until_idle();
      ASSERT_TRUE(answered.has_value());
      if (enabled) {
        EXPECT_FALSE(answered->has_value());
      } else {
        EXPECT_EQ(answered->value_or("shown"), c.answer);
      }
    }
  }
}

// The browser's print preview is shown; the layer has no system print dialog.
TEST_F(FakeDecisions, PrintShowsTheBrowsersPreviewOnly) {
  WebView_16& print = **view->as_WebView_16();
  EXPECT_EQ(print.ShowPrintUI(PrintDialogKind::BROWSER), S_OK);
  EXPECT_EQ(print.ShowPrintUI(PrintDialogKind::SYSTEM), E_NOTIMPL);
  world.run_until_idle();
  EXPECT_EQ(std::count(world.trace().begin(), world.trace().end(), "view 1 ShowPrintUI kind=browser"), 1);
  world.withhold(Interface::WebView_16);
  ASSERT_FALSE(view->as_WebView_16().has_value());
  EXPECT_EQ(view->as_WebView_16().error(), E_NOINTERFACE);
}

// At each commit of a web origin every kind decided ahead is asked about once, without a deferral or a user's
// gesture, and the answer applies to the origin: a policy that denies geolocation leaves it denied. Documents of no
// web origin ask nothing.
TEST_F(FakeDecisions, PermissionsAreDecidedAheadAtEachCommit) {
  std::vector<PermissionKind> asked;
  (void)view->add_PermissionRequested([&](WebView&, PermissionRequestedEventArgs& args) {
    const PermissionKind kind = *args.get_PermissionKind();
    asked.push_back(kind);
    EXPECT_FALSE(*args.get_IsUserInitiated());
    EXPECT_EQ(args.GetDeferral().error(), E_NOTIMPL);
    EXPECT_EQ(*args.get_Uri(), "https://a.test/");
    if (kind == PermissionKind::GEOLOCATION) return args.put_State(PermissionState::DENY);
    if (kind == PermissionKind::CAMERA) return args.put_State(PermissionState::ALLOW);
    return S_OK;
  });
  go("about:blank");
  EXPECT_TRUE(asked.empty());
  go("https://a.test/");
  EXPECT_EQ(asked, std::vector<PermissionKind>(std::begin(kPermissionKindsDecidedAhead),
                                               std::end(kPermissionKindsDecidedAhead)));
  struct Case {
    PermissionKind kind;
    std::optional<PermissionState> applied;
  };
  const Case kCases[] = {
      {PermissionKind::GEOLOCATION, PermissionState::DENY},
      {PermissionKind::CAMERA, PermissionState::ALLOW},
      {PermissionKind::NOTIFICATIONS, PermissionState::DEFAULT},
      {PermissionKind::AUTOPLAY, std::nullopt},  // not the browser's per origin
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(world.applied_permission(*view, "https://a.test", c.kind), c.applied) << static_cast<int>(c.kind);
  }
}

// A profile's settings read back, skip the question for their kind and origin, and are kept across a browser restart;
// DEFAULT removes one; an origin that is not a web origin is refused; a private profile keeps nothing.
TEST_F(FakeDecisions, ProfileSettingsReadBackAndOutliveTheBrowser) {
  const auto settings_of = [&](WebView& of) {
    std::vector<PermissionSetting> read;
    EXPECT_EQ((*(*(*of.as_WebView_13())->get_Profile())->as_Profile4())->GetNonDefaultPermissionSettings(
                  [&](Hr hr, std::vector<PermissionSetting> settings) {
                    EXPECT_EQ(hr, S_OK);
                    read = std::move(settings);
                  }),
              S_OK);
    world.run_until_idle();
    return read;
  };
  Profile4& profile = **(*(*view->as_WebView_13())->get_Profile())->as_Profile4();
  const auto set = [&](PermissionKind kind, const char* origin, PermissionState state) {
    return profile.SetPermissionState(kind, origin, state, [](Hr hr) { EXPECT_EQ(hr, S_OK); });
  };
  EXPECT_EQ(set(PermissionKind::NOTIFICATIONS, "https://a.test/some/page?q", PermissionState::ALLOW), S_OK);
  EXPECT_EQ(set(PermissionKind::CAMERA, "https://a.test", PermissionState::DENY), S_OK);
  EXPECT_EQ(set(PermissionKind::CAMERA, "https://a.test", PermissionState::DEFAULT), S_OK);
  EXPECT_EQ(set(PermissionKind::CAMERA, "file:///etc/passwd", PermissionState::ALLOW), E_INVALIDARG);
  EXPECT_EQ(set(PermissionKind::UNKNOWN_PERMISSION, "https://a.test", PermissionState::ALLOW), E_INVALIDARG);
  world.run_until_idle();
  const std::vector<PermissionSetting> expected{
      {PermissionKind::NOTIFICATIONS, "https://a.test", PermissionState::ALLOW}};
  EXPECT_EQ(settings_of(*view), expected);

  std::vector<PermissionKind> asked;
  (void)view->add_PermissionRequested([&](WebView&, PermissionRequestedEventArgs& args) {
    asked.push_back(*args.get_PermissionKind());
    return args.put_State(PermissionState::DENY);
  });
  go("https://a.test/");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), PermissionKind::NOTIFICATIONS), 0);
  EXPECT_EQ(world.applied_permission(*view, "https://a.test", PermissionKind::NOTIFICATIONS), PermissionState::ALLOW);

  // The browser goes and a new one starts on the same folder: the setting is still there.
  world.exit_browser(*environment, BrowserProcessExitKind::NORMAL);
  world.run_until_idle();
  controller.reset();
  view.reset();
  std::shared_ptr<Environment> again;
  (void)world.CreateCoreWebView2EnvironmentWithOptions({}, "/profiles/default", {},
                                                       [&](Hr, std::shared_ptr<Environment> made) { again = made; });
  world.run_until_idle();
  ASSERT_TRUE(again);
  ASSERT_NE(again, environment);
  for (const bool in_private : {false, true}) {
    ControllerOptions options;
    options.is_in_private_mode_enabled = in_private;
    std::shared_ptr<Controller> made;
    (void)(*again->as_Environment10())->CreateCoreWebView2ControllerWithOptions(
        HWND{4}, options, [&](Hr, std::shared_ptr<Controller> controller) { made = std::move(controller); });
    world.run_until_idle();
    ASSERT_TRUE(made);
    EXPECT_EQ(settings_of(**made->get_CoreWebView2()), in_private ? std::vector<PermissionSetting>{} : expected);
  }
}

// Ctrl+S raises SaveAsUIShowing. Cancelled: no dialog is asked for and nothing is written. Suppressed and not
// cancelled: the page goes to the default path without a dialog. Otherwise the layer's dialog is asked, and its answer
// (or its cancel) decides; ShowSaveAsUI goes the same way and answers the result.
TEST_F(FakeDecisions, SaveAsWritesThePageWhereTheEventOrTheDialogSays) {
  world.set_downloads_folder(folder.string());
  go("https://a.test/");
  const std::string default_path = (folder / "A.html").string();
  const std::string chosen = (folder / "chosen.html").string();
  struct Case {
    const char* name;
    bool cancel;
    bool suppress;
    std::optional<const char*> dialog_answer;  // the file name the dialog answers, in the folder
    bool dialog_asked;
    const char* written;  // the file name written, or nullptr
    SaveAsUIResult result;
  };
  const Case kCases[] = {
      {"cancelled", true, true, std::nullopt, false, nullptr, SaveAsUIResult::CANCELLED},
      {"suppressed", false, true, std::nullopt, false, "A.html", SaveAsUIResult::SUCCESS},
      {"dialog answered", false, false, "chosen.html", true, "chosen.html", SaveAsUIResult::SUCCESS},
      {"dialog cancelled", false, false, std::nullopt, true, nullptr, SaveAsUIResult::CANCELLED},
  };
  WebView_25& save = **view->as_WebView_25();
  for (const bool through_member : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (through_member ? " (ShowSaveAsUI)" : " (Ctrl+S)"));
      fs::remove_all(folder);
      fs::create_directories(folder);
      world.save_dialog().asked.clear();
      world.save_dialog().next_answer =
          c.dialog_answer ? std::optional<std::string>((folder / *c.dialog_answer).string()) : std::nullopt;
      auto token = *save.add_SaveAsUIShowing([&](WebView&, SaveAsUIShowingEventArgs& args) {
        EXPECT_EQ(*args.get_SaveAsFilePath(), default_path);
        (void)args.put_SuppressDefaultDialog(c.suppress);
        return args.put_Cancel(c.cancel);
      });
      std::optional<SaveAsUIResult> result;
      if (through_member) {
        ASSERT_EQ(save.ShowSaveAsUI([&](Hr hr, SaveAsUIResult r) {
          EXPECT_EQ(hr, S_OK);
          result = r;
        }), S_OK);
      } else {
        world.show_save_as_ui(*view);
      }
      world.run_until_idle();
      if (through_member) EXPECT_EQ(result, c.result);
      EXPECT_EQ(world.save_dialog().asked, c.dialog_asked ? std::vector<std::string>{default_path}
                                                          : std::vector<std::string>{});
      std::vector<std::string> files;
      for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
      EXPECT_EQ(files, c.written ? std::vector<std::string>{c.written} : std::vector<std::string>{});
      if (c.written) EXPECT_EQ(read_file(folder / c.written), "<title>A</title>");
      (void)save.remove_SaveAsUIShowing(token);
    }
  }
}

// One save at a time: while a save waits on its handler's deferral, ShowSaveAsUI fails with ERROR_BUSY and Ctrl+S
// raises nothing; once it ended, the next one goes as usual.
TEST_F(FakeDecisions, ASecondSaveAsWhileOneShowsIsRefused) {
  world.set_downloads_folder(folder.string());
  go("https://a.test/");
  WebView_25& save = **view->as_WebView_25();
  int raised = 0;
  std::shared_ptr<Deferral> deferral;
  (void)save.add_SaveAsUIShowing([&](WebView&, SaveAsUIShowingEventArgs& args) {
    ++raised;
    (void)args.put_Cancel(true);
    deferral = *args.GetDeferral();
    return S_OK;
  });
  std::vector<SaveAsUIResult> results;
  const auto show = [&] { return save.ShowSaveAsUI([&](Hr, SaveAsUIResult result) { results.push_back(result); }); };
  ASSERT_EQ(show(), S_OK);
  EXPECT_EQ(show(), HRESULT_FROM_WIN32(ERROR_BUSY));  // refused even before the first one was raised
  world.run_until_idle();
  ASSERT_EQ(raised, 1);
  EXPECT_EQ(show(), HRESULT_FROM_WIN32(ERROR_BUSY));
  world.show_save_as_ui(*view);
  world.run_until_idle();
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(results.empty());

  ASSERT_EQ(deferral->Complete(), S_OK);
  world.run_until_idle();
  EXPECT_EQ(results, std::vector<SaveAsUIResult>{SaveAsUIResult::CANCELLED});
  ASSERT_EQ(show(), S_OK);
  world.run_until_idle();
  EXPECT_EQ(raised, 2);
  (void)deferral->Complete();
  world.run_until_idle();
  EXPECT_EQ(results.size(), 2u);
}

// Clearing the profile's site settings (SETTINGS, or the whole profile) forgets the kept permission settings; clearing
// other kinds keeps them.
TEST_F(FakeDecisions, ClearingSiteSettingsForgetsTheKeptPermissions) {
  Profile2& data = **(*(*view->as_WebView_13())->get_Profile())->as_Profile2();
  Profile4& permissions = **(*(*view->as_WebView_13())->get_Profile())->as_Profile4();
  const auto kept = [&] {
    std::vector<PermissionSetting> read;
    EXPECT_EQ(permissions.GetNonDefaultPermissionSettings([&](Hr, std::vector<PermissionSetting> settings) {
      read = std::move(settings);
    }), S_OK);
    world.run_until_idle();
    return read.size();
  };
  struct Case {
    const char* name;
    BrowsingDataKinds kinds;
    std::size_t left;
  };
  constexpr Case kCases[] = {
      {"cookies and storage", BrowsingDataKinds::COOKIES | BrowsingDataKinds::ALL_SITE, 1},
      {"site settings", BrowsingDataKinds::SETTINGS, 0},
      {"the whole profile", BrowsingDataKinds::ALL_PROFILE, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(permissions.SetPermissionState(PermissionKind::NOTIFICATIONS, "https://a.test", PermissionState::ALLOW,
                                             [](Hr) {}),
              S_OK);
    world.run_until_idle();
    ASSERT_EQ(kept(), 1u);
    std::optional<Hr> cleared;
    ASSERT_EQ(data.ClearBrowsingData(c.kinds, [&](Hr hr, ClearBrowsingDataOutcome) { cleared = hr; }), S_OK);
    world.run_until_idle();
    EXPECT_EQ(cleared, S_OK);
    EXPECT_EQ(kept(), c.left);
    EXPECT_EQ(world.applied_permission(*view, "https://a.test", PermissionKind::NOTIFICATIONS).has_value(), c.left != 0);
  }
}

}  // namespace fake_decisions_test
