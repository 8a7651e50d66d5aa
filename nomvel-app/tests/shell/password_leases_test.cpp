// The shell's grants of vault leases over real shell tables: who is admitted, which refusal, and when a lease that
// was granted stops being live.
#include <gtest/gtest.h>

#include <tuple>

#include "nomvel/app/shell/password_leases.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/windows.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace {

using namespace test_support;

// Shared setup: window 1 holds profile A with item 10 active, window 2 holds the incognito profile
// B with item 20 active, and focus starts on window 1. The tests then move the focus or an active
// item in these tables and ask again, so a grant or refusal follows from the tables alone.
class PasswordLeases : public ::testing::Test {
 protected:
  PasswordLeases() {
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfileA, "A"}));
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles,
                                      core::ProfileRecord{kProfileB, "B", core::ProfileKind::Incognito}));
    auto& windows = state.tables.windows;
    for (const auto& [number, profile, active] : {std::tuple{1u, kProfileA, 10u}, std::tuple{2u, kProfileB, 20u}}) {
      auto& window = windows.records[number];
      window.profile = profile;
      window.active_item = item_id(active);
      window.number = number;
    }
    windows.order = {1, 2};
    state.tables.focused_window = 1;
  }

  // Through the message, as the dispatcher answers it.
  PasswordLeaseAnswer ask(std::uint8_t scope, ItemId item, ProfileId profile) {
    // The sender moves into the message and the receiver stays here. try_recv does not wait, so
    // the answer must already have been sent when answer_password_lease_message returns.
    auto reply = base::make_reply<PasswordLeaseAnswer>();
    auto message = password_lease_message(scope, item, profile, std::move(reply.sender));
    answer_password_lease_message(state, held, message);
    auto answer = reply.receiver.try_recv();
    if (!answer) {
      ADD_FAILURE() << "unanswered";
      // The 99 only fills the return type; ADD_FAILURE has already failed the test by then.
      return std::unexpected(std::uint8_t{99});
    }
    return std::move(*answer);
  }

  ShellState state;
  HeldPasswordLeases held;
};

TEST_F(PasswordLeases, RefusalsFollowTheFocusedWindowItsProfileAndItsActiveTab) {
  struct Case {
    const char* name;
    std::uint8_t scope;
    std::uint64_t item;
    ProfileId profile;
    // An empty value clears the focus for that row, which must refuse even profile A.
    std::optional<std::uint64_t> focused;
    // Empty means a grant is expected.
    std::optional<std::uint8_t> refusal;
  };
  const Case cases[] = {
      {"profile of the focused window", kProfileLeaseScope, 0, kProfileA, 1, std::nullopt},
      {"its active tab", kPageLeaseScope, 10, kProfileA, 1, std::nullopt},
      {"another tab", kPageLeaseScope, 11, kProfileA, 1, kLeaseStalePage},
      {"a profile not in front", kProfileLeaseScope, 0, kProfileB, 1, kLeaseUnavailable},
      {"no focused window", kProfileLeaseScope, 0, kProfileA, std::nullopt, kLeaseUnavailable},
      {"a private profile", kProfileLeaseScope, 0, kProfileB, 2, kLeasePrivateProfile},
      {"a private profile's tab", kPageLeaseScope, 20, kProfileB, 2, kLeasePrivateProfile},
      {"an unknown scope", 2, 10, kProfileA, 1, kLeaseUnavailable},
  };
  for (const auto& c : cases) {
    // The rows share `state` and `held`, so focus is set anew before each ask. B's rows need
    // window 2 in front: with window 1 in front the same request is kLeaseUnavailable, not
    // kLeasePrivateProfile.
    state.tables.focused_window = c.focused;
    const auto answer = ask(c.scope, item_id(c.item), c.profile);
    if (c.refusal) {
      EXPECT_EQ(answer, std::unexpected(*c.refusal)) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name;
      EXPECT_TRUE(vault::password_lease_live(answer->lease)) << c.name;
      EXPECT_EQ(answer->profile, c.profile) << c.name;
    }
  }
}

// Follows one held set through two changes of what is in front. The leases returned earlier are
// kept here, so the test can see them go dead after a sweep and compare them with later grants.
TEST_F(PasswordLeases, AGrantIsSharedWhileCurrentAndRevokedOnceItsTabOrProfileIsNot) {
  const auto profile = ask(kProfileLeaseScope, item_id(0), kProfileA);
  const auto page = ask(kPageLeaseScope, item_id(10), kProfileA);
  ASSERT_TRUE(profile && page);
  EXPECT_EQ(ask(kProfileLeaseScope, item_id(0), kProfileA)->lease, profile->lease);
  EXPECT_EQ(ask(kPageLeaseScope, item_id(10), kProfileA)->lease, page->lease);

  // Another tab in front: the page lease goes, the profile's stays; the tab's next grant is a new lease.
  state.tables.windows.records[1].active_item = item_id(11);
  // The sweep compares what is held with the tables as they now stand, so it runs after the table
  // change. Item 10's lease ends because window 1 now shows item 11, while profile A is still in
  // front.
  revoke_stale_password_leases(state, held);
  EXPECT_FALSE(vault::password_lease_live(page->lease));
  EXPECT_TRUE(vault::password_lease_live(profile->lease));
  const auto next = ask(kPageLeaseScope, item_id(11), kProfileA);
  ASSERT_TRUE(next);
  EXPECT_NE(next->lease, page->lease);

  // Another profile's window in front: both go, and are never live again.
  state.tables.focused_window = 2;
  revoke_stale_password_leases(state, held);
  EXPECT_FALSE(vault::password_lease_live(profile->lease));
  EXPECT_FALSE(vault::password_lease_live(next->lease));
  // Going back to window 1 makes profile A eligible again, but the revoked lease is not revived:
  // the ask yields a different one and the old one stays dead.
  state.tables.focused_window = 1;
  const auto again = ask(kProfileLeaseScope, item_id(0), kProfileA);
  ASSERT_TRUE(again);
  EXPECT_NE(again->lease, profile->lease);
  EXPECT_FALSE(vault::password_lease_live(profile->lease));
}

}  // namespace
}  // namespace nomvel::app
