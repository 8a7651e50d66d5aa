// The download manager on the web-view fake: a content view in a visible stage window with the intake its
// construction installs, real workers preparing and publishing in a real scratch folder, and the store played by
// a table in memory (download_store_table.hpp). What reaches the store and the folder, and in which order.

#include "nomvel/engine/download_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download_store_table.hpp"
#include "download_view_rig.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/engine/basic_auth.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/engine/view_observers.hpp"
#include "nomvel/platform/declared_types.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "stage_rig.hpp"

namespace download_manager_test {

using namespace nomvel::engine;
using nomvel::platform::declared_types::read_whole;
namespace core = nomvel::core;
namespace dl = nomvel::core::downloads;
namespace w32 = nomvel::platform::win32;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using core::DownloadState;
using core::ids::DownloadId;

constexpr std::string_view kPage = "https://pages.example.com/start";
constexpr std::string_view kFile = "https://files.example.com/report.pdf";
constexpr ViewKey kProfile{1, 2};

using download_store_table::TableStore;

using download_store_table::RecordingActions;

// The person at the save dialog and the folder picker: what each showed, answered when the case says.
struct PersonAtTheDialog final : DownloadSaveDialog, DownloadFolderPicker {
  using Answered = DownloadSaveDialog::Answered;
  struct Asked {
    std::string title, folder, name;
    Answered answered;
  };
  std::vector<Asked> asked;
  void ask(std::string title, std::string folder, std::string name, Answered answered) override {
    asked.push_back({std::move(title), std::move(folder), std::move(name), std::move(answered)});
  }
  void pick(std::string title, std::string start, Answered answered) override {
    asked.push_back({std::move(title), std::move(start), {}, std::move(answered)});
  }
  int closed = 0;
  void close() override { ++closed; }
};

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// One content view in a visible stage window, built the way construction leaves it: a live cell, an event target,
// and the intake with its navigation handlers installed over the manager.
struct ManagerRig {
  nomvel::platform::SleepingChild browser;
  fake::FakeWorld world;
  stage_rig::StageThread ui{world.loop()};
  nomvel::platform::ScratchDirectory downloads;
  std::shared_ptr<TableStore> store = std::make_shared<TableStore>();
  std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
  std::vector<ViewKey> changes;
  std::vector<EngineEvent> events;
  std::shared_ptr<PersonAtTheDialog> dialog = std::make_shared<PersonAtTheDialog>();
  std::shared_ptr<DownloadManager> manager;
  std::shared_ptr<wv2::Environment> environment;
  ConstructedView view;
  // The fake reports no navigation as the user's: the page's site is allowed, as a person's earlier answer would.
  // With `requested`, the page is a document the engine asked for (as a typed address is), bound to its native
  // navigation when that starts, as the navigation observer binds it.
  // With `proposed`, the browser proposes that path for each download (its last component is the suggested name).
  // With `with_dialog`, a person answers the save dialog (`dialog`).
  explicit ManagerRig(ProfileStorageKind storage = {1, 0}, bool load = true, bool allow_site = true,
                      bool requested = false, std::string proposed = {}, bool with_dialog = false) {
    DownloadManagerOptions options;
    options.clock = &ui.loop.clock();
    options.store = store;
    options.default_directory = [this] { return std::optional<std::string>(downloads.path()); };
    options.file_actions = actions;
    if (with_dialog) {
      options.save_dialog = dialog;
      options.folder_picker = dialog;
      // The person looks at the window the downloads start in.
      EXPECT_TRUE(ui.windows.SetForegroundWindow(ui.stage_window));
    }
    options.changed = [this](ViewKey profile) { changes.push_back(profile); };
    manager = DownloadManager::create(std::move(options));
    if (allow_site) manager->replace_site_rules(kProfile, {{"https://pages.example.com", true}});
    const w32::HWND window = ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0,
                                                        10, 10, ui.stage_window);
    ViewConstructionRequest request;
    request.view = ViewKey{3, 4};
    request.profile = kProfile;
    request.storage = storage;
    request.mode = ConstructionMode::Events;
    std::function<void(wv2::WebView&)> before_intake;
    if (!proposed.empty()) {
      before_intake = [proposed](wv2::WebView& web_view) {
        EXPECT_TRUE((*web_view.as_WebView_4())
                        ->add_DownloadStarting([proposed](wv2::WebView&, wv2::DownloadStartingEventArgs& args) {
                          return args.put_ResultFilePath(proposed);
                        }));
      };
    }
    auto opened = download_view_rig::open_download_view(
        world, window, browser.identity().pid, manager, request,
        [this](EngineEvent event, std::optional<ViewLiveFlag>) { events.push_back(std::move(event)); }, before_intake);
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return;
    }
    environment = std::move(opened->environment);
    view = std::move(opened->view);
    world.web().add(fake::Route::page(std::string(kPage), "<title>start</title>"));
    world.web().add(fake::Route::page(std::string(kFile), "the report"));
    EXPECT_TRUE(begin_navigation_epoch(*view.cell, kPage, std::nullopt));
    if (requested) {
      EXPECT_TRUE(view.web_view->add_NavigationStarting([this](wv2::WebView&, wv2::NavigationStartingEventArgs& args) {
        view.cell->locked([id = *args.get_NavigationId()](ViewCellState& s) {
          s.document->native_navigation = id;
          s.document->phase = DocumentPhase::Committed;
        });
        return wv2::S_OK;
      }));
    } else {
      view.cell->locked([](ViewCellState& s) { s.document->phase = DocumentPhase::Committed; });
    }
    if (!load) return;
    EXPECT_EQ(view.web_view->Navigate(std::string(kPage)), wv2::S_OK);
    world.run_until_idle();
  }

  // Runs the manager's ticks until no worker or store reply is outstanding but the answers the store holds back.
  void settle() {
    manager->run_periodic_work();
    world.run_until_idle();
    for (int round = 0; round < 100 && manager->outstanding_replies() > store->held_answers(); ++round) {
      ASSERT_TRUE(manager->wait_for_reply(nomvel::platform::Clock::time_point::max()));
      manager->run_periodic_work();
      world.run_until_idle();
    }
    EXPECT_EQ(manager->outstanding_replies(), store->held_answers());
  }
  // Starts a download of `uri` and settles; the live or finished record of the one download.
  std::shared_ptr<wv2::DownloadOperation> start(std::string_view uri = kFile) {
    std::shared_ptr<wv2::DownloadOperation> operation;
    auto* four = *view.web_view->as_WebView_4();
    auto token = four->add_DownloadStarting([&](wv2::WebView&, wv2::DownloadStartingEventArgs& args) {
      operation = *args.get_DownloadOperation();
      return wv2::S_OK;
    });
    world.start_download(*view.web_view, std::string(uri), 10);
    world.run_until_idle();
    (void)four->remove_DownloadStarting(*token);
    settle();
    return operation;
  }
  // Starts a download that the browser is then receiving: its operation and its live record.
  std::pair<std::shared_ptr<wv2::DownloadOperation>, core::DownloadRecord> start_receiving() {
    auto operation = start();
    EXPECT_TRUE(operation);
    std::optional<core::DownloadRecord> live;
    for (const auto& view : manager->updates_snapshot(kProfile, false).entries) {
      const auto id = DownloadId::parse_canonical(view.id);
      if (view.state == DownloadState::Receiving && id) live = manager->live_record(*id);
    }
    EXPECT_TRUE(live);
    return {std::move(operation), live.value_or(core::DownloadRecord{})};
  }
  std::optional<core::DownloadRecord> record() {
    if (const auto finished = manager->finished_records(); !finished.empty()) return finished.back();
    for (const auto& written : store->written())
      if (const auto live = manager->live_record(written.id)) return live;
    return std::nullopt;
  }
};

TEST(DownloadManager, ALinkDownloadIsStoredBeforeTheBrowserWritesAndIsPublishedMarkedWithItsRecord) {
  ManagerRig rig;
  rig.store->hold_writes = true;
  const auto operation = rig.start();
  ASSERT_TRUE(operation);
  // The pending record with its staging folder is written, and until the store answers the browser has no path.
  ASSERT_EQ(rig.store->written().size(), 1u);
  const auto staging = rig.store->written().front().staging;
  ASSERT_TRUE(staging);
  EXPECT_NE(operation->get_ResultFilePath().value_or(""), *staging);
  rig.store->release();
  rig.settle();
  const auto path = operation->get_ResultFilePath();
  ASSERT_TRUE(path);
  const auto writes = rig.store->written();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].state, DownloadState::Pending);
  EXPECT_EQ(writes[0].staging, *path);
  EXPECT_EQ(writes[0].source, "https://files.example.com");
  EXPECT_EQ(writes[0].session, rig.manager->session());
  EXPECT_EQ(writes[1].state, DownloadState::Receiving);
  EXPECT_TRUE(path->starts_with(rig.downloads.path() + "/.nomvel-download-"));
  EXPECT_TRUE(path->ends_with("/payload"));

  rig.world.finish_download(*operation);
  rig.world.run_until_idle();
  rig.settle();
  const auto record = rig.record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, DownloadState::Completed);
  EXPECT_FALSE(record->error);
  EXPECT_EQ(record->destination, rig.downloads / "download");
  ASSERT_TRUE(record->identity);
  EXPECT_EQ(record->received, std::string("the report").size());
  EXPECT_FALSE(rig.manager->live_record(record->id));
  EXPECT_EQ(rig.store->written().back(), *record);
  EXPECT_TRUE(core::download_record_is_valid(*record));
  // The payload took its name beside the staging folder, which is gone; the mark checks where the folder holds one.
  EXPECT_EQ(folder_entries(rig.downloads.path()), std::vector<std::string>{"download"});
  EXPECT_EQ(read_whole(rig.downloads / "download"), "the report");
  EXPECT_TRUE(verify_zone_identifier(rig.downloads / "download"));
}

TEST(DownloadManager, AProfileWhoseRecordCannotBeStoredWritesNothing) {
  struct Case {
    const char* name;
    bool refuse_at_once;
    std::optional<DownloadError> failure;
  };
  for (const Case& c : {Case{"refused at once", true, std::nullopt}, Case{"answered with a failure", false,
                                                                           DownloadError::Storage}}) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    rig.store->refuse_at_once = c.refuse_at_once;
    rig.store->failure = c.failure;
    const auto operation = rig.start();
    ASSERT_TRUE(operation);
    EXPECT_FALSE(operation->get_ResultFilePath().value_or("").starts_with(rig.downloads.path()));
    EXPECT_TRUE(folder_entries(rig.downloads.path()).empty());
    EXPECT_TRUE(rig.store->written().empty());
  }
}

// Without a save dialog, a download whose location must be asked for ends unavailable.
TEST(DownloadManager, ADownloadThatWouldHaveToAskFirstDoesNotStart) {
  struct Case {
    const char* name;
    core::DownloadPreferences preferences;
    bool site_decided;
  };
  for (const Case& c : {Case{"ask first", {true, std::nullopt, std::nullopt}, true},
                        Case{"a folder without its identity", {false, std::string("/tmp"), std::nullopt}, true}}) {
    SCOPED_TRACE(c.name);
    ManagerRig rig({1, 0}, true, c.site_decided);
    rig.store->preferences = c.preferences;
    const auto operation = rig.start();
    ASSERT_TRUE(operation);
    const auto record = rig.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, DownloadState::Failed);
    EXPECT_EQ(record->error, DownloadError::Unavailable);
    EXPECT_TRUE(folder_entries(rig.downloads.path()).empty());
    EXPECT_EQ(operation->get_State(), wv2::DownloadState::INTERRUPTED);
  }
}

TEST(DownloadManager, AnInterruptedDownloadEndsWithItsReasonAndLeavesNoStagingFolder) {
  struct Case {
    wv2::DownloadInterruptReason reason;
    DownloadState state;
    std::optional<DownloadError> error;
  };
  using Reason = wv2::DownloadInterruptReason;
  for (const Case& c : {Case{Reason::NETWORK_FAILED, DownloadState::Failed, DownloadError::Network},
                        Case{Reason::FILE_FAILED, DownloadState::Failed, DownloadError::Destination},
                        Case{Reason::USER_CANCELED, DownloadState::Cancelled, std::nullopt}}) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    ManagerRig rig;
    const auto operation = rig.start();
    ASSERT_TRUE(operation);
    rig.world.interrupt_download(*operation, c.reason);
    rig.world.run_until_idle();
    rig.settle();
    const auto record = rig.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(record->error, c.error);
    EXPECT_TRUE(folder_entries(rig.downloads.path()).empty());
    EXPECT_EQ(rig.store->written().back().state, c.state);
  }
}

TEST(DownloadManager, APrivateProfilesDownloadIsPublishedWithoutAStoreRequest) {
  ManagerRig rig(ProfileStorageKind{2, 0});
  const auto operation = rig.start();
  ASSERT_TRUE(operation);
  rig.world.finish_download(*operation);
  rig.world.run_until_idle();
  rig.settle();
  const auto finished = rig.manager->finished_records();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished.front().state, DownloadState::Completed);
  EXPECT_TRUE(rig.store->written().empty());
  EXPECT_EQ(read_whole(rig.downloads / "download"), "the report");
}

// The intake's gate: a view whose page never loaded takes no download; once a navigation succeeded it does.
TEST(DownloadManager, AViewTakesInDownloadsOnlyOnceAPageLoadedInIt) {
  ManagerRig rig({1, 0}, false);
  (void)rig.start();
  EXPECT_TRUE(rig.store->written().empty());
  EXPECT_EQ(rig.manager->download_counts().active, 0u);

  ASSERT_EQ(rig.view.web_view->Navigate(std::string(kPage)), wv2::S_OK);
  rig.world.run_until_idle();
  (void)rig.start();
  EXPECT_FALSE(rig.store->written().empty());
  EXPECT_EQ(rig.manager->download_counts().active, 1u);
}

// The first download of a document the person navigated to is the view's own: no site decision is asked. The mark
// is spent by it, so the next download of the same page waits for the person's answer.
TEST(DownloadManager, ThePersonsOwnPageStartsItsFirstDownloadWithoutASiteDecision) {
  ManagerRig rig({1, 0}, true, false, true);
  ASSERT_TRUE(rig.start());
  const auto first = rig.store->written();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().state, DownloadState::Pending);
  EXPECT_TRUE(first.front().staging);

  EXPECT_TRUE(rig.events.empty());

  const auto second = rig.start();
  ASSERT_TRUE(second);
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events.front().kind(), EngineEventKind::DownloadRequested);
  EXPECT_EQ(rig.store->written().size(), first.size());
}

TEST(DownloadManager, SiteDecisionsHoldForTheSiteAndItsSubdomains) {
  ManagerRig rig;
  rig.manager->replace_site_rules(kProfile, {{"https://example.com", true}, {"blocked.example.org", false}});
  struct Case {
    const char* origin;
    DownloadSiteDecision decision;
  };
  for (const Case& c : {Case{"https://example.com", DownloadSiteDecision::Allowed},
                        Case{"https://files.example.com", DownloadSiteDecision::Allowed},
                        Case{"https://badexample.com", DownloadSiteDecision::Confirm},
                        Case{"https://blocked.example.org", DownloadSiteDecision::Refused},
                        Case{"https://example.org", DownloadSiteDecision::Confirm}}) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(rig.manager->download_site_rule(kProfile, DownloadInitiator{}, c.origin), c.decision);
  }
  EXPECT_EQ(rig.manager->download_site_rule(ViewKey{9, 9}, DownloadInitiator{}, "https://example.com"),
            DownloadSiteDecision::Confirm);
}

// Runs one call through the call task and gives its answer.
std::optional<dl::DownloadResponse> call(ManagerRig& rig, dl::DownloadCall request,
                                         ProfileStorageKind persistence = {1, 0}) {
  auto answer = std::make_shared<std::optional<dl::DownloadResponse>>();
  auto cell = std::make_shared<nomvel::base::OneShotSlot<dl::DownloadResponse>>(
      [answer](dl::DownloadResponse response) { *answer = std::move(response); });
  run_download_call(rig.manager.get(), DownloadCallEnvelope{persistence, kProfile, std::move(request), cell});
  rig.settle();
  return *answer;
}

TEST(DownloadManager, CallsAnswerFromTheStoreAndTheLiveDownloads) {
  ManagerRig rig;
  const auto [operation, receiving] = rig.start_receiving();
  ASSERT_TRUE(operation);
  const std::optional<core::DownloadRecord> live = receiving;
  core::DownloadRecord older;
  older.id = *DownloadId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  older.filename = "old.zip";
  older.source = "https://files.example.com";
  older.state = DownloadState::Cancelled;
  rig.store->listed = {older};

  const auto page = call(rig, dl::call::List{std::nullopt, 10});
  ASSERT_TRUE(page);
  const auto* listed = std::get_if<dl::response::Page>(&*page);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 2u);
  EXPECT_EQ(listed->entries[0].id, live->id.to_string());  // newest first
  EXPECT_EQ(listed->entries[0].state, DownloadState::Receiving);
  EXPECT_EQ(listed->entries[1].filename, "old.zip");
  EXPECT_FALSE(listed->next);
  const auto first = call(rig, dl::call::List{std::nullopt, 1});
  ASSERT_TRUE(first && std::holds_alternative<dl::response::Page>(*first));
  EXPECT_EQ(std::get<dl::response::Page>(*first).next, live->id.to_string());

  rig.store->preferences = {true, std::nullopt, std::nullopt};
  const auto preferences = call(rig, dl::call::Preferences{});
  ASSERT_TRUE(preferences && std::holds_alternative<dl::response::Preferences>(*preferences));
  EXPECT_TRUE(std::get<dl::response::Preferences>(*preferences).preferences.ask_destination);

  const std::string id = live->id.to_string();
  struct Case {
    const char* name;
    dl::DownloadCall request;
    dl::DownloadResponse expected;
  };
  const std::vector<Case> cases{
      {"pause: the browser keeps nothing to resume from", dl::call::Pause{id},
       dl::response::Error{DownloadError::Unavailable}},
      {"resume of a download not paused", dl::call::Resume{id}, dl::response::Error{DownloadError::Invalid}},
      {"keep of a download not held", dl::call::Keep{id}, dl::response::Error{DownloadError::Invalid}},
      {"open of a download that did not complete", dl::call::Open{older.id.to_string()},
       dl::response::Error{DownloadError::Invalid}},
      {"cancel", dl::call::Cancel{id}, dl::response::Accepted{}},
      {"a second cancel finds nothing to cancel", dl::call::Cancel{id}, dl::response::Error{DownloadError::Invalid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(rig, c.request), c.expected);
  }
  // A store that fails answers the calls that needed it with its failure.
  rig.store->failure = DownloadError::Storage;
  const dl::DownloadResponse failed = dl::response::Error{DownloadError::Storage};
  EXPECT_EQ(call(rig, dl::call::List{std::nullopt, 10}), failed);
  EXPECT_EQ(call(rig, dl::call::Preferences{}), failed);
  rig.store->failure.reset();
  const auto cancelled = rig.record();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, DownloadState::Cancelled);
  EXPECT_TRUE(folder_entries(rig.downloads.path()).empty());
}

// A finished file of a type that runs something waits for the person: kept, it is published; discarded, or left
// for an hour, it goes with its staging folder. Neither call reaches a download that is not held, or another
// profile's.
TEST(DownloadManager, AFileOfARunnableTypeIsHeldUntilKeptOrDiscarded) {
  struct Case {
    const char* name;
    std::optional<dl::DownloadCall> answer;  // none: the hour passes
    DownloadState state;
    std::vector<std::string> folder;
  };
  const auto keep = [](const DownloadId& id) { return dl::DownloadCall{dl::call::Keep{id.to_string()}}; };
  const auto discard = [](const DownloadId& id) { return dl::DownloadCall{dl::call::Discard{id.to_string()}}; };
  for (const bool kept : {true, false}) {
    for (const bool expire : {false, true}) {
      if (kept && expire) continue;
      SCOPED_TRACE(kept ? "kept" : expire ? "left for an hour" : "discarded");
      ManagerRig rig({1, 0}, true, true, false, "/proposed/setup.exe");
      const auto [operation, live] = rig.start_receiving();
      ASSERT_TRUE(operation);
      const std::optional<core::DownloadRecord> receiving = live;
      // Keep and Discard of a download that is not held change nothing.
      EXPECT_EQ(call(rig, keep(receiving->id)), dl::DownloadResponse{dl::response::Error{DownloadError::Invalid}});
      EXPECT_EQ(call(rig, discard(receiving->id)), dl::DownloadResponse{dl::response::Error{DownloadError::Invalid}});
      rig.world.finish_download(*operation);
      rig.world.run_until_idle();
      rig.settle();
      const auto held = rig.manager->live_record(receiving->id);
      ASSERT_TRUE(held);
      EXPECT_EQ(held->state, DownloadState::Held);
      EXPECT_EQ(rig.store->written().back().state, DownloadState::Held);
      ASSERT_EQ(folder_entries(rig.downloads.path()).size(), 1u);  // only the staging folder
      EXPECT_TRUE(folder_entries(rig.downloads.path()).front().starts_with(".nomvel-download-"));
      // The tick waits for the hour, not a second at a time.
      const auto armed = rig.manager->armed_tick();
      ASSERT_TRUE(armed);
      EXPECT_GE(*armed - rig.ui.loop.clock().now(), kHeldDownloadWindow - std::chrono::seconds(1));
      // Another profile cannot keep or discard it.
      auto other = std::make_shared<std::optional<dl::DownloadResponse>>();
      run_download_call(rig.manager.get(),
                        DownloadCallEnvelope{{1, 0}, ViewKey{7, 7}, keep(receiving->id),
                                             std::make_shared<nomvel::base::OneShotSlot<dl::DownloadResponse>>(
                                                 [other](dl::DownloadResponse r) { *other = std::move(r); })});
      EXPECT_EQ(*other, dl::DownloadResponse{dl::response::Error{DownloadError::Invalid}});
      if (expire) {
        rig.world.advance(kHeldDownloadWindow + std::chrono::seconds(1));
        rig.settle();
      } else {
        EXPECT_EQ(call(rig, kept ? keep(receiving->id) : discard(receiving->id)),
                  dl::DownloadResponse{dl::response::Accepted{}});
      }
      const auto record = rig.record();
      ASSERT_TRUE(record);
      EXPECT_EQ(record->state, kept ? DownloadState::Completed : DownloadState::Cancelled);
      EXPECT_FALSE(record->error);
      EXPECT_EQ(folder_entries(rig.downloads.path()), kept ? std::vector<std::string>{"setup.exe"}
                                                           : std::vector<std::string>{});
      if (kept) EXPECT_TRUE(verify_zone_identifier(rig.downloads / "setup.exe"));
    }
  }
}

// A quit is warned of while a download is in progress: from the browser's offer until its end, a held file included,
// and not once it completed, was cancelled or was discarded.
TEST(DownloadManager, IsBusyFromADownloadsStartUntilItsEndAHeldFileIncluded) {
  enum class End { Finished, Cancelled, HeldThenDiscarded };
  for (const End end : {End::Finished, End::Cancelled, End::HeldThenDiscarded}) {
    SCOPED_TRACE(static_cast<int>(end));
    ManagerRig rig({1, 0}, true, true, false, end == End::HeldThenDiscarded ? "/proposed/setup.exe" : "");
    EXPECT_FALSE(rig.manager->downloads_busy());
    const auto [operation, receiving] = rig.start_receiving();
    ASSERT_TRUE(operation);
    EXPECT_TRUE(rig.manager->downloads_busy());
    if (end == End::Cancelled) {
      EXPECT_EQ(call(rig, dl::call::Cancel{receiving.id.to_string()}),
                dl::DownloadResponse{dl::response::Accepted{}});
    } else {
      rig.world.finish_download(*operation);
    }
    rig.world.run_until_idle();
    rig.settle();
    if (end == End::HeldThenDiscarded) {
      ASSERT_EQ(rig.manager->live_record(receiving.id)->state, DownloadState::Held);
      EXPECT_TRUE(rig.manager->downloads_busy()) << "a held file is not yet where the person wants it";
      EXPECT_EQ(call(rig, dl::call::Discard{receiving.id.to_string()}), dl::DownloadResponse{dl::response::Accepted{}});
      rig.settle();
    }
    ASSERT_TRUE(rig.record());
    EXPECT_NE(rig.record()->state, DownloadState::Held);
    EXPECT_FALSE(rig.manager->downloads_busy());
  }
}

// Every reason a browser can give, and one it cannot, against the error the person sees.
TEST(DownloadManager, EachInterruptReasonStandsForOneError) {
  using E = DownloadError;
  // Indexed by the reason's value, 0 to 30.
  const std::vector<E> expected{E::Network,        E::Destination, E::Permission,     E::DiskFull,   E::Destination,
                                E::FileTooLarge,   E::Protection,  E::FileBusy,       E::Protection, E::Protection,
                                E::Network,        E::Network,     E::Network,        E::Timeout,    E::ConnectionLost,
                                E::Network,        E::Server,      E::Server,         E::Network,    E::Server,
                                E::Authentication, E::Certificate, E::Authentication, E::Server,     E::Integrity,
                                E::Server,         E::Cancelled,   E::Runtime,        E::Network,    E::Runtime,
                                E::Network};
  for (std::size_t value = 0; value < expected.size(); ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(download_interrupt_error(static_cast<wv2::DownloadInterruptReason>(value)), expected[value]);
  }
  using R = wv2::DownloadInterruptReason;
  for (const R reason : {R::FILE_TOO_SHORT, R::FILE_HASH_MISMATCH, R::SERVER_NO_RANGE}) {
    EXPECT_TRUE(is_restarting_interrupt(reason));
    EXPECT_FALSE(is_resumable_interrupt(reason));
  }
  for (const R reason : {R::FILE_TRANSIENT_ERROR, R::NETWORK_FAILED, R::NETWORK_TIMEOUT, R::NETWORK_DISCONNECTED,
                         R::NETWORK_SERVER_DOWN, R::SERVER_CONTENT_LENGTH_MISMATCH}) {
    EXPECT_TRUE(is_resumable_interrupt(reason));
  }
  EXPECT_FALSE(is_resumable_interrupt(R::USER_PAUSED));
  EXPECT_FALSE(is_restarting_interrupt(static_cast<R>(30)));
}

// A lost connection on a browser that can resume pauses the download for five minutes. When the time runs out it is
// cancelled with that error and ends failed with the lost connection; the person's own cancel ends it cancelled.
TEST(DownloadManager, ALostConnectionPausesAResumableDownloadUntilItsDeadline) {
  for (const bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    ManagerRig rig;
    const auto [operation, receiving] = rig.start_receiving();
    ASSERT_TRUE(operation);
    rig.world.make_download_resumable(*operation);
    rig.world.interrupt_download(*operation, wv2::DownloadInterruptReason::NETWORK_DISCONNECTED);
    rig.world.run_until_idle();
    rig.settle();
    const auto paused = rig.manager->live_record(receiving.id);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, DownloadState::Paused);
    EXPECT_EQ(paused->error, DownloadError::ConnectionLost);
    const auto deadline = rig.manager->live_deadline(receiving.id);
    ASSERT_TRUE(deadline && deadline->at);
    EXPECT_EQ(deadline->kind, DownloadDeadline::EnginePause);
    EXPECT_EQ(*deadline->at - rig.ui.loop.clock().now(), kEnginePauseWindow);
    EXPECT_EQ(rig.store->written().back().state, DownloadState::Paused);

    if (by_deadline) {
      rig.world.advance(kEnginePauseWindow + std::chrono::seconds(1));
      rig.settle();
    } else {
      EXPECT_EQ(call(rig, dl::call::Cancel{receiving.id.to_string()}), dl::DownloadResponse{dl::response::Accepted{}});
    }
    const auto record = rig.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, by_deadline ? DownloadState::Failed : DownloadState::Cancelled);
    EXPECT_EQ(record->error, by_deadline ? std::optional(DownloadError::ConnectionLost) : std::nullopt);
    EXPECT_FALSE(rig.manager->live_record(receiving.id));
  }
}

// A download whose view went is not paused: nobody is left to resume it, so a lost connection fails it.
TEST(DownloadManager, ADownloadWhoseViewWentFailsInsteadOfPausing) {
  ManagerRig rig;
  const auto [operation, receiving] = rig.start_receiving();
  ASSERT_TRUE(operation);
  rig.world.make_download_resumable(*operation);
  rig.view.target.reset();
  rig.world.interrupt_download(*operation, wv2::DownloadInterruptReason::NETWORK_DISCONNECTED);
  rig.world.run_until_idle();
  rig.settle();
  const auto record = rig.record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, DownloadState::Failed);
  EXPECT_EQ(record->error, DownloadError::ConnectionLost);
}

// A browser that pauses: the person's pause is confirmed by the browser's report, and resume takes the transfer up.
TEST(DownloadManager, APauseTheBrowserReportsIsResumedByThePerson) {
  ManagerRig rig;
  const auto [operation, receiving] = rig.start_receiving();
  ASSERT_TRUE(operation);
  rig.world.make_download_resumable(*operation);
  EXPECT_EQ(call(rig, dl::call::Pause{receiving.id.to_string()}), dl::DownloadResponse{dl::response::Accepted{}});
  rig.world.run_until_idle();
  rig.settle();
  const auto paused = rig.manager->live_record(receiving.id);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->state, DownloadState::Paused);
  EXPECT_FALSE(paused->error);
  ASSERT_TRUE(rig.manager->live_deadline(receiving.id));
  EXPECT_EQ(rig.manager->live_deadline(receiving.id)->kind, DownloadDeadline::UserPause);
  EXPECT_FALSE(rig.manager->live_deadline(receiving.id)->at);

  EXPECT_EQ(call(rig, dl::call::Resume{receiving.id.to_string()}), dl::DownloadResponse{dl::response::Accepted{}});
  EXPECT_EQ(rig.manager->live_record(receiving.id)->state, DownloadState::Receiving);
  EXPECT_EQ(operation->get_State(), wv2::DownloadState::IN_PROGRESS);
  rig.world.finish_download(*operation);
  rig.world.run_until_idle();
  rig.settle();
  EXPECT_EQ(rig.record()->state, DownloadState::Completed);
}

// A restarting interrupt is the browser's own retry: it ends nothing, and only a cancellation that is still waiting
// for the browser is sent again.
TEST(DownloadManager, ARestartingInterruptRepeatsOnlyAWaitingCancellation) {
  for (const bool cancel_requested : {false, true}) {
    SCOPED_TRACE(cancel_requested ? "cancelling" : "receiving");
    ManagerRig rig;
    const auto [operation, receiving] = rig.start_receiving();
    ASSERT_TRUE(operation);
    rig.world.hold_download_cancel(*operation);
    if (cancel_requested) {
      EXPECT_EQ(call(rig, dl::call::Cancel{receiving.id.to_string()}), dl::DownloadResponse{dl::response::Accepted{}});
      ASSERT_EQ(rig.world.download_cancel_calls(*operation), 1);
    }
    rig.world.interrupt_download(*operation, wv2::DownloadInterruptReason::FILE_TOO_SHORT);
    rig.world.run_until_idle();
    rig.settle();
    EXPECT_EQ(rig.world.download_cancel_calls(*operation), cancel_requested ? 2 : 0);
    const auto record = rig.manager->live_record(receiving.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, cancel_requested ? DownloadState::Cancelling : DownloadState::Receiving);
    EXPECT_FALSE(record->error);
  }
}

// A pause goes to the browser; this one keeps no partial bytes and refuses it, so the download receives on.
TEST(DownloadManager, APauseTheBrowserRefusesLeavesTheDownloadReceiving) {
  ManagerRig rig;
  const auto [operation, receiving] = rig.start_receiving();
  ASSERT_TRUE(operation);
  const std::size_t writes = rig.store->written().size();
  EXPECT_EQ(call(rig, dl::call::Pause{receiving.id.to_string()}),
            dl::DownloadResponse{dl::response::Error{DownloadError::Unavailable}});
  EXPECT_EQ(rig.manager->live_record(receiving.id)->state, DownloadState::Receiving);
  EXPECT_EQ(rig.store->written().size(), writes);
  // Nothing paused: resume has nothing to take up, pause of an unknown download names no target.
  EXPECT_EQ(call(rig, dl::call::Resume{receiving.id.to_string()}),
            dl::DownloadResponse{dl::response::Error{DownloadError::Invalid}});
  EXPECT_EQ(call(rig, dl::call::Pause{"01ARZ3NDEKTSV4RRFFQ69G5FAV"}),
            dl::DownloadResponse{dl::response::Error{DownloadError::Invalid}});
  // A receiving download keeps the tick fast.
  const auto armed = rig.manager->armed_tick();
  ASSERT_TRUE(armed);
  EXPECT_LE(*armed - rig.ui.loop.clock().now(), kFastDownloadTick);
  rig.world.finish_download(*operation);
  rig.world.run_until_idle();
  rig.settle();
  EXPECT_EQ(rig.record()->state, DownloadState::Completed);
}

// Open and Reveal hand only a completed download's published file, verified again, to the person's application or
// file manager; every other record is answered with why not, and nothing is opened.
TEST(DownloadManager, OpenAndRevealReachTheDesktopOnlyWithTheVerifiedPublishedFile) {
  ManagerRig rig;
  const auto [operation, receiving] = rig.start_receiving();
  ASSERT_TRUE(operation);
  rig.world.finish_download(*operation);
  rig.world.run_until_idle();
  rig.settle();
  const std::string published = rig.downloads / "download";
  const std::string id = receiving.id.to_string();
  core::DownloadRecord cancelled;
  cancelled.id = *DownloadId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  cancelled.state = DownloadState::Cancelled;
  core::DownloadRecord unpublished = cancelled;
  unpublished.id = *DownloadId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAW");
  unpublished.state = DownloadState::Completed;
  rig.store->listed = {cancelled, unpublished};
  const dl::DownloadResponse accepted = dl::response::Accepted{};
  const auto refused = [](DownloadError error) { return dl::DownloadResponse{dl::response::Error{error}}; };
  struct Case {
    const char* name;
    dl::DownloadCall request;
    dl::DownloadResponse expected;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases{
      {"open", dl::call::Open{id}, accepted, {"open " + published}},
      {"reveal", dl::call::Reveal{id}, accepted, {"reveal " + published}},
      {"a record that is not completed", dl::call::Open{cancelled.id.to_string()}, refused(DownloadError::Invalid),
       {}},
      {"a completed record without its file", dl::call::Reveal{unpublished.id.to_string()},
       refused(DownloadError::MissingFile), {}},
      {"no record at all", dl::call::Open{"01ARZ3NDEKTSV4RRFFQ69G5FAX"}, refused(DownloadError::MissingFile), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(rig, c.request), c.expected);
    EXPECT_EQ(rig.actions->taken(), c.asked);
  }
  // Opening it again puts back a mark that went.
  ASSERT_EQ(removexattr(published.c_str(), "user.nomvel.zone-identifier"), 0);
  EXPECT_EQ(call(rig, dl::call::Open{id}), accepted);
  EXPECT_TRUE(verify_zone_identifier(published));
  rig.actions->taken();
  // A desktop that does not take it answers unavailable.
  rig.actions->works = false;
  EXPECT_EQ(call(rig, dl::call::Reveal{id}), refused(DownloadError::Unavailable));
  rig.actions->works = true;
  rig.actions->taken();
  // The file itself behind a link planted in its place is not handed on either.
  const std::string moved_away = rig.downloads / "elsewhere";
  std::filesystem::rename(published, moved_away);
  std::filesystem::create_symlink(moved_away, published);
  EXPECT_EQ(call(rig, dl::call::Open{id}), refused(DownloadError::ChangedFile));
  EXPECT_EQ(call(rig, dl::call::Reveal{id}), refused(DownloadError::ChangedFile));
  EXPECT_TRUE(rig.actions->taken().empty());
  std::filesystem::remove(published);
  std::filesystem::rename(moved_away, published);
  EXPECT_EQ(call(rig, dl::call::Reveal{id}), accepted) << "the same file back in its place";
  rig.actions->taken();
  // Another file in its place is not handed on.
  std::filesystem::remove(published);
  { std::ofstream(published) << "the report"; }
  EXPECT_EQ(call(rig, dl::call::Open{id}), refused(DownloadError::ChangedFile));
  EXPECT_EQ(call(rig, dl::call::Reveal{id}), refused(DownloadError::ChangedFile));
  EXPECT_TRUE(rig.actions->taken().empty());
}

// A private profile's finished downloads live only in the manager's memory: its list shows them, Forget and Clear
// take them out and the updates name what left; every change is told.
TEST(DownloadManager, APrivateProfilesListIsTheManagersMemory) {
  ManagerRig rig(ProfileStorageKind{2, 0});
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const auto [operation, receiving] = rig.start_receiving();
    ASSERT_TRUE(operation);
    rig.world.finish_download(*operation);
    rig.world.run_until_idle();
    rig.settle();
    ids.push_back(receiving.id.to_string());
  }
  EXPECT_FALSE(rig.changes.empty());
  EXPECT_TRUE(std::ranges::all_of(rig.changes, [](ViewKey p) { return p == kProfile; }));
  const ProfileStorageKind in_private{2, 0};
  const auto listed = [&] {
    const auto page = call(rig, dl::call::List{std::nullopt, 10}, in_private);
    std::vector<std::string> names;
    if (page && std::holds_alternative<dl::response::Page>(*page))
      for (const auto& entry : std::get<dl::response::Page>(*page).entries) names.push_back(entry.id);
    return names;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{ids[1], ids[0]}));
  rig.changes.clear();
  EXPECT_EQ(call(rig, dl::call::Forget{ids[0]}, in_private), dl::DownloadResponse{dl::response::Applied{}});
  EXPECT_EQ(listed(), std::vector<std::string>{ids[1]});
  EXPECT_EQ(rig.changes, std::vector<ViewKey>{kProfile});
  EXPECT_EQ(call(rig, dl::call::Clear{}, in_private), dl::DownloadResponse{dl::response::Applied{}});
  EXPECT_TRUE(listed().empty());
  const auto updates = call(rig, dl::call::Updates{}, in_private);
  ASSERT_TRUE(updates && std::holds_alternative<dl::response::Updates>(*updates));
  EXPECT_EQ(std::get<dl::response::Updates>(*updates).removed, ids);
  // Open of a forgotten private download finds nothing; no store was asked for any of it.
  EXPECT_EQ(call(rig, dl::call::Open{ids[1]}, in_private),
            dl::DownloadResponse{dl::response::Error{DownloadError::MissingFile}});
  EXPECT_TRUE(rig.store->written().empty());
}

// Staging folders an earlier run left behind, named in the store's clean-up table: at start the manager asks the
// store for its profiles and removes, fifty records at a time, the folders whose writer is gone and that are still
// the folders recorded. A writer that still runs keeps its folder, a replaced folder is left with the reason, and
// the list reports how the recovery ended.
TEST(DownloadRecovery, LeftoversOfGoneWritersAreRemovedInBatchesAndTheRestIsReported) {
  nomvel::platform::ScratchDirectory downloads;
  const auto store = std::make_shared<TableStore>();
  store->profiles = {kProfile};
  // Our own process number with another start time: a writer that is gone and whose number was reused.
  const core::DownloadWriter gone{static_cast<std::uint32_t>(getpid()), 1};
  const auto running = core::capture_download_writer(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(running);
  const auto leftover = [&](int n, core::DownloadWriter writer) {
    const DownloadId id = DownloadId::generate();
    auto staged = prepare_download_staging(id, downloads.path() + "/file" + std::to_string(n), std::nullopt);
    EXPECT_TRUE(staged);
    if (!staged) return id;
    core::DownloadRecord record;
    record.id = id;
    record.filename = "file";
    record.state = DownloadState::Interrupted;
    record.staging = staged->payload_path();
    record.staging_identity = staged->identity();
    record.writer = writer;
    staged->disarm();
    store->cleanup.insert_or_assign(id, record);
    return id;
  };
  for (int n = 0; n < 120; ++n) leftover(n, gone);
  const DownloadId kept = leftover(120, *running);
  const DownloadId replaced = leftover(121, gone);
  const std::string replaced_folder = downloads.path() + "/" + staging_directory_name(replaced);
  std::filesystem::rename(replaced_folder, downloads.path() + "/moved");
  std::filesystem::create_directory(replaced_folder);

  DownloadManagerOptions options;
  options.store = store;
  const auto manager = DownloadManager::create(std::move(options));
  for (int round = 0; round < 1'000 && manager->outstanding_replies() > 0; ++round) {
    ASSERT_TRUE(manager->wait_for_reply(nomvel::platform::Clock::time_point::max()));
    manager->run_periodic_work();
  }
  EXPECT_EQ(manager->outstanding_replies(), 0u);
  EXPECT_EQ(store->scans, 3u);  // 50, 50 and the last 22
  std::vector<DownloadId> left;
  for (const auto& [id, record] : store->cleanup) left.push_back(id);
  std::vector<DownloadId> expected{kept, replaced};
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
  std::vector<std::string> names{staging_directory_name(kept), staging_directory_name(replaced), "moved"};
  std::ranges::sort(names);
  EXPECT_EQ(folder_entries(downloads.path()), names);

  auto answer = std::make_shared<std::optional<dl::DownloadResponse>>();
  run_download_call(manager.get(),
                    DownloadCallEnvelope{{1, 0}, kProfile, dl::call::List{std::nullopt, 10},
                                         std::make_shared<nomvel::base::OneShotSlot<dl::DownloadResponse>>(
                                             [answer](dl::DownloadResponse r) { *answer = std::move(r); })});
  ASSERT_TRUE(manager->wait_for_reply(nomvel::platform::Clock::time_point::max()));
  manager->run_periodic_work();
  ASSERT_TRUE(*answer && std::holds_alternative<dl::response::Page>(**answer));
  const auto& cleanup = std::get<dl::response::Page>(**answer).cleanup;
  EXPECT_FALSE(cleanup.running);
  EXPECT_EQ(cleanup.error, DownloadError::ChangedFile);
}

// A profile's retirement waits for the recovery its store listing started, and completes cleanly only when that
// recovery ended without an error: a store that refuses the scan at once, or answers it with a failure, leaves the
// profile's status at storage and the retirement unclean.
TEST(DownloadRecovery, ARetirementWaitsForTheProfilesRecoveryAndHearsHowItEnded) {
  struct Case {
    const char* name;
    bool refuse_at_once;
    std::optional<DownloadError> failure;
  };
  const Case cases[] = {
      {"a scan the store answers", false, std::nullopt},
      {"a scan the store refuses at once", true, std::nullopt},
      {"a scan the store fails", false, DownloadError::Storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store = std::make_shared<TableStore>();
    store->profiles = {kProfile};
    DownloadManagerOptions options;
    options.store = store;
    const auto manager = DownloadManager::create(std::move(options));
    // The listing of profiles was answered; what follows meets the case's store, whose scan answer waits.
    store->refuse_at_once = c.refuse_at_once;
    store->failure = c.failure;
    store->hold_scans = true;
    std::vector<bool> heard;
    manager->record_download_lifecycle(true, kProfile, [&heard](bool clean) { heard.push_back(clean); });
    manager->run_periodic_work();
    if (!c.refuse_at_once) {
      EXPECT_TRUE(heard.empty()) << "the retirement waits while the scan is out";
      EXPECT_TRUE(manager->profile_recovery_status(kProfile).running);
      ASSERT_EQ(store->held_answers(), 1u);
      manager->run_periodic_work();
      EXPECT_TRUE(heard.empty());
      store->release();
    }
    for (int round = 0; round < 10 && heard.empty(); ++round) {
      if (manager->outstanding_replies() > 0)
        ASSERT_TRUE(manager->wait_for_reply(nomvel::platform::Clock::time_point::max()));
      manager->run_periodic_work();
    }
    const bool failed = c.refuse_at_once || c.failure;
    EXPECT_EQ(heard, std::vector<bool>{!failed});
    if (failed) {
      EXPECT_EQ(manager->profile_recovery_status(kProfile),
                (DownloadManager::RecoveryStatus{false, DownloadError::Storage}));
    }
  }
}

// A profile recovers once a run: asked for again while its recovery runs (however often), it runs once more after
// it; the intake noting an already seen profile queues nothing.
TEST(DownloadRecovery, AProfileAskedForAgainWhileItRecoversRunsOnceMoreAndASeenOneIsNotQueuedAgain) {
  const auto store = std::make_shared<TableStore>();
  store->profiles = {kProfile};
  store->hold_scans = true;
  DownloadManagerOptions options;
  options.store = store;
  const auto manager = DownloadManager::create(std::move(options));
  const auto drive = [&] {
    for (int round = 0; round < 20 && manager->outstanding_replies() > store->held_answers(); ++round) {
      ASSERT_TRUE(manager->wait_for_reply(nomvel::platform::Clock::time_point::max()));
      manager->run_periodic_work();
    }
  };
  drive();
  ASSERT_EQ(store->scans, 1u);
  ASSERT_EQ(store->held_answers(), 1u);
  manager->download_in_recovery(1, false, kProfile);
  manager->retry_cleanup(kProfile);
  manager->retry_cleanup(kProfile);
  EXPECT_EQ(store->scans, 1u) << "one profile recovers one run at a time";
  store->release();
  drive();
  EXPECT_EQ(store->scans, 2u);
  EXPECT_EQ(manager->profile_recovery_status(kProfile), DownloadManager::RecoveryStatus{});
  manager->download_in_recovery(1, false, kProfile);
  drive();
  EXPECT_EQ(store->scans, 2u);
  EXPECT_EQ(manager->outstanding_replies(), 0u);
}

// A download from a site nobody decided about asks the person once per site and view: downloads of the same site
// wait on the same question, another site's download there is refused without asking, and the question is
// withdrawn when its last download leaves. An allowing answer starts them; a refusing one, or none within five
// minutes, ends them.
TEST(DownloadManager, ASiteNobodyDecidedAboutIsAskedOncePerViewAndTheAnswerDecides) {
  enum class Answer { Allow, Refuse, None, CancelAll };
  for (const Answer answer : {Answer::Allow, Answer::Refuse, Answer::None, Answer::CancelAll}) {
    SCOPED_TRACE(static_cast<int>(answer));
    ManagerRig rig({1, 0}, true, false);
    (void)rig.start();
    (void)rig.start();
    ASSERT_EQ(rig.events.size(), 1u);  // one question for both
    const auto* asked = rig.events.front().as<ViewReport>();
    ASSERT_TRUE(asked);
    EXPECT_EQ(rig.events.front().kind(), EngineEventKind::DownloadRequested);
    EXPECT_EQ(asked->text, "https://pages.example.com");  // the site of the page that started them
    EXPECT_NE(asked->number, 0u);
    EXPECT_EQ(asked->view, core::ids::ItemId(core::Ulid{3, 4}));
    const auto* request = asked->record.get<core::DownloadRequest>();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request_id, asked->number);
    EXPECT_EQ(request->site, "https://pages.example.com");
    // Another site's page in the same view: its download is refused at once, nothing asked.
    ASSERT_TRUE(begin_navigation_epoch(*rig.view.cell, "https://other.example.org/start", std::nullopt));
    rig.view.cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    (void)rig.start();
    EXPECT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.manager->download_counts().active, 2u);
    ASSERT_EQ(rig.store->written().size(), 1u);
    const core::DownloadRecord refused = rig.store->written().front();
    EXPECT_EQ(refused.state, DownloadState::Cancelled);
    EXPECT_FALSE(refused.error);
    // An answer for another view or question changes nothing.
    EXPECT_EQ(rig.manager->answer_site_question(ViewKey{9, 9}, asked->number, true), DownloadError::Invalid);
    EXPECT_EQ(rig.manager->answer_site_question(ViewKey{3, 4}, asked->number + 1, true), DownloadError::Invalid);
    const std::uint32_t question = asked->number;
    switch (answer) {
      case Answer::Allow:
      case Answer::Refuse:
        EXPECT_EQ(rig.manager->answer_site_question(ViewKey{3, 4}, question, answer == Answer::Allow), std::nullopt);
        rig.settle();
        break;
      case Answer::None:
        rig.world.advance(kSiteQuestionWindow + std::chrono::seconds(1));
        rig.settle();
        break;
      case Answer::CancelAll:
        for (const auto& view : rig.manager->updates_snapshot(kProfile, false).entries)
          if (view.state == DownloadState::Pending)
            EXPECT_EQ(call(rig, dl::call::Cancel{view.id}), dl::DownloadResponse{dl::response::Accepted{}});
        break;
    }
    if (answer == Answer::Allow) {
      EXPECT_EQ(rig.events.size(), 1u);
      std::size_t receiving = 0;
      for (const auto& view : rig.manager->updates_snapshot(kProfile, false).entries)
        receiving += view.state == DownloadState::Receiving ? 1 : 0;
      EXPECT_EQ(receiving, 2u);
      continue;
    }
    EXPECT_EQ(rig.manager->download_counts().active, 0u);
    auto finished = rig.manager->finished_records();
    std::erase_if(finished, [&](const core::DownloadRecord& record) { return record.id == refused.id; });
    ASSERT_EQ(finished.size(), 2u);
    for (const auto& record : finished) {
      EXPECT_EQ(record.state, answer == Answer::None ? DownloadState::Failed : DownloadState::Cancelled);
      if (answer == Answer::None) EXPECT_EQ(record.error, DownloadError::Unavailable);
    }
    // An answered question is over; one left unanswered is withdrawn once, when its last download leaves.
    if (answer == Answer::Refuse) {
      EXPECT_EQ(rig.events.size(), 1u);
    } else {
      ASSERT_EQ(rig.events.size(), 2u);
      EXPECT_EQ(rig.events.back().kind(), EngineEventKind::DownloadRequestEnded);
      ASSERT_TRUE(rig.events.back().as<ViewReport>());
      EXPECT_EQ(rig.events.back().as<ViewReport>()->number, question);
    }
    EXPECT_TRUE(folder_entries(rig.downloads.path()).empty());
  }
}

// A download from an undecided site, taken in from the rig's view the way the intake hands it on, with the view's
// site-question flags and event target as the case sets them.
DownloadId ask_about_site(ManagerRig& rig, std::string site, const std::weak_ptr<void>& target, bool no_sharing = false,
                          bool presented = true) {
  IntakeDownload download;
  download.id = DownloadId::generate();
  download.profile = kProfile;
  download.view = ViewKey{3, 4};
  download.origin = site;
  download.proposed_name = "file.bin";
  download.confirmation = PendingSiteConfirmation{site};
  download.deadline = rig.ui.loop.clock().now() + kDownloadDecisionWindow;
  download.event_target = target;
  download.window = rig.ui.stage_window;
  download.no_sharing = no_sharing;
  download.presented = presented;
  const DownloadId id = download.id;
  rig.manager->insert_download(std::move(download));
  rig.manager->start_download(id, core::DownloadPreferences{});
  rig.settle();
  return id;
}

std::optional<core::DownloadRecord> finished_record(ManagerRig& rig, const DownloadId& id) {
  for (const auto& record : rig.manager->finished_records())
    if (record.id == id) return record;
  return std::nullopt;
}

// One question per site and view object: the downloads that share it keep it until the last one leaves, which
// withdraws it once. A view that never shares asks for each download alone, so its question takes no other one
// and, while it is open, any other download of the view is refused without a word.
TEST(DownloadManager, ASiteQuestionIsSharedWithinOneViewObjectAndWithdrawnByItsLastDownload) {
  ManagerRig rig({1, 0}, true, false);
  const std::weak_ptr<void> target = rig.view.target;
  std::vector<DownloadId> waiting;
  for (int n = 0; n < 3; ++n) waiting.push_back(ask_about_site(rig, "https://files.example.net", target));
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].kind(), EngineEventKind::DownloadRequested);
  const auto* asked = rig.events[0].as<ViewReport>();
  ASSERT_TRUE(asked);
  const std::uint32_t number = asked->number;
  EXPECT_NE(number, 0u);
  EXPECT_EQ(asked->text, "https://files.example.net");
  EXPECT_EQ(asked->view, core::ids::ItemId(core::Ulid{3, 4}));
  EXPECT_EQ(asked->flags, (std::array<std::uint8_t, 3>{0, 0, 0}));

  // The same key with another view object behind it shares nothing and, with a question open, is refused.
  const auto rebuilt = std::make_shared<ViewEventTarget>();
  const DownloadId other_object = ask_about_site(rig, "https://files.example.net", rebuilt);
  // A no-sharing download of the same site does not join the open question either.
  const DownloadId alone = ask_about_site(rig, "https://files.example.net", target, true);
  for (const DownloadId& id : {other_object, alone}) {
    const auto refused = finished_record(rig, id);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, DownloadState::Cancelled);
    EXPECT_FALSE(refused->error);
  }
  EXPECT_EQ(rig.events.size(), 1u);

  for (std::size_t n = 0; n < waiting.size(); ++n) {
    EXPECT_EQ(call(rig, dl::call::Cancel{waiting[n].to_string()}), dl::DownloadResponse{dl::response::Accepted{}});
    if (n + 1 < waiting.size()) EXPECT_EQ(rig.events.size(), 1u) << "the question stays while one still waits";
  }
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[1].kind(), EngineEventKind::DownloadRequestEnded);
  ASSERT_TRUE(rig.events[1].as<ViewReport>());
  EXPECT_EQ(rig.events[1].as<ViewReport>()->number, number);

  // A no-sharing view's question carries its flags and is joined by nobody, not even its own site's next download.
  const DownloadId first = ask_about_site(rig, "https://files.example.net", target, true, false);
  ASSERT_EQ(rig.events.size(), 3u);
  ASSERT_TRUE(rig.events[2].as<ViewReport>());
  EXPECT_EQ(rig.events[2].as<ViewReport>()->flags, (std::array<std::uint8_t, 3>{1, 1, 0}));
  const DownloadId second = ask_about_site(rig, "https://files.example.net", target);
  ASSERT_TRUE(finished_record(rig, second));
  EXPECT_EQ(finished_record(rig, second)->state, DownloadState::Cancelled);
  EXPECT_TRUE(rig.manager->live_record(first));
  EXPECT_EQ(rig.events.size(), 3u);
}

// A waiting download whose view went is given up on the next tick as unavailable, before its deadline.
TEST(DownloadManager, ADownloadWaitingOnASiteQuestionEndsWhenItsViewGoes) {
  ManagerRig rig({1, 0}, true, false);
  auto target = std::make_shared<ViewEventTarget>();
  target->flag = std::make_shared<std::atomic<bool>>(true);
  std::vector<EngineEvent> heard;
  target->events = [&heard](EngineEvent event, std::optional<ViewLiveFlag>) { heard.push_back(std::move(event)); };
  const DownloadId id = ask_about_site(rig, "https://files.example.net", target);
  ASSERT_EQ(heard.size(), 1u);
  rig.settle();
  EXPECT_TRUE(rig.manager->live_record(id)) << "nothing ends while the view is there";
  target.reset();
  rig.settle();
  const auto ended = finished_record(rig, id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, DownloadState::Failed);
  EXPECT_EQ(ended->error, DownloadError::Unavailable);
  EXPECT_EQ(heard.size(), 1u);
}

// Taken in through the view's own intake: a waiting download whose controller was closed, or whose view's window
// went, is given up on the next tick the same way, its question withdrawn with it.
TEST(DownloadManager, ADownloadWaitingOnASiteQuestionEndsWhenItsControllerOrWindowGoes) {
  const std::pair<const char*, std::function<void(ManagerRig&)>> cases[] = {
      {"controller closed", [](ManagerRig& rig) { EXPECT_EQ(rig.view.controller->Close(), wv2::S_OK); }},
      {"window hidden", [](ManagerRig& rig) { (void)rig.ui.windows.ShowWindow(rig.ui.stage_window, w32::SW_HIDE); }},
  };
  for (const auto& [name, gone] : cases) {
    SCOPED_TRACE(name);
    ManagerRig rig({1, 0}, true, false);
    ASSERT_TRUE(rig.start());
    ASSERT_EQ(rig.events.size(), 1u);
    ASSERT_EQ(rig.events[0].kind(), EngineEventKind::DownloadRequested);
    const auto entries = rig.manager->updates_snapshot(kProfile, false).entries;
    ASSERT_EQ(entries.size(), 1u);
    const auto id = DownloadId::parse_canonical(entries[0].id);
    ASSERT_TRUE(id);
    rig.settle();
    EXPECT_TRUE(rig.manager->live_record(*id)) << "nothing ends while the view is as it was";
    gone(rig);
    rig.settle();
    const auto ended = finished_record(rig, *id);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, DownloadState::Failed);
    EXPECT_EQ(ended->error, DownloadError::Unavailable);
    ASSERT_EQ(rig.events.size(), 2u);
    EXPECT_EQ(rig.events[1].kind(), EngineEventKind::DownloadRequestEnded);
  }
}

// A store that answers the start-up listing at once and keeps every other answer until the case gives it.
struct HoldingStore final : DownloadRecordStore {
  std::vector<DownloadStoreCallback> held;
  bool request(ViewKey, DownloadStoreCommand command, DownloadStoreCallback done) override {
    if (std::holds_alternative<download_store::Profiles>(command)) {
      done(std::vector<ViewKey>{});
    } else {
      held.push_back(std::move(done));
    }
    return true;
  }
  void answer(std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) held[n](core::DownloadPreferences{});
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count));
  }
};

// A tick takes at most 64 replies, so that a burst of them cannot hold the UI thread: a hundred are taken over two
// ticks. Each lowers the outstanding count once; the closing notice, which no job waits on, lowers nothing.
TEST(DownloadManager, AHundredRepliesAreTakenAsSixtyFourThenThirtySixAndTheCountNeverGoesBelowZero) {
  const auto store = std::make_shared<HoldingStore>();
  DownloadManagerOptions options;
  options.store = store;
  const auto manager = DownloadManager::create(std::move(options));
  ASSERT_TRUE(manager->wait_for_reply(nomvel::platform::Clock::time_point::max()));
  manager->run_periodic_work();
  ASSERT_EQ(manager->outstanding_replies(), 0u);

  std::size_t answered = 0;
  for (int n = 0; n < 101; ++n) {
    const std::uint64_t number = manager->requests().next++;
    manager->requests().waiting.emplace(
        number, PendingDownloadRequest{dl::call::Preferences{}, kProfile,
                                       std::make_shared<nomvel::base::OneShotSlot<dl::DownloadResponse>>(
                                           [&answered](dl::DownloadResponse) { ++answered; })});
    manager->queue_storage({number, DownloadStorageKind::Preferences, kProfile, dl::call::Preferences{}});
  }
  ASSERT_EQ(manager->outstanding_replies(), 101u);
  store->answer(100);
  struct Tick {
    std::size_t answered, outstanding;
  };
  for (const Tick& tick : {Tick{64, 37}, Tick{100, 1}, Tick{100, 1}}) {
    manager->run_periodic_work();
    EXPECT_EQ(answered, tick.answered);
    EXPECT_EQ(manager->outstanding_replies(), tick.outstanding);
  }
  manager->send_closing_notice(false);
  manager->run_periodic_work();
  EXPECT_EQ(manager->outstanding_replies(), 1u) << "the closing notice is no job's reply";
  store->answer(1);
  for (int tick = 0; tick < 2; ++tick) {
    manager->run_periodic_work();
    EXPECT_EQ(answered, 101u);
    EXPECT_EQ(manager->outstanding_replies(), 0u);
  }
}

TEST(DownloadRevisions, CountOnAndStopAtTheLargestInsteadOfWrapping) {
  EXPECT_EQ(next_download_revision(1), 2u);
  EXPECT_EQ(next_download_revision(4'294'967'294u), 4'294'967'295u);
  EXPECT_EQ(next_download_revision(4'294'967'295u), 4'294'967'295u);
}

TEST(SiteQuestionNumbers, CountOnAndStartAgainAtOneSoZeroNamesNone) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1}, {1, 2}, {41, 42}, {4'294'967'294u, 4'294'967'295u}, {4'294'967'295u, 1}};
  for (const auto& [counter, next] : cases) EXPECT_EQ(next_site_question_number(counter), next) << counter;
}

// A profile that asks for each location shows the save dialog, one at a time: the file goes where the person
// chose, a second download waits until the first dialog closed, and cancelling a dialog cancels its download
// without an error. A folder without its identity asks as well.
TEST(DownloadManager, TheSaveDialogDecidesWhereTheFileGoesOneDialogAtATime) {
  for (const core::DownloadPreferences& preferences :
       {core::DownloadPreferences{true, std::nullopt, std::nullopt},
        core::DownloadPreferences{false, std::string("/nowhere/known"), std::nullopt}}) {
    SCOPED_TRACE(preferences.ask_destination ? "ask first" : "a folder without its identity");
    ManagerRig rig({1, 0}, true, true, false, {}, true);
    rig.store->preferences = preferences;
    const auto first = rig.start();
    const auto second = rig.start();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(rig.dialog->asked.size(), 1u);
    EXPECT_EQ(rig.dialog->asked[0].title, "Save download from https://files.example.com");
    EXPECT_EQ(rig.dialog->asked[0].folder, preferences.directory.value_or(rig.downloads.path()));
    EXPECT_EQ(rig.dialog->asked[0].name, "download");
    EXPECT_TRUE(rig.store->written().empty());
    // Chosen: staged where the person said; the waiting download's dialog comes on a later tick.
    rig.dialog->asked[0].answered(rig.downloads / "chosen.txt");
    rig.settle();
    ASSERT_EQ(rig.dialog->asked.size(), 2u);
    rig.dialog->asked[1].answered(std::nullopt);
    rig.settle();
    rig.world.finish_download(*first);
    rig.world.run_until_idle();
    rig.settle();
    const auto finished = rig.manager->finished_records();
    ASSERT_EQ(finished.size(), 2u);
    std::size_t completed = 0;
    for (const auto& record : finished) {
      if (record.state == DownloadState::Completed) {
        ++completed;
        EXPECT_EQ(record.destination, rig.downloads / "chosen.txt");
      } else {
        EXPECT_EQ(record.state, DownloadState::Cancelled);
        EXPECT_FALSE(record.error);
      }
    }
    EXPECT_EQ(completed, 1u);
    EXPECT_EQ(folder_entries(rig.downloads.path()), std::vector<std::string>{"chosen.txt"});
    EXPECT_EQ(read_whole(rig.downloads / "chosen.txt"), "the report");
  }
}

// The staging folder a destination worker prepared for a download cancelled meanwhile goes to a cleanup worker; the
// cancelled download is left as it ended.
TEST(DownloadManager, AFolderPreparedForADownloadCancelledMeanwhileIsOnlyCleanedUp) {
  ManagerRig rig({1, 0}, true, true, false, {}, true);
  rig.store->preferences = core::DownloadPreferences{true, std::nullopt, std::nullopt};
  ASSERT_TRUE(rig.start());
  ASSERT_EQ(rig.dialog->asked.size(), 1u);
  const auto pending = rig.manager->updates_snapshot(kProfile, false).entries;
  ASSERT_EQ(pending.size(), 1u);
  // The worker starts preparing the folder; the person cancels before the tick hears of it.
  rig.dialog->asked[0].answered(rig.downloads / "chosen.txt");
  EXPECT_EQ(call(rig, dl::call::Cancel{pending[0].id}), dl::DownloadResponse{dl::response::Accepted{}});
  const auto record = rig.record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, DownloadState::Cancelled);
  EXPECT_FALSE(record->error);
  EXPECT_FALSE(record->staging) << "the late folder never became the download's";
  const std::uint32_t revision = record->revision;
  rig.settle();
  EXPECT_EQ(rig.record()->revision, revision);
  EXPECT_TRUE(folder_entries(rig.downloads.path()).empty());
}

// A download that wants a location while its window is behind waits for its dialog: a page in a window the person
// is not looking at cannot pop one up. Once the window is in front a later tick shows it.
TEST(DownloadManager, ADownloadWhoseWindowIsBehindGetsItsDialogOnceTheWindowIsInFront) {
  using namespace std::chrono_literals;
  ManagerRig rig({1, 0}, true, true, false, {}, true);
  rig.store->preferences = core::DownloadPreferences{true, std::nullopt, std::nullopt};
  const w32::HWND other = rig.ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_VISIBLE, 0, 0, 100, 100,
                                                         w32::kNoWindow);
  ASSERT_TRUE(rig.ui.windows.SetForegroundWindow(other));
  const auto operation = rig.start();
  ASSERT_TRUE(operation);
  EXPECT_TRUE(rig.dialog->asked.empty());
  const auto waiting = rig.manager->updates_snapshot(kProfile, false).entries;
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].state, DownloadState::Pending);
  // It keeps waiting, tick after tick, while the other window stays in front.
  rig.world.advance(2s);
  rig.settle();
  EXPECT_TRUE(rig.dialog->asked.empty());
  ASSERT_TRUE(rig.ui.windows.SetForegroundWindow(rig.ui.stage_window));
  rig.world.advance(1s);
  rig.settle();
  ASSERT_EQ(rig.dialog->asked.size(), 1u);
  EXPECT_EQ(rig.dialog->asked[0].title, "Save download from https://files.example.com");
  rig.dialog->asked[0].answered(std::nullopt);
  rig.settle();
  ASSERT_EQ(rig.manager->finished_records().size(), 1u);
  EXPECT_EQ(rig.manager->finished_records()[0].state, DownloadState::Cancelled);
  EXPECT_FALSE(rig.manager->finished_records()[0].error);
}

// ChooseDirectory opens the folder picker at the current folder; the chosen folder is checked and stored with its
// identity, and later downloads go there without asking. A cancelled picker, a chosen file and a picker wanted
// while a save dialog is open are answered with why not.
TEST(DownloadManager, TheChosenDownloadFolderIsStoredWithItsIdentityAndUsedWithoutAsking) {
  ManagerRig rig({1, 0}, true, true, false, {}, true);
  const std::string chosen = rig.downloads / "chosen";
  std::filesystem::create_directory(chosen);
  { std::ofstream(rig.downloads / "a-file") << "x"; }
  const auto choose = [&](std::optional<std::string> path) {
    auto answer = std::make_shared<std::optional<dl::DownloadResponse>>();
    run_download_call(rig.manager.get(),
                      DownloadCallEnvelope{{1, 0}, kProfile, dl::call::ChooseDirectory{},
                                           std::make_shared<nomvel::base::OneShotSlot<dl::DownloadResponse>>(
                                               [answer](dl::DownloadResponse r) { *answer = std::move(r); })});
    rig.settle();
    EXPECT_FALSE(*answer);
    if (rig.dialog->asked.empty()) return std::optional<dl::DownloadResponse>();
    EXPECT_EQ(rig.dialog->asked.back().title, kDownloadFolderPickerTitle);
    auto answered = std::move(rig.dialog->asked.back().answered);
    rig.dialog->asked.clear();
    answered(std::move(path));
    rig.settle();
    return *answer;
  };
  const auto refused = [](DownloadError error) { return dl::DownloadResponse{dl::response::Error{error}}; };
  EXPECT_EQ(choose(std::nullopt), refused(DownloadError::Cancelled));
  const auto on_a_file = choose(rig.downloads / "a-file");
  ASSERT_TRUE(on_a_file && std::holds_alternative<dl::response::Error>(*on_a_file));
  EXPECT_FALSE(rig.store->preferences.directory);
  const auto answered = choose(chosen);
  ASSERT_TRUE(answered && std::holds_alternative<dl::response::Preferences>(*answered));
  const auto& preferences = std::get<dl::response::Preferences>(*answered).preferences;
  EXPECT_EQ(preferences.directory, chosen);
  EXPECT_TRUE(preferences.directory_identity);
  EXPECT_EQ(rig.store->preferences, preferences);
  // The next download goes into the chosen folder without a dialog.
  const auto operation = rig.start();
  ASSERT_TRUE(operation);
  EXPECT_TRUE(rig.dialog->asked.empty());
  rig.world.finish_download(*operation);
  rig.world.run_until_idle();
  rig.settle();
  EXPECT_EQ(folder_entries(chosen), std::vector<std::string>{"download"});
  // While a save dialog is open no picker is shown.
  ASSERT_TRUE(call(rig, dl::call::SetAskDestination{true}));
  (void)rig.start();
  ASSERT_EQ(rig.dialog->asked.size(), 1u);
  EXPECT_EQ(call(rig, dl::call::ChooseDirectory{}), refused(DownloadError::Capacity));
}

// A private profile keeps no folder of its own: ChooseDirectory answers the preferences it holds in memory at once,
// without the picker and without the store, and stores nothing.
TEST(DownloadManager, APrivateProfilesChosenFolderIsItsPreferencesWithoutThePicker) {
  const ProfileStorageKind in_private{2, 0};
  ManagerRig rig(in_private, true, true, false, {}, true);
  const auto answered = call(rig, dl::call::ChooseDirectory{}, in_private);
  ASSERT_TRUE(answered && std::holds_alternative<dl::response::Preferences>(*answered));
  EXPECT_EQ(std::get<dl::response::Preferences>(*answered).preferences, rig.manager->cached_preferences(kProfile));
  EXPECT_TRUE(rig.dialog->asked.empty());
  EXPECT_EQ(rig.store->preferences, core::DownloadPreferences{});
}

// A profile's retirement cancels its running download at once and takes no new one; it completes on a later tick,
// once the cancellation reached the store, and only then.
// Arms the manager's tick on a thread whose timers the window system refuses, as a failing SetTimer would.
void arm_with_refused_timer(ManagerRig& rig) {
  (void)rig.manager->take_tick_timer();
  std::thread([&rig] {
    NativeTimerBinding bound(rig.ui.windows);
    rig.manager->arm_downloads_tick();
  }).join();
  EXPECT_FALSE(rig.manager->armed_tick());
}

// The tick's wait: fast while something moves, else once a second or at the next deadline, never under a second;
// an armed timer whose instant is not later than the new one stays.
TEST(DownloadManager, TheTickIsFastWhileSomethingMovesAndWaitsForTheNextDeadlineOtherwise) {
  using namespace std::chrono_literals;
  using Duration = nomvel::platform::Clock::time_point::duration;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ManagerRig>()> arrange;
    Duration wait;
  };
  // A held file (deadline an hour out) with `before` left of its hour; a call then makes the tick fast for a moment,
  // so that the slow tick is armed anew once it answered.
  const auto held_with = [](Duration before) {
    auto rig = std::make_unique<ManagerRig>(ProfileStorageKind{1, 0}, true, true, false, "/proposed/setup.exe");
    auto [operation, live] = rig->start_receiving();
    rig->world.finish_download(*operation);
    rig->world.run_until_idle();
    rig->settle();
    EXPECT_EQ(rig->manager->live_record(live.id)->state, DownloadState::Held);
    rig->world.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kHeldDownloadWindow - before));
    (void)call(*rig, dl::call::List{std::nullopt, 10});
    return rig;
  };
  const std::vector<Case> cases{
      {"held, 4 minutes from its deadline", [&] { return held_with(4min); }, 4min},
      {"held, 0.3 seconds from its deadline", [&] { return held_with(300ms); }, 1s},
      {"pending on a site question",
       [] {
         auto rig = std::make_unique<ManagerRig>(ProfileStorageKind{1, 0}, true, false);
         rig->start();
         EXPECT_EQ(rig->events.size(), 1u);
         return rig;
       },
       1s},
      {"a store reply outstanding",
       [] {
         auto rig = std::make_unique<ManagerRig>();
         rig->store->hold_writes = true;
         rig->start();
         EXPECT_EQ(rig->manager->outstanding_replies(), 1u);
         return rig;
       },
       200ms},
      {"a call waiting for the folder picker",
       [] {
         auto rig = std::make_unique<ManagerRig>(ProfileStorageKind{1, 0}, true, true, false, "", true);
         EXPECT_FALSE(call(*rig, dl::call::ChooseDirectory{}));
         EXPECT_EQ(rig->dialog->asked.size(), 1u);
         return rig;
       },
       200ms},
      {"a download receiving",
       [] {
         auto rig = std::make_unique<ManagerRig>();
         rig->start_receiving();
         return rig;
       },
       200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rig = c.arrange();
    const auto armed = rig->manager->armed_tick();
    ASSERT_TRUE(armed);
    EXPECT_EQ(*armed - rig->ui.loop.clock().now(), c.wait);
    // Rearming a moment later keeps the timer: its instant is not later than the new one.
    rig->world.advance(5ms);
    rig->manager->arm_downloads_tick();
    EXPECT_EQ(rig->manager->armed_tick(), armed);
  }
}

// The run keeps the last 64 finished downloads and the last 64 removals: a private download pushed out of the
// history has left the profile's list (the store never held it), a named one is still listed by the store.
TEST(DownloadManager, TheFinishedHistoryAndTheRemovalsKeepTheirLast64) {
  for (const bool in_private : {true, false}) {
    SCOPED_TRACE(in_private ? "private" : "named");
    const ProfileStorageKind storage = in_private ? ProfileStorageKind{2, 0} : ProfileStorageKind{1, 0};
    ManagerRig rig(storage);
    std::vector<DownloadId> finished;
    for (std::size_t n = 0; n <= kFinishedDownloadHistory; ++n) {
      const auto [operation, live] = rig.start_receiving();
      ASSERT_TRUE(operation) << n;
      rig.world.finish_download(*operation);
      rig.world.run_until_idle();
      rig.settle();
      finished.push_back(live.id);
    }
    const auto kept = rig.manager->finished_records();
    ASSERT_EQ(kept.size(), kFinishedDownloadHistory);
    EXPECT_EQ(kept.front().id, finished[1]);
    EXPECT_EQ(kept.back().id, finished.back());
    const auto removed = [&] { return rig.manager->updates_snapshot(kProfile, false).removed; };
    EXPECT_EQ(removed(), in_private ? std::vector<std::string>{finished.front().to_string()}
                                    : std::vector<std::string>{});
    // Forget leaves a note even for a download the run does not hold; the notes keep their last 64.
    const std::string unknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
    ASSERT_EQ(unknown.size(), 26u);
    (void)call(rig, dl::call::Forget{unknown}, storage);
    EXPECT_EQ(removed().back(), unknown);
    for (std::size_t n = 0; n < kFinishedDownloadHistory; ++n)
      (void)call(rig, dl::call::Forget{finished[1 + n].to_string()}, storage);
    const auto notes = removed();
    ASSERT_EQ(notes.size(), kFinishedDownloadHistory);
    EXPECT_EQ(notes.front(), finished[1].to_string());
    EXPECT_TRUE(rig.manager->finished_records().empty());
  }
}

// A profile erasure waits for the profile's downloads once: a live download holds it until its cancellation is
// stored, a profile with nothing in flight lets it go on at the next tick, and a released profile holds no later
// erasure.
TEST(DownloadManager, AProfileErasureWaitsForTheProfilesLiveDownloadsOnce) {
  for (const bool live_download : {true, false}) {
    SCOPED_TRACE(live_download ? "a live download" : "nothing in flight");
    ManagerRig rig;
    if (live_download) ASSERT_TRUE(rig.start_receiving().first);
    rig.store->hold_writes = live_download;
    int resumed = 0;
    EXPECT_TRUE(rig.manager->defer_profile_erasure(kProfile, [&resumed] { ++resumed; }));
    EXPECT_TRUE(rig.manager->profile_refuses_downloads(kProfile));
    rig.settle();
    if (live_download) {
      EXPECT_EQ(resumed, 0) << "the cancellation is not stored yet";
      rig.store->release();
      rig.settle();
      rig.settle();
    }
    EXPECT_EQ(resumed, 1);
    EXPECT_FALSE(rig.manager->defer_profile_erasure(kProfile, [&resumed] { ++resumed; }));
    EXPECT_EQ(resumed, 1);
  }
}

// A retirement cancels the profile's live downloads and completes on a later tick, once the cancellation reached
// the store: clean, unless the manager lost its tick on the way.
TEST(DownloadManager, ARetirementCancelsTheProfilesDownloadsAndCompletesOnceTheyAreStored) {
  for (const bool tick_refused : {false, true}) {
    SCOPED_TRACE(tick_refused ? "a tick was refused" : "every tick armed");
    ManagerRig rig;
    const auto [operation, live] = rig.start_receiving();
    ASSERT_TRUE(operation);
    if (tick_refused) arm_with_refused_timer(rig);
    std::vector<bool> heard;
    rig.store->hold_writes = true;
    rig.manager->record_download_lifecycle(true, kProfile, [&heard](bool clean) { heard.push_back(clean); });
    EXPECT_TRUE(rig.manager->profile_refuses_downloads(kProfile));
    EXPECT_FALSE(rig.manager->profile_refuses_downloads(ViewKey{9, 9}));
    rig.settle();
    EXPECT_TRUE(heard.empty()) << "the cancellation is not stored yet";
    rig.store->release();
    rig.settle();
    rig.settle();
    EXPECT_EQ(heard, std::vector<bool>{!tick_refused});
    EXPECT_FALSE(rig.manager->live_record(live.id));
    ASSERT_FALSE(rig.store->written().empty());
    EXPECT_EQ(rig.store->written().back().state, DownloadState::Cancelled);
    EXPECT_TRUE(folder_entries(rig.downloads.path()).empty()) << "the staging folder went with it";
    // The profile takes in nothing more.
    const std::size_t written = rig.store->written().size();
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(rig.store->written().size(), written);
    EXPECT_EQ(rig.manager->download_counts().active, 0u);
  }
}

// The closing notice interrupts what still runs and leaves its partial file to the next run's recovery; with the
// failed flag the downloads end failed. Either way a download already over is left as it is.
TEST(DownloadManager, TheClosingNoticeInterruptsWhatRunsAndLeavesItsStagingFolderForRecovery) {
  struct Case {
    const char* name;
    bool failed;
    ProfileStorageKind storage;
    DownloadState state;
    DownloadError error;
    bool staging_left;
  };
  const Case cases[] = {
      {"at the end of the run", false, {1, 0}, DownloadState::Interrupted, DownloadError::Unavailable, true},
      {"after a failure", true, {1, 0}, DownloadState::Failed, DownloadError::Runtime, false},
      // No later run knows of a private profile's partial file.
      {"of a private profile", false, {2, 0}, DownloadState::Interrupted, DownloadError::Unavailable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig(c.storage);
    const bool named = !c.storage.is_private();
    const auto [operation, live] = rig.start_receiving();
    ASSERT_TRUE(operation);
    rig.manager->send_closing_notice(c.failed);
    rig.settle();
    rig.settle();
    EXPECT_FALSE(rig.manager->live_record(live.id));
    const auto record = rig.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, live.id);
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(record->error, std::optional(c.error));
    if (named) EXPECT_EQ(rig.store->written().back(), *record);
    if (!named) EXPECT_TRUE(rig.store->written().empty());
    EXPECT_EQ(folder_entries(rig.downloads.path()).size(), c.staging_left ? 1u : 0u);
    // A manager that interrupted its downloads cannot call a later retirement clean.
    std::vector<bool> heard;
    rig.manager->record_download_lifecycle(false, {}, [&heard](bool clean) { heard.push_back(clean); });
    rig.settle();
    EXPECT_EQ(heard, std::vector<bool>{c.failed});
  }
}

// At shutdown the teardown's gate is let go by the manager only once every download was settled and stored; the
// caller hears the outcome once both holders let go.
TEST(DownloadManager, AtShutdownTheGateIsLetGoOnceEveryDownloadIsSettledAndStored) {
  ManagerRig rig;
  const auto [operation, live] = rig.start_receiving();
  ASSERT_TRUE(operation);
  std::vector<std::uint8_t> heard;
  auto gate = std::make_shared<ShutdownGate>([&heard](std::uint8_t outcome) { heard.push_back(outcome); });
  rig.store->hold_writes = true;
  rig.manager->record_shutdown_lifecycle(gate);
  EXPECT_TRUE(rig.manager->closing());
  EXPECT_TRUE(rig.manager->profile_refuses_downloads(kProfile));
  gate->release_worker(kShutdownCleanOutcome);
  rig.settle();
  EXPECT_TRUE(heard.empty());
  rig.store->release();
  rig.settle();
  rig.settle();
  EXPECT_EQ(heard, std::vector<std::uint8_t>{kShutdownCleanOutcome});
  EXPECT_FALSE(rig.manager->live_record(live.id));
  EXPECT_TRUE(rig.manager->take_parked_views().empty());

  // With nothing live the tick is still armed for the gate, and it lets go at that tick.
  ManagerRig idle;
  std::vector<std::uint8_t> idle_heard;
  auto idle_gate = std::make_shared<ShutdownGate>([&](std::uint8_t outcome) { idle_heard.push_back(outcome); });
  idle.settle();
  idle.manager->record_shutdown_lifecycle(idle_gate);
  idle_gate->release_worker(kShutdownNotProvenOutcome);
  EXPECT_TRUE(idle.manager->armed_tick());
  idle.manager->run_periodic_work();
  EXPECT_EQ(idle_heard, std::vector<std::uint8_t>{kShutdownNotProvenOutcome});
}

// A closed view a download still comes from is kept until the download settled; while closing none is kept, and
// the teardown takes those kept before.
TEST(DownloadManager, AClosedViewIsKeptWhileItsDownloadRunsAndLetGoOnceItSettled) {
  constexpr ViewKey kView{3, 4};
  ManagerRig rig;
  const auto [operation, live] = rig.start_receiving();
  ASSERT_TRUE(operation);
  EXPECT_FALSE(rig.manager->closing_view_keeps_downloads(ViewKey{3, 5}));
  ASSERT_TRUE(rig.manager->closing_view_keeps_downloads(kView));
  int closed = 0;
  rig.manager->keep_parked_view({kView, [&closed] { return ++closed, true; }});
  rig.settle();
  EXPECT_EQ(closed, 0);
  rig.world.finish_download(*operation);
  rig.world.run_until_idle();
  rig.settle();
  EXPECT_FALSE(rig.manager->live_record(live.id));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(rig.manager->parked_views(), 0u);

  ManagerRig closing;
  const auto [running, receiving] = closing.start_receiving();
  ASSERT_TRUE(running);
  int closed_at_teardown = 0;
  closing.manager->keep_parked_view({kView, [&closed_at_teardown] { return ++closed_at_teardown, true; }});
  auto gate = std::make_shared<ShutdownGate>([](std::uint8_t) {});
  closing.manager->record_shutdown_lifecycle(gate);
  EXPECT_FALSE(closing.manager->closing_view_keeps_downloads(kView));
  closing.settle();
  closing.settle();
  EXPECT_FALSE(closing.manager->live_record(receiving.id));
  EXPECT_EQ(closed_at_teardown, 0);
  auto taken = closing.manager->take_parked_views();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].view, kView);
  EXPECT_TRUE(taken[0].retire_and_close());
  EXPECT_EQ(closed_at_teardown, 1);
}

// A download that waits for the person's choice of a location is given up once the window it started in is hidden:
// nobody could choose one for it.
TEST(DownloadManager, ADownloadWaitingForItsLocationEndsWhenItsWindowIsNoLongerShown) {
  ManagerRig rig({1, 0}, true, true, false, {}, true);
  rig.store->preferences = core::DownloadPreferences{true, std::nullopt, std::nullopt};
  const auto operation = rig.start();
  ASSERT_TRUE(operation);
  ASSERT_EQ(rig.dialog->asked.size(), 1u);
  rig.settle();
  ASSERT_FALSE(rig.manager->finished_records().size()) << "a shown window keeps it waiting";
  rig.ui.windows.ShowWindow(rig.ui.stage_window, w32::SW_HIDE);
  rig.settle();
  rig.settle();
  const auto finished = rig.manager->finished_records();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].state, DownloadState::Failed);
  EXPECT_EQ(finished[0].error, std::optional(DownloadError::Unavailable));
  // The person's late answer changes nothing.
  rig.dialog->asked[0].answered(rig.downloads / "late.txt");
  rig.settle();
  EXPECT_TRUE(folder_entries(rig.downloads.path()).empty());
}

// A private profile's partial file is known to this run alone: its record is kept in memory, and the profile's
// retirement (or the closing of all of them) completes cleanly only once recovery saw its staging folder gone. A
// folder replaced behind the manager's back is neither removed nor forgotten, and the retirement says so.
TEST(DownloadManager, APrivateProfilesPartialDownloadIsRecoveredBeforeItsRetirementCompletes) {
  struct Case {
    const char* name;
    bool all_profiles;
    bool replace_folder;
    bool clean;
  };
  const Case cases[] = {
      {"its own retirement", false, false, true},
      {"the retirement of all profiles", true, false, true},
      {"a replaced staging folder", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig(ProfileStorageKind{2, 0});
    const auto [operation, live] = rig.start_receiving();
    ASSERT_TRUE(operation);
    ASSERT_TRUE(live.staging);
    EXPECT_EQ(rig.manager->private_cleanup_records(), 1u);
    EXPECT_EQ(rig.manager->download_counts().private_downloads, 1u) << "a kept record and its download count once";
    const std::string folder = rig.downloads.path() + "/" + staging_directory_name(live.id);
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    if (c.replace_folder) {
      std::filesystem::rename(folder, rig.downloads / "moved");
      std::filesystem::create_directory(folder);
    }
    std::vector<bool> heard;
    rig.manager->record_download_lifecycle(!c.all_profiles, c.all_profiles ? ViewKey{} : kProfile,
                                           [&heard](bool clean) { heard.push_back(clean); });
    for (int round = 0; round < 5 && heard.empty(); ++round) rig.settle();
    EXPECT_EQ(heard, std::vector<bool>{c.clean});
    EXPECT_FALSE(rig.manager->live_record(live.id));
    EXPECT_TRUE(rig.store->written().empty()) << "nothing of a private profile reaches the store";
    if (c.replace_folder) {
      EXPECT_EQ(rig.manager->private_cleanup_records(), 1u);
      EXPECT_EQ(folder_entries(rig.downloads.path()),
                (std::vector<std::string>{staging_directory_name(live.id), "moved"}));
    } else {
      EXPECT_EQ(rig.manager->private_cleanup_records(), 0u);
      EXPECT_TRUE(folder_entries(rig.downloads.path()).empty());
    }
  }
}

// Recovery runs for a retiring profile only because its retirement released it, and not at all for a named profile
// once the manager is closing: a closing run leaves named leftovers to the next one instead of racing its end.
TEST(DownloadManager, WhileClosingOnlyReleasedPrivateProfilesRecover) {
  struct Case {
    const char* name;
    bool all_profiles;
    bool scanned;
  };
  for (const Case& c : {Case{"one profile retired", false, true}, Case{"all profiles retired", true, false}}) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    const auto [operation, live] = rig.start_receiving();
    ASSERT_TRUE(operation);
    const std::size_t scans = rig.store->scans;
    std::vector<bool> heard;
    rig.manager->record_download_lifecycle(!c.all_profiles, c.all_profiles ? ViewKey{} : kProfile,
                                           [&heard](bool clean) { heard.push_back(clean); });
    for (int round = 0; round < 5 && heard.empty(); ++round) rig.settle();
    EXPECT_EQ(heard, std::vector<bool>{true});
    EXPECT_EQ(rig.store->scans > scans, c.scanned);
    EXPECT_FALSE(rig.manager->in_recovery(kProfile));
  }
}

// A retirement closes the folder picker shown for one of the profile's calls; the person's late answer reaches no
// one, and the next call may show a picker again.
TEST(DownloadManager, ARetirementClosesTheFolderPickerOfItsProfile) {
  ManagerRig rig({1, 0}, true, true, false, {}, true);
  std::optional<dl::DownloadResponse> answer;
  run_download_call(rig.manager.get(),
                    DownloadCallEnvelope{{1, 0}, kProfile, dl::call::ChooseDirectory{},
                                         std::make_shared<nomvel::base::OneShotSlot<dl::DownloadResponse>>(
                                             [&answer](dl::DownloadResponse r) { answer = std::move(r); })});
  rig.settle();
  ASSERT_EQ(rig.dialog->asked.size(), 1u);
  std::vector<bool> heard;
  rig.manager->record_download_lifecycle(true, kProfile, [&heard](bool clean) { heard.push_back(clean); });
  EXPECT_EQ(rig.dialog->closed, 1);
  rig.settle();
  EXPECT_EQ(heard, std::vector<bool>{true});
  auto late = std::move(rig.dialog->asked.front().answered);
  rig.dialog->asked.clear();
  const std::string chosen = rig.downloads / "chosen";
  std::filesystem::create_directory(chosen);
  late(chosen);
  rig.settle();
  EXPECT_FALSE(answer);
  EXPECT_FALSE(rig.store->preferences.directory);
  // Another profile's call shows the picker: the closed one no longer counts as open.
  constexpr ViewKey kOther{7, 8};
  run_download_call(rig.manager.get(),
                    DownloadCallEnvelope{{1, 0}, kOther, dl::call::ChooseDirectory{},
                                         std::make_shared<nomvel::base::OneShotSlot<dl::DownloadResponse>>(
                                             [](dl::DownloadResponse) {})});
  rig.settle();
  EXPECT_EQ(rig.dialog->asked.size(), 1u);
  EXPECT_EQ(rig.dialog->closed, 1) << "a retirement of another profile leaves it open";
  rig.manager->record_download_lifecycle(true, kProfile, [](bool) {});
  EXPECT_EQ(rig.dialog->closed, 1);
}

}  // namespace download_manager_test
