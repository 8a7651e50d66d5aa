/*
 * Builds small sessions by hand, runs them through apply_session_essentials and checks the flat
 * item list that comes back. Each call takes the items, the spaces in order, a map from a profile
 * to the space whose favourites it shares, and a source of ids for the copies. The map comes from
 * essentials_map or is written out by the test. Fixture ids are small numbers with a zero high
 * word in most tests, so an item can be recognised by its low word alone.
 */
#include "nomvel/store/essentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/session.hpp"

namespace nomvel::store {
namespace essentials_test {

using core::BoundedItem;
using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

template <class Id>
Id id_of(std::uint64_t hi, std::uint64_t lo) {
  return Id(core::Ulid{hi, lo});
}

BoundedItem favorite(std::uint64_t n, SpaceId space, std::optional<ItemId> parent = std::nullopt) {
  return {id_of<ItemId>(0, n), parent, core::BoundedFavorites{space, std::nullopt}, core::BoundedFolder{"f"}};
}
BoundedItem in_section(std::uint64_t n, SpaceId space, core::ItemSection section) {
  return {id_of<ItemId>(0, n), std::nullopt, core::BoundedSpaceSection{space, section},
          core::BoundedTab{"https://a.example/", "t", 1.0, std::nullopt}};
}

// A nested braced list has no type of its own, so the parameter supplies one. The returned
// temporary lives until the end of the full expression that uses it.
std::vector<core::BoundedProfile> profiles(std::initializer_list<core::BoundedProfile> list) { return list; }

// Fresh ids from an injected clock and counter, far above the fixtures' own ids.
struct FreshIds {
  // Also the number of ids drawn so far, which the tests read back after the call.
  std::uint64_t next = 0;
  ItemId operator()() { return ItemId(core::make_ulid(1'700'000'000'000, 0, ++next)); }
};

// Drops the high word, so it identifies only items that kept their fixture ids.
std::vector<std::uint64_t> low_bits(const std::vector<BoundedItem>& items) {
  std::vector<std::uint64_t> out;
  for (const auto& i : items) out.push_back(i.id.value().lo);
  return out;
}

const SpaceId kA = id_of<SpaceId>(0, 0xA), kB = id_of<SpaceId>(0, 0xB), kC = id_of<SpaceId>(0, 0xC);
const ProfileId kP = id_of<ProfileId>(0, 1);

std::vector<core::BoundedSpace> three_spaces() {
  return {{kA, kP, "A", {}}, {kB, kP, "B", {}}, {kC, kP, "C", {}}};
}

TEST(Essentials, EveryOtherSpaceGetsItsOwnCopiesOfTheSharedFavorites) {
  const auto spaces = three_spaces();
  std::vector<BoundedItem> items = {favorite(1, kA), favorite(2, kA, id_of<ItemId>(0, 1)), favorite(3, kA),
                                    favorite(4, kA), favorite(9, kB)};
  FreshIds fresh;
  // std::ref keeps the counting in this object however the callable is passed on, so fresh.next
  // can be checked afterwards.
  const auto out = apply_session_essentials(items, spaces, essentials_map(profiles({{kP, "P", {}}}), spaces), std::ref(fresh));
  ASSERT_EQ(out.size(), 12u);  // 4 in A, 4 copies in B (replacing its own), 4 in C
  // Four favourites copied into two other spaces draw 2 * 4 = 8 ids.
  EXPECT_EQ(fresh.next, 8u);
  const auto ids = low_bits(out);
  EXPECT_EQ((std::vector<std::uint64_t>(ids.begin(), ids.begin() + 4)), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  for (std::size_t space = 1; space < 3; ++space) {
    const SpaceId target = space == 1 ? kB : kC;
    for (std::size_t k = 0; k < 4; ++k) {
      // Each space holds a block of four: B fills indexes 4 to 7 and C 8 to 11, in the order of
      // A's favourites.
      const BoundedItem& copy = out[4 * space + k];
      // The high word carries the time and not the counter, so a match shows that the copy got a
      // fresh id.
      EXPECT_EQ(copy.id.value().hi, core::make_ulid(1'700'000'000'000, 0, 0).hi);
      EXPECT_EQ(std::get<core::BoundedFavorites>(copy.placement).space, target);
      EXPECT_EQ(copy.kind, items[k].kind);
    }
    // The second favourite's parent (the first) was copied before it in the same pass: it points at that copy.
    EXPECT_EQ(out[4 * space + 1].parent, out[4 * space].id);
  }
}

TEST(Essentials, AProfileWhoseCopiesDoNotFitIsPassedOverWhole) {
  const auto spaces = three_spaces();
  std::vector<BoundedItem> items;
  for (std::uint64_t n = 1; n <= 4; ++n) items.push_back(favorite(n, kA));
  items.push_back(favorite(100, kB));
  // C takes 1015 fillers, which brings the total to 1020. Copies for B alone would fit (1020 - 1 +
  // 4 = 1023), but those for C as well would make 1027, so neither space gets any.
  for (std::uint64_t n = 200; items.size() < 1020; ++n) items.push_back(in_section(n, kC, core::ItemSection::Today));
  FreshIds fresh;
  const auto out = apply_session_essentials(items, spaces, {{kP, kA}}, std::ref(fresh));
  // No id is drawn for a profile that is passed over.
  EXPECT_EQ(fresh.next, 0u);
  ASSERT_EQ(out.size(), 1020u);
  EXPECT_EQ(out[4].id, id_of<ItemId>(0, 100));  // B keeps its own favourite
}

TEST(Essentials, OutputIsGroupedBySpaceAndSectionWithUnknownSpacesLast) {
  const auto spaces = three_spaces();
  const SpaceId unknown = id_of<SpaceId>(0, 0xD);
  std::vector<BoundedItem> items = {
      in_section(1, kB, core::ItemSection::Today), in_section(2, unknown, core::ItemSection::Pinned),
      in_section(3, kA, core::ItemSection::Today), in_section(4, kA, core::ItemSection::Pinned),
      favorite(5, kB),                             favorite(6, kA),
      in_section(7, kB, core::ItemSection::Pinned), in_section(8, kA, core::ItemSection::Today),
  };
  items.push_back({id_of<ItemId>(0, 10), std::nullopt, core::BoundedFavorites{}, core::BoundedFolder{"no space"}});
  FreshIds fresh;
  // An empty map shares nothing, which leaves the grouping as the only effect to see.
  const auto out = apply_session_essentials(items, spaces, {}, std::ref(fresh));
  // A gives 6, 4, 3, 8 (favourites, pinned, today) and B gives 5, 7, 1. Items 3 and 8 share a
  // section and keep their input order. Item 2 in the unlisted space and item 10 with no space
  // come last.
  EXPECT_EQ(low_bits(out), (std::vector<std::uint64_t>{6, 4, 3, 8, 5, 7, 1, 2, 10}));
}

TEST(Essentials, ProfilesAreVisitedInAscendingIdOrder) {
  // Two profiles whose copies fit only one at a time: the lower 128-bit id (decided by the high word) goes first.
  const ProfileId low = id_of<ProfileId>(1, 9), high = id_of<ProfileId>(2, 0);
  const SpaceId l1 = id_of<SpaceId>(0, 0x11), l2 = id_of<SpaceId>(0, 0x12);
  const SpaceId h1 = id_of<SpaceId>(0, 0x21), h2 = id_of<SpaceId>(0, 0x22);
  // The high profile comes first here and in the profile list below, so input order cannot produce
  // the expected result.
  const std::vector<core::BoundedSpace> spaces = {{h1, high, "h1", {}}, {h2, high, "h2", {}},
                                                  {l1, low, "l1", {}}, {l2, low, "l2", {}}};
  std::vector<BoundedItem> items = {favorite(1, h1), favorite(2, l1)};
  // Fills up to 1023 items. The copy for l2 makes 1024, and the one for h2 would make 1025 and is
  // left out.
  for (std::uint64_t n = 100; items.size() < 1023; ++n) items.push_back(in_section(n, h1, core::ItemSection::Today));
  FreshIds fresh;
  const auto out =
      apply_session_essentials(items, spaces, essentials_map(profiles({{high, "H", {}}, {low, "L", {}}}), spaces),
                               std::ref(fresh));
  ASSERT_EQ(out.size(), 1024u);
  // Counts favourites only, so the Today fillers in h1 do not matter.
  const auto in_space = [&](SpaceId s) {
    return std::ranges::count_if(out, [&](const BoundedItem& i) {
      const auto* fav = std::get_if<core::BoundedFavorites>(&i.placement);
      return fav != nullptr && fav->space == s;
    });
  };
  EXPECT_EQ(in_space(l2), 1);
  EXPECT_EQ(in_space(h2), 0);
}

TEST(Essentials, MapNamesEachProfilesFirstSpace) {
  const ProfileId other = id_of<ProfileId>(0, 2), empty = id_of<ProfileId>(0, 3);
  const std::vector<core::BoundedSpace> spaces = {{kB, other, "B", {}}, {kA, kP, "A", {}}, {kC, other, "C", {}}};
  const auto map = essentials_map(profiles({{kP, "P", {}}, {other, "O", {}}, {empty, "E", {}}}), spaces);
  // A profile without a space gets no entry at all.
  EXPECT_EQ(map, (SharedFavorites{{kP, kA}, {other, kB}}));
}

}  // namespace essentials_test
}  // namespace nomvel::store
