/*
 * Admits screenshot requests for an observation and ties them, and look bindings, to the read they
 * were made from. Admission tests staleness, completeness, scope, withheld nodes and the time
 * window in that order, and the first failure names the refusal. An admitted request carries a
 * digest over its fields, which has to be renewed whenever one of them changes, as marking it sent
 * does. The stored acknowledgement later shows whether the page is still the one that was read.
 */
#include "nomvel/agentic/agent_policy/screenshot_requests.hpp"

#include <algorithm>
#include <variant>

#include "agent_policy/policy_tags.hpp"
#include "agent_policy/source_digest.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::agent_policy {

namespace {

namespace obs = observation;

// The read covered what the capture shows: the whole page, or one frame read alone, with every child document of
// its frame boundaries read with it.
bool screenshot_scope_captured(const obs::SemanticObservation& observation) {
  const obs::ScopeKind scope = observation.header.scope;
  const bool whole_page = scope == obs::ScopeKind::Initial;
  // A frame read that holds two frames is neither case and is refused.
  const bool one_frame = scope == obs::ScopeKind::Frame && observation.snapshot.frames.size() == 1;
  if (!whole_page && !one_frame) return false;
  // A page without frame links passes, since there is no child document left to miss.
  return std::ranges::all_of(observation.snapshot.frame_links, [](const obs::FrameLink& link) {
    return std::holds_alternative<obs::FrameObserved>(link.outcome);
  });
}

// A node without a rect is withheld even when it is public. Levels between Public and Secret pass
// here; the delivery later tests every level but Public against what the context may see.
bool screenshot_node_withheld(const obs::SemanticNode& node) {
  return node.sensitivity == obs::Sensitivity::Secret || !node.rect.has_value();
}

}  // namespace

std::expected<ScreenshotRequest, ScreenshotRequestRefusal> admit_screenshot_request(
    std::uint64_t sequence, const obs::SemanticObservation& observation,
    const std::optional<obs::ObservationAck>& stored, std::uint64_t earliest, std::uint64_t latest,
    const ScreenshotCaptureSettings& settings, bool pending_mark) {
  // A missing acknowledgement is treated like an outdated one.
  if (!stored || !obs::observation_ack_matches(*stored, observation)) {
    return std::unexpected(ScreenshotRequestRefusal::Stale);
  }
  const auto& frames = observation.snapshot.frames;
  if (std::ranges::any_of(
          frames, [](const obs::SemanticFrame& frame) { return frame.completeness != obs::Completeness::Complete; })) {
    return std::unexpected(ScreenshotRequestRefusal::Incomplete);
  }
  if (pending_mark || !screenshot_scope_captured(observation)) {
    return std::unexpected(ScreenshotRequestRefusal::Unsupported);
  }
  if (std::ranges::any_of(frames, [](const obs::SemanticFrame& frame) {
        return std::ranges::any_of(frame.nodes, screenshot_node_withheld);
      })) {
    return std::unexpected(ScreenshotRequestRefusal::Sensitive);
  }
  // The order is tested first so that the unsigned subtraction cannot wrap. Equal ends are
  // allowed, and so is a window of exactly kMaxScreenshotWindowMs.
  if (latest < earliest || latest - earliest > kMaxScreenshotWindowMs) {
    return std::unexpected(ScreenshotRequestRefusal::OutOfWindow);
  }
  ScreenshotRequest request{.acknowledgement = obs::observation_ack_digest(observation),
                            .sequence = sequence,
                            .earliest = earliest,
                            .latest = latest,
                            .settings = settings};
  // The digest comes last because it covers the fields set above as well as the sent flag.
  request.request_digest = screenshot_request_digest(request);
  return request;
}

// request_digest itself is left out, so computing it again on an unchanged request gives the same
// value.
PolicyDigest screenshot_request_digest(const ScreenshotRequest& request) {
  return obs::digest_of([&](obs::DigestWriter& out) {
    out.domain_tag(kScreenshotRequestTag);
    out.u64(request.sequence);
    write_observation_ack(out, request.acknowledgement);
    out.u64(request.earliest);
    out.u64(request.latest);
    out.u16(request.settings.max_width);
    out.u16(request.settings.max_height);
    out.u32(request.settings.first);
    out.u32(request.settings.second);
    out.u8(request.sent ? 1 : 0);
  });
}

// The sent flag is part of the digest, so a digest copied before this call belongs to the unsent
// form and has to be fetched again.
void mark_screenshot_sent(ScreenshotRequest& request) {
  request.sent = true;
  request.request_digest = screenshot_request_digest(request);
}

bool screenshot_matches_observation(const ScreenshotRequest& request, const obs::SemanticObservation& current) {
  return obs::observation_ack_matches(request.acknowledgement, current);
}

std::expected<BoundLook, std::uint8_t> open_look_binding(const LookRequest& request,
                                                         const agent_protocol::LookStamp& current,
                                                         std::string_view current_text) {
  const std::uint8_t status = agent_protocol::look_binding_status(request.accepts, current, current_text);
  // Any status but current is handed to the caller unchanged as the error. On success the binding
  // keeps the current stamp, not what the request accepts.
  if (status != agent_protocol::kLookCurrent) return std::unexpected(status);
  return BoundLook{.observation = request.observation, .stamp = current};
}

namespace {

bool same_stamp(const agent_protocol::LookStamp& a, const agent_protocol::LookStamp& b) {
  return a.owner_text == b.owner_text && a.count == b.count && a.state == b.state;
}

}  // namespace

bool same_binding(const BoundLook& a, const BoundLook& b) {
  return a.observation == b.observation && same_stamp(a.stamp, b.stamp);
}

// Only the read is compared here, not the stamp, so this can hold where the overload above says
// the bindings differ.
bool same_binding(const BoundLook& binding, const obs::ObservationAck& current_read) {
  return binding.observation == current_read;
}

}  // namespace nomvel::agentic::agent_policy
