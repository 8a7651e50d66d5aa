#pragma once
// Site time and the focus timer: the active-site tracker, the hourly bucket table the shell fills and hands to
// storage in batches, the focus session with its phases and allowances, and the small site-text rules they use.
// Everything is owned by the browser shell's thread; nothing here is shared or locks.
//
// Times are Unix milliseconds (signed 64-bit). The tracker measures durations with std::chrono::steady_clock, which
// on Linux is CLOCK_MONOTONIC and stands still while the machine is suspended: a sleeping machine is nobody looking
// at a site, so suspended time is never counted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/hosts.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core {

inline constexpr std::int64_t kMillisPerHour = 3'600'000;
inline constexpr std::size_t kMaxTimeBuckets = 4096;

// The hour a time falls in, rounded toward minus infinity.
std::int64_t hour_number(std::int64_t time_ms);

inline constexpr std::int64_t kMillisPerDay = 86'400'000;
// The local time zone's offset from UTC in force at that instant, in milliseconds east of UTC: the process's time
// zone (TZ, else the system's) read from the tz database, so that a daylight-saving change moves it.
std::int64_t local_offset_ms(std::int64_t time_ms);
// Local hours and days counted from 1970-01-01 00:00 local time: the time plus the offset in force at that instant,
// divided by an hour or a day and rounded toward minus infinity.
std::int64_t local_hour_number(std::int64_t time_ms);
std::int64_t local_day_number(std::int64_t time_ms);

// One bucket of a profile's batch.
struct TimeBucket {
  std::int64_t hour = 0;
  std::optional<std::string> site;
  std::int64_t millis = 0;
  std::uint32_t visits = 0;

  friend bool operator==(const TimeBucket&, const TimeBucket&) = default;
};

// Time a target was in front, ending at `end_ms`; `duration_ms` is positive.
struct ClosedSpan {
  ids::ProfileId profile;
  std::optional<std::string> site;
  std::int64_t end_ms = 0;
  std::int64_t duration_ms = 0;

  friend bool operator==(const ClosedSpan&, const ClosedSpan&) = default;
};

// Milliseconds and visits per (profile, hour, site), at most 4,096 keys. Additions saturate; once the table is
// full, time or a visit for a key it does not hold yet is dropped.
class TimeBucketTable {
 public:
  std::size_t size() const { return buckets_.size(); }
  // The bucket of that key, if the table holds it.
  std::optional<TimeBucket> bucket(ids::ProfileId profile, std::int64_t hour,
                                   std::optional<std::string_view> site) const;

  void count_visit(ids::ProfileId profile, std::string_view site, std::int64_t time_ms);
  // The distinct profiles of the table, ascending.
  std::vector<ids::ProfileId> profiles_present() const;
  // Removes the profile's buckets and returns them ordered by hour, then site (no site first).
  std::vector<TimeBucket> take_profile_batch(ids::ProfileId profile);
  // Puts back a batch that storage refused, with the same saturation and key limit.
  void return_batch(ids::ProfileId profile, std::span<const TimeBucket> batch);

 private:
  friend void time_add_span_by_hour(TimeBucketTable& table, const ClosedSpan& span);
  struct Key {
    ids::ProfileId profile;
    std::int64_t hour = 0;
    std::optional<std::string> site;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Value {
    std::int64_t millis = 0;
    std::uint32_t visits = 0;
  };
  // False when the key is new and the table is full.
  bool add(Key key, std::int64_t millis, std::uint32_t visits);

  std::map<Key, Value> buckets_;
};

// Spreads the span over hour buckets, the latest hour first: a span from 9:00 to 10:30 puts 30 minutes into hour 10
// and 60 into hour 9. Work is bounded by the table, not by the span's length.
void time_add_span_by_hour(TimeBucketTable& table, const ClosedSpan& span);

// What the front tab shows: a profile and, for a web page, its site.
struct SiteTarget {
  ids::ProfileId profile;
  std::optional<std::string> site;

  friend bool operator==(const SiteTarget&, const SiteTarget&) = default;
};

struct SiteVisit {
  ids::ProfileId profile;
  std::string site;

  friend bool operator==(const SiteVisit&, const SiteVisit&) = default;
};

struct TargetSwitch {
  std::optional<ClosedSpan> span;  // the time of the target that stopped being active
  std::optional<SiteVisit> visit;  // counted by the shell at the present time
};

class ActiveSiteTracker {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Moving to the same profile and site changes nothing (the start stays). Otherwise the active target is closed at
  // `now_ms` and `next` becomes active from `now`; a site that differs from the one last seen in its profile is a
  // visit.
  TargetSwitch switch_target(std::optional<SiteTarget> next, Instant now, std::int64_t now_ms);
  // The active target's time so far; none without a target or before a whole millisecond has passed. The target
  // keeps its start.
  std::optional<ClosedSpan> close_now(Instant now, std::int64_t now_ms) const;
  // Closes the active target up to now and starts it again from now, so that no time is counted twice.
  std::optional<ClosedSpan> close_and_restart(Instant now, std::int64_t now_ms);
  // The profile is gone: its last site is forgotten and, when it holds the active target, there is none any more.
  void forget(ids::ProfileId profile);

  const std::optional<SiteTarget>& active() const { return active_; }

 private:
  std::optional<SiteTarget> active_;
  Instant started_{};
  std::map<ids::ProfileId, std::string> last_site_;
};

// Storage's answer to one profile's batch: true when it was written.
using StoreTimeBatch =
    std::function<bool(ids::ProfileId profile, std::span<const TimeBucket> batch, std::int64_t retention_cutoff_hour)>;

// The shell's flush, in its fixed order: close the active target up to now and count it, then hand each profile's
// batch to storage with the retention cutoff, returning a refused batch to the table.
void flush_time_buckets(ActiveSiteTracker& tracker, TimeBucketTable& table, ActiveSiteTracker::Instant now,
                        std::int64_t now_ms, std::int64_t retention_cutoff_hour, const StoreTimeBatch& store);

// ---------------------------------------------------------------------------------------------------------------
// Focus timer.

inline constexpr std::string_view kFocusSessionSetting = "focus.session";
inline constexpr std::string_view kFocusBlockedSetting = "focus.blocked";
inline constexpr std::size_t kMaxFocusAllowances = 32;
inline constexpr std::int64_t kFocusAllowanceMs = 300'000;
inline constexpr std::uint16_t kMinFocusMinutes = 5;
inline constexpr std::uint16_t kMaxFocusMinutes = 180;
// A status lists at most this many phase changes, the latest ones; it counts all of them.
inline constexpr std::size_t kMaxListedPhaseChanges = 16;
inline constexpr std::size_t kMaxShutSiteEntryBytes = 2048;

struct FocusPlan {
  std::uint16_t minutes = 25;
  bool breaks = true;

  friend bool operator==(const FocusPlan&, const FocusPlan&) = default;
};
NOMVEL_JSON_TYPE(FocusPlan);

enum class FocusPhase : std::uint8_t { Focus, Break, LongBreak };
NOMVEL_JSON_TYPE(FocusPhase);

// A shut site let through until `until_ms`.
struct FocusAllowance {
  std::string site;
  std::int64_t until_ms = 0;

  friend bool operator==(const FocusAllowance&, const FocusAllowance&) = default;
};
NOMVEL_JSON_TYPE(FocusAllowance);

struct FocusSession {
  FocusPlan plan;
  std::int64_t started_ms = 0;
  FocusPhase phase = FocusPhase::Focus;
  std::int64_t phase_started_ms = 0;
  std::int64_t phase_ends_ms = 0;
  std::uint32_t rounds = 0;
  std::int64_t focused_ms = 0;
  std::vector<FocusAllowance> allowances;

  friend bool operator==(const FocusSession&, const FocusSession&) = default;
};
NOMVEL_JSON_TYPE(FocusSession);

struct FocusBreakMinutes {
  std::uint32_t short_break = 0;
  std::uint32_t long_break = 0;
};
// Short: a fifth of the round, at least 3 and at most 20 minutes; long: three short ones, at most 30.
FocusBreakMinutes focus_break_minutes(std::uint16_t plan_minutes);
std::int64_t focus_phase_length_ms(const FocusPlan& plan, FocusPhase phase);

// A session that starts now with a focus round: started and in its phase since `now_ms`, the round ending
// `minutes` × 60,000 ms later, nothing focused or allowed yet.
FocusSession focus_session_start(const FocusPlan& plan, std::int64_t now_ms);

// A session as the shell may run it: a plan of 5 to 180 minutes, breaks only in a plan with breaks, started ≤ phase
// start < phase end ≤ phase start + the phase's length, no negative focused time, at most 32 allowances.
bool focus_session_is_valid(const FocusSession& session);
// The stored "focus.session" value; none when it does not read or is not valid (the shell then drops it).
std::optional<FocusSession> read_focus_session(std::string_view json);

struct FocusPhaseChange {
  FocusPhase left = FocusPhase::Focus;
  std::optional<FocusPhase> entered;  // none: the session ended with the phase it left

  friend bool operator==(const FocusPhaseChange&, const FocusPhaseChange&) = default;
};

struct FocusFinished {
  std::int64_t started_ms = 0;
  std::int64_t ended_ms = 0;  // the end of the last round
  std::int64_t focused_ms = 0;
  std::uint32_t rounds = 0;

  friend bool operator==(const FocusFinished&, const FocusFinished&) = default;
};

struct FocusStatus {
  // The latest changes, oldest first, at most kMaxListedPhaseChanges of them.
  std::vector<FocusPhaseChange> changes;
  std::uint64_t change_count = 0;
  // Set when the session is over; the shell then removes it.
  std::optional<FocusFinished> finished;
};

// Advances the session to `now_ms`: drops expired allowances and walks the phases that ended. A long absence costs
// no more than a few cycles of work: whole cycles of four rounds are skipped arithmetically.
FocusStatus focus_session_status(FocusSession& session, std::int64_t now_ms);
// Finished rounds plus, during a focus phase, the running round up to now.
std::int64_t focused_millis(const FocusSession& session, std::int64_t now_ms);

struct ShutSites {
  std::vector<std::string> sites;
  std::vector<FocusAllowance> allowances;
};
// The sites to shut now with their allowances; none outside a running focus phase or without shut sites.
std::optional<ShutSites> shut_sites_now(const FocusSession& session, std::span<const std::string> shut_sites,
                                        std::int64_t now_ms);
// Lets a shut site through for five minutes, never past the round; false outside a running focus phase or when 32
// allowances are live already.
bool focus_add_interval(FocusSession& session, std::string_view site, std::int64_t now_ms);

// The host a "focus.blocked" entry shuts: a domain name in lower case without a leading "www."; none for an entry
// that is no http(s) host name (IP addresses included).
std::optional<std::string> shut_site_entry(std::string_view text);

}  // namespace nomvel::core
