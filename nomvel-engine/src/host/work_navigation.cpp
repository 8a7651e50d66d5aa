/*
 * Watches one navigation from dispatch to landing and answers it once. Each wake-up enters
 * run_navigation_watch_step, which asks watch_step_answer for a verdict and then waits on, retries
 * a refused load, or closes the operation and delivers the answer. The AgentNavigationRecord is
 * shared with the native load report: hand_navigation_to_view takes an admitted record,
 * record_native_navigation_load stores the landed page in one, and check_navigation_landing
 * compares that page with the request. Its state is read and written under its mutex, which is
 * released before calls go out to the port.
 */
#include "nomvel/engine/work_navigation.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/engine_timeouts.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace {

constexpr std::chrono::seconds kNavigationWatchExtension{15};
constexpr std::uint64_t kRetryTimeoutCapMs = 30'000;

// Both counters must be exactly one above the recorded pair: {1, 1} follows {0, 0}, while {2, 1}
// does not. The maximum is refused first because adding one to it would wrap to 0 and let a
// request with 0 pass.
bool counters_one_ahead(const std::array<std::uint64_t, 2>& next, const std::array<std::uint64_t, 2>& recorded) {
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (recorded[i] == std::numeric_limits<std::uint64_t>::max() || next[i] != recorded[i] + 1) return false;
  }
  return true;
}

bool admits_request(const AgentNavigationState& s) {
  return s.kind == kAgentNavigationKind && s.state == kAgentNavigationAdmitted && s.armed;
}

std::string_view phase_cause(bool loading) { return loading ? kNavigationLoadCause : kNavigationDispatchCause; }

// Cancels whatever the slot held and stores the new arming, keeping the watch active.
void store_watch_timer(WorkNavigation& navigation, std::optional<NativeTimerHandle> armed) {
  if (const auto old = std::exchange(navigation.watch_timer.timer, armed)) cancel_native_timer(*old);
}

bool is_refusal(const NavigationStepAnswer& answer) { return std::holds_alternative<NavigationRefused>(answer); }

// Equal bytes, or equal once both are parsed and written again.
bool same_live_url(std::string_view live, std::string_view expected) {
  if (live == expected) return true;
  const auto a = url::parse(live);
  const auto b = url::parse(expected);
  return a && b && *a == *b;
}

// The retry's timeout: the time left, at most 30 s.
std::chrono::nanoseconds retry_timeout(std::uint64_t remaining_ms) {
  // With 45,000 ms left this gives 30 s; with 12,345 ms it gives 12 s plus 345,000,000 ns.
  if (remaining_ms >= kRetryTimeoutCapMs) return std::chrono::milliseconds(kRetryTimeoutCapMs);
  return std::chrono::seconds(remaining_ms / 1'000) + std::chrono::nanoseconds((remaining_ms % 1'000) * 1'000'000);
}

// Re-dispatch of a refused load: true when the retry was started and its timeout armed, the step then waits again.
bool start_pending_retry(WorkNavigation& navigation, WorkNavigationPort& port) {
  // Taking the retry out of the navigation first means it is spent even when a check below refuses
  // it, so one stored retry cannot be tried twice.
  auto retry = std::exchange(navigation.retry, std::nullopt);
  if (!retry || retry->request.identity.url.empty()) return false;
  const EngineClockReading now = port.engine_now();
  // This also keeps the time left, computed below as an unsigned value, from wrapping.
  if (!now.valid || now.millis >= retry->deadline_ms) return false;
  if (!operation_is_usable(*navigation.operation) ||
      !operation_matches_navigation(*navigation.operation, retry->request, navigation.loading, now)) {
    return false;
  }
  if (!port.start_retry(navigation, *retry)) return false;
  const auto delay = retry_timeout(retry->deadline_ms - now.millis);
  const auto armed = arm_navigation_timeout(delay, port.watch_wake());
  navigation.watch_deadline = port.monotonic_now() + std::chrono::duration_cast<platform::Clock::time_point::duration>(delay);
  store_watch_timer(navigation, armed);
  return true;
}

// Steps 12 and 13: the operation closes and the answer goes out once.
void finish_navigation_step(WorkNavigation& navigation, WorkNavigationPort& port, NavigationStepAnswer answer) {
  mark_operation_closing(*navigation.operation);
  if (navigation.view && navigation.agent_navigation) abandon_agent_navigation(*navigation.agent_navigation);

  const NavigationWatchSlot slot = std::exchange(navigation.watch_timer, NavigationWatchSlot{});
  // Already answered: a late wake-up delivers nothing.
  if (!slot.watching) return;
  if (slot.timer) cancel_native_timer(*slot.timer);
  // A landing goes to the resource only while the navigation still has a view; a landing without
  // one, and every other answer, goes to the owner.
  if (auto* landed = std::get_if<NavigationLanded>(&answer); landed != nullptr && navigation.view) {
    port.complete_resource(std::move(*landed));
    return;
  }
  port.complete_owner(std::move(answer));
}

// Steps 2 to 10: the answer of this wake-up, or none when the step returns without one.
std::optional<NavigationStepAnswer> watch_step_answer(WorkNavigation& navigation, WorkNavigationPort& port,
                                                      bool abandon, bool& extended) {
  EngineOperation& operation = *navigation.operation;
  if (abandon || !operation_is_usable(operation)) return NavigationRefused{kNavigationAbandoned};

  const platform::Clock::time_point now = port.monotonic_now();
  const bool expired = now >= navigation.watch_deadline;

  // A load that runs out of time gets one extension per admission: claiming moves the record out
  // of the admitted state, so the next expiry fails this test and is refused below.
  if (navigation.loading && expired && navigation.view && navigation.agent_navigation &&
      claim_agent_navigation(*navigation.agent_navigation)) {
    const auto armed = arm_navigation_watch_timeout(port.watch_wake());
    if (!navigation.watch_timer.watching) {
      run_navigation_watch_step(navigation, port, abandon);
      if (armed) cancel_native_timer(*armed);
    } else {
      // The deadline has to move before the step is run again; otherwise the nested run would
      // still see it as expired.
      navigation.watch_deadline = now + kNavigationWatchExtension;
      store_watch_timer(navigation, armed);
      run_navigation_watch_step(navigation, port, abandon);
    }
    // The nested run has already dealt with any answer, and this flag keeps the outer one from
    // finishing a second time.
    extended = true;
    return std::nullopt;
  }

  if (expired) {
    record_browser_failure_cause(phase_cause(navigation.loading));
    return NavigationRefused{kNavigationExpired};
  }

  const EngineClockReading clock = port.engine_now();
  if (!clock.valid) return NavigationRefused{kNavigationExpired};
  // Two clocks limit the step: the watch deadline above uses the monotonic clock, this one the
  // engine clock in milliseconds. Reaching the limit exactly already counts as expired.
  if (clock.millis >= navigation.step_deadline_ms) {
    record_browser_failure_cause(phase_cause(navigation.loading));
    return NavigationRefused{kNavigationExpired};
  }
  if (!operation_matches_navigation(operation, navigation.request, navigation.loading, clock)) {
    return NavigationRefused{kNavigationExpired};
  }
  if (!navigation.view) return NavigationRefused{kNavigationMismatch};

  // Until the view has taken the navigation there is no landing to look for. A successful
  // hand-over returns no answer, so the operation stays open and later wake-ups take the loading
  // path.
  if (navigation.watch_timer.watching && !navigation.loading) {
    if (!navigation.dispatch_allowed) return std::nullopt;
    if (hand_navigation_to_view(navigation, port)) {
      navigation.loading = true;
      return std::nullopt;
    }
    mark_operation_closing(operation);
    return NavigationRefused{kNavigationAbandoned};
  }

  if (!navigation.agent_navigation) return NavigationRefused{kNavigationAbandoned};
  AgentNavigationRecord& agent = *navigation.agent_navigation;
  std::uint8_t agent_state = 0;
  {
    // Only the state is copied under the lock, because check_navigation_landing locks the same
    // mutex again and holding it across that call could deadlock.
    std::lock_guard lock(agent.mutex);
    agent_state = agent.state.state;
  }
  if (agent_state == kAgentNavigationAbandoned || agent_state == kAgentNavigationEnded) {
    return NavigationRefused{kNavigationAbandoned};
  }
  if (!port.page_checkable()) return NavigationPending{};
  return check_navigation_landing(navigation, agent, navigation.request, port);
}

}  // namespace

// State, timer and step are taken out of the record before the step is completed, so a call that
// comes back here meanwhile finds an idle record with no step left. Without an answer the
// operation is closed and the step is told of a mismatch instead.
void settle_media_step(WorkMediaRecord& media, const WorkNavigation& navigation, std::optional<std::string> answer) {
  const std::uint8_t previous = std::exchange(media.state, kMediaStepIdle);
  if (!answer) {
    if (navigation.operation) mark_operation_closing(*navigation.operation);
    if (previous != kMediaStepIdle && navigation.view && navigation.agent_navigation)
      abandon_agent_navigation(*navigation.agent_navigation);
  }
  if (const auto timer = std::exchange(media.timer, std::nullopt)) cancel_native_timer(*timer);
  const std::unique_ptr<PendingStep> step = std::move(media.step);
  if (!step) return;
  if (answer) {
    complete_text_step(*step, std::move(*answer));
  } else {
    advance_operation_on_native_event(*step, kSignalMismatch, std::nullopt);
  }
}

bool claim_agent_navigation(AgentNavigationRecord& record) {
  std::lock_guard lock(record.mutex);
  if (!admits_request(record.state)) return false;
  record.state.state = kAgentNavigationClaimed;
  return true;
}

void abandon_agent_navigation(AgentNavigationRecord& record) {
  // Declared outside the block so that the old payload is destroyed after the mutex is released.
  std::optional<std::string> dropped;
  {
    std::lock_guard lock(record.mutex);
    record.state.state = kAgentNavigationAbandoned;
    dropped = std::exchange(record.state.payload, std::nullopt);
  }
}

bool operation_matches_navigation(EngineOperation& operation, const WorkNavigationRequest& request, bool loading,
                                  EngineClockReading now) {
  if (!now.valid) return false;
  return loading ? navigation_matches_started(operation, request.identity.wait, now.millis)
                 : navigation_matches_request(operation, request.identity.wait, now.millis);
}

void run_navigation_watch_step(WorkNavigation& navigation, WorkNavigationPort& port, bool abandon) {
  if (!navigation.operation) return;
  if (navigation.request.identity.url.empty()) mark_operation_closing(*navigation.operation);

  bool extended = false;
  auto answer = watch_step_answer(navigation, port, abandon, extended);
  if (extended || !answer || std::holds_alternative<NavigationPending>(*answer)) return;

  // Only a refusal of a load under watch can be retried. When the retry starts, the refusal is
  // swallowed and the navigation waits on with its new deadline.
  if (is_refusal(*answer) && navigation.watch_timer.watching && navigation.loading && navigation.retry &&
      start_pending_retry(navigation, port)) {
    return;
  }
  finish_navigation_step(navigation, port, std::move(*answer));
}

bool hand_navigation_to_view(WorkNavigation& navigation, WorkNavigationPort& port) {
  if (!navigation.view || !navigation.agent_navigation || !port.page_accepts_navigation()) return false;
  const WorkNavigationRequest& request = navigation.request;
  if (!port.url_meets_scheme_rule(request.identity.scheme_rule, request.identity.url)) return false;
  {
    AgentNavigationRecord& agent = *navigation.agent_navigation;
    std::lock_guard lock(agent.mutex);
    AgentNavigationState& s = agent.state;
    // Checking and taking happen under one lock, so two callers cannot both take the same
    // admission. The request must match the admitted identity and be next in count.
    if (!admits_request(s) || !(s.admitted == request.identity) || !counters_one_ahead(request.counters, s.counters)) {
      return false;
    }
    s.state = kAgentNavigationTaken;
    s.sub_state = kAgentNavigationTakenSubState;
    s.counters = request.counters;
  }
  return port.navigate_view(*navigation.view, request.identity.url);
}

NavigationStepAnswer check_navigation_landing(WorkNavigation& navigation, AgentNavigationRecord& agent,
                                              const WorkNavigationRequest& request, WorkNavigationPort& port) {
  std::optional<LandedPage> landed;
  std::string expected_url;
  {
    std::lock_guard lock(agent.mutex);
    const AgentNavigationState& s = agent.state;
    if (s.state == kAgentNavigationClaimed) {
      if (!s.completion) return NavigationPending{};
      if (*s.completion == AgentNavigationCompletion::Failed || *s.completion == AgentNavigationCompletion::Refused) {
        return NavigationRefused{kNavigationAbandoned};
      }
    }
    landed = s.landed;
    expected_url = s.expected_url;
  }
  if (!landed) return NavigationPending{};

  const WorkNavigationIdentity& got = landed->request.identity;
  if (got.url.size() != request.identity.url.size() || landed->request.counters != request.counters ||
      !(got.wait == request.identity.wait) || got.scheme_rule != request.identity.scheme_rule) {
    return NavigationRefused{kNavigationMismatch};
  }
  const std::uint8_t rule = request.identity.url_rule;
  if (!port.urls_match_by_rule(rule, expected_url, landed->url)) return NavigationRefused{kNavigationMismatch};
  // The view may have moved on since the landing was recorded, so rules that depend on the live
  // URL read it again; a view that cannot give one counts as abandoned.
  if (port.rule_reads_live_url(rule)) {
    const auto live = navigation.view ? port.current_view_url(*navigation.view) : std::nullopt;
    if (!live || !same_live_url(*live, expected_url)) return NavigationRefused{kNavigationAbandoned};
  }
  return NavigationLanded{std::move(*landed)};
}

// The checks go from the operation to its match with the load and then to the record, and the
// return value names the first stage that failed; a rejected report leaves the record unchanged.
NativeLoadRecord record_native_navigation_load(const NativeNavigationLoad& load, EngineClockReading now) {
  if (!load.operation || !operation_is_usable(*load.operation) || !load.own_view || !now.valid) {
    return NativeLoadRecord::OperationClosed;
  }
  if (!operation_matches_navigation(*load.operation, load.landed.request, true, now) || !load.names_view_cell ||
      !load.agent_navigation) {
    return NativeLoadRecord::OperationMismatch;
  }
  AgentNavigationRecord& agent = *load.agent_navigation;
  std::lock_guard lock(agent.mutex);
  AgentNavigationState& s = agent.state;
  const WorkNavigationRequest& report = load.landed.request;
  if (!admits_request(s) || !(s.admitted == report.identity) || !counters_one_ahead(report.counters, s.counters)) {
    return NativeLoadRecord::RecordMismatch;
  }
  s.admitted = report.identity;
  s.counters = report.counters;
  s.landed = load.landed;
  // Disarming makes a second report of the same load fail admits_request, so the first landing is
  // kept.
  s.armed = false;
  ++s.attempts;
  s.state = kAgentNavigationTaken;
  return NativeLoadRecord::Recorded;
}

}  // namespace nomvel::engine
