// The whole contract: every declared type of the core in one registry, dumped and compared byte for byte with the
// golden file, so that a change to any record shows in review as a change to that file. Regenerate the file with
// scripts/update-registry-golden.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/download_records.hpp"
#include "nomvel/core/download_response.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/item_section.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/search/engines.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/core/themes.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/document_objects.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/evidence_preview.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/core/work/lead_args.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/media_objects.hpp"
#include "nomvel/core/work/model.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/core/work/model_vocab.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/core/work/personal.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/core/work/port.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/providers.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "nomvel/core/work_frames.hpp"
#include "nomvel/json/registry.hpp"
#include "nomvel/platform/declared_types.hpp"
#include "nomvel_test_paths.hpp"

namespace nomvel::core {
namespace {

using Enter = json::TypeRef (json::Registry::*)();

// Every type the core declares; the test below proves the list complete.
constexpr Enter kDeclaredTypes[] = {
    &json::Registry::add<BoundedClosedTab>,
    &json::Registry::add<BoundedSessionState>,
    &json::Registry::add<DownloadPreferences>,
    &json::Registry::add<DownloadRecord>,
    &json::Registry::add<DownloadState>,
    &json::Registry::add<DownloadView>,
    &json::Registry::add<DownloadWriter>,
    &json::Registry::add<FocusAllowance>,
    &json::Registry::add<FocusPhase>,
    &json::Registry::add<FocusPlan>,
    &json::Registry::add<FocusSession>,
    &json::Registry::add<ItemSection>,
    &json::Registry::add<SeedsJson>,
    &json::Registry::add<SplitAxis>,
    &json::Registry::add<StoredSession>,
    &json::Registry::add<ThemeJson>,
    &json::Registry::add<V1Session>,
    &json::Registry::add<V1Tab>,
    &json::Registry::add<blocker::PersonalHide>,
    &json::Registry::add<blocker::SitePreferencesWire>,
    &json::Registry::add<blocker::BlockerStatistics>,
    &json::Registry::add<downloads::DownloadCall>,
    &json::Registry::add<downloads::DownloadCleanup>,
    &json::Registry::add<downloads::DownloadError>,
    &json::Registry::add<downloads::DownloadResponse>,
    &json::Registry::add<notes::ChangedNote>,
    &json::Registry::add<notes::NoteCall>,
    &json::Registry::add<notes::NoteChanges>,
    &json::Registry::add<notes::NoteError>,
    &json::Registry::add<notes::NoteQuery>,
    &json::Registry::add<notes::NoteRecord>,
    &json::Registry::add<notes::NoteReply>,
    &json::Registry::add<notes::NoteResponse>,
    &json::Registry::add<notes::NoteSummary>,
    &json::Registry::add<notes::NoteTarget>,
    &json::Registry::add<resources::DocumentAttrs>,
    &json::Registry::add<resources::DocumentMark>,
    &json::Registry::add<resources::DocumentMarkAttrs>,
    &json::Registry::add<resources::DocumentNode>,
    &json::Registry::add<resources::MediaAssetV1>,
    &json::Registry::add<resources::MediaKind>,
    &json::Registry::add<resources::MediaOrigin>,
    &json::Registry::add<resources::NoteDocument>,
    &json::Registry::add<resources::ResourceCall>,
    &json::Registry::add<resources::ResourceCommand>,
    &json::Registry::add<resources::ResourceContent>,
    &json::Registry::add<resources::ResourceDraft>,
    &json::Registry::add<resources::ResourceError>,
    &json::Registry::add<resources::ResourceIntent>,
    &json::Registry::add<resources::ResourceKind>,
    &json::Registry::add<resources::ResourceQuery>,
    &json::Registry::add<resources::ResourceRecord>,
    &json::Registry::add<resources::ResourceReply>,
    &json::Registry::add<resources::ResourceResponse>,
    &json::Registry::add<resources::ResourceSummary>,
    &json::Registry::add<resources::TaskActor>,
    &json::Registry::add<resources::TaskContext>,
    &json::Registry::add<resources::TaskCounts>,
    &json::Registry::add<resources::TaskDetails>,
    &json::Registry::add<resources::TaskField>,
    &json::Registry::add<resources::TaskList>,
    &json::Registry::add<resources::TaskMetadata>,
    &json::Registry::add<resources::TaskPriority>,
    &json::Registry::add<resources::TaskQuery>,
    &json::Registry::add<resources::Cursor>,
    &json::Registry::add<resources::TaskStatus>,
    &json::Registry::add<resources::TaskStep>,
    &json::Registry::add<resources::TaskView>,
    &json::Registry::add<resources::WorkObjectBasis>,
    &json::Registry::add<resources::WorkObjectProvenance>,
    &json::Registry::add<resources::WorkObjectV1>,
    &json::Registry::add<search::SearchEngine>,
    &json::Registry::add<search::shortcuts::SearchShortcut>,
    &json::Registry::add<work::WorkArtifactDataV1>,
    &json::Registry::add<work::WorkAuthoringIntent>,
    &json::Registry::add<work::WorkCell>,
    &json::Registry::add<work::WorkCellValue>,
    &json::Registry::add<work::WorkChartPoint>,
    &json::Registry::add<work::WorkChartSeries>,
    &json::Registry::add<work::WorkChecklistItem>,
    &json::Registry::add<work::WorkCodeNote>,
    &json::Registry::add<work::WorkCommandApprovalScopeV1>,
    &json::Registry::add<work::WorkCommandClassV1>,
    &json::Registry::add<work::WorkCommandEvidenceV1>,
    &json::Registry::add<work::WorkCommandOutcomeV1>,
    &json::Registry::add<work::WorkCommandOutputV1>,
    &json::Registry::add<work::WorkCommandPolicyV1>,
    &json::Registry::add<work::WorkCommandReasonV1>,
    &json::Registry::add<work::WorkComparisonAlternative>,
    &json::Registry::add<work::WorkConfidence>,
    &json::Registry::add<work::WorkCriterion>,
    &json::Registry::add<work::WorkCriterionKind>,
    &json::Registry::add<work::WorkDiagramEdge>,
    &json::Registry::add<work::WorkDiagramLayer>,
    &json::Registry::add<work::WorkDiagramNode>,
    &json::Registry::add<work::WorkDiagramNodeKind>,
    &json::Registry::add<work::WorkDiffHunkV1>,
    &json::Registry::add<work::WorkDiffLineV1>,
    &json::Registry::add<work::WorkDiffOpV1>,
    &json::Registry::add<work::WorkDraftDestinationV1>,
    &json::Registry::add<work::WorkEvidenceLink>,
    &json::Registry::add<work::WorkEvidencePreviewV1>,
    &json::Registry::add<work::WorkEvidenceSourceV1>,
    &json::Registry::add<work::WorkExpectedOutput>,
    &json::Registry::add<work::WorkFactKindV1>,
    &json::Registry::add<work::WorkFigureV1>,
    &json::Registry::add<work::WorkFileEvidenceV1>,
    &json::Registry::add<work::WorkFileKindV1>,
    &json::Registry::add<work::WorkFileLinesV1>,
    &json::Registry::add<work::WorkFileReplacementV1>,
    &json::Registry::add<work::WorkFinding>,
    &json::Registry::add<work::WorkFrameRecord>,
    &json::Registry::add<work::WorkLabelledV1>,
    &json::Registry::add<work::WorkLifecycle>,
    &json::Registry::add<work::WorkListFromV1>,
    &json::Registry::add<work::WorkListItemV1>,
    &json::Registry::add<work::WorkListPriorityV1>,
    &json::Registry::add<work::WorkListStyleV1>,
    &json::Registry::add<work::WorkLocalStepV1>,
    &json::Registry::add<work::WorkMeasurementBasis>,
    &json::Registry::add<work::WorkMediaKindV1>,
    &json::Registry::add<work::WorkMediaProviderV1>,
    &json::Registry::add<work::WorkOutputReview>,
    &json::Registry::add<work::WorkPickFacetV1>,
    &json::Registry::add<work::WorkPickFactV1>,
    &json::Registry::add<work::WorkPickRefV1>,
    &json::Registry::add<work::WorkPickV1>,
    &json::Registry::add<work::WorkPlanStepKindV1>,
    &json::Registry::add<work::WorkPlanStepV1>,
    &json::Registry::add<work::WorkPlotAxisKindV1>,
    &json::Registry::add<work::WorkPlotFormatV1>,
    &json::Registry::add<work::WorkPlotPointV1>,
    &json::Registry::add<work::WorkPlotSeriesV1>,
    &json::Registry::add<work::WorkPlotStyleV1>,
    &json::Registry::add<work::WorkPlotXV1>,
    &json::Registry::add<work::WorkPlotYV1>,
    &json::Registry::add<work::WorkPriceV1>,
    &json::Registry::add<work::WorkProjectEntryKindV1>,
    &json::Registry::add<work::WorkProjectEntryV1>,
    &json::Registry::add<work::WorkProjectGitV1>,
    &json::Registry::add<work::WorkProjectScriptV1>,
    &json::Registry::add<work::WorkProjectStackV1>,
    &json::Registry::add<work::WorkPublicDiscoveryScope>,
    &json::Registry::add<work::WorkRatingV1>,
    &json::Registry::add<work::WorkRecordMediaOriginV1>,
    &json::Registry::add<work::WorkRecordMediaRefV1>,
    &json::Registry::add<work::WorkRevision>,
    &json::Registry::add<work::WorkRouteV1>,
    &json::Registry::add<work::WorkSheetBestV1>,
    &json::Registry::add<work::WorkSheetColumnKindV1>,
    &json::Registry::add<work::WorkSheetColumnV1>,
    &json::Registry::add<work::WorkSheetEntityV1>,
    &json::Registry::add<work::WorkSheetRowV1>,
    &json::Registry::add<work::WorkSiteAccessV1>,
    &json::Registry::add<work::WorkSiteEntryV1>,
    &json::Registry::add<work::WorkScreenshotSiteV1>,
    &json::Registry::add<work::WorkSnapshot>,
    &json::Registry::add<work::WorkAuthor>,
    &json::Registry::add<work::WorkAuthoringStatus>,
    &json::Registry::add<work::WorkPlanDraft>,
    &json::Registry::add<work::WorkPlanNode>,
    &json::Registry::add<work::WorkPlanRevision>,
    &json::Registry::add<work::NodeV1>,
    &json::Registry::add<work::OutputV1>,
    &json::Registry::add<work::QuestionV1>,
    &json::Registry::add<work::WorkQuestion>,
    &json::Registry::add<work::WorkQuestionState>,
    &json::Registry::add<work::WorkSourceEntry>,
    &json::Registry::add<work::WorkSubject>,
    &json::Registry::add<work::WorkSubjectStateV1>,
    &json::Registry::add<work::WorkSubjectToneV1>,
    &json::Registry::add<work::WorkUserEdit>,
    &json::Registry::add<work::artifact::WorkArtifactPresentationV1>,
    &json::Registry::add<work::artifact::WorkArtifactV1>,
    &json::Registry::add<work::authoring::WorkAuthoringReceipt>,
    &json::Registry::add<work::collection::WorkBrowseCollection>,
    &json::Registry::add<work::collection::WorkBrowseColumn>,
    &json::Registry::add<work::collection::WorkBrowseExtraction>,
    &json::Registry::add<work::collection::WorkBrowseValue>,
    &json::Registry::add<work::commands::BrowserOpenUrlArguments>,
    &json::Registry::add<work::commands::MediaOpenArguments>,
    &json::Registry::add<work::commands::PageAssistCiteArguments>,
    &json::Registry::add<work::commands::PageSourceArguments>,
    &json::Registry::add<work::commands::PageSourceView>,
    &json::Registry::add<work::commands::PageStyleRemoveArguments>,
    &json::Registry::add<work::commands::ResourceCallArguments>,
    &json::Registry::add<work::commands::ResourceCloseReadyArguments>,
    &json::Registry::add<work::commands::SidebarMenuExtension>,
    &json::Registry::add<work::commands::SidebarMenuPopupArguments>,
    &json::Registry::add<work::commands::SpacesReorderArguments>,
    &json::Registry::add<work::commands::TabSetMutedArguments>,
    &json::Registry::add<work::commands::WebExtensionUninstallArguments>,
    &json::Registry::add<work::commands::WorkContextPreviewArguments>,
    &json::Registry::add<work::commands::WorkEditDraftArguments>,
    &json::Registry::add<work::commands::WorkMoreModelsArguments>,
    &json::Registry::add<work::commands::WorkOperationStatusArguments>,
    &json::Registry::add<work::commands::WorkRevealPathArguments>,
    &json::Registry::add<work::commands::WorkSetProviderKeyArguments>,
    &json::Registry::add<work::context::WorkContextDisclosureV1>,
    &json::Registry::add<work::context::WorkContextItemKind>,
    &json::Registry::add<work::context::WorkContextItemV1>,
    &json::Registry::add<work::context::WorkContextPurpose>,
    &json::Registry::add<work::context::WorkContextSelectionItem>,
    &json::Registry::add<work::context::WorkContextSelectionV1>,
    &json::Registry::add<work::context::WorkContextTabV1>,
    &json::Registry::add<work::context::WorkContextVisibility>,
    &json::Registry::add<work::environment::WorkArea>,
    &json::Registry::add<work::environment::WorkAreaPlacement>,
    &json::Registry::add<work::environment::WorkDecision>,
    &json::Registry::add<work::environment::WorkElementPlacement>,
    &json::Registry::add<work::environment::WorkEnvironmentCall>,
    &json::Registry::add<work::environment::WorkEnvironmentEdit>,
    &json::Registry::add<work::environment::WorkEnvironmentElement>,
    &json::Registry::add<work::environment::WorkEnvironmentIntent>,
    &json::Registry::add<work::environment::WorkEnvironmentReference>,
    &json::Registry::add<work::environment::WorkEnvironmentReply>,
    &json::Registry::add<work::environment::WorkEnvironmentSnapshot>,
    &json::Registry::add<work::environment::WorkEnvironmentSummary>,
    &json::Registry::add<work::environment::WorkEnvironmentView>,
    &json::Registry::add<work::environment::WorkRelation>,
    &json::Registry::add<work::environment::WorkRelationKind>,
    &json::Registry::add<work::environment::WorkRelationOrigin>,
    &json::Registry::add<work::model::WorkKeyStateV1>,
    &json::Registry::add<work::model::WorkModelEffortsV1>,
    &json::Registry::add<work::lead::BlockJsonValue>,
    &json::Registry::add<work::lead::Change>,
    &json::Registry::add<work::lead::ReadArgs>,
    &json::Registry::add<work::lead::ReviseArgs>,
    &json::Registry::add<work::model::WorkModelEntry>,
    &json::Registry::add<work::model::WorkModelPrice>,
    &json::Registry::add<work::model::WorkModelProvider>,
    &json::Registry::add<work::model::WorkModelReasoning>,
    &json::Registry::add<work::model::WorkModelRef>,
    &json::Registry::add<work::model::WorkModelRole>,
    &json::Registry::add<work::model::WorkModelRolesV1>,
    &json::Registry::add<work::model::WorkModelSupports>,
    &json::Registry::add<work::model::WorkModelWire>,
    &json::Registry::add<work::model::WorkModelsFaultV1>,
    &json::Registry::add<work::model::WorkModelsV1>,
    &json::Registry::add<work::model::WorkMoreModelsV1>,
    &json::Registry::add<work::model::WorkLocalServerKindV1>,
    &json::Registry::add<work::model::WorkLocalServerV1>,
    &json::Registry::add<work::model::WorkSearchReadyV1>,
    &json::Registry::add<work::model::WorkModelsReadyV1>,
    &json::Registry::add<work::model::WorkProviderStatusV1>,
    &json::Registry::add<work::parts::WorkHelperV1>,
    &json::Registry::add<work::parts::WorkInputFactV1>,
    &json::Registry::add<work::parts::WorkInputKindV1>,
    &json::Registry::add<work::parts::WorkPartFactV1>,
    &json::Registry::add<work::parts::WorkPartNeedV1>,
    &json::Registry::add<work::parts::WorkPartReasonV1>,
    &json::Registry::add<work::parts::WorkPartServiceV1>,
    &json::Registry::add<work::parts::WorkPartStateV1>,
    &json::Registry::add<work::personal::WorkMemoryKindV1>,
    &json::Registry::add<work::personal::WorkMemoryV1>,
    &json::Registry::add<work::port::WorkSummary>,
    &json::Registry::add<work::proposal::WorkNodeProposal>,
    &json::Registry::add<work::proposal::WorkPlanProposal>,
    &json::Registry::add<work::runtime::WorkAccountGrantV1>,
    &json::Registry::add<work::runtime::WorkAccountScope>,
    &json::Registry::add<work::runtime::WorkAccountUseV1>,
    &json::Registry::add<work::runtime::WorkAgentGrantV1>,
    &json::Registry::add<work::runtime::WorkArtifactDecision>,
    &json::Registry::add<work::runtime::WorkArtifactUserState>,
    &json::Registry::add<work::runtime::WorkAskPurposeV1>,
    &json::Registry::add<work::runtime::WorkAttemptFact>,
    &json::Registry::add<work::runtime::WorkAttemptStatus>,
    &json::Registry::add<work::runtime::WorkBrowseRoute>,
    &json::Registry::add<work::runtime::WorkBrowseScope>,
    &json::Registry::add<work::runtime::WorkCapability>,
    &json::Registry::add<work::runtime::WorkCommandReceipt>,
    &json::Registry::add<work::runtime::WorkCommandRecordV1>,
    &json::Registry::add<work::runtime::WorkConfirmCategoryV1>,
    &json::Registry::add<work::runtime::WorkConfirmDecisionV1>,
    &json::Registry::add<work::runtime::WorkConfirmFactV1>,
    &json::Registry::add<work::runtime::WorkConfirmV1>,
    &json::Registry::add<work::runtime::WorkConnectionCallV1>,
    &json::Registry::add<work::runtime::WorkCostBasis>,
    &json::Registry::add<work::runtime::WorkExecutionAuthorization>,
    &json::Registry::add<work::runtime::WorkExecutionFact>,
    &json::Registry::add<work::runtime::WorkExecutionLimits>,
    &json::Registry::add<work::runtime::WorkExecutionOwnership>,
    &json::Registry::add<work::runtime::WorkExecutionSpec>,
    &json::Registry::add<work::runtime::WorkExecutionStatus>,
    &json::Registry::add<work::runtime::WorkFieldUpdateV1>,
    &json::Registry::add<work::runtime::WorkFileRecordV1>,
    &json::Registry::add<work::runtime::WorkFolderApprovalV1>,
    &json::Registry::add<work::runtime::WorkInterventionKindV1>,
    &json::Registry::add<work::runtime::WorkInterventionV1>,
    &json::Registry::add<work::runtime::WorkModelFaultV1>,
    &json::Registry::add<work::runtime::WorkNodeExecutionSpec>,
    &json::Registry::add<work::runtime::WorkPageAccountV1>,
    &json::Registry::add<work::runtime::WorkPageFailureStageV1>,
    &json::Registry::add<work::runtime::WorkPageHandoffKindV1>,
    &json::Registry::add<work::runtime::WorkPageImageDisclosureV1>,
    &json::Registry::add<work::runtime::WorkPageOutcomeV1>,
    &json::Registry::add<work::runtime::WorkProviderSearchRecordV1>,
    &json::Registry::add<work::runtime::WorkRuntimeIntent>,
    &json::Registry::add<work::runtime::WorkRuntimeProjection>,
    &json::Registry::add<work::runtime::WorkStepFact>,
    &json::Registry::add<work::runtime::WorkStepKindV1>,
    &json::Registry::add<work::runtime::WorkStepMeasurementsV1>,
    &json::Registry::add<work::runtime::WorkStepStatus>,
    &json::Registry::add<work::runtime::WorkUsage>,
    &json::Registry::add<work::runtime::WorkUsageAccounting>,
    &json::Registry::add<work::search::WorkProviderSearchCitation>,
    &json::Registry::add<work::search::WorkProviderSearchEvidenceV1>,
    &json::Registry::add<work::search::WorkPublicSearchRanking>,
    &json::Registry::add<work::search::WorkPublicSearchScope>,
    &json::Registry::add<work::search::WorkSearchFallbackV1>,
    &json::Registry::add<work::search::WorkSearchProvider>,
    // The identifiers, each once under its module.
    &json::Registry::add<ids::ProfileId>,
    &json::Registry::add<ids::SpaceId>,
    &json::Registry::add<ids::ItemId>,
    &json::Registry::add<ids::ResourceId>,
    &json::Registry::add<ids::DownloadId>,
    &json::Registry::add<ids::ClosedSessionId>,
    &json::Registry::add<work::ids::WorkId>,
    &json::Registry::add<work::ids::WorkAreaId>,
    &json::Registry::add<work::ids::WorkPartId>,
    &json::Registry::add<work::ids::WorkPlanId>,
    &json::Registry::add<work::ids::WorkStepId>,
    &json::Registry::add<work::ids::WorkAttemptId>,
    &json::Registry::add<work::ids::WorkCommandId>,
    &json::Registry::add<work::ids::WorkElementId>,
    &json::Registry::add<work::ids::WorkArtifactId>,
    &json::Registry::add<work::ids::WorkPlanNodeId>,
    &json::Registry::add<work::ids::WorkQuestionId>,
    &json::Registry::add<work::ids::WorkRelationId>,
    &json::Registry::add<work::ids::WorkExecutionId>,
    &json::Registry::add<work::ids::WorkEnvironmentId>,
    &json::Registry::add<work::ids::WorkRuntimeSessionId>,
};

// The core records of the front-end contract, by module: each is registered once, under its module.
struct CoreModule {
  // The module is the one a type registers under, not its C++ namespace: work::WorkCell is listed
  // under "nomvel_core::work::artifact", and DownloadState, straight in nomvel::core, under
  // "nomvel_core::downloads". It carries no trailing "::", as the census adds that itself.
  std::string_view module;
  // Bare type names, without the module. The views point at string literals, which live as long as
  // the program, so nothing here owns or frees text.
  std::vector<std::string_view> types;
};
// Only the census reads this table. A type added here must also be entered through kDeclaredTypes,
// or its lookup fails, and the pinned figures must move with it: 24 modules, 271 types, and the
// attribute, box and skip counts wherever the new type carries any of those. A type entered above
// but left out here, such as StoredSession, is still dumped to the golden file but takes no part
// in the figures.
const CoreModule kCoreModules[] = {
    {"nomvel_core::downloads",
     {"DownloadCall", "DownloadCleanup", "DownloadError", "DownloadPreferences", "DownloadResponse", "DownloadState",
      "DownloadView"}},
    {"nomvel_core::ids", {"ItemId", "ProfileId", "ResourceId", "SpaceId"}},
    {"nomvel_core::notes",
     {"ChangedNote", "NoteCall", "NoteChanges", "NoteError", "NoteQuery", "NoteRecord", "NoteReply", "NoteResponse",
      "NoteSummary", "NoteTarget"}},
    {"nomvel_core::resources", {"DocumentAttrs",     "DocumentMark",
                                "DocumentMarkAttrs", "DocumentNode",
                                "MediaAssetV1",      "MediaKind",
                                "MediaOrigin",       "NoteDocument",
                                "ResourceCall",      "ResourceCommand",
                                "ResourceContent",   "ResourceDraft",
                                "ResourceError",     "ResourceIntent",
                                "ResourceKind",      "ResourceQuery",
                                "ResourceRecord",    "ResourceReply",
                                "ResourceResponse",  "ResourceSummary",
                                "TaskActor",         "TaskContext",
                                "TaskCounts",        "TaskDetails",
                                "TaskField",         "TaskList",
                                "TaskMetadata",      "TaskPriority",
                                "TaskQuery",         "TaskStatus",
                                "TaskStep",          "TaskView",
                                "WorkObjectBasis",   "WorkObjectProvenance",
                                "WorkObjectV1"}},
    {"nomvel_core::search", {"SearchEngine"}},
    {"nomvel_core::search::shortcuts", {"SearchShortcut"}},
    {"nomvel_core::work",
     {"WorkAuthor", "WorkAuthoringStatus", "WorkExpectedOutput", "WorkLifecycle", "WorkOutputReview", "WorkPlanDraft",
      "WorkPlanNode", "WorkPlanRevision", "WorkQuestion", "WorkQuestionState", "WorkRevision", "WorkSnapshot"}},
    {"nomvel_core::work::artifact", {"WorkArtifactDataV1",    "WorkArtifactPresentationV1",
                                     "WorkArtifactV1",        "WorkCell",
                                     "WorkCellValue",         "WorkChartPoint",
                                     "WorkChartSeries",       "WorkChecklistItem",
                                     "WorkCodeNote",          "WorkComparisonAlternative",
                                     "WorkConfidence",        "WorkCriterion",
                                     "WorkCriterionKind",     "WorkDiagramEdge",
                                     "WorkDiagramLayer",      "WorkDiagramNode",
                                     "WorkDiagramNodeKind",   "WorkEvidenceLink",
                                     "WorkEvidencePreviewV1", "WorkEvidenceSourceV1",
                                     "WorkFinding",           "WorkMeasurementBasis",
                                     "WorkSourceEntry",       "WorkSubject"}},
    {"nomvel_core::work::authoring", {"WorkAuthoringIntent", "WorkAuthoringReceipt", "WorkUserEdit"}},
    {"nomvel_core::work::collection",
     {"WorkBrowseCollection", "WorkBrowseColumn", "WorkBrowseExtraction", "WorkBrowseValue"}},
    {"nomvel_core::work::context",
     {"WorkContextDisclosureV1", "WorkContextItemKind", "WorkContextItemV1", "WorkContextPurpose",
      "WorkContextSelectionItem", "WorkContextSelectionV1", "WorkContextTabV1", "WorkContextVisibility"}},
    {"nomvel_core::work::environment",
     {"WorkArea", "WorkAreaPlacement", "WorkDecision", "WorkElementPlacement", "WorkEnvironmentCall",
      "WorkEnvironmentEdit", "WorkEnvironmentElement", "WorkEnvironmentIntent", "WorkEnvironmentReference",
      "WorkEnvironmentReply", "WorkEnvironmentSnapshot", "WorkEnvironmentSummary", "WorkEnvironmentView",
      "WorkRelation", "WorkRelationKind", "WorkRelationOrigin"}},
    {"nomvel_core::work::ids",
     {"WorkAreaId", "WorkArtifactId", "WorkAttemptId", "WorkCommandId", "WorkElementId", "WorkEnvironmentId",
      "WorkExecutionId", "WorkId", "WorkPartId", "WorkPlanId", "WorkPlanNodeId", "WorkQuestionId", "WorkRelationId",
      "WorkRuntimeSessionId", "WorkStepId"}},
    {"nomvel_core::work::media", {"WorkRecordMediaOriginV1", "WorkRecordMediaRefV1"}},
    {"nomvel_core::work::model",
     {"WorkModelEntry", "WorkModelPrice", "WorkModelProvider", "WorkModelReasoning", "WorkModelRef", "WorkModelRole",
      "WorkModelSupports", "WorkModelWire"}},
    {"nomvel_core::work::objects",
     {"WorkDiffHunkV1",      "WorkDiffLineV1",     "WorkDiffOpV1",        "WorkDraftDestinationV1",
      "WorkFactKindV1",      "WorkFigureV1",       "WorkLabelledV1",      "WorkListFromV1",
      "WorkListItemV1",      "WorkListPriorityV1", "WorkListStyleV1",     "WorkMediaKindV1",
      "WorkMediaProviderV1", "WorkPickFacetV1",    "WorkPickFactV1",      "WorkPickRefV1",
      "WorkPickV1",          "WorkPlanStepKindV1", "WorkPlanStepV1",      "WorkPlotAxisKindV1",
      "WorkPlotFormatV1",    "WorkPlotPointV1",    "WorkPlotSeriesV1",    "WorkPlotStyleV1",
      "WorkPlotXV1",         "WorkPlotYV1",        "WorkPriceV1",         "WorkProjectEntryKindV1",
      "WorkProjectEntryV1",  "WorkProjectGitV1",   "WorkProjectScriptV1", "WorkProjectStackV1",
      "WorkRatingV1",        "WorkRouteV1",        "WorkSheetBestV1",     "WorkSheetColumnKindV1",
      "WorkSheetColumnV1",   "WorkSheetEntityV1",  "WorkSheetRowV1",      "WorkSubjectStateV1",
      "WorkSubjectToneV1"}},
    {"nomvel_core::work::parts",
     {"WorkHelperV1", "WorkInputFactV1", "WorkInputKindV1", "WorkPartFactV1", "WorkPartNeedV1", "WorkPartReasonV1",
      "WorkPartServiceV1", "WorkPartStateV1"}},
    {"nomvel_core::work::personal", {"WorkMemoryKindV1", "WorkMemoryV1"}},
    {"nomvel_core::work::port", {"WorkSummary"}},
    {"nomvel_core::work::proposal", {"WorkNodeProposal", "WorkPlanProposal"}},
    {"nomvel_core::work::runtime",
     {"WorkAccountGrantV1",
      "WorkAccountScope",
      "WorkAccountUseV1",
      "WorkAgentGrantV1",
      "WorkArtifactDecision",
      "WorkArtifactUserState",
      "WorkAskPurposeV1",
      "WorkAttemptFact",
      "WorkAttemptStatus",
      "WorkBrowseRoute",
      "WorkBrowseScope",
      "WorkCapability",
      "WorkCommandReceipt",
      "WorkConfirmCategoryV1",
      "WorkConfirmDecisionV1",
      "WorkConfirmFactV1",
      "WorkConfirmV1",
      "WorkConnectionCallV1",
      "WorkCostBasis",
      "WorkExecutionAuthorization",
      "WorkExecutionFact",
      "WorkExecutionLimits",
      "WorkExecutionOwnership",
      "WorkExecutionSpec",
      "WorkExecutionStatus",
      "WorkFieldUpdateV1",
      "WorkFileEvidenceV1",
      "WorkFileKindV1",
      "WorkFileRecordV1",
      "WorkInterventionKindV1",
      "WorkInterventionV1",
      "WorkModelFaultV1",
      "WorkNodeExecutionSpec",
      "WorkPageAccountV1",
      "WorkPageFailureStageV1",
      "WorkPageHandoffKindV1",
      "WorkPageImageDisclosureV1",
      "WorkPageOutcomeV1",
      "WorkProviderSearchRecordV1",
      "WorkPublicDiscoveryScope",
      "WorkRuntimeIntent",
      "WorkRuntimeProjection",
      "WorkStepFact",
      "WorkStepKindV1",
      "WorkStepMeasurementsV1",
      "WorkStepStatus",
      "WorkUsage",
      "WorkUsageAccounting"}},
    {"nomvel_core::work::runtime::local",
     {"WorkCommandApprovalScopeV1", "WorkCommandClassV1", "WorkCommandEvidenceV1", "WorkCommandOutcomeV1",
      "WorkCommandOutputV1", "WorkCommandPolicyV1", "WorkCommandReasonV1", "WorkCommandRecordV1", "WorkFileLinesV1",
      "WorkFileReplacementV1", "WorkFolderApprovalV1", "WorkLocalStepV1"}},
    {"nomvel_core::work::search",
     {"WorkProviderSearchCitation", "WorkProviderSearchEvidenceV1", "WorkPublicSearchRanking", "WorkPublicSearchScope",
      "WorkSearchFallbackV1", "WorkSearchProvider"}},
    {"nomvel_core::work::sites", {"WorkSiteAccessV1"}},
};

// Builds a new registry on each call, so no test sees what another did to its own. The tests keep
// the result in a local for as long as they use entry pointers taken from it; calling this inside
// an expression and keeping such a pointer would leave it without its registry.
json::Registry whole_registry() {
  json::Registry r;
  // Each element is a pointer to one instantiation of the member template add, so a plain loop can
  // enter types that have nothing in common. The call needs the parentheses, because .* binds less
  // tightly than the call operator. The TypeRef it returns is dropped: here add is called for what
  // it enters in r.
  for (const Enter enter : kDeclaredTypes) (r.*enter)();
  return r;
}

// One function gives the path to both the writing and the comparing branch, so they can't drift
// apart. It starts from the source directory and not from the working directory, so the test finds
// the file wherever it is run from. The first operand is made a std::string because + can't join
// two character arrays.
std::string golden_path() { return std::string(NOMVEL_SOURCE_DIR) + "/tests/registry.golden"; }

// This test has two modes. Normally it compares the dump with the stored file; with the
// environment variable set it writes the file and skips the comparison. Only the first character
// of the variable counts: unset, empty or "0" compares, "1" writes.
TEST(RegistryContract, DumpMatchesTheGoldenFile) {
  // The dump is taken before the mode is chosen, so what is written and what is later compared
  // come from the same call. The registry is a temporary that ends with this statement; the string
  // is a copy of its own and outlives it.
  const std::string dump = whole_registry().dump();
  // scripts/update-registry-golden sets this to write the file instead.
  if (const char* update = std::getenv("NOMVEL_UPDATE_REGISTRY_GOLDEN"); update && *update == '1') {
    // Binary mode keeps line ends as the dump has them; in text mode Windows would turn each "\n"
    // into "\r\n" and the byte comparison would depend on the platform. The stream is a temporary,
    // so the file is flushed and closed when this statement ends, before the skip below. Opening
    // for output also truncates, so no tail of a longer old dump remains.
    std::ofstream(golden_path(), std::ios::binary) << dump;
    // GTEST_SKIP returns from the test body, so nothing below runs in this mode. The result shows
    // as skipped, not passed, which keeps a writing run from being taken for a successful check.
    GTEST_SKIP() << "wrote " << golden_path();
  }
  // Binary here as well, to match the mode the file is written in: both sides of the comparison
  // must be free of line-end translation.
  std::ifstream in(golden_path(), std::ios::binary);
  // ASSERT and not EXPECT: without the file the comparison would run against an empty string and
  // print the whole dump as a difference, hiding the plain cause. A fatal failure leaves the test
  // here with the path in the message.
  ASSERT_TRUE(in) << "missing " << golden_path();
  std::stringstream golden;
  // Copies the whole file in one go, with white space and line ends kept, which reading word by
  // word with >> would lose. For an empty file nothing is inserted and the fail bit of golden is
  // set, but str() still gives an empty string, so the comparison below reports the difference as
  // usual.
  golden << in.rdbuf();
  // The dump is compared as one string, so a change of order or spacing counts as much as a
  // changed field. For texts of several lines GoogleTest prints a line diff, which shows the
  // record that moved.
  EXPECT_EQ(dump, golden.str()) << "the contract changed: run scripts/update-registry-golden and review the diff";
}

// Checks the registry as a whole, over every entry and not just the core records of the census.
// All checks here are EXPECT, so one run reports each kind of problem instead of stopping at the
// first.
TEST(RegistryContract, OnePathEachNothingDanglingNoPlaceholder) {
  // Held in a named local because the loop below reads through pointers to its entries.
  const json::Registry r = whole_registry();
  // Comparing with an empty vector, where a check of empty() would do, makes a failure print the
  // offending texts themselves. The checks after this one work the same way.
  EXPECT_EQ(r.conflicts(), std::vector<std::string>{});
  EXPECT_EQ(r.dangling_references(), std::vector<std::string>{});
  EXPECT_EQ(r.unmarked_real_holders(), std::vector<std::string>{});
  // The paths are gathered first and compared once after the loop, so a single failure names all
  // placeholders together.
  std::vector<std::string> placeholders;
  for (const auto* e : r.entries()) {
    // The full path is kept and not the bare name, so the message also tells the module under
    // which the placeholder was entered.
    if (e->form == json::TypeEntry::Form::Placeholder) placeholders.push_back(e->path());
  }
  // Every record declares its fields: no stand-in is carried whole.
  EXPECT_EQ(placeholders, std::vector<std::string>{});
}

// The check runs in one direction: what the scan finds must be entered. An entry that the scan
// does not find is no failure here.
TEST(RegistryContract, EveryPublicDeclarationIsEntered) {
  // The list above is complete when every type that a public header declares has its entry, under the name its
  // definition registers.
  const std::filesystem::path root(NOMVEL_SOURCE_DIR);
  // The scan reads the source tree when the test runs, so a type added to a header is noticed
  // without anyone touching this test. It is given both include and src. What comes back holds a
  // name and a file for each declaration, and both are used below.
  const auto declared = platform::declared_types::declared_in(root / "include", root / "src");
  // A floor for the scan itself. Were it to find nothing, say because the root is wrong, the loop
  // below would have no round to run and the test would pass without checking a thing. 251
  // declarations are the fewest that pass. It is fatal, since a list of missing types drawn from a
  // failed scan would mislead.
  ASSERT_GT(declared.size(), 250u);
  const json::Registry registry = whole_registry();
  // Gathered once into a set, so that each declaration is looked up there and does not walk all
  // entries again.
  std::set<std::string> entered;
  // The bare name goes in, not the path, because the scan's names are looked up in this set as
  // they are. What counts is the name a type registers: where that differs from the C++ name, the
  // scan has to report the registered one for the lookup to succeed.
  for (const auto* e : registry.entries()) entered.insert(e->name);
  std::vector<std::string> missing;
  for (const auto& d : declared) {
    // The file is added in parentheses so that the failure tells where the declaration stands; the
    // remedy is an entry for it in kDeclaredTypes.
    if (!entered.contains(d.name)) missing.push_back(d.name + " (" + d.file + ")");
  }
  // An empty list means every scanned declaration has its entry. Otherwise the failure prints all
  // missing ones at once, so several new types can be entered in one go.
  EXPECT_EQ(missing, std::vector<std::string>{});
}

// The types a field names through the generic box type, at any depth of its type.
void collect_boxed_types(const json::TypeRef& t, std::set<std::string>& out) {
  // A box keeps the type it holds as its first argument, so args must not be empty for this kind:
  // front() of an empty vector is undefined. The text is the full path, in the form the census
  // compares, such as "nomvel_core::resources::ResourceCommand". The set takes a type once however
  // often it is boxed.
  if (t.kind == json::TypeRef::Kind::Box) out.insert(t.args.front().to_string());
  // Goes on below a box too, so a box within a box is found as well. For an optional list of boxed
  // T the calls pass the optional, the list and the box, where T is inserted, and then T itself.
  // The recursion ends at types without arguments, for which the loop has no round.
  for (const auto& a : t.args) collect_boxed_types(a, out);
}

// The figures of the core contract, counted over the core records alone: the other records of these modules (stored
// forms, the front-end's argument records) have rules of their own.
TEST(RegistryContract, CensusOfTheCoreRecords) {
  // Must outlive core, which holds plain pointers obtained from it; both are locals of this test
  // and the registry is declared first, so it is destroyed last.
  const json::Registry registry = whole_registry();
  std::vector<const json::TypeEntry*> core;
  // Counted apart from core.size(), because a listed type that is not registered raises this
  // figure but never reaches core. The two together tell a table that changed from a type that is
  // missing.
  std::size_t listed = 0;
  for (const auto& [module, types] : kCoreModules) {
    for (const auto type : types) {
      ++listed;
      // "nomvel_core::ids" and "ItemId" give "nomvel_core::ids::ItemId". Both parts are string
      // views, which have no + with a literal before C++26, so each is turned into a string first.
      const std::string path = std::string(module) + "::" + std::string(type);
      const json::TypeEntry* entry = registry.find(path);
      if (!entry) {
        // Not fatal, so one run names every missing path. The continue keeps the null pointer from
        // being used below and out of core. After such a failure the figures further down may be
        // too low as well, so settle these first.
        ADD_FAILURE() << "not registered: " << path;
        continue;
      }
      // The lookup proves only the joined path. "a::b::C" could come from module "a" and name
      // "b::C" just as well; this checks that the entry draws the line between module and name
      // where the table does.
      EXPECT_EQ(entry->module, module);
      // Everything counted from here on is counted over core alone, so the stored forms and
      // argument records in the registry do not touch the figures.
      core.push_back(entry);
    }
  }
  // Pins the table itself and not the registry: a module added or dropped fails here even if all
  // its types are registered.
  EXPECT_EQ(std::size(kCoreModules), 24u);
  // Counts table rows, duplicates included. If one name were dropped and another written twice,
  // this would still be 271, which is why distinct entries are counted next.
  EXPECT_EQ(listed, 271u);
  // Two rows with the same path lead to the same entry, so the set of pointers shrinks: with one
  // name listed twice among 271 rows it holds 270. A type that is not registered lowers this
  // figure too.
  EXPECT_EQ(std::set<const json::TypeEntry*>(core.begin(), core.end()).size(), 271u) << "a type listed twice";

  std::map<std::string, int> containers;  // "key=value" of container attributes
  std::map<std::string, int> skips;       // skip test name -> fields
  int skip_fields = 0;
  std::vector<std::string> skipped_without_default;
  // Called with the fields of a record and, in turn, with those of each variant of an enumeration,
  // adding to the same totals. The entry is passed along just to name the type in
  // skipped_without_default.
  auto count_fields = [&](const json::TypeEntry& e, const std::vector<json::FieldEntry>& fields) {
    for (const auto& f : fields) {
      // An optional, so that a field without any skip test stays apart from one whose skip_if
      // carries no value. The latter is counted under an empty name, which the check on the number
      // of skip names would then report.
      std::optional<std::string> skip;
      bool defaulted = false;
      // Runs through all attributes without an early exit, because "default" may stand before or
      // after "skip_if" and both must be known before the field is judged.
      for (const auto& a : f.attributes) {
        if (a.key == "skip_if") skip = a.value.value_or("");
        if (a.key == "default") defaulted = true;
      }
      // A field that is always written needs no default to read back, so it leaves no trace in
      // these figures, even when it declares one.
      if (!skip) continue;
      // Kept beside the counts by name as a cross-check: the sum of all values in skips must equal
      // this total.
      ++skip_fields;
      ++skips[*skip];
      // Gives texts such as "nomvel_core::search::shortcuts::SearchShortcut.suggestions". For a
      // field of a variant the text has the type and the field but not the variant.
      if (!defaulted) skipped_without_default.push_back(e.path() + "." + f.name);
    }
  };
  // The types that fields name through the generic box type, however many fields and wrappers hold them.
  std::set<std::string> boxed;
  // Binds the shared set so that the loops below pass only a type. The recursion itself sits in a
  // named function, since a lambda stored in auto can't call itself by name.
  const auto collect_boxed = [&](const json::TypeRef& t) { collect_boxed_types(t, boxed); };
  // One pass gathers all figures: container attributes, skip tests and boxed types. Nothing is
  // checked until it is done, so the order of the entries has no influence.
  for (const auto* e : core) {
    // An attribute without a value is counted as "key=true", so a bare "default" shows up below as
    // "default=true". Key and value are joined so that "tag=kind" and "tag=field" have counts of
    // their own.
    for (const auto& a : e->attributes) ++containers[a.key + "=" + a.value.value_or("true")];
    count_fields(*e, e->fields);
    // Fields sit in two places, on the entry itself and on its variants. Leaving out this loop
    // would lose every skip test declared inside an enumeration.
    for (const auto& v : e->variants) count_fields(*e, v.fields);
    for (const auto& f : e->fields) collect_boxed(f.type);
    // The same two places are walked for boxed types, so one that only a variant's field holds is
    // found too.
    for (const auto& v : e->variants) {
      for (const auto& f : v.fields) collect_boxed(f.type);
    }
  }
  // The whole set is compared, so a box that goes away fails just like a new one. The paths carry
  // the registered module: WorkLocalStepV1 stands in the C++ namespace work but is named here
  // under runtime::local.
  EXPECT_EQ(
      boxed,
      (std::set<std::string>{
          "nomvel_core::resources::ResourceCommand", "nomvel_core::work::environment::WorkEnvironmentSnapshot",
          "nomvel_core::work::runtime::WorkConfirmV1", "nomvel_core::work::runtime::WorkConnectionCallV1",
          "nomvel_core::work::runtime::WorkPageAccountV1", "nomvel_core::work::runtime::local::WorkLocalStepV1"}));
  // Reading through operator[] adds a missing key with the count 0, so a pair that no longer
  // occurs fails as 0 against 28 instead of throwing. The map is therefore not const.
  EXPECT_EQ(containers["tag=kind"], 28);
  // With the 28 above this makes 29 tagged enumerations; adding the 70 of plain names gives the 99
  // expected of the snake case rule.
  EXPECT_EQ(containers["tag=field"], 1);
  // Writing and reading are separate attributes and are counted separately, so a rename declared
  // for one direction alone shows as a difference between two neighbouring figures. The single
  // lowercase pair is checked on its owner at the end of this test.
  EXPECT_EQ(containers["rename_write=lowercase"], 1);
  EXPECT_EQ(containers["rename_read=lowercase"], 1);
  // Every enumeration but SearchEngine writes its variant names in snake case: 28 tagged by "kind", TaskField and
  // the 70 of plain names. Each declares its variants capitalized, so none could drop the rule without changing what
  // stored files and the front-end read; no record carries it. WorkModelProvider and WorkModelReasoning count too:
  // beside the variants named on their own ("xai", "xhigh") the rule still writes "open_router" and "deep_seek".
  EXPECT_EQ(containers["rename_write=snake_case"], 99);
  // Must move together with the writing count above. The loop that follows looks at the writing
  // rule of each type, so for the reading rule this figure is the only check across all
  // enumerations.
  EXPECT_EQ(containers["rename_read=snake_case"], 99);
  // The count of 99 alone would not tell which type lacks the rule: one enumeration could lose it
  // while another gained it. The names are gathered to settle that.
  std::vector<std::string> enumerations_without_snake_case;
  for (const auto* e : core) {
    // Looks for an attribute equal in both key and value, so a type with "rename_write" set to
    // "lowercase" counts as not having the rule.
    const bool snake =
        std::ranges::find(e->attributes, json::Attribute{"rename_write", "snake_case"}) != e->attributes.end();
    // Entries of other forms are passed over here, as having no snake case rule is what is
    // expected of them.
    if (e->form == json::TypeEntry::Form::Enumeration && !snake) enumerations_without_snake_case.push_back(e->path());
    // The opposite case fails at once with the path, since no exception is allowed: the rule is
    // for variant names, and on a record it would change field names. Together with the check
    // above, each core type is tested in the one direction that applies to it.
    if (e->form != json::TypeEntry::Form::Enumeration && snake) ADD_FAILURE() << "a record renamed: " << e->path();
  }
  // Exactly one exception is expected, so the list is compared whole. With the 99 that carry the
  // rule this puts the enumerations among the core records at 100.
  EXPECT_EQ(enumerations_without_snake_case, std::vector<std::string>{"nomvel_core::search::SearchEngine"});
  // This counts a default declared on a whole type. Defaults on single fields never enter
  // containers; count_fields looks at them instead.
  EXPECT_EQ(containers["default=true"], 1);
  // A note's attributes are written whole, null for what they lack, so "start", "level" and "resource" of
  // DocumentAttrs are none of the 185 optionals left out when absent; an execution's page evidence adds one list to
  // the 41 left out when empty.
  EXPECT_EQ(skips["absent"], 185);
  // The sum is left open so that each part can be traced to the explanation above it; the field
  // count below repeats the same + 1.
  EXPECT_EQ(skips["empty"], 41 + 1);
  EXPECT_EQ(skips["false"], 22);
  // One field has a test of its own name instead of a general one. A second field using it, or a
  // renamed test, changes this figure.
  EXPECT_EQ(skips["is_legacy_placement"], 1);
  // The four reads above insert their keys if absent, so the map holds at least these four by now,
  // and a larger size can only come from a skip test with another name. This check must stay after
  // them: before them, a name no longer in use would lower the size.
  EXPECT_EQ(skips.size(), 4u) << "a skip test of another name";
  // The parts add up: 185 + 42 + 22 + 1 = 250. A new left-out field therefore changes two figures,
  // the one of its own test and this one.
  EXPECT_EQ(skip_fields, 249 + 1);
  // Every left-out field reads back as what was left out; the one without the default rule is an optional, which
  // reads a missing key as none anyway.
  EXPECT_EQ(skipped_without_default,
            std::vector<std::string>{"nomvel_core::search::shortcuts::SearchShortcut.suggestions"});
  // Looked up by path once more, because the counts of lowercase rules do not say which type
  // carries them.
  const auto* engine = registry.find("nomvel_core::search::SearchEngine");
  // Fatal, because the next check reads through the pointer.
  ASSERT_NE(engine, nullptr);
  // Compares the full list in its order: writing before reading, and nothing beside them. A third
  // attribute on this enumeration would fail here even if none of the counts above looked for it.
  EXPECT_EQ(engine->attributes,
            (std::vector<json::Attribute>{{"rename_write", "lowercase"}, {"rename_read", "lowercase"}}));
}

}  // namespace
}  // namespace nomvel::core
