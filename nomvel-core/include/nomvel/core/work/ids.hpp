/*
 * Gives Work's records separate identifier types through one macro, so that a request such as
 * ApproveStep names its execution and its step by two different types instead of two bare strings.
 */
#pragma once
// Identifier types of Work. Their texts are accepted only in canonical form.

#include "nomvel/core/identifier.hpp"

namespace nomvel::core::work::ids {

using ::nomvel::core::IdReading;

// Optional in ListMemories, where leaving it out lists the memories of every Work, but required in
// ContextConsent.
NOMVEL_DECLARE_ID(WorkId, IdReading::Canonical, "Durable profile-owned Work identity; never an execution capability.", false);
NOMVEL_DECLARE_ID(WorkAreaId, IdReading::Canonical, "Named spatial group, never execution authority.", false);
NOMVEL_DECLARE_ID(WorkPartId, IdReading::Canonical, "One helper's share of a run: a row of the canvas, never a capability.", false);
// Declared NotRead, as is WorkRuntimeSessionId, while the other types here are Canonical.
NOMVEL_DECLARE_ID(WorkPlanId, IdReading::NotRead, "Durable plan identity, independent of its immutable revisions.", false);
// AnswerStep and ApproveStep send the execution's id beside this one.
NOMVEL_DECLARE_ID(WorkStepId, IdReading::Canonical, "One admitted agent operation inside an execution.", false);
NOMVEL_DECLARE_ID(WorkAttemptId, IdReading::Canonical, "Exact durable worker attempt identity.", false);
NOMVEL_DECLARE_ID(WorkCommandId, IdReading::Canonical, "Idempotency correlation only, never an entity capability.", false);
NOMVEL_DECLARE_ID(WorkElementId, IdReading::Canonical, "One resource representation in a Work environment.", false);
// Still names the agent's own artifact after an EditArtifact, since the edit is recorded beside
// it.
NOMVEL_DECLARE_ID(WorkArtifactId, IdReading::Canonical, "Immutable semantic artifact identity.", false);
NOMVEL_DECLARE_ID(WorkPlanNodeId, IdReading::Canonical, "Durable responsibility in a draft; not an execution lease or a Task.", false);
NOMVEL_DECLARE_ID(WorkQuestionId, IdReading::Canonical, "Durable clarification question identity.", false);
NOMVEL_DECLARE_ID(WorkRelationId, IdReading::Canonical, "Explicit relationship between two canvas elements.", false);
// Cancel and AcknowledgeInterruption find their target by this id alone.
NOMVEL_DECLARE_ID(WorkExecutionId, IdReading::Canonical, "Durable execution identity, never a live admission.", false);
NOMVEL_DECLARE_ID(WorkEnvironmentId, IdReading::Canonical, "Persistent working environment, independent of objective execution.", false);
NOMVEL_DECLARE_ID(WorkRuntimeSessionId, IdReading::NotRead, "Store incarnation; never serialized as execution authority.", false);

}  // namespace nomvel::core::work::ids
