// The fail-closed event handlers: each refuses first and keeps the refusal when a later call fails or no callback
// lets the event through.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "nomvel/webview_host/webview_handlers.hpp"

namespace webview_handlers_test {

using namespace nomvel::webview_host;
namespace wv = nomvel::platform::webview2;

// Event arguments that record every call and can fail the n-th one (1-based), for the failures the fake cannot make.
struct Recorder {
  std::vector<std::string> calls;
  // 0 means that no call fails, because the list already holds at least one entry when the two are
  // compared.
  std::size_t fail_at = 0;
  // Records first and then decides, so a failing call is still in the list. With fail_at 2 the
  // second entry is the one that failed, and anything after it was called in spite of the failure.
  wv::Hr call(std::string what) {
    calls.push_back(std::move(what));
    return calls.size() == fail_at ? wv::E_FAIL : wv::S_OK;
  }
  // A read that counts as a call: it takes its place in the list and can be made to fail. Getters
  // that return a constant directly stay out of the count and cannot shift fail_at.
  template <class T>
  wv::Result<T> get(std::string what, T value) {
    if (call(std::move(what)).failed()) return std::unexpected(wv::E_FAIL);
    return value;
  }
};

// Stands in where a handler takes a deferral; completing it has no effect, as no event is waiting
// here.
struct NullDeferral final : wv::Deferral {
  wv::Hr Complete() override { return wv::S_OK; }
};

// The state is recorded as its WebView2 number: 0 is the default, which lets WebView2 prompt, 1
// allows and 2 denies. An expected "state 2" at the front is therefore the refusal.
struct PermissionArgs final : wv::PermissionRequestedEventArgs, Recorder {
  // Set per case by the prompt test; the other tests keep the microphone.
  wv::PermissionKind kind = wv::PermissionKind::MICROPHONE;
  wv::Result<std::string> get_Uri() override { return get<std::string>("get_Uri", "https://a.test/"); }
  wv::Result<wv::PermissionKind> get_PermissionKind() override { return get("get_PermissionKind", kind); }
  wv::Result<bool> get_IsUserInitiated() override { return true; }
  wv::Result<wv::PermissionState> get_State() override { return wv::PermissionState::DEFAULT; }
  // Only records. get_State goes on answering the default, so a test learns the outcome from the
  // last state in the list, not by reading it back.
  wv::Hr put_State(wv::PermissionState state) override { return call("state " + std::to_string(int(state))); }
  wv::Result<bool> get_SavesInProfile() override { return false; }
  wv::Hr put_SavesInProfile(bool saves) override { return call(saves ? "saves" : "not saved"); }
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override { return std::make_shared<NullDeferral>(); }
};

// Marking the event handled is the refusal, since WebView2 then opens no window of its own. Reads
// that the handler makes after that are recorded too, so a test can fail them one at a time.
struct NewWindowArgs final : wv::NewWindowRequestedEventArgs, Recorder {
  wv::Result<std::string> get_Uri() override { return get<std::string>("get_Uri", "https://b.test/"); }
  wv::Result<bool> get_IsUserInitiated() override { return get("get_IsUserInitiated", true); }
  wv::Result<bool> get_Handled() override { return false; }
  wv::Hr put_Handled(bool handled) override { return call(handled ? "handled" : "not handled"); }
  wv::Hr put_NewWindow(std::shared_ptr<wv::WebView>) override { return call("new window"); }
  // Recorded, unlike the deferral of the other argument types here, because a request that is
  // answered later depends on it.
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override {
    return get<std::shared_ptr<wv::Deferral>>("GetDeferral", std::make_shared<NullDeferral>());
  }
};

// The reads of the address, the redirect flag and the navigation id are recorded along with the
// cancelling, which makes their order visible to the tests.
struct StartingArgs final : wv::NavigationStartingEventArgs, Recorder {
  std::string uri = "https://c.test/";
  wv::Result<std::string> get_Uri() override { return get("get_Uri", uri); }
  wv::Result<bool> get_IsUserInitiated() override { return true; }
  wv::Result<bool> get_IsRedirected() override { return get("get_IsRedirected", false); }
  wv::Result<std::uint64_t> get_NavigationId() override { return get<std::uint64_t>("get_NavigationId", 5); }
  // A fixed answer that does not follow put_Cancel; what the handler decided is in the list of
  // calls.
  wv::Result<bool> get_Cancel() override { return true; }
  wv::Hr put_Cancel(bool cancel) override { return call(cancel ? "cancel" : "go on"); }
};

// Cancelling is the refusal of a download, so a "go on" in the list means it was let through.
struct DownloadArgs final : wv::DownloadStartingEventArgs, Recorder {
  wv::Result<std::shared_ptr<wv::DownloadOperation>> get_DownloadOperation() override {
    // Succeeds with a null operation unless the call is made to fail, so this type suits only
    // tests that end before an operation is used. The completion test works with the fake's real
    // downloads instead.
    return get<std::shared_ptr<wv::DownloadOperation>>("get_DownloadOperation", nullptr);
  }
  wv::Result<bool> get_Cancel() override { return true; }
  wv::Hr put_Cancel(bool cancel) override { return call(cancel ? "cancel" : "go on"); }
  wv::Result<std::string> get_ResultFilePath() override { return std::string(); }
  wv::Hr put_ResultFilePath(std::string) override { return call("path"); }
  wv::Result<bool> get_Handled() override { return false; }
  wv::Hr put_Handled(bool handled) override { return call(handled ? "handled" : "not handled"); }
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override { return std::make_shared<NullDeferral>(); }
};

// Two settings make up this refusal: Cancel stops the request, and Handled keeps WebView2's own
// certificate dialog away.
struct CertificateArgs final : wv::ClientCertificateRequestedEventArgs, Recorder {
  wv::Result<std::string> get_Host() override { return std::string("d.test"); }
  wv::Result<std::int32_t> get_Port() override { return 443; }
  wv::Result<bool> get_Cancel() override { return false; }
  wv::Hr put_Cancel(bool cancel) override { return call(cancel ? "cancel" : "go on"); }
  wv::Result<bool> get_Handled() override { return false; }
  wv::Hr put_Handled(bool handled) override { return call(handled ? "handled" : "not handled"); }
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override { return std::make_shared<NullDeferral>(); }
};

// Handled is the refusal here: it suppresses WebView2's own menu. The menu items and the target
// are null, so a callback used with this type must not look into them.
struct ContextMenuArgs final : wv::ContextMenuRequestedEventArgs, Recorder {
  wv::Result<std::shared_ptr<wv::ContextMenuItemCollection>> get_MenuItems() override { return nullptr; }
  wv::Result<std::shared_ptr<wv::ContextMenuTarget>> get_ContextMenuTarget() override { return nullptr; }
  wv::Result<wv::POINT> get_Location() override { return wv::POINT{}; }
  wv::Result<std::int32_t> get_SelectedCommandId() override { return -1; }
  wv::Hr put_SelectedCommandId(std::int32_t) override { return call("command"); }
  wv::Result<bool> get_Handled() override { return false; }
  wv::Hr put_Handled(bool handled) override { return call(handled ? "handled" : "not handled"); }
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override { return std::make_shared<NullDeferral>(); }
};

// Cancel alone is the refusal. The response is null, as no credentials are to be filled in.
struct AuthenticationArgs final : wv::BasicAuthenticationRequestedEventArgs, Recorder {
  wv::Result<std::string> get_Uri() override { return std::string("https://e.test/"); }
  wv::Result<std::string> get_Challenge() override { return std::string("Basic realm=x"); }
  wv::Result<std::shared_ptr<wv::BasicAuthenticationResponse>> get_Response() override { return nullptr; }
  wv::Result<bool> get_Cancel() override { return false; }
  wv::Hr put_Cancel(bool cancel) override { return call(cancel ? "cancel" : "go on"); }
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override { return std::make_shared<NullDeferral>(); }
};

// Refusing takes two settings, one to cancel the save and one to suppress the dialog. Both are
// written out as words, so the lists show which of them was taken back.
struct SaveAsArgs final : wv::SaveAsUIShowingEventArgs, Recorder {
  wv::Result<std::string> get_ContentMimeType() override { return std::string("text/html"); }
  wv::Result<bool> get_Cancel() override { return false; }
  wv::Hr put_Cancel(bool cancel) override { return call(cancel ? "cancel" : "go on"); }
  wv::Result<bool> get_SuppressDefaultDialog() override { return false; }
  wv::Hr put_SuppressDefaultDialog(bool suppress) override { return call(suppress ? "no dialog" : "dialog"); }
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override { return std::make_shared<NullDeferral>(); }
  wv::Result<std::string> get_SaveAsFilePath() override { return std::string(); }
  wv::Hr put_SaveAsFilePath(std::string) override { return call("path"); }
};

// Every callback lets its event through.
HandlerContext permissive() {
  // With callbacks that agree to everything, a refusal that remains in a test can only come from
  // the failed call.
  auto callbacks = std::make_shared<WebViewCallbacks>();
  callbacks->new_window = [](NewWindowRequest) {};
  callbacks->download_started = [](std::string_view, std::string&) { return true; };
  callbacks->permission_policy = [](PermissionKindCode) { return kPermissionAllow; };
  callbacks->navigation = [](std::string_view) { return true; };
  callbacks->context_menu = [](wv::ContextMenuRequestedEventArgs&) { return true; };
  callbacks->download_intercept = [](wv::DownloadStartingEventArgs&) {};
  callbacks->save_as = [](wv::WebView&) { return true; };
  // The container, the controller and the flags stay at their defaults, as the handlers called
  // with this context directly do not need them.
  HandlerContext context;
  context.callbacks = callbacks;
  return context;
}

class Handlers : public host_fixture::HostTest {};

// Each block plans one failure and then checks two things: the error is returned, and no later
// call takes the refusal back. The list must therefore begin with the refusing call and end with
// the failed one.
TEST_F(Handlers, EveryHandlerRefusesFirstAndStaysRefusedWhenTheNextCallFails) {
  auto view = make_view();
  const HandlerContext context = permissive();
  {
    PermissionArgs args;
    args.fail_at = 3;  // the refusal, the profile flag (ignored), then the kind
    // A failure of the second call, the profile flag, would not have ended the handler, which is
    // why the planned failure sits on the third.
    EXPECT_EQ(on_permission_requested(context, args), wv::E_FAIL);
    EXPECT_EQ(args.calls.front(), "state 2");
    EXPECT_EQ(args.calls.size(), 3u);
  }
  {
    NewWindowArgs args;
    args.fail_at = 2;
    EXPECT_EQ(on_new_window_requested(context, args), wv::E_FAIL);
    // The list ends at the failed read: the callback would have accepted the window, but a request
    // without a known address never gets that far.
    EXPECT_EQ(args.calls, (std::vector<std::string>{"handled", "get_Uri"}));
  }
  {
    StartingArgs args;
    args.fail_at = 2;
    EXPECT_EQ(on_navigation_starting(context, args), wv::E_FAIL);
    // No "go on" follows, so the navigation stays cancelled although the callback would allow it.
    EXPECT_EQ(args.calls, (std::vector<std::string>{"cancel", "get_Uri"}));
  }
  // Both handlers have the same signature and the same duty. Their calls after the first may
  // differ, so only the leading "cancel" and the absence of "go on" are checked.
  for (auto handler : {on_download_starting, intercept_download}) {
    DownloadArgs args;
    args.fail_at = 2;
    EXPECT_EQ(handler(context, args), wv::E_FAIL);
    EXPECT_EQ(args.calls.front(), "cancel");
    EXPECT_EQ(std::ranges::count(args.calls, "go on"), 0);
  }
  {
    CertificateArgs args;
    // Fails the second half of the refusal. Because cancelling comes first, the request is already
    // stopped when marking it handled does not work.
    args.fail_at = 2;
    EXPECT_EQ(refuse_client_certificate(args), wv::E_FAIL);
    EXPECT_EQ(args.calls, (std::vector<std::string>{"cancel", "handled"}));
  }
  {
    SaveAsArgs args;
    // Even when the dialog cannot be suppressed, the save has been cancelled before it, and the
    // callback's yes is not acted upon.
    args.fail_at = 2;
    EXPECT_EQ(on_save_as_ui_showing(context, *view.webview, args), wv::E_FAIL);
    EXPECT_EQ(args.calls, (std::vector<std::string>{"cancel", "no dialog"}));
  }
  {
    // The menu the callback lets through is WebView2's own: a failure on the way there leaves it handled.
    ContextMenuArgs args;
    args.fail_at = 2;
    EXPECT_EQ(on_context_menu_requested(context, args), wv::E_FAIL);
    EXPECT_EQ(args.calls, (std::vector<std::string>{"handled", "not handled"}));
    ContextMenuArgs failing_first;
    // Now the refusal itself fails, which is the one case where nothing protects the event yet.
    failing_first.fail_at = 1;
    int asked = 0;
    HandlerContext counting = permissive();
    // The set of callbacks is copied, so that only the context-menu one is replaced and the others
    // go on agreeing.
    auto callbacks = std::make_shared<WebViewCallbacks>(*counting.callbacks);
    callbacks->context_menu = [&](wv::ContextMenuRequestedEventArgs&) { return ++asked, true; };
    counting.callbacks = callbacks;
    EXPECT_EQ(on_context_menu_requested(counting, failing_first), wv::E_FAIL);
    EXPECT_EQ(asked, 0) << "nothing is asked once the refusal itself failed";
  }
  {
    AuthenticationArgs args;
    // This handler makes a single call, so the only thing left to check is that its failure is
    // returned and not swallowed.
    args.fail_at = 1;
    EXPECT_EQ(refuse_basic_authentication(args), wv::E_FAIL);
    EXPECT_EQ(args.calls, (std::vector<std::string>{"cancel"}));
  }

  // Without callbacks every refusal stands.
  const HandlerContext closed;
  PermissionArgs permission;
  EXPECT_EQ(on_permission_requested(closed, permission), wv::S_OK);
  // The kind is read even without a policy to ask, but no second state follows, so the denial
  // remains.
  EXPECT_EQ(permission.calls, (std::vector<std::string>{"state 2", "not saved", "get_PermissionKind"}));
  NewWindowArgs window;
  EXPECT_EQ(on_new_window_requested(closed, window), wv::S_OK);
  // Without a callback there is nobody to hand the address to, so it is not even read.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"handled"}));
  SaveAsArgs save;
  EXPECT_EQ(on_save_as_ui_showing(closed, *view.webview, save), wv::S_OK);
  EXPECT_EQ(save.calls, (std::vector<std::string>{"cancel", "no dialog"}));
  DownloadArgs download;
  EXPECT_EQ(refuse_download(download), wv::S_OK);
  EXPECT_EQ(download.calls, (std::vector<std::string>{"cancel"}));
  ContextMenuArgs menu;
  EXPECT_EQ(on_context_menu_requested(closed, menu), wv::S_OK);
  EXPECT_EQ(menu.calls, (std::vector<std::string>{"handled"}));
  AuthenticationArgs authentication;
  EXPECT_EQ(refuse_basic_authentication(authentication), wv::S_OK);
  EXPECT_EQ(authentication.calls, (std::vector<std::string>{"cancel"}));
}

// The callback takes precedence over the flag, and the flag over doing nothing. In the third case
// both are set: the callback runs once and the container stays, because closing is then the
// owner's business.
TEST_F(Handlers, AWindowCloseRequestClosesTheContainerOnlyWhenTheViewSaysSo) {
  struct Case {
    bool callback;
    bool close_on_request;
    bool container_left;
    int called;
  };
  const Case cases[] = {
      {false, false, true, 0},
      {false, true, false, 0},
      {true, true, true, 1},  // the owner's callback decides, not the flag
  };
  for (const Case& c : cases) {
    // A new view per case, since a case may destroy its container.
    auto view = make_view();
    int called = 0;
    HandlerContext context;
    if (c.callback) {
      auto callbacks = std::make_shared<WebViewCallbacks>();
      callbacks->close_requested = [&](wv::WebView&, wv::EmptyEventArgs&) { ++called; };
      context.callbacks = callbacks;
    }
    context.flags.close_on_request = c.close_on_request;
    // The handler destroys the window named in the context, not one it finds through the sender,
    // so the context has to carry it.
    context.container = view.container;
    wv::EmptyEventArgs args;
    EXPECT_EQ(on_window_close_requested(context, *view.webview, args), wv::S_OK);
    // IsWindow returns a Win32 BOOL, where any value other than zero means true, hence the
    // comparison with FALSE.
    EXPECT_EQ(windows.IsWindow(view.container) != w32::FALSE, c.container_left);
    EXPECT_EQ(called, c.called);
  }
  // The flag asks for closing but the context names no container. The handler reports that as a
  // failure, so the request does not look as if it had been carried out.
  HandlerContext gone;
  gone.flags.close_on_request = true;
  wv::EmptyEventArgs args;
  auto view = make_view();
  EXPECT_TRUE(on_window_close_requested(gone, *view.webview, args).failed()) << "no container to destroy";
}

// Asking means going back to state 0, the default, in which WebView2 shows its prompt. Allowing
// ends in state 1, and a refusal adds nothing after the first "state 2".
TEST_F(Handlers, PermissionsArePromptedOnlyWhereThePromptMayShow) {
  struct Case {
    wv::PermissionKind kind;
    std::uint8_t answer;
    bool clipboard_flag;
    bool save_answers;
    std::vector<std::string> calls;
  };
  // Where answers may be saved, "saves" comes before "state 0", so the profile flag is in place
  // when the prompt becomes possible. Window management stays denied although the policy says ask.
  // The clipboard flag allows reading without the policy, and an answer of 2 leaves the denial
  // standing.
  const Case cases[] = {
      {wv::PermissionKind::MICROPHONE, kPermissionAsk, false, false,
       {"state 2", "not saved", "get_PermissionKind", "state 0"}},
      {wv::PermissionKind::MICROPHONE, kPermissionAsk, false, true,
       {"state 2", "not saved", "get_PermissionKind", "saves", "state 0"}},
      {wv::PermissionKind::WINDOW_MANAGEMENT, kPermissionAsk, false, true,
       {"state 2", "not saved", "get_PermissionKind"}},
      {wv::PermissionKind::CLIPBOARD_READ, 1, true, false, {"state 2", "not saved", "get_PermissionKind", "state 1"}},
      {wv::PermissionKind::CAMERA, kPermissionAllow, false, false,
       {"state 2", "not saved", "get_PermissionKind", "state 1"}},
      {wv::PermissionKind::CAMERA, 2, false, false, {"state 2", "not saved", "get_PermissionKind"}},
  };
  for (const Case& c : cases) {
    HandlerContext context = permissive();
    int asked = 0;
    // A new set holding only the policy replaces the permissive one, so no other callback can
    // influence the result.
    auto callbacks = std::make_shared<WebViewCallbacks>();
    callbacks->permission_policy = [&](PermissionKindCode) {
      ++asked;
      return c.answer;
    };
    context.callbacks = callbacks;
    context.flags.clipboard_read = c.clipboard_flag;
    context.flags.save_prompt_answers = c.save_answers;
    PermissionArgs args;
    args.kind = c.kind;
    EXPECT_EQ(on_permission_requested(context, args), wv::S_OK);
    EXPECT_EQ(args.calls, c.calls) << static_cast<int>(c.kind);
    // With the clipboard flag set, the decision is made without the policy; otherwise the policy
    // is asked exactly once per request, also when its answer is a refusal.
    EXPECT_EQ(asked, c.clipboard_flag ? 0 : 1);
  }
}

TEST(NewWindowForeground, CtrlOrTheMiddleButtonAskForTheBackgroundUnlessShiftIsDown) {
  struct Case {
    InputState input;
    bool foreground;
  };
  // The values stand for Ctrl, Shift and the middle button, in that order. Ctrl alone gives false,
  // Ctrl with Shift gives true again, and Shift alone changes nothing, as the foreground is
  // already the default.
  const Case cases[] = {
      {{false, false, false}, true}, {{true, false, false}, false}, {{true, true, false}, true},
      {{false, false, true}, false}, {{false, true, true}, true},   {{false, true, false}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(new_window_in_foreground(c.input), c.foreground);
}

// Goes through the fake's own event instead of recorded arguments, because the request outlives
// the handler and is answered only at the end of the test.
TEST_F(Handlers, ANewWindowRequestIsHandledBeforeTheCallbackWhichGetsTheForegroundFlag) {
  auto view = make_view();
  auto callbacks = std::make_shared<WebViewCallbacks>();
  std::vector<NewWindowRequest> requests;
  std::vector<bool> handled_when_asked;
  // Replaces the real keyboard and mouse state, so the result does not depend on what is pressed
  // while the tests run.
  callbacks->input_state = [] { return InputState{true, false, false}; };
  callbacks->new_window = [&](NewWindowRequest request) {
    // Read inside the callback, because afterwards it could no longer be told whether Handled was
    // set before or after the owner was asked.
    handled_when_asked.push_back(request.request.args->get_Handled().value_or(false));
    requests.push_back(std::move(request));
  };
  HandlerContext context;
  context.callbacks = callbacks;
  // The handler refers to the test's context, which therefore has to live until the last event has
  // been delivered.
  ASSERT_TRUE(view.webview->add_NewWindowRequested(
      [&](wv::WebView&, wv::NewWindowRequestedEventArgs& args) { return on_new_window_requested(context, args); }));
  world.open_window(*view.webview, "https://ctrl.test/", true);
  world.run_until_idle();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].uri, "https://ctrl.test/");
  EXPECT_FALSE(requests[0].foreground) << "Ctrl+click: a background request";
  EXPECT_EQ(handled_when_asked, std::vector<bool>{true});
  // The request was moved out of the callback and is still open. It is resolved with the default
  // answer, and the loop then runs so that whatever follows from it is finished before the view
  // goes.
  resolve_new_window_request(std::move(requests[0].request), NewWindowDefault{});
  world.run_until_idle();
}

// Runs two downloads of the same file through one registered handler. The first has no start
// callback and is cancelled; the second gets one and runs to its end.
TEST_F(Handlers, ADownloadIsCancelledUnlessStartedAndItsEndIsReportedOnce) {
  auto view = make_view();
  auto callbacks = std::make_shared<WebViewCallbacks>();
  std::vector<std::tuple<std::string, std::optional<std::string>, bool>> completed;
  callbacks->download_completed = [&](std::string_view uri, std::optional<std::string> path, bool success) {
    completed.emplace_back(std::string(uri), std::move(path), success);
  };
  auto started = std::make_shared<bool>(false);
  HandlerContext context;
  context.callbacks = callbacks;
  // The operations are kept, because the test needs the second one later to read its state and to
  // finish it.
  std::vector<std::shared_ptr<wv::DownloadOperation>> operations;
  std::vector<bool> cancelled;
  // DownloadStarting belongs to ICoreWebView2_4, hence the step through as_WebView_4.
  ASSERT_TRUE(view.webview->as_WebView_4().value()->add_DownloadStarting(
      [&](wv::WebView&, wv::DownloadStartingEventArgs& args) {
        const wv::Hr hr = on_download_starting(context, args);
        operations.push_back(args.get_DownloadOperation().value());
        // Read after the handler has returned, so this is its final decision and not the
        // cancelling it begins with.
        cancelled.push_back(args.get_Cancel().value());
        return hr;
      }));
  world.web().add(wv::fake::Route::page("https://files.test/a.bin", std::string(10, 'x')));
  world.start_download(*view.webview, "https://files.test/a.bin", 10);
  world.run_until_idle();
  EXPECT_EQ(cancelled, std::vector<bool>{true}) << "only a completion callback: cancelled";

  // The copy keeps the completion callback and adds the start callback to it, so the second
  // download is reported to the same list as the first would have been.
  auto with_start = std::make_shared<WebViewCallbacks>(*callbacks);
  // The path can be changed through the reference, and the returned true lets the download go on.
  // The file is directed into the test's temporary directory.
  with_start->download_started = [started](std::string_view, std::string& path) {
    path = ::testing::TempDir() + "hwvh-download-a.bin";
    return *started = true;
  };
  // The registered handler holds the context by reference, so the new callbacks apply from the
  // next download on without registering again.
  context.callbacks = with_start;
  world.start_download(*view.webview, "https://files.test/a.bin", 10);
  world.run_until_idle();
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_FALSE(cancelled[1]);
  // The fake may already have finished the download while the loop ran; finishing is asked for
  // only if it is still in progress.
  if (*operations[1]->get_State() == wv::DownloadState::IN_PROGRESS) world.finish_download(*operations[1]);
  world.run_until_idle();
  // One entry for two downloads: the cancelled one is not reported as completed either.
  ASSERT_EQ(completed.size(), 1u) << "the first state out of in-progress is reported, and only that";
  EXPECT_EQ(std::get<0>(completed[0]), "https://files.test/a.bin");
  EXPECT_TRUE(std::get<2>(completed[0]));
  EXPECT_TRUE(std::get<1>(completed[0]).has_value());
}

// The same callback, which says no, is used for both saves. Only the shared flag differs, and it
// alone decides that the second dialog appears.
TEST_F(Handlers, SaveAsShowsWebView2sDialogOnlyForTheProgramsOwnSave) {
  auto view = make_view();
  HandlerContext context = permissive();
  auto callbacks = std::make_shared<WebViewCallbacks>(*context.callbacks);
  callbacks->save_as = [](wv::WebView&) { return false; };
  context.callbacks = callbacks;
  // A shared bool, so the code that starts a save of its own and the handler look at the same
  // value.
  context.save_as_flag = std::make_shared<bool>(false);
  SaveAsArgs ctrl_s;
  EXPECT_EQ(on_save_as_ui_showing(context, *view.webview, ctrl_s), wv::S_OK);
  EXPECT_EQ(ctrl_s.calls, (std::vector<std::string>{"cancel", "no dialog"})) << "Ctrl+S with the callback false";
  *context.save_as_flag = true;
  SaveAsArgs own;
  EXPECT_EQ(on_save_as_ui_showing(context, *view.webview, own), wv::S_OK);
  // The program's own save is refused first as well. The dialog is then allowed before the
  // cancelling is lifted, so the save cannot go on while its dialog is still suppressed.
  EXPECT_EQ(own.calls, (std::vector<std::string>{"cancel", "dialog", "go on"}));
}

// Navigation tracking on the fake's own navigations.
class Navigations : public host_fixture::HostTest {
 public:
  // A member, so the view lives as long as the handlers registered on it, which refer back to this
  // fixture.
  host_fixture::View view;
  HandlerContext context;
  std::vector<NavigationStateEvent> states;
  std::vector<NavigationFailure> failures;
  std::vector<std::string> titles;

  // The base class has to be set up first, because make_view needs its world and windows. The
  // handlers registered here are the ones under test; together they follow a navigation from its
  // start through its content to its end.
  void SetUp() override {
    HostTest::SetUp();
    view = make_view(0);
    // No navigation callback is set, so an address is let through unless the handler's own limits
    // stop it.
    auto callbacks = std::make_shared<WebViewCallbacks>();
    callbacks->navigation_state = [this](const NavigationStateEvent& event) { states.push_back(event); };
    callbacks->failure = [this](const NavigationFailure& failure) { failures.push_back(failure); };
    callbacks->title = [this](std::string_view title) { titles.emplace_back(title); };
    context.callbacks = callbacks;
    context.container = view.container;
    context.controller = view.controller;
    wv::WebView& web = *view.webview;
    // Cancels first and lets the navigation go on only once it is recorded. The two handlers after
    // it rely on that record to know which navigation an event belongs to.
    ASSERT_TRUE(web.add_NavigationStarting(
        [this](wv::WebView&, wv::NavigationStartingEventArgs& args) { return on_navigation_starting(context, args); }));
    ASSERT_TRUE(web.add_ContentLoading(
        [this](wv::WebView&, wv::ContentLoadingEventArgs& args) { return track_content_loading(context, args); }));
    ASSERT_TRUE(web.add_NavigationCompleted([this](wv::WebView&, wv::NavigationCompletedEventArgs& args) {
      return track_navigation_completed(context, args);
    }));
    ASSERT_TRUE(web.add_DocumentTitleChanged(
        [this](wv::WebView& sender, wv::EmptyEventArgs&) { return report_document_title(context, sender); }));
  }
  // Reduces the events to their codes. In these tests 0 is the start, 2 the content arriving, 3 a
  // successful end, 4 a cancelled one and 5 a failure.
  std::vector<std::uint8_t> state_list() {
    std::vector<std::uint8_t> list;
    for (const auto& event : states) list.push_back(event.state);
    return list;
  }
};

// Covers a page that loads, a host that cannot be resolved and an address that is too long, one
// after the other on the same view, so an ended navigation must not disturb the next.
TEST_F(Navigations, EachNavigationIsFollowedFromStartToEnd) {
  world.web().add(wv::fake::Route::page("https://ok.test/", "<title>fine</title>"));
  world.web().add(wv::fake::Route::failing("https://gone.test/", wv::WebErrorStatus::HOST_NAME_NOT_RESOLVED));
  ASSERT_EQ(view.webview->Navigate("https://ok.test/"), wv::S_OK);
  world.run_until_idle();
  EXPECT_EQ(state_list(), (std::vector<std::uint8_t>{0, 2, 3}));
  EXPECT_EQ(states[0].uri, "https://ok.test/");
  EXPECT_EQ(titles, std::vector<std::string>{"fine"});

  // Cleared so that the next comparison sees only the second navigation; the failures need no
  // clearing, as there have been none.
  states.clear();
  ASSERT_EQ(view.webview->Navigate("https://gone.test/"), wv::S_OK);
  world.run_until_idle();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].kind, 6);
  EXPECT_EQ(failures[0].uri, "https://gone.test/") << "the error page was shown";
  // The error page also loads content, but no state 2 is reported for it: the failed navigation
  // goes straight from 0 to 5.
  EXPECT_EQ(state_list(), (std::vector<std::uint8_t>{0, 5}));

  states.clear();
  const std::string base = "https://long.test/";
  // The base has 18 characters and 8,175 more are added, which makes 8,193, one above the limit of
  // 8,192.
  ASSERT_EQ(view.webview->Navigate(base + std::string(8'193 - base.size(), 'a')), wv::S_OK);
  world.run_until_idle();
  EXPECT_TRUE(states.empty()) << "an address over its bound is cancelled and never reported";
}

// Stopping is the user's wish and not an error, so it ends in state 4 and leaves the failure list
// empty. The second half fills the tracker to show what happens to a navigation for which there is
// no place left.
TEST_F(Navigations, AStoppedLoadIsCancelledWithoutAFailureAndThe65thTrackedFails) {
  world.web().add(wv::fake::Route::page("https://slow.test/", "slow").delayed(std::chrono::milliseconds(500)));
  ASSERT_EQ(view.webview->Navigate("https://slow.test/"), wv::S_OK);
  world.run_until_idle();
  ASSERT_EQ(view.webview->Stop(), wv::S_OK);
  // Moves the clock past the 500 milliseconds of the delayed page, so an answer arriving after the
  // stop would still show up in the states.
  world.advance(std::chrono::milliseconds(1'000));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(state_list(), (std::vector<std::uint8_t>{0, 4}));

  // Starts navigations directly in the tracker and never ends them. All 64 find a place, which
  // also shows that the stopped one gave its place back.
  for (std::uint64_t id = 1'000; id < 1'000 + kTrackedNavigationLimit; ++id) {
    ASSERT_TRUE(context.navigations->record_navigation_start(id, "https://held.test/"));
  }
  states.clear();
  world.web().add(wv::fake::Route::page("https://late.test/", "late"));
  ASSERT_EQ(view.webview->Navigate("https://late.test/"), wv::S_OK);
  world.run_until_idle();
  // The start is reported and followed at once by a failure, so an owner who shows a loading sign
  // on 0 also gets the event that removes it.
  EXPECT_EQ(state_list(), (std::vector<std::uint8_t>{0, 5}));
  EXPECT_EQ(*view.webview->get_Source(), "about:blank") << "the 65th stays cancelled";
}

// The first title has 1,024 euro signs, 3,072 bytes in UTF-8, and is reported whole. One more
// letter makes 1,025 characters and 3,073 bytes, and that title is dropped entirely, not cut to
// fit.
TEST_F(Navigations, ATitleIsReportedOnlyWithinItsBounds) {
  std::string euros;
  for (int at = 0; at < 1'024; ++at) euros += "\u20AC";
  world.web().add(wv::fake::Route::page("https://t1.test/", "<title>" + euros + "</title>"));
  world.web().add(wv::fake::Route::page("https://t2.test/", "<title>" + euros + "e</title>"));
  ASSERT_EQ(view.webview->Navigate("https://t1.test/"), wv::S_OK);
  world.run_until_idle();
  ASSERT_EQ(view.webview->Navigate("https://t2.test/"), wv::S_OK);
  world.run_until_idle();
  // The second page did load, so one entry in the list means its title event was seen and held
  // back.
  EXPECT_EQ(titles, std::vector<std::string>{euros});
}

// The page-load reports read the view's address within its bound; no navigation handler here cancels a long one
// first, so the reader's own bound is what keeps it out.
class PageLoads : public host_fixture::HostTest {};

TEST_F(PageLoads, AreReportedWithTheirAddressOnlyWithinItsBound) {
  host_fixture::View view = make_view(0);
  // Holds only the page-load callback and is not connected to navigation tracking, so nothing but
  // report_page_load stands between the address and the owner.
  HandlerContext context;
  std::vector<std::pair<bool, std::string>> loads;
  auto callbacks = std::make_shared<WebViewCallbacks>();
  // The address comes as a view into text that need not outlive the call, so the list stores a
  // copy.
  callbacks->page_load = [&loads](bool finished, std::string_view uri) { loads.emplace_back(finished, uri); };
  context.callbacks = callbacks;
  // The last argument becomes the finished flag of the report: false here when content starts
  // loading, true in the handler for the completed navigation.
  ASSERT_TRUE(view.webview->add_ContentLoading(
      [&context](wv::WebView& sender, wv::ContentLoadingEventArgs&) { return report_page_load(context, sender, false); }));
  ASSERT_TRUE(view.webview->add_NavigationCompleted([&context](wv::WebView& sender, wv::NavigationCompletedEventArgs&) {
    return report_page_load(context, sender, true);
  }));
  const std::string base = "https://long.test/";
  // 18 characters of base and 8,174 added ones make exactly 8,192, the longest address that is
  // still reported.
  const std::string at_bound = base + std::string(8'192 - base.size(), 'a');
  const std::string over = at_bound + "a";
  world.web().add(wv::fake::Route::page(at_bound, "fits"));
  world.web().add(wv::fake::Route::page(over, "too long"));
  ASSERT_EQ(view.webview->Navigate(at_bound), wv::S_OK);
  world.run_until_idle();
  // Makes sure that the page was really reached, so that the two reports below belong to it and
  // not to an earlier document.
  ASSERT_EQ(*view.webview->get_Source(), at_bound);
  EXPECT_EQ(loads, (std::vector<std::pair<bool, std::string>>{{false, at_bound}, {true, at_bound}}));

  // Emptied so that the reports of the first page cannot hide that the second page gives none.
  loads.clear();
  ASSERT_EQ(view.webview->Navigate(over), wv::S_OK);
  world.run_until_idle();
  ASSERT_EQ(*view.webview->get_Source(), over) << "the page itself loaded";
  EXPECT_TRUE(loads.empty()) << "an address one unit over its bound is never handed on";
}

}  // namespace webview_handlers_test
