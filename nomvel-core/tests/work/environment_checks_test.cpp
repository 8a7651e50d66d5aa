/*
 * Tests the rules for environments at three depths: the geometry of a view, the shape of a call or
 * edit taken alone, and edits applied to a whole snapshot. Most tests walk a table in which a row
 * makes one small change to a valid value and names the expected answer, so a failure points at
 * one rule. The edit tests share a populated snapshot that is built anew on each request, so no
 * state passes between tests. Where a row breaks several rules at once, its expected answer fixes
 * the order in which the checks run.
 */
#include "nomvel/core/work/environment_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "work/repeat.hpp"

namespace nomvel::core::work::environment {
namespace work_environment_checks_test {

using testing_util::repeat;

// Each id helper puts its own number in the first half of the Ulid, so ids of different kinds
// never hold the same value here. Within a kind, equal n gives an equal id, which the duplicate
// rows depend on.
ids::WorkElementId element_id(std::uint64_t n) { return ids::WorkElementId(Ulid{1, n}); }
ids::WorkAreaId area_id(std::uint64_t n) { return ids::WorkAreaId(Ulid{2, n}); }
ids::WorkRelationId relation_id(std::uint64_t n) { return ids::WorkRelationId(Ulid{3, n}); }

// Two calls with the same n give equal references. objective(2) under a new card id therefore
// stands for the same thing placed twice.
WorkEnvironmentReference objective(std::uint64_t n) { return reference::Objective{ids::WorkId(Ulid{4, n})}; }
WorkEnvironmentReference link(std::string url, std::string title = "Example") {
  return reference::Link{std::move(url), std::move(title)};
}

// Revision 2 is a value the geometry check takes; the table below shows 0 and 3 fit as well, while
// 1 and 4 are refused. The 240 by 160 size leaves room to move either side without crossing a
// limit by accident.
WorkElementPlacement card(std::uint64_t n) { return {element_id(n), 10, -10, 240, 160, 2}; }
WorkAreaPlacement area_box(std::uint64_t n) { return {area_id(n), 0, 0, 480, 320}; }

// Base value for the geometry rows. It needs at least one card and one area, because the rows edit
// placements[0], placements[1] and areas[0] without testing the sizes first.
WorkEnvironmentView fitting_view() {
  WorkEnvironmentView view;
  view.placements = {card(1), card(2)};
  view.areas = {area_box(1)};
  return view;
}

// The answer is the first rule broken, not a list, so the order matters to callers. Camera
// position comes before zoom, a repeated card before that card's size, and cards before areas.
// Limits are tested on both sides: zoom 100 and 4000 fit, 99 and 4001 do not.
TEST(ViewGeometry, FirstMisfitInCheckOrder) {
  using F = ViewFit;
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Their auto&
    // parameter is settled by this pointer's type, so a lambda with a capture would not compile
    // here.
    void (*edit)(WorkEnvironmentView&) = nullptr;
    ViewFit expected;
  } cases[] = {
      {"as built", [](auto&) {}, F::Fits},
      {"zoom 99", [](auto& v) { v.zoom_milli = 99; }, F::Zoom},
      {"zoom 100", [](auto& v) { v.zoom_milli = 100; }, F::Fits},
      {"zoom 4000", [](auto& v) { v.zoom_milli = 4000; }, F::Fits},
      {"zoom 4001", [](auto& v) { v.zoom_milli = 4001; }, F::Zoom},
      {"camera x -1000000", [](auto& v) { v.x = -1'000'000; }, F::Fits},
      {"camera y 1000001", [](auto& v) { v.y = 1'000'001; }, F::Position},
      {"position before zoom", [](auto& v) { v.x = 1'000'001, v.zoom_milli = 0; }, F::Position},
      {"card width 119", [](auto& v) { v.placements[0].width = 119; }, F::ElementSize},
      {"card width 120, height 80", [](auto& v) { v.placements[0].width = 120, v.placements[0].height = 80; }, F::Fits},
      {"card height 79", [](auto& v) { v.placements[0].height = 79; }, F::ElementSize},
      {"card width 4097", [](auto& v) { v.placements[0].width = 4097; }, F::ElementSize},
      {"card y out of range", [](auto& v) { v.placements[1].y = -1'000'001; }, F::Position},
      {"placement revision 1", [](auto& v) { v.placements[0].revision = 1; }, F::PlacementScheme},
      {"placement revision 0", [](auto& v) { v.placements[0].revision = 0; }, F::Fits},
      {"placement revision 3", [](auto& v) { v.placements[0].revision = 3; }, F::Fits},
      {"placement revision 4", [](auto& v) { v.placements[0].revision = 4; }, F::PlacementScheme},
      {"card placed twice", [](auto& v) { v.placements.push_back(card(1)); }, F::DuplicateElement},
      {"duplicate before its size",
       [](auto& v) {
         // This card breaks three rules: its id is already placed, 1 by 1 is under the smallest
         // size, and revision 1 is refused. The expected DuplicateElement shows that the id is
         // looked at first.
         v.placements.push_back({element_id(1), 0, 0, 1, 1, 1});
       },
       F::DuplicateElement},
      {"area width 239", [](auto& v) { v.areas[0].width = 239; }, F::AreaSize},
      {"area height 8193", [](auto& v) { v.areas[0].height = 8193; }, F::AreaSize},
      {"area width 240, height 160", [](auto& v) { v.areas[0].width = 240, v.areas[0].height = 160; }, F::Fits},
      {"area placed twice", [](auto& v) { v.areas.push_back(area_box(1)); }, F::DuplicateArea},
      {"cards before areas", [](auto& v) { v.areas[0].width = 1, v.placements[0].width = 1; }, F::ElementSize},
      {"500 placements",
       [](auto& v) {
         // The two base cards must go first. Otherwise the loop would bring the count to 502 and
         // repeat ids 1 and 2.
         v.placements.clear();
         for (std::uint64_t i = 0; i < 500; ++i) v.placements.push_back(card(i));
       },
       F::Fits},
      {"501 valid placements",
       [](auto& v) {
         v.placements.clear();
         // Ids 0 to 500 are all different and every card fits by itself, so the count alone can
         // cause the refusal.
         for (std::uint64_t i = 0; i < 501; ++i) v.placements.push_back(card(i));
       },
       F::TooMany},
      {"65 area placements",
       [](auto& v) {
         v.areas.clear();
         // Areas have their own, much lower limit: ids 0 to 64 make 65 boxes. They share one
         // position, so the row also relies on overlap not being what is refused.
         for (std::uint64_t i = 0; i < 65; ++i) v.areas.push_back(area_box(i));
       },
       F::TooMany},
  };
  for (const auto& c : cases) {
    // A new view for every row keeps one edit from reaching the next. The edits change the view in
    // place.
    WorkEnvironmentView view = fitting_view();
    c.edit(view);
    EXPECT_EQ(check_work_object_geometry(view), c.expected) << c.name;
  }
}

// Checks calls without any stored environment, so nothing here depends on whether the ids exist. A
// list call must ask for 1 to 32 entries: 0 and 33 are invalid, with or without an id to continue
// from.
TEST(EnvironmentCall, Shape) {
  const auto id = ids::WorkEnvironmentId(Ulid{5, 1});
  const auto space = core::ids::SpaceId(Ulid{6, 1});
  // WorkRevision() is revision 1, so this is revision 2. next() can come back empty at the highest
  // revision, which cannot happen this low, hence the direct dereference.
  const auto second = *WorkRevision().next();
  WorkEnvironmentView stale = fitting_view();
  // The view now says revision 2. A checkpoint that expects 2 is accepted, while the same view
  // sent with expected revision 1 is a conflict: the two numbers in one call must agree before any
  // stored state is consulted.
  stale.revision = second;
  WorkEnvironmentView misfit = fitting_view();
  misfit.zoom_milli = 99;
  // Wraps a bare edit in a command with a fixed command id and expected revision 1. The local name
  // does not hide the namespace in edit::Rename, since a name before :: is looked up among
  // namespaces and types.
  const auto edit = [&](WorkEnvironmentEdit e) {
    return call::Command{ids::WorkCommandId(Ulid{7, 1}), intent::Edit{id, WorkRevision(), std::move(e)}};
  };
  const struct {
    const char* name;
    WorkEnvironmentCall call;
    WorkCheck expected;
  } cases[] = {
      {"checkpoint", call::Checkpoint{id, second, stale}, kAccepted},
      {"stale checkpoint", call::Checkpoint{id, WorkRevision(), stale}, kConflict},
      {"checkpoint of a misfit view", call::Checkpoint{id, WorkRevision(), misfit}, kInvalid},
      {"open", call::Open{id}, kAccepted},
      {"read", call::Read{id}, kAccepted},
      {"list 0", call::List{space, std::nullopt, 0}, kInvalid},
      {"list 1", call::List{space, std::nullopt, 1}, kAccepted},
      {"list 32", call::List{space, id, 32}, kAccepted},
      {"list 33", call::List{space, std::nullopt, 33}, kInvalid},
      {"create", call::Command{ids::WorkCommandId(Ulid{7, 1}), intent::Create{space, "Trip"}}, kAccepted},
      {"create, blank title", call::Command{ids::WorkCommandId(Ulid{7, 1}), intent::Create{space, " "}}, kInvalid},
      {"edit", edit(edit::Rename{"Trip to Lyon"}), kAccepted},
      {"edit relating a card to itself", edit(edit::Relate{element_id(1), element_id(1)}), kInvalid},
  };
  // A refused edit or intent shows through the outer call with its own answer: the blank title and
  // the self relation both come back as kInvalid from the command that carries them.
  for (const auto& c : cases) EXPECT_EQ(environment_call_is_valid(c.call), c.expected) << c.name;
}

// Limits on text count bytes, not characters: 512 pass and 513 fail for a title, and a folder name
// of 256 bytes fails. The edits are judged without a snapshot, so area_id(9) is accepted here
// although applying the same edit to populated() is refused.
TEST(EnvironmentEdit, Shape) {
  const struct {
    const char* name;
    WorkEnvironmentEdit edit;
    WorkCheck expected;
  } cases[] = {
      {"rename, 512 bytes", edit::Rename{repeat("t", 512)}, kAccepted},
      {"rename, 513 bytes", edit::Rename{repeat("t", 513)}, kInvalid},
      {"create area, blank", edit::CreateArea{"\n"}, kInvalid},
      {"rename area, control character", edit::RenameArea{area_id(1), "a\x01"}, kInvalid},
      {"decide, empty choice", edit::Decide{element_id(1), ""}, kInvalid},
      {"name link, 512 bytes", edit::NameLink{element_id(1), repeat("n", 512)}, kAccepted},
      {"add folder", edit::Add{reference::Folder{"/home/p/trip", "trip"}, std::nullopt}, kAccepted},
      {"add folder through ..", edit::Add{reference::Folder{"/home/p/../trip", "trip"}, std::nullopt}, kInvalid},
      {"add folder, 256-byte name", edit::Add{reference::Folder{"/home/p/trip", repeat("n", 256)}, std::nullopt},
       kInvalid},
      {"add link", edit::Add{link("https://example.com/a"), std::nullopt}, kAccepted},
      {"add link over http", edit::Add{link("http://example.com/a"), std::nullopt}, kInvalid},
      {"add link with a fragment", edit::Add{link("https://example.com/a#b"), std::nullopt}, kInvalid},
      {"add link, blank title", edit::Add{link("https://example.com/a", " "), std::nullopt}, kInvalid},
      {"add objective", edit::Add{objective(1), area_id(9)}, kAccepted},
      {"relate", edit::Relate{element_id(1), element_id(2), WorkRelationKind::Uses}, kAccepted},
      {"relate to itself", edit::Relate{element_id(1), element_id(1), WorkRelationKind::Uses}, kInvalid},
      {"remove", edit::Remove{element_id(1)}, kAccepted},
  };
  for (const auto& c : cases) EXPECT_EQ(environment_edit_is_valid(c.edit), c.expected) << c.name;
}

// Holds no data of its own. The static builders return new snapshots by value, so a test may
// change its copy freely.
class EnvironmentEdits : public ::testing::Test {
 protected:
  // Dereferences the result without a test, which holds as long as "Trip" is an acceptable title.
  // An empty title makes the same function return an error, as NewEnvironment shows.
  static WorkEnvironmentSnapshot fresh_environment() {
    return *new_work_environment(ids::WorkEnvironmentId(Ulid{5, 1}), core::ids::ProfileId(Ulid{8, 1}),
                                 core::ids::SpaceId(Ulid{6, 1}), "Trip");
  }

  // Cards 1 (a link), 2 and 3 in area 1, related 1→2, 3→1 and 2→3, a decision on 1, cards 1 and 2 and area 1 placed.
  static WorkEnvironmentSnapshot populated() {
    // Fields are filled in directly, not through edits, so both revisions stay at 1. That is why a
    // single applied edit is expected to give revision 2.
    WorkEnvironmentSnapshot s = fresh_environment();
    s.areas = {{area_id(1), "Stay"}};
    s.elements = {{element_id(1), link("https://example.com/flat"), area_id(1)},
                  {element_id(2), objective(2), area_id(1)},
                  {element_id(3), reference::Folder{"/home/p/trip", "trip"}, std::nullopt}};
    // The three relations form a ring, so card 1 is the start of one and the end of another.
    // Removing it must take both and leave relation 3, which a search by start alone would get
    // wrong.
    s.relations = {{relation_id(1), element_id(1), element_id(2), WorkRelationKind::Supports, origin::User{}},
                   {relation_id(2), element_id(3), element_id(1), WorkRelationKind::Uses, origin::User{}},
                   {relation_id(3), element_id(2), element_id(3), WorkRelationKind::DependsOn, origin::User{}}};
    s.decisions = {{element_id(1), "The flat by the river"}};
    // Card 3 has no placement. Cards need not be placed, but a placement must name an existing
    // card.
    s.view.placements = {card(1), card(2)};
    s.view.areas = {area_box(1)};
    return s;
  }

  std::expected<WorkEnvironmentSnapshot, WorkRefusal> apply(const WorkEnvironmentSnapshot& s,
                                                            const WorkEnvironmentEdit& edit) const {
    // The caller supplies the ids for whatever the edit creates; edits that create nothing ignore
    // them. Since 100 is fixed, a chain of applied edits can add one card, one area and one
    // relation at most before an id repeats.
    return apply_environment_edit(s, edit, element_id(100), area_id(100), relation_id(100));
  }
};

TEST_F(EnvironmentEdits, NewEnvironment) {
  const WorkEnvironmentSnapshot s = fresh_environment();
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.title, "Trip");
  EXPECT_EQ(s.lifecycle, WorkLifecycle::Active);
  EXPECT_EQ(s.revision.value(), 1);
  // The starting view has revision 1, its camera at 0, 0, zoom 1000 and nothing placed. The zoom
  // must not be 0, as that value would fail the geometry check.
  EXPECT_EQ(s.view, (WorkEnvironmentView{WorkRevision(), 0, 0, 1000, {}, {}}));
  EXPECT_TRUE(s.elements.empty() && s.areas.empty() && s.relations.empty() && s.decisions.empty());
  EXPECT_EQ(environment_snapshot_is_valid(s), kAccepted);
  EXPECT_EQ(new_work_environment(s.id, s.profile, s.space, "").error(), WorkRefusal::Invalid);
}

TEST_F(EnvironmentEdits, RemoveCascadesAndBumpsRevisions) {
  const WorkEnvironmentSnapshot before = populated();
  // Guards the setup. If the starting snapshot were invalid, the results below would say nothing
  // about removal.
  ASSERT_EQ(environment_snapshot_is_valid(before), kAccepted);
  const auto after = apply(before, edit::Remove{element_id(1)});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->elements.size(), 2u);
  // Card 2 moves up to index 0: the remaining cards keep their order.
  EXPECT_EQ(after->elements[0].id, element_id(2));
  ASSERT_EQ(after->relations.size(), 1u);
  EXPECT_EQ(after->relations[0].id, relation_id(3));
  EXPECT_TRUE(after->decisions.empty());
  ASSERT_EQ(after->view.placements.size(), 1u);
  EXPECT_EQ(after->view.placements[0].element, element_id(2));
  EXPECT_EQ(after->revision.value(), 2);
  // The view gets a new revision too, because the removal dropped the placement of card 1. An edit
  // that leaves the placements alone keeps the view at its old revision, as AppliedEdits shows.
  EXPECT_EQ(after->view.revision.value(), 2);
  // populated() builds the same value each time, so a second call serves as the copy to compare
  // with.
  EXPECT_EQ(before, populated()) << "the stored snapshot stays as it was";
}

// Removing an area does not remove its cards. They lose their area, while the box of the area
// leaves the view, which is why the view revision goes up as well.
TEST_F(EnvironmentEdits, RemoveAreaFreesItsCardsAndPlacement) {
  const auto after = apply(populated(), edit::RemoveArea{area_id(1)});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->areas.empty());
  EXPECT_TRUE(after->view.areas.empty());
  for (const auto& e : after->elements) EXPECT_FALSE(e.area) << e.id.to_string();
  EXPECT_EQ(after->view.revision.value(), 2);
  EXPECT_EQ(after->revision.value(), 2);
}

TEST_F(EnvironmentEdits, AppliedEdits) {
  // Each step starts from the result of the one before, so the revision counts them. The ASSERT
  // after each step matters, because the next one dereferences s.
  auto s = apply(populated(), edit::Add{objective(7), area_id(1)});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->elements.back(), (WorkEnvironmentElement{element_id(100), objective(7), area_id(1)}));
  EXPECT_EQ(s->view.revision.value(), 1) << "adding a card leaves the view alone";

  // Uses the card added just above, which shows that id 100 really became part of the snapshot.
  // The expected origin is User although the edit does not name one.
  s = apply(*s, edit::Relate{element_id(100), element_id(2), WorkRelationKind::SameAs});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->relations.back(),
            (WorkRelation{relation_id(100), element_id(100), element_id(2), WorkRelationKind::SameAs, origin::User{}}));
  // Renames the link in card 1 in place. A line break inside the title is accepted, although a
  // title made of nothing but a line break is refused for an area.
  s = apply(*s, edit::NameLink{element_id(1), "Flat by the river\nRiver Homes"});
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<reference::Link>(s->elements[0].reference).title, "Flat by the river\nRiver Homes");
  s = apply(*s, edit::Decide{element_id(2), "Go in May"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->decisions.back(), (WorkDecision{element_id(2), "Go in May"}));
  s = apply(*s, edit::CreateArea{"Travel"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->areas.back(), (WorkArea{area_id(100), "Travel"}));
  // Five edits from revision 1: 1 + 5 = 6.
  EXPECT_EQ(s->revision.value(), 6);
}

TEST_F(EnvironmentEdits, ArchivedTakesOnlySetLifecycle) {
  WorkEnvironmentSnapshot archived = populated();
  archived.lifecycle = WorkLifecycle::Archived;
  EXPECT_EQ(apply(archived, edit::Rename{"New"}).error(), WorkRefusal::Conflict);
  EXPECT_EQ(apply(archived, edit::Add{objective(9), std::nullopt}).error(), WorkRefusal::Conflict);
  // The shape check comes before the snapshot is looked at.
  EXPECT_EQ(apply(archived, edit::Relate{element_id(1), element_id(1)}).error(), WorkRefusal::Invalid);
  // The one edit an archived environment takes, and the way back to active. It counts as a change
  // like others, so the revision goes from 1 to 2.
  const auto active = apply(archived, edit::SetLifecycle{WorkLifecycle::Active});
  ASSERT_TRUE(active);
  EXPECT_EQ(active->lifecycle, WorkLifecycle::Active);
  EXPECT_EQ(active->revision.value(), 2);
}

// Each row pairs a snapshot with one edit. An id that is the target of the edit and is not found
// gives NotFound; an id that the edit merely points to, such as the area for a new card or the end
// of a relation, gives Invalid.
TEST_F(EnvironmentEdits, Refusals) {
  // Returns a changed copy of the populated snapshot. The snapshots are prepared before the table
  // so that two rows can share one.
  const auto with = [](std::function<void(WorkEnvironmentSnapshot&)> change) {
    WorkEnvironmentSnapshot s = populated();
    change(s);
    return s;
  };
  const auto full_elements = with([](auto& s) {
    // Starts at the 3 cards already there and stops at 500, so it adds 497. Their objectives are
    // numbered from 1003, which keeps objective(9) new and leaves objective(2) on card 2, as the
    // capacity and duplicate rows need.
    for (std::uint64_t i = s.elements.size(); i < 500; ++i)
      s.elements.push_back({element_id(1000 + i), objective(1000 + i), {}});
  });
  const auto full_decisions = with([](auto& s) {
    // Dropping the decision on card 1 makes the total exactly 200. Cards 1000 to 1199 then hold
    // one each and card 2 has none, so deciding card 2 would be the 201st while deciding card 1000
    // replaces an existing one.
    s.decisions.clear();
    for (std::uint64_t i = 0; i < 200; ++i) {
      s.elements.push_back({element_id(1000 + i), objective(1000 + i), {}});
      s.decisions.push_back({element_id(1000 + i), "yes"});
    }
  });
  const auto full_areas = with([](auto& s) {
    // Area 1 is there already, so ids 2 to 64 bring the count to 64.
    for (std::uint64_t i = 2; i <= 64; ++i) s.areas.push_back({area_id(i), "Area"});
  });
  // The highest revision has no successor, so even a plain rename is refused with Capacity and
  // does not wrap round.
  const auto last_revision = with([](auto& s) { s.revision = *WorkRevision::from_value(WorkRevision::kMax); });
  // Here the environment could still move on, but the view could not. Removing card 2 has to drop
  // its placement, and that needs a new view revision.
  const auto last_view_revision =
      with([](auto& s) { s.view.revision = *WorkRevision::from_value(WorkRevision::kMax); });

  const struct {
    const char* name;
    WorkEnvironmentSnapshot snapshot;
    WorkEnvironmentEdit edit;
    std::optional<WorkRefusal> expected;  // none: applied
  } cases[] = {
      {"same link again, other title", populated(), edit::Add{link("https://example.com/flat", "Other"), {}},
       WorkRefusal::Conflict},
      {"same folder path, other name", populated(), edit::Add{reference::Folder{"/home/p/trip", "t"}, {}},
       WorkRefusal::Conflict},
      {"another link", populated(), edit::Add{link("https://example.com/flat2"), {}}, std::nullopt},
      {"501st element", full_elements, edit::Add{objective(9), {}}, WorkRefusal::Capacity},
      {"duplicate before capacity", full_elements, edit::Add{objective(2), {}}, WorkRefusal::Conflict},
      {"add into a missing area", populated(), edit::Add{objective(9), area_id(9)}, WorkRefusal::Invalid},
      {"remove unknown", populated(), edit::Remove{element_id(9)}, WorkRefusal::NotFound},
      {"65th area", full_areas, edit::CreateArea{"More"}, WorkRefusal::Capacity},
      {"rename unknown area", populated(), edit::RenameArea{area_id(9), "X"}, WorkRefusal::NotFound},
      {"remove unknown area", populated(), edit::RemoveArea{area_id(9)}, WorkRefusal::NotFound},
      {"assign unknown element", populated(), edit::AssignArea{element_id(9), std::nullopt}, WorkRefusal::NotFound},
      {"assign to a missing area", populated(), edit::AssignArea{element_id(3), area_id(9)}, WorkRefusal::Invalid},
      {"take out of its area", populated(), edit::AssignArea{element_id(1), std::nullopt}, std::nullopt},
      {"same relation again", populated(), edit::Relate{element_id(1), element_id(2), WorkRelationKind::Supports},
       WorkRefusal::Conflict},
      {"same pair, other kind", populated(), edit::Relate{element_id(1), element_id(2), WorkRelationKind::Uses},
       std::nullopt},
      {"relate to a missing card", populated(), edit::Relate{element_id(1), element_id(9)}, WorkRefusal::Invalid},
      {"unrelate unknown", populated(), edit::Unrelate{relation_id(9)}, WorkRefusal::NotFound},
      {"decide unknown element", populated(), edit::Decide{element_id(9), "x"}, WorkRefusal::NotFound},
      {"201st decision", full_decisions, edit::Decide{element_id(2), "x"}, WorkRefusal::Capacity},
      {"replace a decision at 200", full_decisions, edit::Decide{element_id(1000), "no"}, std::nullopt},
      {"undecide without a decision", populated(), edit::Undecide{element_id(2)}, WorkRefusal::NotFound},
      {"undecide", populated(), edit::Undecide{element_id(1)}, std::nullopt},
      {"name a folder card", populated(), edit::NameLink{element_id(3), "Trip"}, WorkRefusal::NotFound},
      {"name an unknown card", populated(), edit::NameLink{element_id(9), "Trip"}, WorkRefusal::NotFound},
      {"no revision left", last_revision, edit::Rename{"New"}, WorkRefusal::Capacity},
      {"no view revision left", last_view_revision, edit::Remove{element_id(2)}, WorkRefusal::Capacity},
  };
  for (const auto& c : cases) {
    const auto result = apply(c.snapshot, c.edit);
    if (c.expected) {
      // An ASSERT leaves the test at once, which keeps error() from being read on a result that
      // holds a value. Rows after a failing one are then not run.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

// The check covers what the geometry check cannot see, namely links between the lists. card(9) and
// area_box(9) fit as boxes, yet the snapshot is invalid because no such card or area exists.
TEST_F(EnvironmentEdits, SnapshotCheck) {
  const struct {
    const char* name;
    void (*edit)(WorkEnvironmentSnapshot&) = nullptr;
    WorkCheck expected;
  } cases[] = {
      {"as built", [](auto&) {}, kAccepted},
      {"version 2", [](auto& s) { s.version = 2; }, kInvalid},
      {"blank title", [](auto& s) { s.title = ""; }, kInvalid},
      {"two areas, one id",
       [](auto& s) {
         s.areas.push_back({area_id(1), "Again"});
       },
       kInvalid},
      {"two elements, one id",
       [](auto& s) {
         // objective(8) is not used elsewhere, so the repeated id is the one thing wrong.
         s.elements.push_back({element_id(1), objective(8), {}});
       },
       kInvalid},
      {"two elements, one thing",
       [](auto& s) {
         // The reverse of the row above: id 8 is new, but card 2 already refers to objective 2.
         // One thing may appear on one card.
         s.elements.push_back({element_id(8), objective(2), {}});
       },
       kInvalid},
      {"element in a missing area", [](auto& s) { s.elements[2].area = area_id(9); }, kInvalid},
      {"relation to a missing card", [](auto& s) { s.relations[0].to = element_id(9); }, kInvalid},
      {"relation from a card to itself", [](auto& s) { s.relations[0].to = s.relations[0].from; }, kInvalid},
      {"two relations, one id", [](auto& s) { s.relations[1].id = s.relations[0].id; }, kInvalid},
      {"two decisions on one card",
       [](auto& s) {
         // Card 1 already has a decision. A card holds at most one, whatever the text of the
         // second says.
         s.decisions.push_back({element_id(1), "Again"});
       },
       kInvalid},
      {"decision on a missing card", [](auto& s) { s.decisions[0].element = element_id(9); }, kInvalid},
      {"placement of a missing card", [](auto& s) { s.view.placements.push_back(card(9)); }, kInvalid},
      {"placement of a missing area", [](auto& s) { s.view.areas.push_back(area_box(9)); }, kInvalid},
      {"view that does not fit", [](auto& s) { s.view.zoom_milli = 50; }, kInvalid},
  };
  for (const auto& c : cases) {
    WorkEnvironmentSnapshot s = populated();
    c.edit(s);
    EXPECT_EQ(environment_snapshot_is_valid(s), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace nomvel::core::work::environment
