// The contract's records beside the core's command signatures, which name them by path: one registry holds each
// path once, and what the signatures say of a contract record is what the record declares.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/extensions.hpp"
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
#include "nomvel/json/declare.hpp"
#include "nomvel/json/registry.hpp"
#include "golden_file.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::contract_registry_test {

namespace commands = core::work::commands;
using work::decision::WorkDecisionChoiceV1;
using work::decision::WorkSetDecisionPreferenceArguments;

using Enter = json::TypeRef (json::Registry::*)();

constexpr Enter kContractTypes[] = {
    &json::Registry::add<OperationAdmission>,
    &json::Registry::add<OperationDisposition>,
    &json::Registry::add<OperationOutcome>,
    &json::Registry::add<OperationReason>,
    &json::Registry::add<OperationStatus>,
    &json::Registry::add<work::connections::WorkServerAuthV1>,
    &json::Registry::add<work::connections::WorkServerEnvV1>,
    &json::Registry::add<work::connections::WorkServerTransportV1>,
    &json::Registry::add<work::connections::WorkServerV1>,
    &json::Registry::add<WorkDecisionChoiceV1>,
    &json::Registry::add<work::connections::WorkServerRowV1>,
    &json::Registry::add<work::connections::WorkServerSecretV1>,
    &json::Registry::add<work::connections::WorkServerDraftV1>,
    &json::Registry::add<work::connections::WorkServerToolV1>,
    &json::Registry::add<work::connections::WorkServerOutcomeV1>,
    &json::Registry::add<work::connections::WorkServerCheckV1>,
    &json::Registry::add<work::connections::WorkCliStatusV1>,
    &json::Registry::add<work::connections::WorkCliRowV1>,
    &json::Registry::add<work::connections::WorkConnectionsResponseV1>,
    &json::Registry::add<work::personal::WorkMemoryQueryV1>,
    &json::Registry::add<work::personal::WorkMemoryChangeV1>,
    &json::Registry::add<work::personal::WorkMemoryRefusalV1>,
    &json::Registry::add<work::personal::WorkMemoryResponseV1>,
    &json::Registry::add<work::personal::WorkSkillChangeV1>,
    &json::Registry::add<work::personal::WorkSkillFaultV1>,
    &json::Registry::add<work::personal::WorkSkillRowV1>,
    &json::Registry::add<work::personal::WorkSkillsResponseV1>,
    &json::Registry::add<work::human::WorkHumanPageIdV1>,
    &json::Registry::add<work::human::WorkHumanRegionV1>,
    &json::Registry::add<work::human::WorkHumanPhaseV1>,
    &json::Registry::add<work::human::WorkHumanReasonV1>,
    &json::Registry::add<work::human::WorkHumanAccountV1>,
    &json::Registry::add<work::human::WorkHumanPageV1>,
    &json::Registry::add<work::human::WorkHumanResponseV1>,
    &json::Registry::add<work::human::WorkHumanCheckOutcomeV1>,
    &json::Registry::add<work::human::WorkHumanCheckResponseV1>,
    &json::Registry::add<work::decision::WorkDecisionPreferenceV1>,
    &json::Registry::add<work::decision::WorkDecisionPreferenceChangedV1>,
    &json::Registry::add<work::sites::WorkSiteRowV1>,
    &json::Registry::add<work::sites::WorkSiteChangeV1>,
    &json::Registry::add<work::sites::WorkScreenshotSiteRowV1>,
    &json::Registry::add<work::sites::WorkScreenshotSiteChangeV1>,
    &json::Registry::add<work::sites::WorkScreenshotSitesResponseV1>,
    &json::Registry::add<work::sites::WorkSiteAccessResponseV1>,
    &json::Registry::add<page_assist::PageAssistStatusV1>,
    &json::Registry::add<page_assist::PageAssistHistoryV1>,
    &json::Registry::add<page_assist::PageAssistAskV1>,
    &json::Registry::add<page_assist::PageAssistAskResponseV1>,
    &json::Registry::add<page_assist::PageAssistPickResponseV1>,
    &json::Registry::add<page_assist::PageAssistContinueV1>,
    &json::Registry::add<page_assist::PageAssistDecisionV1>,
    &json::Registry::add<page_assist::PageAssistChangedV1>,
    &json::Registry::add<HistoryResponse>,
    &json::Registry::add<BookmarkResponse>,
    &json::Registry::add<BrowsingDataResponse>,
    &json::Registry::add<work::WorkCallV1>,
    &json::Registry::add<work::WorkResponseV1>,
    &json::Registry::add<work::WorkActivityResponseV1>,
    &json::Registry::add<work::WorkContextPreviewV1>,
    &json::Registry::add<work::WorkChangedV1>,
    &json::Registry::add<work::WorkEnvironmentChangedV1>,
    &json::Registry::add<work::human::WorkHumanChangedV1>,
    &json::Registry::add<work::WorkOperationV1>,
    &json::Registry::add<work::WorkOperationResponseV1>,
    &json::Registry::add<page_assist::PageStylesV1>,
    &json::Registry::add<page_assist::PageStylesAllV1>,
    &json::Registry::add<page_assist::PageStyleProposalV1>,
    &json::Registry::add<WorkSetDecisionPreferenceArguments>,
    &json::Registry::add<HistoryCall>,
    &json::Registry::add<BookmarkCall>,
    &json::Registry::add<BrowsingDataCall>,
    &json::Registry::add<PanelIntent>,
    &json::Registry::add<SearchAction>,
    &json::Registry::add<TabSwitcherAction>,
    &json::Registry::add<MediaPlayerAction>,
    &json::Registry::add<VideoWindowAction>,
    &json::Registry::add<BlockerSiteAction>,
    &json::Registry::add<BlockerPickerAction>,
    &json::Registry::add<WorkPaneTarget>,
    &json::Registry::add<SpaceIconView>,
    &json::Registry::add<SpaceThemeView>,
    &json::Registry::add<time::TimeCall>,
    &json::Registry::add<time::FocusControl>,
    &json::Registry::add<zoom::ZoomCall>,
    &json::Registry::add<TabView>,
    &json::Registry::add<FaviconsView>,
    &json::Registry::add<FindResultView>,
    &json::Registry::add<ClosedTabView>,
    &json::Registry::add<PageRequestAnswer>,
    &json::Registry::add<ProfileView>,
    &json::Registry::add<ProfilesView>,
    &json::Registry::add<SitePermissionsView>,
    &json::Registry::add<PagePermissionPromptView>,
    &json::Registry::add<RuntimeStatus>,
    &json::Registry::add<SignInCredentials>,
    &json::Registry::add<ItemsState>,
    &json::Registry::add<LayoutState>,
    &json::Registry::add<WorkPaneRect>,
    &json::Registry::add<PanelState>,
    &json::Registry::add<PanelLayout>,
    &json::Registry::add<SearchResults>,
    &json::Registry::add<PersonalHideView>,
    &json::Registry::add<HistoryError>,
    &json::Registry::add<time::TimeResponse>,
    &json::Registry::add<time::FocusStatus>,
    &json::Registry::add<zoom::ZoomResponse>,
    &json::Registry::add<ExtensionActionsView>,
    &json::Registry::add<ExtensionActionShortcutView>,
    &json::Registry::add<ExtensionActionFailedView>,
    &json::Registry::add<WebExtensionAccessRequestView>,
    &json::Registry::add<WebExtensionStoreClickView>,
    &json::Registry::add<MediaPlayerView>,
    &json::Registry::add<MediaAdmitV1>,
    &json::Registry::add<MediaImportV1>,
    &json::Registry::add<WorkFolderAdmitV1>,
    &json::Registry::add<BlockerStatusView>,
    &json::Registry::add<BlockerPickerView>,
    &json::Registry::add<BlockerStatsView>,
};

void collect_unentered(const json::TypeRef& type, const json::Registry& registry, std::set<std::string>& out) {
  if (type.kind == json::TypeRef::Kind::Named && !registry.find(type.name)) out.insert(type.name);
  for (const auto& a : type.args) collect_unentered(a, registry, out);
}

const commands::CommandSignature* signature_named(const std::vector<commands::CommandSignature>& all,
                                                  std::string_view name) {
  for (const auto& s : all) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The contract's own entries of the dump (the core's records they reach are in the core's golden file).
std::string contract_dump() {
  json::Registry registry;
  for (const Enter enter : kContractTypes) (registry.*enter)();
  std::istringstream whole(registry.dump());
  std::string out;
  bool keep = false;
  for (std::string line; std::getline(whole, line);) {
    if (line.starts_with("type ")) keep = line.starts_with("type nomvel_ipc::");
    if (keep) out += line + "\n";
  }
  return out;
}

TEST(ContractRegistry, DumpMatchesTheGoldenFile) { golden_file::expect_golden(contract_dump(), "registry.golden"); }

TEST(ContractRegistry, SignaturesAndRecordsHoldOneEntryPerPath) {
  json::Registry registry;
  const auto signatures = commands::command_signatures(registry);
  for (const Enter enter : kContractTypes) (registry.*enter)();
  // Entered again in the other order: still the same entries.
  const auto size = registry.size();
  commands::command_signatures(registry);
  for (const Enter enter : kContractTypes) (registry.*enter)();
  EXPECT_EQ(registry.size(), size);
  EXPECT_EQ(registry.conflicts(), std::vector<std::string>{});
  EXPECT_EQ(registry.dangling_references(), std::vector<std::string>{});
  for (const char* path : {"nomvel_ipc::OperationAdmission", "nomvel_ipc::work::decision::WorkDecisionChoiceV1"}) {
    const auto* entry = registry.find(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_NE(entry->form, json::TypeEntry::Form::Placeholder) << path;
  }
  std::set<std::string> waiting;
  for (const auto& sig : signatures) {
    for (const auto& a : sig.arguments) collect_unentered(a.type, registry, waiting);
    collect_unentered(sig.result.success, registry, waiting);
    if (sig.result.failure) collect_unentered(*sig.result.failure, registry, waiting);
  }
  EXPECT_EQ(waiting, std::set<std::string>{});
}

TEST(ContractRegistry, TheDecisionPreferenceSignatureIsItsArgumentRecord) {
  json::Registry registry;
  const auto signatures = commands::command_signatures(registry);
  const auto* signature = signature_named(signatures, "work_set_decision_preference");
  ASSERT_NE(signature, nullptr);
  const auto& decl = dynamic_cast<const json::RecordDecl&>(json_type(json::Tag<WorkSetDecisionPreferenceArguments>{}));
  std::vector<commands::CommandArgument> declared;
  for (const auto& field : decl.table().fields) {
    declared.push_back({field->name, field->describe(registry)});
    EXPECT_EQ(field->key, commands::command_argument_key(field->name));
  }
  EXPECT_EQ(signature->arguments, declared);
}

TEST(ContractRegistry, EveryAdmissionAnswerIsAnAdmissionCommand) {
  json::Registry registry;
  const std::set<std::string_view> listed(kOperationAdmissionCommands.begin(), kOperationAdmissionCommands.end());
  std::size_t answering = 0;
  for (const auto& sig : commands::command_signatures(registry)) {
    if (sig.result.success != json::TypeRef::named("nomvel_ipc::OperationAdmission")) continue;
    ++answering;
    EXPECT_TRUE(listed.contains(sig.name)) << sig.name;
    EXPECT_FALSE(sig.result.fallible()) << sig.name;
  }
  EXPECT_EQ(answering, 3u);  // tab_set_muted, spaces_reorder, browser_open_url
}

TEST(DecisionPreferenceArguments, PassedUnderCamelCaseKeys) {
  using refusal_text::read_back;
  EXPECT_EQ(json::read<WorkSetDecisionPreferenceArguments>(R"({"expectedProfile":"p","choice":"off","caller":"x"})",
                                                           json::work_conventions),
            (WorkSetDecisionPreferenceArguments{"p", WorkDecisionChoiceV1::Off}));
  EXPECT_EQ(read_back<WorkSetDecisionPreferenceArguments>(R"({"expectedProfile":"p","choice":"standard"})"),
            R"({"expectedProfile":"p","choice":"standard"})");
  EXPECT_EQ(read_back<WorkSetDecisionPreferenceArguments>(R"({"expectedProfile":"p","choice":"Off"})"),
            "refused: unknown variant `Off`, expected one of `recommended`, `standard`, `off`");
  EXPECT_EQ(read_back<WorkSetDecisionPreferenceArguments>(R"({"expected_profile":"p","choice":"off"})"),
            "refused: missing field `expectedProfile`");
  EXPECT_EQ(read_back<WorkSetDecisionPreferenceArguments>(R"({"expectedProfile":"p"})"),
            "refused: missing field `choice`");
  EXPECT_EQ(json::write(WorkDecisionChoiceV1::Recommended), R"("recommended")");
}

}  // namespace nomvel::ipc::contract_registry_test
