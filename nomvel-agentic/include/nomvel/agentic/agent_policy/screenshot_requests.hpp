#pragma once
// A viewport screenshot may go to a model only for the observation the agent holds now. A request is admitted
// against that observation's stored acknowledgement and bound to it: the request carries the acknowledgement
// (the observation's identity and digest) and a digest of its own over everything it asks, so that a request
// changed after admission, or held over to a newer observation, is recognised before its image is used.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "nomvel/agentic/agent_policy/run_ledger.hpp"
#include "nomvel/agentic/agent_protocol/text_binding.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_policy {

// The capture's longest window, from the earliest to the latest instant it may be taken at.
inline constexpr std::uint64_t kMaxScreenshotWindowMs = 5'000;

enum class ScreenshotRequestRefusal : std::uint8_t { Stale, Incomplete, Unsupported, Sensitive, OutOfWindow };

// The width and height limits, and two settings of the capture that are hashed and compared but not read here.
struct ScreenshotCaptureSettings {
  std::uint16_t max_width = 0;
  std::uint16_t max_height = 0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  friend bool operator==(const ScreenshotCaptureSettings&, const ScreenshotCaptureSettings&) = default;
};

struct ScreenshotRequest {
  observation::ObservationAck acknowledgement{};  // the observation's identity and acknowledgement digest
  PolicyDigest request_digest{};
  std::uint64_t sequence = 0;
  std::uint64_t earliest = 0;
  std::uint64_t latest = 0;
  ScreenshotCaptureSettings settings{};
  bool sent = false;
  friend bool operator==(const ScreenshotRequest&, const ScreenshotRequest&) = default;
};

// Refusals in this order: the stored acknowledgement is missing or no longer the observation's (stale); a frame
// was read incompletely (incomplete); the read was scoped to anything but the whole page or one single frame, a
// child document was not captured with it, or `pending_mark` (the caller's: the page still has a change pending)
// is set (unsupported); a node is secret or has no rectangle (sensitive: the picture would show what the text
// withholds, or what cannot be placed); the latest instant is before the earliest or more than 5,000 ms after it
// (out of window). Admitted, the request is not sent yet.
std::expected<ScreenshotRequest, ScreenshotRequestRefusal> admit_screenshot_request(
    std::uint64_t sequence, const observation::SemanticObservation& observation,
    const std::optional<observation::ObservationAck>& stored, std::uint64_t earliest, std::uint64_t latest,
    const ScreenshotCaptureSettings& settings, bool pending_mark = false);

// SHA-256 under its domain tag over the sequence, the acknowledgement, the bounds, the settings and the sent flag.
PolicyDigest screenshot_request_digest(const ScreenshotRequest& request);
// Sets the sent flag and the digest that covers it.
void mark_screenshot_sent(ScreenshotRequest& request);
// The request's acknowledgement is the current observation's: the same identity and the same digest.
bool screenshot_matches_observation(const ScreenshotRequest& request, const observation::SemanticObservation& current);

// A look the controller asks to hold: the observation it is a look of, and what it accepts of that look's stamp.
struct LookRequest {
  observation::ObservationAck observation{};
  agent_protocol::LookBinding accepts{};
  friend bool operator==(const LookRequest&, const LookRequest&) = default;
};
// A look held: the observation and the stamp it was bound to.
struct BoundLook {
  observation::ObservationAck observation{};
  agent_protocol::LookStamp stamp{};
};

// The look bound to the current one when `look_binding_status` finds it current; otherwise that status (7 class
// refused, 8 another text, 9 older) is the refusal.
std::expected<BoundLook, std::uint8_t> open_look_binding(const LookRequest& request,
                                                         const agent_protocol::LookStamp& current,
                                                         std::string_view current_text);
// Whether two bindings, or a binding and the current read, name the same observation and the same look: a repeated
// look or read.
bool same_binding(const BoundLook& a, const BoundLook& b);
bool same_binding(const BoundLook& binding, const observation::ObservationAck& current_read);

}  // namespace nomvel::agentic::agent_policy
