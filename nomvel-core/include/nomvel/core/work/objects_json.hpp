#pragma once
// The JSON declarations of the nested records and enumerations of the Work objects (picks, plans, lists, sheets,
// plots, reply figures) and of the record media reference they hold. Include this to read or write them with the
// JSON codec; the diff, draft, project, media and subject records declare theirs beside their types.

#include "nomvel/core/work/answer.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/core/work/sheet.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkRecordMediaOriginV1);
NOMVEL_JSON_TYPE(WorkRecordMediaRefV1);

NOMVEL_JSON_TYPE(WorkFigureV1);

NOMVEL_JSON_TYPE(WorkPickFacetV1);
NOMVEL_JSON_TYPE(WorkFactKindV1);
NOMVEL_JSON_TYPE(WorkPriceV1);
NOMVEL_JSON_TYPE(WorkPickFactV1);
NOMVEL_JSON_TYPE(WorkRatingV1);
NOMVEL_JSON_TYPE(WorkRouteV1);
NOMVEL_JSON_TYPE(WorkPickV1);

NOMVEL_JSON_TYPE(WorkLabelledV1);
NOMVEL_JSON_TYPE(WorkPlanStepKindV1);
NOMVEL_JSON_TYPE(WorkPickRefV1);
NOMVEL_JSON_TYPE(WorkPlanStepV1);
NOMVEL_JSON_TYPE(WorkListStyleV1);
NOMVEL_JSON_TYPE(WorkListPriorityV1);
NOMVEL_JSON_TYPE(WorkListFromV1);
NOMVEL_JSON_TYPE(WorkListItemV1);

NOMVEL_JSON_TYPE(WorkSheetColumnKindV1);
NOMVEL_JSON_TYPE(WorkSheetBestV1);
NOMVEL_JSON_TYPE(WorkSheetColumnV1);
NOMVEL_JSON_TYPE(WorkSheetEntityV1);
NOMVEL_JSON_TYPE(WorkSheetRowV1);
NOMVEL_JSON_TYPE(WorkPlotStyleV1);
NOMVEL_JSON_TYPE(WorkPlotAxisKindV1);
NOMVEL_JSON_TYPE(WorkPlotFormatV1);
NOMVEL_JSON_TYPE(WorkPlotXV1);
NOMVEL_JSON_TYPE(WorkPlotYV1);
NOMVEL_JSON_TYPE(WorkPlotPointV1);
NOMVEL_JSON_TYPE(WorkPlotSeriesV1);

}  // namespace nomvel::core::work
