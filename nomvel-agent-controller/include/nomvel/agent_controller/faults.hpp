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

// Binding, Checkpoint, Policy, NeedsHuman, Native, Failed, Verification and Batch carry a further code of the
// action layer (Policy's is a PolicyFault).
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

// The detail records of the kinds that carry more than one enumeration.
struct ObservationFailure {
  ObservationFault fault = ObservationFault::Unsupported;
  ObservationResultFault result = ObservationResultFault::OutputLimit;  // only with Result
  std::uint8_t code = 0;                                                // only with Result(Runtime or Decode)
  friend bool operator==(const ObservationFailure&, const ObservationFailure&) = default;
};
struct SupervisorRefusal {
  SupervisorFault fault = SupervisorFault::Sealed;
  std::uint8_t registry_code = 0;  // only with ContextRegistry
  friend bool operator==(const SupervisorRefusal&, const SupervisorRefusal&) = default;
};
struct EncodingFailure {
  EncodingFault fault = EncodingFault::Budget;
  std::uint8_t counter_code = 0;  // only with TokenCounter
  friend bool operator==(const EncodingFailure&, const EncodingFailure&) = default;
};
struct ExtractionFailure {
  ExtractionFault fault = ExtractionFault::Evidence;
  ExtractionSchemaFault schema = ExtractionSchemaFault::VerbatimMismatch;  // only with Extraction
  friend bool operator==(const ExtractionFailure&, const ExtractionFailure&) = default;
};
struct ActionFailure {
  ActionFault fault = ActionFault::Tool;
  std::uint8_t code = 0;  // only with the kinds that carry one
  friend bool operator==(const ActionFailure&, const ActionFailure&) = default;
};
struct ModelProtocolDetail {
  ModelProtocolFault fault = ModelProtocolFault::Framing;
  std::optional<ProviderStreamEvent> event;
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
                 ExtractionFailure, ActionFailure, BrowserOperationKind, ProviderErrorKind, ModelProtocolDetail>;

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

// Every controller operation answers its value or one fault.
template <class T>
using ControllerResult = std::expected<T, ControllerFaultKind>;

// The text form used in log lines: the kind's name, a detail in parentheses (nesting recursively), and the two kinds
// with named fields in braces: "Native(TimedOut)", "TaskPhase { expected: ReadyForExtraction, proposed: Act }",
// "RuntimeTerminal { refusal: Scope, stop: Some(Cancelled) }", "Browser(UnsupportedTool(Forward))".
std::string fault_text(const ControllerFaultKind& fault);
std::string fault_text(const BrowserFaultKind& fault);
// Appends the text form to `out`, reusing its storage.
void append_fault_text(std::string& out, const ControllerFaultKind& fault);

}  // namespace nomvel::agent_controller
