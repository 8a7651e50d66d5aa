#pragma once
// The bounded capture of a discovery call's streamed answer. A capture belongs to one call of one context: it opens
// only on a ready context of the call's identity, takes the streamed pieces while that identity holds and the text
// stays within 65,536 bytes, and hands the whole text to the answer reader only when the call is still the one it
// was opened for. Any refusal closes the capture and drops what it held, so that nothing partial is ever read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace nomvel::agentic::agent_manifest_discovery {

inline constexpr std::size_t kMaxDiscoveryTextBytes = 65'536;

// The context and call identity fields the controller's state and the context both carry.
struct DiscoveryCallIdentity {
  std::array<std::uint8_t, 16> context{};
  std::uint64_t context_generation = 0;
  std::uint64_t call = 0;
  std::uint64_t counters = 0;
  friend bool operator==(const DiscoveryCallIdentity&, const DiscoveryCallIdentity&) = default;
};

// The controller's state of the call as it stands now.
struct DiscoveryCallState {
  DiscoveryCallIdentity identity;
  std::uint64_t call_counter = 0;
  bool stop_pending = false;
};

struct DiscoveryContextState {
  DiscoveryCallIdentity identity;
  bool ready = false;
};

enum class CaptureRefusal : std::uint8_t { NotReady, IdentityChanged, Closed, TooLong, CallChanged, Progress };

class DiscoveryCapture {
 public:
  const std::string& text() const { return text_; }
  bool closed() const { return closed_; }

 private:
  DiscoveryCapture() = default;
  friend std::expected<DiscoveryCapture, CaptureRefusal> open_discovery_capture(const DiscoveryCallState& call,
                                                                                const DiscoveryContextState& context);
  friend std::expected<void, CaptureRefusal> append_discovery_text(DiscoveryCapture& capture,
                                                                   const DiscoveryCallState& call,
                                                                   std::span<const std::string_view> pieces);
  friend std::expected<std::string, CaptureRefusal> take_discovery_text(DiscoveryCapture& capture,
                                                                        const DiscoveryCallState& call,
                                                                        const std::function<bool()>& progress_accepts);
  CaptureRefusal close(CaptureRefusal why);

  DiscoveryCallIdentity identity_;
  std::uint64_t call_counter_ = 0;
  std::string text_;
  bool closed_ = false;
};

// Opens on a ready context whose identity is the call's, with room for the whole text reserved.
std::expected<DiscoveryCapture, CaptureRefusal> open_discovery_capture(const DiscoveryCallState& call,
                                                                       const DiscoveryContextState& context);

// The pieces of one delivery, in order, all or none.
std::expected<void, CaptureRefusal> append_discovery_text(DiscoveryCapture& capture, const DiscoveryCallState& call,
                                                          std::span<const std::string_view> pieces);

// The captured text, once the capture is open, the call counter and identity are the same, no stop is pending and
// the progress check accepts the observation (asked last). The capture closes either way: it is read at most once.
std::expected<std::string, CaptureRefusal> take_discovery_text(DiscoveryCapture& capture,
                                                               const DiscoveryCallState& call,
                                                               const std::function<bool()>& progress_accepts);

// The captured text handed to `read` (the extraction answer reader), and its result; nothing is read on a refusal.
template <class Read>
auto finish_discovery_capture(DiscoveryCapture& capture, const DiscoveryCallState& call,
                              const std::function<bool()>& progress_accepts, Read&& read)
    -> std::expected<std::invoke_result_t<Read, std::string_view>, CaptureRefusal> {
  auto text = take_discovery_text(capture, call, progress_accepts);
  if (!text) return std::unexpected(text.error());
  return std::forward<Read>(read)(std::string_view(*text));
}

}  // namespace nomvel::agentic::agent_manifest_discovery
