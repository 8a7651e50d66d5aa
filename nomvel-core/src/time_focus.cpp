/*
 * Counts time and visits per profile, hour and site, and runs focus sessions. ActiveSiteTracker
 * turns target changes into closed spans, time_add_span_by_hour cuts a span into hour buckets, and
 * flush_time_buckets hands the buckets to a store callback profile by profile, putting back what
 * the store refuses. A focus session has no timer: focus_session_status catches it up with the
 * given time when called, and the other session functions read the session as it stands. Times are
 * passed in by the caller, and sums that could pass 64 bits are held at the limit.
 */
#include "nomvel/core/time_focus.hpp"

#include <algorithm>
#include <ctime>
#include <deque>
#include <limits>
#include <utility>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/url/url.hpp"
#include "module_paths.hpp"

namespace nomvel::core {

namespace {

constexpr std::int64_t kMillisPerMinute = 60'000;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Spans and totals may come from damaged stored values; wide arithmetic keeps every step exact before it is held
// at the 64-bit limits.
using Wide = __int128;

// Clamps instead of wrapping, so a damaged total can stick at a limit but cannot flip its sign.
std::int64_t saturate(Wide v) {
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return static_cast<std::int64_t>(v);
}

// Comparing b with the room left avoids an overflowing sum: with a two below the maximum, b = 5
// gives the maximum. Past that test b fits in 32 bits.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const auto max = std::numeric_limits<std::uint32_t>::max();
  return b >= max - a ? max : static_cast<std::uint32_t>(a + b);
}

// Rounds finished, held near the largest count on the same place in the cycle of four, so that a long break keeps
// following every fourth round even once the count no longer grows.
std::uint32_t add_rounds(std::uint32_t rounds, std::uint64_t finished) {
  const std::uint64_t sum = std::uint64_t{rounds} + finished;
  if (sum <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(sum);
  // The constant ends in two zero bits, and the sum's own low bits fill them. One round added to
  // 0xFFFFFFFF gives 0x100000000, which is stored as 0xFFFFFFFC, still a multiple of four.
  return 0xFFFF'FFFCu | static_cast<std::uint32_t>(sum & 3);
}

// C++ division truncates towards zero, which would put the moment just before time zero in hour 0.
// Rounding down puts -1 ms in hour -1, so hours and days before zero have full length too.
Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Counts hours without any zone offset. Buckets use this numbering, so their keys do not shift
// when the local zone changes.
std::int64_t hour_number(std::int64_t time_ms) {
  return static_cast<std::int64_t>(floor_div(time_ms, kMillisPerHour));
}

std::int64_t local_offset_ms(std::int64_t time_ms) {
  // The offset of the second the instant falls in: zones change their offset only on whole seconds.
  const auto seconds = static_cast<std::time_t>(floor_div(time_ms, std::int64_t{1000}));
  std::tm local{};
  // The call fails when the year does not fit in tm; such a time is treated as having no offset.
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
}

// The sum is made in wide arithmetic because adding the offset to a time near the 64-bit limit
// could overflow; the quotient fits again.
std::int64_t local_hour_number(std::int64_t time_ms) {
  return static_cast<std::int64_t>(floor_div(Wide{time_ms} + local_offset_ms(time_ms), Wide{kMillisPerHour}));
}

// Uses the offset in force at that very instant, so the day turns at local midnight on either side
// of a clock change.
std::int64_t local_day_number(std::int64_t time_ms) {
  return static_cast<std::int64_t>(floor_div(Wide{time_ms} + local_offset_ms(time_ms), Wide{kMillisPerDay}));
}

// ---------------------------------------------------------------------------------------------------------------
// Bucket table.

bool TimeBucketTable::add(Key key, std::int64_t millis, std::uint32_t visits) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // The cap refuses new keys only. Looking the key up first lets existing buckets keep growing
    // in a full table.
    if (buckets_.size() >= kMaxTimeBuckets) return false;
    it = buckets_.emplace(std::move(key), Value{}).first;
  }
  it->second.millis = saturate(Wide{it->second.millis} + millis);
  it->second.visits = saturating_add(it->second.visits, visits);
  return true;
}

// No site asks for the bucket stored without a site, not for a sum over sites.
std::optional<TimeBucket> TimeBucketTable::bucket(ids::ProfileId profile, std::int64_t hour,
                                                  std::optional<std::string_view> site) const {
  Key key{profile, hour, site ? std::optional<std::string>(*site) : std::nullopt};
  const auto it = buckets_.find(key);
  if (it == buckets_.end()) return std::nullopt;
  // The site is moved out of the lookup key, which is finished with; the stored key stays
  // untouched.
  return TimeBucket{hour, std::move(key.site), it->second.millis, it->second.visits};
}

// Adds a visit with no time; time arrives separately through spans. In a full table a visit that
// needs a new bucket is dropped, as the result of add is not used.
void TimeBucketTable::count_visit(ids::ProfileId profile, std::string_view site, std::int64_t time_ms) {
  add(Key{profile, hour_number(time_ms), std::string(site)}, 0, 1);
}

// Keys are sorted by profile first, so equal profiles are neighbours and comparing with the last
// one found is enough. The result is a copy, which lets flush_time_buckets empty the table while
// going through it.
std::vector<ids::ProfileId> TimeBucketTable::profiles_present() const {
  std::vector<ids::ProfileId> out;
  for (const auto& [key, value] : buckets_) {
    if (out.empty() || out.back() != key.profile) out.push_back(key.profile);
  }
  return out;
}

std::vector<TimeBucket> TimeBucketTable::take_profile_batch(ids::ProfileId profile) {
  std::vector<TimeBucket> out;
  // The smallest hour with no site sorts before any other key of the profile, because an empty
  // optional compares less than a filled one.
  auto it = buckets_.lower_bound(Key{profile, kI64Min, std::nullopt});
  while (it != buckets_.end() && it->first.profile == profile) {
    // The iterator steps on before its node leaves the map, since it could not be advanced
    // afterwards. Extracting also makes the key writable, so the site string can be moved instead
    // of copied.
    auto node = buckets_.extract(it++);
    out.push_back(TimeBucket{node.key().hour, std::move(node.key().site), node.mapped().millis,
                             node.mapped().visits});
  }
  return out;
}

// Goes through add, so the batch merges with whatever was counted since it was taken instead of
// overwriting it.
void TimeBucketTable::return_batch(ids::ProfileId profile, std::span<const TimeBucket> batch) {
  for (const auto& b : batch) add(Key{profile, b.hour, b.site}, b.millis, b.visits);
}

// Works backwards from the end. A span of 90 minutes ending 10 minutes into hour 5 puts 10 minutes
// in hour 5, 60 in hour 4 and 20 in hour 3. A duration of zero or less adds nothing.
void time_add_span_by_hour(TimeBucketTable& table, const ClosedSpan& span) {
  Wide end = span.end_ms;
  Wide rest = span.duration_ms;
  while (rest > 0) {
    // The end is exclusive: a span ending exactly on the hour belongs to the hour before. This
    // also makes part at least 1, so the loop moves forward.
    const Wide hour = floor_div(end - 1, kMillisPerHour);
    const Wide part = std::min(end - hour * kMillisPerHour, rest);
    // Zero visits, because the tracker reports visits apart from spans.
    if (table.add({span.profile, static_cast<std::int64_t>(hour), span.site}, static_cast<std::int64_t>(part), 0)) {
      rest -= part;
      end -= part;
      continue;
    }
    // The table is full, so the rest of the span can only reach hours the table already holds for this profile
    // and site. Walking those instead of every hour keeps a span of any length (up to the largest duration the
    // tracker reports) to a bounded amount of work.
    const Wide begin = end - rest;
    const auto first = static_cast<std::int64_t>(floor_div(begin, kMillisPerHour));
    // Hours from the refused one upwards are left out: later ones were credited by the loop above,
    // and crediting them again would count their time twice.
    for (auto it = table.buckets_.lower_bound({span.profile, first, std::nullopt});
         it != table.buckets_.end() && it->first.profile == span.profile && it->first.hour < hour; ++it) {
      if (it->first.site != span.site) continue;
      // Clips the hour to the remaining span, which matters for the first hour, where the span may
      // begin midway.
      const Wide from = std::max(begin, Wide{it->first.hour} * kMillisPerHour);
      const Wide to = std::min(end, Wide{it->first.hour + 1} * kMillisPerHour);
      it->second.millis = saturate(Wide{it->second.millis} + (to - from));
    }
    // Time in hours that have no bucket is dropped here.
    return;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Active-site tracker.

TargetSwitch ActiveSiteTracker::switch_target(std::optional<SiteTarget> next, Instant now, std::int64_t now_ms) {
  if (!active_ && !next) return {};
  // Staying on the same target leaves started_ alone, so the running span continues unbroken.
  if (active_ && next && *active_ == *next) return {};
  TargetSwitch out;
  // The span has to be closed while active_ and started_ still describe the old target.
  out.span = close_now(now, now_ms);
  active_ = std::move(next);
  started_ = now;
  if (active_ && active_->site) {
    // The last site is kept per profile and survives a target without a site, so leaving a site
    // for such a target and returning is not a new visit. A fresh entry already equals the site,
    // which is why inserted is tested as well.
    auto [it, inserted] = last_site_.try_emplace(active_->profile, *active_->site);
    if (inserted || it->second != *active_->site) {
      it->second = *active_->site;
      out.visit = SiteVisit{active_->profile, *active_->site};
    }
  }
  return out;
}

// The length comes from the steady clock and the end from the wall clock, so setting the system
// time does not stretch or shrink a span. Being const, it leaves the restart to its callers.
std::optional<ClosedSpan> ActiveSiteTracker::close_now(Instant now, std::int64_t now_ms) const {
  if (!active_) return std::nullopt;
  // Whole milliseconds; steady_clock's own range keeps this inside 64 bits.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
  // Less than one whole millisecond produces no span.
  if (elapsed <= 0) return std::nullopt;
  return ClosedSpan{active_->profile, active_->site, now_ms, static_cast<std::int64_t>(elapsed)};
}

std::optional<ClosedSpan> ActiveSiteTracker::close_and_restart(Instant now, std::int64_t now_ms) {
  auto span = close_now(now, now_ms);
  // Without the restart the next span would include the time just reported.
  if (active_) started_ = now;
  return span;
}

// Drops the running span without reporting it, and the next site in this profile counts as a visit
// again. Buckets already in a table are not touched.
void ActiveSiteTracker::forget(ids::ProfileId profile) {
  last_site_.erase(profile);
  if (active_ && active_->profile == profile) active_.reset();
}

void flush_time_buckets(ActiveSiteTracker& tracker, TimeBucketTable& table, ActiveSiteTracker::Instant now,
                        std::int64_t now_ms, std::int64_t retention_cutoff_hour, const StoreTimeBatch& store) {
  // Runs before the profiles are listed, so the time up to now is part of this flush even when it
  // creates the profile's first bucket.
  if (const auto span = tracker.close_and_restart(now, now_ms)) time_add_span_by_hour(table, *span);
  for (const auto profile : table.profiles_present()) {
    const auto batch = table.take_profile_batch(profile);
    // The batch has already left the table, so a refusal must put it back or its counts would be
    // lost until nothing could recover them. A profile without buckets gets no store call, and so
    // no cutoff either.
    if (!store(profile, batch, retention_cutoff_hour)) table.return_batch(profile, batch);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Focus sessions.

NOMVEL_JSON_TYPE(FocusPlan) {
  static const auto& decl = json::record<FocusPlan>(modules::kTimeFocus, "FocusPlan")
                                .field("minutes", &FocusPlan::minutes, json::required)
                                .field("breaks", &FocusPlan::breaks, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(FocusPhase) {
  static const auto& decl = json::enumeration<FocusPhase>(modules::kTimeFocus, "FocusPhase")
                                .rename_all(json::Rename::SnakeCase)
                                .value(FocusPhase::Focus, "Focus")
                                .value(FocusPhase::Break, "Break")
                                .value(FocusPhase::LongBreak, "LongBreak")
                                .build();
  return decl;
}

// An allowance is stored as the two-element array [site, until_ms]. The record's own reader takes that form as well
// as the object form that earlier builds wrote, so a stored session reads either way.
class FocusAllowanceDecl final : public json::TypeDecl {
 public:
  // Only a reference to the record declaration is kept, so that declaration has to outlive this
  // object; both are function statics below.
  explicit FocusAllowanceDecl(const json::TypeDecl& fields)
      : json::TypeDecl(fields.module(), fields.name(), fields.doc()), fields_(fields) {}
  bool read(json::Reader& reader, void* out) const override { return fields_.read(reader, out); }
  // The positions carry the meaning here: site first, then until_ms, matching the field order of
  // the record that reads them back.
  void write(json::Writer& writer, const void* in) const override {
    const auto& allowance = *static_cast<const FocusAllowance*>(in);
    writer.begin_array();
    writer.string(allowance.site);
    writer.signed_integer(allowance.until_ms);
    writer.end_array();
  }
  // Starts from the record's description and adds a note of the array form, as the fields alone
  // would suggest an object.
  void describe(json::Registry& registry, json::TypeEntry& entry) const override {
    fields_.describe(registry, entry);
    entry.attributes.push_back({"written_as", "array"});
  }

 private:
  const json::TypeDecl& fields_;
};

NOMVEL_JSON_TYPE(FocusAllowance) {
  static const auto& fields = json::record<FocusAllowance>(modules::kTimeFocus, "FocusAllowance")
                                  .field("site", &FocusAllowance::site, json::required)
                                  .field("until_ms", &FocusAllowance::until_ms, json::required)
                                  .build();
  static const FocusAllowanceDecl decl(fields);
  return decl;
}

// The reader covers shape and the allowance limit; whether times, phase and plan agree is left to
// focus_session_is_valid.
NOMVEL_JSON_TYPE(FocusSession) {
  using S = FocusSession;
  static const auto& decl =
      json::record<S>(modules::kTimeFocus, "FocusSession")
          .field("plan", &S::plan, json::required)
          .field("started_ms", &S::started_ms, json::required)
          .field("phase", &S::phase, json::required)
          .field("phase_started_ms", &S::phase_started_ms, json::required)
          .field("phase_ends_ms", &S::phase_ends_ms, json::required)
          .field("rounds", &S::rounds, json::required)
          .field("focused_ms", &S::focused_ms, json::required)
          .bounded_field("allowances", &S::allowances, kMaxFocusAllowances,
                         [](const FocusAllowance&) { return true; }, json::required)
          .build();
  return decl;
}

// A fifth of the plan, held between 3 and 20 minutes, and three times that for the long break, at
// most 30. A plan of 25 gives 5 and 15; 10 gives 3 and 9; 60 gives 12 and 30.
FocusBreakMinutes focus_break_minutes(std::uint16_t plan_minutes) {
  const std::uint32_t short_break = std::clamp<std::uint32_t>(plan_minutes / 5, 3, 20);
  return {short_break, std::min<std::uint32_t>(3 * short_break, 30)};
}

std::int64_t focus_phase_length_ms(const FocusPlan& plan, FocusPhase phase) {
  const auto breaks = focus_break_minutes(plan.minutes);
  switch (phase) {
    case FocusPhase::Focus:
      return std::int64_t{plan.minutes} * kMillisPerMinute;
    case FocusPhase::Break:
      return std::int64_t{breaks.short_break} * kMillisPerMinute;
    case FocusPhase::LongBreak:
      return std::int64_t{breaks.long_break} * kMillisPerMinute;
  }
  // Reached for a phase value outside the enumeration. A length of zero makes
  // focus_session_is_valid reject such a session.
  return 0;
}

// Rounds, focused time and allowances keep their defaults from FocusSession.
FocusSession focus_session_start(const FocusPlan& plan, std::int64_t now_ms) {
  FocusSession session;
  session.plan = plan;
  session.started_ms = now_ms;
  session.phase = FocusPhase::Focus;
  session.phase_started_ms = now_ms;
  session.phase_ends_ms = now_ms + focus_phase_length_ms(plan, FocusPhase::Focus);
  return session;
}

bool focus_session_is_valid(const FocusSession& s) {
  if (s.plan.minutes < kMinFocusMinutes || s.plan.minutes > kMaxFocusMinutes) return false;
  // Without breaks a session consists of one focus phase, so another phase cannot occur.
  if (!s.plan.breaks && s.phase != FocusPhase::Focus) return false;
  if (s.started_ms > s.phase_started_ms || s.phase_started_ms >= s.phase_ends_ms) return false;
  // A phase may be shorter than standard, as happens when its end was held at the largest time,
  // but not longer. The wide subtraction copes with stored times at opposite extremes.
  if (Wide{s.phase_ends_ms} - s.phase_started_ms > focus_phase_length_ms(s.plan, s.phase)) return false;
  return s.focused_ms >= 0 && s.allowances.size() <= kMaxFocusAllowances;
}

// Unreadable text and a readable but inconsistent session give the same empty result.
std::optional<FocusSession> read_focus_session(std::string_view json_text) {
  auto session = json::read<FocusSession>(json_text, json::persisted);
  if (!session || !focus_session_is_valid(*session)) return std::nullopt;
  return std::move(*session);
}

namespace {

// The latest phase changes and the count of all of them.
class PhaseLog {
 public:
  // Once the list is full the oldest change makes way, while the count goes on including it.
  void record(FocusPhase left, std::optional<FocusPhase> entered) {
    if (latest_.size() == kMaxListedPhaseChanges) latest_.pop_front();
    latest_.push_back({left, entered});
    ++count_;
  }
  void count_skipped(std::uint64_t n) { count_ += n; }
  // Callable on an expiring log only, hence the std::move at the calls. The finished part is left
  // empty for the caller to fill.
  FocusStatus status() && {
    return FocusStatus{std::vector<FocusPhaseChange>(latest_.begin(), latest_.end()), count_, std::nullopt};
  }

 private:
  std::deque<FocusPhaseChange> latest_;
  std::uint64_t count_ = 0;
};

// Every run of eight phases (four rounds, three short breaks and one long) takes the same time wherever it starts,
// once the phase in progress has standard length. Whole cycles are skipped, leaving two to walk so that the listed
// changes are still the latest ones.
void skip_whole_cycles(FocusSession& s, std::int64_t now_ms, PhaseLog& log) {
  const auto breaks = focus_break_minutes(s.plan.minutes);
  const std::uint64_t focus_ms = std::uint64_t{s.plan.minutes} * kMillisPerMinute;
  // For a 25 minute plan this is 4 * 25 + 3 * 5 + 15 = 130 minutes.
  const std::uint64_t cycle_ms =
      4 * focus_ms + (3 * std::uint64_t{breaks.short_break} + breaks.long_break) * kMillisPerMinute;
  // The caller guarantees that now is not before the phase end, so the unsigned difference is
  // exact even where a signed one would overflow.
  const std::uint64_t behind = static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(s.phase_ends_ms);
  const std::uint64_t cycles = behind / cycle_ms;
  if (cycles <= 2) return;
  // With a 130 minute cycle and 1000 minutes behind, cycles is 7 and skip is 5: both times move on
  // by 650 minutes, rounds grow by 20 and the log by 40. The phase itself stays, since eight
  // changes lead back to it.
  const std::uint64_t skip = cycles - 2;
  const std::uint64_t shift = skip * cycle_ms;  // at most `behind`, so both new times stay at or before now
  s.phase_started_ms = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.phase_started_ms) + shift);
  s.phase_ends_ms = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.phase_ends_ms) + shift);
  s.rounds = add_rounds(s.rounds, 4 * skip);
  s.focused_ms = saturate(Wide{s.focused_ms} + Wide{4 * skip} * Wide{focus_ms});
  log.count_skipped(8 * skip);
}

}  // namespace

// Moves the session on to now and reports the changes on the way. When finished is set the caller
// has to discard the session: its phase is left as it was, and another call would count the same
// round again.
FocusStatus focus_session_status(FocusSession& s, std::int64_t now_ms) {
  std::erase_if(s.allowances, [&](const FocusAllowance& a) { return a.until_ms <= now_ms; });
  PhaseLog log;
  bool walked = false;
  while (now_ms >= s.phase_ends_ms) {
    // The first phase is walked singly because a stored one may be shorter than standard; skipping
    // relies on standard lengths.
    if (walked && s.plan.breaks) skip_whole_cycles(s, now_ms, log);
    const FocusPhase left = s.phase;
    FocusPhase next = FocusPhase::Focus;
    if (left == FocusPhase::Focus) {
      s.rounds = add_rounds(s.rounds, 1);
      // Credits the phase's actual bounds, not the planned length.
      s.focused_ms = saturate(Wide{s.focused_ms} + (Wide{s.phase_ends_ms} - s.phase_started_ms));
      if (!s.plan.breaks) {
        log.record(left, std::nullopt);
        auto status = std::move(log).status();
        status.finished = FocusFinished{s.started_ms, s.phase_ends_ms, s.focused_ms, s.rounds};
        return status;
      }
      // The round just ended is already counted, so rounds 1 to 3 lead to a short break and round
      // 4 to a long one.
      next = s.rounds % 4 == 0 ? FocusPhase::LongBreak : FocusPhase::Break;
    }
    const Wide ends = Wide{s.phase_ends_ms} + focus_phase_length_ms(s.plan, next);
    s.phase = next;
    // The new phase begins where the old one ended, not at now, so late calls cause no drift. This
    // must precede the next line, which overwrites the old end.
    s.phase_started_ms = s.phase_ends_ms;
    s.phase_ends_ms = saturate(ends);
    log.record(left, next);
    // A phase that would end past the last representable time simply runs on.
    if (ends > kI64Max) break;
    walked = true;
  }
  return std::move(log).status();
}

// Leaves the session as it is. Running time stops at the phase end when the session has not been
// moved on yet, and a clock set back before the phase start adds nothing.
std::int64_t focused_millis(const FocusSession& s, std::int64_t now_ms) {
  if (s.phase != FocusPhase::Focus) return s.focused_ms;
  const Wide running = Wide{std::min(now_ms, s.phase_ends_ms)} - s.phase_started_ms;
  return saturate(Wide{s.focused_ms} + std::max(running, Wide{0}));
}

// Empty means nothing is shut: a break, a round that is over but not yet moved on, or an empty
// list.
std::optional<ShutSites> shut_sites_now(const FocusSession& s, std::span<const std::string> shut_sites,
                                        std::int64_t now_ms) {
  if (s.phase != FocusPhase::Focus || now_ms >= s.phase_ends_ms || shut_sites.empty()) return std::nullopt;
  ShutSites out{{shut_sites.begin(), shut_sites.end()}, {}};
  for (const auto& a : s.allowances) {
    // The session is const here, so expired allowances are passed over instead of erased.
    if (a.until_ms > now_ms) out.allowances.push_back(a);
  }
  return out;
}

bool focus_add_interval(FocusSession& s, std::string_view site, std::int64_t now_ms) {
  // After the round has ended an allowance would be void on arrival; say so instead of reporting it added.
  if (s.phase != FocusPhase::Focus || now_ms >= s.phase_ends_ms) return false;
  // Expired entries go first to free their places, and an older allowance for the same site is
  // replaced, so renewing one works even when the list is full.
  std::erase_if(s.allowances, [&](const FocusAllowance& a) { return a.until_ms <= now_ms || a.site == site; });
  if (s.allowances.size() >= kMaxFocusAllowances) return false;
  // Capped at the phase end, so an allowance granted late in a round does not carry over into a
  // later one.
  s.allowances.push_back({std::string(site), std::min(s.phase_ends_ms, saturate(Wide{now_ms} + kFocusAllowanceMs))});
  return true;
}

std::optional<std::string> shut_site_entry(std::string_view text) {
  const auto trimmed = utf8::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxShutSiteEntryBytes) return std::nullopt;
  // The parser gets a scheme when none was typed; https merely stands in, as the scheme is not
  // part of the result.
  const std::string input =
      trimmed.find("://") == std::string_view::npos ? "https://" + std::string(trimmed) : std::string(trimmed);
  const auto url = url::parse(input);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host_kind() != url::HostKind::Domain) {
    return std::nullopt;
  }
  std::string_view host = url->host();
  if (host.starts_with("www.")) host.remove_prefix(4);
  if (host.empty() || host.size() > 253 || host.find('.') == std::string_view::npos) return std::nullopt;
  // The view points into url, which ends with this function, so the host is copied out.
  return std::string(host);
}


}  // namespace nomvel::core
