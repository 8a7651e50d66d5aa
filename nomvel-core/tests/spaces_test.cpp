/*
 * Checks the space functions: name normalisation, look validity and repair, the capacity limits of
 * a SpaceList, and its order, lookup, update and removal. The name and look tests run tables of
 * independent cases, with SCOPED_TRACE naming the failing row. The list tests fill a SpaceList
 * through space_list_create, and the SpaceListOrder fixture rebuilds the same four spaces before
 * each of its tests. Reorder copies that list for every case, whereas QueriesUpdateAndDelete
 * changes it step by step, so its later expectations depend on the earlier calls.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/spaces.hpp"

namespace spaces_test {

using namespace nomvel::core;
using ids::ProfileId;
using ids::SpaceId;

// Equal numbers give equal ids, so a test can name a space again by its number. The leading 1 here
// and 2 in profile_id keep the two kinds of value apart.
SpaceId space_id(std::uint64_t n) { return SpaceId(Ulid{1, n}); }
ProfileId profile_id(std::uint64_t n) { return ProfileId(Ulid{2, n}); }

// Appends the whole string n times, so for a multi-byte character n counts characters: 60 copies
// of the two-byte "\xC3\xA9" make 120 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The rows pin down the order of steps: drop controls and direction marks, trim, cut to 48
// characters, trim again. 47 letters plus " b" are 49 characters; the cut leaves 47 letters and a
// space, and the last trim removes that space.
TEST(SpaceNames, Normalisation) {
  const struct {
    std::string text;
    // Empty when nothing is left after filtering and trimming, which callers must handle as "no
    // name" and not as an empty one.
    std::optional<std::string> space;
  } cases[] = {
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"\x01\x7F\xC2\x85", std::nullopt},              // controls only (U+0085 is C1)
      {"\xE3\x80\x80 \xE2\x80\x8F", std::nullopt},     // ideographic space and a right-to-left mark
      {"  Work  ", "Work"},
      {"Wo\xE2\x80\x8Frk", "Work"},                    // U+200F dropped
      {"a\xE2\x81\xA6" "b\xD8\x9C" "c", "abc"},        // U+2066 and U+061C dropped
      {"\xE2\x80\x8E Work", "Work"},                   // trimmed again after the filter
      {repeat("a", 60), repeat("a", 48)},
      {repeat("\xC3\xA9", 60), repeat("\xC3\xA9", 48)},  // characters, not bytes
      {repeat("a", 47) + " b", repeat("a", 47)},         // the cut leaves a trailing space to trim
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                // malformed UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_space_name(c.text), c.space);
  }
  // Display names go through the same kind of filter and trim but have a longer limit: 60
  // characters pass whole, 300 are cut to 256.
  EXPECT_EQ(normalize_display_name(repeat("a", 60)), repeat("a", 60));
  EXPECT_EQ(normalize_display_name(repeat("a", 300)), repeat("a", 256));
  EXPECT_EQ(normalize_display_name(" \x01 "), std::nullopt);
  // The second argument is the fallback, returned when the filter removes everything.
  EXPECT_EQ(filter_display_text("\x01\xE2\x80\x8F", "Space"), "Space");
  // Unlike the two normalising functions, this one does not trim: the tab goes, the outer spaces
  // stay.
  EXPECT_EQ(filter_display_text(" a\tb ", "Space"), " ab ");
}

TEST(SpaceLooks, Validity) {
  const std::string kSeeds =
      R"({"light":{"bg":"#ffffff","fg":"#000000","accent":"#112233"},)"
      R"("dark":{"bg":"#000000","fg":"#ffffff","accent":"#445566"}})";
  // Differs from kSeeds just in the letter case of the light background, so a refusal can come
  // from nothing else.
  const std::string kUpperSeeds =
      R"({"light":{"bg":"#FFFFFF","fg":"#000000","accent":"#112233"},)"
      R"("dark":{"bg":"#000000","fg":"#ffffff","accent":"#445566"}})";
  // Starts with a plain ASCII digit, so an emoji check that turned down every ASCII character
  // would fail this row, while "A" must still be refused.
  const std::string keycap = "1\xEF\xB8\x8F\xE2\x83\xA3";  // 1, U+FE0F, U+20E3
  const std::string grin = "\xF0\x9F\x98\x80";
  const struct {
    const char* name;
    SpaceLook look;
    bool valid;
  } cases[] = {
      {"default", {}, true},
      {"symbol 19", {std::nullopt, SpaceIconSymbol{19}, 0}, true},
      {"symbol 20", {std::nullopt, SpaceIconSymbol{20}, 0}, false},
      {"emoji", {std::nullopt, SpaceIconEmoji{grin}, 0}, true},
      {"emoji A", {std::nullopt, SpaceIconEmoji{"A"}, 0}, false},
      {"keycap", {std::nullopt, SpaceIconEmoji{keycap}, 0}, true},
      {"bare keycap mark", {std::nullopt, SpaceIconEmoji{"#\xE2\x83\xA3"}, 0}, true},
      {"empty emoji", {std::nullopt, SpaceIconEmoji{""}, 0}, false},
      {"emoji with space", {std::nullopt, SpaceIconEmoji{grin + " " + grin}, 0}, false},
      {"emoji with NBSP", {std::nullopt, SpaceIconEmoji{grin + "\xC2\xA0"}, 0}, false},
      {"10 characters", {std::nullopt, SpaceIconEmoji{repeat("\xE2\x9C\xA8", 10)}, 0}, true},
      {"11 characters", {std::nullopt, SpaceIconEmoji{repeat("\xE2\x9C\xA8", 11)}, 0}, false},
      {"33 bytes", {std::nullopt, SpaceIconEmoji{repeat(grin, 8) + "\xC3\xA9"}, 0}, false},
      {"malformed", {std::nullopt, SpaceIconEmoji{"\xF0\x9F\x98"}, 0}, false},
      {"colour 9", {std::nullopt, std::nullopt, 9}, true},
      {"colour 10", {std::nullopt, std::nullopt, 10}, false},
      {"preset", {SpaceThemePreset{"paper"}, std::nullopt, 0}, true},
      {"unknown preset", {SpaceThemePreset{"Paper"}, std::nullopt, 0}, false},
      {"custom id as preset", {SpaceThemePreset{"custom"}, std::nullopt, 0}, false},
      {"custom seeds", {SpaceThemeCustom{kSeeds}, std::nullopt, 0}, true},
      {"custom seeds in upper case", {SpaceThemeCustom{kUpperSeeds}, std::nullopt, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(space_look_is_valid(c.look), c.valid);
    const SpaceLook sanitized = sanitize_space_look(c.look);
    // Must hold for the invalid rows too: whatever goes in, the sanitised look passes the validity
    // check.
    EXPECT_TRUE(space_look_is_valid(sanitized));
    // A valid look has to come back unchanged, so sanitising must not rewrite parts that were
    // already fine.
    if (c.valid) {
      EXPECT_EQ(sanitized, c.look);
    }
  }
  // All three parts are invalid: an unknown preset, symbol 20 and colour 10. With each one
  // dropped, the look counts as default.
  const SpaceLook all_bad{SpaceThemePreset{"x"}, SpaceIconSymbol{20}, 10};
  EXPECT_TRUE(space_look_is_default(sanitize_space_look(all_bad)));
  // Only the invalid part is dropped.
  const SpaceLook mixed{SpaceThemePreset{"nord"}, SpaceIconEmoji{"A"}, 3};
  EXPECT_EQ(sanitize_space_look(mixed), (SpaceLook{SpaceThemePreset{"nord"}, std::nullopt, 3}));
  // A colour other than the default is enough to make a look non-default, even with theme and icon
  // unset.
  EXPECT_FALSE(space_look_is_default(SpaceLook{std::nullopt, std::nullopt, 1}));
}

TEST(SpaceList, Limits) {
  SpaceList list;
  // Ids 0 to 23 fill profile 1 up to its limit of 24 spaces.
  for (std::uint64_t i = 0; i < 24; ++i) ASSERT_TRUE(space_list_create(list, space_id(i), profile_id(1), "S", {}));
  EXPECT_FALSE(space_list_create(list, space_id(24), profile_id(1), "S", {}));
  // The same id now succeeds under profile 2: the limit is counted per profile, and the refused
  // call before it did not use up the id.
  EXPECT_TRUE(space_list_create(list, space_id(24), profile_id(2), "S", {}));
  // Profile 2 has room in this call and the next two, so the blank name, the bad colour and the
  // taken id are each the sole reason for refusal. Id 0 belongs to profile 1, so ids are unique
  // across profiles.
  EXPECT_FALSE(space_list_create(list, space_id(25), profile_id(2), " ", {}));
  EXPECT_FALSE(space_list_create(list, space_id(25), profile_id(2), "S", SpaceLook{std::nullopt, std::nullopt, 10}));
  EXPECT_FALSE(space_list_create(list, space_id(0), profile_id(2), "S", {}));  // id taken
  EXPECT_EQ(list.size(), 25u);
  EXPECT_EQ(space_list_get(list, space_id(24))->profile, profile_id(2));

  // Insertion (session restore) has no per-profile limit, only the table's.
  for (std::uint64_t i = 25; i < 512; ++i) ASSERT_TRUE(space_list_insert(list, Space{space_id(i), profile_id(1), "S", {}}));
  // The table is full at 512 spaces. Profile 3 has none yet, so the refusal comes from the total
  // and not from a profile's count.
  EXPECT_FALSE(space_list_insert(list, Space{space_id(512), profile_id(3), "S", {}}));
  EXPECT_EQ(list.size(), 512u);
  EXPECT_EQ(space_list_get(list, space_id(512)), nullptr);
}

// Profile 2's space sits between those of profile 1, so the tests can tell a position within a
// profile from a position in the whole list.
class SpaceListOrder : public ::testing::Test {
 protected:
  // Order: a1 (profile 1), b1 (profile 2), a2, a3 (profile 1).
  void SetUp() override {
    // Creation appends, so the order of these pairs becomes the list order. The first element
    // spells out std::pair because the element type is deduced from it.
    for (auto [id, profile] : {std::pair{kA1, 1}, {kB1, 2}, {kA2, 1}, {kA3, 1}}) {
      ASSERT_TRUE(space_list_create(list, space_id(id), profile_id(profile), "Space", {}));
    }
  }
  std::vector<SpaceId> order(std::initializer_list<std::uint64_t> ns) {
    std::vector<SpaceId> out;
    for (auto n : ns) out.push_back(space_id(n));
    return out;
  }
  // In list order the numbers run 10, 20, 11, 12, which is not ascending, so code that sorted by
  // id would fail. kMissing is never created.
  static constexpr std::uint64_t kA1 = 10, kB1 = 20, kA2 = 11, kA3 = 12, kMissing = 99;
  SpaceList list;
};

TEST_F(SpaceListOrder, Reorder) {
  const struct {
    const char* name;
    std::uint64_t space;
    // The space to move in front of. Without one, the space goes to the end: b1, alone in its
    // profile, still moves from second place to last.
    std::optional<std::uint64_t> anchor;
    // Expected return value: true just when the order really changes, so a valid move into the
    // current place also gives false.
    bool changed;
    std::vector<std::uint64_t> after;
  } cases[] = {
      {"before itself", kA1, kA1, false, {kA1, kB1, kA2, kA3}},
      {"before another profile", kA1, kB1, false, {kA1, kB1, kA2, kA3}},
      {"before a missing space", kA1, kMissing, false, {kA1, kB1, kA2, kA3}},
      {"missing space", kMissing, std::nullopt, false, {kA1, kB1, kA2, kA3}},
      {"into its current place", kA2, kA3, false, {kA1, kB1, kA2, kA3}},
      {"before an earlier one", kA3, kA2, true, {kA1, kB1, kA3, kA2}},
      {"before the first", kA3, kA1, true, {kA3, kA1, kB1, kA2}},
      {"after its profile's last", kA1, std::nullopt, true, {kB1, kA2, kA3, kA1}},
      {"already last of its profile", kA3, std::nullopt, false, {kA1, kB1, kA2, kA3}},
      {"alone in its profile", kB1, std::nullopt, true, {kA1, kA2, kA3, kB1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row keeps one move from shifting the start of the next.
    SpaceList copy = list;
    const auto anchor = c.anchor ? std::optional(space_id(*c.anchor)) : std::nullopt;
    EXPECT_EQ(space_list_reorder(copy, space_id(c.space), anchor), c.changed);
    std::vector<SpaceId> expected;
    for (auto n : c.after) expected.push_back(space_id(n));
    EXPECT_EQ(copy.order(), expected);
  }
}

TEST_F(SpaceListOrder, QueriesUpdateAndDelete) {
  EXPECT_EQ(space_list_of_profile(list, profile_id(1)), order({kA1, kA2, kA3}));
  EXPECT_EQ(space_list_first_of_profile(list, profile_id(2)), space_id(kB1));
  EXPECT_EQ(space_list_first_of_profile(list, profile_id(3)), std::nullopt);

  EXPECT_FALSE(space_list_update(list, space_id(kA1), "  Space ", {}));  // same after normalising
  EXPECT_TRUE(space_list_update(list, space_id(kA1), " Home ", {}));
  EXPECT_EQ(space_list_get(list, space_id(kA1))->name, "Home");
  // The name is the same, so the new look alone makes this a change.
  EXPECT_TRUE(space_list_update(list, space_id(kA1), "Home", SpaceLook{std::nullopt, SpaceIconSymbol{3}, 2}));
  EXPECT_FALSE(space_list_update(list, space_id(kA1), "\x01", {}));
  // An invalid look blocks the whole update, including its valid name. The colour checked below is
  // still 2 after three refused updates.
  EXPECT_FALSE(space_list_update(list, space_id(kA1), "Other", SpaceLook{std::nullopt, SpaceIconSymbol{20}, 0}));
  EXPECT_FALSE(space_list_update(list, space_id(kMissing), "Other", {}));
  EXPECT_EQ(space_list_get(list, space_id(kA1))->look.color, 2);

  // A profile's last space stays.
  EXPECT_EQ(space_list_delete(list, space_id(kB1)), std::nullopt);
  // The removed space is handed back, so its data can still be read once the list no longer holds
  // it.
  const auto removed = space_list_delete(list, space_id(kA2));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, space_id(kA2));
  EXPECT_EQ(list.order(), order({kA1, kB1, kA3}));
  EXPECT_EQ(space_list_delete(list, space_id(kA2)), std::nullopt);

  // Takes a profile's last space too, which space_list_delete refuses to do. The ids come back in
  // list order, without a2, deleted above.
  const RemovedProfileSpaces gone = space_list_remove_profile(list, profile_id(1));
  EXPECT_EQ(gone.profile, profile_id(1));
  EXPECT_EQ(gone.spaces, order({kA1, kA3}));
  EXPECT_EQ(list.order(), order({kB1}));
  EXPECT_EQ(space_list_get(list, space_id(kA1)), nullptr);
}

}  // namespace
