/*
 * Finds repeated records, such as the entries of a listing, in a semantic page snapshot and reads
 * details from them. Nodes under one parent with the same heading, image and link flags form a
 * group, and record_shape turns a group member into refs for its root, title and link.
 * listing_survey runs both steps over a one-frame page, keeps digests of the record links and
 * looks for a next-page or load-more control outside the records. The walks rely on parents
 * standing before their children and on a subtree filling one unbroken run of nodes.
 */
#include "nomvel/agentic/provider_transport/decision/records.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>

#include "nomvel/agentic/observation/semantic_locate.hpp"
#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "nomvel/agentic/provider_transport/predicates.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

using observation::LandmarkKind;
using observation::SemanticFrame;
using observation::SemanticNode;
using observation::SemanticRole;
using observation::SemanticSnapshot;

namespace {

// Compared for equality with the normalized name, so an entry must be written the way
// normalize_match_text_into yields it.
constexpr std::array<std::string_view, 6> kRecordsNextPageNames{
    "next page", "next results", "page suivante", "n\u00e4chste seite", "volgende pagina", "nast\u0119pna strona",
};
constexpr std::array<std::string_view, 7> kRecordsLoadMoreNames{
    "load more",         "mehr laden",        "poka\u017c wi\u0119cej",
    "za\u0142aduj wi\u0119cej", "show more results", "load more results",
    "afficher plus de r\u00e9sultats",
};
// The document node's state bit the survey reports.
constexpr std::uint8_t kRecordsDocumentStateBit = 0x10;

// The parent a walk may follow: present, another node, inside the frame. The wire keeps parents before their
// children, so a walk over such links always ends.
std::optional<std::size_t> records_parent(std::span<const SemanticNode> nodes, std::size_t index) {
  const auto& parent = nodes[index].parent;
  if (!parent || *parent == index || *parent >= nodes.size() || *parent > index) return std::nullopt;
  return *parent;
}

// A node yields one flag at most; records_frame_groups joins the bits of several nodes in their
// ancestors. A link without a destination or a heading without text yields 0 and marks nothing.
std::uint8_t records_own_flags(const SemanticNode& node) {
  if (node.role == SemanticRole::Heading && node_primary_text(node)) return kRecordHasHeading;
  if (node.role == SemanticRole::Image && node.image_source) return kRecordHasImage;
  if (node.role == SemanticRole::Link && node.destination) return kRecordHasLink;
  return 0;
}

bool records_is_offered(std::span<const std::uint16_t> offered, std::uint16_t ref) {
  // The binary search needs the offered refs in ascending order. Ref 0 is refused even when the
  // list holds it.
  return ref != 0 && std::ranges::binary_search(offered, ref);
}

// Whether `index` is `root` or lies below it.
bool records_is_at_or_below(std::span<const SemanticNode> nodes, std::size_t index, std::size_t root) {
  for (std::optional<std::size_t> at = index; at; at = records_parent(nodes, *at)) {
    if (*at == root) return true;
  }
  return false;
}

// Works in two passes: the first carries each node's flag up to its ancestors, the second files
// nodes by parent and final flags. Three list items under one parent, two with heading and link
// and one with a link alone, thus fall into two groups, of two members and of one.
void records_frame_groups(const SemanticFrame& frame, std::uint16_t frame_index, std::span<const std::uint16_t> offered,
                          std::vector<OfferedRecordGroup>& groups) {
  const std::span<const SemanticNode> nodes = frame.nodes;
  std::vector<std::uint8_t> flags(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // A node that is not offered adds nothing to its ancestors, so a record gets no flag for a
    // link the caller held back.
    if (!records_is_offered(offered, nodes[i].ref) || is_synthetic_node(nodes[i])) continue;
    const std::uint8_t own = records_own_flags(nodes[i]);
    if (own == 0) continue;
    for (std::optional<std::size_t> at = i; at; at = records_parent(nodes, *at)) flags[*at] |= own;
  }
  // Each (parent, flags) key of this frame and the place of its group, so that a wide listing stays linear.
  std::map<std::pair<std::size_t, std::uint8_t>, std::size_t> group_of_key;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SemanticNode& node = nodes[i];
    const auto parent = records_parent(nodes, i);
    // An image alone does not make a record: a heading or link bit must be there too. A node
    // without a usable parent has no siblings to be grouped with and is left out.
    if (!parent || !records_is_offered(offered, node.ref) ||
        (flags[i] & (kRecordHasHeading | kRecordHasLink)) == 0 || node.role == SemanticRole::Landmark ||
        node.role == SemanticRole::Dialog || is_synthetic_node(node)) {
      continue;
    }
    // groups.size() is the place the new group takes, which holds only because the push_back below
    // follows at once. The vector spans all frames while the map belongs to this one.
    const auto [found, added] = group_of_key.try_emplace(std::pair{*parent, flags[i]}, groups.size());
    if (!added) {
      groups[found->second].members.push_back(static_cast<std::uint16_t>(i));
    } else {
      groups.push_back(OfferedRecordGroup{.frame = frame_index,
                                          .parent = static_cast<std::uint16_t>(*parent),
                                          .flags = flags[i],
                                          .members = {static_cast<std::uint16_t>(i)}});
    }
  }
}

bool records_in_pagination(std::span<const SemanticNode> nodes, std::size_t index) {
  for (auto at = records_parent(nodes, index); at; at = records_parent(nodes, *at)) {
    const SemanticNode& node = nodes[*at];
    if (node.role == SemanticRole::Landmark && node.landmark == LandmarkKind::Navigation) return true;
    if (node.name && observation::normalize_match_text(*node.name) == "pagination") return true;
  }
  return false;
}

// The more control among the nodes outside every record: its ref and whether it is a button.
std::optional<std::pair<std::uint16_t, bool>> records_more_control(std::span<const SemanticNode> nodes,
                                                                    const std::vector<bool>& in_record) {
  std::string name;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SemanticNode& node = nodes[i];
    const bool link = node.role == SemanticRole::Link;
    if ((!link && node.role != SemanticRole::Button) || in_record[i] || !node.name ||
        node.name->size() > kMaxMoreControlNameBytes) {
      continue;
    }
    // Offered to be clicked and not disabled.
    if ((node.operations & observation::kOpClick) == 0 || (node.states & observation::kStateDisabled) != 0) continue;
    observation::normalize_match_text_into(*node.name, name);
    // Links are matched by next-page names and buttons by load-more names, and the first match in
    // document order wins. A link reading just "next" needs a pagination ancestor, since the word
    // alone says too little.
    if (link && node.destination &&
        (std::ranges::find(kRecordsNextPageNames, name) != kRecordsNextPageNames.end() ||
         (name == "next" && records_in_pagination(nodes, i)))) {
      return std::pair{node.ref, false};
    }
    if (!link && std::ranges::find(kRecordsLoadMoreNames, name) != kRecordsLoadMoreNames.end()) {
      return std::pair{node.ref, true};
    }
  }
  return std::nullopt;
}

ListingSurvey records_incomplete_survey() {
  ListingSurvey survey;
  survey.incomplete = true;
  return survey;
}

}  // namespace

std::vector<OfferedRecordGroup> offered_record_groups(const SemanticSnapshot& snapshot,
                                                      std::span<const std::uint16_t> offered) {
  std::vector<OfferedRecordGroup> groups;
  for (std::size_t f = 0; f < snapshot.frames.size() && f <= 0xFFFF; ++f) {
    records_frame_groups(snapshot.frames[f], static_cast<std::uint16_t>(f), offered, groups);
  }
  // (frame, parent, flags) names one group, so the order is total.
  std::ranges::sort(groups, [](const OfferedRecordGroup& a, const OfferedRecordGroup& b) {
    // Numerically greater flags come first. The cut to kMaxOfferedRecordGroups takes groups from
    // the end, so it has to follow the sort or it would drop groups by frame order instead.
    if (a.flags != b.flags) return a.flags > b.flags;
    return std::tie(a.frame, a.parent, a.members.front()) < std::tie(b.frame, b.parent, b.members.front());
  });
  if (groups.size() > kMaxOfferedRecordGroups) groups.resize(kMaxOfferedRecordGroups);
  return groups;
}

std::optional<RecordShape> record_shape(std::span<const SemanticNode> nodes, std::size_t root) {
  if (root >= nodes.size()) return std::nullopt;
  std::vector<std::size_t> members;
  std::vector<std::size_t> title_candidates;
  std::uint16_t link = 0;
  // Document order keeps a subtree in one run from its root on.
  for (std::size_t i = root; i < nodes.size() && records_is_at_or_below(nodes, i, root); ++i) {
    members.push_back(i);
    const SemanticNode& node = nodes[i];
    // The first link with both a destination and a nonzero ref wins; link stays 0 when there is
    // none, which callers must test.
    if (node.role == SemanticRole::Link && node.destination && link == 0) link = node.ref;
    if (node.role == SemanticRole::Heading || node.role == SemanticRole::Link) title_candidates.push_back(i);
  }
  const auto title = pick_record_title_node(nodes, title_candidates);
  if (!title) return std::nullopt;
  return RecordShape{.members = collect_node_refs(nodes, members),
                     .root = nodes[root].ref,
                     .title = nodes[*title].ref,
                     .link = link};
}

// Gives up with only the incomplete mark set when it meets a dialog or too many or too deeply
// nested nodes. A page with no frame or with several gives an empty survey without that mark.
ListingSurvey listing_survey(const SemanticSnapshot& snapshot) {
  if (snapshot.frames.size() != 1) return {};
  const std::span<const SemanticNode> nodes = snapshot.frames.front().nodes;
  if (nodes.size() > kMaxSurveyNodes) return records_incomplete_survey();
  std::vector<std::uint8_t> depth(nodes.size(), 0);
  std::vector<bool> excluded(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SemanticNode& node = nodes[i];
    if (node.role == SemanticRole::Dialog) return records_incomplete_survey();
    if (const auto parent = records_parent(nodes, i)) {
      if (depth[*parent] >= kMaxSurveyDepth) return records_incomplete_survey();
      depth[i] = static_cast<std::uint8_t>(depth[*parent] + 1);
      // The parent is already settled here, so one excluded region excludes its whole subtree in a
      // single pass.
      excluded[i] = excluded[*parent];
    }
    // Navigation, banner and footer regions hold links that are no records.
    if (node.landmark == LandmarkKind::Navigation || node.landmark == LandmarkKind::Banner ||
        node.landmark == LandmarkKind::Contentinfo) {
      excluded[i] = true;
    }
  }
  ListingSurvey survey;
  if (!nodes.empty() && nodes.back().role == SemanticRole::Document &&
      (nodes.back().states & kRecordsDocumentStateBit) != 0) {
    survey.document = nodes.back().ref;
  }
  std::vector<std::uint16_t> offered;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!excluded[i] && nodes[i].ref != 0) offered.push_back(nodes[i].ref);
  }
  // offered_record_groups looks refs up by binary search, so an unsorted list would lose records.
  std::ranges::sort(offered);
  std::vector<bool> in_record(nodes.size(), false);
  std::size_t visited = 0;
  for (const OfferedRecordGroup& group : offered_record_groups(snapshot, offered)) {
    for (const std::uint16_t member : group.members) {
      // Exactly kMaxSurveyMembers members are tried; one more marks the survey incomplete. This
      // break leaves just the inner loop, and the test after it ends the outer one.
      if (visited == kMaxSurveyMembers) {
        survey.incomplete = true;
        break;
      }
      ++visited;
      const auto shape = record_shape(nodes, member);
      if (!shape) continue;
      // The whole subtree is marked, so a button inside a record is not taken for the page's more
      // control.
      for (std::size_t i = member; i < nodes.size() && records_is_at_or_below(nodes, i, member); ++i) {
        in_record[i] = true;
      }
      const auto link = observation::snapshot_node_by_ref(snapshot, shape->link);
      if (shape->link == 0 || !link || !link->node().destination) continue;
      const auto digest = core::work::sha256_digest(link->node().destination->href());
      if (std::ranges::find(survey.link_digests, digest) == survey.link_digests.end()) {
        survey.link_digests.push_back(digest);
      }
    }
    if (survey.incomplete) break;
  }
  if (const auto more = records_more_control(nodes, in_record)) {
    survey.more_control = more->first;
    survey.more_is_button = more->second;
  }
  return survey;
}

// The text must be spelled like the href that was hashed: a single extra slash gives another
// digest and so false.
bool record_link_seen(const ListingSurvey& survey, std::string_view destination) {
  return std::ranges::find(survey.link_digests, core::work::sha256_digest(destination)) != survey.link_digests.end();
}

double record_choice_probability(const decision::Probabilities& probabilities, std::span<const SemanticNode> nodes,
                                 std::size_t index) {
  if (index >= nodes.size()) return 0;
  // Choices are keyed by ref, so ref 12 is looked up as "@a12". A missing choice counts as 0.
  const auto found = probabilities.find("@a" + std::to_string(nodes[index].ref));
  return found == probabilities.end() ? 0 : found->second;
}

std::optional<std::string> record_link_path_key(std::string_view url_text) {
  const auto url = url::parse(url_text);
  if (!url) return std::nullopt;
  // Path "/Shop/Item/" gives "/shop/item". Host and query are ignored, so two sites with equal
  // paths share a key, and a root path trims to nothing and has no key.
  std::string_view path = url->path();
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  return core::utf8::ascii_lower(path);
}

std::optional<std::string> node_text_by_ref(const SemanticSnapshot& snapshot, std::uint16_t ref) {
  const auto found = observation::snapshot_node_by_ref(snapshot, ref);
  if (!found) return std::nullopt;
  const auto text = node_primary_text(found->node());
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> node_destination_by_ref(const SemanticSnapshot& snapshot, std::uint16_t ref) {
  const auto found = observation::snapshot_node_by_ref(snapshot, ref);
  if (!found || !found->node().destination) return std::nullopt;
  return std::string(found->node().destination->href());
}

std::optional<std::vector<NodePathStep>> node_path_to_ancestor(const SemanticSnapshot& snapshot,
                                                               std::uint16_t node_ref, std::uint16_t ancestor_ref) {
  const auto node = observation::snapshot_node_by_ref(snapshot, node_ref);
  const auto ancestor = observation::snapshot_node_by_ref(snapshot, ancestor_ref);
  if (!node || !ancestor || node->frame != ancestor->frame || node->node_position == ancestor->node_position) {
    return std::nullopt;
  }
  const std::span<const SemanticNode> nodes = node->frame->nodes;
  std::vector<NodePathStep> steps;
  std::optional<std::size_t> at = node->node_position;
  while (at && *at != ancestor->node_position) {
    const auto parent = records_parent(nodes, *at);
    std::uint16_t position = 0;
    // Counts earlier siblings of the same role, so the third link under a parent gets position 2
    // whatever other roles stand between.
    for (std::size_t i = 0; i < *at; ++i) {
      if (nodes[i].role == nodes[*at].role && records_parent(nodes, i) == parent) ++position;
    }
    steps.push_back(NodePathStep{.role = nodes[*at].role, .position = position});
    at = parent;
  }
  // The walk ran past a root without meeting the ancestor, so the nodes are not related that way.
  if (!at) return std::nullopt;
  std::ranges::reverse(steps);
  return steps;
}

}  // namespace nomvel::agentic::provider_transport
