#pragma once
// The person's run commands on a Work: approving a plan, starting a public read or an agent run, cancelling,
// writing off a run whose driver is gone, answering or steering a running agent, deciding a held step, and reviewing
// or editing a result. Each command is applied once: the first application leaves an immutable receipt keyed by the
// command id and the digest of the request, and every later copy of the same request is answered from it. Runs on
// the storage actor's thread inside the transaction of the request; every refusal leaves the caller to roll back,
// which also undoes a plan that a start already replaced.

#include <cstdint>
#include <optional>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/work_refusal.hpp"

namespace nomvel::store {

inline constexpr std::string_view kWorkCancelNote = "Stopped by you; any in-flight outcome remains unconfirmed";
inline constexpr std::string_view kWorkDriverLostNote = "Work lost its driver; in-flight outcomes remain unconfirmed";

// Which answer a run command gets.
enum class WorkRunReplyKind : std::uint8_t { PublicReadBegun, AgentBegun, CommandApplied };

struct WorkRunCommandReply {
  WorkRunReplyKind kind = WorkRunReplyKind::CommandApplied;
  core::work::runtime::WorkRuntimeProjection projection;
  core::work::runtime::WorkCommandReceipt receipt;
  // Set when a start was answered from its receipt; a plain command's answer never carries it.
  bool replayed = false;
  // Special members in the .cpp: the reply holds a whole runtime projection.
  WorkRunCommandReply();
  WorkRunCommandReply(const WorkRunCommandReply&);
  WorkRunCommandReply(WorkRunCommandReply&&) noexcept;
  WorkRunCommandReply& operator=(const WorkRunCommandReply&);
  WorkRunCommandReply& operator=(WorkRunCommandReply&&) noexcept;
  ~WorkRunCommandReply();
  friend bool operator==(const WorkRunCommandReply&, const WorkRunCommandReply&);
};

// Who sends a run command and when: the profile, this process's session (recorded as the owner of the executions
// started here), the storage actor's monotonic tick in milliseconds, and the wall clock. The caller supplies them, so
// the stored columns do not depend on the thread that asked.
struct WorkRunCaller {
  core::ids::ProfileId profile;
  core::work::ids::WorkRuntimeSessionId session;
  std::int64_t tick_ms = 0;
  platform::Clock& clock;
};

// One run command. `context` is accepted only with the two starts. `driver_lost` is set only for the program's own
// acknowledgement that a run it drove lost its driver.
struct WorkRunCommand {
  core::work::ids::WorkId work;
  core::work::WorkRevision expected;
  core::work::ids::WorkCommandId command;
  const std::optional<core::work::context::WorkContextDisclosureV1>& context;
  const core::work::runtime::WorkRuntimeIntent& intent;
  bool driver_lost = false;
};

// Applies the command, or answers a copy of an applied one from its receipt. Refusals: Invalid for a context with
// another intent, a receipt that does not answer this command and every failed record check; Capacity for a request
// over 262,144 bytes, a 17th execution, a 257th command and steering past the step budget; Conflict for a command id
// reused with another request, a stale or archived Work (new commands only), a live execution in the way of a start
// or an approval, and a run in the wrong state; NotFound for a missing execution, step or result; StorageFailure for
// a wall clock before 1970 where a time is recorded.
WorkStoreResult<WorkRunCommandReply> apply_work_runtime_command(Connection& connection, const WorkRunCaller& caller,
                                                                const WorkRunCommand& command);

}  // namespace nomvel::store
