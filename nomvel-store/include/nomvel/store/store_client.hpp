#pragma once
// The only way to the storage actor. `start_storage_actor` moves the opened hub onto the thread "nomvel-store" and
// answers the client; every other thread reaches storage through the client's request operations, which check their
// arguments, put one command on the actor's bounded channel (256 commands) without waiting and, for a reply kind,
// wait a bounded time for the answer. Frequent writes (settings, visits, session snapshots) go into shared buffers
// instead, and only a buffer's change from empty to non-empty sends a wake-up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/activity_batch.hpp"
#include "nomvel/store/store_command.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::core::work::store {
class WorkStoreRequest;
}
namespace nomvel::core {
struct BoundedSessionState;
namespace userscripts {
struct UserscriptMutation;
}
}

namespace nomvel::store {

using platform::Clock;

// Why a request got no answer. Each request operation reads it as its own failure value.
enum class RequestFailure : std::uint8_t {
  unavailable,   // the lifecycle lock was left poisoned by a holder that failed inside it
  closed,        // the client is stopping or closed
  no_permit,     // the kind's in-flight counter is full
  full,          // the command channel holds 256 commands
  disconnected,  // the actor has ended
  timed_out,     // no answer within the kind's wait
  dropped,       // the actor dropped the reply unanswered
};

enum class StopOutcome : std::uint8_t { stopped, not_stopped, refused };

// Answers of the agent-work submissions.
enum class SubmissionAnswer : std::uint8_t { sent, capacity, unavailable, closed };
// Answers of the agent-audit append.
enum class AuditAnswer : std::uint8_t { accepted, busy, closed, unavailable };

// The answer of a Work document command's admission; the command's outcome reaches its callback. A refusal of the
// Work record check passes through as its code (0 to 8); the client's own answers are Busy, Unavailable and Closed.
enum class WorkDocumentAdmission : std::uint8_t { Busy = 1, Unavailable = 5, Closed = 6, Accepted = 9 };

struct ClientState;
class StoreHub;

struct UserscriptMutationOutcome;  // nomvel/store/hub/userscripts.hpp
using UserscriptChangeReply = std::move_only_function<void(UserscriptMutationOutcome)>;

class StoreClient {
 public:
  StoreClient(StoreClient&&) noexcept;
  StoreClient& operator=(StoreClient&&) noexcept;
  // Dropping the client drops the command sender: the actor writes what is buffered once more and closes the hub.
  ~StoreClient();

  Clock& clock() const;

  // ---- Start and stop ----
  StopOutcome stop_storage_actor(Clock::time_point deadline);
  bool flush_store_until(Clock::time_point deadline);
  // flush_store_until with a deadline 8 seconds from now.
  bool flush_store();
  // True unless the client is stopping or closed (or its lifecycle lock was left poisoned). Never waits for a stop.
  bool is_store_open();

  // ---- Generic sending, by the catalogue's facts of the kind ----
  // A reply kind: sends `work`'s answer back on a fresh reply slot and waits the kind's time for it.
  template <class T>
  std::expected<T, RequestFailure> request(StoreCommandKind kind, std::move_only_function<T(StoreHub&)> work,
                                           bool import = false) {
    return request_until_impl<T>(kind, std::move(work), std::nullopt, import);
  }
  // A reply kind that waits to the caller's deadline; a full channel is tried again every 1 ms until then.
  template <class T>
  std::expected<T, RequestFailure> request_until(StoreCommandKind kind, std::move_only_function<T(StoreHub&)> work,
                                                 Clock::time_point deadline) {
    return request_until_impl<T>(kind, std::move(work), deadline, false);
  }
  // A callback or one-way kind: whether the command was queued. An unsent command's work (and the callback it
  // holds) is dropped uncalled.
  std::expected<void, RequestFailure> send(StoreCommandKind kind, CommandWork work);

  // ---- Submissions of other subsystems ----
  // `kind` is agent_work_operation or agent_work_result; `work` carries the caller's reply sender.
  SubmissionAnswer submit_agent_work(StoreCommandKind kind, CommandWork work);
  AuditAnswer agent_audit_append(CommandWork work);
  // Admits the batch against the activity budget and sends it; true only when the channel accepted it.
  bool submit_activity_batch(ActivityBatch batch);
  // A Work document command whose Work record check answered `check`: Unavailable when a holder left the lifecycle
  // lock poisoned, Closed once stopping, Busy with 4 in flight or a full channel, Unavailable
  // for an empty slot; otherwise `serve` (the command's work, bound to its request and callback) is taken out of the
  // slot and queued. Never waits.
  WorkDocumentAdmission submit_work_document(std::uint8_t check, std::optional<CommandWork>& serve);
  // A resource call or media import, at most 4 in flight between them. `serve` runs on the actor and answers the
  // callback it is given; a call that is not admitted has its callback answered at once with `refused` (Capacity),
  // one that cannot be queued with `unavailable`. The callback is called exactly once either way.
  template <class Response, class Callback>
  void submit_resource_command(StoreCommandKind kind, std::move_only_function<void(StoreHub&, Callback&)> serve,
                               Callback callback, Response capacity, Response unavailable) {
    auto permit = resource_permit(kind);
    if (!permit) return callback(std::move(capacity));
    auto shared = std::make_shared<std::optional<Callback>>(std::move(callback));
    auto sent = send_with_permit(kind, std::move(*permit), [serve = std::move(serve), shared](StoreHub& hub) mutable {
      if (*shared) serve(hub, **shared);
    });
    // An unsent command gave its permit back and never ran: the callback is still the caller's to answer.
    if (!sent && *shared) (**shared)(std::move(unavailable));
  }
  // Queues one change of the profile's userscript catalog; true when it was queued. An add or a source replacement
  // whose source is empty, over 2,097,152 bytes or holds a NUL byte is refused at once; so is any change while the
  // client is stopping or stopped (a stop in progress included: the submit never waits for it), and any change the
  // userscript change budget does not admit. The actor calls `reply` once with the outcome of a queued change (the
  // catalog's new revision or the failure) and only then gives its share of the budget back; a change that is not
  // queued, or that is discarded unserved, has its reply dropped uncalled.
  bool submit_userscript_change(core::ids::ProfileId profile, std::uint64_t expected_catalog_revision,
                                core::userscripts::UserscriptMutation change, UserscriptChangeReply reply);

  // ---- Buffered writes ----
  bool write_application_setting(std::string_view key, std::string_view value);
  void record_history_visit(core::ids::ProfileId profile, std::string_view url, std::string_view title);
  void queue_session_snapshot(core::BoundedSessionState session);

 private:
  friend StoreResult<StoreClient> start_storage_actor(std::unique_ptr<StoreHub> hub, Clock& clock);
  friend ClientState& client_state(StoreClient& client);
  explicit StoreClient(std::shared_ptr<ClientState> state);

  // Puts the command on the channel after the kind's permit and lifecycle checks; with a deadline a full channel is
  // tried again every 1 ms until it.
  std::expected<void, RequestFailure> put(StoreCommand command,
                                          std::optional<Clock::time_point> retry_until = std::nullopt);

  std::optional<Permit> resource_permit(StoreCommandKind kind);
  bool send_with_permit(StoreCommandKind kind, Permit permit, CommandWork work);

  template <class T>
  std::expected<T, RequestFailure> request_until_impl(StoreCommandKind kind,
                                                      std::move_only_function<T(StoreHub&)> work,
                                                      std::optional<Clock::time_point> deadline, bool import) {
    auto [reply, answer] = base::make_reply<T>(clock());
    StoreCommand command{kind,
                         [work = std::move(work), reply = std::move(reply)](StoreHub& hub) mutable {
                           (void)reply.send(work(hub));  // a requester that gave up leaves the answer discarded
                         },
                         std::nullopt, std::nullopt, {}};
    if (auto sent = put(std::move(command), deadline); !sent) return std::unexpected(sent.error());
    const auto wait = deadline ? *deadline : clock().now() + reply_wait(kind, import).value_or(std::chrono::seconds(2));
    auto got = answer.recv_until(wait);
    if (!got) {
      return std::unexpected(got.error() == base::ReplyError::Timeout ? RequestFailure::timed_out
                                                                      : RequestFailure::dropped);
    }
    return std::move(*got);
  }

  std::shared_ptr<ClientState> state_;
};

// The Work record check of the request first (a refusal answers its code), then the client's admission.
WorkDocumentAdmission submit_work_document_command(StoreClient& client,
                                                   const core::work::store::WorkStoreRequest& request,
                                                   std::optional<CommandWork>& serve);

// Loads the application-setting registry, then starts "nomvel-store" with the hub. A failed load is returned as its
// StoreError and the hub is closed; a thread that cannot start gives "cannot start the storage actor: " followed by
// the system's error text. Every wait of the actor and of its requests is measured on `clock`, which outlives the
// actor's thread.
StoreResult<StoreClient> start_storage_actor(std::unique_ptr<StoreHub> hub, Clock& clock = platform::real_clock());

}  // namespace nomvel::store
