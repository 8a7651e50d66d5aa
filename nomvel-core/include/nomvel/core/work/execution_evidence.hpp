#pragma once
// What an execution disclosed outside the web page, as its fact lists it beside the steps: the provider attribution
// of each web search, what each file step showed, each command that ran, and the folders the person approved. Each
// record names the plan node and attempt that produced it.

#include <string>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/core/work/search.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

struct WorkCommandRecordV1 {
  ids::WorkArtifactId id;
  ids::WorkPlanNodeId node;
  ids::WorkAttemptId attempt;
  WorkCommandEvidenceV1 command;
  friend bool operator==(const WorkCommandRecordV1&, const WorkCommandRecordV1&) = default;
};

struct WorkFolderApprovalV1 {
  std::string root;
  // Unix seconds as decimal text.
  std::string at;
  friend bool operator==(const WorkFolderApprovalV1&, const WorkFolderApprovalV1&) = default;
};

NOMVEL_JSON_TYPE(WorkFileKindV1);
NOMVEL_JSON_TYPE(WorkFileLinesV1);
NOMVEL_JSON_TYPE(WorkFileEvidenceV1);
NOMVEL_JSON_TYPE(WorkCommandEvidenceV1);
NOMVEL_JSON_TYPE(WorkCommandRecordV1);
NOMVEL_JSON_TYPE(WorkFolderApprovalV1);

}  // namespace nomvel::core::work

namespace nomvel::core::work::runtime {

struct WorkFileRecordV1 {
  ids::WorkArtifactId id;
  ids::WorkPlanNodeId node;
  ids::WorkAttemptId attempt;
  WorkFileEvidenceV1 file;
  friend bool operator==(const WorkFileRecordV1&, const WorkFileRecordV1&) = default;
};

NOMVEL_JSON_TYPE(WorkFileRecordV1);
NOMVEL_JSON_TYPE(WorkProviderSearchRecordV1);

}  // namespace nomvel::core::work::runtime
