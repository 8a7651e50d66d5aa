/*
 * Exercises the builders for action icons, action states and action lists, covering limits, error
 * precedence and equality. The helpers build upward: a key fixes owner, list and target, a state
 * is built on a key, and lists are made of such states. Builders return either a value or an
 * error, and the tables fold that into an optional error in which no value means success. Tests
 * needing a malformed key edit a finished state, so the list builder has to catch the problem
 * itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/extensions/actions.hpp"
#include "work/repeat.hpp"

namespace extensions_actions_test {

using namespace nomvel::core::extensions;
using nomvel::core::work::testing_util::repeat;
using Error = ExtensionActionError;
using ListError = ExtensionActionListError;

// These 16 bytes fill the front of the owner field in a key; the target bytes follow at index 16.
const ActionOwnerKey kOwner = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const ActionListWords kList = {0xA, 0xB};

// A key of the list above whose target (owner bytes 16 to 39) starts with `target`.
ExtensionActionKey key(std::uint8_t target, std::array<std::uint64_t, 2> kind = {1, 0}) {
  // The owner starts zeroed, so bytes 17 onward stay zero and two keys with the same target byte
  // and kind are identical.
  ExtensionActionKey k{.kind = kind, .list = kList, .owner = {}};
  std::copy(kOwner.begin(), kOwner.end(), k.owner.begin());
  k.owner[16] = target;
  return k;
}

SharedActionIcon icon_of(std::uint8_t fill) {
  // The vector has exactly the accepted icon size, so the result holds a value and can be
  // dereferenced.
  const std::vector<std::uint8_t> pixels(kActionIconBytes, fill);
  return *shared_action_icon(pixels);
}

ExtensionActionState state(std::uint8_t target, std::uint64_t revision = 1, SharedActionIcon icon = nullptr) {
  // The last argument is the badge-required flag. It stays false here, so only the table of title
  // and badge rules can run into a missing badge.
  auto built = build_extension_action_state(key(target), revision, "Title", "3", std::move(icon), true, false, false);
  EXPECT_TRUE(built);
  return *built;
}

TEST(ExtensionActionState, TitleAndBadgeRules) {
  struct Case {
    std::string title;
    std::string badge;
    bool badge_required;
    std::optional<Error> error;
  };
  // Limits count bytes: 256 for the title and 64 for the badge, with both maximum lengths
  // accepted. Checks run title, badge text, then missing badge. In the last row the badge is
  // required and is a lone newline, which gives InvalidBadge because it is present but malformed.
  const Case cases[] = {
      {repeat("t", 256), repeat("b", 64), false, std::nullopt},
      {"", "", false, std::nullopt},
      {"Title \u00E9", "\u2713", true, std::nullopt},
      {repeat("t", 257), "", false, Error::InvalidTitle},
      {repeat("\u20AC", 86), "", false, Error::InvalidTitle},  // 86 characters, 258 bytes
      {"two\nlines", "", false, Error::InvalidTitle},
      {"tab\there", "", false, Error::InvalidTitle},
      {"a\u009Fb", "", false, Error::InvalidTitle},
      {"a\xC3", "", false, Error::InvalidTitle},  // cut inside a character
      {"", repeat("b", 65), false, Error::InvalidBadge},
      {"", "\x7F", false, Error::InvalidBadge},
      {"", "", true, Error::MissingBadge},
      {"x\n", repeat("b", 65), true, Error::InvalidTitle},  // first failure only
      {"", "\n", true, Error::InvalidBadge},
  };
  for (const auto& c : cases) {
    const auto built = build_extension_action_state(key(1), 1, c.title, c.badge, nullptr, true, true,
                                                    c.badge_required);
    // Success becomes an empty optional, so a single comparison covers both outcomes. The title is
    // cut to 12 bytes to keep failure messages short.
    EXPECT_EQ(built ? std::nullopt : std::optional(built.error()), c.error) << c.title.substr(0, 12) << "|" << c.badge;
    if (built) {
      EXPECT_EQ(*built->title, c.title);
      EXPECT_EQ(*built->badge, c.badge);
    }
  }
}

TEST(ExtensionActionState, IconIsExactly4096Bytes) {
  // An empty pixel buffer is an error, not a way of asking for no icon; a state without an icon
  // carries a null pointer instead.
  for (std::size_t size : {0u, 4095u, 4097u}) {
    const std::vector<std::uint8_t> bytes(size, 0xFF);
    const auto icon = shared_action_icon(bytes);
    // This has to stop the test, since the next line reads the error, which exists only when
    // building failed.
    ASSERT_FALSE(icon) << size;
    EXPECT_EQ(icon.error(), Error::InvalidIcon) << size;
  }
  std::vector<std::uint8_t> pixels(4096);
  // The product wraps at 256, so index 37 gives 259 and stores 3. Neighbouring bytes differ, which
  // exposes a copy shifted by one position.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  const auto icon = shared_action_icon(pixels);
  ASSERT_TRUE(icon);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), (*icon)->begin()));
}

TEST(ExtensionActionState, EqualityIgnoresOnlyTheRevision) {
  const auto base = state(1, 1, icon_of(0x10));
  EXPECT_TRUE(extension_action_state_equals(base, state(1, 2, icon_of(0x10))));  // separate but equal icons

  // Each variant departs from the base in one compared property and keeps revision 1, so an
  // inequality can only come from that property.
  auto other_badge = *build_extension_action_state(key(1), 1, "Title", "4", icon_of(0x10), true, false, false);
  auto disabled = *build_extension_action_state(key(1), 1, "Title", "3", icon_of(0x10), false, false, false);
  auto with_popup = *build_extension_action_state(key(1), 1, "Title", "3", icon_of(0x10), true, true, false);
  auto other_icon = state(1, 1, icon_of(0x11));
  auto no_icon = state(1, 1, nullptr);
  auto other_target = state(2, 1, icon_of(0x10));
  // Both argument orders are tried, so a comparison that looks at a property on one side only,
  // such as a missing icon, would be noticed.
  for (const auto* different : {&other_badge, &disabled, &with_popup, &other_icon, &no_icon, &other_target}) {
    EXPECT_FALSE(extension_action_state_equals(base, *different));
    EXPECT_FALSE(extension_action_state_equals(*different, base));
  }
  EXPECT_TRUE(extension_action_state_equals(state(1, 5), state(1, 6)));  // no icon on either side
}

TEST(ExtensionActionList, OneStatePerTargetOfOneOwnerAndList) {
  // The altered states use target 3, which keeps them from clashing with the targets 1 and 2 they
  // are listed beside. Otherwise SameTarget could stand in for the intended error.
  auto foreign_owner = state(3);
  foreign_owner.key.owner[0] = 99;
  auto foreign_list = state(3);
  foreign_list.key.list[1] = 0xC;
  auto no_kind = state(3);
  no_kind.key.kind = {0, 0};
  // A kind counts as missing only when both words are zero; {0, 5} is accepted.
  auto second_kind_only = state(3);
  second_kind_only.key.kind = {0, 5};
  auto same_target_other_tail = state(1);
  same_target_other_tail.key.owner[40] = 1;  // past the target: not part of it
  auto same_target_other_kind = state(1);
  same_target_other_kind.key.kind = {2, 0};
  std::vector<ExtensionActionState> sixty_five;
  // Targets run from 0 to 64 without repeats, so the count is the only rule this list breaks.
  // Dropping the last one leaves 64, the largest accepted list.
  for (int i = 0; i < 65; ++i) sixty_five.push_back(state(static_cast<std::uint8_t>(i)));
  const std::vector<ExtensionActionState> sixty_four(sixty_five.begin(), sixty_five.end() - 1);

  struct Case {
    const char* name;
    std::vector<ExtensionActionState> states;
    std::optional<ListError> error;
  };
  // Uniqueness rests on the target alone: a different revision, kind or owner tail does not make a
  // second entry for the same target acceptable.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"distinct targets", {state(1), state(2), second_kind_only}, std::nullopt},
      {"64 states", sixty_four, std::nullopt},
      {"65 states", sixty_five, ListError::TooManyStates},
      {"another owner", {state(1), foreign_owner}, ListError::OtherOwner},
      {"another list", {state(1), foreign_list}, ListError::OtherList},
      {"no kind", {no_kind}, ListError::MissingKind},
      {"same target", {state(1), state(2), state(1, 9)}, ListError::SameTarget},
      {"same target, other tail", {state(1), same_target_other_tail}, ListError::SameTarget},
      {"same target, other kind", {state(1), same_target_other_kind}, ListError::SameTarget},
  };
  for (const auto& c : cases) {
    const auto list = build_extension_action_list(kOwner, kList, c.states);
    EXPECT_EQ(list ? std::nullopt : std::optional(list.error()), c.error) << c.name;
    if (list) {
      EXPECT_EQ(list->states.size(), c.states.size()) << c.name;
    }
  }
}

}  // namespace
