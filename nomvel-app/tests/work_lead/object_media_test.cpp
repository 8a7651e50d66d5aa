/*
 * Checks two steps of handling objects a model wrote: finding an earlier picks object that repeats
 * the same names, and putting stored record media onto picks and list items. The lookup tests
 * build canvas entries in memory and compare the found position with a table row. The media tests
 * store comparison matrices in request facts, build an object that cites a source by position, run
 * attach_record_media on it and read the item back. That call changes the object in place, so the
 * stored requests must be complete before it runs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/canvas_views.hpp"
#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/core/work/evidence_objects.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace lead_object_media_test {

using namespace nomvel::app::work_lead;
namespace cw = nomvel::core::work;
namespace rt = cw::runtime;
namespace ids = cw::ids;

// ---- repeated picks ----

CanvasEntry picks_entry(std::vector<std::string> names, std::optional<ids::WorkPartId> part, bool current = true,
                        bool this_request = true) {
  // An entry without a part stands for the lead's own object, one with a part for an object placed
  // by that part. The two lookups under test divide the canvas by this field.
  CanvasEntry entry;
  entry.object.id = ids::WorkArtifactId::generate();
  entry.object.part = part;
  entry.kind = "picks";
  entry.current = current;
  entry.this_request = this_request;
  cw::WorkPicksData picks;
  for (std::string& name : names) {
    cw::WorkPickV1 item;
    item.name = std::move(name);
    picks.items.push_back(std::move(item));
  }
  // The data variant must hold picks here, because the counting goes by the data and not by the
  // kind text alone.
  entry.object.data = std::move(picks);
  return entry;
}

// Which entry of the canvas a lookup gives, by position; -1 for none.
template <class Lookup>
int found_at(const std::vector<CanvasEntry>& canvas, const std::vector<std::string>& names, Lookup lookup) {
  // The lookup must return a pointer into the span it was given. The subtraction below is only
  // defined for elements of the same vector, so a pointer to a copy could not be turned into a
  // position.
  const CanvasEntry* found = lookup(std::span<const CanvasEntry>(canvas), std::span<const std::string>(names));
  return found == nullptr ? -1 : static_cast<int>(found - canvas.data());
}

// Half of the names is enough for a match, and one of three is too few. A part's picks also match
// when one name contains the other, so "hotel alma" is held by "Hotel Alma Lisboa", while the
// lead's own need equal names. When two parts match, the part lookup gives none: with "hotel alma"
// and "casa azul", the first entry matches both names and the second matches one of two, which
// already counts.
TEST(RepeatedPicks, APartsPicksOfThisRequestAreFoundByHeldOrEqualNames) {
  const auto part = ids::WorkPartId::generate();
  const auto other_part = ids::WorkPartId::generate();
  struct Row {
    const char* what;
    std::vector<CanvasEntry> canvas;
    std::vector<std::string> names;
    int from_part;
    int lead_own;
  } rows[] = {
      {"contained and equal names, two items",
       {picks_entry({"Hotel Alma Lisboa", "Casa Azul"}, part)},
       {"hotel alma", "casa azul"},
       0,
       -1},
      {"fewer items than names", {picks_entry({"Hotel Alma Lisboa"}, part)}, {"hotel alma", "casa azul"}, -1, -1},
      {"names trimmed and lower-cased", {picks_entry({" CASA AZUL ", "Loft"}, part)}, {"  Casa Azul"}, 0, -1},
      {"two parts match: none, the lead's own found by exact names only",
       {picks_entry({"Hotel Alma Lisboa", "Casa Azul"}, part), picks_entry({"Casa Azul", "Barn"}, other_part),
        picks_entry({"Hotel Alma Lisboa", "Casa Azul"}, std::nullopt)},
       {"hotel alma", "casa azul"},
       -1,
       2},
      {"the lead's own: one of two exact is enough",
       {picks_entry({"Casa Azul", "Barn"}, std::nullopt)},
       {"casa azul", "hotel alma"},
       -1,
       0},
      {"the lead's own: one of three is not",
       {picks_entry({"Casa Azul", "Barn", "Loft"}, std::nullopt)},
       {"casa azul", "hotel alma", "villa"},
       -1,
       -1},
      {"a part's: one of three is not",
       {picks_entry({"Casa Azul", "Barn", "Loft"}, part)},
       {"casa azul", "x y", "z w"},
       -1,
       -1},
      {"a 3-byte name matches only exactly", {picks_entry({"Spa Resort", "Inn"}, part)}, {"spa", "inn"}, 0, -1},
      {"a 3-byte name inside a longer item does not count",
       {picks_entry({"Spa Resort", "Barn"}, part)},
       {"spa", "loft"},
       -1,
       -1},
      {"an item of 3 bytes is never held by a name", {picks_entry({"Inn", "Barn"}, part)}, {"the inn", "loft"}, -1, -1},
      {"an item of 4 bytes held by a name counts", {picks_entry({"Barn", "Loft"}, part)}, {"old barn", "loft"}, 0, -1},
      {"replaced objects never match",
       {picks_entry({"Casa Azul", "Barn"}, part, false), picks_entry({"Casa Azul", "Barn"}, std::nullopt, false)},
       {"casa azul", "barn"},
       -1,
       -1},
      {"earlier-request objects never match",
       {picks_entry({"Casa Azul", "Barn"}, part, true, false),
        picks_entry({"Casa Azul", "Barn"}, std::nullopt, true, false)},
       {"casa azul", "barn"},
       -1,
       -1},
      {"no names", {picks_entry({"Casa Azul"}, part), picks_entry({"Casa Azul"}, std::nullopt)}, {}, -1, -1},
  };
  // Both lookups run on the same canvas, so a row also proves that an entry meant for one lookup
  // is not given by the other.
  for (const Row& row : rows) {
    EXPECT_EQ(found_at(row.canvas, row.names, find_picks_object_from_one_part), row.from_part) << row.what;
    EXPECT_EQ(found_at(row.canvas, row.names, find_lead_picks_object_by_names), row.lead_own) << row.what;
  }
}

// The count is of names that match and not of items: two of the three names have an item, which
// gives 2. The same items without a part give 0.
TEST(RepeatedPicks, CountingLooksOnlyAtCurrentPartPlacedPicksOfThisRequest) {
  const auto part = ids::WorkPartId::generate();
  const std::vector<std::string> names = {"hotel alma", "casa azul", "villa"};
  EXPECT_EQ(count_matching_pick_names(names, picks_entry({"Hotel Alma Lisboa", "Casa Azul"}, part)), 2u);
  EXPECT_EQ(count_matching_pick_names(names, picks_entry({"Hotel Alma Lisboa", "Casa Azul"}, std::nullopt)), 0u);
  CanvasEntry list = picks_entry({"Casa Azul"}, part);
  // Only the data changes and the kind text still says "picks", so the 0 below shows that the held
  // data decides.
  list.object.data = cw::WorkListData{};
  EXPECT_EQ(count_matching_pick_names(names, list), 0u);
}

// ---- record media ----

const nomvel::core::ids::ProfileId kProfile = nomvel::core::ids::ProfileId::generate();
// The profile and the work are made once and shared, so a reference from media() fits the
// attach_record_media calls below unless a row replaces one of its ids.
const ids::WorkId kWork = ids::WorkId::generate();

// The digit fills the whole digest, so two digits give references that differ. The step id is new
// on each call, so even the same digit gives two different references, and a row that needs equal
// media must copy one reference.
cw::WorkRecordMediaRefV1 media(char digit, const ids::WorkExecutionId& execution, const ids::WorkAttemptId& attempt,
                               const ids::WorkArtifactId& read) {
  cw::WorkRecordMediaRefV1 ref;
  ref.profile = kProfile;
  ref.work = kWork;
  ref.execution = execution;
  ref.attempt = attempt;
  ref.step = ids::WorkStepId::generate();
  ref.extraction = read;
  ref.source = std::string(64, 'a');
  ref.digest = std::string(64, digit);
  ref.width = 120;
  ref.height = 90;
  return ref;
}

// What one matrix subject holds: its media, whether fetching was already tried, and the source it
// cites. Media and the flag are set independently, so a row can make two subjects differ by the
// flag alone.
struct MatrixSubject {
  std::optional<cw::WorkRecordMediaRefV1> media;
  bool attempted = false;
  // The citation table entry the subject's cell names; none cites nothing.
  std::optional<SourceRef> cites;
};

// One request holding one comparison matrix whose subjects each cite their own citation table entry.
struct MatrixRequest {
  rt::WorkExecutionFact request;
  // The matrix takes the request's id as its execution and gets an attempt of its own. A list
  // item's media must carry both of these ids to be usable.
  MatrixRequest() {
    request.id = ids::WorkExecutionId::generate();
    cw::artifact::WorkArtifactV1 matrix;
    matrix.id = ids::WorkArtifactId::generate();
    matrix.execution = request.id;
    matrix.attempt = ids::WorkAttemptId::generate();
    matrix.data = cw::WorkComparisonMatrixData{};
    request.artifacts.push_back(std::move(matrix));
  }
  // The constructor adds exactly one artifact, so front() is valid and is the matrix.
  cw::artifact::WorkArtifactV1& matrix() { return request.artifacts.front(); }
  const ids::WorkAttemptId& attempt() { return matrix().attempt; }
  // Adds one subject and one row of cells together, so position i means the same record in both.
  // Returning the object lets calls be chained.
  MatrixRequest& subject(MatrixSubject subject) {
    auto& data = std::get<cw::WorkComparisonMatrixData>(matrix().data);
    cw::WorkSubject added;
    added.name = "Subject";
    added.record_media = subject.media;
    added.media_attempted = subject.attempted;
    data.subjects.push_back(std::move(added));
    cw::WorkCell cell;
    if (subject.cites) {
      // The position is read before the entry is added, so it is the index the new entry will get:
      // 0 for the first citing subject, 1 for the second.
      cell.evidence.push_back(static_cast<std::uint16_t>(matrix().evidence.size()));
      matrix().evidence.push_back({subject.cites->read_id, subject.cites->item});
    }
    // A citation outside the table names nothing.
    cell.evidence.push_back(500);
    data.cells.push_back({cell});
    return *this;
  }
};

ParsedLeadObject pick_object(std::optional<std::uint16_t> cites, std::vector<SourceRef> sources) {
  cw::WorkPickV1 pick;
  pick.name = "Casa Azul";
  pick.image_candidates = {"https://img.example/a.jpg"};
  // Whatever the model wrote is never kept.
  pick.record_media =
      media('f', ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(), ids::WorkArtifactId::generate());
  // This is a position in the object's own sources, not in a matrix's citation table. The two are
  // joined through the read id and item that both entries hold.
  pick.source = cites;
  cw::WorkPicksData picks;
  picks.items.push_back(pick);
  return ParsedLeadObject{"Stays", std::move(picks), std::move(sources), {}};
}

ParsedLeadObject list_object(std::optional<std::uint16_t> cites, std::vector<SourceRef> sources) {
  cw::WorkListItemV1 item;
  item.title = "Casa Azul";
  item.record_source = cites;
  // Set in advance so that a test can see whether attaching clears a flag the model wrote.
  item.media_attempted = true;
  cw::WorkListData list;
  list.items.push_back(item);
  return ParsedLeadObject{"Stays", std::move(list), std::move(sources), {}};
}

// Three outcomes are told apart. Agreeing candidates give their media and keep the image
// candidates; candidates that differ, or agree on a failed attempt, give no media, set the flag
// and empty the image candidates; with no candidate the pick keeps its image candidates and gets
// neither media nor flag.
TEST(RecordMedia, APickTakesTheMediaAllItsCandidatesAgreeOn) {
  const SourceRef read{ids::WorkArtifactId::generate(), 2};
  // Each of these two differs from the cited source in one half only, the read or the item, so
  // matching on just one half would let a wrong candidate in.
  const SourceRef other_read{ids::WorkArtifactId::generate(), 2};
  const SourceRef other_item{read.read_id, 3};
  MatrixRequest first;
  MatrixRequest second;
  // Both references carry the ids of this request, while the loop stores them in newly made ones.
  // The rows still expect the media, so a pick does not need the execution and attempt to fit the
  // matrix, unlike a list item.
  const auto ref_a = media('1', first.request.id, first.attempt(), read.read_id);
  const auto ref_b = media('2', first.request.id, first.attempt(), read.read_id);
  struct Row {
    const char* what;
    std::vector<MatrixSubject> in_first;
    std::vector<MatrixSubject> in_second;
    std::optional<std::uint16_t> cites;
    std::optional<cw::WorkRecordMediaRefV1> media;
    bool attempted;
    bool keeps_candidates;
  } rows[] = {
      {"no record cited", {{ref_a, false, read}}, {}, std::nullopt, std::nullopt, false, true},
      {"two matrices agree", {{ref_a, false, read}}, {{ref_a, false, read}}, 0, ref_a, false, true},
      {"two matrices differ", {{ref_a, false, read}}, {{ref_b, false, read}}, 0, std::nullopt, true, false},
      {"flags differ", {{ref_a, false, read}}, {{ref_a, true, read}}, 0, std::nullopt, true, false},
      {"agreeing on attempted without media", {{std::nullopt, true, read}}, {}, 0, std::nullopt, true, false},
      {"other reads and items are not candidates",
       {{ref_a, false, read}, {ref_b, false, other_read}},
       {{ref_b, false, other_item}, {ref_b, false, std::nullopt}},
       0,
       ref_a,
       false,
       true},
      {"no candidate", {{ref_a, false, other_read}}, {}, 0, std::nullopt, false, true},
      {"a position past the sources", {{ref_a, false, read}}, {}, 1, std::nullopt, false, true},
  };
  for (const Row& row : rows) {
    MatrixRequest one;
    MatrixRequest two;
    for (const MatrixSubject& subject : row.in_first) one.subject(subject);
    for (const MatrixSubject& subject : row.in_second) two.subject(subject);
    // The facts are copied here, so subjects have to be added before this line to be seen.
    const std::vector<rt::WorkExecutionFact> requests = {one.request, two.request};
    // The only source is at position 0. A row citing 1 therefore points past the end and must act
    // as if nothing were cited.
    ParsedLeadObject object = pick_object(row.cites, {read});
    attach_record_media(object, requests, kProfile, kWork);
    const cw::WorkPickV1& pick = std::get<cw::WorkPicksData>(object.data).items.front();
    EXPECT_EQ(pick.record_media, row.media) << row.what;
    EXPECT_EQ(pick.media_attempted, row.attempted) << row.what;
    EXPECT_EQ(pick.image_candidates.size(), row.keeps_candidates ? 1u : 0u) << row.what;
  }
}

// Starts from a reference that fits in all respects and spoils one field per row, so a failing row
// names the check that is missing.
TEST(RecordMedia, AListItemTakesOnlyMediaMadeForThisWorkMatrixAndRead) {
  const SourceRef read{ids::WorkArtifactId::generate(), 1};
  struct Row {
    const char* what;
    // Changes one field of a reference made for the matrix and the read.
    void (*change)(cw::WorkRecordMediaRefV1&);
    bool usable;
  } rows[] = {
      {"made for it", [](cw::WorkRecordMediaRefV1&) {}, true},
      {"another Work", [](cw::WorkRecordMediaRefV1& ref) { ref.work = ids::WorkId::generate(); }, false},
      {"another profile", [](cw::WorkRecordMediaRefV1& ref) { ref.profile = nomvel::core::ids::ProfileId::generate(); },
       false},
      {"another read", [](cw::WorkRecordMediaRefV1& ref) { ref.extraction = ids::WorkArtifactId::generate(); }, false},
      {"another request", [](cw::WorkRecordMediaRefV1& ref) { ref.execution = ids::WorkExecutionId::generate(); },
       false},
      {"another attempt", [](cw::WorkRecordMediaRefV1& ref) { ref.attempt = ids::WorkAttemptId::generate(); }, false},
      {"invalid", [](cw::WorkRecordMediaRefV1& ref) { ref.width = 0; }, false},
  };
  for (const Row& row : rows) {
    MatrixRequest stored;
    // Made from the ids of the very request that stores it, so the unchanged row is usable and any
    // refusal comes from the change alone.
    auto ref = media('1', stored.request.id, stored.attempt(), read.read_id);
    row.change(ref);
    stored.subject({ref, false, read});
    const std::vector<rt::WorkExecutionFact> requests = {stored.request};
    ParsedLeadObject object = list_object(0, {read});
    attach_record_media(object, requests, kProfile, kWork);
    const cw::WorkListItemV1& item = std::get<cw::WorkListData>(object.data).items.front();
    EXPECT_EQ(item.record_media.has_value(), row.usable) << row.what;
    // A candidate was found in each row, so when its media is unusable the item still counts as
    // attempted. The flag is therefore the exact opposite of having media.
    EXPECT_EQ(item.media_attempted, !row.usable) << row.what;
  }
}

TEST(RecordMedia, AListItemWithDifferingOrNoCandidates) {
  const SourceRef read{ids::WorkArtifactId::generate(), 1};
  MatrixRequest stored;
  // Two subjects of one matrix cite the same read and item but hold different digests.
  // Disagreement inside a single matrix must count just like disagreement between two.
  stored.subject({media('1', stored.request.id, stored.attempt(), read.read_id), false, read})
      .subject({media('2', stored.request.id, stored.attempt(), read.read_id), false, read});
  const std::vector<rt::WorkExecutionFact> requests = {stored.request};

  ParsedLeadObject differing = list_object(0, {read});
  attach_record_media(differing, requests, kProfile, kWork);
  const auto& item = std::get<cw::WorkListData>(differing.data).items.front();
  EXPECT_FALSE(item.record_media);
  EXPECT_TRUE(item.media_attempted);

  // The model's flag goes with its media: an item citing nothing ends neither with media nor attempted.
  ParsedLeadObject uncited = list_object(std::nullopt, {read});
  attach_record_media(uncited, requests, kProfile, kWork);
  EXPECT_FALSE(std::get<cw::WorkListData>(uncited.data).items.front().media_attempted);
}

}  // namespace lead_object_media_test
