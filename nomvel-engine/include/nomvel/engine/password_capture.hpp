#pragma once
// What a page's password-capture helper answers, and what the engine keeps of it per view: what the user typed as a
// user name, what was submitted, and the save offer made to the browser shell. Passwords live only in wiped texts;
// the answer text itself and every buffer its reading takes are wiped before they are freed. UI thread only.

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/vault/secret.hpp"

namespace nomvel::engine {

// The poll run in the page; "__LEAVING__" stands for whether the page is being left.
inline constexpr std::string_view kPasswordCapturePollScript =
    "(()=>{try{const c=window.__nomvel_password_capture_v1__;return c&&typeof c.poll==='function'?c.poll(__LEAVING__):"
    "null}catch(_){return null}})()";
std::string password_capture_poll_script(bool leaving);

inline constexpr std::size_t kMaxPasswordCaptureAnswerBytes = 12'544;
inline constexpr std::size_t kMaxCapturedPasswordBytes = 1'024;
inline constexpr std::chrono::seconds kPendingUsernameLifetime{600};
inline constexpr std::chrono::seconds kPendingSubmissionLifetime{120};
inline constexpr std::chrono::seconds kPasswordOfferLifetime{300};
inline constexpr std::chrono::milliseconds kActivePasswordPollDelay{200};
inline constexpr std::chrono::milliseconds kIdlePasswordPollDelay{1'500};

struct PendingUsername {
  std::string origin;
  std::string username;
  EngineInstant expires;
};
struct PendingSubmission {
  std::string origin;
  std::optional<std::string> username;
  vault::SecretText password;
  EngineInstant expires;
  std::optional<std::uint64_t> document{};  // the epoch of the document that sent it, when known
};
struct PasswordSaveOffer {
  std::string origin;
  std::optional<std::string> username;
  vault::SecretText password;
  EngineInstant expires;
  std::uint32_t number = 0;
};

// A view's capture records; they go with the view.
struct PasswordCaptureState {
  std::optional<PendingUsername> username;
  std::optional<PendingSubmission> submission;
  std::optional<PasswordSaveOffer> offer;
  std::uint32_t offer_number = 0;  // the last one given
  bool poll_in_flight = false;
};

// Whether a save offer is due, and its number when it is. None while the current offer is still within its 300
// seconds for the same origin and password and the user name is absent or the same. Otherwise a pending user name of
// the same origin that has not expired is taken (it fills a missing user name), the offer number is raised (never
// 0) and the new offer is kept.
std::optional<std::uint32_t> offer_password_save(PasswordCaptureState& state, std::string_view origin,
                                                 std::optional<std::string> username, vault::SecretText password,
                                                 EngineInstant now);

// The submission still pending at `now`, if any.
const PendingSubmission* live_pending_submission(const PasswordCaptureState& state, EngineInstant now);

// What the engine does after an answer.
enum class PasswordPollNext : std::uint8_t {
  None,    // nothing: the page is being left
  Soon,    // poll again after 200 ms
  Later,   // poll again after 1,500 ms
  Cancel,  // the view's profile does not capture: its poll is cancelled
};
struct PasswordCaptureOutcome {
  std::optional<std::uint32_t> offer;  // a save offer to report, with its number
  PasswordPollNext next = PasswordPollNext::None;
  friend bool operator==(const PasswordCaptureOutcome&, const PasswordCaptureOutcome&) = default;
};
std::optional<std::chrono::milliseconds> password_poll_delay(PasswordPollNext next);

struct PasswordCaptureAnswer {
  bool captures = false;     // the view has a profile entry that names a profile
  bool same_target = false;  // the view's event target is still the one the poll was made for
  std::string page_origin;   // the page's origin as the engine knows it
  std::string answer;        // the helper's answer as JSON; wiped here
  bool leaving = false;
  EngineInstant now;
  std::optional<std::uint64_t> document{};  // the document the answer is for, when known
};

// One answer of the helper for the view whose records are `state`. The reading's buffers come from `buffers`.
PasswordCaptureOutcome take_password_capture_answer(PasswordCaptureState& state, PasswordCaptureAnswer answer,
                                                    std::pmr::memory_resource* buffers = vault::wiping_memory());

}  // namespace nomvel::engine
