#include "observation/semantic_observation_ack.hpp"

#include <array>
#include <variant>

#include "nomvel/agentic/observation/digest_tags.hpp"

namespace nomvel::agentic::observation {

namespace {

// Introduce the node fields that are left out entirely when absent.
constexpr std::uint8_t kAckActivationMarker = 249;
constexpr std::uint8_t kAckLandmarkMarker = 250;
constexpr std::uint8_t kAckImageSourceMarker = 251;

constexpr std::uint8_t kAckValueNone = 0;
constexpr std::uint8_t kAckValueText = 1;
constexpr std::uint8_t kAckValueRedacted = 2;
constexpr std::uint8_t kAckValueBoolean = 3;
constexpr std::uint8_t kAckValueOrdinal = 4;

constexpr std::uint8_t kAckLinkObserved = 1;
constexpr std::uint8_t kAckLinkDeferred = 2;
constexpr std::uint8_t kAckLinkUnsupported = 3;

// By completeness code: the stored order puts "complete" first and the cuts after it.
constexpr std::array<std::uint8_t, kCompletenessCount> kAckCompletenessCodes = {2, 3, 10, 4, 7, 8, 9, 5, 6, 1};

template <typename Enum>
std::uint8_t ack_plus_one(Enum value) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(value) + 1);
}

void write_ack_key(DigestWriter& writer, const PageContextKey& key) {
  for (const Id128& id : key.ids) writer.id128(id);
  writer.u8(static_cast<std::uint8_t>(key.kind + 1));
  for (const std::uint64_t counter : key.counters) writer.u64(counter);
}

void write_ack_identity(DigestWriter& writer, const PageContextIdentity& identity) {
  write_ack_key(writer, identity.key);
  writer.u64(identity.frame_number);
  writer.u64(identity.second_frame_number);
  writer.text(identity.origin.href());
  writer.u8(ack_plus_one(identity.trust));
}

void write_ack_anchor(DigestWriter& writer, const AnchorRef& anchor) {
  writer.u64(anchor.observation_invocation);
  writer.u64(anchor.observation_generation);
  writer.u16(anchor.target.ref);
  write_ack_identity(writer, anchor.target.identity);
  writer.u64(anchor.target.generation);
  writer.u64(anchor.target.runtime_key);
  writer.u8(anchor.target.operations);
}

void write_ack_scope(DigestWriter& writer, const SemanticReadRequest& header) {
  writer.u8(ack_plus_one(header.scope));
  if (header.scope == ScopeKind::Initial) return;
  if (header.anchor) write_ack_anchor(writer, *header.anchor);
  if (header.scope == ScopeKind::SurroundingText) {
    writer.u16(header.bytes_before);
    writer.u16(header.bytes_after);
  } else if (header.scope == ScopeKind::TextSearch) {
    writer.text(header.query);
  }
}

void write_ack_url(DigestWriter& writer, const std::optional<url::Url>& url) {
  writer.optional_text(url ? std::optional<std::string_view>(url->href()) : std::nullopt);
}

void write_ack_value(DigestWriter& writer, const NodeValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    writer.u8(kAckValueText);
    writer.text(*text);
  } else if (std::holds_alternative<RedactedValue>(value)) {
    writer.u8(kAckValueRedacted);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    writer.u8(kAckValueBoolean);
    writer.u8(*flag ? 1 : 0);
  } else if (const auto* ordinal = std::get_if<std::uint16_t>(&value)) {
    writer.u8(kAckValueOrdinal);
    writer.u16(*ordinal);
  } else {
    writer.u8(kAckValueNone);
  }
}

void write_ack_frame(DigestWriter& writer, const SemanticFrame& frame) {
  writer.u64(frame.invocation);
  write_ack_identity(writer, frame.identity);
  writer.u64(frame.generation);
  writer.u8(ack_completeness_code(frame.completeness));
  writer.u32(frame.text_bytes);
  writer.u64(frame.nodes.size());
  for (const SemanticNode& node : frame.nodes) write_node_ack_text(writer, node);
  writer.u64(frame.media.size());
  for (const MediaEvidence& row : frame.media) {
    writer.u16(row.image_ref);
    writer.u8(static_cast<std::uint8_t>(row.kind));
    writer.u8(row.loaded ? 1 : 0);
    writer.u64(row.related_refs.size());
    for (const std::uint16_t ref : row.related_refs) writer.u16(ref);
  }
}

void write_ack_link(DigestWriter& writer, const FrameLink& link) {
  writer.u64(link.host_frame_number);
  writer.u16(link.host_ref);
  if (const auto* observed = std::get_if<FrameObserved>(&link.outcome)) {
    writer.u8(kAckLinkObserved);
    writer.u64(observed->child_frame_number);
    writer.u8(ack_plus_one(observed->child_trust));
  } else if (const auto* deferred = std::get_if<FrameDeferred>(&link.outcome)) {
    writer.u8(kAckLinkDeferred);
    writer.u8(static_cast<std::uint8_t>(deferred->reason));
  } else {
    writer.u8(kAckLinkUnsupported);
    writer.u8(static_cast<std::uint8_t>(std::get<FrameUnsupported>(link.outcome).reason));
  }
}

bool same_ack_numbers(const ObservationAck& ack, const SemanticObservation& observation) {
  return ack.invocation == observation.header.invocation && ack.generation == observation.header.generation &&
         ack.key == observation.header.context;
}

}  // namespace

std::uint8_t ack_completeness_code(Completeness completeness) {
  const auto index = static_cast<std::size_t>(completeness);
  return index < kAckCompletenessCodes.size() ? kAckCompletenessCodes[index] : 0;
}

void write_node_ack_text(DigestWriter& writer, const SemanticNode& node) {
  writer.u64(node.runtime_key);
  writer.presence(node.parent.has_value());
  if (node.parent) writer.u16(*node.parent);
  writer.u8(node.depth);
  writer.u8(ack_plus_one(node.role));
  writer.presence(node.heading_level.has_value());
  if (node.heading_level) writer.u8(*node.heading_level);
  if (node.landmark != LandmarkKind::None) {
    writer.marker(kAckLandmarkMarker);
    writer.u8(static_cast<std::uint8_t>(node.landmark));
  }
  writer.optional_text(node.name);
  write_ack_url(writer, node.destination);
  if (node.image_source) {
    writer.marker(kAckImageSourceMarker);
    write_ack_url(writer, node.image_source);
  }
  writer.optional_text(node.text);
  write_ack_value(writer, node.value);
  writer.u8(node.states);
  writer.u8(node.operations);
  if (node.native_activation != NativeActivation::None) {
    writer.marker(kAckActivationMarker);
    writer.u8(static_cast<std::uint8_t>(node.native_activation));
  }
  writer.u8(ack_plus_one(node.sensitivity));
  writer.u8(static_cast<std::uint8_t>(node.source + 1));
  writer.optional_rect(node.rect);
  writer.u16(node.ref);
}

void write_observation_ack_text(DigestWriter& writer, const SemanticObservation& observation) {
  const SemanticReadRequest& header = observation.header;
  writer.domain_tag(kObservationAckDigestTag);
  writer.u64(header.invocation);
  write_ack_key(writer, header.context);
  writer.u64(header.generation);
  writer.u8(header.depth);
  writer.presence(header.follows.invocation != 0);
  if (header.follows.invocation != 0) {
    writer.u64(header.follows.invocation);
    writer.u64(header.follows.generation);
  }
  write_ack_scope(writer, header);
  writer.u16(header.caps.nodes);
  writer.u32(header.caps.text_bytes);
  writer.u8(header.caps.flags);
  writer.u16(observation.node_count);
  writer.u32(observation.text_bytes);
  writer.u64(observation.snapshot.frames.size());
  for (const SemanticFrame& frame : observation.snapshot.frames) write_ack_frame(writer, frame);
  writer.u64(observation.snapshot.frame_links.size());
  for (const FrameLink& link : observation.snapshot.frame_links) write_ack_link(writer, link);
}

ObservationAck observation_ack_digest(const SemanticObservation& observation) {
  return ObservationAck{
      .key = observation.header.context,
      .digest = digest_of([&](DigestWriter& writer) { write_observation_ack_text(writer, observation); }),
      .invocation = observation.header.invocation,
      .generation = observation.header.generation};
}

std::optional<TopFrameAck> top_frame_observation_ack(const SemanticObservation& observation) {
  const auto& frames = observation.snapshot.frames;
  if (frames.empty() || frames.front().nodes.empty()) return std::nullopt;
  const SemanticNode& root = frames.front().nodes.front();
  if (root.role != SemanticRole::Document) return std::nullopt;
  return TopFrameAck{.ack = observation_ack_digest(observation), .root_ref = root.ref};
}

bool observation_ack_matches(const ObservationAck& ack, const SemanticObservation& observation) {
  // The copied numbers decide without hashing; the digest decides the rest.
  return same_ack_numbers(ack, observation) && observation_ack_digest(observation).digest == ack.digest;
}

bool observation_identity_matches(const ObservationAck& retained, const ObservationAck& ack) { return retained == ack; }

bool top_frame_ack_matches(const std::optional<TopFrameAck>& stored, const ObservationAck& ack,
                           std::uint16_t root_ref) {
  return stored && stored->ack == ack && stored->root_ref == root_ref;
}

std::optional<ObservationAck> find_observation_ack(std::span<const ObservationAck> acks, const PageContextKey& key,
                                                   std::uint64_t invocation, std::uint64_t generation) {
  for (const ObservationAck& ack : acks) {
    if (ack.key == key && ack.invocation == invocation && ack.generation == generation) return ack;
  }
  return std::nullopt;
}

}  // namespace nomvel::agentic::observation
