// The client's side of the storage actor: start, stop and flush, and the sending rules every request follows.

#include "nomvel/store/store_client.hpp"

#include <algorithm>
#include <thread>

#include "client_state.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/store/session/session_load.hpp"

namespace nomvel::store {

using base::ChannelError;

using namespace std::chrono_literals;

namespace store_client_sending {

inline constexpr std::size_t kCommandChannelCapacity = 256;

// Tries the send again every 1 ms (or what is left, if less) while the channel is full and the deadline has not
// passed; the control commands and the deletion kinds wait for room this way instead of failing at once.
std::expected<void, ChannelError> send_retrying(base::Sender<StoreCommand>& sender, StoreCommand command, Clock& clock,
                                                std::optional<Clock::time_point> deadline) {
  for (;;) {
    auto sent = sender.try_send(std::move(command));
    if (sent) return {};
    if (sent.error().error != ChannelError::Full || !deadline) return std::unexpected(sent.error().error);
    const auto now = clock.now();
    if (now >= *deadline) return std::unexpected(ChannelError::Full);
    command = std::move(sent.error().message);
    // The smaller of 1 ms and the time left, on a clock that sleeps whole milliseconds.
    clock.sleep_for(1ms);
  }
}

RequestFailure from_channel(ChannelError error) {
  return error == ChannelError::Full ? RequestFailure::full : RequestFailure::disconnected;
}

}  // namespace store_client_sending

StoreHub::~StoreHub() = default;

StoreClient::StoreClient(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
StoreClient::StoreClient(StoreClient&&) noexcept = default;
StoreClient& StoreClient::operator=(StoreClient&&) noexcept = default;
StoreClient::~StoreClient() = default;

Clock& StoreClient::clock() const { return state_->clock; }

StoreResult<StoreClient> start_storage_actor(std::unique_ptr<StoreHub> hub, Clock& clock) {
  auto registry = hub->load_application_setting_registry();
  if (!registry) {
    hub->close();
    return std::unexpected(std::move(registry.error()));
  }
  auto [commands, receiver] = base::make_channel<StoreCommand>(store_client_sending::kCommandChannelCapacity, clock);
  auto [ended_sender, ended] = base::make_channel<Ended>(1, clock);
  auto state = std::make_shared<ClientState>(clock, std::move(commands), std::move(ended));
  state->buffers->registry = std::move(*registry);

  auto body = [hub = std::move(hub), receiver = std::move(receiver), buffers = state->buffers,
               budget = state->budget, ended_sender = std::move(ended_sender), &clock]() mutable {
    run_storage_actor_thread(
        [&] {
          run_storage_actor(*hub, receiver, *buffers, budget, clock);
          hub.reset();
        },
        std::move(ended_sender));
  };
  auto thread = base::Thread::start("nomvel-store", std::move(body), clock);
  if (!thread) return std::unexpected(store_error_text("cannot start the storage actor: " + thread.error().text));
  state->thread = std::move(*thread);
  return StoreClient(std::move(state));
}

// The lifecycle lock is taken only to look at and change the flags, and released for every wait: a reply callback
// run by the actor while a stop waits may ask whether the store is open, or send a request, without blocking the
// actor the stop is waiting for.
StopOutcome StoreClient::stop_storage_actor(Clock::time_point deadline) {
  auto& s = *state_;
  std::lock_guard turn(s.stop_turn);
  enum class Step : std::uint8_t { stopped, delivered, await_end, full, disconnected };
  // A poisoned lock is taken over here: the flags are two plain values that no failure leaves half-changed, and a
  // stop must still be able to end the actor.
  const auto look = [&](auto&& f) {
    return s.lifecycle.recover([&](LifecycleFlags& flags, bool) { return f(flags); });
  };

  auto [reply, answer] = base::make_reply<bool>(s.clock);
  std::optional<StoreCommand> shutdown;
  shutdown.emplace(StoreCommand{StoreCommandKind::shutdown_store, {}, std::move(reply), std::nullopt, {}});
  Step step{};
  for (;;) {
    step = look([&](LifecycleFlags& flags) {
      if (flags.closed) return Step::stopped;
      if (flags.stopping) return Step::await_end;
      auto sent = s.commands.try_send(std::move(*shutdown));
      if (sent) {
        flags.stopping = true;
        return Step::delivered;
      }
      const bool full = sent.error().error == ChannelError::Full;
      shutdown.emplace(std::move(sent.error().message));
      return full ? Step::full : Step::disconnected;
    });
    if (step != Step::full) break;
    if (s.clock.now() >= deadline) return StopOutcome::refused;
    s.clock.sleep_for(1ms);
  }
  switch (step) {
    case Step::stopped: return StopOutcome::stopped;
    case Step::disconnected: return StopOutcome::not_stopped;
    case Step::delivered: {
      auto stopped = answer.recv_until(deadline);
      if (!stopped) return StopOutcome::not_stopped;  // `stopping` stays: the next stop only waits for the end
      if (!*stopped) {
        look([](LifecycleFlags& flags) { return flags.stopping = false; });
        return StopOutcome::refused;
      }
      break;
    }
    default: break;
  }
  // A Closed "ended" channel means the thread dropped its end: its body has returned, perhaps seen by an earlier stop.
  if (auto ended = s.ended.recv_until(deadline); !ended && ended.error() != ChannelError::Closed) {
    return StopOutcome::not_stopped;
  }
  if (!s.thread.join_until(deadline)) return StopOutcome::not_stopped;
  look([](LifecycleFlags& flags) { return flags.closed = true; });
  return StopOutcome::stopped;
}

bool StoreClient::flush_store_until(Clock::time_point deadline) {
  auto& s = *state_;
  // A failed flush keeps what it could not write, and the usual cause is another process holding the database for
  // a moment: giving up after one try lost the last tab at shutdown with most of the deadline unused. The backoff
  // starts short, since a shutdown waits on it, and doubles up to a second.
  auto backoff = 50ms;
  for (;;) {
    auto [reply, answer] = base::make_reply<bool>(s.clock);
    StoreCommand command{StoreCommandKind::flush_pending_writes, {}, std::move(reply), std::nullopt, {}};
    if (!store_client_sending::send_retrying(s.commands, std::move(command), s.clock, deadline)) return false;
    const auto flushed = answer.recv_until(deadline);
    if (!flushed) return false;  // no answer by the deadline, or the actor is gone
    if (*flushed) return true;
    const auto now = s.clock.now();
    if (now + backoff >= deadline) return false;
    s.clock.sleep_for(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
  }
}

bool StoreClient::flush_store() { return flush_store_until(clock().now() + 8s); }

bool StoreClient::is_store_open() {
  return state_->lifecycle.with([](LifecycleFlags& flags) { return !flags.stopping && !flags.closed; }).value_or(false);
}

ClientState& client_state(StoreClient& client) { return *client.state_; }

std::expected<void, RequestFailure> StoreClient::put(StoreCommand command,
                                                     std::optional<Clock::time_point> retry_until) {
  auto& s = *state_;
  const auto& info = store_command_info(command.kind);
  if (info.permit != PermitGroup::none) {
    auto permit = Permit::take(s.permits[static_cast<std::size_t>(info.permit)], permit_limit(info.permit));
    if (!permit) return std::unexpected(RequestFailure::no_permit);
    command.permit = std::move(*permit);
  }
  if (info.lifecycle != Lifecycle::fail_fast && info.lifecycle != Lifecycle::wait) {
    if (auto sent = store_client_sending::send_retrying(s.commands, std::move(command), s.clock, retry_until); !sent) {
      return std::unexpected(store_client_sending::from_channel(sent.error()));
    }
    return {};
  }
  // The lock is held while the command is put on the channel, so that a stop either comes before the check or
  // after the command; a full channel is tried again with the lock released.
  for (;;) {
    std::optional<StoreCommand> unsent;  // dropped once the lock is released
    auto sent = while_open(s, [&]() -> std::expected<void, ChannelError> {
      auto tried = s.commands.try_send(std::move(command));
      if (tried) return {};
      unsent.emplace(std::move(tried.error().message));
      return std::unexpected(tried.error().error);
    });
    if (!sent) {
      return std::unexpected(sent.error() == LifecycleRefusal::closed ? RequestFailure::closed
                                                                      : RequestFailure::unavailable);
    }
    if (*sent) return {};
    if (sent->error() != ChannelError::Full || !retry_until || s.clock.now() >= *retry_until) {
      return std::unexpected(store_client_sending::from_channel(sent->error()));
    }
    command = std::move(*unsent);
    unsent.reset();
    s.clock.sleep_for(1ms);
  }
}

std::expected<void, RequestFailure> StoreClient::send(StoreCommandKind kind, CommandWork work) {
  return put(StoreCommand{kind, std::move(work), std::nullopt, std::nullopt, {}});
}

SubmissionAnswer StoreClient::submit_agent_work(StoreCommandKind kind, CommandWork work) {
  auto sent = send(kind, std::move(work));
  if (sent) return SubmissionAnswer::sent;
  switch (sent.error()) {
    case RequestFailure::no_permit:
    case RequestFailure::full:
      return SubmissionAnswer::capacity;
    case RequestFailure::unavailable:
      return SubmissionAnswer::unavailable;
    default:
      return SubmissionAnswer::closed;
  }
}

AuditAnswer StoreClient::agent_audit_append(CommandWork work) {
  auto sent = send(StoreCommandKind::agent_audit_append, std::move(work));
  if (sent) return AuditAnswer::accepted;
  switch (sent.error()) {
    case RequestFailure::no_permit:
    case RequestFailure::full:
      return AuditAnswer::busy;
    case RequestFailure::unavailable:
      return AuditAnswer::unavailable;
    default:
      return AuditAnswer::closed;
  }
}

std::optional<Permit> Permit::take(std::shared_ptr<Counter> counter, std::uint32_t limit) {
  auto seen = counter->load();
  do {
    if (seen >= limit) return std::nullopt;
  } while (!counter->compare_exchange_weak(seen, seen + 1));
  return Permit(std::move(counter));
}

bool StoreClient::write_application_setting(std::string_view key, std::string_view value) {
  // The "internal." keys are the store's own markers (the legacy import state among them), which the store writes
  // directly; a caller setting one could make the next opening fail or skip an import.
  if (!setting_write_fits(key, value) || key.starts_with("internal.")) return false;
  auto& s = *state_;
  auto& buffers = *s.buffers;
  bool added_key = false;
  std::optional<std::string> older;
  {
    std::lock_guard lock(buffers.setting_mutex);
    if (!buffers.registry.contains(key)) {
      if (buffers.registry.size() >= kSettingKeyCapacity) return false;
      buffers.registry.emplace(key);
      added_key = true;
    }
    auto [it, inserted] = buffers.setting_writes.try_emplace(std::string(key), value);
    if (!inserted) older = std::exchange(it->second, std::string(value));
  }
  auto sent = s.commands.try_send(StoreCommand{StoreCommandKind::write_application_setting, {}, std::nullopt,
                                               std::nullopt, {}});
  if (sent || sent.error().error == ChannelError::Full) return true;  // a full channel already holds a wake-up
  // The actor is gone: undo the admission, restoring an older pending value.
  std::lock_guard lock(buffers.setting_mutex);
  if (added_key) buffers.registry.erase(buffers.registry.find(key));
  if (older) {
    buffers.setting_writes.insert_or_assign(std::string(key), std::move(*older));
  } else if (auto it = buffers.setting_writes.find(key); it != buffers.setting_writes.end()) {
    buffers.setting_writes.erase(it);
  }
  return false;
}

void StoreClient::record_history_visit(core::ids::ProfileId profile, std::string_view url, std::string_view title) {
  if (!core::is_public_web_url_text(url)) return;
  auto& s = *state_;
  auto& buffers = *s.buffers;
  bool was_empty = false;
  {
    std::lock_guard lock(buffers.visit_mutex);
    was_empty = buffers.visits.empty();
    auto key = std::make_pair(profile, std::string(url));
    auto it = buffers.visits.find(key);
    if (it != buffers.visits.end()) {
      it->second = core::page_title_or_untitled(title);
    } else if (buffers.visits.size() < kVisitBufferLimit) {
      buffers.visits.emplace(std::move(key), core::page_title_or_untitled(title));
    } else {
      return;
    }
  }
  if (was_empty) {
    (void)s.commands.try_send(StoreCommand{StoreCommandKind::record_history_visit, {}, std::nullopt, std::nullopt, {}});
  }
}

void StoreClient::queue_session_snapshot(core::BoundedSessionState session) {
  // A session the store could not keep, or could not read back at the next start, is never queued.
  if (!check_session_state_bounds(session)) return;
  auto& s = *state_;
  bool was_empty = false;
  {
    std::lock_guard lock(s.buffers->session_mutex);
    was_empty = !s.buffers->session.has_value();
    s.buffers->session = std::move(session);
  }
  if (was_empty) {
    (void)s.commands.try_send(
        StoreCommand{StoreCommandKind::queue_session_snapshot, {}, std::nullopt, std::nullopt, {}});
  }
}

}  // namespace nomvel::store

namespace nomvel::store {

WorkDocumentAdmission StoreClient::submit_work_document(std::uint8_t check, std::optional<CommandWork>& serve) {
  if (check != static_cast<std::uint8_t>(WorkDocumentAdmission::Accepted)) return WorkDocumentAdmission{check};
  auto& s = *state_;
  std::optional<StoreCommand> unsent;  // dropped once the lifecycle lock is released
  auto admitted = while_open(s, [&]() -> WorkDocumentAdmission {
    const auto group = store_command_info(StoreCommandKind::work_store_call).permit;
    auto permit = Permit::take(s.permits[static_cast<std::size_t>(group)], permit_limit(group));
    if (!permit) return WorkDocumentAdmission::Busy;
    if (!serve) return WorkDocumentAdmission::Unavailable;  // the permit goes back as it leaves scope
    StoreCommand command{StoreCommandKind::work_store_call, std::move(*serve), std::nullopt, std::nullopt,
                         std::move(*permit)};
    serve.reset();
    auto sent = s.commands.try_send(std::move(command));
    if (sent) return WorkDocumentAdmission::Accepted;
    const bool full = sent.error().error == ChannelError::Full;
    unsent.emplace(std::move(sent.error().message));
    return full ? WorkDocumentAdmission::Busy : WorkDocumentAdmission::Closed;
  });
  if (!admitted) {
    return admitted.error() == LifecycleRefusal::closed ? WorkDocumentAdmission::Closed
                                                        : WorkDocumentAdmission::Unavailable;
  }
  return *admitted;
}

std::optional<Permit> StoreClient::resource_permit(StoreCommandKind kind) {
  const auto group = store_command_info(kind).permit;
  return Permit::take(state_->permits[static_cast<std::size_t>(group)], permit_limit(group));
}

bool StoreClient::send_with_permit(StoreCommandKind kind, Permit permit, CommandWork work) {
  return state_->commands.try_send(StoreCommand{kind, std::move(work), std::nullopt, std::nullopt, std::move(permit)})
      .has_value();
}

}  // namespace nomvel::store
