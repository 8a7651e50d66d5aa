#pragma once
// Migration steps that are code rather than one fixed text, as the lists name them.
#include "migrations/batch.hpp"

namespace nomvel::store::migrations {

// Registry 9 runs its batch only when no deletion recorded a local unlink without native erasure proof.
StepResult check_local_unlink_proof(StoreTransaction& transaction);
// Registry 14 runs its batch only when the journal's qualifying rows can all become namespace obligations.
StepResult check_native_namespace_migration(StoreTransaction& transaction);

// Registry 25 and Work 2: runs settle, and finished runs without recovery history may leave.
StepResult add_agent_work_settlement(StoreTransaction& transaction);
// Registry 26 and Work 3: the screenshots of Work steps.
StepResult create_work_record_media(StoreTransaction& transaction);
// Profile 22: the upstream history of extension publishers, unless an earlier release already created it.
StepResult create_extension_upstream_history(StoreTransaction& transaction);

// A step that checks the data before running its fixed texts.
template <StepResult (*Check)(StoreTransaction&), const std::string_view&... Sql>
StepResult checked_batch_step(StoreTransaction& transaction) {
  if (auto checked = Check(transaction); !checked) return checked;
  return batch_step<Sql...>(transaction);
}

}  // namespace nomvel::store::migrations
