#pragma once
// The page runtime of one Work resource view: one DevTools session on the view that finds the main frame, opens a
// private world, installs the page runtime there once and then carries the view's captures and actions into it, one
// at a time. The world keeps what the runtime learnt of the page between calls, so an action names what an earlier
// capture showed. A session whose world went (the page navigated, a call failed) is dropped and the next call opens a
// new one; a call that failed on a world opened before it is tried once more on a new world. The runtime lives and
// goes with its view. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/semantic_cdp_action.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// A capture hands the runtime at most this many commands.
inline constexpr std::size_t kWorkViewCaptureCommands = 12;
// The world name's prefix; each session of a view adds its own number.
inline constexpr std::string_view kWorkViewWorldPrefix = "nomvel-work-view-";

// The runtime's readiness as an observation reads it.
inline constexpr std::uint8_t kWorkRuntimeBusy = 0;
inline constexpr std::uint8_t kWorkRuntimeIdle = 1;
inline constexpr std::uint8_t kWorkRuntimeUnavailable = 2;

class WorkViewRuntime final : public SemanticActionState {
 public:
  // A capture's answers, one runtime answer per command in order; none when the capture failed.
  using CaptureDone = std::function<void(std::optional<std::vector<std::string>>)>;
  // An action's settling: its serial and the runtime's evidence text of what the page did.
  using ActionSettled = std::function<void(std::uint64_t serial, std::string record)>;

  WorkViewRuntime(std::shared_ptr<platform::webview2::WebView> view, ActionSettled settled);
  ~WorkViewRuntime() override;
  WorkViewRuntime(const WorkViewRuntime&) = delete;
  WorkViewRuntime& operator=(const WorkViewRuntime&) = delete;

  // 0 while a capture or an action is in the runtime, 1 when it can take one, 2 without a view.
  std::uint8_t readiness() const;
  // Hands the commands (1 to 12, each one runtime command) to the runtime; false, with `done` not called, when the
  // runtime is busy, the commands are not acceptable or the first call could not be sent.
  bool start_capture(std::vector<std::string> commands, CaptureDone done);

  // The semantic action path: the state is ready while the view is there and nothing is in the runtime; the
  // prepared call goes into the view's world, and a proposal of input is relayed until the runtime's verdict,
  // which settles the action through `settled`.
  SemanticStateFacts facts() const override;
  void send_prepared_action(PendingSemanticCdpAction pending, AgentCdpRequest call) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace nomvel::engine
