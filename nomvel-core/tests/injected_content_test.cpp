/*
 * Builds sets of scripts and styles in memory and compares the outcome of the set check with a
 * complete expected error, refusals included. The tests follow the order in which the check
 * decides: the counts of the whole set first, then the entries one by one, with budgets winning
 * over refusals gathered on the way. The helpers make entries that pass, so a case departs from
 * them just where it wants a refusal. The last test fixes the size estimates on which the retained
 * budgets rest.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nomvel/core/injected_content.hpp"

namespace injected_content_test {

using namespace nomvel::core;
using Kind = UserContentErrorKind;
using Reason = UserScriptRefusalReason;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The estimate of the all-URLs grant every entry below carries: 40 + 16 + 160 + 10.
constexpr std::uint64_t kGrantBytes = 226;

// A size of 0 gives a pointer to an empty string, which is a different input from a null pointer.
// The check must refuse both as an empty source.
SharedSource text(std::size_t bytes, char fill = 'x') { return std::make_shared<const std::string>(bytes, fill); }
ids::ScriptId script_id(std::uint64_t n) { return ids::ScriptId(Ulid{0, n}); }
UserScriptOwner userscript(std::uint64_t n) { return UserScriptOwner::userscript(ids::UserscriptId(Ulid{1, n})); }

// Owner and world get the same value, which is the pairing the check asks for; in_world in the
// entry tests breaks it on purpose.
UserScriptEntry script(UserScriptOwner owner, std::uint64_t id, SharedSource source) {
  return UserScriptEntry{owner, owner, std::move(source), script_id(id), all_urls_injection_grant()};
}
UserStyleEntry style(UserScriptOwner owner, std::uint64_t id, SharedSource source) {
  return UserStyleEntry{owner, std::move(source), script_id(id), all_urls_injection_grant()};
}

// Turns the result round so that nullopt means accepted, which lets a test compare it directly
// with the expected error.
std::optional<UserContentError> check(const UserContentSet& set) {
  const auto result = check_user_content_set(set);
  if (result) return std::nullopt;
  return result.error();
}

TEST(UserContentSet, CountsAreCheckedBeforeAnyEntry) {
  UserContentSet set;
  // Four owners stay within the per-owner counts of 64.
  for (std::uint64_t i = 0; i < 256; ++i) {
    set.scripts.push_back(script(userscript(i % 4), i, text(10)));
    // Scripts and styles of one owner share one key space. Starting at 1000 keeps the style ids
    // clear of the script ids 0 to 255, so no duplicate is reported.
    set.styles.push_back(style(userscript(i % 4), 1000 + i, text(10)));
  }
  EXPECT_EQ(check(set), std::nullopt);

  // Empty, duplicated entries would be refused one by one; the count ends the check first.
  auto scripts = set;
  scripts.scripts.push_back(script(userscript(0), 0, nullptr));
  // The empty refusal list shows that the check ended before it looked at the entry just added,
  // which has no source and repeats a key.
  EXPECT_EQ(check(scripts), (UserContentError{Kind::TooManyScripts, {}}));
  auto styles = set;
  styles.styles.push_back(style(userscript(0), 0, nullptr));
  EXPECT_EQ(check(styles), (UserContentError{Kind::TooManyStyles, {}}));
}

TEST(UserContentSet, EntryFaults) {
  const auto a = userscript(1), b = userscript(2), builtin = UserScriptOwner::builtin();
  const auto ext = UserScriptOwner::extension({1, 2, 3});
  // The entry comes in by value, so the change stays in the copy that is returned.
  auto in_world = [](UserScriptEntry e, UserScriptOwner world) {
    e.world = world;
    return e;
  };
  struct Case {
    const char* what;
    UserContentSet set;
    std::vector<UserScriptRefusal> refusals;  // empty: accepted
  };
  // Sizes are tested at the limit and one byte above it: 2 MiB for a script, 256 KiB for a style.
  // The "nul" row passes the length 3, because a string built from the bare literal would end at
  // its first NUL.
  const Case cases[] = {
      {"largest script", {{script(a, 1, text(2 * kMiB))}, {}}, {}},
      {"script one byte over", {{script(a, 1, text(2 * kMiB + 1))}, {}}, {{{a, script_id(1)}, Reason::SourceTooLarge}}},
      {"largest style", {{}, {style(a, 1, text(256 * 1024))}}, {}},
      {"style one byte over", {{}, {style(a, 1, text(256 * 1024 + 1))}}, {{{a, script_id(1)}, Reason::SourceTooLarge}}},
      {"empty", {{script(a, 1, text(0))}, {}}, {{{a, script_id(1)}, Reason::EmptySource}}},
      {"null source", {{}, {style(a, 1, nullptr)}}, {{{a, script_id(1)}, Reason::EmptySource}}},
      {"nul", {{script(a, 1, std::make_shared<const std::string>("a\0b", 3))}, {}},
       {{{a, script_id(1)}, Reason::EmbeddedNul}}},
      {"builtin in a principal's world", {{in_world(script(builtin, 1, text(1)), a)}, {}},
       {{{builtin, script_id(1)}, Reason::OwnerWorldMismatch}}},
      {"another userscript's world", {{in_world(script(a, 1, text(1)), b)}, {}},
       {{{a, script_id(1)}, Reason::OwnerWorldMismatch}}},
      {"principal in the builtin world", {{in_world(script(ext, 1, text(1)), builtin)}, {}},
       {{{ext, script_id(1)}, Reason::OwnerWorldMismatch}}},
      // The same id under different owners is two keys; under one owner the later entry (the style) repeats it.
      {"same id, other owner", {{script(a, 1, text(1)), script(b, 1, text(1))}, {style(ext, 1, text(1))}}, {}},
      {"script and style share a key", {{script(a, 1, text(1))}, {style(a, 1, text(1))}},
       {{{a, script_id(1)}, Reason::DuplicateId}}},
      {"three faults of one script, in order",
       {{script(a, 7, text(1)), in_world(script(a, 7, text(0)), b)}, {}},
       {{{a, script_id(7)}, Reason::EmptySource},
        {{a, script_id(7)}, Reason::OwnerWorldMismatch},
        {{a, script_id(7)}, Reason::DuplicateId}}},
      {"faults of several entries, in walk order",
       {{script(a, 1, text(0)), script(b, 2, text(1))}, {style(b, 2, text(1)), style(a, 3, text(0))}},
       {{{a, script_id(1)}, Reason::EmptySource},
        {{b, script_id(2)}, Reason::DuplicateId},
        {{a, script_id(3)}, Reason::EmptySource}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refusals.empty()) {
      EXPECT_EQ(check(c.set), std::nullopt);
    } else {
      // Kind::Scripts also stands for refusals of styles, as in the "null source" row, which holds
      // no script. The list is compared in order, so the order of the walk is part of what is
      // fixed here.
      EXPECT_EQ(check(c.set), (UserContentError{Kind::Scripts, c.refusals}));
    }
  }
}

TEST(UserContentSet, Budgets) {
  // Deals the entries out to the owners in turn and uses the index as id, so no key repeats. With
  // 22 entries and 6 owners, the first four owners get 4 and the other two get 3.
  auto spread = [](std::size_t n, std::size_t owners, std::size_t bytes, bool styles) {
    UserContentSet set;
    for (std::size_t i = 0; i < n; ++i) {
      if (styles) {
        set.styles.push_back(style(userscript(i % owners), i, text(bytes)));
      } else {
        set.scripts.push_back(script(userscript(i % owners), i, text(bytes)));
      }
    }
    return set;
  };
  struct Case {
    const char* what;
    UserContentSet set;
    std::optional<Kind> error;
  };
  auto with_empty_entry = spread(65, 1, 10, false);
  with_empty_entry.scripts[3].source = text(0);
  // The last two rows isolate the retained total. 22 styles of 256 KiB are 5.5 MiB of source, less
  // than the 6 MiB accepted from three owners, and an owner has at most 4 × 1,573,858 = 6,295,432
  // retained bytes, far below 16 MiB.
  const Case cases[] = {
      {"64 scripts of one owner", spread(64, 1, 10, false), std::nullopt},
      {"65 scripts of one owner", spread(65, 1, 10, false), Kind::OwnerBudgetExceeded},
      {"65 styles of one owner", spread(65, 1, 10, true), Kind::OwnerBudgetExceeded},
      // A budget failure drops the entry faults collected on the way.
      {"65 scripts, one faulty", with_empty_entry, Kind::OwnerBudgetExceeded},
      {"6 MiB from one owner", spread(3, 1, 2 * kMiB, false), Kind::OwnerBudgetExceeded},
      {"6 MiB from three owners", spread(3, 3, 2 * kMiB, false), std::nullopt},
      // 18 MiB of one owner: the set's total is checked before the owners'.
      {"nine 2 MiB scripts", spread(9, 1, 2 * kMiB, false), Kind::TotalSourceTooLarge},
      {"nine 2 MiB scripts, nine owners", spread(9, 9, 2 * kMiB, false), Kind::TotalSourceTooLarge},
      // A 256 KiB style keeps 6 × 262,144 + 226 + 768 = 1,573,858 bytes: ten fit one owner's 16 MiB, eleven do not.
      {"10 large styles of one owner", spread(10, 1, 256 * 1024, true), std::nullopt},
      {"11 large styles of one owner", spread(11, 1, 256 * 1024, true), Kind::OwnerBudgetExceeded},
      // 21 × 1,573,858 = 33,051,018 fits 32 MiB; 22 × = 34,624,876 does not.
      {"21 large styles", spread(21, 6, 256 * 1024, true), std::nullopt},
      {"22 large styles", spread(22, 6, 256 * 1024, true), Kind::TotalRetainedTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error) {
      EXPECT_EQ(check(c.set), (UserContentError{*c.error, {}}));
    } else {
      EXPECT_EQ(check(c.set), std::nullopt);
    }
  }
}

TEST(UserContentSet, RetainedEstimates) {
  const auto s = script(userscript(1), 1, text(100));
  const auto t = style(userscript(1), 2, text(100));
  // A script counts its source once: 100 + 226 + 256 = 582. A style counts it six times: 600 + 226
  // + 768 = 1,594.
  EXPECT_EQ(script_retained_bytes(s), 100 + kGrantBytes + 256);
  EXPECT_EQ(style_retained_bytes(t), 600 + kGrantBytes + 768);
  // The same script is listed twice and counted twice, although both entries point at one source:
  // 2 × 582 + 1,594 = 2,758.
  EXPECT_EQ(user_content_retained_bytes({{s, s}, {t}}), 2 * (100 + kGrantBytes + 256) + 600 + kGrantBytes + 768);
  EXPECT_EQ(user_content_retained_bytes({}), 0u);
}

}  // namespace
