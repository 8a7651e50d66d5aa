// Kept sites from another browser become Favorites of the space through the production dispatch: only the first 64
// entries are looked at, unusable addresses and ones the Favorites already hold are skipped and not counted.

#include "nomvel/app/shell/kept_sites.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_lane.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/library_calls.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/items.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace {
namespace kept_sites_test {

using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;
using test_support::kSpaceB;

struct Shell : test_support::ShellAreasRig {
  Shell() { add_tab(1); }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  std::optional<ImportAnswer> apply(BrowserImportRecord record, core::ids::ProfileId profile = kProfileA,
                                    core::ids::SpaceId space = kSpaceA) {
    auto answer = std::make_shared<std::optional<ImportAnswer>>();
    send(apply_import_message(profile, space, std::move(record), [answer](ImportAnswer a) { *answer = a; }));
    return *answer;
  }
  std::vector<std::string> favorites() const {
    std::vector<std::string> urls;
    for (const auto item : core::items_root_children(state.tables.items, core::ItemPlacement::favorites(kSpaceA))) {
      const core::Tab* tab = core::items_tab(state.tables.items, item);
      urls.push_back(tab && tab->url ? std::string(tab->url->href()) : std::string());
    }
    return urls;
  }
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

BrowserImportRecord kept(std::vector<KeptSite> sites) {
  BrowserImportRecord record;
  record.kept_sites = std::move(sites);
  return record;
}

TEST(KeptSites, OnlyTheFirst64EntriesAreLookedAtAndOnlyUsableNewOnesCount) {
  Shell shell;
  ASSERT_TRUE(core::items_open_url_tab(shell.state.tables.items, test_support::item_id(50),
                                       core::ItemPlacement::favorites(kSpaceA), *url::parse("https://kept.test/0"),
                                       "Zero"));
  std::vector<KeptSite> sites;
  for (int n = 0; n < 70; ++n) sites.push_back({"https://kept.test/" + std::to_string(n), "Site"});
  sites[3].url = "file:///etc/passwd";     // not a public web address
  sites[5].url = "https://kept.test/4";    // the same as an earlier entry
  sites[7].url = "not an address";
  const auto answer = shell.apply(kept(std::move(sites)));
  ASSERT_TRUE(answer);
  // Entries 0 to 63: entry 0 is already a Favorite, entries 3, 5 and 7 are skipped.
  EXPECT_EQ(*answer, (ImportAnswer{60, kImportApplied}));
  const auto favorites = shell.favorites();
  EXPECT_EQ(favorites.size(), 61u);
  EXPECT_EQ(std::count(favorites.begin(), favorites.end(), "https://kept.test/63"), 1);
  EXPECT_EQ(std::count(favorites.begin(), favorites.end(), "https://kept.test/64"), 0);

  // The same sites again add nothing.
  std::vector<KeptSite> again{{"https://kept.test/1", ""}, {"https://kept.test/2", ""}};
  EXPECT_EQ(shell.apply(kept(again)), (ImportAnswer{0, kImportApplied}));
}

TEST(KeptSites, AnImportGoesOnlyToASpaceOfAProfileThatMayTakeIt) {
  Shell shell;
  EXPECT_EQ(import_target(shell.state), (ImportTarget{kProfileA, kSpaceA}));
  const ImportAnswer refused{0, kImportRefused};
  const std::vector<KeptSite> one{{"https://kept.test/", "Kept"}};
  EXPECT_EQ(shell.apply(kept(one), kProfileA, kSpaceB), refused);  // space B is profile B's
  EXPECT_EQ(shell.apply(kept(one), kProfileB, kSpaceB), refused);  // profile B is not in the profiles table
  shell.state.tables.profiles.profiles.at(kProfileA).kind = core::ProfileKind::Incognito;
  EXPECT_EQ(shell.apply(kept(one)), refused);
  EXPECT_EQ(import_target(shell.state), std::nullopt);
  EXPECT_TRUE(shell.favorites().empty());

  // Through message 39, the focused window's profile and space.
  shell.state.tables.profiles.profiles.at(kProfileA).kind = core::ProfileKind::Named;
  std::optional<ImportTarget> target;
  shell.send(import_target_message([&target](std::optional<ImportTarget> t) { target = t; }));
  EXPECT_EQ(target, (ImportTarget{kProfileA, kSpaceA}));
}

// A store that keeps the imports it was given and adds what it is told to.
struct ImportStore : AppStorePort {
  BrowserImportStoreAnswer apply_browser_import(core::ids::ProfileId profile,
                                                const BrowserImportRecord& record) override {
    applied.emplace_back(profile, record.kind);
    if (record.favicons) ++icon_batches;
    return answer;
  }
  std::size_t icon_batches = 0;
  std::vector<std::pair<core::ids::ProfileId, ipc::desktop::browser_import::ImportKindView>> applied;
  BrowserImportStoreAnswer answer{true, 5};
};

// Bookmarks and history are storage's: each goes as a job of the store reader's command lane, and while it runs the
// profile takes no other import or library work; imported bookmarks warm the focused window's icons when done.
TEST(BrowserImports, BookmarksAndHistoryGoToStorageAndHoldTheProfileWhileTheyRun) {
  using Kind = ipc::desktop::browser_import::ImportKindView;
  Shell shell;
  shell.state.read_lanes = std::make_shared<StoreReaderQueue>(shell.clock);
  ImportStore store;
  const auto warm_up_waiting = [&shell] {
    return shell.state.read_lanes->lanes.recover(
        [](StoreReaderQueue::Lanes& lanes, bool) { return static_cast<bool>(lanes.icon_batch_slot); });
  };
  BrowserImportRecord bookmarks;
  bookmarks.kind = Kind::Bookmarks;
  bookmarks.bookmarks.push_back({"Paper", "https://paper.example/", {}});
  const auto first = std::make_shared<std::optional<ImportAnswer>>();
  shell.send(apply_import_message(kProfileA, kSpaceA, bookmarks, [first](ImportAnswer a) { *first = a; }));
  EXPECT_EQ(*first, std::nullopt);  // answered when the job ends
  EXPECT_EQ(test_support::queued_command_jobs(*shell.state.read_lanes), 1u);

  // While it runs: no second import, no import target, no bookmark work for the profile.
  const std::vector<KeptSite> one{{"https://kept.test/", "Kept"}};
  EXPECT_EQ(shell.apply(kept(one)), (ImportAnswer{0, kImportRefused}));
  EXPECT_EQ(import_target(shell.state), std::nullopt);
  EXPECT_FALSE(profile_allows_library_work(shell.state, kProfileA));
  EXPECT_TRUE(shell.favorites().empty());

  // The job's result answers the caller that waits for it.
  auto result = test_support::run_oldest_command_job(*shell.state.read_lanes, store);
  ASSERT_TRUE(result);
  EXPECT_FALSE(warm_up_waiting());
  shell.send(std::move(*result));
  EXPECT_EQ(store.applied, (std::vector{std::pair(kProfileA, Kind::Bookmarks)}));
  EXPECT_EQ(*first, (ImportAnswer{5, kImportApplied}));
  EXPECT_TRUE(warm_up_waiting());
  EXPECT_TRUE(profile_allows_library_work(shell.state, kProfileA));

  // History: a store that cannot take it answers refused, and no icons are warmed for it.
  shell.state.read_lanes->lanes.recover([](StoreReaderQueue::Lanes& lanes, bool) { lanes.icon_batch_slot = nullptr; });
  store.answer = {};
  BrowserImportRecord history;
  history.kind = Kind::History;
  history.history.push_back({"https://visited.example/", "Visited", 100});
  const auto later = std::make_shared<std::optional<ImportAnswer>>();
  shell.send(apply_import_message(kProfileA, kSpaceA, history, [later](ImportAnswer a) { *later = a; }));
  result = test_support::run_oldest_command_job(*shell.state.read_lanes, store);
  ASSERT_TRUE(result);
  shell.send(std::move(*result));
  EXPECT_EQ(*later, (ImportAnswer{0, kImportRefused}));
  EXPECT_FALSE(warm_up_waiting());

  // The icon batch after the kinds is storage's too, although the kind it carries is the essentials' default.
  store.answer = {true, 1};
  BrowserImportRecord icons;
  icons.favicons = std::vector<ImportedSiteIcon>{{"https://visited.example", std::vector<std::uint8_t>(4096, 1)}};
  const auto iconed = std::make_shared<std::optional<ImportAnswer>>();
  shell.send(apply_import_message(kProfileA, kSpaceA, icons, [iconed](ImportAnswer a) { *iconed = a; }));
  result = test_support::run_oldest_command_job(*shell.state.read_lanes, store);
  ASSERT_TRUE(result);
  shell.send(std::move(*result));
  EXPECT_EQ(*iconed, (ImportAnswer{1, kImportApplied}));
  EXPECT_EQ(store.icon_batches, 1u);
  EXPECT_TRUE(shell.favorites().empty());

  // Eight imports wait at most; the ninth is refused at once and queues nothing. (Each of another profile's spaces
  // would be held too, so the waiting ones are filled in directly.)
  for (std::uint64_t read = 100; read < 100 + kPendingImportsMax; ++read) {
    shell.state.library.imports.emplace(read, LibraryJobs::PendingImport{kProfileB, [](ImportAnswer) {}});
  }
  shell.send(apply_import_message(kProfileA, kSpaceA, history, [later](ImportAnswer a) { *later = a; }));
  EXPECT_EQ(*later, (ImportAnswer{0, kImportRefused}));
  EXPECT_EQ(test_support::queued_command_jobs(*shell.state.read_lanes), 0u);
}

}  // namespace kept_sites_test
}  // namespace
}  // namespace nomvel::app
