#pragma once
// What the model reads of one locate call, and the controller's bookkeeping beside it: the short line-oriented
// view of a locate result (refs, roles, match kinds and operations, never page texts), the checks that a kept view
// still belongs to its result and to the look the model holds, and the slot that tracks one awaited page reply
// through a bounded number of attempts.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/agentic/agent_protocol/text_binding.hpp"
#include "nomvel/agentic/observation/semantic_locate.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::uint32_t kLocateViewByteLimit = 8192;
inline constexpr std::size_t kLocateViewInitialBytes = 4096;
inline constexpr std::size_t kMaxLocateViewEntries = 32;

// The text's byte limit, and the binding a stamped view must pass: stamped with its text's length, a view is
// current while that length is within the binding's value and its class suits the binding's kind.
struct LocateRenderLimits {
  std::uint32_t max_text_bytes = kLocateViewByteLimit;
  agent_protocol::LookBinding binding{.value = kLocateViewByteLimit, .kind = 0};
  friend bool operator==(const LocateRenderLimits&, const LocateRenderLimits&) = default;
};

struct LocateViewSummary {
  std::uint8_t matches = 0;
  std::uint16_t matched = 0;
  std::uint16_t scanned = 0;
  std::uint16_t withheld_secret = 0;
  std::uint8_t sensitive = 0;  // kept entries of sensitivity "sensitive"
  bool truncated = false;
  friend bool operator==(const LocateViewSummary&, const LocateViewSummary&) = default;
};

// None for a result of more than 255 entries, whose counts a summary cannot hold.
std::optional<LocateViewSummary> locate_view_summary(const LocateResult& result);

struct LocateView {
  std::string text;
  ObservationDigest result_digest{};
  LocateCallIdentity call{};
  LocateViewSummary summary{};
  LocateRenderLimits limits{};
  friend bool operator==(const LocateView&, const LocateView&) = default;
};

// The view of a result: `ViewInconsistent` (5) before any text when the result contradicts itself, `ViewOverLimit`
// (4) when the text would pass the limit. Nothing partial is ever returned.
std::expected<LocateView, LocateFailure> render_locate_view(const LocateResult& result, const LocateRenderLimits& limits);

// A view stamped for the look the model holds.
struct BoundLocateView {
  LocateView view;
  agent_protocol::LookStamp stamp;
};

// Stamps the view with its text's length for `look_text` and checks the stamp against the view's binding: the bound
// view on status 10, else the stamper's refusal 3 or the status (7, 8, 9).
std::expected<BoundLocateView, std::uint8_t> bind_locate_view(LocateView view, std::string_view look_text);

bool locate_view_summary_matches(const LocateView& view, const LocateResult& result);
bool locate_view_identity_matches(const LocateView& view, const LocateResult& result);
// Identity, observation and summary all agree.
bool locate_view_matches_result(const LocateView& view, const LocateResult& result);

// One awaited page reply through at most 8 attempts.
enum class AttemptState : std::uint8_t {
  Idle = 0,
  AwaitingAnswer = 1,
  AwaitingResult = 2,
  Failed = 3,
  AwaitingAnswerAgain = 4,
  AwaitingResultAgain = 5,
  Done = 6,
  Exhausted = 7,
  NoSlot = 8,
};

inline constexpr std::uint8_t kMaxAttempts = 8;
inline constexpr std::uint8_t kAttemptAnswerAccepted = 11;
// The packed answers to an event the slot does not take, and to one for another request.
inline constexpr std::uint32_t kAttemptEventRefused = 8;
inline constexpr std::uint32_t kAttemptOtherRequest = 520;

using AttemptOutcome = std::array<std::uint8_t, 10>;

// What a done slot keeps; the caller's own record of the reply.
struct AttemptResultData {
  std::string data;
  friend bool operator==(const AttemptResultData&, const AttemptResultData&) = default;
};

struct AttemptSlot {
  AttemptState state = AttemptState::Idle;
  std::uint8_t attempts = 0;
  std::uint64_t request_number = 0;  // states 1, 2, 4 and 5
  AttemptResultData result{};        // state 6
  friend bool operator==(const AttemptSlot&, const AttemptSlot&) = default;
};

// Starts an attempt from an idle slot while at most 7 have started; the packed word, or 8 when it cannot start.
std::uint32_t start_attempt(AttemptSlot& slot, std::uint64_t request_number);
// Each answers the packed word: the new state in the low byte, the attempts in the second, the attempts left in the
// third; 8 for a state that does not take the event and 520 for another request number, changing nothing.
std::uint32_t attempt_answer(AttemptSlot& slot, std::uint64_t request_number, std::uint8_t answer_code);
std::uint32_t attempt_result(AttemptSlot& slot, std::uint64_t request_number, AttemptResultData data,
                             const AttemptOutcome& outcome);

struct FinishedAttempt {
  AttemptResultData result;
  std::uint8_t attempts = 0;
  friend bool operator==(const FinishedAttempt&, const FinishedAttempt&) = default;
};
// The result with its attempts for a done slot, else the slot itself.
std::variant<FinishedAttempt, AttemptSlot> finish_attempt_slot(AttemptSlot slot);

}  // namespace nomvel::agentic::observation
