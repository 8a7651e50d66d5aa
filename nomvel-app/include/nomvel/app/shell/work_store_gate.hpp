#pragma once
// Work store requests pass through the shell before they reach the storage actor, because only the shell knows which
// profile the person is browsing as, which spaces and tabs belong to it and which Work drivers are alive. The sender
// wraps a request in an envelope and posts it as a Work command message; on the shell thread the gate takes the
// payload out exactly once, resolves and checks the profile, stamps what only trusted state may say, and hands the
// request to the store with the requester's answer slot. Every path answers the requester once: an envelope still
// queued when the shell ends, or still at the observation port, is refused with code 5 then.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/work_submission.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/store_gate.hpp"

namespace nomvel::app {

struct ShellTables;

// The gate's failure codes; the store's admission codes pass through as they are.
inline constexpr std::uint8_t kWorkGateUnanswerable = 0;
inline constexpr std::uint8_t kWorkGateProfileUnusable = 4;
inline constexpr std::uint8_t kWorkGateNotTaken = 5;
inline constexpr std::uint8_t kWorkStoreAdmitted = 9;

// Which submission port an envelope came through. The front-end bridge carries the person's own calls; the runtime
// carries what the run loop, its steps and its tools report.
enum class WorkRequestSender : std::uint8_t { FrontEndBridge, WorkRuntime };
// The person's own requests come only through the front-end's bridge, which never sends a run's own facts.
bool work_sender_may_send(WorkRequestSender sender, const core::work::store::WorkStoreRequest& request);

// What the requester is told; the shell answers refusals and returned observations, the store answers the rest.
class WorkStoreRequester : public WorkStoreReplySink {
 public:
  virtual void observed(core::ids::ProfileId profile, const core::work::store::WorkStoreRequest& request,
                        std::shared_ptr<const WorkObservation> observation) = 0;
};

struct WorkStorePayload {
  core::work::store::WorkStoreRequest request;
  std::optional<core::ids::ProfileId> profile;
  // The profile comes from the focused window; an explicit one must then be that one.
  bool from_focused_window = false;
  bool observation_allowed = false;
  std::shared_ptr<const WorkObservation> observation;
  std::unique_ptr<WorkStoreRequester> requester;
  std::shared_ptr<void> handles;
};

class WorkStoreEnvelope : public PreparedWorkCommand {
 public:
  WorkStoreEnvelope(WorkRequestSender sender, WorkStorePayload payload);
  WorkRequestSender sender() const { return sender_; }
  // The payload, the first time only.
  std::optional<WorkStorePayload> take();
  // Puts a taken payload back for its way to the observation port and back, with the observation once made.
  void restore(WorkStorePayload payload);
  // Whether the payload still waits to be taken.
  bool waiting() const;
  // Takes the payload, if it still waits, and refuses it with code 5.
  void refuse_unserved() override;
  // Takes the payload and refuses it with `code` when it waits for that profile; whether it did.
  bool refuse_if_of(core::ids::ProfileId profile, std::uint8_t code);

 private:
  const WorkRequestSender sender_;
  mutable std::mutex mutex_;
  std::optional<WorkStorePayload> payload_;
};

// The envelopes the shell handed to the observation port and has not seen back, so that the shell's end can answer
// their requesters. Held weakly: the port owns them meanwhile.
struct HeldWorkEnvelopes {
  std::vector<std::weak_ptr<WorkStoreEnvelope>> envelopes;
};
// Refuses every held envelope whose payload still waits (code 5) and forgets them all. A port that sends one back
// later finds it empty.
void refuse_held_work_envelopes(HeldWorkEnvelopes& held);
// Refuses (code 4) and forgets the held envelopes that wait for the profile.
void refuse_profile_work_envelopes(HeldWorkEnvelopes& held, core::ids::ProfileId profile);

// Observes the item's page for an environment request and posts the envelope back with the observation attached.
class WorkObservationPort {
 public:
  virtual ~WorkObservationPort() = default;
  virtual void observe(core::ids::ProfileId profile, std::string item, std::shared_ptr<WorkStoreEnvelope> envelope) = 0;
};

// The process-wide registry of Work drivers.
class WorkDriverRegistry {
 public:
  virtual ~WorkDriverRegistry() = default;
  virtual bool work_driver_is_alive(core::ids::ProfileId profile, core::work::ids::WorkId work,
                                    core::work::ids::WorkExecutionId execution,
                                    core::work::ids::WorkCommandId command) const = 0;
};

// Trusted facts the gate stamps into environment requests, and the profiles under deletion.
class WorkGateFacts {
 public:
  virtual ~WorkGateFacts() = default;
  virtual bool profile_is_being_deleted(core::ids::ProfileId profile) const = 0;
  // `path` as the request names it; approved only when it is one of the profile's approved folders, canonically.
  virtual bool folder_is_approved(core::ids::ProfileId profile, std::string_view path) const = 0;
  virtual bool resource_is_known(core::ids::ProfileId profile, core::ids::ResourceId resource) const = 0;
};

struct WorkGatePorts {
  AppStorePort* store = nullptr;
  WorkObservationPort* observation = nullptr;
  // The shell's runtime handle; the observation detour needs it as well as the port.
  std::shared_ptr<void> runtime;
  const WorkDriverRegistry* drivers = nullptr;
  const WorkGateFacts* facts = nullptr;
  // Where an envelope sent to the observation port is remembered until it comes back.
  HeldWorkEnvelopes* held = nullptr;
};

// Posts the envelope; when the mailbox refuses it the payload is taken back and the requester answered 5. The
// mailbox's refusal, for a sender that tells a full mailbox from a closed one; nothing when it was posted.
std::optional<PushOutcome> submit_work_store_request(const ShellActorHandle& handle,
                                                     std::shared_ptr<WorkStoreEnvelope> envelope);
// On the shell thread.
void gate_work_store_request(const ShellTables& shell, const WorkGatePorts& ports,
                             const std::shared_ptr<WorkStoreEnvelope>& envelope);
// True when the item is there and its space belongs to the profile.
bool item_in_profile(const ShellTables& shell, core::ids::ItemId item, core::ids::ProfileId profile);
// Whether the request changes what is stored: every kind but the reads and the environment reads.
bool work_request_mutates(const core::work::store::WorkStoreRequest& request);

}  // namespace nomvel::app
