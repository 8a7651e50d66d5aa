#pragma once
// What the controller's steps read off a page's semantic snapshot without asking a model: bot walls and loading
// pages, where the document, dialogs, headings, landmarks and frame boundaries are, which link carries an address,
// how large the snapshot's texts are and whether the main frame changed; and the address a link lets the controller
// navigate to on its own. Every predicate walks at most the one snapshot it is given and never fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agent_controller {

using OptionalText = std::optional<std::string_view>;

// A node's name and value, the two texts most predicates read.
std::array<OptionalText, 2> node_texts(const SnapshotNode& node);

// One of the texts, trimmed, at most 96 bytes long and beginning with a bot-wall phrase once ASCII-lower-cased.
bool is_bot_wall_text(std::span<const OptionalText> texts);
// One of the texts, trimmed, stripped of trailing "." and "…" and ASCII-lower-cased, is a workspace-loading text.
bool is_workspace_loading_text(std::span<const OptionalText> texts);
bool any_workspace_loading_node(const SemanticSnapshot& snapshot);
bool any_loading_indicator(const SemanticSnapshot& snapshot);

// The first document node of that reference that has no parent.
const SnapshotNode* find_document_node(const SemanticSnapshot& snapshot, std::uint16_t reference);
bool has_dialog_or_excluded_node(const SemanticSnapshot& snapshot);
const SnapshotNode* find_option_node(const SemanticSnapshot& snapshot, std::uint16_t reference);
// The first heading, or node permitting click or fill, that is neither the document nor a frame boundary.
const SnapshotNode* find_section_start(const SemanticSnapshot& snapshot);
std::vector<std::uint16_t> frame_boundary_references(std::span<const SnapshotNode> nodes);
std::vector<std::uint16_t> landmark_references(std::span<const SnapshotNode> nodes, std::size_t limit);
// The first link not excluded whose address equals `address` byte for byte.
const SnapshotNode* find_link_by_address(const SemanticSnapshot& snapshot, std::string_view address);
// Calls `visitor` on every node of that reference that has an address, in frame and node order; true as soon as
// the visitor answers true (stop).
bool visit_nodes_with_reference(const SemanticSnapshot& snapshot, std::uint16_t reference,
                                const std::function<bool(const SnapshotNode&)>& visitor);
// The codes of `operations`, in order, that both the node and `mask` permit; code 0 left out with `no_zero`.
std::vector<std::uint8_t> permitted_operations(const SnapshotNode& node, std::span<const std::uint8_t> operations,
                                               std::uint8_t mask, bool no_zero);
// A segment of the path (split at "/") is a sign-in word.
bool is_sign_in_path(std::string_view path);
std::size_t node_count(const SemanticSnapshot& snapshot);
std::size_t snapshot_text_bytes(const SemanticSnapshot& snapshot);
// A page barely drawn yet: at most three nodes, none a frame boundary, and under 64 bytes of text.
bool snapshot_looks_blank(const SemanticSnapshot& snapshot);

std::vector<PageFrameSummary> frame_summaries(const SemanticSnapshot& snapshot);

// Both records name the same page with the same non-zero number of frames, and their first frames differ.
bool main_frame_changed(const ObservedPageRecord& earlier, const ObservedPageRecord& later);

// A near-empty page holding a frame boundary, or a small page whose text opens with a bot-wall phrase.
bool page_shows_bot_wall(const SemanticSnapshot& snapshot);
// Indeterminate progress outnumbering what a person could act on, or a small page saying it is loading.
bool page_looks_loading(const SemanticSnapshot& snapshot);
// A hand-over asked for too early to be worth the person's time: a ShowForHuman of reason 2, asked fewer than 2
// times in the work, on a page of at most 23 nodes whose pause verdict leaves it to the controller (7).
inline constexpr std::uint8_t kStillDrawingReason = 2;
bool page_still_drawing(std::uint8_t reason, std::uint8_t asks, const SemanticSnapshot& snapshot,
                        std::uint8_t pause_verdict);
// The later look shows the same page as the earlier one, looked at again: Context otherwise.
ControllerResult<void> same_observed_page(const PageObservation& earlier, const PageObservation& later);

// The address the controller may navigate to for a link's (absolute) address: its fragment dropped unless it is a
// route inside the page ("#/…", "#!…"); none unless the page state is ready, the address is a web address other
// than the current one, inside the page state's scope and admitted by the navigation policy.
std::optional<url::Url> candidate_navigation_address(BrowserContextState& state, std::string_view link_address);
// The link address with a plain-anchor fragment removed, before the policy reads it.
std::string_view navigation_address_text(std::string_view link_address);

}  // namespace nomvel::agent_controller
