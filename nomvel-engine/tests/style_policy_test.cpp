/*
 * Applies site policies to a profile through apply_profile_style_policy_task and checks both the
 * answer and what the host then holds. Each call adds one word to a Replies list, so the tests
 * read the answers by position, in the order of the calls. The StylePolicyHost works on a
 * ContentStyleHost owned by the test, which is why the stored policy can be looked at directly
 * afterwards.
 */
#include "nomvel/engine/style_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/engine/content_styles.hpp"

namespace style_policy_test {

using namespace nomvel::engine;
namespace blocker = nomvel::core::blocker;

constexpr ViewKey kProfile{6, 1};

// Two policies can share a revision and still differ in content: policy(5, true) has a paused
// site, policy(5, false) has none.
SharedSiteSettings policy(std::int64_t revision, bool paused_site = false) {
  auto made = std::make_shared<blocker::PersonalSitePolicy>();
  made->revision = revision;
  if (paused_site) made->sites["paused.example"].paused = true;
  return made;
}

// The answers a caller heard, in order ("ok" or "refused").
struct Replies {
  std::vector<std::string> heard;
  // The returned callback points at this object, so the Replies must outlive the task and stay in
  // place.
  StylePolicyReply next() {
    return [this](bool accepted) { heard.emplace_back(accepted ? "ok" : "refused"); };
  }
};

TEST(StylePolicy, ANewerOrTheSamePolicyReplacesTheStoredOneAndAnythingElseIsRefused) {
  struct Case {
    const char* name;
    SharedSiteSettings next;
    bool accepted;
  };
  const SharedSiteSettings first = policy(5, true);
  const std::vector<Case> cases{
      {"the same policy again", policy(5, true), true},
      {"another policy with the same revision", policy(5, false), false},
      {"a lower revision", policy(4, true), false},
      {"a higher revision", policy(6, false), true},
      {"no policy", nullptr, false},
  };
  for (const Case& c : cases) {
    ContentStyleHost styles;
    StylePolicyHost host{styles};
    Replies replies;
    apply_profile_style_policy_task(host, kProfile, first, replies.next());
    apply_profile_style_policy_task(host, kProfile, c.next, replies.next());
    EXPECT_EQ(replies.heard, (std::vector<std::string>{"ok", c.accepted ? "ok" : "refused"})) << c.name;
    // Compares the stored pointer itself. The repeated policy(5, true) is a separate object with
    // equal content, and after its "ok" the host holds that new object; a refusal leaves `first`
    // in place.
    EXPECT_EQ(styles.profiles.at(kProfile).sites, c.accepted ? c.next : first) << c.name;
  }
}

TEST(StylePolicy, A65thProfileAndATombstonedOneAreRefusedWhileAKnownProfileIsStillServed) {
  ContentStyleHost styles;
  ViewKeySet tombstoned{ViewKey{6, 900}};
  StylePolicyHost host{styles, nullptr, &tombstoned};
  Replies replies;
  for (std::uint64_t i = 0; i < kStylePolicyProfileLimit; ++i) {
    apply_profile_style_policy_task(host, ViewKey{7, i}, policy(1), replies.next());
  }
  // Keys {7, 0} to {7, 63} fill the table, so {7, 64} finds no room, while {7, 3} is already
  // stored and needs none.
  apply_profile_style_policy_task(host, ViewKey{7, 64}, policy(1), replies.next());
  apply_profile_style_policy_task(host, ViewKey{7, 3}, policy(2), replies.next());
  apply_profile_style_policy_task(host, ViewKey{6, 900}, policy(1), replies.next());
  ASSERT_EQ(replies.heard.size(), 67u);
  EXPECT_EQ(std::count(replies.heard.begin(), replies.heard.begin() + 64, "ok"), 64);
  EXPECT_EQ(replies.heard[64], "refused") << "the 65th profile's first policy";
  EXPECT_EQ(replies.heard[65], "ok") << "a further policy of a known profile";
  EXPECT_EQ(replies.heard[66], "refused") << "a tombstoned profile";
  EXPECT_EQ(styles.profiles.size(), 64u);
  EXPECT_EQ(styles.profiles.at(ViewKey{7, 3}).sites->revision, 2);
}

}  // namespace style_policy_test
