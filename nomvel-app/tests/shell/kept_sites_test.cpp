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

#include "nomvel/app/shell/browser_shell.hpp"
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
  return BrowserImportRecord{ipc::desktop::browser_import::ImportKindView::Essentials, std::move(sites)};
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

}  // namespace kept_sites_test
}  // namespace
}  // namespace nomvel::app
