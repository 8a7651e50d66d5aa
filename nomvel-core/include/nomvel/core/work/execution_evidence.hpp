#pragma once
// What an execution disclosed outside the web page, as its fact lists it beside the steps: the provider attribution
// of each web search, what each file step showed, each command that ran, and the folders the person approved. Each
// record names the plan node and attempt that produced it. The records themselves live with the execution fact;
// this header declares their JSON forms.

#include <string>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/search.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkFileKindV1);
NOMVEL_JSON_TYPE(WorkFileLinesV1);
NOMVEL_JSON_TYPE(WorkFileEvidenceV1);
NOMVEL_JSON_TYPE(WorkCommandEvidenceV1);
NOMVEL_JSON_TYPE(WorkCommandOutcomeV1);
NOMVEL_JSON_TYPE(WorkCommandClassV1);
NOMVEL_JSON_TYPE(WorkCommandReasonV1);
NOMVEL_JSON_TYPE(WorkCommandApprovalScopeV1);
NOMVEL_JSON_TYPE(WorkCommandPolicyV1);
NOMVEL_JSON_TYPE(WorkCommandOutputV1);
NOMVEL_JSON_TYPE(WorkLocalStepV1);
NOMVEL_JSON_TYPE(WorkFileReplacementV1);

}  // namespace nomvel::core::work

namespace nomvel::core::work::runtime {

NOMVEL_JSON_TYPE(WorkFileRecordV1);
NOMVEL_JSON_TYPE(WorkCommandRecordV1);
NOMVEL_JSON_TYPE(WorkPageEvidenceV1);
NOMVEL_JSON_TYPE(WorkPageRecordV1);
NOMVEL_JSON_TYPE(WorkFolderApprovalV1);
NOMVEL_JSON_TYPE(WorkProviderSearchRecordV1);

}  // namespace nomvel::core::work::runtime
