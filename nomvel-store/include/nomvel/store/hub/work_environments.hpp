#pragma once
// The Work environments of a profile: persistent canvases, one space each, kept as a content body and a separately
// saved view. Opening, reading and listing them, idempotent commands (create or edit, keyed by a command id) and
// idempotent view saves (keyed by the view revision they expect). Runs on the storage actor's thread inside the
// transaction of the request; every refusal leaves the caller to roll back.

#include <optional>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/work_refusal.hpp"

namespace nomvel::store {

using core::work::environment::WorkEnvironmentAdmission;

struct WorkEnvironmentOutcome {
  core::work::environment::WorkEnvironmentReply reply;
  // Set when the call changed what is stored or selected, so that the caller sends a change notice.
  bool changed = false;
  // Special members in the .cpp: the reply holds whole environments.
  WorkEnvironmentOutcome();
  WorkEnvironmentOutcome(const WorkEnvironmentOutcome&);
  WorkEnvironmentOutcome(WorkEnvironmentOutcome&&) noexcept;
  WorkEnvironmentOutcome& operator=(const WorkEnvironmentOutcome&);
  WorkEnvironmentOutcome& operator=(WorkEnvironmentOutcome&&) noexcept;
  ~WorkEnvironmentOutcome();
  friend bool operator==(const WorkEnvironmentOutcome&, const WorkEnvironmentOutcome&);
};

inline constexpr std::size_t kSummaryRequestsMax = 16;
inline constexpr std::size_t kSummaryTextChars = 160;

WorkStoreResult<WorkEnvironmentOutcome> apply_work_environment_call(
    Connection& connection, core::ids::ProfileId profile, const core::work::environment::WorkEnvironmentCall& call,
    WorkEnvironmentAdmission admission);

// NotFound without a row; Capacity for a body or view over its bound; Invalid for a snapshot its check refuses;
// StorageFailure for a text that does not read or a row that disagrees with its body or with the profile.
WorkStoreResult<core::work::environment::WorkEnvironmentSnapshot> load_work_environment(
    Connection& connection, core::ids::ProfileId profile, core::work::ids::WorkEnvironmentId id);
enum class WorkEnvironmentWrite : std::uint8_t { Insert, Update };
// Capacity at 512 environments, for texts over their bounds and the payload budget; Conflict when no row changed.
WorkStoreResult<void> store_work_environment(Connection& connection,
                                             const core::work::environment::WorkEnvironmentSnapshot& environment,
                                             WorkEnvironmentWrite write);
// Makes the environment the one last opened in its space.
WorkStoreResult<void> select_work_environment(Connection& connection,
                                              const core::work::environment::WorkEnvironmentSnapshot& environment);
// Before an edit places the reference: a resource that exists (or was vouched for), a Work, a step's result and an
// item of it that exist; a folder only with the folder admission. NotFound otherwise.
WorkStoreResult<void> check_environment_reference(Connection& connection, core::ids::ProfileId profile,
                                                  const core::work::environment::WorkEnvironmentReference& reference,
                                                  WorkEnvironmentAdmission admission);
// Appends one request to a summary: white-space runs collapsed, the first 160 characters, unless it is empty,
// already listed, or 16 are listed.
void add_summary_request(std::vector<std::string>& requests, std::string_view request);

}  // namespace nomvel::store
