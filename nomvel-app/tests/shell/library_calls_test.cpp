// Bookmark calls, the page-bookmark command and data exports through the production dispatch: the store side runs as
// jobs on the store reader's command lane, which the test runs by hand against a recording store port, and whose
// results come back as store read results.

#include "nomvel/app/shell/library_calls.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_lane.hpp"
#include "history_port.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/library_store.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/extension_data.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/json/json.hpp"
#include "page_requests_stand_in.hpp"
#include "recording_favicon_cache.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace {
namespace library_calls_test {

using ipc::BookmarkResponse;
using test_support::kProfileA;
using test_support::kProfileB;
using ExportKind = ipc::desktop::data_export::ExportKindView;
namespace bookmark = ipc::bookmark_call;

// A store that keeps the bookmark calls it ran and answers each with its scripted response; its history is the
// history port's.
struct LibraryStore : AppStorePort {
  BookmarkStoreAnswer run_bookmark_call(core::ids::ProfileId profile, const BookmarkStoreCall& call) override {
    calls.emplace_back(profile, call.call);
    return {answer};
  }
  std::expected<std::vector<HistoryPageVisit>, HistoryPageReadFailure> read_history_export_page(
      core::ids::ProfileId profile, const HistoryPageQuery& query) override {
    return history.read_history_export_page(profile, query);
  }
  std::vector<std::pair<core::ids::ProfileId, ipc::BookmarkCall>> calls;
  BookmarkResponse answer = ipc::bookmark_response::Saved{"12"};
  test_support::HistoryPort history{2};
};

// Window 1 of profile A shows tab 1 ("https://t1.test/"); tab 2 is a settings page; the store reader's lanes have no
// reader thread: the test runs the jobs.
struct Shell : test_support::ShellAreasRig {
  Shell() {
    add_tab(1);
    add_tab(2, true, core::TabContent::internal(core::InternalPage::Settings));
    state.read_lanes = std::make_shared<StoreReaderQueue>(clock);
  }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  void bookmark_call(ipc::BookmarkCall call, core::ids::ProfileId profile = kProfileA) {
    BookmarkReply reply([answers = answers](BookmarkResponse r) { answers->push_back(json::write(r)); });
    send(data_call_message(shell_kind::kBookmarkCall, std::move(call), std::move(reply), profile));
  }
  void export_data(ExportKind kind) {
    send(export_browser_data_message(kind, [exports = exports](ExportAnswer a) { exports->push_back(std::move(a)); }));
  }
  ipc::OperationDisposition command(std::string id) {
    ShellMessage operation(kShellOperation);
    operation.attach(8, text_command_message(kCommandIdKind, std::move(id)));
    operation.attach(16, std::string("op"));
    send(std::move(operation));
    return sink->operations.back();
  }
  std::size_t queued() { return test_support::queued_command_jobs(*state.read_lanes); }
  // Runs the oldest queued job as the reader would and hands its result to the shell.
  void run_one_job() {
    auto result = test_support::run_oldest_command_job(*state.read_lanes, store);
    ASSERT_TRUE(result);
    send(std::move(*result));
  }

  static std::string refusal(std::uint8_t code) {
    return json::write(BookmarkResponse(ipc::bookmark_response::Error{static_cast<ipc::BookmarkError>(code)}));
  }

  std::shared_ptr<std::vector<std::string>> answers = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<ExportAnswer>> exports = std::make_shared<std::vector<ExportAnswer>>();
  LibraryStore store;
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

TEST(BookmarkCalls, AnAdmittedCallWaitsForItsJobAndANinthIsRefusedForCapacity) {
  Shell shell;
  for (int n = 0; n < 8; ++n) shell.bookmark_call(bookmark::Search{"news"});
  EXPECT_TRUE(shell.answers->empty());
  EXPECT_EQ(shell.queued(), 8u);
  shell.bookmark_call(bookmark::Search{"news"});
  EXPECT_EQ(*shell.answers, std::vector{Shell::refusal(kBookmarkRefusedCapacity)});
  EXPECT_EQ(shell.queued(), 8u);

  shell.run_one_job();
  ASSERT_EQ(shell.store.calls.size(), 1u);
  EXPECT_EQ(shell.store.calls[0], std::pair(kProfileA, ipc::BookmarkCall(bookmark::Search{"news"})));
  EXPECT_EQ(shell.answers->back(), json::write(BookmarkResponse(ipc::bookmark_response::Saved{"12"})));
  EXPECT_EQ(shell.state.library.bookmark_calls.size(), 7u);

  // A result for a read nobody waits for any more is dropped: no answer, and no announcement either.
  ShellMessage stale(kStoreReadResult);
  stale.set_word(kReadKindAt, kBookmarkAnswerResult).set_word(24, 99);
  stale.attach(32, BookmarkResponse(ipc::bookmark_response::Saved{"13"}));
  shell.send(std::move(stale));
  EXPECT_EQ(shell.answers->size(), 2u);
  EXPECT_TRUE(shell.sink->preference_texts.empty());
  EXPECT_EQ(shell.state.library.bookmark_calls.size(), 7u);
}

TEST(BookmarkCalls, ListedRowsCarryThePanelsCachedIcons) {
  Shell shell;
  test_support::RecordingFaviconCache cache;
  cache.focused_profile = kProfileA;
  cache.icons[{kProfileA, "https://a.example"}] = "r1";
  shell.store.answer = ipc::bookmark_response::Results{
      {{"7", "A", "https://a.example/x", std::nullopt, 0, std::nullopt},
       {"8", "Folder", std::nullopt, std::nullopt, 2, std::nullopt}}};
  std::vector<BookmarkResponse> got;
  run_bookmark_call(shell.state, kProfileA, bookmark::Search{"a"}, [&got](BookmarkResponse r) { got.push_back(r); });
  auto result = test_support::run_oldest_command_job(*shell.state.read_lanes, shell.store);
  ASSERT_TRUE(result);
  ASSERT_TRUE(take_library_read_result(shell.state, cache, *result));
  ASSERT_EQ(got.size(), 1u);
  const auto* results = std::get_if<ipc::bookmark_response::Results>(&got[0]);
  ASSERT_TRUE(results && results->items.size() == 2u);
  EXPECT_EQ(results->items[0].icon, (ipc::IconRef{"https://a.example", "r1"}));
  EXPECT_EQ(results->items[1].icon, std::nullopt);
  EXPECT_GT(cache.flushes, 0);
}

TEST(BookmarkCalls, RefusalsAnswerAtOnceWithTheirCode) {
  struct Case {
    const char* what;
    core::ids::ProfileId profile;
    ipc::BookmarkCall call;
    bool private_profile;
    bool deleting;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"another profile than the focused window's", kProfileB, bookmark::List{}, false, false,
       kBookmarkRefusedInvalid},
      {"an invalid call", kProfileA, bookmark::Search{""}, false, false, kBookmarkRefusedInvalid},
      {"a private profile", kProfileA, bookmark::List{}, true, false, kBookmarkRefusedUnavailable},
      {"a profile being deleted", kProfileA, bookmark::List{}, false, true, kBookmarkRefusedUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shell shell;
    if (c.private_profile) shell.state.tables.profiles.profiles.at(kProfileA).kind = core::ProfileKind::Incognito;
    if (c.deleting) shell.state.deletion.table.emplace(kProfileA, ProfileDeletion{});
    shell.bookmark_call(c.call, c.profile);
    EXPECT_EQ(*shell.answers, std::vector{Shell::refusal(c.code)});
    EXPECT_EQ(shell.queued(), 0u);
  }
}

TEST(BookmarkCalls, ThePageCommandBookmarksAPublicPageAndAnnouncesTheOutcome) {
  Shell shell;
  EXPECT_EQ(shell.command("bookmark.add").outcome, ipc::OperationOutcome::Applied);
  ASSERT_EQ(shell.queued(), 1u);
  shell.run_one_job();
  EXPECT_EQ(shell.store.calls.back().second,
            ipc::BookmarkCall(bookmark::AddLink{std::nullopt, "New Tab", "https://t1.test/"}));
  EXPECT_EQ(shell.sink->preference_texts, std::vector<std::string>{"bookmark.added=12"});

  shell.store.answer = ipc::bookmark_response::Error{ipc::BookmarkError::Full};
  EXPECT_EQ(shell.command("bookmark.add").outcome, ipc::OperationOutcome::Applied);
  shell.run_one_job();
  EXPECT_EQ(shell.sink->preference_texts.back(), "bookmark.failed");

  // While a tool view covers the window's pages, the tab that was active last is the one bookmarked.
  shell.state.tool_views.window = 1;
  shell.state.tool_views.value = ToolView::Settings;
  shell.add_tab_showing(3, "https://earlier.test/");
  shell.state.tabs.activations = {test_support::item_id(3)};
  EXPECT_EQ(bookmark_current_page(shell.state, std::nullopt), answers::kApplied);
  shell.run_one_job();
  EXPECT_EQ(shell.store.calls.back().second,
            ipc::BookmarkCall(bookmark::AddLink{std::nullopt, "New Tab", "https://earlier.test/"}));
  shell.state.tool_views.value = ToolView::None;
  shell.state.tabs.activations.clear();

  // A settings page is no page to bookmark; nor is anything without a focused window.
  const OperationAnswer not_a_page{ipc::OperationOutcome::NoOp, ipc::OperationReason::InvalidScope};
  EXPECT_EQ(bookmark_current_page(shell.state, test_support::item_id(2)), not_a_page);
  shell.window().active_item = test_support::item_id(2);
  EXPECT_EQ(bookmark_current_page(shell.state, std::nullopt), not_a_page);
  shell.state.tables.focused_window.reset();
  EXPECT_EQ(bookmark_current_page(shell.state, test_support::item_id(1)), answers::kNoTarget);
  EXPECT_EQ(shell.queued(), 0u);
}

TEST(DataExport, OneExportAtATimeAndNoneForAPrivateProfile) {
  Shell shell;
  shell.export_data(ExportKind::History);
  shell.export_data(ExportKind::Bookmarks);
  ASSERT_EQ(shell.exports->size(), 1u);
  EXPECT_EQ(shell.exports->back(), ExportAnswer(std::unexpected(kExportRefused)));
  EXPECT_EQ(shell.queued(), 1u);

  shell.run_one_job();
  ASSERT_EQ(shell.exports->size(), 2u);
  ASSERT_TRUE(shell.exports->back().has_value());
  EXPECT_NE(shell.exports->back()->find("https://a.example/"), std::string::npos);

  // The store that cannot give its bookmarks answers the refusal; a new export is taken once none waits.
  shell.export_data(ExportKind::Bookmarks);
  shell.run_one_job();
  EXPECT_EQ(shell.exports->back(), ExportAnswer(std::unexpected(kExportRefused)));

  // A profile on its way out exports nothing; a private one answers its own code.
  shell.state.deletion.table.emplace(kProfileA, ProfileDeletion{});
  shell.export_data(ExportKind::History);
  EXPECT_EQ(shell.exports->back(), ExportAnswer(std::unexpected(kExportRefused)));
  shell.state.deletion.table.clear();
  shell.state.tables.profiles.profiles.at(kProfileA).kind = core::ProfileKind::Incognito;
  shell.export_data(ExportKind::History);
  EXPECT_EQ(shell.exports->back(), ExportAnswer(std::unexpected(kExportRefusedPrivate)));
  EXPECT_EQ(shell.queued(), 0u);
}

// A bookmark write the store carried out reaches the extensions that subscribed to the profile's resource changes;
// reads and refused writes report no change.
TEST(BookmarkCalls, AWriteTheStoreMadeIsAChangeForSubscribedExtensions) {
  Shell shell;
  set_extension_data_subscription(shell.state, kProfileA, {false, true, false});
  struct Case {
    const char* what;
    ipc::BookmarkCall call;
    BookmarkResponse answer;
    bool change;
  };
  const Case cases[] = {
      {"a listing", bookmark::List{}, ipc::bookmark_response::Listing{}, false},
      {"a search", bookmark::Search{"a"}, ipc::bookmark_response::Results{}, false},
      {"a link added", bookmark::AddLink{std::nullopt, "A", "https://a.example/"}, ipc::bookmark_response::Saved{"3"},
       true},
      {"a removal", bookmark::Remove{"3"}, ipc::bookmark_response::Saved{}, true},
      {"a refused rename", bookmark::Rename{"3", "B"},
       ipc::bookmark_response::Error{ipc::BookmarkError::Missing}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shell.store.answer = c.answer;
    shell.bookmark_call(c.call);
    auto output = test_support::run_oldest_command_job_whole(*shell.state.read_lanes, shell.store);
    ASSERT_TRUE(output && output->result);
    shell.send(std::move(*output->result));
    ASSERT_EQ(output->change.has_value(), c.change);
    if (!c.change) continue;
    EXPECT_EQ(output->change->kind, StoreChangeKind::resources);
    EXPECT_EQ(output->change->profile, kProfileA);
    // The reader posts the notice to the shell, which hands it to the engine for the extensions.
    const std::size_t pushed = shell.engine->data_changes.size();
    shell.send(std::move(output->change->message));
    ASSERT_EQ(shell.engine->data_changes.size(), pushed + 1);
    EXPECT_EQ(shell.engine->data_changes.back().second.kind, ExtensionChangeKind::resource);
  }
}

}  // namespace library_calls_test
}  // namespace
}  // namespace nomvel::app
