#pragma once
// The page-side steps of recorded media: the head of the record-media command the engine sends to a page, the names
// of the stages a media fetch can fail at, and the check of the media rows a page reports with its snapshot. A row
// names its nodes by runtime key; what is kept of it names them by ref, so a model is shown only media whose anchor
// and captions are nodes of the observation it reads.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_protocol {

// The numbers one media session is known by in the page's command ("i", "g", "k", "n").
struct MediaSession {
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::uint64_t node_key = 0;
  std::uint64_t number = 0;
};

// M1:{"i":…,"g":…,"k":…,"n":…}. The engine opens the closing brace again to add the members of one command.
std::string record_media_message_head(const MediaSession& session);

// "none", "network", "status", "type", "size", "body", "dimensions", "decode", "raster" for 0 to 8, else "unknown".
std::string_view media_failure_stage_name(std::uint8_t stage);

// One media row as the page runtime reports it: the media node, the nodes that describe it, whether it has loaded
// and its kind, the nodes named by their runtime keys.
struct RawMediaEntry {
  std::uint64_t node_key = 0;
  std::vector<std::uint64_t> related_keys{};
  bool loaded = false;
  observation::MediaKind kind = observation::MediaKind::Image;
};

inline constexpr std::uint8_t kMediaRowsMalformed = 10;
inline constexpr std::uint8_t kMediaNodeMissing = 6;

// The rows that may be shown, in their order. 10 for more than 48 rows, a media node named twice, more than 8 or
// repeated related nodes, a media node of the wrong role (a list item or the document for a record, an image for any
// other kind) or a related node that is not a document, heading, paragraph, link or list item; 6 for a key that
// names no node. A row on a secret node, or on an image smaller than 64 × 48 (none for a page image), is dropped;
// secret related nodes are left out of the refs. One bad row refuses them all.
std::expected<std::vector<observation::MediaEvidence>, std::uint8_t> read_media_associations(
    std::span<const RawMediaEntry> rows, std::span<const observation::SemanticNode> nodes);

}  // namespace nomvel::agentic::agent_protocol
