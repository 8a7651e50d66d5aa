#pragma once
// The per-kind field checks that the object validation dispatches to, one overload per kind. Each runs its kind's
// checks in their fixed order through the shared validation state and answers the first refusal.

#include "nomvel/core/work/artifact.hpp"

namespace nomvel::core::work {

// Diagram and code objects.
WorkCheck check_object_fields(const WorkDiagramData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkCodeData& data, WorkObjectValidation& v);
// Answer and reply objects.
WorkCheck check_object_fields(const WorkAnswerData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkReplyData& data, WorkObjectValidation& v);

// Document, table, comparison, chart and checklist objects.
WorkCheck check_object_fields(const WorkDocumentData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkTableData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkComparisonData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkChartData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkChecklistData& data, WorkObjectValidation& v);

// Evidence collection, comparison matrix, findings and page card objects.
WorkCheck check_object_fields(const WorkEvidenceCollectionData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkComparisonMatrixData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkFindingsData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkBrowserResourcePreviewData& data, WorkObjectValidation& v);
// Picks, plan and list objects.
WorkCheck check_object_fields(const WorkPicksData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkPlanData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkListData& data, WorkObjectValidation& v);
// Sheet and plot objects.
WorkCheck check_object_fields(const WorkSheetData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkPlotData& data, WorkObjectValidation& v);
// Diff, draft and project objects.
WorkCheck check_object_fields(const WorkDiffData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkDraftData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkProjectData& data, WorkObjectValidation& v);
// Media and subject objects.
WorkCheck check_object_fields(const WorkMediaData& data, WorkObjectValidation& v);
WorkCheck check_object_fields(const WorkSubjectData& data, WorkObjectValidation& v);

}  // namespace nomvel::core::work
