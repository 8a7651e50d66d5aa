#pragma once
// The one fault of a failed controller operation: a kind, and for the kinds that have one, a detail from a closed
// vocabulary. Faults are small plain values, copied, compared and matched on; they are never thrown. Every
// enumeration below keeps its declared order, which is also its numeric value, so a fault read back by number
// names the same kind.

#include <cassert>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace nomvel::agent_controller {

enum class DecisionFault : std::uint8_t { Authority, Capacity };

enum class WorkTaskPhase : std::uint8_t { Continue, ReadyForNavigation, ReadyForExtraction, Complete };

// The fourteen browser operations a page model may propose.
enum class BrowserOperationKind : std::uint8_t {
  Navigate,
  Back,
  Forward,
  Reload,
  Snapshot,
  Locate,
  Act,
  FillForm,
  Wait,
  Read,
  Extract,
  Screenshot,
  ShowForHuman,
  ResumeAfterHuman,
};

enum class RuntimeRefusal : std::uint8_t {
  Scope,
  Inactive,
  Cancelled,
  Shutdown,
  MailboxFault,
  TerminalDebt,
  SignalDebt,
  ControlDebt,
};

enum class StopCause : std::uint8_t { Cancelled, HumanTakeover, Suspend, PolicyRevoked };

enum class NativeFault : std::uint8_t {
  Unsupported,
  ResourceExhausted,
  ProfileUnavailable,
  ProfileBusy,
  ExtensionIsolationUnproven,
  CookieTransferFailed,
  NativeRefused,
  Cancelled,
  TimedOut,
  Stale,
  Shutdown,
};

enum class ObservationFault : std::uint8_t {
  Unsupported,
  ResourceExhausted,
  NotReady,
  InvocationLimit,
  Stale,
  Cancelled,
  DocumentReplaced,
  RendererLost,
  Retired,
  Transport,
  Result,
  TimedOut,
  Shutdown,
};

// Which part of the page runtime's result failed; Runtime and Decode carry a further code of the page runtime and
// of the semantic decoder.
enum class ObservationResultFault : std::uint8_t { OutputLimit, Runtime, InvalidFault, Decode };

enum class ScreenshotFault : std::uint8_t {
  ConsentRequired,
  Unsupported,
  ResourceExhausted,
  Cancelled,
  TimedOut,
  Stale,
  NotReady,
  RendererLost,
  Transport,
  Shutdown,
};

enum class ScreenshotRequestFault : std::uint8_t {
  ObservationNotDelivered,
  UnsupportedContext,
  IncompleteObservation,
  SecretContent,
  Deadline,
};

enum class MetricClosureFault : std::uint8_t {
  NavigationCoverage,
  Authority,
  SupervisorIncomplete,
  ProgressIncomplete,
  OutcomeMismatch,
  ModelCoverage,
  EffectCoverage,
  Invariant,
  Overflow,
};

enum class PolicySettlementFault : std::uint8_t {
  Authority,
  Sealed,
  Pending,
  Accounting,
  Overflow,
  AuditAuthority,
  AuditUnsealed,
  AuditPending,
  AuditFailStopped,
  AuditCoverage,
};

enum class ModelAccountingFault : std::uint8_t {
  Authority,
  StartState,
  ReceiptReplay,
  Budget,
  PricingScheduleLimit,
  Capacity,
  Overflow,
  Invariant,
};

enum class InputAccountingFault : std::uint8_t {
  Authority,
  StartState,
  ReceiptReplay,
  Budget,
  Invariant,
  Capacity,
  Overflow,
};

enum class ProgressAccountingFault : std::uint8_t {
  Authority,
  StartState,
  EventReplay,
  EventTime,
  DuplicateProgress,
  NodeSequence,
  OperationSequence,
  Projection,
  RunComplete,
  ActiveLimit,
  Capacity,
  Overflow,
};

// The run supervisor's refusal; ContextRegistry carries the context registry's own refusal code.
enum class SupervisorFault : std::uint8_t {
  Sealed,
  NodeMissing,
  DelegationMismatch,
  AlreadyActivated,
  LiveLimit,
  ExecutionLimit,
  AttemptReplay,
  CancellationReplay,
  CancellationPending,
  NotLive,
  NotRunnable,
  DescendantsLive,
  ContextsLive,
  ManifestMismatch,
  ContextAuthority,
  ContextDuplicateRun,
  RunContextLimit,
  NodeContextLimit,
  ContextCapacity,
  ContextNotAssigned,
  ContextIdentityMismatch,
  ProgressResourceMismatch,
  ProgressAuthority,
  ContextRegistry,
  ExecutionMismatch,
  CancellationMismatch,
};

enum class ArtifactPublicationFault : std::uint8_t {
  Unavailable,
  Fenced,
  Conflict,
  Transition,
  Capacity,
  Uncertain,
  Shutdown,
};

enum class EffectClass : std::uint8_t {
  Read,
  LocalWrite,
  ExternalWrite,
  Communication,
  Purchase,
  Destructive,
  CapabilityBoundary,
};

enum class PolicyFault : std::uint8_t {
  Navigation,
  LeaseSet,
  Lease,
  Sealed,
  CallReplay,
  PendingCallLimit,
  EffectPending,
  PendingEffectLimit,
  EffectActionPending,
  OriginWritePending,
  ModelCallPending,
  EffectReplay,
  EffectMissing,
  EffectMismatch,
  EffectAttemptReplay,
  ContextNotAutomatable,
  ModelSourceMissing,
  CrossProfileData,
  EffectSettlementMismatch,
  CallMissing,
  Expired,
  Authority,
  AccountStale,
  SourceOutsideScope,
  EffectOutsideScope,
  Sensitivity,
  PayloadMismatch,
  EmptyRead,
  ReadBaselineMissing,
  EmptyDiff,
  DiffBaselineMissing,
  LocateBaselineMissing,
  TaintLimit,
  TaintReferenceLimit,
  Budget,
  AdmissionMismatch,
  ProviderUsageExceeded,
  ClockRegression,
  Invariant,
};

enum class RequestContractField : std::uint8_t {
  ProviderKind,
  ModelRevision,
  ReasoningEffort,
  InputTokens,
  InputAccountingMode,
  OutputTokens,
  AdmissionBudget,
  TokenizerRevision,
  InputTokenQuality,
  StreamBudget,
  Usage,
  RetryAfter,
};

enum class AccountFault : std::uint8_t {
  Pending,
  ContextChanged,
  AccountChanged,
  Clock,
  Stale,
  Rewritten,
  Replayed,
  Limit,
};

// TokenCounter carries the token counter's own failure code.
enum class EncodingFault : std::uint8_t {
  Budget,
  OutputLimit,
  Invariant,
  TokenCounter,
  TokenQuality,
  TokenizerRevisionMismatch,
  TokenLimit,
};

enum class ReadFault : std::uint8_t { AuthorityMismatch, ExpansionMismatch, BaselineNotAcknowledged };

// Extraction carries the extraction check's failure.
enum class ExtractionFault : std::uint8_t { Evidence, Batch, OutputLimit, Capacity, Terminal, Extraction };

enum class ExtractionSchemaFault : std::uint8_t {
  VerbatimMismatch,
  ReadNotDelivered,
  InputLimit,
  Malformed,
  VersionMismatch,
  SchemaMismatch,
  FieldLimit,
  FieldName,
  DuplicateField,
  FieldOrder,
  UnexpectedField,
  MissingRequiredField,
  TypeMismatch,
  TextLimit,
  InvalidText,
  SecretValue,
  UnsignedLimit,
  ListLimit,
  ValueLimit,
  SourceLimit,
  SourceInvalid,
  RecordBoundary,
  SourceOrder,
  SourceMissing,
  Sensitivity,
  Invariant,
};

// Binding, Checkpoint, Policy, NeedsHuman, Native, Failed, Verification and Batch carry a further detail.
enum class ActionFault : std::uint8_t {
  Tool,
  ActionCount,
  UnsupportedInteraction,
  Binding,
  Checkpoint,
  EvidenceRequired,
  Policy,
  NeedsHuman,
  Native,
  Settlement,
  SettlementPending,
  SettleBudget,
  Failed,
  Verification,
  State,
  Batch,
};

// The deeper levels of the details above, each a closed vocabulary in its declared order.
enum class PageRuntimeFault : std::uint8_t {
  InvalidRequest,
  DocumentLoading,
  Busy,
  AnchorMissing,
  IdentityExhausted,
  UnsupportedScope,
  OutputLimit,
  Internal,
};
enum class SemanticDecodeFault : std::uint8_t {
  WireLimit,
  Malformed,
  VersionMismatch,
  InvocationMismatch,
  GenerationMismatch,
  NodeLimit,
  NodeIdentity,
  Parent,
  DepthLimit,
  TextLimit,
  NodeContract,
  Contract,
};
enum class ContextRegistryFault : std::uint8_t {
  Sealed,
  LiveLimit,
  ExecutionLimit,
  Duplicate,
  NotFound,
  NotQueued,
  NotActive,
  NotTerminal,
  CapabilityKind,
  Transition,
  Invariant,
};
enum class ContextTransitionFault : std::uint8_t {
  StaleJoin,
  OperationMismatch,
  OperationInFlight,
  InvalidLifecycle,
  InvalidKind,
  CapabilityUnavailable,
  MustBeHidden,
  HumanControlActive,
  HumanControlRequired,
  RunCancelled,
  GenerationExhausted,
  Terminal,
};
enum class TokenCounterFault : std::uint8_t { Unavailable, Refused, InvalidResult };
enum class ToolContractFault : std::uint8_t {
  CallId,
  ToolName,
  ArgumentLimit,
  Arguments,
  Reference,
  Navigation,
  Query,
  Scope,
  Action,
  ActionBatch,
  Form,
  Wait,
  ExtractionSchema,
};
enum class FormFault : std::uint8_t {
  Shape,
  Count,
  Reference,
  Duplicate,
  Value,
  TextLimit,
  Target,
  Stale,
  SeparateActionRequired,
  ChangedBeforeAction,
  Unverified,
  Limit,
  Authority,
  OptionPending,
  AmbiguousOption,
};
enum class BindingFault : std::uint8_t {
  Empty,
  ActionLimit,
  CurrentFrameCohort,
  CurrentFrameMissing,
  Reference,
  CredentialBoundary,
  SelectionTarget,
  ValueUnobserved,
  OutcomeAlreadySatisfied,
  OutcomeContract,
  TaskEffectMismatch,
  TargetIncomplete,
  TextLimit,
  SettleLimit,
  MixedEffectBoundary,
  EffectBatchLimit,
  UnsupportedVerification,
  AssignmentDenied,
  BudgetExhausted,
  DispatchRejected,
  Unverified,
  TargetCovered,
  OutcomeUnknown,
  WrongRecipient,
};
enum class ReferenceFault : std::uint8_t { Unknown, Stale, OperationDenied };
enum class CheckpointFault : std::uint8_t { IncompleteSnapshot, Revalidation, OutcomeAlreadySatisfied };
enum class RevalidationFault : std::uint8_t {
  StaleAuthority,
  TargetMissing,
  TargetChanged,
  OperationDenied,
  TargetDisabled,
  CredentialBoundary,
  SelectionTarget,
};
enum class HumanNeed : std::uint8_t {
  HumanControl,
  CapabilityBoundary,
  ScopeExpansion,
  DataFlowApproval,
  CrossOriginWrite,
};
enum class NativeActionFault : std::uint8_t {
  Preparation,
  DuplicateRequest,
  ContextBusy,
  Capacity,
  Shutdown,
  UnknownRequest,
  RequestMismatch,
  PrematureTimeout,
};
enum class PreparationFault : std::uint8_t { AuthorityMismatch, InvalidGeometry, DeadlineOverflow, Invariant };
enum class ActionFailure : std::uint8_t {
  StaleReference,
  TargetChanged,
  TargetDisabled,
  CredentialBoundary,
  TargetOccluded,
  UnsupportedInteraction,
  BlockedOrigin,
  LeaseViolation,
  NeedsHuman,
  HumanControlChanged,
  NavigationReplaced,
  RendererLost,
  Timeout,
  VerificationFailed,
  Cancelled,
  ResourceExhausted,
  BackendRefused,
};
enum class VerificationFault : std::uint8_t {
  SettlementPending,
  SettlementFailed,
  AttemptMismatch,
  ActionMismatch,
  EvidenceBeforeSettlement,
  EvidenceAfterDeadline,
  EvidenceKindMismatch,
  StaleEvidence,
  TargetMissing,
  TargetChanged,
  CredentialBoundary,
  IncompleteSnapshot,
  EvidenceLimit,
  OutcomeNotObserved,
};
enum class BatchFault : std::uint8_t {
  BatchMismatch,
  OrdinalMismatch,
  ActionMismatch,
  ActionResultMismatch,
  AccountingMismatch,
  AttemptReplay,
  ClockRegression,
  StopRequired,
  AlreadyComplete,
  Incomplete,
  StopNotAllowed,
  StopReasonMismatch,
  Invariant,
};

enum class ProviderErrorKind : std::uint8_t {
  InvalidRequest,
  Authentication,
  Permission,
  NotFound,
  Conflict,
  RateLimited,
  Overloaded,
  Timeout,
  Transport,
  Protocol,
  Integration,
  Provider,
  Cancelled,
};

enum class ModelProtocolFault : std::uint8_t {
  Framing,
  Limit,
  Event,
  Sequence,
  UnsupportedOutput,
  ToolCall,
  ToolContract,
  Usage,
  Terminal,
};

// The provider stream event at which a protocol fault was seen.
enum class ProviderStreamEvent : std::uint8_t {
  OpenAiCreated,
  OpenAiInProgress,
  OpenAiOutputItemAdded,
  OpenAiOutputItemDone,
  OpenAiContentPart,
  OpenAiText,
  OpenAiToolArgumentsDelta,
  OpenAiToolArgumentsDone,
  OpenAiTerminal,
  OpenAiError,
  OpenAiDone,
  OpenAiUnknown,
};

// The detail records: a variant's own value with the detail it carries, whole, at every level. Every record is a
// trivially copyable value of a few bytes, so a fault never allocates and compares equal only when every level
// does.
struct ObservationResultFailure {
  ObservationResultFault fault = ObservationResultFault::OutputLimit;
  std::variant<std::monostate, PageRuntimeFault, SemanticDecodeFault> detail{};  // with Runtime, with Decode
  friend bool operator==(const ObservationResultFailure&, const ObservationResultFailure&) = default;
};
struct ObservationFailure {
  ObservationFault fault = ObservationFault::Unsupported;
  std::optional<ObservationResultFailure> result{};  // only with Result
  friend bool operator==(const ObservationFailure&, const ObservationFailure&) = default;
};
struct ContextRegistryFailure {
  ContextRegistryFault fault = ContextRegistryFault::Sealed;
  std::optional<ContextTransitionFault> transition{};  // only with Transition
  friend bool operator==(const ContextRegistryFailure&, const ContextRegistryFailure&) = default;
};
struct SupervisorRefusal {
  SupervisorFault fault = SupervisorFault::Sealed;
  std::optional<ContextRegistryFailure> registry{};  // only with ContextRegistry
  friend bool operator==(const SupervisorRefusal&, const SupervisorRefusal&) = default;
};
struct EncodingFailure {
  EncodingFault fault = EncodingFault::Budget;
  std::optional<TokenCounterFault> counter{};  // only with TokenCounter
  friend bool operator==(const EncodingFailure&, const EncodingFailure&) = default;
};
struct ExtractionFailure {
  ExtractionFault fault = ExtractionFault::Evidence;
  std::optional<ExtractionSchemaFault> schema{};  // only with Extraction
  friend bool operator==(const ExtractionFailure&, const ExtractionFailure&) = default;
};
struct BindingFailure {
  BindingFault fault = BindingFault::Empty;
  std::variant<std::monostate, ReferenceFault, EffectClass> detail{};  // with Reference, with TaskEffectMismatch
  friend bool operator==(const BindingFailure&, const BindingFailure&) = default;
};
struct CheckpointFailure {
  CheckpointFault fault = CheckpointFault::IncompleteSnapshot;
  std::optional<RevalidationFault> revalidation{};  // only with Revalidation
  friend bool operator==(const CheckpointFailure&, const CheckpointFailure&) = default;
};
struct NativeActionFailure {
  NativeActionFault fault = NativeActionFault::Preparation;
  std::optional<PreparationFault> preparation{};  // only with Preparation
  friend bool operator==(const NativeActionFailure&, const NativeActionFailure&) = default;
};
struct VerificationFailure {
  VerificationFault fault = VerificationFault::SettlementPending;
  std::optional<ActionFailure> failure{};  // only with SettlementFailed
  friend bool operator==(const VerificationFailure&, const VerificationFailure&) = default;
};
// The detail of ActionFault: Binding, Checkpoint, Policy, NeedsHuman, Native, Failed, Verification and Batch carry
// the alternative of their own name (Failed an ActionFailure); the others nothing.
struct ActionFaultDetail {
  ActionFault fault = ActionFault::Tool;
  std::variant<std::monostate, BindingFailure, CheckpointFailure, PolicyFault, HumanNeed, NativeActionFailure,
               ActionFailure, VerificationFailure, BatchFault>
      detail{};
  friend bool operator==(const ActionFaultDetail&, const ActionFaultDetail&) = default;
};
struct FormError {
  std::optional<std::uint8_t> field{};  // the field's number, when the fault is one field's
  FormFault fault = FormFault::Shape;
  friend bool operator==(const FormError&, const FormError&) = default;
};
struct ToolContractFailure {
  ToolContractFault fault = ToolContractFault::CallId;
  std::optional<FormError> form{};  // only with Form
  friend bool operator==(const ToolContractFailure&, const ToolContractFailure&) = default;
};
struct ToolContract {
  BrowserOperationKind tool = BrowserOperationKind::Navigate;
  ToolContractFailure contract{};
  friend bool operator==(const ToolContract&, const ToolContract&) = default;
};
struct ModelProtocolDetail {
  ModelProtocolFault fault = ModelProtocolFault::Framing;
  std::optional<ProviderStreamEvent> event{};  // where the fault was seen
  std::optional<ToolContract> tool_contract{};  // only with ToolContract
  friend bool operator==(const ModelProtocolDetail&, const ModelProtocolDetail&) = default;
};
struct TaskPhaseDetail {
  WorkTaskPhase expected = WorkTaskPhase::Continue;
  BrowserOperationKind proposed = BrowserOperationKind::Navigate;
  friend bool operator==(const TaskPhaseDetail&, const TaskPhaseDetail&) = default;
};
struct RuntimeTerminalDetail {
  RuntimeRefusal refusal = RuntimeRefusal::Scope;
  std::optional<StopCause> stop;
  friend bool operator==(const RuntimeTerminalDetail&, const RuntimeTerminalDetail&) = default;
};

// The detail of the controller kind Browser.
enum class BrowserFault : std::uint8_t {
  RequestPolicy,
  ActionUnverified,
  RequestContract,
  RequestEncoding,
  Navigation,
  Account,
  ReadEncoding,
  Read,
  Extraction,
  NoExtractionEvidence,
  Journal,
  Cancelled,
  ActionPending,
  ActionLimit,
  Action,
  ActionRejected,
  UnsupportedTool,
  Authority,
  Catalog,
  Clock,
  Deadline,
  InitialEncoding,
  DiffEncoding,
  LocateTool,
  Locate,
  LocateEncoding,
  Transport,
  PreDispatchTerminal,
  CountTerminal,
  ModelTerminal,
  ModelProtocol,
  Settlement,
  Proposal,
  ActionProposalLoop,
  NoProgress,
  Continuation,
  TurnLimit,
};
inline constexpr std::uint8_t kBrowserFaultCount = 37;

using BrowserFaultDetail =
    std::variant<std::monostate, PolicyFault, RequestContractField, AccountFault, EncodingFailure, ReadFault,
                 ExtractionFailure, ActionFaultDetail, BrowserOperationKind, ProviderErrorKind,
                 ModelProtocolDetail>;

// Whether `detail` is the vocabulary that `kind` carries (monostate for the kinds without one).
bool browser_detail_fits(BrowserFault kind, const BrowserFaultDetail& detail);

struct BrowserFaultKind {
  BrowserFault kind = BrowserFault::RequestPolicy;
  BrowserFaultDetail detail;

  static BrowserFaultKind of(BrowserFault kind) { return with(kind, std::monostate{}); }
  static BrowserFaultKind with(BrowserFault kind, BrowserFaultDetail detail) {
    assert(browser_detail_fits(kind, detail));
    return BrowserFaultKind{kind, std::move(detail)};
  }
  friend bool operator==(const BrowserFaultKind&, const BrowserFaultKind&) = default;
};

enum class FaultKind : std::uint8_t {
  DecisionChallenge,
  DecisionMoreBelow,
  DecisionOperation,
  DecisionRead,
  InspectionAnchorLost,
  TaskPhase,
  Cancelled,
  HumanTakeover,
  SuspendRequested,
  PolicyRevoked,
  Deadline,
  Backpressure,
  Mailbox,
  RuntimeTerminal,
  Context,
  Native,
  Observation,
  Screenshot,
  ScreenshotRequest,
  ContextLost,
  Redirected,
  Browser,
  Accounting,
  MetricClosure,
  PolicySettlement,
  ModelAccounting,
  InputAccounting,
  ProgressAccounting,
  Supervisor,
  Audit,
  ArtifactPublication,
  Shutdown,
  Contract,
  ActionDenied,
  EffectRequired,
  AlreadyDone,
  OutcomeUnknown,
  WrongRecipient,
};
inline constexpr std::uint8_t kFaultKindCount = 38;

using FaultDetail =
    std::variant<std::monostate, DecisionFault, TaskPhaseDetail, RuntimeTerminalDetail, NativeFault,
                 ObservationFailure, ScreenshotFault, ScreenshotRequestFault, BrowserFaultKind, MetricClosureFault,
                 PolicySettlementFault, ModelAccountingFault, InputAccountingFault, ProgressAccountingFault,
                 SupervisorRefusal, ArtifactPublicationFault, EffectClass>;

bool fault_detail_fits(FaultKind kind, const FaultDetail& detail);

struct ControllerFaultKind {
  FaultKind kind = FaultKind::Contract;
  FaultDetail detail;

  static ControllerFaultKind of(FaultKind kind) { return with(kind, std::monostate{}); }
  static ControllerFaultKind with(FaultKind kind, FaultDetail detail) {
    assert(fault_detail_fits(kind, detail));
    return ControllerFaultKind{kind, std::move(detail)};
  }
  static ControllerFaultKind browser(BrowserFaultKind fault) { return with(FaultKind::Browser, std::move(fault)); }
  static ControllerFaultKind browser(BrowserFault kind) { return browser(BrowserFaultKind::of(kind)); }

  // The Browser detail, when this is a Browser fault.
  const BrowserFaultKind* browser_detail() const { return std::get_if<BrowserFaultKind>(&detail); }
  bool is(FaultKind k) const { return kind == k; }
  bool is(BrowserFault k) const {
    const auto* b = browser_detail();
    return b != nullptr && b->kind == k;
  }

  friend bool operator==(const ControllerFaultKind&, const ControllerFaultKind&) = default;
};

// A fault is a plain value that holds its deepest detail whole: copied by bytes, never allocating.
static_assert(std::is_trivially_copyable_v<ControllerFaultKind>);
static_assert(sizeof(ControllerFaultKind) <= 16);

// Every controller operation answers its value or one fault.
template <class T>
using ControllerResult = std::expected<T, ControllerFaultKind>;

// The refusal of any controller result.
inline std::unexpected<ControllerFaultKind> controller_refusal(ControllerFaultKind fault) {
  return std::unexpected(fault);
}

// A result read as an optional fault: absent on success.
template <class T>
std::optional<ControllerFaultKind> result_fault(const ControllerResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The text form used in log lines: the kind's name, a detail in parentheses (nesting recursively), and the two kinds
// with named fields in braces: "Native(TimedOut)", "TaskPhase { expected: ReadyForExtraction, proposed: Act }",
// "RuntimeTerminal { refusal: Scope, stop: Some(Cancelled) }", "Browser(UnsupportedTool(Forward))", and the
// variants with two unnamed details separated by ", ": "Browser(ModelProtocol(ToolCall, Some(OpenAiText)))".
std::string fault_text(const ControllerFaultKind& fault);
std::string fault_text(const BrowserFaultKind& fault);
// "None" for an absent fault, "Some(<fault>)" for a present one.
std::string fault_text(const std::optional<ControllerFaultKind>& fault);
// Appends the text form to `out`, reusing its storage.
void append_fault_text(std::string& out, const ControllerFaultKind& fault);

}  // namespace nomvel::agent_controller
