#pragma once
// What the screenshot path asks of the agent policy and the run: the policy's verdict and request building, the
// wire form, the send, the reading of the reply event and the model turn that carries the image.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/conditional_wait.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

struct ScreenshotLimits {
  std::uint32_t width = 1'280;
  std::uint32_t height = 800;
  std::uint32_t pixels = 1'024'000;
  std::uint32_t bytes = 5'242'880;
  friend bool operator==(const ScreenshotLimits&, const ScreenshotLimits&) = default;
};

enum class ScreenshotPolicyAnswer : std::uint8_t { Refused, NotNeeded, Allowed, AllowedScreened };

struct ScreenshotRequest {
  ScreenshotLimits limits;
  std::uint64_t deadline_ms = 0;
  std::uint64_t sequence = 0;
  OpenScreenshotRequest record;
};

// The reply event read: an image, or none with a failure detail or with nothing (recorded for the run).
struct ScreenshotReply {
  bool has_image = false;
  std::optional<ScreenshotFault> failure;
};

struct ScreenshotRecord {
  std::vector<std::uint8_t> image;
};

inline constexpr std::uint8_t kScreenshotSent = 11;

class ScreenshotPort {
 public:
  virtual ~ScreenshotPort() = default;
  virtual ScreenshotPolicyAnswer screenshot_policy(std::uint64_t sequence, const ObservedPageRecord& summary,
                                                   std::uint64_t deadline_ms) = 0;
  // The request under the limits, or the policy's refusal byte.
  virtual std::expected<ScreenshotRequest, ScreenshotRequestFault> build_screenshot_request(
      const ScreenshotLimits& limits, std::uint64_t deadline_ms, std::uint64_t sequence) = 0;
  virtual std::optional<std::vector<std::uint8_t>> encode_screenshot_request(const ScreenshotRequest& request,
                                                                             bool screened) = 0;
  // kScreenshotSent when the agent runtime (or the external host) took the request.
  virtual std::uint8_t send_screenshot_request(const std::vector<std::uint8_t>& wire) = 0;
  // The registration's result slot already holds the answer to the request.
  virtual bool screenshot_answered() = 0;
  virtual ScreenshotReply read_screenshot_reply(const RuntimeData<3>& event) = 0;
  // Records a reply without an image in the registration; false when the registration refuses it.
  virtual bool register_screenshot_result(const RuntimeData<3>& event) = 0;
  virtual std::optional<ScreenshotRecord> convert_screenshot_result(const RuntimeData<3>& event) = 0;
  // The screened image turned out not to be needed.
  virtual bool image_unneeded() = 0;
  // The agent image policy's fetch; true when done.
  virtual bool fetch_policy_image(const ScreenshotRecord& record) = 0;
  virtual asio::awaitable<ControllerResult<StepOutcome>> screenshot_turn(ScreenshotRecord record) = 0;
};

}  // namespace nomvel::agent_controller
