/*
 * Puts a fixed list of C++ types into a JSON registry that the caller supplies, one template call
 * per type. The types come from the headers included here and span work, page-assist, browsing,
 * tab, media, time, zoom and desktop namespaces. Control runs straight down a single function with
 * no branch, loop or stored state, so the same types are added in the same order on every build
 * and every run. The list is maintained by hand: a type declared in one of the headers reaches the
 * registry through this function only if it has its own line here.
 */
#include "nomvel/ipc/contract.hpp"

#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/desktop_answers.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/password_reply.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/interface_info.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/layout.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/page_styles.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/runtime_status.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/ipc/sign_in.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/ipc/window_arguments.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_activity.hpp"
#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/ipc/work_events.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/ipc/work_operations.hpp"
#include "nomvel/ipc/work_personal.hpp"
#include "nomvel/ipc/work_sites.hpp"
#include "nomvel/json/registry.hpp"

namespace nomvel::ipc {

// The registry is taken by non-const reference, so the additions land in the caller's object and
// outlast the call, while ownership stays with the caller. Nothing here records that the function
// has run; a second call on the same registry would repeat each add. The two using-declarations at
// the top are local to this body and do not leak names into the rest of the namespace.
void register_contract_records(json::Registry& registry) {
  using work::decision::WorkDecisionChoiceV1;
  using work::decision::WorkSetDecisionPreferenceArguments;
  // The type is passed as an explicit template argument because add receives no value from which
  // it could be deduced. For this line the compiler selects add with OperationAdmission, and the
  // next line selects a separate specialization for OperationDisposition. Renaming or removing a
  // type in its header therefore stops this file compiling until its line is changed too.
  registry.add<OperationAdmission>();
  registry.add<OperationDisposition>();
  registry.add<OperationOutcome>();
  registry.add<OperationReason>();
  registry.add<OperationStatus>();
  registry.add<work::connections::WorkServerAuthV1>();
  registry.add<work::connections::WorkServerEnvV1>();
  registry.add<work::connections::WorkServerTransportV1>();
  registry.add<work::connections::WorkServerV1>();
  // The short name compiles because of the using-declaration above; without it this line would
  // need the work::decision:: prefix that the other decision types further down carry.
  registry.add<WorkDecisionChoiceV1>();
  registry.add<work::connections::WorkServerRowV1>();
  registry.add<work::connections::WorkServerSecretV1>();
  registry.add<work::connections::WorkServerDraftV1>();
  registry.add<work::connections::WorkServerToolV1>();
  registry.add<work::connections::WorkServerOutcomeV1>();
  registry.add<work::connections::WorkServerCheckV1>();
  registry.add<work::connections::WorkCliStatusV1>();
  registry.add<work::connections::WorkCliRowV1>();
  registry.add<work::connections::WorkConnectionsResponseV1>();
  registry.add<work::personal::WorkMemoryQueryV1>();
  registry.add<work::personal::WorkMemoryChangeV1>();
  registry.add<work::personal::WorkMemoryRefusalV1>();
  registry.add<work::personal::WorkMemoryResponseV1>();
  registry.add<work::personal::WorkSkillChangeV1>();
  registry.add<work::personal::WorkSkillFaultV1>();
  registry.add<work::personal::WorkSkillRowV1>();
  registry.add<work::personal::WorkSkillsResponseV1>();
  // V1 is simply part of each type's name. A later WorkHumanPageIdV2, for example, would be a
  // distinct C++ type and would need its own add line, as this one would not cover it.
  registry.add<work::human::WorkHumanPageIdV1>();
  registry.add<work::human::WorkHumanRegionV1>();
  registry.add<work::human::WorkHumanPhaseV1>();
  registry.add<work::human::WorkHumanReasonV1>();
  registry.add<work::human::WorkHumanAccountV1>();
  registry.add<work::human::WorkHumanPageV1>();
  registry.add<work::human::WorkHumanResponseV1>();
  registry.add<work::human::WorkHumanCheckOutcomeV1>();
  registry.add<work::human::WorkHumanCheckResponseV1>();
  registry.add<work::decision::WorkDecisionPreferenceV1>();
  registry.add<work::decision::WorkDecisionPreferenceChangedV1>();
  registry.add<work::sites::WorkSiteRowV1>();
  registry.add<work::sites::WorkSiteChangeV1>();
  registry.add<work::sites::WorkScreenshotSiteRowV1>();
  registry.add<work::sites::WorkScreenshotSiteChangeV1>();
  registry.add<work::sites::WorkScreenshotSitesResponseV1>();
  registry.add<work::sites::WorkSiteAccessResponseV1>();
  registry.add<page_assist::PageAssistStatusV1>();
  registry.add<page_assist::PageAssistHistoryV1>();
  registry.add<page_assist::PageAssistAskV1>();
  registry.add<page_assist::PageAssistAskResponseV1>();
  registry.add<page_assist::PageAssistPickResponseV1>();
  registry.add<page_assist::PageAssistContinueV1>();
  registry.add<page_assist::PageAssistDecisionV1>();
  registry.add<page_assist::PageAssistChangedV1>();
  // Response types are listed apart from their call types: HistoryResponse is added here,
  // HistoryCall in a later group and HistoryError later still. Someone adding or dropping such a
  // family has to visit several places in the list.
  registry.add<HistoryResponse>();
  registry.add<BookmarkResponse>();
  registry.add<BrowsingDataResponse>();
  registry.add<work::WorkCallV1>();
  registry.add<work::WorkResponseV1>();
  registry.add<work::WorkActivityResponseV1>();
  registry.add<work::WorkContextPreviewV1>();
  registry.add<work::WorkChangedV1>();
  registry.add<work::WorkEnvironmentChangedV1>();
  registry.add<work::human::WorkHumanChangedV1>();
  registry.add<work::WorkOperationV1>();
  registry.add<work::WorkOperationResponseV1>();
  // These page style types live in the page_assist namespace although the list separates them from
  // the other page_assist entries, so a search by prefix finds them more reliably than reading one
  // group.
  registry.add<page_assist::PageStylesV1>();
  registry.add<page_assist::PageStylesAllV1>();
  registry.add<page_assist::PageStyleProposalV1>();
  // This relies on the second using-declaration, and it sits away from the other decision types.
  registry.add<WorkSetDecisionPreferenceArguments>();
  registry.add<HistoryCall>();
  registry.add<BookmarkCall>();
  registry.add<BrowsingDataCall>();
  registry.add<PanelIntent>();
  registry.add<SearchAction>();
  registry.add<TabSwitcherAction>();
  registry.add<MediaPlayerAction>();
  registry.add<VideoWindowAction>();
  registry.add<BlockerSiteAction>();
  registry.add<BlockerPickerAction>();
  registry.add<WorkPaneTarget>();
  registry.add<SpaceIconView>();
  registry.add<SpaceThemeView>();
  // A name before :: is looked up only among namespaces, types and templates that yield types, so
  // the C library function time cannot be picked up here by mistake.
  registry.add<time::TimeCall>();
  registry.add<time::FocusControl>();
  registry.add<zoom::ZoomCall>();
  registry.add<TabView>();
  registry.add<FaviconsView>();
  registry.add<FindResultView>();
  registry.add<ClosedTabView>();
  registry.add<PageRequestAnswer>();
  registry.add<ProfileView>();
  registry.add<ProfilesView>();
  registry.add<SitePermissionsView>();
  registry.add<PagePermissionPromptView>();
  registry.add<RuntimeStatus>();
  // Only the type is named, so no credential value is created or passed while registering; the
  // same holds for the password types below.
  registry.add<SignInCredentials>();
  registry.add<ItemsState>();
  registry.add<LayoutState>();
  registry.add<WorkPaneRect>();
  registry.add<PanelState>();
  registry.add<PanelLayout>();
  registry.add<SearchResults>();
  registry.add<PersonalHideView>();
  registry.add<HistoryError>();
  registry.add<time::TimeResponse>();
  registry.add<time::FocusStatus>();
  registry.add<zoom::ZoomResponse>();
  registry.add<ExtensionActionsView>();
  registry.add<ExtensionActionShortcutView>();
  registry.add<ExtensionActionFailedView>();
  registry.add<WebExtensionAccessRequestView>();
  registry.add<WebExtensionStoreClickView>();
  registry.add<MediaPlayerView>();
  registry.add<MediaAdmitV1>();
  registry.add<MediaImportV1>();
  registry.add<WorkFolderAdmitV1>();
  registry.add<BlockerStatusView>();
  registry.add<BlockerPickerView>();
  registry.add<BlockerStatsView>();
  registry.add<SwipeRegion>();
  registry.add<TabMenuContext>();
  registry.add<material::Material>();
  registry.add<UiInfo>();
  registry.add<about::AboutInfo>();
  registry.add<ProfileAvatarInputV1>();
  registry.add<SpaceLookInputV1>();
  registry.add<NetworkConsentChoices>();
  // From here on the types come from desktop and its nested namespaces. Similar names remain
  // separate registrations: desktop::profiles::ProfileAvatarPickV1 does not stand in for
  // ProfileAvatarInputV1, which was added earlier.
  registry.add<desktop::passwords::PasswordCall>();
  registry.add<desktop::passwords::PasswordReply>();
  registry.add<desktop::voice::VoicePrivacyV1>();
  registry.add<desktop::haptics::HapticKind>();
  registry.add<desktop::PagePermissionPromptDecisionInput>();
  registry.add<desktop::launcher_trigger::DoubleTap>();
  registry.add<desktop::data_export::ExportKindView>();
  registry.add<desktop::data_export::ExportOutcomeView>();
  registry.add<desktop::browser_import::ImportProfileView>();
  registry.add<desktop::browser_import::ImportSourceView>();
  registry.add<desktop::profiles::ProfileAvatarPickV1>();
  registry.add<desktop::webext::WebExtensionStoreButtonState>();
}

}  // namespace nomvel::ipc
