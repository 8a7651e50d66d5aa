#include "nomvel/engine/work_observation_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/engine/registration_guards.hpp"
#include "fake_desktop.hpp"

namespace work_observation_checks_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace w32 = nomvel::platform::win32;

// Real windows of the window system on the fake display, an owner with the observation window inside it.
struct Windows : fake_desktop::FakeDesktop {
  ClipOwnerCheck check;

  Windows() {
    check.owner = window(w32::kNoWindow);
    check.observation = window(check.owner);
    check.token = 0x5eed;
    check.deadline = clock.now() + 2s;
    check.state->store(kClipOwnerPlaced);
    windows.SetPropW(check.observation, kObservationClipProperty, check.token);
  }
  bool valid() { return clip_owner_still_valid(check, windows, clock); }
};

TEST(ClipOwner, HoldsOnlyWhilePlacedInTimeUnderItsOwnerWithItsToken) {
  struct Case {
    const char* name;
    void (*change)(Windows&) = nullptr;
    bool valid;
  };
  const std::vector<Case> cases{
      {"intact", [](Windows&) {}, true},
      {"just before the deadline", [](Windows& w) { w.clock.advance(2s - 1ms); }, true},
      {"the deadline passed, windows intact", [](Windows& w) { w.clock.advance(2s); }, false},
      {"state other than placed", [](Windows& w) { w.check.state->store(2); }, false},
      {"state not yet placed", [](Windows& w) { w.check.state->store(0); }, false},
      {"observation window gone", [](Windows& w) { w.windows.DestroyWindow(w.check.observation); }, false},
      {"owner gone", [](Windows& w) { w.windows.DestroyWindow(w.check.owner); }, false},
      {"moved under another parent", [](Windows& w) { w.windows.SetParent(w.check.observation, w.window(w32::kNoWindow)); },
       false},
      {"another token", [](Windows& w) { w.windows.SetPropW(w.check.observation, kObservationClipProperty, 0x5eee); },
       false},
      {"the property removed", [](Windows& w) { w.windows.RemovePropW(w.check.observation, kObservationClipProperty); },
       false},
  };
  for (const Case& c : cases) {
    Windows w;
    c.change(w);
    EXPECT_EQ(w.valid(), c.valid) << c.name;
  }
}

TEST(SitePresence, A257thPairEmptiesTheFullTableAndAKnownPairOnlyCounts) {
  const ViewKey profile{0x51, 1};
  SitePresenceTable table;
  for (int i = 0; i < 256; ++i) table.record(profile, "site" + std::to_string(i) + ".test");
  ASSERT_EQ(table.size(), 256u);
  table.record(profile, "SITE7.test");
  EXPECT_EQ(table.size(), 256u) << "a known pair does not empty the table";
  EXPECT_EQ(table.count(profile, "site7.test"), 2u);
  table.record(ViewKey{0x51, 2}, "site7.test");
  EXPECT_EQ(table.size(), 1u) << "the same host in another profile is a new pair";
  EXPECT_EQ(table.count(ViewKey{0x51, 2}, "site7.test"), 1u);
  EXPECT_EQ(table.count(profile, "site7.test"), std::nullopt);
  table.record(ViewKey{0x51, 2}, "Site7.TEST");
  EXPECT_EQ(table.count(ViewKey{0x51, 2}, "site7.test"), 2u) << "hosts are kept in lower case";
}

// A commit counts only the committed document of a view with a profile, after its gates passed.
TEST(SitePresence, OnlyTheCommittedDocumentOfAGatedViewIsCounted) {
  const ViewKey profile{0x52, 1};
  struct Case {
    const char* name;
    bool gates;
    bool committed;
    bool profile_known;
    int document_offset;
    const char* url;
    std::optional<std::uint64_t> counted;
  };
  const std::vector<Case> cases{
      {"counted", true, true, true, 0, "https://Shop.Example/cart", 1},
      {"gates failed", false, true, true, 0, "https://shop.example/", std::nullopt},
      {"not committed yet", true, false, true, 0, "https://shop.example/", std::nullopt},
      {"another document", true, true, true, 1, "https://shop.example/", std::nullopt},
      {"no profile", true, true, false, 0, "https://shop.example/", std::nullopt},
  };
  for (const Case& c : cases) {
    SitePresenceTable table;
    const SharedViewCell cell = new_view_cell();
    const auto epoch = begin_navigation_epoch(*cell, c.url, std::nullopt);
    ASSERT_TRUE(epoch.has_value()) << c.name;
    if (c.committed) cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    const bool recorded = record_site_presence(table, c.gates, *cell, *epoch + c.document_offset,
                                               c.profile_known ? std::optional(profile) : std::nullopt);
    EXPECT_EQ(recorded, c.counted.has_value()) << c.name;
    EXPECT_EQ(table.count(profile, "shop.example"), c.counted) << c.name;
    EXPECT_EQ(table.size(), c.counted ? 1u : 0u) << c.name;
  }
}

}  // namespace work_observation_checks_test
