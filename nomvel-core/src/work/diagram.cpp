/*
 * Checks the field contents of diagram and code objects, and converts diagram node kinds to and
 * from their texts. Both check_object_fields overloads return kAccepted or a refusal with a code.
 * In a diagram the layers are read before the nodes and the nodes before the edges, because each
 * step looks up ids gathered by an earlier one.
 */
#include "nomvel/core/work/diagram.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "nomvel/core/work/links.hpp"
#include "work/object_kinds.hpp"

namespace nomvel::core::work {

std::string_view to_string(WorkDiagramNodeKind kind) {
  // The enumerator's number is the index, so the text table must stay in enumerator order; the
  // parser below relies on the same order.
  return kWorkDiagramNodeKindTexts[static_cast<std::size_t>(kind)];
}

std::optional<WorkDiagramNodeKind> parse_work_diagram_node_kind(std::string_view text) {
  const auto it = std::find(kWorkDiagramNodeKindTexts.begin(), kWorkDiagramNodeKindTexts.end(), text);
  if (it == kWorkDiagramNodeKindTexts.end()) return std::nullopt;
  return static_cast<WorkDiagramNodeKind>(it - kWorkDiagramNodeKindTexts.begin());
}

bool is_code_language(std::string_view name) {
  return std::find(CODE_LANGUAGES.begin(), CODE_LANGUAGES.end(), name) != CODE_LANGUAGES.end();
}

std::size_t count_text_lines(std::string_view text) {
  if (text.empty()) return 0;
  // A last line without a line feed counts too: "a\nb" has one feed and gives 2, and "a\nb\n" also
  // gives 2.
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

namespace {
constexpr std::uint8_t kDiagramCounts = 30;
constexpr std::uint8_t kDiagramLayer = 31;
constexpr std::uint8_t kDiagramNode = 32;
constexpr std::uint8_t kDiagramNodeLayer = 33;
constexpr std::uint8_t kDiagramEdgeLabel = 34;
constexpr std::uint8_t kDiagramEdgeEnds = 35;
constexpr std::uint8_t kDiagramEdgeOnce = 36;
constexpr std::uint8_t kCodeLanguage = 37;
constexpr std::uint8_t kCodeText = 38;
constexpr std::uint8_t kCodeNoteCount = 39;
constexpr std::uint8_t kCodeNoteLines = 40;
constexpr std::uint8_t kCodeNoteText = 41;

constexpr std::size_t kMaxNodes = 40;
constexpr std::size_t kMaxEdges = 80;
constexpr std::size_t kMaxLayers = 8;
constexpr std::size_t kLayerNameChars = 40;
constexpr std::size_t kNodeNameChars = 64;
constexpr std::size_t kNodeNoteChars = 120;
constexpr std::size_t kEdgeLabelChars = 40;

constexpr std::size_t kCodeTextBytes = 16384;
constexpr std::size_t kCodeLines = 400;
constexpr std::size_t kMaxCodeNotes = 24;
constexpr std::size_t kCodeNoteChars = 160;
}  // namespace

WorkCheck check_object_fields(const WorkDiagramData& data, WorkObjectValidation& v) {
  if (data.nodes.empty() || data.nodes.size() > kMaxNodes || data.edges.size() > kMaxEdges ||
      data.layers.size() > kMaxLayers) {
    return v.refuse(kDiagramCounts);
  }

  std::set<std::string_view> layer_ids;
  for (const auto& layer : data.layers) {
    NOMVEL_WORK_CHECK(v.check_artifact_line(layer.name, kLayerNameChars, kDiagramLayer));
    if (!is_plain_identifier(layer.id) || !layer_ids.insert(layer.id).second) return v.refuse(kDiagramLayer);
  }

  // Node ids and layer ids are separate name spaces.
  std::set<std::string_view> node_ids;
  for (const auto& node : data.nodes) {
    NOMVEL_WORK_CHECK(v.check_artifact_line(node.name, kNodeNameChars, kDiagramNode));
    if (!is_plain_identifier(node.id) || !node_ids.insert(node.id).second) return v.refuse(kDiagramNode);
    if (node.note) NOMVEL_WORK_CHECK(v.check_artifact_line(*node.note, kNodeNoteChars, kDiagramNode));
    if (node.vendor && !is_valid_host_name(*node.vendor)) return v.refuse(kDiagramNode);
    // A node may name no layer at all, but a named one must be declared in data.layers.
    if (node.layer && !layer_ids.contains(*node.layer)) return v.refuse(kDiagramNodeLayer);
  }

  // An absent label equals only an absent label; direction matters.
  std::set<std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>> edges;
  for (const auto& edge : data.edges) {
    if (edge.label) NOMVEL_WORK_CHECK(v.check_artifact_line(*edge.label, kEdgeLabelChars, kDiagramEdgeLabel));
    if (!node_ids.contains(edge.from) || !node_ids.contains(edge.to)) return v.refuse(kDiagramEdgeEnds);
    // The optional type is spelled out so both branches agree, and it holds a view into the edge's
    // own string, which outlives the set.
    const std::optional<std::string_view> label =
        edge.label ? std::optional<std::string_view>(*edge.label) : std::nullopt;
    // A self-edge is refused before it reaches the set. Two edges from a to b pass with the labels
    // "reads" and "writes"; a second unlabelled one does not.
    if (edge.from == edge.to || !edges.emplace(edge.from, edge.to, label).second) return v.refuse(kDiagramEdgeOnce);
  }
  return kAccepted;
}

WorkCheck check_object_fields(const WorkCodeData& data, WorkObjectValidation& v) {
  if (!is_code_language(data.language)) return v.refuse(kCodeLanguage);

  // The size bound comes first, so the line count and the text check below do not run on oversized
  // text.
  if (!check_text_limit(data.text, kCodeTextBytes)) return v.refuse(kCodeText);
  const std::size_t lines = count_text_lines(data.text);
  if (lines > kCodeLines) return v.refuse(kCodeText);
  NOMVEL_WORK_CHECK(v.check_artifact_text(data.text, kCodeText));

  if (data.notes.size() > kMaxCodeNotes) return v.refuse(kCodeNoteCount);
  for (const auto& note : data.notes) {
    // Note ranges are 1-based and include both ends. With 2 lines, 2 to 2 passes and 2 to 3 is
    // refused; empty text has 0 lines, so no note fits it.
    if (note.from < 1 || note.to < note.from || note.to > lines) return v.refuse(kCodeNoteLines);
    NOMVEL_WORK_CHECK(v.check_artifact_line(note.text, kCodeNoteChars, kCodeNoteText));
  }
  return kAccepted;
}

}  // namespace nomvel::core::work
