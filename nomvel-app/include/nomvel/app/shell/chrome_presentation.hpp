#pragma once
// The barrier between a tab's committed page and its first paint: the page's native view stays hidden until the
// browser's own chrome has been verified to show exactly the committed URL. One barrier per tab hands the tab's
// projection to the desktop, takes the verdict back through the mailbox, retries with a bounded backoff inside a hard
// deadline and only then asks the engine to reveal the view; a barrier that cannot be passed retires the view.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
class ShellViewHooks;
class ShellMessage;

inline constexpr auto kPresentationDeadline = std::chrono::seconds(10);
inline constexpr std::uint8_t kPresentationAttemptLimit = 20;
inline constexpr std::array<std::chrono::milliseconds, 7> kPresentationBackoff = {
    std::chrono::milliseconds(25),  std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800),
    std::chrono::milliseconds(1000)};

inline constexpr std::uint8_t kPresentationRetryDue = 150;
inline constexpr std::uint8_t kPresentationVerdictKind = 151;

namespace presentation_reason {
inline constexpr std::string_view kNotVerifiedBeforeDeadline =
    "privileged chrome did not verify the committed URL before its deadline";
inline constexpr std::string_view kAdmissionUnavailable = "privileged chrome presentation admission remained unavailable";
inline constexpr std::string_view kNoCallbackIngress = "asynchronous privileged presentation has no callback ingress";
inline constexpr std::string_view kRejected = "privileged chrome rejected the exact committed URL projection";
inline constexpr std::string_view kHardDeadline = "exact presentation barrier exceeded its hard deadline";
inline constexpr std::string_view kCallbackUnavailable = "privileged chrome presentation callback remained unavailable";
inline constexpr std::string_view kRetryQueueUnavailable = "privileged presentation retry queue is unavailable";
inline constexpr std::string_view kLayoutNotAdmitted =
    "first content layout was not admitted after privileged chrome verification";
inline constexpr std::string_view kDispatcherUnavailable = "native presentation dispatcher remained unavailable";
inline constexpr std::string_view kRevealUnsupported = "gated native presentation acknowledgement is unsupported";
}  // namespace presentation_reason
inline constexpr std::string_view kMalformedPresentationUrl = "engine: rejected malformed native presentation URL";

struct PresentationBarrier {
  std::string committed_url;
  MonotonicInstant deadline{};
  std::uint64_t view_generation = 0;
  bool verified = false;
  bool awaiting_verdict = false;
  std::uint8_t attempts = 0;  // saturates at 255
};

struct PresentedView {
  std::uint64_t view_generation = 0;
  std::string url;
};

// A tab opened in the background, to be activated once revealed if the tab that was active then still is.
struct DeferredActivation {
  core::ids::ItemId active_then;
  bool pending = false;
};

struct ChromePresentationState {
  ChromePresentationState();
  ChromePresentationState(const ChromePresentationState&) = delete;
  ChromePresentationState& operator=(const ChromePresentationState&) = delete;
  ~ChromePresentationState();

  std::map<core::ids::ItemId, PresentationBarrier> presentation_barriers;
  std::map<core::ids::ItemId, PresentedView> presented_views;
  std::map<core::ids::ItemId, DeferredActivation> deferred_activations;
};

// The verdict the chrome's callback posts as message 151 (byte 1 the verdict, this record owned at byte 8).
struct PresentationVerdictRecord {
  std::uint64_t view_generation = 0;
  std::string committed_url;
  std::string projection_revision;
  core::ids::ItemId item;
  std::optional<core::ids::ItemId> focused_active_item;
};
inline constexpr std::size_t kPresentationVerdictAt = 8;

void on_committed_url(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item, std::uint64_t generation,
                      std::string url_text);
void on_presentation_retry_due(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item,
                               std::uint64_t generation, MonotonicInstant deadline);
// The chrome asked for everything anew, so its document can take a presentation now: every barrier not yet verified
// takes its due retry at once instead of at its retry moment. The projections sent anew just before made any verdict
// still on its way stale, so an awaited dispatch is counted as unanswered, as at its retry.
void retry_presentations_now(ShellState& state, ShellViewHooks& hooks);
void on_presentation_verdict(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item,
                             std::uint64_t generation, std::string_view committed_url,
                             std::optional<core::ids::ItemId> focused_at_dispatch, std::string_view revision,
                             std::uint8_t verdict);
// Messages 150 and 151; any other message is left alone.
void take_presentation_message(ShellState& state, ShellViewHooks& hooks, ShellMessage& message);

void attempt_presentation(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item, std::uint64_t generation);
void admit_first_content_layout(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item,
                                std::uint64_t generation);
void retry_or_retire_presentation(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item,
                                  std::uint64_t generation, std::string_view reason);
void retire_exact_hidden_view(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item,
                              std::uint64_t generation, std::string_view reason);
void clear_presentation_state(ShellState& state, core::ids::ItemId item);
bool presentation_url_matches(const ShellState& state, core::ids::ItemId item, const PresentationBarrier& barrier);
void drop_presentation_barrier(ShellState& state, core::ids::ItemId item, std::uint64_t generation);
// The view generation of the tab's current page: a pending barrier's, else the one last revealed.
std::optional<std::uint64_t> presented_generation_of(const ShellState& state, core::ids::ItemId item);

// A new barrier's hard deadline: 10 seconds on, or now when that overflows the clock.
MonotonicInstant presentation_barrier_deadline(MonotonicInstant now);
// When a retry may run: the earlier of now + the backoff for the attempt index and the deadline (now on overflow).
MonotonicInstant presentation_retry_moment(MonotonicInstant now, std::uint8_t attempt_index,
                                           MonotonicInstant deadline);

}  // namespace nomvel::app
