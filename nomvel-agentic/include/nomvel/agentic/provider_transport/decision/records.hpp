#pragma once
// The records of a listing page: groups of sibling nodes that may each be one record (offered to the model as
// "group_" and "rows_" questions), the shape of one record (root, title, link, members), and the survey of a
// listing the controller uses to recognise records it has seen and to find the control that leads to more. Nothing
// here asks a model; everything is over one snapshot.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/decision/contract.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxOfferedRecordGroups = 8;
inline constexpr std::size_t kMaxSurveyNodes = 2048;
inline constexpr std::size_t kMaxSurveyDepth = 63;
inline constexpr std::size_t kMaxSurveyMembers = 64;
inline constexpr std::size_t kMaxMoreControlNameBytes = 80;

// The flags of a node and its group: what the node or some node below it is. Compared as one number.
inline constexpr std::uint8_t kRecordHasImage = 1;
inline constexpr std::uint8_t kRecordHasHeading = 2;
inline constexpr std::uint8_t kRecordHasLink = 4;

struct OfferedRecordGroup {
  std::uint16_t frame = 0;
  std::uint16_t parent = 0;
  std::uint8_t flags = 0;
  std::vector<std::uint16_t> members;  // node indexes within the frame, in document order
  friend bool operator==(const OfferedRecordGroup&, const OfferedRecordGroup&) = default;
};

struct RecordShape {
  std::vector<std::uint16_t> members;  // refs of the root and the nodes below it, in document order
  std::uint16_t root = 0;
  std::uint16_t title = 0;
  std::uint16_t link = 0;
  friend bool operator==(const RecordShape&, const RecordShape&) = default;
};

struct ListingSurvey {
  std::vector<core::work::Sha256Digest> link_digests;  // distinct record destinations, in discovery order
  bool more_is_button = false;
  std::uint16_t more_control = 0;
  std::uint16_t document = 0;  // the document node when it is last and carries state bit 4
  bool incomplete = false;
  friend bool operator==(const ListingSurvey&, const ListingSurvey&) = default;
};

// The groups of offered nodes (refs ascending) that may be records, best first, at most 8.
std::vector<OfferedRecordGroup> offered_record_groups(const observation::SemanticSnapshot& snapshot,
                                                      std::span<const std::uint16_t> offered);

// The record rooted at a group member: none without a titled heading or link at or below it.
std::optional<RecordShape> record_shape(std::span<const observation::SemanticNode> nodes, std::size_t root);

ListingSurvey listing_survey(const observation::SemanticSnapshot& snapshot);
bool record_link_seen(const ListingSurvey& survey, std::string_view destination);

// The probability a choice gave the node's ref ("@a" and the ref), 0 when it gave none.
double record_choice_probability(const decision::Probabilities& probabilities,
                                 std::span<const observation::SemanticNode> nodes, std::size_t index);

// The URL's path without trailing "/" characters, ASCII lower-cased; none for a text that is no URL or an empty path.
std::optional<std::string> record_link_path_key(std::string_view url_text);

std::optional<std::string> node_text_by_ref(const observation::SemanticSnapshot& snapshot, std::uint16_t ref);
std::optional<std::string> node_destination_by_ref(const observation::SemanticSnapshot& snapshot, std::uint16_t ref);

struct NodePathStep {
  observation::SemanticRole role = observation::SemanticRole::Group;
  std::uint16_t position = 0;  // among the siblings of the same role under the same parent
  friend bool operator==(const NodePathStep&, const NodePathStep&) = default;
};
// The steps from below the ancestor down to the node; none unless the ancestor is above the node in its frame.
std::optional<std::vector<NodePathStep>> node_path_to_ancestor(const observation::SemanticSnapshot& snapshot,
                                                               std::uint16_t node_ref, std::uint16_t ancestor_ref);

}  // namespace nomvel::agentic::provider_transport
