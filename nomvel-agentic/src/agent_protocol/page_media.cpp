#include "nomvel/agentic/agent_protocol/page_media.hpp"

#include <algorithm>
#include <array>

namespace nomvel::agentic::agent_protocol {

namespace {

constexpr std::array<std::string_view, 9> kMediaStageNames = {
    "none", "network", "status", "type", "size", "body", "dimensions", "decode", "raster",
};

}  // namespace

std::string record_media_message_head(const MediaSession& session) {
  return "M1:{\"i\":" + std::to_string(session.invocation) + ",\"g\":" + std::to_string(session.generation) +
         ",\"k\":" + std::to_string(session.node_key) + ",\"n\":" + std::to_string(session.number) + "}";
}

std::string_view media_failure_stage_name(std::uint8_t stage) {
  return stage < kMediaStageNames.size() ? kMediaStageNames[stage] : std::string_view("unknown");
}

}  // namespace nomvel::agentic::agent_protocol
