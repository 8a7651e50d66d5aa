#include "nomvel/agent_controller/faults.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <string_view>
#include <type_traits>

namespace nomvel::agent_controller {

namespace {

using std::string_view_literals::operator""sv;

template <class E, std::size_t N>
std::string_view fault_name_in(const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : "Unknown"sv;
}

constexpr std::array<std::string_view, 2> kDecisionFaultNames{"Authority", "Capacity"};
constexpr std::array<std::string_view, 4> kWorkTaskPhaseNames{"Continue", "ReadyForNavigation", "ReadyForExtraction",
                                                              "Complete"};
constexpr std::array<std::string_view, 14> kOperationNames{
    "Navigate", "Back", "Forward", "Reload", "Snapshot", "Locate", "Act", "FillForm", "Wait", "Read", "Extract",
    "Screenshot", "ShowForHuman", "ResumeAfterHuman"};
constexpr std::array<std::string_view, 8> kRuntimeRefusalNames{
    "Scope", "Inactive", "Cancelled", "Shutdown", "MailboxFault", "TerminalDebt", "SignalDebt", "ControlDebt"};
constexpr std::array<std::string_view, 4> kStopCauseNames{"Cancelled", "HumanTakeover", "Suspend", "PolicyRevoked"};
constexpr std::array<std::string_view, 11> kNativeFaultNames{
    "Unsupported", "ResourceExhausted", "ProfileUnavailable", "ProfileBusy", "ExtensionIsolationUnproven",
    "CookieTransferFailed", "NativeRefused", "Cancelled", "TimedOut", "Stale", "Shutdown"};
constexpr std::array<std::string_view, 13> kObservationFaultNames{
    "Unsupported", "ResourceExhausted", "NotReady", "InvocationLimit", "Stale", "Cancelled", "DocumentReplaced",
    "RendererLost", "Retired", "Transport", "Result", "TimedOut", "Shutdown"};
constexpr std::array<std::string_view, 4> kObservationResultNames{"OutputLimit", "Runtime", "InvalidFault", "Decode"};
constexpr std::array<std::string_view, 10> kScreenshotFaultNames{
    "ConsentRequired", "Unsupported", "ResourceExhausted", "Cancelled", "TimedOut", "Stale", "NotReady",
    "RendererLost", "Transport", "Shutdown"};
constexpr std::array<std::string_view, 5> kScreenshotRequestNames{
    "ObservationNotDelivered", "UnsupportedContext", "IncompleteObservation", "SecretContent", "Deadline"};
constexpr std::array<std::string_view, 9> kMetricClosureNames{
    "NavigationCoverage", "Authority", "SupervisorIncomplete", "ProgressIncomplete", "OutcomeMismatch",
    "ModelCoverage", "EffectCoverage", "Invariant", "Overflow"};
constexpr std::array<std::string_view, 10> kPolicySettlementNames{
    "Authority", "Sealed", "Pending", "Accounting", "Overflow", "AuditAuthority", "AuditUnsealed", "AuditPending",
    "AuditFailStopped", "AuditCoverage"};
constexpr std::array<std::string_view, 8> kModelAccountingNames{
    "Authority", "StartState", "ReceiptReplay", "Budget", "PricingScheduleLimit", "Capacity", "Overflow",
    "Invariant"};
constexpr std::array<std::string_view, 7> kInputAccountingNames{
    "Authority", "StartState", "ReceiptReplay", "Budget", "Invariant", "Capacity", "Overflow"};
constexpr std::array<std::string_view, 12> kProgressAccountingNames{
    "Authority", "StartState", "EventReplay", "EventTime", "DuplicateProgress", "NodeSequence", "OperationSequence",
    "Projection", "RunComplete", "ActiveLimit", "Capacity", "Overflow"};
constexpr std::array<std::string_view, 26> kSupervisorFaultNames{
    "Sealed", "NodeMissing", "DelegationMismatch", "AlreadyActivated", "LiveLimit", "ExecutionLimit",
    "AttemptReplay", "CancellationReplay", "CancellationPending", "NotLive", "NotRunnable", "DescendantsLive",
    "ContextsLive", "ManifestMismatch", "ContextAuthority", "ContextDuplicateRun", "RunContextLimit",
    "NodeContextLimit", "ContextCapacity", "ContextNotAssigned", "ContextIdentityMismatch",
    "ProgressResourceMismatch", "ProgressAuthority", "ContextRegistry", "ExecutionMismatch",
    "CancellationMismatch"};
constexpr std::array<std::string_view, 7> kArtifactPublicationNames{
    "Unavailable", "Fenced", "Conflict", "Transition", "Capacity", "Uncertain", "Shutdown"};
constexpr std::array<std::string_view, 7> kEffectClassNames{
    "Read", "LocalWrite", "ExternalWrite", "Communication", "Purchase", "Destructive", "CapabilityBoundary"};
constexpr std::array<std::string_view, 39> kPolicyFaultNames{
    "Navigation", "LeaseSet", "Lease", "Sealed", "CallReplay", "PendingCallLimit", "EffectPending",
    "PendingEffectLimit", "EffectActionPending", "OriginWritePending", "ModelCallPending", "EffectReplay",
    "EffectMissing", "EffectMismatch", "EffectAttemptReplay", "ContextNotAutomatable", "ModelSourceMissing",
    "CrossProfileData", "EffectSettlementMismatch", "CallMissing", "Expired", "Authority", "AccountStale",
    "SourceOutsideScope", "EffectOutsideScope", "Sensitivity", "PayloadMismatch", "EmptyRead",
    "ReadBaselineMissing", "EmptyDiff", "DiffBaselineMissing", "LocateBaselineMissing", "TaintLimit",
    "TaintReferenceLimit", "Budget", "AdmissionMismatch", "ProviderUsageExceeded", "ClockRegression",
    "Invariant"};
constexpr std::array<std::string_view, 12> kRequestContractNames{
    "ProviderKind", "ModelRevision", "ReasoningEffort", "InputTokens", "InputAccountingMode", "OutputTokens",
    "AdmissionBudget", "TokenizerRevision", "InputTokenQuality", "StreamBudget", "Usage", "RetryAfter"};
constexpr std::array<std::string_view, 8> kAccountFaultNames{
    "Pending", "ContextChanged", "AccountChanged", "Clock", "Stale", "Rewritten", "Replayed", "Limit"};
constexpr std::array<std::string_view, 7> kEncodingFaultNames{
    "Budget", "OutputLimit", "Invariant", "TokenCounter", "TokenQuality", "TokenizerRevisionMismatch",
    "TokenLimit"};
constexpr std::array<std::string_view, 3> kReadFaultNames{"AuthorityMismatch", "ExpansionMismatch",
                                                          "BaselineNotAcknowledged"};
constexpr std::array<std::string_view, 6> kExtractionFaultNames{"Evidence", "Batch", "OutputLimit", "Capacity",
                                                                "Terminal", "Extraction"};
constexpr std::array<std::string_view, 26> kExtractionSchemaNames{
    "VerbatimMismatch", "ReadNotDelivered", "InputLimit", "Malformed", "VersionMismatch", "SchemaMismatch",
    "FieldLimit", "FieldName", "DuplicateField", "FieldOrder", "UnexpectedField", "MissingRequiredField",
    "TypeMismatch", "TextLimit", "InvalidText", "SecretValue", "UnsignedLimit", "ListLimit", "ValueLimit",
    "SourceLimit", "SourceInvalid", "RecordBoundary", "SourceOrder", "SourceMissing", "Sensitivity", "Invariant"};
constexpr std::array<std::string_view, 16> kActionFaultNames{
    "Tool", "ActionCount", "UnsupportedInteraction", "Binding", "Checkpoint", "EvidenceRequired", "Policy",
    "NeedsHuman", "Native", "Settlement", "SettlementPending", "SettleBudget", "Failed", "Verification", "State",
    "Batch"};
constexpr std::array<std::string_view, 13> kProviderErrorNames{
    "InvalidRequest", "Authentication", "Permission", "NotFound", "Conflict", "RateLimited", "Overloaded",
    "Timeout", "Transport", "Protocol", "Integration", "Provider", "Cancelled"};
constexpr std::array<std::string_view, 9> kModelProtocolNames{
    "Framing", "Limit", "Event", "Sequence", "UnsupportedOutput", "ToolCall", "ToolContract", "Usage", "Terminal"};
constexpr std::array<std::string_view, 12> kStreamEventNames{
    "OpenAiCreated", "OpenAiInProgress", "OpenAiOutputItemAdded", "OpenAiOutputItemDone", "OpenAiContentPart",
    "OpenAiText", "OpenAiToolArgumentsDelta", "OpenAiToolArgumentsDone", "OpenAiTerminal", "OpenAiError",
    "OpenAiDone", "OpenAiUnknown"};
constexpr std::array<std::string_view, 8> kPageRuntimeNames{
    "InvalidRequest", "DocumentLoading", "Busy", "AnchorMissing", "IdentityExhausted", "UnsupportedScope",
    "OutputLimit", "Internal"};
constexpr std::array<std::string_view, 12> kSemanticDecodeNames{
    "WireLimit", "Malformed", "VersionMismatch", "InvocationMismatch", "GenerationMismatch", "NodeLimit",
    "NodeIdentity", "Parent", "DepthLimit", "TextLimit", "NodeContract", "Contract"};
constexpr std::array<std::string_view, 11> kContextRegistryNames{
    "Sealed", "LiveLimit", "ExecutionLimit", "Duplicate", "NotFound", "NotQueued", "NotActive", "NotTerminal",
    "CapabilityKind", "Transition", "Invariant"};
constexpr std::array<std::string_view, 12> kContextTransitionNames{
    "StaleJoin", "OperationMismatch", "OperationInFlight", "InvalidLifecycle", "InvalidKind",
    "CapabilityUnavailable", "MustBeHidden", "HumanControlActive", "HumanControlRequired", "RunCancelled",
    "GenerationExhausted", "Terminal"};
constexpr std::array<std::string_view, 3> kTokenCounterNames{"Unavailable", "Refused", "InvalidResult"};
constexpr std::array<std::string_view, 13> kToolContractNames{
    "CallId", "ToolName", "ArgumentLimit", "Arguments", "Reference", "Navigation", "Query", "Scope", "Action",
    "ActionBatch", "Form", "Wait", "ExtractionSchema"};
constexpr std::array<std::string_view, 15> kFormFaultNames{
    "Shape", "Count", "Reference", "Duplicate", "Value", "TextLimit", "Target", "Stale", "SeparateActionRequired",
    "ChangedBeforeAction", "Unverified", "Limit", "Authority", "OptionPending", "AmbiguousOption"};
constexpr std::array<std::string_view, 24> kBindingFaultNames{
    "Empty", "ActionLimit", "CurrentFrameCohort", "CurrentFrameMissing", "Reference", "CredentialBoundary",
    "SelectionTarget", "ValueUnobserved", "OutcomeAlreadySatisfied", "OutcomeContract", "TaskEffectMismatch",
    "TargetIncomplete", "TextLimit", "SettleLimit", "MixedEffectBoundary", "EffectBatchLimit",
    "UnsupportedVerification", "AssignmentDenied", "BudgetExhausted", "DispatchRejected", "Unverified",
    "TargetCovered", "OutcomeUnknown", "WrongRecipient"};
constexpr std::array<std::string_view, 3> kReferenceFaultNames{"Unknown", "Stale", "OperationDenied"};
constexpr std::array<std::string_view, 3> kCheckpointFaultNames{"IncompleteSnapshot", "Revalidation",
                                                                "OutcomeAlreadySatisfied"};
constexpr std::array<std::string_view, 7> kRevalidationNames{
    "StaleAuthority", "TargetMissing", "TargetChanged", "OperationDenied", "TargetDisabled", "CredentialBoundary",
    "SelectionTarget"};
constexpr std::array<std::string_view, 5> kHumanNeedNames{"HumanControl", "CapabilityBoundary", "ScopeExpansion",
                                                          "DataFlowApproval", "CrossOriginWrite"};
constexpr std::array<std::string_view, 8> kNativeActionNames{
    "Preparation", "DuplicateRequest", "ContextBusy", "Capacity", "Shutdown", "UnknownRequest", "RequestMismatch",
    "PrematureTimeout"};
constexpr std::array<std::string_view, 4> kPreparationNames{"AuthorityMismatch", "InvalidGeometry",
                                                            "DeadlineOverflow", "Invariant"};
constexpr std::array<std::string_view, 17> kActionFailureNames{
    "StaleReference", "TargetChanged", "TargetDisabled", "CredentialBoundary", "TargetOccluded",
    "UnsupportedInteraction", "BlockedOrigin", "LeaseViolation", "NeedsHuman", "HumanControlChanged",
    "NavigationReplaced", "RendererLost", "Timeout", "VerificationFailed", "Cancelled", "ResourceExhausted",
    "BackendRefused"};
constexpr std::array<std::string_view, 14> kVerificationFaultNames{
    "SettlementPending", "SettlementFailed", "AttemptMismatch", "ActionMismatch", "EvidenceBeforeSettlement",
    "EvidenceAfterDeadline", "EvidenceKindMismatch", "StaleEvidence", "TargetMissing", "TargetChanged",
    "CredentialBoundary", "IncompleteSnapshot", "EvidenceLimit", "OutcomeNotObserved"};
constexpr std::array<std::string_view, 13> kBatchFaultNames{
    "BatchMismatch", "OrdinalMismatch", "ActionMismatch", "ActionResultMismatch", "AccountingMismatch",
    "AttemptReplay", "ClockRegression", "StopRequired", "AlreadyComplete", "Incomplete", "StopNotAllowed",
    "StopReasonMismatch", "Invariant"};
constexpr std::array<std::string_view, kBrowserFaultCount> kBrowserFaultNames{
    "RequestPolicy", "ActionUnverified", "RequestContract", "RequestEncoding", "Navigation", "Account",
    "ReadEncoding", "Read", "Extraction", "NoExtractionEvidence", "Journal", "Cancelled", "ActionPending",
    "ActionLimit", "Action", "ActionRejected", "UnsupportedTool", "Authority", "Catalog", "Clock", "Deadline",
    "InitialEncoding", "DiffEncoding", "LocateTool", "Locate", "LocateEncoding", "Transport",
    "PreDispatchTerminal", "CountTerminal", "ModelTerminal", "ModelProtocol", "Settlement", "Proposal",
    "ActionProposalLoop", "NoProgress", "Continuation", "TurnLimit"};
constexpr std::array<std::string_view, kFaultKindCount> kFaultKindNames{
    "DecisionChallenge", "DecisionMoreBelow", "DecisionOperation", "DecisionRead", "InspectionAnchorLost",
    "TaskPhase", "Cancelled", "HumanTakeover", "SuspendRequested", "PolicyRevoked", "Deadline", "Backpressure",
    "Mailbox", "RuntimeTerminal", "Context", "Native", "Observation", "Screenshot", "ScreenshotRequest",
    "ContextLost", "Redirected", "Browser", "Accounting", "MetricClosure", "PolicySettlement", "ModelAccounting",
    "InputAccounting", "ProgressAccounting", "Supervisor", "Audit", "ArtifactPublication", "Shutdown", "Contract",
    "ActionDenied", "EffectRequired", "AlreadyDone", "OutcomeUnknown", "WrongRecipient"};

std::string_view fault_name(DecisionFault v) { return fault_name_in(kDecisionFaultNames, v); }
std::string_view fault_name(WorkTaskPhase v) { return fault_name_in(kWorkTaskPhaseNames, v); }
std::string_view fault_name(BrowserOperationKind v) { return fault_name_in(kOperationNames, v); }
std::string_view fault_name(RuntimeRefusal v) { return fault_name_in(kRuntimeRefusalNames, v); }
std::string_view fault_name(StopCause v) { return fault_name_in(kStopCauseNames, v); }
std::string_view fault_name(NativeFault v) { return fault_name_in(kNativeFaultNames, v); }
std::string_view fault_name(ScreenshotFault v) { return fault_name_in(kScreenshotFaultNames, v); }
std::string_view fault_name(ScreenshotRequestFault v) { return fault_name_in(kScreenshotRequestNames, v); }
std::string_view fault_name(MetricClosureFault v) { return fault_name_in(kMetricClosureNames, v); }
std::string_view fault_name(PolicySettlementFault v) { return fault_name_in(kPolicySettlementNames, v); }
std::string_view fault_name(ModelAccountingFault v) { return fault_name_in(kModelAccountingNames, v); }
std::string_view fault_name(InputAccountingFault v) { return fault_name_in(kInputAccountingNames, v); }
std::string_view fault_name(ProgressAccountingFault v) { return fault_name_in(kProgressAccountingNames, v); }
std::string_view fault_name(ArtifactPublicationFault v) { return fault_name_in(kArtifactPublicationNames, v); }
std::string_view fault_name(EffectClass v) { return fault_name_in(kEffectClassNames, v); }
std::string_view fault_name(PolicyFault v) { return fault_name_in(kPolicyFaultNames, v); }
std::string_view fault_name(RequestContractField v) { return fault_name_in(kRequestContractNames, v); }
std::string_view fault_name(AccountFault v) { return fault_name_in(kAccountFaultNames, v); }
std::string_view fault_name(ReadFault v) { return fault_name_in(kReadFaultNames, v); }
std::string_view fault_name(ProviderErrorKind v) { return fault_name_in(kProviderErrorNames, v); }

std::string_view fault_name(ObservationFault v) { return fault_name_in(kObservationFaultNames, v); }
std::string_view fault_name(ObservationResultFault v) { return fault_name_in(kObservationResultNames, v); }
std::string_view fault_name(SupervisorFault v) { return fault_name_in(kSupervisorFaultNames, v); }
std::string_view fault_name(EncodingFault v) { return fault_name_in(kEncodingFaultNames, v); }
std::string_view fault_name(ExtractionFault v) { return fault_name_in(kExtractionFaultNames, v); }
std::string_view fault_name(ExtractionSchemaFault v) { return fault_name_in(kExtractionSchemaNames, v); }
std::string_view fault_name(ActionFault v) { return fault_name_in(kActionFaultNames, v); }
std::string_view fault_name(ModelProtocolFault v) { return fault_name_in(kModelProtocolNames, v); }
std::string_view fault_name(ProviderStreamEvent v) { return fault_name_in(kStreamEventNames, v); }
std::string_view fault_name(PageRuntimeFault v) { return fault_name_in(kPageRuntimeNames, v); }
std::string_view fault_name(SemanticDecodeFault v) { return fault_name_in(kSemanticDecodeNames, v); }
std::string_view fault_name(ContextRegistryFault v) { return fault_name_in(kContextRegistryNames, v); }
std::string_view fault_name(ContextTransitionFault v) { return fault_name_in(kContextTransitionNames, v); }
std::string_view fault_name(TokenCounterFault v) { return fault_name_in(kTokenCounterNames, v); }
std::string_view fault_name(ToolContractFault v) { return fault_name_in(kToolContractNames, v); }
std::string_view fault_name(FormFault v) { return fault_name_in(kFormFaultNames, v); }
std::string_view fault_name(BindingFault v) { return fault_name_in(kBindingFaultNames, v); }
std::string_view fault_name(ReferenceFault v) { return fault_name_in(kReferenceFaultNames, v); }
std::string_view fault_name(CheckpointFault v) { return fault_name_in(kCheckpointFaultNames, v); }
std::string_view fault_name(RevalidationFault v) { return fault_name_in(kRevalidationNames, v); }
std::string_view fault_name(HumanNeed v) { return fault_name_in(kHumanNeedNames, v); }
std::string_view fault_name(NativeActionFault v) { return fault_name_in(kNativeActionNames, v); }
std::string_view fault_name(PreparationFault v) { return fault_name_in(kPreparationNames, v); }
std::string_view fault_name(ActionFailure v) { return fault_name_in(kActionFailureNames, v); }
std::string_view fault_name(VerificationFault v) { return fault_name_in(kVerificationFaultNames, v); }
std::string_view fault_name(BatchFault v) { return fault_name_in(kBatchFaultNames, v); }

using Out = std::back_insert_iterator<std::string>;

// Writes "Name" or "Name(inner)" through `inner(out)`.
template <class Inner>
void write_wrapped(Out out, std::string_view name, Inner&& inner) {
  fmt::format_to(out, "{}(", name);
  inner(out);
  fmt::format_to(out, ")");
}

template <class E>
void write_named(Out out, E value) {
  fmt::format_to(out, "{}", fault_name(value));
}

void write_detail(Out out, std::monostate) { (void)out; }
template <class E>
  requires std::is_enum_v<E>
void write_detail(Out out, E value) {
  write_named(out, value);
}

void write_detail(Out out, const ObservationResultFailure& d);
void write_detail(Out out, const ObservationFailure& d);
void write_detail(Out out, const ContextRegistryFailure& d);
void write_detail(Out out, const SupervisorRefusal& d);
void write_detail(Out out, const EncodingFailure& d);
void write_detail(Out out, const ExtractionFailure& d);
void write_detail(Out out, const BindingFailure& d);
void write_detail(Out out, const CheckpointFailure& d);
void write_detail(Out out, const NativeActionFailure& d);
void write_detail(Out out, const VerificationFailure& d);
void write_detail(Out out, const ActionFaultDetail& d);
void write_detail(Out out, const FormError& d);
void write_detail(Out out, const ToolContractFailure& d);
void write_detail(Out out, const ToolContract& d);

// A value and the detail it carries: "Name" alone, or "Name(detail)".
template <class E, class Detail>
void write_with(Out out, E value, const Detail& detail) {
  fmt::format_to(out, "{}", fault_name(value));
  if constexpr (std::is_same_v<Detail, std::monostate>) {
    return;
  } else if constexpr (requires { detail.has_value(); }) {
    if (!detail) return;
    write_wrapped(out, "", [&](Out o) { write_detail(o, *detail); });
  } else if constexpr (requires { detail.index(); }) {
    if (std::holds_alternative<std::monostate>(detail)) return;
    write_wrapped(out, "", [&](Out o) { std::visit([&](const auto& d) { write_detail(o, d); }, detail); });
  } else {
    write_wrapped(out, "", [&](Out o) { write_detail(o, detail); });
  }
}

void write_detail(Out out, const ObservationResultFailure& d) { write_with(out, d.fault, d.detail); }
void write_detail(Out out, const ObservationFailure& d) { write_with(out, d.fault, d.result); }
void write_detail(Out out, const ContextRegistryFailure& d) { write_with(out, d.fault, d.transition); }
void write_detail(Out out, const SupervisorRefusal& d) { write_with(out, d.fault, d.registry); }
void write_detail(Out out, const EncodingFailure& d) { write_with(out, d.fault, d.counter); }
void write_detail(Out out, const ExtractionFailure& d) { write_with(out, d.fault, d.schema); }
void write_detail(Out out, const BindingFailure& d) { write_with(out, d.fault, d.detail); }
void write_detail(Out out, const CheckpointFailure& d) { write_with(out, d.fault, d.revalidation); }
void write_detail(Out out, const NativeActionFailure& d) { write_with(out, d.fault, d.preparation); }
void write_detail(Out out, const VerificationFailure& d) { write_with(out, d.fault, d.failure); }
void write_detail(Out out, const ActionFaultDetail& d) { write_with(out, d.fault, d.detail); }

void write_detail(Out out, const FormError& d) {
  fmt::format_to(out, "FormError {{ field: ");
  if (d.field) {
    fmt::format_to(out, "Some({})", *d.field);
  } else {
    fmt::format_to(out, "None");
  }
  fmt::format_to(out, ", fault: {} }}", fault_name(d.fault));
}
void write_detail(Out out, const ToolContractFailure& d) { write_with(out, d.fault, d.form); }
void write_detail(Out out, const ToolContract& d) {
  fmt::format_to(out, "{}, ", fault_name(d.tool));
  write_detail(out, d.contract);
}

void write_detail(Out out, const ModelProtocolDetail& d) {
  write_with(out, d.fault, d.tool_contract);
  if (d.event) {
    fmt::format_to(out, ", Some({})", fault_name(*d.event));
  } else {
    fmt::format_to(out, ", None");
  }
}

void write_detail(Out out, const TaskPhaseDetail& d) {
  fmt::format_to(out, " {{ expected: {}, proposed: {} }}", fault_name(d.expected), fault_name(d.proposed));
}

void write_detail(Out out, const RuntimeTerminalDetail& d) {
  fmt::format_to(out, " {{ refusal: {}, stop: ", fault_name(d.refusal));
  if (d.stop) {
    fmt::format_to(out, "Some({}) }}", fault_name(*d.stop));
  } else {
    fmt::format_to(out, "None }}");
  }
}

void write_browser(Out out, const BrowserFaultKind& fault) {
  const auto name = fault_name_in(kBrowserFaultNames, fault.kind);
  if (std::holds_alternative<std::monostate>(fault.detail)) {
    fmt::format_to(out, "{}", name);
    return;
  }
  write_wrapped(out, name, [&](Out o) { std::visit([&](const auto& d) { write_detail(o, d); }, fault.detail); });
}

void write_detail(Out out, const BrowserFaultKind& d) { write_browser(out, d); }

void write_fault(Out out, const ControllerFaultKind& fault) {
  const auto name = fault_name_in(kFaultKindNames, fault.kind);
  if (std::holds_alternative<std::monostate>(fault.detail)) {
    fmt::format_to(out, "{}", name);
  } else if (std::holds_alternative<TaskPhaseDetail>(fault.detail) ||
             std::holds_alternative<RuntimeTerminalDetail>(fault.detail)) {
    fmt::format_to(out, "{}", name);
    std::visit([&](const auto& d) { write_detail(out, d); }, fault.detail);
  } else {
    write_wrapped(out, name, [&](Out o) { std::visit([&](const auto& d) { write_detail(o, d); }, fault.detail); });
  }
}

// Whether each level carries exactly the detail its value calls for.
template <class T, class Variant>
bool fault_holds(const Variant& v) {
  return std::holds_alternative<T>(v);
}
template <class T>
bool fault_present_when(bool wanted, const std::optional<T>& detail) {
  return wanted == detail.has_value();
}

bool fault_consistent(const ObservationResultFailure& d) {
  switch (d.fault) {
    case ObservationResultFault::Runtime:
      return fault_holds<PageRuntimeFault>(d.detail);
    case ObservationResultFault::Decode:
      return fault_holds<SemanticDecodeFault>(d.detail);
    default:
      return fault_holds<std::monostate>(d.detail);
  }
}
bool fault_consistent(const ObservationFailure& d) {
  return fault_present_when(d.fault == ObservationFault::Result, d.result) &&
         (!d.result || fault_consistent(*d.result));
}
bool fault_consistent(const ContextRegistryFailure& d) {
  return fault_present_when(d.fault == ContextRegistryFault::Transition, d.transition);
}
bool fault_consistent(const SupervisorRefusal& d) {
  return fault_present_when(d.fault == SupervisorFault::ContextRegistry, d.registry) &&
         (!d.registry || fault_consistent(*d.registry));
}
bool fault_consistent(const EncodingFailure& d) {
  return fault_present_when(d.fault == EncodingFault::TokenCounter, d.counter);
}
bool fault_consistent(const ExtractionFailure& d) {
  return fault_present_when(d.fault == ExtractionFault::Extraction, d.schema);
}
bool fault_consistent(const BindingFailure& d) {
  switch (d.fault) {
    case BindingFault::Reference:
      return fault_holds<ReferenceFault>(d.detail);
    case BindingFault::TaskEffectMismatch:
      return fault_holds<EffectClass>(d.detail);
    default:
      return fault_holds<std::monostate>(d.detail);
  }
}
bool fault_consistent(const ActionFaultDetail& d) {
  switch (d.fault) {
    case ActionFault::Binding: {
      const auto* binding = std::get_if<BindingFailure>(&d.detail);
      return binding != nullptr && fault_consistent(*binding);
    }
    case ActionFault::Checkpoint: {
      const auto* checkpoint = std::get_if<CheckpointFailure>(&d.detail);
      return checkpoint != nullptr &&
             fault_present_when(checkpoint->fault == CheckpointFault::Revalidation, checkpoint->revalidation);
    }
    case ActionFault::Policy:
      return fault_holds<PolicyFault>(d.detail);
    case ActionFault::NeedsHuman:
      return fault_holds<HumanNeed>(d.detail);
    case ActionFault::Native: {
      const auto* native = std::get_if<NativeActionFailure>(&d.detail);
      return native != nullptr &&
             fault_present_when(native->fault == NativeActionFault::Preparation, native->preparation);
    }
    case ActionFault::Failed:
      return fault_holds<ActionFailure>(d.detail);
    case ActionFault::Verification: {
      const auto* verification = std::get_if<VerificationFailure>(&d.detail);
      return verification != nullptr &&
             fault_present_when(verification->fault == VerificationFault::SettlementFailed, verification->failure);
    }
    case ActionFault::Batch:
      return fault_holds<BatchFault>(d.detail);
    default:
      return fault_holds<std::monostate>(d.detail);
  }
}
bool fault_consistent(const ModelProtocolDetail& d) {
  if (!fault_present_when(d.fault == ModelProtocolFault::ToolContract, d.tool_contract)) return false;
  return !d.tool_contract ||
         fault_present_when(d.tool_contract->contract.fault == ToolContractFault::Form, d.tool_contract->contract.form);
}
template <class T, class Variant>
bool fault_holds_consistent(const Variant& v) {
  const auto* held = std::get_if<T>(&v);
  return held != nullptr && fault_consistent(*held);
}

}  // namespace

bool browser_detail_fits(BrowserFault kind, const BrowserFaultDetail& detail) {
  switch (kind) {
    case BrowserFault::RequestPolicy:
    case BrowserFault::Navigation:
      return fault_holds<PolicyFault>(detail);
    case BrowserFault::RequestContract:
      return fault_holds<RequestContractField>(detail);
    case BrowserFault::Account:
      return fault_holds<AccountFault>(detail);
    case BrowserFault::ReadEncoding:
    case BrowserFault::InitialEncoding:
    case BrowserFault::DiffEncoding:
    case BrowserFault::LocateEncoding:
      return fault_holds_consistent<EncodingFailure>(detail);
    case BrowserFault::Read:
      return fault_holds<ReadFault>(detail);
    case BrowserFault::Extraction:
      return fault_holds_consistent<ExtractionFailure>(detail);
    case BrowserFault::Action:
    case BrowserFault::ActionRejected:
      return fault_holds_consistent<ActionFaultDetail>(detail);
    case BrowserFault::UnsupportedTool:
      return fault_holds<BrowserOperationKind>(detail);
    case BrowserFault::PreDispatchTerminal:
    case BrowserFault::CountTerminal:
    case BrowserFault::ModelTerminal:
      return fault_holds<ProviderErrorKind>(detail);
    case BrowserFault::ModelProtocol:
      return fault_holds_consistent<ModelProtocolDetail>(detail);
    default:
      return fault_holds<std::monostate>(detail);
  }
}

bool fault_detail_fits(FaultKind kind, const FaultDetail& detail) {
  switch (kind) {
    case FaultKind::DecisionChallenge:
    case FaultKind::DecisionMoreBelow:
    case FaultKind::DecisionOperation:
    case FaultKind::DecisionRead:
      return fault_holds<DecisionFault>(detail);
    case FaultKind::TaskPhase:
      return fault_holds<TaskPhaseDetail>(detail);
    case FaultKind::RuntimeTerminal:
      return fault_holds<RuntimeTerminalDetail>(detail);
    case FaultKind::Native:
      return fault_holds<NativeFault>(detail);
    case FaultKind::Observation:
      return fault_holds_consistent<ObservationFailure>(detail);
    case FaultKind::Screenshot:
      return fault_holds<ScreenshotFault>(detail);
    case FaultKind::ScreenshotRequest:
      return fault_holds<ScreenshotRequestFault>(detail);
    case FaultKind::Browser: {
      const auto* browser = std::get_if<BrowserFaultKind>(&detail);
      return browser != nullptr && browser_detail_fits(browser->kind, browser->detail);
    }
    case FaultKind::MetricClosure:
      return fault_holds<MetricClosureFault>(detail);
    case FaultKind::PolicySettlement:
      return fault_holds<PolicySettlementFault>(detail);
    case FaultKind::ModelAccounting:
      return fault_holds<ModelAccountingFault>(detail);
    case FaultKind::InputAccounting:
      return fault_holds<InputAccountingFault>(detail);
    case FaultKind::ProgressAccounting:
      return fault_holds<ProgressAccountingFault>(detail);
    case FaultKind::Supervisor:
      return fault_holds_consistent<SupervisorRefusal>(detail);
    case FaultKind::ArtifactPublication:
      return fault_holds<ArtifactPublicationFault>(detail);
    case FaultKind::EffectRequired:
      return fault_holds<EffectClass>(detail);
    default:
      return fault_holds<std::monostate>(detail);
  }
}

void append_fault_text(std::string& out, const ControllerFaultKind& fault) {
  write_fault(std::back_inserter(out), fault);
}

std::string fault_text(const ControllerFaultKind& fault) {
  std::string text;
  append_fault_text(text, fault);
  return text;
}

std::string fault_text(const std::optional<ControllerFaultKind>& fault) {
  if (!fault) return "None";
  std::string text = "Some(";
  append_fault_text(text, *fault);
  text += ')';
  return text;
}

std::string fault_text(const BrowserFaultKind& fault) {
  std::string text;
  write_browser(std::back_inserter(text), fault);
  return text;
}

}  // namespace nomvel::agent_controller
