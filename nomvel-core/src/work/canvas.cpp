/*
 * Checks the limits and cited sources of canvas objects and guards the remembered record pictures
 * inside them. validate_work_canvas_object tests the outer object and its source links, then hands
 * the data to the shared field checks; validate_work_diagram applies the drawing limits before
 * those checks. Work on record pictures goes through for_each_media_holder, which gives each
 * holder a position, and edit_keeps_record_media compares an edit with earlier data by that
 * position. No state is kept between calls.
 */
#include "nomvel/core/work/canvas.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::core::work {

namespace {
constexpr std::uint8_t kDiagramSize = 98;
constexpr std::uint8_t kDiagramNodeTexts = 99;
constexpr std::uint8_t kCanvasEdgeLabel = 100;

// These two limits count bytes, while the Chars limits below count code points: 28 two-byte
// letters take 56 bytes and still fit a node name.
constexpr std::size_t kOutputBytes = 128;
constexpr std::size_t kTitleBytes = 512;

// What the canvas can draw legibly; tighter than what a stored diagram may hold.
constexpr std::size_t kCanvasNodes = 24;
constexpr std::size_t kCanvasEdges = 80;
constexpr std::size_t kCanvasLayers = 6;
constexpr std::uint32_t kCanvasNodeNameChars = 28;
constexpr std::uint32_t kCanvasNodeNoteChars = 60;
constexpr std::uint32_t kCanvasEdgeLabelChars = 24;

// Code points counted as the bytes that do not continue a UTF-8 sequence, so that any byte string has a count.
std::uint32_t count_characters(std::string_view text) {
  // The two bytes C3 A9 of one accented letter mask to C0 and 80, so the first is counted and the
  // second is not.
  const auto n = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  // Clamping before the cast keeps a huge count huge; plain narrowing would wrap it to a small
  // number that could pass a limit.
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::expected<void, WorkFieldFault> check_canvas_text(std::string_view text, std::uint32_t limit,
                                                      std::string_view path, std::uint8_t rule, std::size_t index) {
  const std::uint32_t chars = count_characters(text);
  if (chars <= limit) return {};
  return std::unexpected(
      make_work_field_fault(WorkFieldFaultKind::Length, rule, path, limit, chars, FieldIndexes::of(index)));
}

// Stops at the first fault, in the order sizes, nodes, edges. Testing the sizes first also bounds
// both loops, to 24 nodes and 80 edges.
std::expected<void, WorkFieldFault> check_canvas_diagram(const WorkDiagramData& diagram) {
  if (diagram.nodes.empty() || diagram.nodes.size() > kCanvasNodes || diagram.edges.size() > kCanvasEdges ||
      diagram.layers.size() > kCanvasLayers) {
    return std::unexpected(make_work_field_fault(WorkFieldFaultKind::Rule, kDiagramSize));
  }
  for (std::size_t i = 0; i < diagram.nodes.size(); ++i) {
    const auto& node = diagram.nodes[i];
    if (auto r = check_canvas_text(node.name, kCanvasNodeNameChars, "nodes[].name", kDiagramNodeTexts, i); !r) {
      return r;
    }
    if (node.note) {
      if (auto r = check_canvas_text(*node.note, kCanvasNodeNoteChars, "nodes[].note", kDiagramNodeTexts, i); !r) {
        return r;
      }
    }
  }
  for (std::size_t i = 0; i < diagram.edges.size(); ++i) {
    const auto& label = diagram.edges[i].label;
    if (!label) continue;
    if (auto r = check_canvas_text(*label, kCanvasEdgeLabelChars, "edges[].label", kCanvasEdgeLabel, i); !r) {
      return r;
    }
  }
  return {};
}

bool shows_subject_media(const std::vector<WorkSubject>& subjects) {
  return std::any_of(subjects.begin(), subjects.end(),
                     [](const WorkSubject& s) { return s.homepage || !s.image_candidates.empty(); });
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Every holder of a remembered picture in the data, in order, with its index in the one list of its kind that holds
// them (a sheet row without an entity holds none and keeps its index).
template <class Data, class F>
void for_each_media_holder(Data& data, F&& f) {
  // Constness follows Data, so one walk serves the callers that read and the one that clears. For
  // any other kind the callback is not called.
  std::visit(
      [&](auto& d) {
        using D = std::remove_cvref_t<decltype(d)>;
        if constexpr (std::is_same_v<D, WorkEvidenceCollectionData> || std::is_same_v<D, WorkComparisonMatrixData> ||
                      std::is_same_v<D, WorkFindingsData>) {
          for (std::size_t i = 0; i < d.subjects.size(); ++i) f(i, d.subjects[i]);
        } else if constexpr (std::is_same_v<D, WorkPicksData> || std::is_same_v<D, WorkListData>) {
          for (std::size_t i = 0; i < d.items.size(); ++i) f(i, d.items[i]);
        } else if constexpr (std::is_same_v<D, WorkSheetData>) {
          for (std::size_t i = 0; i < d.rows.size(); ++i) {
            if (d.rows[i].entity) f(i, *d.rows[i].entity);
          }
        }
      },
      data);
}

// A view into the data it was taken from: the pointer dangles once that data is gone or its list
// is reallocated.
struct HeldMedia {
  const std::optional<WorkRecordMediaRefV1>* record_media;
  bool media_attempted;
};

// Slot i belongs to the holder at index i. With entities in sheet rows 0 and 2 only, the result
// has three slots and slot 1 is empty; rows after the last entity get no slot.
std::vector<std::optional<HeldMedia>> held_media(const WorkArtifactDataV1& data) {
  std::vector<std::optional<HeldMedia>> held;
  for_each_media_holder(data, [&](std::size_t at, const auto& holder) {
    if (held.size() <= at) held.resize(at + 1);
    held[at] = HeldMedia{&holder.record_media, holder.media_attempted};
  });
  return held;
}
}  // namespace

WorkCheck validate_work_canvas_object(const artifact::WorkArtifactV1& object) {
  if (object.version != 1 || object.evidence.size() > kMaxEvidenceLinks) return kInvalid;
  NOMVEL_WORK_CHECK(check_text_limit(object.output, kOutputBytes));
  NOMVEL_WORK_CHECK(check_text_limit(object.title, kTitleBytes));

  std::set<std::pair<ids::WorkArtifactId, std::uint16_t>> links;
  for (const auto& link : object.evidence) {
    // Source 0 is refused, and so is a repeated pair. The same source number under two extractions
    // makes two different links.
    if (link.source_id == 0 || !links.emplace(link.extraction_id, link.source_id).second) return kInvalid;
  }

  if (object.evidence.empty()) {
    // Without a cited source, pictures and links would be the model's own inventions.
    if (object.general_knowledge && artifact_shows_pictures_or_links(object.data)) return kInvalid;
    if (!object.general_knowledge && object.review == WorkOutputReview::SourceMappedNeedsReview) return kInvalid;
  }
  return validate_work_object_fields(object.data, object.evidence.size(), false).check;
}

// Takes data of any current kind; anything but a diagram goes straight to the shared field checks.
// A diagram that breaks both sets of rules gets the canvas fault.
std::expected<void, WorkFieldFault> validate_work_diagram(const WorkArtifactDataV1& data, std::size_t source_count) {
  if (is_legacy_work_artifact_kind(kind_of(data))) {
    return std::unexpected(make_work_field_fault(WorkFieldFaultKind::Rule, work_object_rule::kLegacyKind));
  }
  if (const auto* diagram = std::get_if<WorkDiagramData>(&data)) {
    if (auto r = check_canvas_diagram(*diagram); !r) return r;
  }
  return validate_object_fields_with_fault(data, source_count);
}

// Three kinds count whatever they hold. A kind without its own lambda lands in the last one and
// counts as showing nothing, so a new kind that can hold links or pictures needs a case here.
bool artifact_shows_pictures_or_links(const WorkArtifactDataV1& data) {
  return std::visit(
      Overloaded{
          [](const WorkBrowserResourcePreviewData&) { return true; },
          [](const WorkMediaData&) { return true; },
          [](const WorkSubjectData&) { return true; },
          [](const WorkDocumentData& d) { return d.formatted && !formatted_document_links(*d.formatted).empty(); },
          [](const WorkEvidenceCollectionData& d) { return shows_subject_media(d.subjects); },
          [](const WorkComparisonMatrixData& d) { return shows_subject_media(d.subjects); },
          [](const WorkFindingsData& d) { return shows_subject_media(d.subjects); },
          [](const WorkAnswerData& d) {
            const auto faults = answer_faults(d.markdown);
            return std::find(faults.begin(), faults.end(), work_object_rule::kMarkdownLinks) != faults.end();
          },
          [](const WorkPicksData& d) {
            return std::any_of(d.items.begin(), d.items.end(),
                               [](const WorkPickV1& p) { return p.url || !p.image_candidates.empty(); });
          },
          [](const WorkListData& d) {
            return std::any_of(d.items.begin(), d.items.end(),
                               [](const WorkListItemV1& i) { return i.from && i.from->url; });
          },
          [](const WorkSheetData& d) {
            for (const auto& row : d.rows) {
              if (row.entity) return true;
              // Stops at the shorter of the two lists: a row with 2 cells under 4 columns has 2
              // cells examined.
              for (std::size_t c = 0; c < d.columns.size() && c < row.cells.size(); ++c) {
                if (d.columns[c].kind == WorkSheetColumnKindV1::Link && !row.cells[c].empty()) return true;
              }
            }
            return false;
          },
          [](const auto&) { return false; },
      },
      data);
}

void clear_record_media(WorkArtifactDataV1& data) {
  for_each_media_holder(data, [](std::size_t, auto& holder) {
    holder.record_media.reset();
    holder.media_attempted = false;
  });
}

bool holds_record_media(const WorkArtifactDataV1& data, const WorkRecordMediaRefV1& ref) {
  bool held = false;
  for_each_media_holder(data, [&](std::size_t, const auto& holder) {
    held = held || (holder.record_media && *holder.record_media == ref);
  });
  return held;
}

// The arguments may name a picture or an attempt, but neither survives the read. A failed read is
// returned unchanged, hence the test before clearing.
std::expected<WorkArtifactDataV1, json::ReadError> read_lead_tool_artifact_data(std::string_view arguments) {
  auto data = read_artifact_data_tree(arguments);
  if (data) clear_record_media(*data);
  return data;
}

// An edit may drop a picture or an attempted mark, but may carry only what the same position
// already held in the stored data or the current edit. An item moved to another index with its
// picture fails unless that index held the same one.
bool edit_keeps_record_media(const WorkArtifactDataV1& edited, const WorkArtifactDataV1& stored,
                             const WorkArtifactDataV1* current_edit) {
  std::vector<std::optional<HeldMedia>> references[2];
  // Where the kinds differ the list stays empty and can back no claim, since positions in
  // different kinds are not comparable.
  if (kind_of(stored) == kind_of(edited)) references[0] = held_media(stored);
  if (current_edit != nullptr && kind_of(*current_edit) == kind_of(edited)) references[1] = held_media(*current_edit);
  bool kept = true;
  for_each_media_holder(edited, [&](std::size_t at, const auto& holder) {
    if (!holder.record_media && !holder.media_attempted) return;
    // One reference must back both claims. If the stored item has the picture without the mark and
    // the current edit has the mark without the picture, an edit carrying both is refused.
    const bool matched = std::ranges::any_of(references, [&](const auto& reference) {
      if (at >= reference.size() || !reference[at]) return false;
      const HeldMedia& there = *reference[at];
      return (!holder.record_media || *holder.record_media == *there.record_media) &&
             (!holder.media_attempted || there.media_attempted);
    });
    kept = kept && matched;
  });
  return kept;
}

}  // namespace nomvel::core::work
