// The fake's scripted pages, cookies, find, downloads, capture, messages and environments, and the layer's codes
// and records.

#include "nomvel/image/decoding.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace fake_objects_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;

// A start value for results that a callback fills in. It has the failure bit set and differs from
// S_OK, so a completion that did not run cannot pass for a success.
constexpr Hr kNotYet{0x8000'000Au};

// Options that differ from the defaults in the language alone. That one difference is enough for a
// second request on an open folder to be refused.
EnvironmentOptions german() {
  EnvironmentOptions options;
  options.language = "de-DE";
  return options;
}

// ---------------------------------------------------------------------------------------------------------------
// Codes.

struct CodeCase {
  // `value` and `failed` are written out apart from `hr`, so a wrong constant and a wrong failure
  // test show up as separate mismatches.
  Hr hr;
  std::uint32_t value;
  bool failed;
};
// failed() follows the top bit: 0x8007'0005 has it set, while 0x535F'4F4B does not and so counts
// as no failure although it is not S_OK. A Win32 code lands in the low 16 bits under 0x8007, so 5
// gives the same number as E_ACCESSDENIED, and ERROR_INVALID_STATE, 5023 or 0x139F, gives
// 0x8007'139F.
constexpr CodeCase kCodes[] = {
    {S_OK, 0x0000'0000u, false},
    {E_NOTIMPL, 0x8000'4001u, true},
    {E_NOINTERFACE, 0x8000'4002u, true},
    {E_POINTER, 0x8000'4003u, true},
    {E_FAIL, 0x8000'4005u, true},
    {E_UNEXPECTED, 0x8000'FFFFu, true},
    {E_ACCESSDENIED, 0x8007'0005u, true},
    {E_OUTOFMEMORY, 0x8007'000Eu, true},
    {E_INVALIDARG, 0x8007'0057u, true},
    {STG_E_INVALIDFUNCTION, 0x8003'0001u, true},
    {STG_E_INVALIDPOINTER, 0x8003'0009u, true},
    {STG_E_MEDIUMFULL, 0x8003'0070u, true},
    // A Win32 failure: a last error of 0 keeps a code that is not S_OK; others take FACILITY_WIN32.
    {HRESULT_FROM_WIN32(0), 0x535F'4F4Bu, false},
    {HRESULT_FROM_WIN32(5), 0x8007'0005u, true},
    {HRESULT_FROM_WIN32(ERROR_INVALID_STATE), 0x8007'139Fu, true},
    {HRESULT_FROM_WIN32(0x8007'0057u), 0x8007'0057u, true},  // already an HRESULT
};

TEST(WebView2Codes, KeepTheirWindowsNumbers) {
  for (const CodeCase& c : kCodes) {
    EXPECT_EQ(c.hr.value, c.value);
    // The hex value in the message tells which row failed, since the loop runs through them all
    // under one test name.
    EXPECT_EQ(c.hr.failed(), c.failed) << std::hex << c.value;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Scripted pages.

struct PageCase {
  // `json` is the result as JSON text, so a scripted string carries its own quotes, and an
  // expression with no rule gives the bare word null.
  const char* expression;
  const char* document;
  const char* json;
};
constexpr PageCase kPageCases[] = {
    {"document.title", "https://a.test/", "\"exact for a\""},     // exact, scoped to its document
    {"document.title", "https://b.test/", "\"exact anywhere\""},  // exact, any document
    {"window.__probe(42)", "https://b.test/", "\"pattern\""},     // RE2 over the whole expression
    {"x window.__probe(42)", "https://b.test/", "null"},          // a pattern matches whole expressions only
    {"unknown()", "https://b.test/", "null"},                     // nothing scripted: an undefined result
};

TEST(FakePageAnswers, ExactRulesBeforePatternsScopedByDocument) {
  // Both exact rules fit document.title on a.test, and the one that names the document must win
  // there. On b.test the scoped rule drops out and the general one answers.
  FakePage page;
  page.answer("document.title", "\"exact for a\"", "https://a.test/");
  page.answer("document.title", "\"exact anywhere\"");
  // The parentheses and the dot are escaped, so the pattern takes a literal call with one or more
  // digits, such as window.__probe(42). The raw string keeps the backslashes as RE2 needs them.
  ASSERT_TRUE(page.answer_pattern(R"(window\.__probe\(\d+\))", "\"pattern\""));
  // A pattern that does not compile is reported by the return value and adds no rule, so the rows
  // below are not affected by it.
  EXPECT_FALSE(page.answer_pattern("(unclosed", "\"never\""));
  for (const PageCase& c : kPageCases) {
    EXPECT_EQ(page.evaluate(c.expression, c.document), c.json) << c.expression;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// One view on the fake.

struct FakeView : FakeWorldTest {
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;

  void SetUp() override {
    // The route has to exist before the navigation below. The body holds "alpha" three times when
    // case is ignored and once in lower case, and the find test counts on both numbers, so a
    // change to this text changes its expected events.
    world.web().add(Route::page("https://a.test/", "<title>A</title><p>Alpha beta alpha ALPHA</p>"));
    environment = make_environment("/profiles/default", {});
    ASSERT_TRUE(environment);
    // S_OK here only means the request was accepted. The controller itself arrives in the
    // callback, which runs while the world is pumped.
    ASSERT_EQ(environment->CreateCoreWebView2Controller(HWND{3},
                                                        [&](Hr hr, std::shared_ptr<Controller> made) {
                                                          EXPECT_EQ(hr, S_OK);
                                                          controller = std::move(made);
                                                        }),
              S_OK);
    world.run_until_idle();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `controller`
    // and `view` without checking them again.
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    ASSERT_EQ(view->Navigate("https://a.test/"), S_OK);
    world.run_until_idle();
  }

  // Returns the environment the callback delivered, or null when the request was refused. `call`
  // receives the code of the call itself, which a test needs to tell a refusal from a late
  // failure.
  std::shared_ptr<Environment> make_environment(const std::string& folder, EnvironmentOptions options,
                                                Hr* call = nullptr) {
    std::shared_ptr<Environment> made;
    const Hr hr = world.CreateCoreWebView2EnvironmentWithOptions(
        {}, folder, std::move(options), [&](Hr, std::shared_ptr<Environment> environment) { made = environment; });
    if (call) *call = hr;
    // The callback writes to the local `made` by reference, so it has to run before this function
    // returns. The pump also makes the returned pointer final.
    world.run_until_idle();
    return made;
  }
};

TEST_F(FakeView, OneEnvironmentPerFolderAndItsOptionsMustMatch) {
  // Pointer equality is the point: asking again for an open folder with equal options hands back
  // the same environment, not a second one that looks alike.
  EXPECT_EQ(make_environment("/profiles/default", {}), environment);
  Hr refused = S_OK;
  // The folder is still held by the fixture's environment with default options, so German ones
  // conflict. The same options on a folder of their own are accepted just below.
  EXPECT_EQ(make_environment("/profiles/default", german(), &refused), nullptr);
  EXPECT_EQ(refused, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  const auto other = make_environment("/profiles/agent", german());
  ASSERT_TRUE(other);
  EXPECT_NE(other, environment);
  EXPECT_EQ(*(*other->as_Environment7())->get_UserDataFolder(), "/profiles/agent");

  // One browser process per environment, and the view runs in it.
  const auto infos = *(*environment->as_Environment8())->GetProcessInfos();
  const auto browsers = std::count_if(infos.begin(), infos.end(),
                                      [](const ProcessInfo& info) { return info.kind == ProcessKind::BROWSER; });
  EXPECT_EQ(browsers, 1);
  // This relies on the browser being the first entry of the list. The cast is needed because the
  // list and the view give the process id in different integer types.
  EXPECT_EQ(static_cast<std::uint32_t>(infos[0].process_id), *view->get_BrowserProcessId());
  EXPECT_EQ(*environment->get_BrowserVersionString(), FakeWorld::kBrowserVersion);
}

TEST_F(FakeView, ControllerOptionsPickTheProfile) {
  Environment10& env10 = **environment->as_Environment10();
  // The options are a plain record that the test edits and passes on. The later change of
  // `profile_name` therefore prepares a new request and leaves the controller already made alone.
  ControllerOptions options = *env10.CreateCoreWebView2ControllerOptions();
  options.profile_name = "agent";
  options.is_in_private_mode_enabled = true;
  std::shared_ptr<Controller> made;
  ASSERT_EQ(env10.CreateCoreWebView2ControllerWithOptions(HWND{4}, options,
                                                         [&](Hr, std::shared_ptr<Controller> c) { made = c; }),
            S_OK);
  world.run_until_idle();
  ASSERT_TRUE(made);
  // The profile is reached through the new controller's own view, which shows that the options
  // took effect on what was created and were not merely accepted.
  auto profile = *(*(*made->get_CoreWebView2())->as_WebView_13())->get_Profile();
  EXPECT_EQ(*profile->get_ProfileName(), "agent");
  EXPECT_TRUE(*profile->get_IsInPrivateModeEnabled());
  // The fixture's view shares the environment but not the profile, so private mode on "agent" must
  // not leak into it.
  EXPECT_FALSE(*(*(*view->as_WebView_13())->get_Profile())->get_IsInPrivateModeEnabled());
  EXPECT_EQ(made->Close(), S_OK);
  // The pointer outlives Close, so a caller may still hold it. Calls on it then answer with the
  // invalid state code.
  EXPECT_EQ(made->put_IsVisible(false), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // A name the profile rules refuse creates nothing.
  options.profile_name = "trailing.";
  // The refusal comes from the call itself, so there is nothing to pump for and the callback can
  // be empty.
  EXPECT_EQ(env10.CreateCoreWebView2ControllerWithOptions(HWND{4}, options, [](Hr, std::shared_ptr<Controller>) {}),
            E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------------------------------
// Cookies.

TEST_F(FakeView, CookiesRoundTripWithinTheProfile) {
  auto cookies = *(*view->as_WebView_2())->get_CookieManager();
  // The two cookies differ in domain form on purpose. The leading dot makes "sid" valid for
  // subdomains as well, while "token" belongs to the host a.test and to paths under /api.
  Cookie session = *cookies->CreateCookie("sid", "1", ".a.test", "/");
  Cookie secure = *cookies->CreateCookie("token", "2", "a.test", "/api");
  secure.is_secure = true;
  secure.is_http_only = true;
  secure.expires = 1'900'000'000;
  ASSERT_EQ(cookies->AddOrUpdateCookie(session), S_OK);
  ASSERT_EQ(cookies->AddOrUpdateCookie(secure), S_OK);
  // This changes the local record only. The store sees the new value with the next add, which
  // replaces the old entry because name, domain and path are the same.
  session.value = "3";
  ASSERT_EQ(cookies->AddOrUpdateCookie(session), S_OK);  // updates, by name, domain and path

  // Lists the cookies that would go with a request to `uri`, as name=value in the order delivered.
  // The pump must come before the return because the callback fills a local vector.
  auto names_for = [&](const std::string& uri) {
    std::vector<std::string> names;
    EXPECT_EQ(cookies->GetCookies(uri, [&](Hr hr, std::vector<Cookie> listed) {
      EXPECT_EQ(hr, S_OK);
      for (const Cookie& cookie : listed) names.push_back(cookie.name + "=" + cookie.value);
    }),
              S_OK);
    world.run_until_idle();
    return names;
  };
  // The path /api/x lies under /api, and the scheme is https, so both cookies match. Each of the
  // next lines changes one part of the address and loses cookies by it.
  EXPECT_EQ(names_for("https://a.test/api/x"), (std::vector<std::string>{"sid=3", "token=2"}));
  EXPECT_EQ(names_for("http://a.test/api/x"), std::vector<std::string>{"sid=3"});  // secure: https only
  EXPECT_EQ(names_for("https://www.a.test/"), std::vector<std::string>{"sid=3"});  // domain cookie
  EXPECT_EQ(names_for("https://other.test/"), std::vector<std::string>{});
  // An empty address applies no filter and lists the whole profile, which is why the secure cookie
  // with its narrow path shows up too.
  EXPECT_EQ(names_for(""), (std::vector<std::string>{"sid=3", "token=2"}));
  // `session` still carries the name, domain and path of the stored entry, and "token" has to
  // survive the deletion.
  ASSERT_EQ(cookies->DeleteCookie(session), S_OK);
  EXPECT_EQ(names_for(""), std::vector<std::string>{"token=2"});

  // The record, as a transfer writes and reads it.
  const std::string text = nomvel::json::write_checked(secure).value();
  EXPECT_EQ(text,
            "{\"name\":\"token\",\"value\":\"2\",\"domain\":\"a.test\",\"path\":\"/api\",\"expires\":1900000000.0,"
            "\"httpOnly\":true,\"sameSite\":\"Lax\",\"secure\":true}");
  // Reading the text back must give an equal record, so no field of the comparison may be lost on
  // the way.
  EXPECT_EQ(nomvel::json::read<Cookie>(text, nomvel::json::work_conventions), secure);
}

// ---------------------------------------------------------------------------------------------------------------
// Find.

TEST_F(FakeView, FindCountsAndStepsThroughMatches) {
  Find& find = **(*view->as_WebViewFind())->get_Find();
  // Both handlers write to one list, so the test checks the order between count and index events
  // as well as their values.
  std::vector<std::string> events;
  (void)find.add_MatchCountChanged([&](Find& f, EmptyEventArgs&) {
    events.push_back("count " + std::to_string(*f.get_MatchCount()));
    return S_OK;
  });
  (void)find.add_ActiveMatchIndexChanged([&](Find& f, EmptyEventArgs&) {
    events.push_back("active " + std::to_string(*f.get_ActiveMatchIndex()));
    return S_OK;
  });
  FindOptions options = *(*environment->as_EnvironmentFind())->CreateFindOptions();
  options.find_term = "alpha";
  // Start reports acceptance by its return value and completion by the callback. Starting from
  // kNotYet keeps the check below from passing if the callback did not run.
  Hr started = kNotYet;
  ASSERT_EQ(find.Start(options, [&](Hr hr) { started = hr; }), S_OK);
  world.run_until_idle();
  EXPECT_EQ(started, S_OK);
  // The active match is index 0, so stepping back wraps around to the last of three, index 2.
  ASSERT_EQ(find.FindPrevious(), S_OK);
  world.run_until_idle();
  // Stopping resets the session and says so with two events, count 0 and active -1. The next start
  // then counts from scratch.
  ASSERT_EQ(find.Stop(), S_OK);
  world.run_until_idle();
  // With case respected, only the lower-case "alpha" in the page is left, which gives count 1 and
  // active 0.
  options.is_case_sensitive = true;
  ASSERT_EQ(find.Start(options, [](Hr) {}), S_OK);
  world.run_until_idle();
  // 0-based, -1 with nothing active.
  EXPECT_EQ(events, (std::vector<std::string>{"count 3", "active 0", "active 2", "count 0", "active -1", "count 1",
                                               "active 0"}));
  // An empty term is refused by the call itself, so it adds nothing to the event list checked
  // above.
  options.find_term.clear();
  EXPECT_EQ(find.Start(options, [](Hr) {}), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------------------------------
// Downloads.

TEST_F(FakeView, DownloadsStartCancelAndEndOnce) {
  // Keeping the operations lets the test look at them after the event is over. They are stored in
  // the order the downloads start: the .exe, the .pdf, then the .later file.
  std::vector<std::shared_ptr<DownloadOperation>> operations;
  std::shared_ptr<Deferral> held;
  (void)(*view->as_WebView_4())->add_DownloadStarting([&](WebView&, DownloadStartingEventArgs& args) {
    auto operation = *args.get_DownloadOperation();
    operations.push_back(operation);
    const std::string uri = *operation->get_Uri();
    // Each address takes its own path. The .exe is cancelled within the event, the .later file is
    // held open by a deferral, and the .pdf goes on at once.
    if (uri.ends_with(".exe")) return args.put_Cancel(true);
    if (uri.ends_with(".later")) held = *args.GetDeferral();
    return args.put_ResultFilePath("/downloads/" + uri.substr(uri.rfind('/') + 1));
  });
  // The test lets go of a deferral without completing it, which the fake records as a fault. The
  // expectation must be in place before the deferral is dropped.
  expect_fault("DownloadStarting deferral", FaultKind::dropped_uncompleted);
  world.start_download(*view, "https://a.test/tool.exe", 10);
  world.start_download(*view, "https://a.test/report.pdf", 100);
  world.start_download(*view, "https://a.test/file.later", 5);
  world.run_until_idle();
  ASSERT_EQ(operations.size(), 3u);
  EXPECT_EQ(*operations[0]->get_State(), DownloadState::INTERRUPTED);
  EXPECT_EQ(*operations[0]->get_InterruptReason(), DownloadInterruptReason::USER_CANCELED);
  // This releases the deferral without Complete. The handler had set a result path but not a
  // cancel, and the download still ends interrupted.
  held.reset();  // refused: the default cancels
  world.run_until_idle();
  EXPECT_EQ(*operations[2]->get_State(), DownloadState::INTERRUPTED);

  DownloadOperation& report = *operations[1];
  // The handler is added after the start was settled, so it counts only what follows. Finishing
  // makes one change, and the interruption after it must not make a second or undo COMPLETED.
  int changes = 0;
  (void)report.add_StateChanged([&](DownloadOperation&, EmptyEventArgs&) {
    ++changes;
    return S_OK;
  });
  EXPECT_EQ(report.Pause(), E_NOTIMPL);
  EXPECT_FALSE(*report.get_CanResume());
  world.finish_download(report);
  world.interrupt_download(report, DownloadInterruptReason::NETWORK_FAILED);  // too late: it already ended
  world.run_until_idle();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(*report.get_State(), DownloadState::COMPLETED);
  // The 100 bytes are the size given to start_download, reached once the download is finished.
  EXPECT_EQ(*report.get_BytesReceived(), 100);
  EXPECT_EQ(*report.get_ResultFilePath(), "/downloads/report.pdf");
}

// ---------------------------------------------------------------------------------------------------------------
// Capture, messages, windows.

// A stream that takes at most `ceiling` bytes, as the engine's bounded capture stream does.
class CeilingStream final : public CaptureStream {
 public:
  explicit CeilingStream(std::size_t ceiling) : ceiling_(ceiling) {}
  // A write is taken whole or not at all. `written` may be null, and otherwise is zeroed first so
  // that a refusal reports no bytes. With a ceiling of 100, a stream holding 60 bytes takes 40
  // more but refuses 41 and stays at 60.
  Hr Write(const void* data, std::uint32_t count, std::uint32_t* written) override {
    if (written) *written = 0;
    if (bytes.size() + count > ceiling_) return STG_E_MEDIUMFULL;
    bytes.append(static_cast<const char*>(data), count);
    if (written) *written = count;
    return S_OK;
  }
  // Left public so a test can decode or measure what was captured.
  std::string bytes;

 private:
  std::size_t ceiling_;
};

// The capture is a picture of the view's size in its background colour (the fake draws no page), in the format
// asked for; a stream too small for it fails the capture with the stream's refusal.
TEST_F(FakeView, CaptureWritesAPictureOfTheViewThroughTheCallersStream) {
  // The bounds and colour are set before the captures because the picture is built from them. 600
  // by 400 and four different channel values make swapped sides or channels visible.
  ASSERT_EQ(controller->put_Bounds(RECT{0, 0, 600, 400}), S_OK);
  ASSERT_EQ((*controller->as_Controller2())->put_DefaultBackgroundColor(Color{255, 0x0a, 0x78, 0xc8}), S_OK);
  // A ceiling of 1 MiB is ample for both pictures, while 100 bytes is too little for one, so the
  // three captures differ only in format and room.
  auto png = std::make_shared<CeilingStream>(1 << 20);
  auto jpeg = std::make_shared<CeilingStream>(1 << 20);
  auto tight = std::make_shared<CeilingStream>(100);
  std::vector<Hr> results;
  ASSERT_EQ(view->CapturePreview(CapturePreviewImageFormat::PNG, png, [&](Hr hr) { results.push_back(hr); }), S_OK);
  ASSERT_EQ(view->CapturePreview(CapturePreviewImageFormat::JPEG, jpeg, [&](Hr hr) { results.push_back(hr); }), S_OK);
  ASSERT_EQ(view->CapturePreview(CapturePreviewImageFormat::PNG, tight, [&](Hr hr) { results.push_back(hr); }), S_OK);
  // A missing stream is refused at once and its callback adds nothing, so `results` holds exactly
  // the three accepted captures, in call order.
  EXPECT_EQ(view->CapturePreview(CapturePreviewImageFormat::PNG, nullptr, [](Hr) {}), E_POINTER);
  world.run_until_idle();
  EXPECT_EQ(results, (std::vector<Hr>{S_OK, S_OK, STG_E_MEDIUMFULL}));
  const auto picture = nomvel::image::decode_image_rgba(nomvel::image::ImageFormat::Png, png->bytes, {});
  ASSERT_TRUE(picture);
  EXPECT_EQ(std::make_pair(picture->width, picture->height), std::make_pair(600u, 400u));
  // The picture is stored row by row with four bytes a pixel. Row 200 of 600 pixels plus column
  // 300 is pixel 120300, which starts at byte 481200.
  const std::size_t centre = (200u * 600u + 300u) * 4u;
  // The colour was given with alpha first, and the decoded pixel has it last, so 255 moves from
  // the front to the end.
  EXPECT_EQ(std::vector<std::uint8_t>(picture->pixels.begin() + centre, picture->pixels.begin() + centre + 4),
            (std::vector<std::uint8_t>{0x0a, 0x78, 0xc8, 255}));
  // JPEG is lossy, so its pixels are not compared with the exact colour. The signature and the
  // decoded size show that the requested format was used.
  EXPECT_TRUE(jpeg->bytes.starts_with("\xff\xd8\xff"));
  EXPECT_EQ(nomvel::image::decode_image(nomvel::image::ImageFormat::Jpeg, jpeg->bytes),
            (nomvel::image::ImageSize{600, 400}));
  // The stream is empty because it refuses an oversized write outright. No truncated picture is
  // left behind for a caller to mistake for a whole one.
  EXPECT_TRUE(tight->bytes.empty());
}

TEST_F(FakeView, WebMessagesPassStringsOnlyAndStopWhenDisabled) {
  std::vector<std::string> seen;
  (void)view->add_WebMessageReceived([&](WebView&, WebMessageReceivedEventArgs& args) {
    // The attempt fails for a message that is not a string, such as the object posted below. The
    // handler checks the result before reading it and still answers S_OK.
    const auto text = args.TryGetWebMessageAsString();
    seen.push_back(*args.get_Source() + " " + (text ? *text : "not-a-string"));
    return S_OK;
  });
  world.post_web_message(*view, "hello");
  world.post_web_message(*view, nlohmann::json{{"kind", 1}});
  // Both messages have to be delivered before the setting changes, or the test could not tell a
  // late delivery from a blocked one.
  world.run_until_idle();
  ASSERT_EQ((*view->get_Settings())->put_IsWebMessageEnabled(false), S_OK);
  world.post_web_message(*view, "ignored");
  world.run_until_idle();
  EXPECT_EQ(seen, (std::vector<std::string>{"https://a.test/ hello", "https://a.test/ not-a-string"}));
}

// Handled with no window opens nothing, not handled opens the browser's own popup, and a view the handler gives
// shows the popup's document.
TEST_F(FakeView, NewWindowRequestsFollowTheHandlersDecision) {
  // The title in this route lets the test prove that the popup's document was loaded into the
  // supplied view.
  world.web().add(Route::page("https://a.test/given", "<title>Given</title>"));
  std::shared_ptr<Controller> given_controller;
  ASSERT_EQ(environment->CreateCoreWebView2Controller(HWND{4},
                                                      [&](Hr, std::shared_ptr<Controller> made) {
                                                        given_controller = std::move(made);
                                                      }),
            S_OK);
  world.run_until_idle();
  ASSERT_TRUE(given_controller);
  const std::shared_ptr<WebView> given = *given_controller->get_CoreWebView2();
  (void)view->add_NewWindowRequested([&](WebView&, NewWindowRequestedEventArgs& args) {
    // Handing over a view decides the request by itself. That view was created beforehand, so the
    // handler can answer without waiting.
    if (args.get_Uri()->ends_with("/given")) return args.put_NewWindow(given);
    // Requests without a user gesture are marked as handled. With `false` for the popup this sets
    // handled to true and nothing opens, and with `true` for the chosen one it stays unhandled.
    return args.put_Handled(*args.get_IsUserInitiated() == false);
  });
  world.open_window(*view, "https://a.test/popup", false);
  world.open_window(*view, "https://a.test/chosen", true);
  world.open_window(*view, "https://a.test/given", true);
  world.run_until_idle();
  std::vector<std::string> outcomes;
  for (const std::string& line : world.trace()) {
    // Cutting at "uri=" drops the view's number and the event name, leaving the address and the
    // outcome to compare.
    if (line.find("NewWindowRequested") != std::string::npos) outcomes.push_back(line.substr(line.find("uri=")));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"uri=https://a.test/popup opens=nothing",
                                                "uri=https://a.test/chosen opens=browser-popup",
                                                "uri=https://a.test/given opens=new-window"}));
  EXPECT_EQ(*given->get_Source(), "https://a.test/given");
  EXPECT_EQ(*given->get_DocumentTitle(), "Given");
  // The opener must stay on its own document whichever way the requests were decided.
  EXPECT_EQ(*view->get_Source(), "https://a.test/");
  EXPECT_EQ(given_controller->Close(), S_OK);
}

// Scripts added for new documents keep their install order; a removed one is gone.
TEST_F(FakeView, DocumentScriptsKeepInstallOrder) {
  std::vector<std::string> ids;
  for (const char* script : {"bridge()", "page()", "extra()"}) {
    ASSERT_EQ(view->AddScriptToExecuteOnDocumentCreated(script, [&](Hr hr, std::string id) {
      // The ids arrive in callbacks and are the only handle for removal. They are collected in
      // install order, so ids[2] belongs to "extra()".
      EXPECT_EQ(hr, S_OK);
      ids.push_back(id);
    }),
              S_OK);
  }
  world.run_until_idle();
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(view->RemoveScriptToExecuteOnDocumentCreated(ids[2]), S_OK);
  EXPECT_EQ(world.document_scripts(*view), (std::vector<std::string>{"bridge()", "page()"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Requests the view decides.

// The trace lines of the decisions, without the view's number.
std::vector<std::string> decisions(const FakeWorld& world) {
  std::vector<std::string> lines;
  for (const std::string& line : world.trace()) {
    // Trace lines begin like "view 1 ...", so position 5 is where the number starts and the next
    // space ends it, however many digits it has. Without such a space find gives npos, the sum
    // wraps to 0 and the whole line is kept.
    const auto at = line.find(' ', 5);
    const std::string rest = line.substr(at + 1);
    // These three markers stand on lines that record a decision. The other trace lines are
    // skipped, so tests can compare the full list.
    if (rest.find("outcome=") != std::string::npos || rest.find(" state=") != std::string::npos ||
        rest.find(" action=") != std::string::npos) {
      lines.push_back(rest);
    }
  }
  return lines;
}

// Raises six requests of different kinds and pumps once at the end. The order here is the order of
// the expected lists, so a new request has to be added to those as well.
void provoke_all(FakeWorld& world, WebView& view) {
  world.request_permission(view, "https://a.test/", PermissionKind::CAMERA, true);
  world.request_basic_authentication(view, "https://a.test/private", "Basic realm=\"x\"");
  world.request_client_certificate(view, "a.test", 443);
  world.detect_server_certificate_error(view, "https://bad.test/", WebErrorStatus::CERTIFICATE_IS_INVALID);
  world.launch_external_uri_scheme(view, "mailto:someone@a.test", "https://a.test", true);
  world.show_save_as_ui(view);
  world.run_until_idle();
}

// Every handler keeps the deferral and drops it: each request gets its refusing default, and the ledger names each.
TEST_F(FakeView, DroppedDecisionDeferralsAnswerTheRefusingDefault) {
  std::vector<std::shared_ptr<Deferral>> held;
  // Generic parameters let one handler serve all six events, as each argument type offers
  // GetDeferral. Returning S_OK without an answer leaves the decision open.
  auto keep = [&held](auto&, auto& args) {
    held.push_back(*args.GetDeferral());
    return S_OK;
  };
  (void)view->add_PermissionRequested(keep);
  (void)(*view->as_WebView_10())->add_BasicAuthenticationRequested(keep);
  (void)(*view->as_WebView_5())->add_ClientCertificateRequested(keep);
  (void)(*view->as_WebView_14())->add_ServerCertificateErrorDetected(keep);
  (void)(*view->as_WebView_18())->add_LaunchingExternalUriScheme(keep);
  (void)(*view->as_WebView_25())->add_SaveAsUIShowing(keep);
  // The ledger names a fault after its event, for example "SaveAsUIShowing deferral". All six are
  // announced before the deferrals are dropped.
  for (const char* member : {"PermissionRequested", "BasicAuthenticationRequested", "ClientCertificateRequested",
                             "ServerCertificateErrorDetected", "LaunchingExternalUriScheme", "SaveAsUIShowing"}) {
    expect_fault(std::string(member) + " deferral", FaultKind::dropped_uncompleted);
  }
  provoke_all(world, *view);
  EXPECT_TRUE(decisions(world).empty()) << "decided before the deferrals ended";
  ASSERT_EQ(held.size(), 6u);
  // The vector holds the deferrals, so clearing it drops them uncompleted, and the pump then lets
  // the defaults take effect.
  held.clear();
  world.run_until_idle();
  // In WebView2's enumerations state 2 is deny and action 1 is cancel, so both numbers are
  // refusals like the outcomes in words.
  EXPECT_EQ(decisions(world), (std::vector<std::string>{
                                  "PermissionRequested uri=https://a.test/ kind=2 state=2",
                                  "BasicAuthenticationRequested uri=https://a.test/private outcome=cancel",
                                  "ClientCertificateRequested host=a.test outcome=cancel",
                                  "ServerCertificateErrorDetected uri=https://bad.test/ action=1",
                                  "LaunchingExternalUriScheme uri=mailto:someone@a.test outcome=cancel",
                                  "SaveAsUIShowing outcome=cancel",
                              }));
}

// Handlers that answer inside the event decide at once; a deferral completed later decides then.
TEST_F(FakeView, DecisionsFollowTheHandlersAnswers) {
  // Must outlive the event, since completing it much later is what settles the authentication
  // request.
  std::shared_ptr<Deferral> later;
  (void)view->add_PermissionRequested([](WebView&, PermissionRequestedEventArgs& args) {
    (void)args.put_SavesInProfile(false);
    return args.put_State(PermissionState::ALLOW);
  });
  (void)(*view->as_WebView_10())->add_BasicAuthenticationRequested(
      [&](WebView&, BasicAuthenticationRequestedEventArgs& args) {
        // The credentials are filled in during the event, but the deferral taken afterwards keeps
        // them from being used until Complete.
        auto response = *args.get_Response();
        (void)response->put_UserName("ann");
        (void)response->put_Password("secret");
        later = *args.GetDeferral();
        return S_OK;
      });
  (void)(*view->as_WebView_5())->add_ClientCertificateRequested([](WebView&, ClientCertificateRequestedEventArgs& args) {
    // Handled without a chosen certificate means going on with none, which the trace records as
    // "no-certificate" and not as a cancel.
    return args.put_Handled(true);
  });
  (void)(*view->as_WebView_18())->add_LaunchingExternalUriScheme(
      [](WebView&, LaunchingExternalUriSchemeEventArgs& args) { return args.put_Cancel(true); });
  (void)(*view->as_WebView_25())->add_SaveAsUIShowing([](WebView&, SaveAsUIShowingEventArgs& args) {
    return args.put_SuppressDefaultDialog(true);
  });
  (void)view->add_FrameNavigationStarting([](WebView&, NavigationStartingEventArgs& args) {
    return args.put_Cancel(args.get_Uri()->starts_with("https://ads."));
  });
  provoke_all(world, *view);
  world.navigate_frame(*view, "https://ads.test/frame");
  world.navigate_frame(*view, "https://a.test/frame");
  world.run_until_idle();
  ASSERT_TRUE(later);
  // By now the other requests have been settled, so the authentication line comes last in the
  // trace although it was the second request raised.
  EXPECT_EQ(later->Complete(), S_OK);
  world.run_until_idle();
  // No handler was added for the server certificate error, so its action is 2, WebView2's default,
  // unlike the cancel that follows a dropped deferral. The trace names the user but not the
  // password.
  EXPECT_EQ(decisions(world), (std::vector<std::string>{
                                  "PermissionRequested uri=https://a.test/ kind=2 state=1",
                                  "ClientCertificateRequested host=a.test outcome=no-certificate",
                                  "ServerCertificateErrorDetected uri=https://bad.test/ action=2",
                                  "LaunchingExternalUriScheme uri=mailto:someone@a.test outcome=cancel",
                                  "SaveAsUIShowing outcome=suppressed",
                                  "FrameNavigationStarting uri=https://ads.test/frame outcome=cancel",
                                  "FrameNavigationStarting uri=https://a.test/frame outcome=load",
                                  "BasicAuthenticationRequested uri=https://a.test/private outcome=credentials user=ann",
                              }));
}

}  // namespace fake_objects_test
