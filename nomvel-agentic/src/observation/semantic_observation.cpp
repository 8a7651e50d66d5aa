/*
 * Builds one observation of a page out of frames read one by one, derives the next read from it,
 * resolves refs against it, and fits it into a render budget. bind_observation_to_context starts a
 * PartialObservation with the top frame, add_observed_frame and add_frame_link extend it, and
 * assemble_observation consumes it. Assembly puts the frames in tree order and numbers their nodes
 * from 1 through all frames, and later lookups and cuts rely on that numbering.
 * derive_follow_up_read and the resolve functions leave the observation unchanged.
 * observe_snapshot renders it whole or searches for the longest prefix of the top frame that fits.
 */
#include "nomvel/agentic/observation/semantic_observation.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace nomvel::agentic::observation {

namespace {

// Zero is a real refusal here. It travels on the error side of std::expected, so a caller must
// test the expected and not the number.
constexpr std::uint8_t kBindCapsExceeded = 0;
constexpr std::uint8_t kBindNotTopFrame = 1;
constexpr std::uint8_t kBindOtherContext = 2;

// These are returned as plain values beside kFrameLinkAccepted, so they have to stay different
// from it.
constexpr std::uint8_t kLinkNoSuchFrame = 4;
constexpr std::uint8_t kLinkNoFrameBoundary = 5;
constexpr std::uint8_t kLinkRepeated = 6;

constexpr std::uint8_t kTreeBroken = 10;

constexpr std::uint8_t kAssemblyCount = 0;
constexpr std::uint8_t kAssemblyUnlinkedBoundary = 7;
constexpr std::uint8_t kAssemblyRefTable = 11;
constexpr std::uint8_t kAssemblyNoAnchorFrame = 15;
constexpr std::uint8_t kAssemblyNotNextRead = 16;
constexpr std::uint8_t kAssemblyGenerationExhausted = 20;
constexpr std::uint8_t kAssemblyFrameRefs = 21;
constexpr std::uint16_t kFrameRefsDisagree = 10;
constexpr std::uint16_t kFrameRefsOverCap = 9;

constexpr std::uint8_t kFollowUpNoFrameLink = 5;
constexpr std::uint8_t kFollowUpNoTarget = 11;
constexpr std::uint8_t kFollowUpAnchorMismatch = 12;
constexpr std::uint8_t kFollowUpRoleUnsuited = 13;
constexpr std::uint8_t kFollowUpRepeatedSubtree = 14;
constexpr std::uint8_t kFollowUpFrameUnsupported = 17;
constexpr std::uint8_t kFollowUpChainFull = 18;
constexpr std::uint8_t kFollowUpInvocationUsed = 19;
constexpr std::uint8_t kFollowUpGenerationExhausted = 20;

// The target check's codes, carried as the detail of a follow-up refusal.
constexpr std::uint16_t kTargetCheckNoNode = 0;
constexpr std::uint16_t kTargetCheckElsewhere = 1;

constexpr std::uint8_t kResolveNoNode = 0;
constexpr std::uint8_t kResolveDisagrees = 1;

// Every frame but the top one hangs off a "frame_boundary" node, and one observation holds at most 512 nodes.
constexpr std::size_t kMaxObservationFrames = kMaxSnapshotNodes + 1;

std::unexpected<ObservationRefusal> refuse_observation(std::uint8_t code, std::uint16_t detail = 0) {
  return std::unexpected(ObservationRefusal{.code = code, .detail = detail});
}

// Returns the first hit, which is the sole one because add_observed_frame refuses a frame number
// that is already present.
std::optional<std::size_t> observation_frame_by_number(const std::vector<SemanticFrame>& frames,
                                                       std::uint64_t frame_number) {
  for (std::size_t f = 0; f < frames.size(); ++f) {
    if (frames[f].identity.frame_number == frame_number) return f;
  }
  return std::nullopt;
}

bool has_pending_link(const std::vector<PendingFrameLink>& links, std::size_t frame_position,
                      std::size_t node_position) {
  return std::ranges::any_of(links, [&](const PendingFrameLink& link) {
    return link.host_frame_position == frame_position && link.host_node_position == node_position;
  });
}

// The anchor of a scoped read must come from the read right before this one, in one of its documents.
std::optional<ObservationRefusal> check_assembly_anchor(const PartialObservation& partial) {
  if (partial.header.scope == ScopeKind::Initial) return std::nullopt;
  if (!partial.header.anchor) return ObservationRefusal{.code = kAssemblyNoAnchorFrame};
  const NodeTarget& anchor = partial.header.anchor->target;
  const auto frame = std::ranges::find_if(
      partial.frames, [&](const SemanticFrame& candidate) { return candidate.identity == anchor.identity; });
  if (frame == partial.frames.end()) return ObservationRefusal{.code = kAssemblyNoAnchorFrame};
  // The largest generation is refused before one is added, since the sum would wrap to 0. An
  // anchor of generation 4 then needs a frame of generation 5.
  if (anchor.generation == std::numeric_limits<std::uint64_t>::max()) {
    return ObservationRefusal{.code = kAssemblyGenerationExhausted};
  }
  if (frame->generation != anchor.generation + 1) return ObservationRefusal{.code = kAssemblyNotNextRead};
  return std::nullopt;
}

// Gives the frame the refs after `first_ref - 1`, in nodes, targets and media rows alike.
std::optional<ObservationRefusal> renumber_frame(SemanticFrame& frame, std::size_t refs_before) {
  // Nodes and targets are parallel lists: entry i of one describes entry i of the other, and the
  // loop below indexes both with the same i.
  if (frame.targets.size() != frame.nodes.size()) {
    return ObservationRefusal{.code = kAssemblyFrameRefs, .detail = kFrameRefsDisagree};
  }
  // Keeps the refs as they were read. The nodes are overwritten in the loop, but the media rows
  // still use the old refs and are translated through this list afterwards.
  std::vector<std::uint16_t> read_refs(frame.nodes.size());
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
    SemanticNode& node = frame.nodes[i];
    NodeTarget& target = frame.targets[i];
    if (target.runtime_key != node.runtime_key || target.ref != node.ref) {
      return ObservationRefusal{.code = kAssemblyFrameRefs, .detail = kFrameRefsDisagree};
    }
    // refs_before counts the nodes of the frames already numbered: after 40 nodes the first node
    // here becomes 41. A refusal partway leaves the frame half renumbered, which does no harm as
    // the caller then gives up the whole observation.
    const std::size_t ref = refs_before + i + 1;
    if (ref > kMaxSnapshotNodes) return ObservationRefusal{.code = kAssemblyFrameRefs, .detail = kFrameRefsOverCap};
    read_refs[i] = node.ref;
    node.ref = static_cast<std::uint16_t>(ref);
    target.ref = node.ref;
  }
  // Media rows name their nodes by ref too; a row that names no node of its frame would name another frame's node
  // once the refs are shared.
  const auto renumbered = [&](std::uint16_t& ref) {
    // The place of the old ref in read_refs is also the place of its node. With old refs 1, 2, 3
    // and 40 refs before, a row naming 2 is found at place 1 and becomes 42.
    const auto found = std::ranges::find(read_refs, ref);
    if (found == read_refs.end()) return false;
    ref = frame.nodes[static_cast<std::size_t>(found - read_refs.begin())].ref;
    return true;
  };
  for (MediaEvidence& row : frame.media) {
    if (!renumbered(row.image_ref)) return ObservationRefusal{.code = kAssemblyFrameRefs, .detail = kFrameRefsDisagree};
    for (std::uint16_t& related : row.related_refs) {
      if (!renumbered(related)) return ObservationRefusal{.code = kAssemblyFrameRefs, .detail = kFrameRefsDisagree};
    }
  }
  return std::nullopt;
}

// Says which anchor roles a follow-up scope accepts. Initial accepts none, because a first read
// has no anchor, so derive_follow_up_read can never produce one.
bool role_suits_scope(SemanticRole role, ScopeKind scope) {
  switch (scope) {
    case ScopeKind::Region:
    case ScopeKind::TextSearch:
      return role == SemanticRole::Group || role == SemanticRole::Document || role == SemanticRole::Landmark ||
             role == SemanticRole::Dialog;
    case ScopeKind::Table:
      return role == SemanticRole::Table;
    case ScopeKind::Frame:
      return role == SemanticRole::FrameBoundary;
    case ScopeKind::Subtree:
    case ScopeKind::SurroundingText:
      return role != SemanticRole::FrameBoundary;
    case ScopeKind::Initial:
      break;
  }
  return false;
}

// The returned pointer goes into the snapshot's own list, so it is valid only while that list
// lives and is not changed.
const FrameLink* find_host_link(const SemanticSnapshot& snapshot, std::uint64_t host_frame_number,
                                std::uint16_t host_ref) {
  const auto found = std::ranges::find_if(snapshot.frame_links, [&](const FrameLink& link) {
    return link.host_frame_number == host_frame_number && link.host_ref == host_ref;
  });
  return found == snapshot.frame_links.end() ? nullptr : &*found;
}

// Caps the value at the 32-bit maximum, as a plain cast would wrap and make a huge size look
// small.
std::uint32_t observation_saturated_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// The top frame's fold cut to its first `kept` nodes. An option is folded into its parent combobox, so the counts
// are those of the kept folded options, and a selected option beyond the cut is no longer shown as selected.
agent_protocol::FrameOptionFold cut_option_fold(const agent_protocol::FrameOptionFold& fold,
                                                const SemanticFrame& frame, std::size_t kept) {
  // The fold lists are indexed by node position, so `kept` must not exceed their length.
  // visible_count starts at `kept` and loses one per folded node: 10 kept nodes with 3 folded
  // leave 7.
  agent_protocol::FrameOptionFold cut{.folded = std::vector<bool>(fold.folded.begin(), fold.folded.begin() + kept),
                                      .option_counts = std::vector<std::uint16_t>(kept, 0),
                                      .selected = std::vector<std::optional<std::uint16_t>>(kept),
                                      .visible_count = static_cast<std::uint16_t>(kept)};
  for (std::size_t i = 0; i < kept; ++i) {
    if (fold.selected[i] && *fold.selected[i] < kept) cut.selected[i] = fold.selected[i];
    if (!cut.folded[i]) continue;
    --cut.visible_count;
    // Counts are rebuilt from the kept nodes instead of copied, because the old count of a
    // combobox may include options after the cut.
    if (const auto parent = frame.nodes[i].parent; parent && *parent < kept) ++cut.option_counts[*parent];
  }
  return cut;
}

// The folds list holds just the top frame's fold, to match the single frame that the cut
// observation has.
struct ProjectionCandidate {
  SemanticObservation observation;
  std::vector<agent_protocol::FrameOptionFold> folds;
};

// The observation as its top frame's first `kept` nodes alone. The documents of the frames are left out with the
// nodes after the cut, so a kept link to one of them reads as deferred for the node budget.
ProjectionCandidate projection_candidate(const SemanticObservation& observation,
                                         const ObservationRenderSettings& settings, std::size_t kept) {
  const SemanticFrame& top = observation.snapshot.frames.front();
  // Assembly numbers the top frame first, from 1, so a ref up to `kept` names a node inside the
  // prefix. Refs of other frames are larger than the top frame's node count and fail the same
  // test.
  const auto kept_ref = [&](std::uint16_t ref) { return ref >= 1 && ref <= kept; };

  SemanticFrame frame{.identity = top.identity,
                      .invocation = top.invocation,
                      .generation = top.generation,
                      .scroll_sample = top.scroll_sample,
                      .dialog_sample = top.dialog_sample,
                      .media = {},
                      .nodes = std::vector<SemanticNode>(top.nodes.begin(), top.nodes.begin() + kept),
                      .targets = std::vector<NodeTarget>(
                          top.targets.begin(), top.targets.begin() + std::min(kept, top.targets.size())),
                      .text_bytes = 0,
                      .completeness = Completeness::TruncatedModelProjection};
  for (const MediaEvidence& row : top.media) {
    // A media row goes when its image was cut. If the image stays, just the related refs that
    // point past the cut are removed.
    if (!kept_ref(row.image_ref)) continue;
    MediaEvidence cut = row;
    std::erase_if(cut.related_refs, [&](std::uint16_t ref) { return !kept_ref(ref); });
    frame.media.push_back(std::move(cut));
  }
  // The size is added up again from the kept nodes, in 64 bits, and capped when stored.
  std::uint64_t text_bytes = 0;
  for (const SemanticNode& node : frame.nodes) text_bytes += semantic_node_text_bytes(node);
  frame.text_bytes = observation_saturated_u32(text_bytes);

  ProjectionCandidate candidate;
  SemanticObservation& cut = candidate.observation;
  cut.header = observation.header;
  cut.text_bytes = frame.text_bytes;
  cut.node_count = static_cast<std::uint16_t>(kept);
  for (const FrameLink& link : observation.snapshot.frame_links) {
    // Links hosted by other frames are dropped here as well, as their host refs lie beyond the top
    // frame's.
    if (!kept_ref(link.host_ref)) continue;
    FrameLink kept_link = link;
    if (std::holds_alternative<FrameObserved>(link.outcome)) {
      kept_link.outcome = FrameDeferred{.reason = DeferredReason::NodeBudget};
    }
    cut.snapshot.frame_links.push_back(std::move(kept_link));
  }
  const auto& table = observation.snapshot.ref_table;
  // The first rows of the ref table belong to the top frame in node order, so a plain prefix of
  // the table still fits the cut frame.
  cut.snapshot.ref_table.assign(table.begin(), table.begin() + std::min(kept, table.size()));
  candidate.folds.push_back(cut_option_fold(settings.folds.front(), top, kept));
  cut.snapshot.frames.push_back(std::move(frame));
  return candidate;
}

}  // namespace

std::expected<PartialObservation, std::uint8_t> bind_observation_to_context(SemanticReadRequest header,
                                                                          SemanticFrame frame) {
  // An observation has to start with the top frame, and that frame must carry the trust value
  // Same. Other frames join later through add_observed_frame.
  if (frame.identity.frame_number != kTopFrameNumber || frame.identity.trust != PageTrust::Same) {
    return std::unexpected(kBindNotTopFrame);
  }
  if (frame.identity.key != header.context) return std::unexpected(kBindOtherContext);
  if (frame.nodes.size() > header.caps.nodes || frame.text_bytes > header.caps.text_bytes) {
    return std::unexpected(kBindCapsExceeded);
  }
  // The counts and the invocation are copied out of the frame before it is moved into the list
  // below.
  PartialObservation partial{.header = std::move(header),
                             .node_count = frame.nodes.size(),
                             .text_bytes = frame.text_bytes,
                             .frames = {},
                             .pending_links = {},
                             .invocations = {frame.invocation}};
  partial.frames.push_back(std::move(frame));
  return partial;
}

std::expected<std::uint16_t, std::uint8_t> add_observed_frame(PartialObservation& partial, SemanticFrame frame) {
  if (frame.identity.key != partial.header.context) return std::unexpected(kBindOtherContext);
  // A second top frame and a repeated frame number are refused with the same code. Links find
  // their host by number, so a duplicate would make the host unclear.
  if (frame.identity.frame_number == kTopFrameNumber ||
      observation_frame_by_number(partial.frames, frame.identity.frame_number)) {
    return std::unexpected(kBindNotTopFrame);
  }
  const std::uint64_t node_count = partial.node_count + frame.nodes.size();
  // Added in 64 bits so that the sum cannot wrap below the cap before it is compared.
  const std::uint64_t text_bytes = std::uint64_t{partial.text_bytes} + frame.text_bytes;
  if (partial.frames.size() >= kMaxObservationFrames || node_count > partial.header.caps.nodes ||
      text_bytes > partial.header.caps.text_bytes) {
    return std::unexpected(kBindCapsExceeded);
  }
  // The totals and lists change only after the checks have passed, so a refused frame leaves the
  // partial observation as it was.
  partial.node_count = node_count;
  partial.text_bytes = static_cast<std::uint32_t>(text_bytes);
  partial.invocations.push_back(frame.invocation);
  partial.frames.push_back(std::move(frame));
  // The caller needs this position for the ObservedChildFrame outcome when it links the frame to
  // its host.
  return static_cast<std::uint16_t>(partial.frames.size() - 1);
}

std::uint8_t add_frame_link(PartialObservation& partial, std::uint64_t host_frame_number, std::uint16_t host_ref,
                            PendingLinkOutcome outcome) {
  // The host frame must have been added before its links. host_ref is the ref as the frame was
  // read, because renumbering happens later, in assembly.
  const auto frame_position = observation_frame_by_number(partial.frames, host_frame_number);
  if (!frame_position) return kLinkNoSuchFrame;
  const std::vector<SemanticNode>& nodes = partial.frames[*frame_position].nodes;
  const auto host = std::ranges::find_if(nodes, [&](const SemanticNode& node) {
    return node.ref == host_ref && node.role == SemanticRole::FrameBoundary;
  });
  if (host == nodes.end()) return kLinkNoFrameBoundary;
  const auto node_position = static_cast<std::size_t>(host - nodes.begin());
  // A boundary node takes one link. A second one is refused even if its outcome is the same.
  if (has_pending_link(partial.pending_links, *frame_position, node_position)) return kLinkRepeated;
  // Positions are stored instead of refs, so the link survives when assembly gives the nodes new
  // refs.
  partial.pending_links.push_back(PendingFrameLink{.outcome = std::move(outcome),
                                                   .host_frame_position = static_cast<std::uint16_t>(*frame_position),
                                                   .host_node_position = static_cast<std::uint16_t>(node_position)});
  return kFrameLinkAccepted;
}

// Walks the observed links from frame_position and appends each frame to `visited` in the order
// reached. The list must be empty on entry, because its size is compared with frame_count at the
// end.
std::uint8_t check_frame_tree(std::uint16_t frame_position, std::span<const PendingFrameLink> links,
                              std::size_t frame_count, std::vector<std::uint16_t>& visited) {
  // Depth first without recursion: a chain of nested documents is as deep as the frames are many.
  std::vector<bool> reached(frame_count, false);
  std::vector<std::uint16_t> pending{frame_position};
  std::vector<const PendingFrameLink*> children;
  while (!pending.empty()) {
    const std::uint16_t position = pending.back();
    pending.pop_back();
    // Reaching a frame twice means a cycle or two links to one document. Either way, or with a
    // position outside the list, there is no tree.
    if (position >= frame_count || reached[position]) return kTreeBroken;
    reached[position] = true;
    visited.push_back(position);
    children.clear();
    for (const PendingFrameLink& link : links) {
      if (link.host_frame_position == position && std::holds_alternative<ObservedChildFrame>(link.outcome)) {
        children.push_back(&link);
      }
    }
    // Pending works as a stack, so children are pushed last first. With boundaries at nodes 3 and
    // 9, the 9 is pushed, then the 3, and the 3 is visited next, which gives document order.
    std::ranges::sort(children, std::ranges::greater{}, &PendingFrameLink::host_node_position);
    for (const PendingFrameLink* child : children) {
      pending.push_back(std::get<ObservedChildFrame>(child->outcome).frame_position);
    }
  }
  // Catches frames that no link leads to: 3 frames with a single link from 0 to 1 visit 2 and are
  // refused.
  return visited.size() == frame_count ? kFrameLinkAccepted : kTreeBroken;
}

std::expected<SemanticObservation, ObservationRefusal> assemble_observation(PartialObservation partial) {
  if (const auto refused = check_assembly_anchor(partial)) return std::unexpected(*refused);

  for (std::size_t f = 0; f < partial.frames.size(); ++f) {
    const std::vector<SemanticNode>& nodes = partial.frames[f].nodes;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      // Each boundary node needs some link, if only a deferred or unsupported one, so that no
      // nested document goes missing without an outcome.
      if (nodes[n].role == SemanticRole::FrameBoundary && !has_pending_link(partial.pending_links, f, n)) {
        return refuse_observation(kAssemblyUnlinkedBoundary);
      }
    }
  }

  std::vector<std::uint16_t> order;
  if (check_frame_tree(0, partial.pending_links, partial.frames.size(), order) != kFrameLinkAccepted) {
    return refuse_observation(kTreeBroken);
  }
  // Maps the order in which frames were added to tree order. If order is 0, 2, 1, then
  // new_position[2] is 1 and new_position[1] is 2.
  std::vector<std::uint16_t> new_position(partial.frames.size());
  for (std::size_t i = 0; i < order.size(); ++i) new_position[order[i]] = static_cast<std::uint16_t>(i);

  SemanticObservation observation{.header = std::move(partial.header),
                                  .snapshot = {},
                                  .text_bytes = partial.text_bytes,
                                  .node_count = 0};
  SemanticSnapshot& snapshot = observation.snapshot;
  snapshot.frames.reserve(order.size());
  // The frames are moved out, so from here on they are read through `snapshot`. The pending links
  // stay in `partial` with their old positions.
  for (const std::uint16_t position : order) snapshot.frames.push_back(std::move(partial.frames[position]));

  // Sums the nodes of earlier frames: if the first frame has 30 nodes, the second one starts at
  // ref 31.
  std::size_t refs = 0;
  for (SemanticFrame& frame : snapshot.frames) {
    if (const auto refused = renumber_frame(frame, refs)) return std::unexpected(*refused);
    refs += frame.nodes.size();
  }

  for (std::size_t f = 0; f < snapshot.frames.size(); ++f) {
    const std::vector<SemanticNode>& nodes = snapshot.frames[f].nodes;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      // The row for ref r sits at index r - 1. The comparison below confirms that the renumbered
      // nodes follow this rule, which finding a node by its ref depends on.
      const std::size_t ref = snapshot.ref_table.size() + 1;
      if (ref > std::numeric_limits<std::uint16_t>::max()) return refuse_observation(kAssemblyCount, 0);
      if (nodes[n].ref != ref) return refuse_observation(kAssemblyRefTable);
      snapshot.ref_table.push_back(
          RefTableEntry{.frame_position = static_cast<std::uint16_t>(f), .node_position = static_cast<std::uint16_t>(n)});
    }
  }

  snapshot.frame_links.reserve(partial.pending_links.size());
  for (const PendingFrameLink& pending : partial.pending_links) {
    // The stored frame position predates the sorting and has to be translated. The node position
    // needs no translation, as nodes keep their order inside a frame, and the ref read below is
    // the new one.
    const SemanticFrame& host = snapshot.frames[new_position[pending.host_frame_position]];
    FrameLink link{.host_frame_number = host.identity.frame_number,
                   .host_ref = host.nodes[pending.host_node_position].ref,
                   .outcome = {}};
    if (const auto* observed = std::get_if<ObservedChildFrame>(&pending.outcome)) {
      const SemanticFrame& child = snapshot.frames[new_position[observed->frame_position]];
      link.outcome = FrameObserved{.child_frame_number = child.identity.frame_number,
                                   .child_trust = child.identity.trust};
    } else if (const auto* deferred = std::get_if<FrameDeferred>(&pending.outcome)) {
      link.outcome = *deferred;
    } else {
      link.outcome = std::get<FrameUnsupported>(pending.outcome);
    }
    // Links keep the order in which they were added, not tree order.
    snapshot.frame_links.push_back(std::move(link));
  }

  if (partial.node_count > std::numeric_limits<std::uint16_t>::max()) return refuse_observation(kAssemblyCount);
  observation.node_count = static_cast<std::uint16_t>(partial.node_count);
  return observation;
}

std::expected<SemanticReadRequest, ObservationRefusal> derive_follow_up_read(const SemanticObservation& observation,
                                                                             std::uint64_t invocation,
                                                                             std::uint16_t anchor_ref,
                                                                             const NodeTarget& expected,
                                                                             FollowUpScope scope, ReadCaps caps) {
  const SemanticReadRequest& header = observation.header;
  // Unused chain slots hold 0, so an invocation of 0 is refused too while the chain has a free
  // slot.
  if (std::ranges::find(header.chain, invocation) != header.chain.end()) return refuse_observation(kFollowUpInvocationUsed);
  if (header.depth >= kMaxFollowUpDepth) return refuse_observation(kFollowUpChainFull);

  const auto anchor = snapshot_node_by_ref(observation.snapshot, anchor_ref);
  if (!anchor) return refuse_observation(kFollowUpAnchorMismatch, kTargetCheckNoNode);
  const SemanticFrame& frame = *anchor->frame;
  // `expected` is what the caller believes it is pointing at. Matching identity and generation
  // first, and then key, ref and operations, keeps a ref from an older read from landing on
  // another node with the same number.
  const auto matched = match_node_target(frame, anchor_ref, expected.identity, expected.generation);
  if (!matched) return refuse_observation(kFollowUpAnchorMismatch, matched.error());
  if (matched->target->runtime_key != expected.runtime_key || matched->target->ref != expected.ref ||
      matched->target->operations != expected.operations) {
    return refuse_observation(kFollowUpAnchorMismatch, kTargetCheckElsewhere);
  }
  const SemanticNode& node = anchor->node();

  if (!role_suits_scope(node.role, scope.kind)) return refuse_observation(kFollowUpRoleUnsuited);
  // Reading the same subtree again from the same node would repeat the last read. A subtree read
  // from another node inside it is allowed.
  if (scope.kind == ScopeKind::Subtree && header.scope == ScopeKind::Subtree && header.anchor &&
      header.anchor->target.runtime_key == node.runtime_key) {
    return refuse_observation(kFollowUpRepeatedSubtree);
  }
  if (scope.kind == ScopeKind::Frame) {
    // A frame can be read if its link is observed or deferred, but not if it is unsupported.
    const FrameLink* link = find_host_link(observation.snapshot, frame.identity.frame_number, anchor_ref);
    if (link == nullptr) return refuse_observation(kFollowUpNoFrameLink);
    if (std::holds_alternative<FrameUnsupported>(link->outcome)) return refuse_observation(kFollowUpFrameUnsupported);
  }

  // The anchor carries the target stored in the frame, not the caller's copy.
  const auto target = std::ranges::find(frame.targets, anchor_ref, &NodeTarget::ref);
  if (target == frame.targets.end()) return refuse_observation(kFollowUpNoTarget);
  if (header.generation == std::numeric_limits<std::uint64_t>::max()) return refuse_observation(kFollowUpGenerationExhausted);

  // A read of depth 0 puts the new invocation in slot 1 and yields depth 1. As depth is below
  // kMaxFollowUpDepth here, the chain must have at least kMaxFollowUpDepth + 1 slots.
  const std::size_t slot = std::size_t{header.depth} + 1;
  if (header.chain[slot] != 0) return refuse_observation(kFollowUpChainFull);

  SemanticReadRequest next{.scope = scope.kind,
                           .bytes_before = 0,
                           .bytes_after = 0,
                           .query = {},
                           .anchor = AnchorRef{.target = *target,
                                               .observation_invocation = header.invocation,
                                               .observation_generation = header.generation},
                           .context = header.context,
                           .follows = ObservationNumbers{.invocation = header.invocation,
                                                         .generation = header.generation},
                           .invocation = invocation,
                           .generation = header.generation + 1,
                           .chain = header.chain,
                           .caps = caps,
                           .depth = static_cast<std::uint8_t>(header.depth + 1)};
  next.chain[slot] = invocation;
  // The byte counts and the query are copied just for the scope that uses them. For other scopes
  // they stay zero and empty, whatever the caller passed in.
  if (scope.kind == ScopeKind::SurroundingText) {
    next.bytes_before = scope.bytes_before;
    next.bytes_after = scope.bytes_after;
  } else if (scope.kind == ScopeKind::TextSearch) {
    next.query = std::move(scope.query);
  }
  return next;
}

std::expected<const SemanticNode*, std::uint8_t> resolve_ref_for_operation(const SemanticObservation& observation,
                                                                           std::uint16_t ref,
                                                                           const PageContextIdentity& expected,
                                                                           std::uint8_t operation) {
  const auto found = snapshot_node_by_ref(observation.snapshot, ref);
  if (!found) return std::unexpected(kResolveNoNode);
  if (found->frame->identity != expected) return std::unexpected(kResolveDisagrees);
  // The generation passed is the frame's own, so this call does not test whether the caller's ref
  // comes from an older read. What the caller has to get right is the page identity.
  return node_target_allows_operation(*found->frame, ref, expected, found->frame->generation, operation);
}

std::expected<NodeTarget, std::uint8_t> resolve_snapshot_ref(const SemanticObservation& observation,
                                                             std::uint16_t ref, const PageContextIdentity& expected) {
  const auto found = snapshot_node_by_ref(observation.snapshot, ref);
  if (!found) return std::unexpected(kResolveNoNode);
  const auto matched = match_node_target(*found->frame, ref, expected, found->frame->generation);
  if (!matched) return std::unexpected(matched.error());
  // Returns a copy, so the target may be kept after the observation is gone.
  return *matched->target;
}

// Adds the bytes of the name, the text, a string value and the two addresses. A value of another
// type adds nothing.
std::uint32_t semantic_node_text_bytes(const SemanticNode& node) {
  std::uint64_t bytes = 0;
  if (node.name) bytes += node.name->size();
  if (node.text) bytes += node.text->size();
  if (const auto* value = std::get_if<std::string>(&node.value)) bytes += value->size();
  if (node.destination) bytes += node.destination->href().size();
  if (node.image_source) bytes += node.image_source->href().size();
  return observation_saturated_u32(bytes);
}

std::expected<ObservedSnapshot, std::uint8_t> observe_snapshot(const SemanticObservation& observation,
                                                               const ObservationRenderSettings& settings) {
  std::uint8_t renders = 0;
  const auto render = [&](const SemanticObservation& shown, std::span<const agent_protocol::FrameOptionFold> folds) {
    // Counts failed renderings as well as successful ones, including the first try at the whole
    // observation.
    ++renders;
    return agent_protocol::render_observation_text(
        shown.snapshot,
        agent_protocol::ObservationTextScope{.scope = shown.header.scope, .generation = shown.header.generation},
        folds, settings.budget);
  };
  constexpr auto kTooLarge = agent_protocol::ObservationTextError::OverBudget;

  // Candidates are rendered as bare snapshots; only the one shown is acknowledged.
  const auto shown = [&](ObservedSnapshot observed) {
    // The digest is taken from the observation that is shown. After a cut it covers the shortened
    // one, not what was originally read.
    observed.rendered.ack = observation_ack_digest(observed.observation);
    return observed;
  };
  auto whole = render(observation, settings.folds);
  if (whole) {
    return shown(ObservedSnapshot{.observation = observation, .rendered = std::move(*whole), .renders = renders});
  }
  // Only a text that is too large can be helped by cutting. Other errors go straight back, as does
  // an observation of one node, which has no shorter prefix.
  if (whole.error() != kTooLarge || observation.node_count <= 1) {
    return std::unexpected(static_cast<std::uint8_t>(whole.error()));
  }
  // The rendering above checked that the folds fit the frames, so the top frame's fold is there to cut.
  if (observation.snapshot.frames.empty()) return std::unexpected(static_cast<std::uint8_t>(kTooLarge));

  // Past the top frame's own nodes a longer prefix would only bring back the frames that were left out.
  std::size_t low = 1;
  // The whole has already failed, so at least one node must go. A single frame of 80 nodes gives
  // high 79, while 200 nodes with 80 in the top frame give 80.
  std::size_t high = std::min<std::size_t>(observation.node_count - 1, observation.snapshot.frames.front().nodes.size());
  std::optional<ObservedSnapshot> best;
  // Binary search, which assumes that if a prefix does not fit, no longer one does. With high 79
  // the first try keeps 40 nodes, and the next range is 41 to 79 if it fits or 1 to 39 if not.
  while (low <= high) {
    const std::size_t kept = low + (high - low) / 2;
    ProjectionCandidate candidate = projection_candidate(observation, settings, kept);
    auto rendered = render(candidate.observation, candidate.folds);
    if (rendered) {
      // A later hit always has more nodes, since low moves past each prefix that fitted, so
      // overwriting the earlier best is right.
      best = ObservedSnapshot{
          .observation = std::move(candidate.observation), .rendered = std::move(*rendered), .renders = 0};
      low = kept + 1;
    } else if (rendered.error() == kTooLarge) {
      // kept is at least 1, so high can fall to 0 but not wrap, and the loop then ends.
      high = kept - 1;
    } else {
      return std::unexpected(static_cast<std::uint8_t>(rendered.error()));
    }
  }
  // Reached when even the shortest prefix tried, the first node alone, was over the budget.
  if (!best) return std::unexpected(static_cast<std::uint8_t>(kTooLarge));
  // Filled in after the search, because renderings made after the best one was found count too.
  best->renders = renders;
  return shown(std::move(*best));
}

}  // namespace nomvel::agentic::observation
