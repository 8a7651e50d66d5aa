// The download intake on the web-view fake: a view placed in a real (fake-display) stage window, a live view cell,
// the manual clock, and a recording stand-in of the download manager. What is taken in and what each refusal
// leaves alone.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "stage_rig.hpp"

namespace download_intake_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace w32 = nomvel::platform::win32;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using nomvel::core::ids::DownloadId;

// The page and the file have different hosts, so a test can see whether an origin was taken from
// the page or from the download address.
constexpr std::string_view kPage = "https://pages.example.com/start";
constexpr std::string_view kFile = "https://files.example.com/report.pdf";

// Answers the intake's questions from fields that a test sets beforehand and records what the
// intake asks it to do. Nothing is really started or cancelled here, so the expectations rest on
// `inserted`, `asked` and `calls`.
struct RecordingManager final : DownloadIntakeHost {
  nomvel::platform::ManualClock time;
  bool refuses = false;
  DownloadTableCounts counts;
  bool owner = true;
  bool lose_owner_on_insert = false;
  DownloadSiteDecision decision = DownloadSiteDecision::Allowed;
  std::optional<nomvel::core::DownloadPreferences> preferences;
  bool owner_reachable = true;
  std::vector<IntakeDownload> inserted;
  std::vector<DownloadInitiator> asked;
  // Holds only the requests for action, in the order they arrive. Questions such as
  // download_counts leave no entry, and insertions and site rules go to their own lists, so tests
  // can compare the whole sequence or pick an index.
  std::vector<std::string> calls;

  // Time moves only when a test advances it, so deadlines can be compared for equality.
  nomvel::platform::Clock& clock() override { return time; }
  bool profile_refuses_downloads(ViewKey) override { return refuses; }
  DownloadTableCounts download_counts() override { return counts; }
  void arm_downloads_tick() override { calls.push_back("arm"); }
  bool has_decision_owner() override { return owner; }
  DownloadSiteDecision download_site_rule(ViewKey, const DownloadInitiator& initiator, std::string_view) override {
    // The initiator is recorded before the fixed answer is returned, which lets a test prove that
    // no rule was asked at all.
    asked.push_back(initiator);
    return decision;
  }
  void insert_download(IntakeDownload download) override {
    inserted.push_back(std::move(download));
    // The owner vanishes after the intake has checked for it and handed over the download, a
    // moment that setting `owner` beforehand could not reach.
    if (lose_owner_on_insert) owner = false;
  }
  void download_state_changed(const DownloadId&) override { calls.push_back("state"); }
  void download_in_recovery(std::uint8_t, bool, ViewKey) override { calls.push_back("recovery"); }
  std::optional<nomvel::core::DownloadPreferences> download_preferences(ViewKey) override { return preferences; }
  void start_download(const DownloadId&, const nomvel::core::DownloadPreferences& p) override {
    calls.push_back(p.directory ? "start " + *p.directory : "start defaults");
  }
  bool ask_owner_for_preferences(const DownloadId&) override {
    calls.push_back("ask owner");
    return owner_reachable;
  }
  void queue_download_cancellation(const DownloadId&) override { calls.push_back("queue cancel"); }
  void cancel_platform_download(const DownloadId&, std::uint8_t reason) override {
    calls.push_back("cancel " + std::to_string(reason));
  }
};

// The download operation passed on, counting the state handlers still registered on it.
class CountingOperation final : public wv2::DownloadOperation {
 public:
  explicit CountingOperation(std::shared_ptr<wv2::DownloadOperation> operation) : operation_(std::move(operation)) {}
  wv2::Result<std::string> get_Uri() override { return operation_->get_Uri(); }
  wv2::Result<wv2::DownloadState> get_State() override { return operation_->get_State(); }
  wv2::Result<std::int64_t> get_BytesReceived() override { return operation_->get_BytesReceived(); }
  wv2::Result<std::int64_t> get_TotalBytesToReceive() override { return operation_->get_TotalBytesToReceive(); }
  wv2::Result<wv2::DownloadInterruptReason> get_InterruptReason() override { return operation_->get_InterruptReason(); }
  wv2::Result<std::string> get_ResultFilePath() override { return operation_->get_ResultFilePath(); }
  wv2::Hr Cancel() override { return operation_->Cancel(); }
  wv2::Hr Pause() override { return operation_->Pause(); }
  wv2::Hr Resume() override { return operation_->Resume(); }
  wv2::Result<bool> get_CanResume() override { return operation_->get_CanResume(); }
  wv2::Result<wv2::EventToken> add_StateChanged(
      wv2::EventHandler<wv2::DownloadOperation, wv2::EmptyEventArgs> handler) override {
    auto token = operation_->add_StateChanged(std::move(handler));
    // Counts a registration only when it succeeded, as the removal below counts only on S_OK. A
    // count of 0 after a registration therefore means that it was really undone.
    if (token) ++handlers;
    return token;
  }
  wv2::Hr remove_StateChanged(wv2::EventToken token) override {
    const wv2::Hr hr = operation_->remove_StateChanged(token);
    if (hr == wv2::S_OK) --handlers;
    return hr;
  }
  int handlers = 0;

 private:
  std::shared_ptr<wv2::DownloadOperation> operation_;
};

// The event's arguments with one call failing, all others passed on.
class FailingPathArgs final : public wv2::DownloadStartingEventArgs {
 public:
  explicit FailingPathArgs(wv2::DownloadStartingEventArgs& args)
      : args_(args), operation(std::make_shared<CountingOperation>(*args.get_DownloadOperation())) {}
  wv2::Result<std::shared_ptr<wv2::DownloadOperation>> get_DownloadOperation() override {
    // Hands out the one wrapper made in the constructor, so a handler registered through this
    // event is counted in the object the test looks at later.
    return std::static_pointer_cast<wv2::DownloadOperation>(operation);
  }
  wv2::Result<bool> get_Cancel() override { return args_.get_Cancel(); }
  wv2::Hr put_Cancel(bool cancel) override { return args_.put_Cancel(cancel); }
  // The only call that fails by itself; the rest go to the real arguments, so the deferral is a
  // real one and its release has its effect in the fake world.
  wv2::Result<std::string> get_ResultFilePath() override { return std::unexpected(wv2::E_FAIL); }
  wv2::Hr put_ResultFilePath(std::string path) override { return args_.put_ResultFilePath(std::move(path)); }
  wv2::Result<bool> get_Handled() override { return args_.get_Handled(); }
  wv2::Hr put_Handled(bool handled) override { return args_.put_Handled(handled); }
  wv2::Result<std::shared_ptr<wv2::Deferral>> GetDeferral() override { return args_.GetDeferral(); }

 private:
  // The arguments belong to the event, while the rig keeps this object after the event has ended.
  // From then on only `operation` may be used.
  wv2::DownloadStartingEventArgs& args_;

 public:
  std::shared_ptr<CountingOperation> operation;
};

// One content view in a visible stage window, its cell showing `kPage`, its intake handler installed.
struct IntakeRig {
  // A real child process, so its process id can be looked up when a download records its writer,
  // and a test can make it exit.
  nomvel::platform::SleepingChild browser;  // the process the view reports as its browser
  fake::FakeWorld world;
  stage_rig::StageThread ui{world.loop()};
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> view;
  // The rows "a gone host" and "a gone event target" drop the rig's references and expect a
  // refusal, so no other owner may keep these objects alive.
  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
  std::shared_ptr<int> event_target = std::make_shared<int>(0);
  DownloadIntakeContext context;
  // Put on the event before the intake reads it: the web engine's own proposal.
  std::optional<std::string> proposed_path;
  bool fail_result_path = false;
  std::shared_ptr<FailingPathArgs> failed_args;

  // By default the controller sits in a visible child window of the stage window; another parent
  // can be passed to test a view that lies elsewhere.
  explicit IntakeRig(w32::HWND parent = w32::kNoWindow) {
    world.report_browser_process(browser.identity().pid);
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {},
                  [&](wv2::Hr, std::shared_ptr<wv2::Environment> e) { environment = std::move(e); }),
              wv2::S_OK);
    // The creation calls only report that they were accepted. Their callbacks run while the loop
    // is pumped, so `environment` must not be used before this returns; the same holds for
    // `controller` below.
    world.run_until_idle();
    const w32::HWND view_window = ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD | w32::WS_VISIBLE,
                                                             0, 0, 10, 10, ui.stage_window);
    EXPECT_EQ(environment->CreateCoreWebView2Controller(
                  parent == w32::kNoWindow ? view_window : parent,
                  [&](wv2::Hr, std::shared_ptr<wv2::Controller> c) { controller = std::move(c); }),
              wv2::S_OK);
    world.run_until_idle();
    view = *controller->get_CoreWebView2();
    // The route must exist before the navigation, which has to find the page under this address.
    world.web().add(fake::Route::page(std::string(kPage), "<title>start</title>"));
    EXPECT_EQ(view->Navigate(std::string(kPage)), wv2::S_OK);
    world.run_until_idle();

    context.host = manager;
    // Class 0 is an ordinary view here; the tests for private views set 2.
    context.view_class = 0;
    context.profile = ViewKey{1, 2};
    context.view_key = std::make_shared<ViewKey>(ViewKey{3, 4});
    context.fresh_view = std::make_shared<FreshViewMarker>();
    context.opener = DownloadInitiator{ViewKey{5, 6}, "https://opener.example.com", 1};
    context.cell = new_view_cell();
    context.controller = controller;
    context.event_target = event_target;
    context.navigation_mark = std::make_shared<NavigationMarkCell>();
    // The open gate admits downloads without a fresh-view marker, which starts out unarmed. Tests
    // of the marker close the gate first.
    context.download_gate = std::make_shared<std::atomic<bool>>(true);
    // Starting the epoch gives the cell the document that the next step marks as committed, so the
    // order of the two matters.
    const auto epoch = begin_navigation_epoch(*context.cell, kPage, std::nullopt);
    EXPECT_TRUE(epoch);
    context.cell->locked([](ViewCellState& s) { s.document->phase = DocumentPhase::Committed; });
    // The handler reads `context` through `this` at every event, so a test may change the context
    // between downloads, but the rig must stay at the same address.
    EXPECT_TRUE((*view->as_WebView_4())->add_DownloadStarting([this](wv2::WebView&, wv2::DownloadStartingEventArgs& args) {
      if (proposed_path) EXPECT_EQ(args.put_ResultFilePath(*proposed_path), wv2::S_OK);
      if (fail_result_path) {
        // Kept in the rig because the test inspects the handler count after the event is over.
        failed_args = std::make_shared<FailingPathArgs>(args);
        handle_download_starting(context, *controller, *failed_args);
      } else {
        handle_download_starting(context, *controller, args);
      }
      return wv2::S_OK;
    }));
  }

  // The view must still be live: the optional epoch is dereferenced without a check.
  std::uint64_t epoch() { return *view_liveness_epoch(*context.cell); }
  // Starts a download and answers whether it was taken in (recorded by the manager).
  bool download(std::string_view uri) {
    // A refusal reports no error to the caller, so it is recognised by the list not growing. This
    // uses the manager, so it cannot be called once a test has dropped it.
    const std::size_t before = manager->inserted.size();
    world.start_download(*view, std::string(uri), 100);
    world.run_until_idle();
    return manager->inserted.size() > before;
  }
  // At least one download must have been taken in. The reference points into a vector and may
  // dangle after the next insertion, so copy what is needed for longer.
  const IntakeDownload& last() { return manager->inserted.back(); }
};

TEST(DownloadIntake, ATakenInDownloadCarriesWhatTheEngineKnows) {
  IntakeRig rig;
  ASSERT_TRUE(rig.download(kFile));
  const IntakeDownload& d = rig.last();
  EXPECT_EQ(d.uri, kFile);
  EXPECT_EQ(d.origin, "https://files.example.com");
  EXPECT_EQ(d.proposed_name, "download");  // the fake proposes no result path
  EXPECT_EQ(d.total, 100u);
  EXPECT_FALSE(d.data_uri);
  EXPECT_FALSE(d.unencrypted);
  EXPECT_EQ(d.profile, (ViewKey{1, 2}));
  // The initiator is the view itself with the origin of the page it shows, not the origin of the
  // file, and kind 0 as no marker or mark was involved.
  EXPECT_EQ(d.initiator, (DownloadInitiator{ViewKey{3, 4}, "https://pages.example.com", 0}));
  EXPECT_FALSE(d.fresh_view);
  EXPECT_FALSE(d.confirmation);
  EXPECT_TRUE(d.deferral && d.operation && d.args);
  EXPECT_EQ(d.browser.process, rig.browser.identity().pid);
  EXPECT_EQ(d.browser, nomvel::core::capture_download_writer(rig.browser.identity().pid));
  // The clock has not moved since the download arrived, so the 30 seconds can be checked exactly.
  EXPECT_EQ(d.deadline, rig.manager->time.now() + 30s);
  // A private view without preferences starts with the defaults; another asks the owner, or queues the
  // cancellation when the owner cannot be reached.
  EXPECT_EQ(rig.manager->calls, (std::vector<std::string>{"arm", "recovery", "ask owner", "arm"}));

  rig.manager->calls.clear();
  // Two failures meet in this download: the owner cannot be reached for preferences, so a
  // cancellation is queued, and it is gone after the insertion, which ends the sequence with
  // "cancel 1".
  rig.manager->owner_reachable = false;
  rig.manager->lose_owner_on_insert = true;
  ASSERT_TRUE(rig.download("http://files.example.com/b.zip"));
  EXPECT_TRUE(rig.last().unencrypted);
  EXPECT_EQ(rig.manager->calls,
            (std::vector<std::string>{"arm", "recovery", "ask owner", "queue cancel", "arm", "cancel 1"}));

  rig.manager->calls.clear();
  rig.manager->owner = true;
  rig.manager->lose_owner_on_insert = false;
  // In class 2 the owner is not asked. Index 2 is the step after "arm" and "recovery", where the
  // first download had "ask owner".
  rig.context.view_class = 2;
  ASSERT_TRUE(rig.download(kFile));
  EXPECT_EQ(rig.manager->calls[2], "start defaults");
  rig.manager->calls.clear();
  // The view is still of class 2, so this also shows that preferences which are present win over
  // the defaults.
  rig.manager->preferences = nomvel::core::DownloadPreferences{false, "/home/u/Downloads", std::nullopt};
  ASSERT_TRUE(rig.download(kFile));
  EXPECT_EQ(rig.manager->calls[2], "start /home/u/Downloads");
}

// A download records the controller it came through and the web view that controller served: a closed controller
// no longer matches. Whether the view is presented is read from the controller at each download.
TEST(DownloadIntake, ADownloadRecordsItsControllerAndWhetherTheViewIsPresented) {
  IntakeRig rig;
  ASSERT_TRUE(rig.download(kFile));
  ASSERT_TRUE(rig.last().controller);
  // Copied, because later downloads may move the vector that last() refers into.
  const DownloadControllerIdentity identity = *rig.last().controller;
  EXPECT_EQ(identity.controller.lock(), rig.controller);
  EXPECT_EQ(identity.web_view.lock(), rig.view);
  EXPECT_TRUE(download_controller_unchanged(identity));
  EXPECT_TRUE(rig.last().presented);
  // Hiding the controller does not stop the download; only the recorded flag changes.
  ASSERT_EQ(rig.controller->put_IsVisible(false), wv2::S_OK);
  ASSERT_TRUE(rig.download(kFile));
  EXPECT_FALSE(rig.last().presented);
  // An identity with either half empty does not match, so a missing controller or web view cannot
  // pass for an unchanged one.
  EXPECT_FALSE(download_controller_unchanged(DownloadControllerIdentity{rig.controller, {}}));
  EXPECT_FALSE(download_controller_unchanged(DownloadControllerIdentity{{}, rig.view}));
  // The rig still holds the controller and the view, so the mismatch comes from the closing and
  // not from expired pointers.
  ASSERT_EQ(rig.controller->Close(), wv2::S_OK);
  EXPECT_FALSE(download_controller_unchanged(identity));
}

TEST(DownloadIntake, DataAndBlobDownloadsAreAttributedToTheirPagesOrigin) {
  IntakeRig rig;
  ASSERT_TRUE(rig.download("data:text/plain;base64,aGVsbG8="));
  // Only the scheme of a data address is recorded, not the payload. The address names no host, so
  // the origin is that of the page.
  EXPECT_EQ(rig.last().uri, "data:");
  EXPECT_TRUE(rig.last().data_uri);
  EXPECT_EQ(rig.last().origin, "https://pages.example.com");
  ASSERT_TRUE(rig.download("blob:https://files.example.com/1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
  // A blob address carries an origin of its own, and that one is recorded even though the page is
  // on pages.example.com.
  EXPECT_EQ(rig.last().origin, "https://files.example.com");
  EXPECT_FALSE(rig.download("ftp://files.example.com/a"));
}

// The address is read up to 8,192 bytes (and UTF-16 units); past that, or with a NUL inside, the download has no
// address to record and is not taken in.
TEST(DownloadIntake, AnAddressIsReadWithinItsBoundAndWithoutANul) {
  const std::string base = "https://files.example.com/";
  struct Case {
    const char* name;
    std::string uri;
    bool taken;
  };
  // The base has 26 characters, so 8,192 - 26 = 8,166 letters fill the bound exactly. All are
  // ASCII, so bytes and UTF-16 units are equal in number. The NUL case states its length of 3, as
  // a plain literal would end at the NUL.
  const std::vector<Case> cases{
      {"8,192 bytes", base + std::string(kMaxDownloadUriUnits - base.size(), 'a'), true},
      {"8,193 bytes", base + std::string(kMaxDownloadUriUnits + 1 - base.size(), 'a'), false},
      {"a NUL inside", base + std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntakeRig rig;
    ASSERT_EQ(rig.download(c.uri), c.taken);
    if (c.taken) EXPECT_EQ(rig.last().uri, c.uri);
  }
}

TEST(DownloadIntake, TheFreshViewMarkerAdmitsOneDownloadWithin30Seconds) {
  IntakeRig rig;
  // With the gate closed only the marker can let a download in, so the results below depend on it
  // alone.
  rig.context.download_gate->store(false);
  const auto now = rig.manager->time.now();

  rig.context.fresh_view->arm(now + 30s);
  // One second past the deadline the marker no longer counts. It is armed anew below from the
  // advanced time, and there exactly 30 seconds still pass.
  rig.manager->time.advance(31s);
  EXPECT_FALSE(rig.download(kFile));

  rig.context.fresh_view->arm(rig.manager->time.now() + 30s);
  rig.manager->time.advance(30s);  // at the deadline, not past it
  ASSERT_TRUE(rig.download(kFile));
  EXPECT_EQ(rig.last().fresh_view, FreshViewRecord{rig.context.view()});
  EXPECT_EQ(rig.last().initiator, rig.context.opener);  // the opener started it
  EXPECT_FALSE(rig.download(kFile));                     // the marker was taken

  // With the gate open the download needs no marker, and the record must not claim a fresh view.
  rig.context.download_gate->store(true);
  ASSERT_TRUE(rig.download(kFile));
  EXPECT_FALSE(rig.last().fresh_view);
}

TEST(DownloadIntake, AMarkedNavigationOfTheLiveDocumentIsTheViewsOwnAndAsksNoRule) {
  IntakeRig rig;
  rig.manager->decision = DownloadSiteDecision::Refused;
  // The mark names an epoch that is not the current one, so it is ignored: the rule is asked and
  // refuses.
  rig.context.navigation_mark->set(rig.epoch() + 1);  // another document's mark
  EXPECT_FALSE(rig.download(kFile));
  rig.context.navigation_mark->set(rig.epoch());
  // The decision is still Refused, so being taken in proves that the rule was passed over. Kind 2
  // records that the view's own navigation started it.
  ASSERT_TRUE(rig.download(kFile));
  EXPECT_EQ(rig.last().initiator.kind, 2);
  EXPECT_EQ(rig.manager->asked.size(), 1u);  // only the first download asked
  EXPECT_FALSE(rig.download(kFile));         // the mark was consumed

  // Confirm does not refuse: the download is taken in at once and carries the confirmation it
  // still waits for.
  rig.manager->decision = DownloadSiteDecision::Confirm;
  ASSERT_TRUE(rig.download(kFile));
  EXPECT_EQ(rig.last().confirmation, (PendingSiteConfirmation{"https://pages.example.com", 256}));
}

TEST(DownloadIntake, EveryRefusalCancelsTheDownloadAndRecordsNothing) {
  struct Case {
    const char* name;
    // Changes one condition on a fresh rig that would otherwise admit the download, so each
    // refusal has a single cause.
    void (*arrange)(IntakeRig&) = nullptr;
  };
  // The counts are those before the new download: 8 active ones make this the 9th. The private
  // limit is tried with class 2, the class of private views in these tests.
  const Case cases[] = {
      {"a profile that takes no new downloads", [](IntakeRig& r) { r.manager->refuses = true; }},
      {"the 9th download", [](IntakeRig& r) { r.manager->counts.active = 8; }},
      {"a full second table", [](IntakeRig& r) { r.manager->counts.side_entries = 32; }},
      {"a private view over 63 private downloads",
       [](IntakeRig& r) {
         r.context.view_class = 2;
         r.manager->counts.private_downloads = 64;
       }},
      {"a gone host", [](IntakeRig& r) { r.manager.reset(); }},
      {"a gone event target", [](IntakeRig& r) { r.event_target.reset(); }},
      {"a clear gate without a fresh view", [](IntakeRig& r) { r.context.download_gate->store(false); }},
      {"no decision owner", [](IntakeRig& r) { r.manager->owner = false; }},
      {"a retired view", [](IntakeRig& r) { retire_view_cell(*r.context.cell); }},
      {"a hidden stage window", [](IntakeRig& r) { r.ui.windows.ShowWindow(r.ui.stage_window, w32::SW_HIDE); }},
      {"a refused site", [](IntakeRig& r) { r.manager->decision = DownloadSiteDecision::Refused; }},
      {"a browser process that is gone", [](IntakeRig& r) { r.browser.exit_now(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntakeRig rig;
    // A weak reference, because a strong one would keep the host alive and undo the row in which
    // it is gone.
    const std::weak_ptr<RecordingManager> manager = rig.manager;
    c.arrange(rig);
    // Taken after the arrangement, so the log below holds only what the download itself caused.
    const std::size_t notes = rig.world.trace().size();
    // Started through the world and not through download(), which would dereference the manager
    // that one row has dropped.
    rig.world.start_download(*rig.view, std::string(kFile), 100);
    rig.world.run_until_idle();
    // Without a host there is no list to check; the expectations on the trace still apply to that
    // row.
    if (const auto m = manager.lock()) EXPECT_TRUE(m->inserted.empty());
    // Left as it came, the browser would save it itself, past every bound and the stored-first rule: it is cancelled.
    std::vector<std::string> log(rig.world.trace().begin() + static_cast<long>(notes), rig.world.trace().end());
    EXPECT_NE(std::find(log.begin(), log.end(), "view 1 download " + std::string(kFile) + " cancelled"), log.end())
        << testing::PrintToString(log);
    // A cancelled line alone would not rule out that the download ran first, so no line may speak
    // of a start either.
    EXPECT_TRUE(std::ranges::none_of(log, [](const std::string& line) { return line.find("started") != line.npos; }))
        << testing::PrintToString(log);
  }
  // Admission passes at the limits themselves.
  IntakeRig rig;
  rig.context.view_class = 2;
  // One below each limit: with this download the counts become 8, 32 and 64, which is still
  // admitted.
  rig.manager->counts = DownloadTableCounts{7, 31, 63};
  EXPECT_TRUE(rig.download(kFile));
}

TEST(DownloadIntake, TheProposedNameIsTheLastComponentOfTheProposedPath) {
  // A path that ends in a slash has an empty last component, and a name of 4,096 letters is not
  // used either. Both fall back to "download" and the download is still taken in.
  for (const auto& [path, name] : {std::pair<std::string, std::string>{"/home/u/Downloads/report.pdf", "report.pdf"},
                                   {"/home/u/Downloads/", "download"},
                                   {"/" + std::string(4'096, 'a'), "download"}}) {
    SCOPED_TRACE(name);
    IntakeRig rig;
    // Set before the download starts, because the rig's handler puts the path on the event just
    // before the intake reads it.
    rig.proposed_path = path;
    ASSERT_TRUE(rig.download(kFile));
    EXPECT_EQ(rig.last().proposed_name, name);
  }
}

TEST(DownloadIntake, AFailedCallAfterTheDeferralGivesEverythingBack) {
  IntakeRig rig;
  // Reading the result path fails at a point where the intake already holds the deferral and a
  // state handler, so both have to be given back.
  rig.fail_result_path = true;
  EXPECT_FALSE(rig.download(kFile));
  ASSERT_TRUE(rig.failed_args);
  // The intake's state handler was removed again, and the dropped deferral refused the download.
  EXPECT_EQ(rig.failed_args->operation->handlers, 0);
  // Cancellation must be the last thing the world saw, so nothing resumed the download after the
  // deferral was dropped.
  EXPECT_EQ(rig.world.trace().back(), "view 1 download " + std::string(kFile) + " cancelled");
}

TEST(DownloadIntake, AViewOutsideAVisibleWindowOfOursIsRefused) {
  // The number replaces the rig's own child window as the controller's parent. Gate, owner and
  // counts still admit downloads, so the refusal comes from the window alone.
  IntakeRig unparented(w32::HWND{12345});  // not a window at all
  EXPECT_FALSE(unparented.download(kFile));
}

}  // namespace download_intake_test
