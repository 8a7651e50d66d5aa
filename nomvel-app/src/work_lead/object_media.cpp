// Two things the run does to an accepted picks or list object before it lands: find the canvas object it repeats,
// and give its items the recorded pictures of the records they cite.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_lead/canvas_views.hpp"
#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/evidence_objects.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace cw = ::nomvel::core::work;
namespace rt = cw::runtime;
namespace u8 = ::nomvel::core::utf8;

// Keeps one entry per name, blank ones included, because callers use the folded size as the number
// of names when they test for half.
std::vector<std::string> object_media_folded(std::span<const std::string> names) {
  std::vector<std::string> folded;
  folded.reserve(names.size());
  for (const std::string& name : names) folded.push_back(u8::to_lower_full(u8::trim_white_space(name)));
  return folded;
}

// The item names of a current picks object placed in this request, folded; none for anything else.
std::optional<std::vector<std::string>> object_media_pick_names(const CanvasEntry& entry) {
  const auto* picks = std::get_if<cw::WorkPicksData>(&entry.object.data);
  // No value means the entry does not qualify, which differs from an empty list for a qualifying
  // object without items.
  if (picks == nullptr || !entry.current || !entry.this_request) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(picks->items.size());
  for (const cw::WorkPickV1& item : picks->items) names.push_back(u8::to_lower_full(u8::trim_white_space(item.name)));
  return names;
}

// Expects both sides folded. Containment counts in either direction, but only if the contained
// text has at least four bytes: "lamp" matches "desk lamp", while "tv" does not match "tv stand".
// The length tests also stop an empty string from being found in everything.
bool object_media_name_counts(std::string_view name, std::string_view item) {
  if (item == name) return true;
  if (name.size() > 3 && item.find(name) != std::string_view::npos) return true;
  return item.size() >= 4 && name.find(item) != std::string_view::npos;
}

// Counts names, not items, so two names that match the same item count twice. Entries without a
// part give zero.
std::size_t object_media_count(std::span<const std::string> folded, const CanvasEntry& entry) {
  if (!entry.object.part) return 0;
  const auto items = object_media_pick_names(entry);
  if (!items) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(folded, [&](const std::string& name) {
    return std::ranges::any_of(*items, [&](const std::string& item) { return object_media_name_counts(name, item); });
  }));
}

// The entry must hold picks data, since the pointer is not checked. The caller meets this by
// testing for a count above zero first, which only a picks object can have.
std::size_t object_media_items(const CanvasEntry& entry) {
  return std::get_if<cw::WorkPicksData>(&entry.object.data)->items.size();
}

}  // namespace

std::size_t count_matching_pick_names(std::span<const std::string> names, const CanvasEntry& entry) {
  return object_media_count(object_media_folded(names), entry);
}

// Returns the first entry that matches at least half of the names and holds at least as many items
// as there are names. For five names, three matches pass (6 >= 5) and two fail (4 < 5). The result
// points into `canvas`.
const CanvasEntry* find_picks_object_from_one_part(std::span<const CanvasEntry> canvas,
                                                   std::span<const std::string> names) {
  if (names.empty() || canvas.empty()) return nullptr;
  const std::vector<std::string> folded = object_media_folded(names);
  std::vector<std::size_t> counts;
  std::vector<cw::ids::WorkPartId> parts;
  counts.reserve(canvas.size());
  for (const CanvasEntry& entry : canvas) {
    counts.push_back(object_media_count(folded, entry));
    // A count above zero implies that the part is set, so it can be dereferenced here.
    if (counts.back() > 0 && std::ranges::find(parts, *entry.object.part) == parts.end()) {
      parts.push_back(*entry.object.part);
    }
  }
  // Matches in two different parts make the choice ambiguous, so nothing is returned, even if one
  // of the parts matched just a single name.
  if (parts.size() >= 2) return nullptr;
  for (std::size_t i = 0; i < canvas.size(); ++i) {
    const std::size_t m = counts[i];
    // The count test must stay ahead of object_media_items, which relies on it.
    if (m > 0 && 2 * m >= folded.size() && object_media_items(canvas[i]) >= folded.size()) return &canvas[i];
  }
  return nullptr;
}

// Looks only at entries without a part and, unlike the search by part, needs equal folded names
// and sets no minimum number of items. Two of four names are enough (4 >= 4), and the first such
// entry wins.
const CanvasEntry* find_lead_picks_object_by_names(std::span<const CanvasEntry> canvas,
                                                   std::span<const std::string> names) {
  if (names.empty()) return nullptr;
  const std::vector<std::string> folded = object_media_folded(names);
  for (const CanvasEntry& entry : canvas) {
    if (entry.object.part) continue;
    const auto items = object_media_pick_names(entry);
    if (!items) continue;
    const auto exact = std::ranges::count_if(
        folded, [&](const std::string& name) { return std::ranges::find(*items, name) != items->end(); });
    if (2 * static_cast<std::size_t>(exact) >= folded.size()) return &entry;
  }
  return nullptr;
}

namespace {

// A subject of a stored comparison matrix whose row cites the record, with where it is kept.
struct ObjectMediaCandidate {
  // These pointers refer into the requests that were searched and own nothing, so a candidate must
  // not outlive them.
  const cw::WorkSubject* subject = nullptr;
  const rt::WorkExecutionFact* request = nullptr;
  const cw::artifact::WorkArtifactV1* matrix = nullptr;
};

bool object_media_row_cites(const std::vector<cw::WorkCell>& row, const cw::artifact::WorkArtifactV1& matrix,
                            const SourceRef& cited) {
  return std::ranges::any_of(row, [&](const cw::WorkCell& cell) {
    return std::ranges::any_of(cell.evidence, [&](std::uint16_t at) {
      // Cells cite evidence by its position in the matrix; a position past the end is treated as
      // no citation.
      if (at >= matrix.evidence.size()) return false;
      const cw::WorkEvidenceLink& link = matrix.evidence[at];
      // Both the read and the item within it must agree, as one read can yield several records.
      return link.extraction_id == cited.read_id && link.source_id == cited.item;
    });
  });
}

std::vector<ObjectMediaCandidate> object_media_candidates(std::span<const rt::WorkExecutionFact> requests,
                                                          const SourceRef& cited) {
  std::vector<ObjectMediaCandidate> found;
  for (const rt::WorkExecutionFact& request : requests) {
    for (const cw::artifact::WorkArtifactV1& artifact : request.artifacts) {
      const auto* matrix = std::get_if<cw::WorkComparisonMatrixData>(&artifact.data);
      if (matrix == nullptr) continue;
      // Subject i belongs to cell row i. If the lists differ in length, the surplus is ignored:
      // five subjects with four rows give four pairs.
      const std::size_t rows = std::min(matrix->subjects.size(), matrix->cells.size());
      for (std::size_t i = 0; i < rows; ++i) {
        if (object_media_row_cites(matrix->cells[i], artifact, cited)) {
          // Every citing row is kept, not just the first, so that the callers can notice when
          // stored matrices disagree about a record.
          found.push_back({&matrix->subjects[i], &request, &artifact});
        }
      }
    }
  }
  return found;
}

// Holds references to the arguments of attach_record_media, so it is meant to live no longer than
// that call.
struct ObjectMediaOwner {
  const core::ids::ProfileId& profile;
  const cw::ids::WorkId& work;
};

// The candidates' shared reference and flag; differing candidates give none, attempted.
void object_media_take_for_pick(cw::WorkPickV1& pick, std::span<const ObjectMediaCandidate> candidates) {
  if (candidates.empty()) return;
  const cw::WorkSubject& first = *candidates.front().subject;
  // Reference and flag must both agree. One candidate with a reference and another without count
  // as differing, so the pick gets no reference and is marked as attempted.
  const bool same = std::ranges::all_of(candidates, [&](const ObjectMediaCandidate& candidate) {
    return candidate.subject->record_media == first.record_media &&
           candidate.subject->media_attempted == first.media_attempted;
  });
  if (same) {
    pick.record_media = first.record_media;
    pick.media_attempted = first.media_attempted;
  } else {
    pick.media_attempted = true;
  }
}

// A reference is used only when it was made for this profile and Work, within the matrix's own request and attempt,
// from the very read the item cites: anything else could show a picture of another record.
bool object_media_usable(const cw::WorkRecordMediaRefV1& ref, const ObjectMediaCandidate& candidate,
                         const SourceRef& cited, const ObjectMediaOwner& owner) {
  return cw::record_media_ref_is_valid(ref).is_accepted() && ref.profile == owner.profile && ref.work == owner.work &&
         ref.execution == candidate.request->id && ref.attempt == candidate.matrix->attempt &&
         ref.extraction == cited.read_id;
}

// Unlike a pick, an item tolerates candidates without a reference and looks for one usable
// reference among the rest. References A and A give A; A and B give none and mark the item
// attempted; A beside an unusable one gives A, still marked attempted.
void object_media_take_for_list_item(cw::WorkListItemV1& item, std::span<const ObjectMediaCandidate> candidates,
                                     const SourceRef& cited, const ObjectMediaOwner& owner) {
  std::optional<cw::WorkRecordMediaRefV1> usable;
  bool differ = false;
  for (const ObjectMediaCandidate& candidate : candidates) {
    // The flag is only ever raised in this loop, so one attempted candidate is enough to set it.
    if (candidate.subject->media_attempted) item.media_attempted = true;
    const auto& ref = candidate.subject->record_media;
    if (!ref) continue;
    if (!object_media_usable(*ref, candidate, cited, owner)) {
      item.media_attempted = true;
      continue;
    }
    if (!usable) {
      usable = *ref;
    } else if (*usable != *ref) {
      differ = true;
    }
  }
  if (differ) {
    item.media_attempted = true;
  } else {
    // Without any usable reference this stores an empty value, and the flag keeps whatever the
    // loop gave it.
    item.record_media = std::move(usable);
  }
}

// The object's source the position names; none past its sources.
std::optional<SourceRef> object_media_cited(const ParsedLeadObject& object, const std::optional<std::uint16_t>& at) {
  if (!at || *at >= object.sources.size()) return std::nullopt;
  return object.sources[*at];
}

}  // namespace

// Changes picks and list objects in place and leaves other kinds as they are. Items whose position
// names no source end up without a reference and unflagged.
void attach_record_media(ParsedLeadObject& object, std::span<const rt::WorkExecutionFact> requests,
                         const core::ids::ProfileId& profile, const cw::ids::WorkId& work) {
  if (auto* picks = std::get_if<cw::WorkPicksData>(&object.data)) {
    for (cw::WorkPickV1& pick : picks->items) {
      // Clearing first means that what the object brought along never survives: both fields come
      // from the stored matrices alone, and running this again on the same requests gives the same
      // result.
      pick.record_media.reset();
      pick.media_attempted = false;
      if (const auto cited = object_media_cited(object, pick.source)) {
        object_media_take_for_pick(pick, object_media_candidates(requests, *cited));
      }
      // Has to follow the lookup, which sets the flag. An attempted pick loses its candidates even
      // if no reference was found.
      if (pick.media_attempted) pick.image_candidates.clear();
    }
  } else if (auto* list = std::get_if<cw::WorkListData>(&object.data)) {
    const ObjectMediaOwner owner{profile, work};
    for (cw::WorkListItemV1& item : list->items) {
      item.record_media.reset();
      item.media_attempted = false;
      if (const auto cited = object_media_cited(object, item.record_source)) {
        object_media_take_for_list_item(item, object_media_candidates(requests, *cited), *cited, owner);
      }
    }
  }
}

}  // namespace nomvel::app::work_lead
