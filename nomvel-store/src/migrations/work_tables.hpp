#pragma once
// The Work tables of the profile database, one function per change. The profile list runs them as its steps; the
// version-26 rewrite of the Work tables creates their second form with `create_work_tables_v2` after removing the
// first.
#include "migrations/batch.hpp"

namespace nomvel::store::migrations {

// Version 25: Works, plans, plan nodes, questions, events and the payload budget in their first form, with the
// usage row (1, 0).
StepResult create_work_tables_v1(StoreTransaction& transaction);
// The same six tables in their second form (authors, lifecycle, active capacity, a budget of 41,943,040 bytes), with
// the usage row (1, 0); events do not yet admit "runtime_changed".
StepResult create_work_tables_v2(StoreTransaction& transaction);
// Version 27.
StepResult add_work_runtime_events_and_executions(StoreTransaction& transaction);
// Version 28.
StepResult create_work_authoring_commands(StoreTransaction& transaction);
// Version 29.
StepResult create_work_environments(StoreTransaction& transaction);
// Version 30.
StepResult create_work_environment_checkpoints(StoreTransaction& transaction);
// Version 32.
StepResult create_work_memories(StoreTransaction& transaction);
// Version 42: the receipt tables of versions 28 and 29 with the order their receipts were stored in.
StepResult add_work_receipt_sequences(StoreTransaction& transaction);

}  // namespace nomvel::store::migrations
