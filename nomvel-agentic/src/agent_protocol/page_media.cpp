#include "nomvel/agentic/agent_protocol/page_media.hpp"

#include <algorithm>
#include <array>

namespace nomvel::agentic::agent_protocol {

namespace {

using observation::MediaKind;
using observation::SemanticNode;
using observation::SemanticRole;
using observation::Sensitivity;

constexpr std::array<std::string_view, 9> kMediaStageNames = {
    "none", "network", "status", "type", "size", "body", "dimensions", "decode", "raster",
};

constexpr std::uint32_t kMediaMinWidth = 64;
constexpr std::uint32_t kMediaMinHeight = 48;

const SemanticNode* media_node_by_key(std::span<const SemanticNode> nodes, std::uint64_t key) {
  const auto found = std::ranges::find(nodes, key, &SemanticNode::runtime_key);
  return found == nodes.end() ? nullptr : &*found;
}

bool media_anchor_role_fits(MediaKind kind, SemanticRole role) {
  if (kind == MediaKind::Record) return role == SemanticRole::ListItem || role == SemanticRole::Document;
  return role == SemanticRole::Image;
}

bool media_related_role_fits(SemanticRole role) {
  return role == SemanticRole::Document || role == SemanticRole::Heading || role == SemanticRole::Paragraph ||
         role == SemanticRole::Link || role == SemanticRole::ListItem;
}

bool media_keys_distinct(std::span<const std::uint64_t> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (std::ranges::count(keys.subspan(i + 1), keys[i]) != 0) return false;
  }
  return true;
}

}  // namespace

std::string record_media_message_head(const MediaSession& session) {
  return "M1:{\"i\":" + std::to_string(session.invocation) + ",\"g\":" + std::to_string(session.generation) +
         ",\"k\":" + std::to_string(session.node_key) + ",\"n\":" + std::to_string(session.number) + "}";
}

std::string_view media_failure_stage_name(std::uint8_t stage) {
  return stage < kMediaStageNames.size() ? kMediaStageNames[stage] : std::string_view("unknown");
}

std::expected<std::vector<observation::MediaEvidence>, std::uint8_t> read_media_associations(
    std::span<const RawMediaEntry> rows, std::span<const SemanticNode> nodes) {
  if (rows.size() > observation::kMaxMediaEvidence) return std::unexpected(kMediaRowsMalformed);
  std::vector<observation::MediaEvidence> kept;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const RawMediaEntry& row = rows[r];
    if (std::ranges::count(rows.first(r), row.node_key, &RawMediaEntry::node_key) != 0) {
      return std::unexpected(kMediaRowsMalformed);
    }
    if (row.related_keys.size() > observation::kMaxMediaRelatedRefs || !media_keys_distinct(row.related_keys)) {
      return std::unexpected(kMediaRowsMalformed);
    }
    const SemanticNode* anchor = media_node_by_key(nodes, row.node_key);
    if (!anchor) return std::unexpected(kMediaNodeMissing);
    if (!media_anchor_role_fits(row.kind, anchor->role)) return std::unexpected(kMediaRowsMalformed);
    std::vector<std::uint16_t> related_refs;
    for (const std::uint64_t key : row.related_keys) {
      const SemanticNode* related = media_node_by_key(nodes, key);
      if (!related) return std::unexpected(kMediaNodeMissing);
      if (!media_related_role_fits(related->role)) return std::unexpected(kMediaRowsMalformed);
      if (related->sensitivity != Sensitivity::Secret) related_refs.push_back(related->ref);
    }
    const bool large = anchor->rect && anchor->rect->w >= kMediaMinWidth && anchor->rect->h >= kMediaMinHeight;
    if (anchor->sensitivity == Sensitivity::Secret || (row.kind != MediaKind::PageImage && !large)) continue;
    kept.push_back({.related_refs = std::move(related_refs),
                    .image_ref = anchor->ref,
                    .loaded = row.loaded,
                    .kind = row.kind});
  }
  return kept;
}

}  // namespace nomvel::agentic::agent_protocol
