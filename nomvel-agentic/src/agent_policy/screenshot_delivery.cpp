/*
 * Takes a captured screenshot from request to admitted delivery, as a task that is polled until it
 * has an answer. The first poll checks the request against the run's ledger and starts a call on
 * the context binding; that poll and later ones wait for the call, check the binding again and
 * only then write to the ledger. The digest of the delivery is its identity throughout: it finds
 * duplicates, is shown to the engine's handles and names the declassified records. A completed
 * task drops its handles and keeps its answer.
 */
#include "nomvel/agentic/agent_policy/screenshot_delivery.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include "agent_policy/policy_tags.hpp"
#include "agent_policy/source_digest.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::agent_policy {

namespace {

namespace obs = observation;

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// `instant` moved on by `ms` milliseconds; none past the instant's range.
std::optional<MonotonicInstant> instant_after(MonotonicInstant instant, std::uint64_t ms) {
  // The sum is made in 128 bits because 64-bit seconds times a billion would overflow 64. For
  // example, 5 s and 999000000 ns moved on by 2 ms is 6001000000 ns, which splits into 6 s and
  // 1000000 ns.
  const unsigned __int128 nanoseconds = static_cast<unsigned __int128>(instant.seconds) * kNanosecondsPerSecond +
                                        instant.nanoseconds + static_cast<unsigned __int128>(ms) * 1'000'000;
  const unsigned __int128 seconds = nanoseconds / kNanosecondsPerSecond;
  if (seconds > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return MonotonicInstant{.seconds = static_cast<std::uint64_t>(seconds),
                          .nanoseconds = static_cast<std::uint32_t>(nanoseconds % kNanosecondsPerSecond)};
}

// Every level other than Public counts here, and one such node in one frame is enough.
bool shows_sensitive_node(const obs::SemanticObservation& observation) {
  return std::ranges::any_of(observation.snapshot.frames, [](const obs::SemanticFrame& frame) {
    return std::ranges::any_of(
        frame.nodes, [](const obs::SemanticNode& node) { return node.sensitivity != obs::Sensitivity::Public; });
  });
}

// The records a delivery declassifies: one per captured frame's address, made as a read of the observation whose
// acknowledgement is the delivery identity.
ReadSources delivery_read(const obs::SemanticObservation& observation, std::uint64_t observed_at_ms) {
  // Each frame keeps its own identity key so that read_sources can refuse a frame that differs
  // from the header's context. An observation without frames gives no items, which read_sources
  // refuses too.
  ReadSources read{.identity = observation.header.context, .observed_at_ms = observed_at_ms};
  for (const obs::SemanticFrame& frame : observation.snapshot.frames) {
    read.items.push_back(ReadItem{.identity = frame.identity.key, .url = frame.identity.origin});
  }
  return read;
}

}  // namespace

// The digest field itself is not written, so the result is the same whether or not it is already
// set. The order and width of the writes are part of the identity; changing either changes the
// digest of every delivery.
PolicyDigest screenshot_delivery_digest(const ScreenshotDelivery& delivery) {
  return obs::digest_of([&](obs::DigestWriter& out) {
    out.domain_tag(kScreenshotDeliveryTag);
    out.u64(delivery.sequence);
    write_observation_ack(out, delivery.acknowledgement);
    out.u64(delivery.document_generation);
    out.u64(delivery.frame_generation);
    out.u64(delivery.capture_key);
    out.u64(delivery.captured_at_ms);
    out.u8(delivery.bound ? 1 : 0);
    out.u16(delivery.width);
    out.u16(delivery.height);
    // The width is widened before the multiplication. At the 16-bit sizes written above, the
    // largest product, 65535 times 65535 or 4294836225, still fits in 32 bits.
    out.u32(std::uint32_t{delivery.width} * delivery.height);
    out.text(delivery.png);
  });
}

// A digest already in `captured` is overwritten, so the returned one fits the other fields until
// one of them is changed.
ScreenshotDelivery make_screenshot_delivery(ScreenshotDelivery captured) {
  captured.digest = screenshot_delivery_digest(captured);
  return captured;
}

bool screenshot_matches_observation(const ScreenshotDelivery& delivery, const obs::SemanticObservation& current) {
  return obs::observation_ack_matches(delivery.acknowledgement, current);
}

ScreenshotDeliveryHolder::ScreenshotDeliveryHolder(unsigned __int128 context_id, std::uint64_t created_ms,
                                                   MonotonicInstant created,
                                                   std::shared_ptr<ScreenshotResultHandle> result)
    : context_id_(context_id), created_ms_(created_ms), created_(created), result_(std::move(result)) {}

bool ScreenshotDeliveryHolder::expired() { return result_ == nullptr || !result_->live(); }

// expired() comes first because it also rules out a null result, which the next two tests
// dereference. The deadline is exclusive: a delivery at exactly that instant is refused.
bool ScreenshotDeliveryHolder::accepts(MonotonicInstant now, const PolicyDigest& identity) {
  return !expired() && now < result_->deadline() && result_->accepts_delivery(identity);
}

// There are three outcomes: nullopt while the call still runs, a null pointer when it ended
// without a result, and otherwise the result handle. Callers must test the optional before the
// pointer.
std::optional<std::shared_ptr<ScreenshotResultHandle>> await_binding_call(BindingCallTask& task,
                                                                          const TaskWaker& waker) {
  assert(!task.completed() && "a finished binding call is polled again");
  if (task.completed()) return std::shared_ptr<ScreenshotResultHandle>{};
  if (!task.call_->poll(waker)) return std::nullopt;
  // The result is taken out before the call that holds it is destroyed.
  auto result = task.call_->take_result();
  task.call_.reset();
  return result;
}

// The answer is stored as well as returned, because admit_screenshot_delivery gives it again if a
// completed task is polled with assertions off.
PolicyRefusal ScreenshotDeliveryTask::complete(PolicyRefusal answer) {
  state_ = State::Completed;
  answer_ = answer;
  // What the task held for the wait goes with it; the guard's waiter first, so the guard no longer wakes this task.
  guard_wait_.reset();
  call_.reset();
  engine_.reset();
  handle_b_.reset();
  guard_.reset();
  return answer;
}

// Pending means that the binding call was started; every other value is a final refusal. The
// checks only read the ledger, which is written in finish().
PolicyRefusal ScreenshotDeliveryTask::start(const DeliveryClock& clock) {
  constexpr PolicyRefusal kRefused = PolicyRefusal::IdentityMismatch;
  const RunBudgetLedger& ledger = *ledger_;
  if (!ledger.binding) return kRefused;
  const ContextBinding& binding = *ledger.binding;
  const ScreenshotDelivery& delivery = request_.delivery;
  // The identity is computed from the fields and not read from delivery.digest, so a digest that
  // came with the request has no influence on the checks below.
  const PolicyDigest identity = screenshot_delivery_digest(delivery);
  if (ledger.closed || !ledger.pending_calls.empty() || !ledger.pending_effects.empty() || ledger.pending_navigation) {
    return kRefused;
  }
  // A delivery whose records the binding already holds is refused, as is one more delivery once
  // the list is full.
  if (binding.declassified.size() >= kMaxDeclassifiedDeliveries ||
      std::ranges::any_of(binding.declassified,
                          [&](const DeclassifiedRecords& held) { return held.delivery == identity; })) {
    return kRefused;
  }
  if (!screenshot_matches_observation(delivery, request_.observation)) return kRefused;
  // A missing lease and a lease without a grant end in the same refusal. The grant is needed from
  // here on for the time window, the source check and the deadline.
  const ContextLease* lease = find_lease(ledger, binding.context_id);
  const ContextGrant* grant = lease == nullptr ? nullptr : lease_grant(ledger, *lease);
  if (grant == nullptr) return PolicyRefusal::LeaseSet;
  if (const PolicyRefusal window = check_time_window(ledger.config, *grant, clock.now_ms, request_.observed_at_ms);
      window != PolicyRefusal::Admitted) {
    return window;
  }
  const ObservationIdentity& observed = request_.observation.header.context;
  if (delivery.bound && !binding_reads_only(ledger, observed, clock.now_ms)) return kRefused;
  if (!request_.observation_captured) return kRefused;
  // The delivered records are stored as public, so pixels that show what the text marks sensitive go only to a
  // context that may see it.
  if (shows_sensitive_node(request_.observation) && !context_may_see_sensitive(ledger, binding.context_id)) {
    return PolicyRefusal::Sensitivity;
  }
  const SourceRequest sources{.observation = observed, .source_key = request_.source_key, .now_ms = clock.now_ms};
  // The delivery's identity serves as the acknowledgement digest of the records, which ties them
  // to this one screenshot.
  auto records = read_sources(delivery_read(request_.observation, request_.observed_at_ms), sources, identity);
  if (!records) return records.error();
  // read_sources marks its records sensitive. They are lowered before check_call_sources, so that
  // the check sees the records just as finish() will store them.
  for (SourceRecord& record : *records) record.sensitivity = kPublicSource;
  if (const PolicyRefusal checked = check_call_sources(ledger.config, *grant, observed, sources, *records, {});
      checked != PolicyRefusal::Admitted) {
    return checked;
  }
  auto engine = binding.handle_b->screenshot_handle(delivery);
  if (engine == nullptr || !engine->accepts_request(delivery) || !engine->accepts_delivery(identity)) return kRefused;
  // Only a bound delivery needs a live page guard. The waiter stays in a local until the call has
  // started, so a refusal further down destroys it on return.
  std::optional<policy::GuardWait> guard_wait;
  std::shared_ptr<policy::PageRecordGuard> guard;
  if (delivery.bound) {
    guard = binding.guard == nullptr ? nullptr : binding.guard->record_guard();
    if (guard == nullptr) return kRefused;
    guard_wait = policy::add_guard_waiter(guard, clock.now_ms);
    if (!guard_wait) return kRefused;
  }
  // Each limit counts as the first instant the window refuses, so an observation exactly at its age limit still
  // leaves the engine a millisecond rather than a deadline of now.
  std::uint64_t deadline_ms = 0;
  if (__builtin_add_overflow(request_.observed_at_ms, kMaxObservationAgeMs + 1, &deadline_ms)) return kRefused;
  // The earliest limit wins. At now 4000, limits of 5000, 4200 and 9000 give 4200, which leaves
  // 200 ms.
  deadline_ms = std::min({deadline_ms, grant->expiry_ms, ledger.config.deadline_ms});
  if (deadline_ms <= clock.now_ms) return kRefused;
  // The limits are in the milliseconds of now_ms while the call wants a monotonic instant, so the
  // time left is added to clock.now. The engine's own deadline can only shorten it.
  const auto until = instant_after(clock.now, deadline_ms - clock.now_ms);
  if (!until) return kRefused;
  auto call = binding.handle_a->start_screenshot_delivery(delivery, *records, std::min(*until, engine->deadline()));
  if (call == nullptr) return kRefused;

  // The task takes over its state only after the call has started, so a refusal above leaves its
  // members as they were.
  context_id_ = binding.context_id;
  handle_b_ = binding.handle_b;
  engine_ = std::move(engine);
  guard_ = std::move(guard);
  guard_wait_ = std::move(guard_wait);
  records_ = std::move(*records);
  // finish() reads the identity back from this field, so the computed digest must replace whatever
  // the request carried.
  request_.delivery.digest = identity;
  call_.emplace(std::move(call));
  state_ = State::Waiting;
  return PolicyRefusal::Pending;
}

PolicyRefusal ScreenshotDeliveryTask::finish(const TaskWaker& waker, const DeliveryClock& clock) {
  constexpr PolicyRefusal kRefused = PolicyRefusal::IdentityMismatch;
  // The waiter is polled on each pass with the current waker. Its outcome is not read here; the
  // answer depends on the call and the checks after it.
  if (guard_wait_) policy::poll_guard_waiter(*guard_wait_->guard, *guard_wait_->waiter, clock.now_ms, waker);
  auto finished = await_binding_call(*call_, waker);
  if (!finished) return PolicyRefusal::Pending;
  call_.reset();
  // This runs before the result is looked at, so the guard is ended even when the call finished
  // without one.
  if (handle_b_->guard_must_end() && guard_ != nullptr) {
    policy::advance_page_record_state(*guard_, policy::kGuardEndContextCancelled);
  }
  const std::shared_ptr<ScreenshotResultHandle> result = std::move(*finished);
  if (result == nullptr) return kRefused;
  RunBudgetLedger& ledger = *ledger_;
  const ScreenshotDelivery& delivery = request_.delivery;
  const PolicyDigest& identity = delivery.digest;
  // The ledger may have changed between polls. The binding is therefore looked up again and must
  // still be for the context that start() saw, and the engine must still accept the delivery.
  if (!ledger.binding || ledger.binding->context_id != context_id_ || !engine_->accepts_request(delivery) ||
      !engine_->accepts_delivery(identity)) {
    return kRefused;
  }
  ContextBinding& binding = *ledger.binding;
  std::shared_ptr<DeliveryHolder> holder = binding.delivery;
  // The first delivery of a binding creates the holder around its result. Later ones reuse that
  // holder and must bring the same result handle, or they are refused below.
  if (holder == nullptr) {
    holder = std::make_shared<ScreenshotDeliveryHolder>(context_id_, clock.now_ms, clock.now, result);
  }
  // A holder of another type gives null here and is refused, not replaced.
  auto* held = dynamic_cast<ScreenshotDeliveryHolder*>(holder.get());
  if (held == nullptr || held->context_id() != context_id_ || held->result() != result ||
      !held->accepts(clock.now, identity)) {
    return kRefused;
  }
  // The ledger's holder and records change only after the last check, so a refusal leaves both
  // untouched. The records are moved out, which is fine because the task completes with this
  // answer.
  binding.delivery = std::move(holder);
  binding.declassified.push_back(DeclassifiedRecords{.delivery = identity, .records = std::move(records_)});
  return PolicyRefusal::Admitted;
}

// The first poll goes straight on from start() to finish(), so the new call is polled at once with
// the caller's waker. After Pending the caller polls again with the same task; any other answer is
// final.
PolicyRefusal admit_screenshot_delivery(ScreenshotDeliveryTask& task, const TaskWaker& waker,
                                        const DeliveryClock& clock) {
  using State = ScreenshotDeliveryTask::State;
  assert(task.state_ != State::Completed && "a completed screenshot delivery is polled again");
  if (task.state_ == State::Completed) return task.answer_;
  if (task.state_ == State::NotStarted) {
    const PolicyRefusal started = task.start(clock);
    if (started != PolicyRefusal::Pending) return task.complete(started);
  }
  const PolicyRefusal answer = task.finish(waker, clock);
  return answer == PolicyRefusal::Pending ? answer : task.complete(answer);
}

}  // namespace nomvel::agentic::agent_policy
