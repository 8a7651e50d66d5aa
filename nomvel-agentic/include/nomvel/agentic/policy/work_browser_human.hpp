#pragma once
// The hold cell of one Work page: made by the hand-over side before the page is opened, claimed by the page record
// that opens it, and settled once when the page stops being the record's (ended, handed to the person, taken by
// another leaseholder, expired). Several threads share a hold: the registry claims and settles it under the Work
// side's registry lock, while other parties settle it and wait on it without that lock, so the outcome byte only
// moves by compare-and-swap and a settled outcome never changes again. Waiters are woken by whichever settle wins,
// outside the waiter list's lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {
struct SharedPageRecord;
}

namespace nomvel::agentic::policy {

using HoldInstant = std::chrono::steady_clock::time_point;

// A hold runs at most this long after it is made.
inline constexpr std::chrono::seconds kPageHoldSpan{540};
// A hold stops taking waiters at this many; a further one is refused rather than growing the list.
inline constexpr std::size_t kPageHoldWaiterLimit = 32;

// The outcome byte: open, claimed by a page record, then one of the settled outcomes.
inline constexpr std::uint8_t kHoldOpen = 0;
inline constexpr std::uint8_t kHoldClaimed = 1;
inline constexpr std::uint8_t kHoldReleased = 2;
inline constexpr std::uint8_t kHoldOwnerChanged = 3;
inline constexpr std::uint8_t kHoldExpired = 4;
inline constexpr std::uint8_t kHoldEnded = 5;
inline constexpr std::uint8_t kHoldCancelled = 6;

// The reasons a hold is settled for; the registry always settles with `kSettleEnded`.
inline constexpr std::uint8_t kSettleCancelled = 0;
inline constexpr std::uint8_t kSettleFailed = 1;
inline constexpr std::uint8_t kSettleReleased = 2;
inline constexpr std::uint8_t kSettleOwnerChanged = 3;
inline constexpr std::uint8_t kSettleExpired = 4;
inline constexpr std::uint8_t kSettleEnded = 5;
inline constexpr std::uint8_t kSettleContextCancelled = 6;

struct PageHold {
  observation::Id128 page_id{};
  observation::Id128 scope_id{};
  std::string url_text;
  observation::Id128 owner_token{};
  HoldInstant deadline{};
  std::atomic<std::uint8_t> outcome{kHoldOpen};
  std::mutex waiters_mutex;
  std::vector<std::function<void()>> waiters;
};

// A hold for the page `page_id` of the scope `scope_id` at `url_text`, owned by `owner_token`, running until `now`
// plus `span` at most 540 seconds.
std::shared_ptr<PageHold> new_page_hold(const observation::Id128& page_id, const observation::Id128& scope_id,
                                        std::string_view url_text, const observation::Id128& owner_token,
                                        HoldInstant now, std::chrono::nanoseconds span);

// The hold's outcome byte.
std::uint8_t page_hold_outcome(const PageHold& hold);

// Settles an open or claimed hold with the outcome of `reason` (0 and 1 end it, 2 to 6 are their own outcome) and
// wakes every waiter once. True for the call that settled it; a hold settled already is left as it is.
bool advance_page_record_state(PageHold& hold, std::uint8_t reason);

// Claims an open hold for a record opened at `start_url` for `caller_page_id` in the registry whose second
// identifier is `scope_id`: every one of them must be the hold's, and the hold must not have expired at `now` (an
// expired one is settled with 4). False for no start URL, any mismatch, or a claim lost to another settle.
bool claim_page_hold(std::optional<std::string_view> start_url, PageHold& hold, const observation::Id128& caller_page_id,
                     const observation::Id128& scope_id, HoldInstant now);

// Settles the hold with 3 when `lease_token` is not its owner, then with 4 when it has expired at `now`; whether it is
// still claimed afterwards.
bool check_page_hold_owner(PageHold& hold, const observation::Id128& lease_token, HoldInstant now);

// Registers `wake` to be called once when the hold is settled. False (and `wake` dropped uncalled) when the hold is
// settled already or has `kPageHoldWaiterLimit` waiters; the caller then reads the outcome instead of waiting.
bool add_page_hold_waiter(PageHold& hold, std::function<void()> wake);

// The record-clock check: an instant earlier than the record's clock mark ends the record (its hold settled, end
// reason 4 unless one is recorded, state 9) and answers 5; otherwise the mark moves to `now` and the answer is 10.
std::uint8_t mark_page_record_clock(observation::SharedPageRecord& record, HoldInstant now);

}  // namespace nomvel::agentic::policy
