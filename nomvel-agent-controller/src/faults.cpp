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

void write_detail(Out out, const ObservationFailure& d) {
  const auto name = fault_name_in(kObservationFaultNames, d.fault);
  if (d.fault != ObservationFault::Result) {
    fmt::format_to(out, "{}", name);
    return;
  }
  write_wrapped(out, name, [&](Out o) {
    const auto result = fault_name_in(kObservationResultNames, d.result);
    if (d.result == ObservationResultFault::Runtime || d.result == ObservationResultFault::Decode) {
      fmt::format_to(o, "{}({})", result, d.code);
    } else {
      fmt::format_to(o, "{}", result);
    }
  });
}

void write_detail(Out out, const SupervisorRefusal& d) {
  const auto name = fault_name_in(kSupervisorFaultNames, d.fault);
  if (d.fault == SupervisorFault::ContextRegistry) {
    fmt::format_to(out, "{}({})", name, d.registry_code);
  } else {
    fmt::format_to(out, "{}", name);
  }
}

void write_detail(Out out, const EncodingFailure& d) {
  const auto name = fault_name_in(kEncodingFaultNames, d.fault);
  if (d.fault == EncodingFault::TokenCounter) {
    fmt::format_to(out, "{}({})", name, d.counter_code);
  } else {
    fmt::format_to(out, "{}", name);
  }
}

void write_detail(Out out, const ExtractionFailure& d) {
  const auto name = fault_name_in(kExtractionFaultNames, d.fault);
  if (d.fault == ExtractionFault::Extraction) {
    fmt::format_to(out, "{}({})", name, fault_name_in(kExtractionSchemaNames, d.schema));
  } else {
    fmt::format_to(out, "{}", name);
  }
}

bool action_fault_carries_code(ActionFault fault) {
  switch (fault) {
    case ActionFault::Binding:
    case ActionFault::Checkpoint:
    case ActionFault::Policy:
    case ActionFault::NeedsHuman:
    case ActionFault::Native:
    case ActionFault::Failed:
    case ActionFault::Verification:
    case ActionFault::Batch:
      return true;
    default:
      return false;
  }
}

void write_detail(Out out, const ActionFailure& d) {
  const auto name = fault_name_in(kActionFaultNames, d.fault);
  if (d.fault == ActionFault::Policy) {
    fmt::format_to(out, "{}({})", name, fault_name(static_cast<PolicyFault>(d.code)));
  } else if (action_fault_carries_code(d.fault)) {
    fmt::format_to(out, "{}({})", name, d.code);
  } else {
    fmt::format_to(out, "{}", name);
  }
}

void write_detail(Out out, const ModelProtocolDetail& d) {
  fmt::format_to(out, "{}, ", fault_name_in(kModelProtocolNames, d.fault));
  if (d.event) {
    fmt::format_to(out, "Some({})", fault_name_in(kStreamEventNames, *d.event));
  } else {
    fmt::format_to(out, "None");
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

template <class T, class Variant>
bool fault_holds(const Variant& v) {
  return std::holds_alternative<T>(v);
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
      return fault_holds<EncodingFailure>(detail);
    case BrowserFault::Read:
      return fault_holds<ReadFault>(detail);
    case BrowserFault::Extraction:
      return fault_holds<ExtractionFailure>(detail);
    case BrowserFault::Action:
    case BrowserFault::ActionRejected:
      return fault_holds<ActionFailure>(detail);
    case BrowserFault::UnsupportedTool:
      return fault_holds<BrowserOperationKind>(detail);
    case BrowserFault::PreDispatchTerminal:
    case BrowserFault::CountTerminal:
    case BrowserFault::ModelTerminal:
      return fault_holds<ProviderErrorKind>(detail);
    case BrowserFault::ModelProtocol:
      return fault_holds<ModelProtocolDetail>(detail);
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
      return fault_holds<ObservationFailure>(detail);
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
      return fault_holds<SupervisorRefusal>(detail);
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

std::string fault_text(const BrowserFaultKind& fault) {
  std::string text;
  write_browser(std::back_inserter(text), fault);
  return text;
}

}  // namespace nomvel::agent_controller
