/*
 * Checks page permission grants from their text forms up to whole change sets. Small builders make
 * grants and changes from short numbers, and the tests compare what the core functions return, or
 * the fault they give, with exact expected values. A list of grants passes through validation,
 * which sorts it by id and estimates its size. Change sets are first checked on their own and then
 * applied to a validated catalog, which yields a new catalog and the touched grants. The apply
 * tests start mostly from one fixture catalog, whose revisions a change must name exactly to be
 * taken.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/permissions.hpp"

namespace permissions_test {

using namespace nomvel::core;
using Kind = PagePermissionKind;
using Decision = PagePermissionDecision;
using Op = PagePermissionChange::Op;
using OriginError = SiteOriginError::Kind;

// The high word is fixed and n is the low word, so ids sort as their numbers do: id(1) comes
// before id(2), and id(600) after id(511). Tests that index into sorted grants rely on this.
Ulid id(std::uint64_t n) { return Ulid{0x0191'0000'0000'0000, n}; }

// The defaults give an allowed camera grant at revision 1. Two calls that differ only in n and
// origin therefore share their kind, which matters wherever a test is about duplicates.
PagePermissionGrant grant(std::uint64_t n, std::string origin, Kind kind = Kind::Camera,
                          Decision decision = Decision::Allow, std::int64_t revision = 1) {
  // The braces fill the grant by position, and there the revision stands before kind and decision
  // although the function takes it last.
  return {id(n), std::move(origin), revision, kind, decision};
}

// `count` grants for distinct sites.
std::vector<PagePermissionGrant> many_grants(std::size_t count) {
  std::vector<PagePermissionGrant> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(grant(i + 1, "https://s" + std::to_string(i) + ".example"));
  return out;
}

TEST(PagePermissionTexts, ReadExactly) {
  struct KindCase {
    const char* text;
    // None means that the text must be refused.
    std::optional<Kind> kind;
  };
  const KindCase kinds[] = {
      {"geolocation", Kind::Geolocation}, {"camera", Kind::Camera},
      {"microphone", Kind::Microphone},   {"notifications", Kind::Notifications},
      {"clipboard_read", Kind::ClipboardRead}, {"clipboard-read", std::nullopt},
      {"Camera", std::nullopt},           {"camera ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kinds) {
    EXPECT_EQ(parse_page_permission_kind(c.text), c.kind) << c.text;
    // An accepted text must come back from the writer byte for byte, so that a stored word
    // survives reading and writing. A refused text has no value to write.
    if (c.kind) {
      EXPECT_EQ(page_permission_kind_text(*c.kind), c.text);
    }
  }
  struct DecisionCase {
    const char* text;
    std::optional<Decision> decision;
  };
  const DecisionCase decisions[] = {
      {"allow", Decision::Allow}, {"deny", Decision::Deny}, {"ALLOW", std::nullopt},
      {"Deny", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : decisions) {
    EXPECT_EQ(parse_page_permission_decision(c.text), c.decision) << c.text;
    if (c.decision) {
      EXPECT_EQ(page_permission_decision_text(*c.decision), c.text);
    }
  }
}

TEST(PagePermissionCatalog, Refusals) {
  using F = CatalogFault;
  // Scheme and ending take 8 bytes each, so the length is 8 + 599,984 + 8 = 600,000. One such
  // origin passes the size limit of 524,288 by itself, while the number of grants stays far below
  // 512.
  const std::string huge_origin = "https://" + std::string(599'984, 'a') + ".example";  // 600,000 bytes
  struct Case {
    const char* name;
    std::vector<PagePermissionGrant> grants;
    // None means that the grants form a valid catalog.
    std::optional<CatalogFault> fault;
  };
  const Case cases[] = {
      {"512 grants", many_grants(512), std::nullopt},
      {"one origin, two kinds", {grant(1, "https://a.example", Kind::Camera), grant(2, "https://a.example", Kind::Microphone)},
       std::nullopt},
      {"513 grants", many_grants(513), F{F::TooMany{513, 512}}},
      {"same origin and kind, other decision",
       {grant(1, "https://a.example", Kind::Camera, Decision::Allow),
        grant(2, "https://a.example", Kind::Camera, Decision::Deny)},
       F{F::DuplicateGrant{Kind::Camera, "https://a.example"}}},
      {"repeated id", {grant(4, "https://a.example"), grant(4, "https://b.example")}, F{F::DuplicateId{id(4)}}},
      // 16 + 48 for the one grant, then 16 and the origin's 600,000 bytes.
      {"too large", {grant(1, huge_origin)}, F{F::TooLarge{600'080, 524'288}}},
      {"upper-case host", {grant(1, "https://A.example")}, F{F::InvalidOrigin{id(1), {OriginError::NotCanonical}}}},
      {"with a path", {grant(1, "https://a.example/")}, F{F::InvalidOrigin{id(1), {OriginError::NotCanonical}}}},
      {"not web", {grant(1, "ftp://a.example")}, F{F::InvalidOrigin{id(1), {OriginError::NotWeb}}}},
      {"empty origin", {grant(1, "")}, F{F::InvalidOrigin{id(1), {OriginError::Empty}}}},
      // Written differently, the same site would otherwise hold two answers for one capability.
      {"same site written twice",
       {grant(1, "https://a.example", Kind::Camera, Decision::Allow),
        grant(2, "HTTPS://A.EXAMPLE", Kind::Camera, Decision::Deny)},
       F{F::InvalidOrigin{id(2), {OriginError::NotCanonical}}}},
  };
  for (const auto& c : cases) {
    const auto catalog = validate_page_permission_catalog(c.grants, 3);
    // Success becomes none and failure becomes the fault, so one comparison covers accepted and
    // refused rows alike.
    EXPECT_EQ(catalog ? std::nullopt : std::optional(catalog.error()), c.fault) << c.name;
  }
}

TEST(PagePermissionCatalog, SortsByIdAndEstimatesItsSize) {
  // The grants are given in id order 3, 1, 2, so the indexes below hold only if validation sorts
  // them.
  const auto catalog = validate_page_permission_catalog(
      {grant(3, "https://a.example"), grant(1, "https://bb.example"), grant(2, "http://c.example:8080")}, 7);
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->grants.size(), 3u);
  EXPECT_EQ(catalog->grants[0].origin, "https://bb.example");
  EXPECT_EQ(catalog->grants[1].origin, "http://c.example:8080");
  EXPECT_EQ(catalog->grants[2].origin, "https://a.example");
  EXPECT_EQ(catalog->revision, 7);
  // 16 for the catalog, 64 for each of three grants and the origin lengths: 16 + 192 + 56 = 264.
  // The 64 is the 48 and the 16 that the size case above counts for its single grant.
  EXPECT_EQ(catalog->size_estimate, 16u + 3 * 64 + (17 + 18 + 21));

  // Ids order as 128-bit numbers: the high word first.
  const auto wide = validate_page_permission_catalog(
      {{Ulid{2, 0}, "https://a.example", 1, Kind::Camera, Decision::Allow},
       {Ulid{1, ~0ull}, "https://b.example", 1, Kind::Camera, Decision::Allow}},
      0);
  ASSERT_TRUE(wide);
  // Comparing low words first would put Ulid{2, 0} ahead, since 0 is below the largest 64-bit
  // value.
  EXPECT_EQ(wide->grants[0].id, (Ulid{1, ~0ull}));

  const auto empty = validate_page_permission_catalog({}, 0);
  ASSERT_TRUE(empty);
  // With no grants the base of 16 is not counted either.
  EXPECT_EQ(empty->size_estimate, 0u);

  // The assertion stops the test on null, because the next line dereferences the result.
  ASSERT_NE(find_page_permission_grant(*catalog, id(2)), nullptr);
  EXPECT_EQ(find_page_permission_grant(*catalog, id(2))->origin, "http://c.example:8080");
  EXPECT_EQ(find_page_permission_grant(*catalog, id(4)), nullptr);
  EXPECT_EQ(find_page_permission_grant(*empty, id(1)), nullptr);
}

// An add names 0 as its expected revision, as there is no stored grant to compare with.
PagePermissionChange add(std::uint64_t n, std::string origin, Kind kind = Kind::Camera,
                         Decision decision = Decision::Allow) {
  return {Op::Add, 0, id(n), kind, decision, std::move(origin)};
}

// Kind and origin are fillers here. Tests below use this on grant 1, a camera grant, and expect it
// to keep its kind and origin, so a decision change finds its grant by id.
PagePermissionChange set(std::uint64_t n, std::int64_t expected_revision, Decision decision) {
  return {Op::SetDecision, expected_revision, id(n), Kind::Geolocation, decision, ""};
}

// Kind, decision and origin are fillers as in set(); the id and the expected revision pick the
// grant.
PagePermissionChange remove(std::uint64_t n, std::int64_t expected_revision) {
  return {Op::Remove, expected_revision, id(n), Kind::Geolocation, Decision::Deny, ""};
}

// This check sees the changes without a catalog, so it can judge only the set itself: one to four
// changes, no id used twice, and no two adds for the same origin and kind. Stale revisions and
// unknown ids pass here and are refused when the set is applied.
TEST(PagePermissionChanges, CheckedBeforeTheyReachTheStore) {
  using F = ChangeSetFault;
  struct Case {
    const char* name;
    std::vector<PagePermissionChange> changes;
    std::optional<ChangeSetFault> fault;
  };
  const Case cases[] = {
      {"one", {set(1, 1, Decision::Deny)}, std::nullopt},
      {"four", {add(1, "https://a.example"), add(2, "https://b.example"), set(3, 1, Decision::Deny),
                set(4, 2, Decision::Allow)},
       std::nullopt},
      {"adds of one origin, two kinds", {add(1, "https://a.example", Kind::Camera),
                                         add(2, "https://a.example", Kind::Microphone)},
       std::nullopt},
      {"empty", {}, F{F::Empty{}}},
      {"five", {add(1, "https://a.example"), add(2, "https://b.example"), add(3, "https://c.example"),
                add(4, "https://d.example"), add(5, "https://e.example")},
       F{F::TooMany{5, 4}}},
      {"one grant twice", {set(1, 1, Decision::Deny), set(1, 2, Decision::Allow)}, F{F::DuplicateId{id(1)}}},
      {"add and set of one id", {add(1, "https://a.example"), set(1, 1, Decision::Deny)}, F{F::DuplicateId{id(1)}}},
      {"two adds of one grant", {add(1, "https://a.example", Kind::Camera, Decision::Allow),
                                 add(2, "https://a.example", Kind::Camera, Decision::Deny)},
       F{F::DuplicateGrant{Kind::Camera, "https://a.example"}}},
  };
  for (const auto& c : cases) {
    const auto checked = check_page_permission_changes(c.changes);
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), c.fault) << c.name;
  }
}

class ApplyChanges : public ::testing::Test {
 protected:
  static constexpr std::int64_t kMax = kMaxPagePermissionRevision;

  // Grant 1: camera on a.example, allowed at revision 3. Grant 2: location on b.example, denied at revision 1.
  static PagePermissionCatalog catalog(std::int64_t revision = 10, std::int64_t grant_one_revision = 3) {
    // Every call builds the catalog anew, so a test can compare a result with catalog() to show
    // that nothing moved.
    auto built = validate_page_permission_catalog(
        {grant(1, "https://a.example", Kind::Camera, Decision::Allow, grant_one_revision),
         grant(2, "https://b.example", Kind::Geolocation, Decision::Deny, 1)},
        revision);
    // This is EXPECT because ASSERT can be used only in functions that return void.
    EXPECT_TRUE(built);
    return *built;
  }
};

TEST_F(ApplyChanges, ChangedDecisionAdvancesBothRevisions) {
  const auto before = catalog();
  // The expected revision 3 matches the stored one and Allow becomes Deny, so the grant goes from
  // 3 to 4 and the catalog from 10 to 11.
  const auto applied = apply_page_permission_changes(before, std::vector{set(1, 3, Decision::Deny)});
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->revision_advanced);
  EXPECT_EQ(applied->catalog.revision, 11);
  const auto expected = grant(1, "https://a.example", Kind::Camera, Decision::Deny, 4);
  // A touched grant is reported as it stands after the change.
  EXPECT_EQ(applied->touched, std::vector{expected});
  EXPECT_EQ(*find_page_permission_grant(applied->catalog, id(1)), expected);
  EXPECT_EQ(before, catalog());  // the caller's catalog is left as it was
}

TEST_F(ApplyChanges, SameDecisionLeavesBothRevisions) {
  const auto applied = apply_page_permission_changes(catalog(), std::vector{set(1, 3, Decision::Allow)});
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->revision_advanced);
  EXPECT_EQ(applied->catalog, catalog());
  // A change that alters nothing still reports its grant, so the caller learns the current state.
  EXPECT_EQ(applied->touched, std::vector{catalog().grants[0]});
}

TEST_F(ApplyChanges, AddsAGrantAtRevisionOne) {
  const auto applied = apply_page_permission_changes(
      catalog(), std::vector{set(2, 1, Decision::Deny), add(0, "https://c.example", Kind::Notifications)});
  // Grant 2 is already denied, so the add alone advances the catalog, from 10 to 11.
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->revision_advanced);
  EXPECT_EQ(applied->catalog.revision, 11);
  const auto added = grant(0, "https://c.example", Kind::Notifications, Decision::Allow, 1);
  ASSERT_EQ(applied->catalog.grants.size(), 3u);
  EXPECT_EQ(applied->catalog.grants[0], added);  // kept in id order
  // Touched grants follow the order of the changes, not of the ids: grant 2 comes first although
  // id 0 sorts before it.
  EXPECT_EQ(applied->touched, (std::vector{catalog().grants[1], added}));
  EXPECT_EQ(applied->catalog.size_estimate, 16u + 3 * 64 + 3 * 17);
}

TEST_F(ApplyChanges, RemovalsGoFirstAndFreeTheirPlace) {
  // A full catalog takes a new grant for the origin and kind that a removal in the same set frees.
  auto full = many_grants(511);
  // This makes 511 + 1 = 512 grants, the limit. Id 600 lies outside 1 to 511, and revision 5 is
  // the one the removal names.
  full.push_back(grant(600, "https://a.example", Kind::Camera, Decision::Allow, 5));
  const auto before = *validate_page_permission_catalog(full, 4);
  // The add is listed before the removal on purpose of the rule: applied in list order it would
  // meet a full catalog and an existing camera grant for the same site.
  const auto applied =
      apply_page_permission_changes(before, std::vector{add(700, "https://a.example"), remove(600, 5)});
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->revision_advanced);
  // Two changes in one set advance the catalog once, from 4 to 5.
  EXPECT_EQ(applied->catalog.revision, 5);
  EXPECT_EQ(applied->catalog.grants.size(), 512u);
  EXPECT_EQ(find_page_permission_grant(applied->catalog, id(600)), nullptr);
  // Touched keeps the list order even though the removal is applied first, and a removed grant is
  // reported in its last stored state.
  EXPECT_EQ(applied->touched,
            (std::vector{grant(700, "https://a.example", Kind::Camera, Decision::Allow, 1), full.back()}));
}

TEST_F(ApplyChanges, Refusals) {
  struct Case {
    const char* name;
    PagePermissionCatalog catalog;
    std::vector<PagePermissionChange> changes;
    ApplyFault fault;
  };
  // A mismatch between the set and the catalog is a Conflict, and so is a set that the separate
  // check would refuse, such as an empty one or one of five changes. The expected revision is
  // compared before the decision, so set(1, 4, Allow) conflicts although grant 1 is already
  // allowed. RevisionOverflow appears when a revision that has to advance already stands at kMax,
  // in the catalog or in the grant.
  const Case cases[] = {
      {"stale revision", catalog(), {set(1, 2, Decision::Deny)}, ApplyFault::Conflict},
      {"stale even when nothing would change", catalog(), {set(1, 4, Decision::Allow)}, ApplyFault::Conflict},
      {"unknown grant", catalog(), {set(9, 1, Decision::Deny)}, ApplyFault::Conflict},
      {"stale removal", catalog(), {remove(1, 2)}, ApplyFault::Conflict},
      {"removal of an unknown grant", catalog(), {remove(9, 1)}, ApplyFault::Conflict},
      {"removal at the end", catalog(kMax), {remove(2, 1)}, ApplyFault::RevisionOverflow},
      {"add of an existing id", catalog(), {add(2, "https://c.example")}, ApplyFault::Conflict},
      {"add of an existing grant", catalog(), {add(3, "https://a.example", Kind::Camera)}, ApplyFault::Conflict},
      {"add of a non-canonical origin", catalog(), {add(3, "https://C.example")}, ApplyFault::Conflict},
      {"two adds of one id", catalog(), {add(3, "https://c.example"), add(3, "https://d.example")},
       ApplyFault::Conflict},
      {"one grant set twice", catalog(), {set(1, 3, Decision::Deny), set(1, 3, Decision::Deny)},
       ApplyFault::Conflict},
      {"empty set", catalog(), {}, ApplyFault::Conflict},
      {"five changes", catalog(),
       {add(3, "https://c.example"), add(4, "https://d.example"), add(5, "https://e.example"),
        add(6, "https://f.example"), add(7, "https://g.example")},
       ApplyFault::Conflict},
      {"513th grant", *validate_page_permission_catalog(many_grants(512), 1), {add(1000, "https://new.example")},
       ApplyFault::LimitExceeded},
      {"catalog revision at the end", catalog(kMax), {set(1, 3, Decision::Deny)}, ApplyFault::RevisionOverflow},
      {"add at the end", catalog(kMax), {add(3, "https://c.example")}, ApplyFault::RevisionOverflow},
      {"grant revision at the end", catalog(10, kMax), {set(1, kMax, Decision::Deny)},
       ApplyFault::RevisionOverflow},
  };
  for (const auto& c : cases) {
    const auto applied = apply_page_permission_changes(c.catalog, c.changes);
    // error() may be read only on a failed result, so an accepted row ends the test here.
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error(), c.fault) << c.name;
  }
}

TEST_F(ApplyChanges, UnchangedDecisionsNeverOverflow) {
  // Both revisions stand at kMax, but Allow stays Allow, so neither has to advance and the change
  // is accepted.
  const auto applied =
      apply_page_permission_changes(catalog(kMax, kMax), std::vector{set(1, kMax, Decision::Allow)});
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->revision_advanced);
  EXPECT_EQ(applied->catalog.revision, kMax);
}

}  // namespace
