#pragma once
// The page-side steps of recorded media: the head of the record-media command the engine sends to a page and the
// names of the stages a media fetch can fail at. The media rows a page reports with its snapshot are checked by the
// wire reader (`observation::check_media_rows`).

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

}  // namespace nomvel::agentic::agent_protocol
