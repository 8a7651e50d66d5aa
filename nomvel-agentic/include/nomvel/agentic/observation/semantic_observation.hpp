#pragma once
// What an agent acts on: an observation, the header of the read it asked for together with the snapshot that
// answered it, possibly joined from several documents of the page under one ref numbering. Beside it: how a read
// is derived from an observation, how an observation is cut to what a model may be shown, and the acknowledgement
// that records exactly which observation a model saw, so that every later step can prove it still stands on it.
//
// Everything here is a pure function over records the caller owns. Refusals are one-byte codes returned as
// values; a refused partial observation or request is dropped whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

// A child document that was read, named by its place among the partial observation's frames.
struct ObservedChildFrame {
  std::uint16_t frame_position = 0;
  friend bool operator==(const ObservedChildFrame&, const ObservedChildFrame&) = default;
};
using PendingLinkOutcome = std::variant<ObservedChildFrame, FrameDeferred, FrameUnsupported>;

// The recorded fate of one "frame_boundary" node before assembly: host and child by position.
struct PendingFrameLink {
  PendingLinkOutcome outcome{};
  std::uint16_t host_frame_position = 0;
  std::uint16_t host_node_position = 0;
  friend bool operator==(const PendingFrameLink&, const PendingFrameLink&) = default;
};

// An observation whose frame replies are still arriving. Refs are those of each frame read alone.
struct PartialObservation {
  SemanticReadRequest header{};
  std::uint64_t node_count = 0;
  std::uint32_t text_bytes = 0;
  std::vector<SemanticFrame> frames{};  // in arrival order, the top frame first
  std::vector<PendingFrameLink> pending_links{};
  std::vector<std::uint64_t> invocations{};  // of the commands whose replies are the frames, in arrival order
};

struct SemanticObservation {
  SemanticReadRequest header{};
  SemanticSnapshot snapshot{};  // frames in tree order, one ref numbering
  std::uint32_t text_bytes = 0;
  std::uint16_t node_count = 0;
  friend bool operator==(const SemanticObservation&, const SemanticObservation&) = default;
};

// A refusal with its detail: the sub-code of an assembly refusal, the target check's code of a follow-up refusal.
struct ObservationRefusal {
  std::uint8_t code = 0;
  std::uint16_t detail = 0;
  friend bool operator==(const ObservationRefusal&, const ObservationRefusal&) = default;
};

// Frame-link steps answer this on success.
inline constexpr std::uint8_t kFrameLinkAccepted = 22;

// Starts an observation from the top frame of a read. 1 when the frame is not the top-level document with trust
// "same", 2 when it names another page context, 0 when it holds more nodes or text bytes than the header's caps.
std::expected<PartialObservation, std::uint8_t> bind_observation_to_context(SemanticReadRequest header,
                                                                          SemanticFrame frame);

// Adds the reply of a child document and answers its position among the frames: 2 when it names another page
// context, 1 when its frame number is the top document's or one already held, 0 past the caps or past the frames
// that the nodes of one observation can host.
std::expected<std::uint16_t, std::uint8_t> add_observed_frame(PartialObservation& partial, SemanticFrame frame);

// Records the fate of the child document of one "frame_boundary" node, named by its frame's number and its ref in
// that frame: 22, or 4 (no frame has that number), 5 (no "frame_boundary" node has that ref), 6 (already recorded).
std::uint8_t add_frame_link(PartialObservation& partial, std::uint64_t host_frame_number, std::uint16_t host_ref,
                            PendingLinkOutcome outcome);

// Walks the frames depth first from `frame_position` over the observed links, a frame's children in the order of
// their host nodes, appending each frame reached to `visited`: 22, or 10 when a frame is reached twice, a link
// names a frame that does not exist, or the walk leaves one of the `frame_count` frames unreached.
std::uint8_t check_frame_tree(std::uint16_t frame_position, std::span<const PendingFrameLink> links,
                              std::size_t frame_count, std::vector<std::uint16_t>& visited);

// Joins the frames into one snapshot in tree order, with one ref numbering and the links in their final form.
// Refusals (code, detail): 15 no frame carries the anchor's identity; 16 that frame is not the read right after the
// anchor's; 20 the anchor's generation has no successor; 7 a "frame_boundary" node without a link; 10 the frame
// tree is broken; 21 with 10 targets and nodes of a frame disagree, with 9 more than 512 refs; 11 the ref table
// disagrees with the nodes; 0 a node count of 65,536 or more.
std::expected<SemanticObservation, ObservationRefusal> assemble_observation(PartialObservation partial);

// The scope of a derived read: its kind, with the byte counts of surrounding_text or the query of text_search.
struct FollowUpScope {
  ScopeKind kind = ScopeKind::Region;
  std::uint16_t bytes_before = 0;
  std::uint16_t bytes_after = 0;
  std::string query{};
};

// The header of a read scoped to one node of `observation`, which `expected` names as the model's proposal saw it.
// Refusals: 19 the invocation is already in the chain; 18 the chain is full; 12 the ref does not lead to the
// expected target (detail: the target check's code); 13 the scope does not suit the node's role; 14 a subtree read
// of the node the observation itself read as a subtree; 5 a frame read without a link, 17 one whose frame is
// unsupported; 11 no target for the ref; 20 the generation has no successor.
std::expected<SemanticReadRequest, ObservationRefusal> derive_follow_up_read(const SemanticObservation& observation,
                                                                             std::uint64_t invocation,
                                                                             std::uint16_t anchor_ref,
                                                                             const NodeTarget& expected,
                                                                             FollowUpScope scope, ReadCaps caps);

// The node of `ref` when its frame carries `expected` and its target still matches it and offers `operation`: 0
// when the ref names no node or no target, 1 when the identity, target or node disagree, 2 when the operation is not
// offered.
std::expected<const SemanticNode*, std::uint8_t> resolve_ref_for_operation(const SemanticObservation& observation,
                                                                           std::uint16_t ref,
                                                                           const PageContextIdentity& expected,
                                                                           std::uint8_t operation);

// The target of `ref` as the snapshot's ref table leads to it: 0 when the table, the frame or its targets know no
// such ref; 1 when the target does not carry `expected` and the frame's generation, or its runtime key does not lead
// back to a node with the same ref and operations.
std::expected<NodeTarget, std::uint8_t> resolve_snapshot_ref(const SemanticObservation& observation,
                                                             std::uint16_t ref, const PageContextIdentity& expected);

// The bytes of text a node keeps: name, text, text value and kept addresses.
std::uint32_t semantic_node_text_bytes(const SemanticNode& node);

// What the renderer is given beside the observation: its budget, whose first field is the byte budget, and the
// option folding of each frame.
struct ObservationRenderSettings {
  agent_protocol::ObservationTextBudget budget{};
  std::vector<agent_protocol::FrameOptionFold> folds{};  // one per frame
};

struct ObservedSnapshot {
  SemanticObservation observation;
  agent_protocol::RenderedObservation rendered;
  std::uint8_t renders = 0;  // how many renderings the fit took, the one shown included
};

// The observation as a model may be shown it, with its text: unchanged when it renders; else the longest prefix of
// its top frame that renders, found by bisection and marked "truncated_model_projection". The renderer's failure
// code otherwise: 4 when even one node does not fit, any other failure as the renderer gave it.
std::expected<ObservedSnapshot, std::uint8_t> observe_snapshot(const SemanticObservation& observation,
                                                               const ObservationRenderSettings& settings);

// SHA-256 over the canonical text of everything the observation holds that a model is shown or an action depends
// on; approvals, fill support, form facts, editable structure, field completeness, samples, targets, the ref table
// and the earlier links of the follow-up chain take no part.
ObservationAck observation_ack_digest(const SemanticObservation& observation);
// None when there is no frame or the first frame does not open with a "document" node.
std::optional<TopFrameAck> top_frame_observation_ack(const SemanticObservation& observation);
bool observation_ack_matches(const ObservationAck& ack, const SemanticObservation& observation);
// False with nothing stored.
bool top_frame_ack_matches(const std::optional<TopFrameAck>& stored, const ObservationAck& ack,
                           std::uint16_t root_ref);
// Whether a read retained from an earlier look is of the observation `ack` names: the retained read keeps the
// acknowledgement of the observation it was read from (key, invocation, generation and digest), compared whole.
bool observation_identity_matches(const ObservationAck& retained, const ObservationAck& ack);
// The first acknowledgement of that key, invocation and generation, whatever its digest.
std::optional<ObservationAck> find_observation_ack(std::span<const ObservationAck> acks, const PageContextKey& key,
                                                   std::uint64_t invocation, std::uint64_t generation);

}  // namespace nomvel::agentic::observation
