#include "nomvel/agentic/observation/semantic_diff.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "digest_writer.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"

namespace nomvel::agentic::observation {

namespace {

// A frame's nodes by runtime key, sorted once: (key, node index).
using DiffKeyMap = std::vector<std::pair<std::uint64_t, std::uint16_t>>;

DiffKeyMap diff_key_map(const SemanticFrame& frame) {
  DiffKeyMap map;
  map.reserve(frame.nodes.size());
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
    map.emplace_back(frame.nodes[i].runtime_key, static_cast<std::uint16_t>(i));
  }
  std::ranges::sort(map);
  return map;
}

std::optional<std::uint16_t> diff_find(const DiffKeyMap& map, std::uint64_t key) {
  const auto at = std::ranges::lower_bound(map, key, {}, &DiffKeyMap::value_type::first);
  if (at == map.end() || at->first != key) return std::nullopt;
  return at->second;
}

bool diff_same_anchor(const std::optional<AnchorRef>& a, const std::optional<AnchorRef>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->target.identity == b->target.identity && a->target.runtime_key == b->target.runtime_key;
}

bool diff_same_scope(const SemanticReadRequest& a, const SemanticReadRequest& b) {
  if (a.scope != b.scope) return false;
  if (a.scope == ScopeKind::SurroundingText && (a.bytes_before != b.bytes_before || a.bytes_after != b.bytes_after)) {
    return false;
  }
  if (a.scope == ScopeKind::TextSearch && a.query != b.query) return false;
  return a.scope == ScopeKind::Initial || diff_same_anchor(a.anchor, b.anchor);
}

// Where each node of one frame stands: its parent's runtime key (0 for a root), its position among all siblings and
// its position among the siblings that the other frame also holds.
struct DiffPlaces {
  std::vector<std::uint64_t> parent_key;
  std::vector<std::uint16_t> sibling;
  std::vector<std::optional<std::uint16_t>> surviving;
};

DiffPlaces diff_places(const SemanticFrame& frame, const DiffKeyMap& other) {
  const std::size_t n = frame.nodes.size();
  DiffPlaces places{std::vector<std::uint64_t>(n), std::vector<std::uint16_t>(n),
                    std::vector<std::optional<std::uint16_t>>(n)};
  // Slot 0 counts the roots, slot p + 1 the children of node p.
  std::vector<std::uint16_t> all(n + 1, 0);
  std::vector<std::uint16_t> kept(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& node = frame.nodes[i];
    const std::size_t slot = node.parent && *node.parent < n ? *node.parent + 1u : 0u;
    places.parent_key[i] = slot == 0 ? 0 : frame.nodes[slot - 1].runtime_key;
    places.sibling[i] = all[slot]++;
    if (diff_find(other, node.runtime_key)) places.surviving[i] = kept[slot]++;
  }
  return places;
}

std::uint16_t diff_parent_ref(const SemanticFrame& frame, const SemanticNode& node) {
  return node.parent && *node.parent < frame.nodes.size() ? frame.nodes[*node.parent].ref : 0;
}

FrameLinkOutcomeKey diff_link_outcome(const FrameLink& link) {
  return std::visit(
      [](const auto& outcome) -> FrameLinkOutcomeKey {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, FrameObserved>) {
          return {0, outcome.child_frame_number, static_cast<std::uint8_t>(outcome.child_trust)};
        } else if constexpr (std::is_same_v<T, FrameDeferred>) {
          return {1, 0, static_cast<std::uint8_t>(outcome.reason)};
        } else {
          return {2, 0, static_cast<std::uint8_t>(outcome.reason)};
        }
      },
      link.outcome);
}

// Compares one frame position, appending its records; false when the limit would be passed.
class DiffFrameWalk {
 public:
  DiffFrameWalk(const SemanticFrame& before, const SemanticFrame& after, std::uint16_t limit, SemanticDiff& diff)
      : before_(before), after_(after), limit_(limit), diff_(diff) {}

  bool run(const DiffKeyMap& before_keys, const DiffKeyMap& after_keys) {
    const auto before_places = diff_places(before_, after_keys);
    const auto after_places = diff_places(after_, before_keys);
    for (const auto& node : before_.nodes) {
      if (diff_find(after_keys, node.runtime_key)) continue;
      if (!room()) return false;
      diff_.changes.push_back(NodeChange{.frame = after_.identity,
                                         .previous_ref = node.ref,
                                         .kind = NodeChangeKind::Removed,
                                         .role = node.role});
    }
    for (std::size_t i = 0; i < after_.nodes.size(); ++i) {
      const auto& node = after_.nodes[i];
      const NodePlacement placement{after_places.sibling[i], diff_parent_ref(after_, node)};
      const auto previous_index = diff_find(before_keys, node.runtime_key);
      if (!previous_index) {
        if (!room()) return false;
        diff_.changes.push_back(NodeChange{.frame = after_.identity,
                                           .node = node,
                                           .placement = placement,
                                           .current_ref = node.ref,
                                           .kind = NodeChangeKind::Added,
                                           .role = node.role});
        continue;
      }
      const auto& previous = before_.nodes[*previous_index];
      const auto changed = node_change_bits(previous, node);
      const bool moved = before_places.parent_key[*previous_index] != after_places.parent_key[i] ||
                         before_places.surviving[*previous_index] != after_places.surviving[i];
      if (changed == 0 && !moved) {
        if (previous.ref == node.ref) continue;
        if (!room()) return false;
        diff_.ref_changes.push_back(RefChange{after_.identity, previous.ref, node.ref});
        continue;
      }
      if (!room()) return false;
      std::optional<NodeMovement> movement;
      if (moved) {
        movement = NodeMovement{.previous_parent_ref = diff_parent_ref(before_, previous),
                                .current_parent_ref = placement.parent_ref,
                                .previous_position = before_places.sibling[*previous_index],
                                .current_position = after_places.sibling[i]};
      }
      diff_.changes.push_back(NodeChange{
          .frame = after_.identity,
          .node = node,
          .placement = placement,
          .movement = movement,
          .previous_ref = previous.ref,
          .current_ref = node.ref,
          .changed_fields = changed,
          .kind = changed == 0 ? NodeChangeKind::Moved
                               : (moved ? NodeChangeKind::ChangedAndMoved : NodeChangeKind::ContentChanged),
          .role = node.role});
    }
    return true;
  }

 private:
  bool room() const { return diff_.changes.size() + diff_.ref_changes.size() < limit_; }

  const SemanticFrame& before_;
  const SemanticFrame& after_;
  std::uint16_t limit_;
  SemanticDiff& diff_;
};

}  // namespace

std::uint16_t node_change_bits(const SemanticNode& a, const SemanticNode& b) {
  std::uint16_t bits = 0;
  const auto mark = [&](bool differs, std::uint16_t bit) {
    if (differs) bits |= bit;
  };
  mark(a.name != b.name, kChangedName);
  mark(a.text != b.text, kChangedText);
  mark(a.value != b.value, kChangedValue);
  mark(a.states != b.states, kChangedStates);
  mark(a.operations != b.operations, kChangedOperations);
  mark(a.sensitivity != b.sensitivity, kChangedSensitivity);
  mark(a.source != b.source, kChangedSource);
  mark(a.rect != b.rect, kChangedRect);
  mark(a.heading_level != b.heading_level, kChangedHeadingLevel);
  mark(a.destination != b.destination, kChangedDestination);
  mark(a.landmark != b.landmark, kChangedLandmark);
  mark(a.image_source != b.image_source, kChangedImageSource);
  return bits;
}

std::optional<FrameLinkIndex> index_frame_links(const SemanticSnapshot& snapshot) {
  FrameLinkIndex index;
  for (const auto& link : snapshot.frame_links) {
    const auto frame = std::ranges::find_if(snapshot.frames, [&](const SemanticFrame& f) {
      return f.identity.frame_number == link.host_frame_number;
    });
    if (frame == snapshot.frames.end()) return std::nullopt;
    const auto node = std::ranges::find_if(frame->nodes, [&](const SemanticNode& n) { return n.ref == link.host_ref; });
    if (node == frame->nodes.end() || node->role != SemanticRole::FrameBoundary) return std::nullopt;
    if (!index.emplace(std::pair{link.host_frame_number, node->runtime_key}, diff_link_outcome(link)).second) {
      return std::nullopt;
    }
  }
  return index;
}

DiffSummary summarize_changes(std::span<const NodeChange> changes, std::size_t ref_changes) {
  DiffSummary summary{.records = static_cast<std::uint16_t>(changes.size()),
                      .ref_changes = static_cast<std::uint16_t>(ref_changes)};
  for (const auto& change : changes) {
    switch (change.kind) {
      case NodeChangeKind::Added:
        ++summary.added;
        break;
      case NodeChangeKind::Removed:
        ++summary.removed;
        break;
      case NodeChangeKind::ContentChanged:
        ++summary.content_changed;
        break;
      case NodeChangeKind::Moved:
        ++summary.moved;
        break;
      case NodeChangeKind::ChangedAndMoved:
        ++summary.content_changed;
        ++summary.moved;
        break;
    }
  }
  return summary;
}

ObservationDigest snapshot_diff_digest(const ObservationDigest& previous, const ObservationDigest& current) {
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(kSnapshotDiffDigestTag);
    writer.raw(std::string_view(reinterpret_cast<const char*>(previous.data()), previous.size()));
    writer.raw(std::string_view(reinterpret_cast<const char*>(current.data()), current.size()));
  });
}

std::expected<SemanticDiff, DiffRefusal> diff_snapshots(const SemanticObservation& previous, const ObservationAck& ack,
                                                        const SemanticObservation& current, std::uint16_t limit) {
  const auto refuse = [](DiffRefusal code) { return std::unexpected(code); };
  if (!observation_ack_matches(ack, previous)) return refuse(DiffRefusal::AckMismatch);
  if (previous.header.context != current.header.context) return refuse(DiffRefusal::OtherPageContext);
  if (previous.header.invocation == current.header.invocation) return refuse(DiffRefusal::NotComparable);
  if (!diff_same_scope(previous.header, current.header)) return refuse(DiffRefusal::OtherScope);
  const auto& before = previous.snapshot.frames;
  const auto& after = current.snapshot.frames;
  const auto complete = [](const SemanticFrame& f) { return f.completeness == Completeness::Complete; };
  if (!std::ranges::all_of(before, complete) || !std::ranges::all_of(after, complete)) {
    return refuse(DiffRefusal::FrameIncomplete);
  }
  if (before.size() != after.size()) return refuse(DiffRefusal::FrameListsDiffer);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].identity != after[i].identity) return refuse(DiffRefusal::FrameListsDiffer);
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].generation == ~std::uint64_t{0} || after[i].generation != before[i].generation + 1 ||
        after[i].invocation == before[i].invocation) {
      return refuse(DiffRefusal::FrameNotNext);
    }
  }
  const auto before_links = index_frame_links(previous.snapshot);
  const auto after_links = index_frame_links(current.snapshot);
  if (!before_links || !after_links || *before_links != *after_links) return refuse(DiffRefusal::FrameLinks);

  std::vector<std::pair<DiffKeyMap, DiffKeyMap>> keys;
  keys.reserve(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    auto before_keys = diff_key_map(before[i]);
    auto after_keys = diff_key_map(after[i]);
    bool shared = false;
    for (const auto& [key, index] : after_keys) {
      const auto previous_index = diff_find(before_keys, key);
      if (!previous_index) continue;
      shared = true;
      if (before[i].nodes[*previous_index].role != after[i].nodes[index].role) {
        return refuse(DiffRefusal::NotComparable);
      }
    }
    if (!shared && (!before_keys.empty() || !after_keys.empty())) return refuse(DiffRefusal::NotComparable);
    keys.emplace_back(std::move(before_keys), std::move(after_keys));
  }

  SemanticDiff diff;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!DiffFrameWalk(before[i], after[i], limit, diff).run(keys[i].first, keys[i].second)) {
      return refuse(DiffRefusal::OverLimit);
    }
    diff.frames.push_back(FrameDelta{after[i].identity, before[i].generation, after[i].generation});
  }
  diff.previous_digest = ack.digest;
  diff.current_ack = observation_ack_digest(current);
  diff.diff_digest = snapshot_diff_digest(ack.digest, diff.current_ack.digest);
  diff.previous_invocation = previous.header.invocation;
  diff.previous_generation = previous.header.generation;
  diff.current_invocation = current.header.invocation;
  diff.current_generation = current.header.generation;
  diff.summary = summarize_changes(diff.changes, diff.ref_changes.size());
  return diff;
}

}  // namespace nomvel::agentic::observation
