/*
 * Pins down the controller's fault values: their text, the numeric order of their enumerations,
 * equality, which detail a kind may carry, and their size. A fault is a kind plus an optional
 * detail, which may itself hold a further detail, and the text nests in the same way, as in
 * Browser(Action(Batch(StopRequired))). The order tests cast an index to an enumerator, wrap it in
 * a fault and compare fault_text with a name list. Later tests use complete faults, then check
 * that mismatched details are refused and that the deepest value moves about without heap use.
 */
#include "nomvel/agent_controller/faults.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/platform/counting_allocator.hpp"

namespace nomvel::agent_controller {
namespace {

using K = FaultKind;
using B = BrowserFault;

// Position in the list stands for the enumerator's numeric value. Native is entry 15, so casting
// 15 to the kind must render "Native"; inserting or swapping an enumerator shifts the names after
// it and shows up here with its index.
TEST(ControllerFaultsTest, KindsAndBrowserKindsKeepTheirDeclaredOrder) {
  const std::vector<std::string> kinds = {
      "DecisionChallenge", "DecisionMoreBelow", "DecisionOperation", "DecisionRead", "InspectionAnchorLost",
      "TaskPhase", "Cancelled", "HumanTakeover", "SuspendRequested", "PolicyRevoked", "Deadline", "Backpressure",
      "Mailbox", "RuntimeTerminal", "Context", "Native", "Observation", "Screenshot", "ScreenshotRequest",
      "ContextLost", "Redirected", "Browser", "Accounting", "MetricClosure", "PolicySettlement", "ModelAccounting",
      "InputAccounting", "ProgressAccounting", "Supervisor", "Audit", "ArtifactPublication", "Shutdown", "Contract",
      "ActionDenied", "EffectRequired", "AlreadyDone", "OutcomeUnknown", "WrongRecipient"};
  // An assertion that ends the test is used because the loop below casts list positions to kinds.
  // With a length different from the declared count, it would either skip kinds or cast numbers
  // that name none.
  ASSERT_EQ(kinds.size(), kFaultKindCount);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // A kind's text starts with its name whatever its detail; the detail-free kinds are exactly their name.
    const ControllerFaultKind fault{static_cast<K>(i), {}};
    // The empty detail is used even for kinds that normally carry one. Native without a detail
    // must print as plain "Native", with no empty parentheses, while the same kind holding
    // TimedOut prints "Native(TimedOut)".
    EXPECT_EQ(fault_text(fault), kinds[i]) << i;
  }
  const std::vector<std::string> browser = {
      "RequestPolicy", "ActionUnverified", "RequestContract", "RequestEncoding", "Navigation", "Account",
      "ReadEncoding", "Read", "Extraction", "NoExtractionEvidence", "Journal", "Cancelled", "ActionPending",
      "ActionLimit", "Action", "ActionRejected", "UnsupportedTool", "Authority", "Catalog", "Clock", "Deadline",
      "InitialEncoding", "DiffEncoding", "LocateTool", "Locate", "LocateEncoding", "Transport",
      "PreDispatchTerminal", "CountTerminal", "ModelTerminal", "ModelProtocol", "Settlement", "Proposal",
      "ActionProposalLoop", "NoProgress", "Continuation", "TurnLimit"};
  // The same guard as for the outer kinds, against the separate count of browser kinds.
  ASSERT_EQ(browser.size(), kBrowserFaultCount);
  for (std::size_t i = 0; i < browser.size(); ++i) {
    // The browser part is rendered by itself here, so the text is the bare name. The surrounding
    // "Browser(...)" belongs to the outer kind and appears once the value is wrapped in a
    // controller fault.
    EXPECT_EQ(fault_text(BrowserFaultKind{static_cast<B>(i), {}}), browser[i]) << i;
  }
}

TEST(ControllerFaultsTest, DetailVocabulariesKeepTheirDeclaredOrder) {
  // The length of this list decides how many operations are visited, so a new operation is covered
  // once its name is added at the matching position. Act is entry 6, for example, and must give
  // "Browser(UnsupportedTool(Act))".
  const std::vector<std::string> operations = {"Navigate", "Back", "Forward", "Reload", "Snapshot",
                                               "Locate", "Act", "FillForm", "Wait", "Read",
                                               "Extract", "Screenshot", "ShowForHuman", "ResumeAfterHuman"};
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const auto fault = ControllerFaultKind::browser(
        BrowserFaultKind::with(B::UnsupportedTool, static_cast<BrowserOperationKind>(i)));
    EXPECT_EQ(fault_text(fault), "Browser(UnsupportedTool(" + operations[i] + "))");
  }
  const std::vector<std::string> native = {"Unsupported", "ResourceExhausted", "ProfileUnavailable", "ProfileBusy",
                                           "ExtensionIsolationUnproven", "CookieTransferFailed", "NativeRefused",
                                           "Cancelled", "TimedOut", "Stale", "Shutdown"};
  // These names sit one level deep, directly under the outer kind. Index 8 gives
  // "Native(TimedOut)", the text that the failure log line in the fault site tests extends with a
  // timeout stage.
  for (std::size_t i = 0; i < native.size(); ++i) {
    EXPECT_EQ(fault_text(ControllerFaultKind::with(K::Native, static_cast<NativeFault>(i))),
              "Native(" + native[i] + ")");
  }
  const std::vector<std::string> refusals = {"Scope",        "Inactive",     "Cancelled",  "Shutdown",
                                             "MailboxFault", "TerminalDebt", "SignalDebt", "ControlDebt"};
  // This detail is a record and not a single enumerator, so its text has named fields in braces.
  // The stop stays absent while the refusal varies, and an absent stop must still be printed, as
  // None.
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_EQ(fault_text(ControllerFaultKind::with(
                  K::RuntimeTerminal, RuntimeTerminalDetail{static_cast<RuntimeRefusal>(i), std::nullopt})),
              "RuntimeTerminal { refusal: " + refusals[i] + ", stop: None }");
  }
  const std::vector<std::string> stops = {"Cancelled", "HumanTakeover", "Suspend", "PolicyRevoked"};
  // The other half of the record: the refusal is held at Scope while the stop varies. A present
  // stop is wrapped in Some(...), which keeps it distinct in the text from an absent one.
  for (std::size_t i = 0; i < stops.size(); ++i) {
    EXPECT_EQ(fault_text(ControllerFaultKind::with(
                  K::RuntimeTerminal, RuntimeTerminalDetail{RuntimeRefusal::Scope, static_cast<StopCause>(i)})),
              "RuntimeTerminal { refusal: Scope, stop: Some(" + stops[i] + ") }");
  }
  // The number is written out so that a shift in the enumeration is caught even if names and
  // values move together. ContextDuplicateRun is the sixteenth entry in the supervisor list
  // further down, hence 15 counting from zero.
  EXPECT_EQ(static_cast<int>(SupervisorFault::ContextDuplicateRun), 15);
  EXPECT_EQ(fault_text(ControllerFaultKind::with(K::Supervisor, SupervisorRefusal{SupervisorFault::ContextDuplicateRun})),
            "Supervisor(ContextDuplicateRun)");
  // These three are the last entries of their lists below, so each number is one less than the
  // length: 39 policy refusals, 7 effect classes and 12 progress accounting faults.
  EXPECT_EQ(static_cast<int>(PolicyFault::Invariant), 38);
  EXPECT_EQ(static_cast<int>(EffectClass::CapabilityBoundary), 6);
  EXPECT_EQ(static_cast<int>(ProgressAccountingFault::Overflow), 11);
}

// Builds member `i` of the enumeration E into a fault through `make`.
template <class E, class Make>
std::function<ControllerFaultKind(std::uint8_t)> faults_test_member(Make make) {
  // Turning the index into E inside the returned function hides the enumeration's type, so rows
  // for unrelated enumerations share one std::function signature. The callable is copied into the
  // result and so outlives this call, but whatever it captured by reference must still be alive
  // when a row is run.
  return [make](std::uint8_t i) { return make(static_cast<E>(i)); };
}

// Each vocabulary in its declared order: member i renders, inside the fault that carries it, as the i-th name. The
// records are built whole here, without the nested detail a carrying member would hold, so that each name stands
// alone in its text.
TEST(ControllerFaultsTest, EveryVocabularyNamesItsMembersInTheirDeclaredOrder) {
  using A = ActionFault;
  using Members = std::vector<std::string>;
  // Kind and detail are put straight into the aggregates. Some rows need values that the detail
  // check refuses, such as a binding failure of Reference with no reference inside, because here
  // the outer name has to appear without anything nested after it.
  const auto browser = [](B kind, BrowserFaultDetail detail) {
    return ControllerFaultKind{K::Browser, BrowserFaultKind{kind, detail}};
  };
  // Captures the helper above by reference, as the ones below do. That holds because the table and
  // the loop that calls its functions both live inside this test body.
  const auto action = [&](ActionFaultDetail detail) { return browser(B::Action, detail); };
  const auto protocol = [&](ModelProtocolDetail detail) { return browser(B::ModelProtocol, detail); };
  // Keeps the operation at Act and the stream event absent so that the contract failure is the one
  // part that varies. That is why the rows using it expect "ToolContract(Act, " before the name
  // and ", None" after it.
  const auto tool = [&](ToolContractFailure contract) {
    return protocol(
        {ModelProtocolFault::ToolContract, std::nullopt, ToolContract{BrowserOperationKind::Act, contract}});
  };
  // Works in two steps: the first call fixes the outer kind, and the second takes an enumerator of
  // whatever type and stores it as that kind's detail. The inner lambda copies k, since the outer
  // parameter is gone by the time a row calls it. It suits vocabularies that sit directly under
  // the outer kind with no record between.
  const auto kind = [](K k) { return [k](auto value) { return ControllerFaultKind{k, value}; }; };
  // One row of the table. The expected text for entry i is before, then members[i], then after, so
  // the two outer strings must match the nesting that the row's function builds, down to the count
  // of closing parentheses.
  struct Vocabulary {
    const char* name;
    Members members;
    // Receives the position in members, not a checked enumerator, which is why the order of the
    // names matters.
    std::function<ControllerFaultKind(std::uint8_t)> fault;
    std::string before;
    std::string after;
  };
  // When an enumeration gains a member, its name goes into the row at the same position. The loop
  // walks the names listed, so a member that is added to the enumeration alone is not visited.
  const std::vector<Vocabulary> vocabularies = {
      {"decision",
       {"Authority", "Capacity"},
       faults_test_member<DecisionFault>(kind(K::DecisionMoreBelow)),
       "DecisionMoreBelow(",
       ")"},
      {"task phase",
       {"Continue", "ReadyForNavigation", "ReadyForExtraction", "Complete"},
       faults_test_member<WorkTaskPhase>([](WorkTaskPhase p) {
         // The proposed operation is held at Wait, which puts a fixed field after the varying one;
         // the trailing text therefore carries ", proposed: Wait }" and not just a bracket.
         return ControllerFaultKind{K::TaskPhase, TaskPhaseDetail{p, BrowserOperationKind::Wait}};
       }),
       "TaskPhase { expected: ",
       ", proposed: Wait }"},
      {"observation",
       {"Unsupported", "ResourceExhausted", "NotReady", "InvocationLimit", "Stale", "Cancelled", "DocumentReplaced",
        "RendererLost", "Retired", "Transport", "Result", "TimedOut", "Shutdown"},
       faults_test_member<ObservationFault>([](ObservationFault f) {
         // Entry 10, Result, can hold a nested failure, but none is given here. It must then print
         // as "Observation(Result)"; the next three rows fill in that nested part.
         return ControllerFaultKind{K::Observation, ObservationFailure{f}};
       }),
       "Observation(",
       ")"},
      {"observation result",
       {"OutputLimit", "Runtime", "InvalidFault", "Decode"},
       faults_test_member<ObservationResultFault>([](ObservationResultFault f) {
         // The observation fault is held at Result so that the level below it is rendered. Runtime
         // and Decode appear here by name alone, and the two rows that follow give them their own
         // details.
         return ControllerFaultKind{K::Observation,
                                    ObservationFailure{ObservationFault::Result, ObservationResultFailure{f}}};
       }),
       "Observation(Result(",
       "))"},
      {"page runtime",
       {"InvalidRequest", "DocumentLoading", "Busy", "AnchorMissing", "IdentityExhausted", "UnsupportedScope",
        "OutputLimit", "Internal"},
       faults_test_member<PageRuntimeFault>([](PageRuntimeFault f) {
         // Runtime must be the result fault here, as it is the member that goes with a page
         // runtime detail. Each level of nesting adds one closing parenthesis, so the trailing
         // text has three.
         return ControllerFaultKind{K::Observation,
                                    ObservationFailure{ObservationFault::Result,
                                                       ObservationResultFailure{ObservationResultFault::Runtime, f}}};
       }),
       "Observation(Result(Runtime(",
       ")))"},
      {"semantic decode",
       {"WireLimit", "Malformed", "VersionMismatch", "InvocationMismatch", "GenerationMismatch", "NodeLimit",
        "NodeIdentity", "Parent", "DepthLimit", "TextLimit", "NodeContract", "Contract"},
       faults_test_member<SemanticDecodeFault>([](SemanticDecodeFault f) {
         // Same depth as the row above, but the middle member is Decode and the innermost detail
         // comes from a different enumeration. Entry 7 gives
         // "Observation(Result(Decode(Parent)))".
         return ControllerFaultKind{
             K::Observation,
             ObservationFailure{ObservationFault::Result, ObservationResultFailure{ObservationResultFault::Decode, f}}};
       }),
       "Observation(Result(Decode(",
       ")))"},
      {"screenshot",
       {"ConsentRequired", "Unsupported", "ResourceExhausted", "Cancelled", "TimedOut", "Stale", "NotReady",
        "RendererLost", "Transport", "Shutdown"},
       faults_test_member<ScreenshotFault>(kind(K::Screenshot)),
       "Screenshot(",
       ")"},
      {"screenshot request",
       {"ObservationNotDelivered", "UnsupportedContext", "IncompleteObservation", "SecretContent", "Deadline"},
       faults_test_member<ScreenshotRequestFault>(kind(K::ScreenshotRequest)),
       "ScreenshotRequest(",
       ")"},
      {"metric closure",
       {"NavigationCoverage", "Authority", "SupervisorIncomplete", "ProgressIncomplete", "OutcomeMismatch",
        "ModelCoverage", "EffectCoverage", "Invariant", "Overflow"},
       faults_test_member<MetricClosureFault>(kind(K::MetricClosure)),
       "MetricClosure(",
       ")"},
      {"policy settlement",
       {"Authority", "Sealed", "Pending", "Accounting", "Overflow", "AuditAuthority", "AuditUnsealed", "AuditPending",
        "AuditFailStopped", "AuditCoverage"},
       faults_test_member<PolicySettlementFault>(kind(K::PolicySettlement)),
       "PolicySettlement(",
       ")"},
      {"model accounting",
       {"Authority", "StartState", "ReceiptReplay", "Budget", "PricingScheduleLimit", "Capacity", "Overflow",
        "Invariant"},
       faults_test_member<ModelAccountingFault>(kind(K::ModelAccounting)),
       "ModelAccounting(",
       ")"},
      {"input accounting",
       {"Authority", "StartState", "ReceiptReplay", "Budget", "Invariant", "Capacity", "Overflow"},
       faults_test_member<InputAccountingFault>(kind(K::InputAccounting)),
       "InputAccounting(",
       ")"},
      {"progress accounting",
       {"Authority", "StartState", "EventReplay", "EventTime", "DuplicateProgress", "NodeSequence", "OperationSequence",
        "Projection", "RunComplete", "ActiveLimit", "Capacity", "Overflow"},
       faults_test_member<ProgressAccountingFault>(kind(K::ProgressAccounting)),
       "ProgressAccounting(",
       ")"},
      {"supervisor",
       {"Sealed",
        "NodeMissing",
        "DelegationMismatch",
        "AlreadyActivated",
        "LiveLimit",
        "ExecutionLimit",
        "AttemptReplay",
        "CancellationReplay",
        "CancellationPending",
        "NotLive",
        "NotRunnable",
        "DescendantsLive",
        "ContextsLive",
        "ManifestMismatch",
        "ContextAuthority",
        "ContextDuplicateRun",
        "RunContextLimit",
        "NodeContextLimit",
        "ContextCapacity",
        "ContextNotAssigned",
        "ContextIdentityMismatch",
        "ProgressResourceMismatch",
        "ProgressAuthority",
        "ContextRegistry",
        "ExecutionMismatch",
        "CancellationMismatch"},
       faults_test_member<SupervisorFault>([](SupervisorFault f) {
         // The refusal is a record even when it holds nothing but the fault, and its text does not
         // show that extra layer: entry 0 is simply "Supervisor(Sealed)". Entry 23,
         // ContextRegistry, also prints by name alone here.
         return ControllerFaultKind{K::Supervisor, SupervisorRefusal{f}};
       }),
       "Supervisor(",
       ")"},
      {"context registry",
       {"Sealed", "LiveLimit", "ExecutionLimit", "Duplicate", "NotFound", "NotQueued", "NotActive", "NotTerminal",
        "CapabilityKind", "Transition", "Invariant"},
       faults_test_member<ContextRegistryFault>([](ContextRegistryFault f) {
         // Sealed, LiveLimit and ExecutionLimit are names in both this vocabulary and the
         // supervisor's. The surrounding text tells them apart: "Supervisor(Sealed)" is the
         // supervisor's own, "Supervisor(ContextRegistry(Sealed))" the registry's.
         return ControllerFaultKind{K::Supervisor,
                                    SupervisorRefusal{SupervisorFault::ContextRegistry, ContextRegistryFailure{f}}};
       }),
       "Supervisor(ContextRegistry(",
       "))"},
      {"context transition",
       {"StaleJoin", "OperationMismatch", "OperationInFlight", "InvalidLifecycle", "InvalidKind",
        "CapabilityUnavailable", "MustBeHidden", "HumanControlActive", "HumanControlRequired", "RunCancelled",
        "GenerationExhausted", "Terminal"},
       faults_test_member<ContextTransitionFault>([](ContextTransitionFault f) {
         // The longest supervisor chain: the refusal names the registry, the registry names a
         // transition, and the transition fault is the innermost detail. Entry 6 renders as
         // "Supervisor(ContextRegistry(Transition(MustBeHidden)))".
         return ControllerFaultKind{K::Supervisor,
                                    SupervisorRefusal{SupervisorFault::ContextRegistry,
                                                      ContextRegistryFailure{ContextRegistryFault::Transition, f}}};
       }),
       "Supervisor(ContextRegistry(Transition(",
       ")))"},
      {"artifact publication",
       {"Unavailable", "Fenced", "Conflict", "Transition", "Capacity", "Uncertain", "Shutdown"},
       faults_test_member<ArtifactPublicationFault>(kind(K::ArtifactPublication)),
       "ArtifactPublication(",
       ")"},
      {"effect class",
       {"Read", "LocalWrite", "ExternalWrite", "Communication", "Purchase", "Destructive", "CapabilityBoundary"},
       faults_test_member<EffectClass>(kind(K::EffectRequired)),
       "EffectRequired(",
       ")"},
      {"policy refusal",
       {"Navigation",
        "LeaseSet",
        "Lease",
        "Sealed",
        "CallReplay",
        "PendingCallLimit",
        "EffectPending",
        "PendingEffectLimit",
        "EffectActionPending",
        "OriginWritePending",
        "ModelCallPending",
        "EffectReplay",
        "EffectMissing",
        "EffectMismatch",
        "EffectAttemptReplay",
        "ContextNotAutomatable",
        "ModelSourceMissing",
        "CrossProfileData",
        "EffectSettlementMismatch",
        "CallMissing",
        "Expired",
        "Authority",
        "AccountStale",
        "SourceOutsideScope",
        "EffectOutsideScope",
        "Sensitivity",
        "PayloadMismatch",
        "EmptyRead",
        "ReadBaselineMissing",
        "EmptyDiff",
        "DiffBaselineMissing",
        "LocateBaselineMissing",
        "TaintLimit",
        "TaintReferenceLimit",
        "Budget",
        "AdmissionMismatch",
        "ProviderUsageExceeded",
        "ClockRegression",
        "Invariant"},
       faults_test_member<PolicyFault>([&](PolicyFault f) { return browser(B::RequestPolicy, f); }),
       "Browser(RequestPolicy(",
       "))"},
      {"request contract",
       {"ProviderKind", "ModelRevision", "ReasoningEffort", "InputTokens", "InputAccountingMode", "OutputTokens",
        "AdmissionBudget", "TokenizerRevision", "InputTokenQuality", "StreamBudget", "Usage", "RetryAfter"},
       faults_test_member<RequestContractField>([&](RequestContractField f) { return browser(B::RequestContract, f); }),
       "Browser(RequestContract(",
       "))"},
      {"account",
       {"Pending", "ContextChanged", "AccountChanged", "Clock", "Stale", "Rewritten", "Replayed", "Limit"},
       faults_test_member<AccountFault>([&](AccountFault f) { return browser(B::Account, f); }),
       "Browser(Account(",
       "))"},
      {"encoding",
       {"Budget", "OutputLimit", "Invariant", "TokenCounter", "TokenQuality", "TokenizerRevisionMismatch",
        "TokenLimit"},
       faults_test_member<EncodingFault>(
           [&](EncodingFault f) { return browser(B::LocateEncoding, EncodingFailure{f}); }),
       "Browser(LocateEncoding(",
       "))"},
      {"token counter",
       {"Unavailable", "Refused", "InvalidResult"},
       faults_test_member<TokenCounterFault>([&](TokenCounterFault f) {
         // Uses DiffEncoding where the row above uses LocateEncoding, and the text form test uses
         // ReadEncoding. The same failure record is thereby rendered under three different browser
         // kinds.
         return browser(B::DiffEncoding, EncodingFailure{EncodingFault::TokenCounter, f});
       }),
       "Browser(DiffEncoding(TokenCounter(",
       ")))"},
      {"read",
       {"AuthorityMismatch", "ExpansionMismatch", "BaselineNotAcknowledged"},
       faults_test_member<ReadFault>([&](ReadFault f) { return browser(B::Read, f); }),
       "Browser(Read(",
       "))"},
      {"extraction",
       {"Evidence", "Batch", "OutputLimit", "Capacity", "Terminal", "Extraction"},
       faults_test_member<ExtractionFault>(
           [&](ExtractionFault f) { return browser(B::Extraction, ExtractionFailure{f}); }),
       "Browser(Extraction(",
       "))"},
      {"extraction check",
       {"VerbatimMismatch", "ReadNotDelivered",     "InputLimit",   "Malformed",      "VersionMismatch",
        "SchemaMismatch",   "FieldLimit",           "FieldName",    "DuplicateField", "FieldOrder",
        "UnexpectedField",  "MissingRequiredField", "TypeMismatch", "TextLimit",      "InvalidText",
        "SecretValue",      "UnsignedLimit",        "ListLimit",    "ValueLimit",     "SourceLimit",
        "SourceInvalid",    "RecordBoundary",       "SourceOrder",  "SourceMissing",  "Sensitivity",
        "Invariant"},
       faults_test_member<ExtractionSchemaFault>([&](ExtractionSchemaFault f) {
         // Extraction appears twice in the expected text because it names two levels: the browser
         // kind and then a member of the extraction fault. The schema fault belongs to the inner
         // one.
         return browser(B::Extraction, ExtractionFailure{ExtractionFault::Extraction, f});
       }),
       "Browser(Extraction(Extraction(",
       ")))"},
      {"provider failure class",
       {"InvalidRequest", "Authentication", "Permission", "NotFound", "Conflict", "RateLimited", "Overloaded",
        "Timeout", "Transport", "Protocol", "Integration", "Provider", "Cancelled"},
       faults_test_member<ProviderErrorKind>([&](ProviderErrorKind f) { return browser(B::CountTerminal, f); }),
       "Browser(CountTerminal(",
       "))"},
      {"model protocol",
       {"Framing", "Limit", "Event", "Sequence", "UnsupportedOutput", "ToolCall", "ToolContract", "Usage", "Terminal"},
       faults_test_member<ModelProtocolFault>([&](ModelProtocolFault f) { return protocol({f}); }),
       "Browser(ModelProtocol(",
       ", None))"},
      {"stream event",
       {"OpenAiCreated", "OpenAiInProgress", "OpenAiOutputItemAdded", "OpenAiOutputItemDone", "OpenAiContentPart",
        "OpenAiText", "OpenAiToolArgumentsDelta", "OpenAiToolArgumentsDone", "OpenAiTerminal", "OpenAiError",
        "OpenAiDone", "OpenAiUnknown"},
       faults_test_member<ProviderStreamEvent>([&](ProviderStreamEvent e) {
         // The row before this leaves the event out and expects ", None" after the fault's name.
         // Here the fault is held at Limit and the event varies, so the event's name appears
         // inside Some(...).
         return protocol({ModelProtocolFault::Limit, e});
       }),
       "Browser(ModelProtocol(Limit, Some(",
       ")))"},
      {"tool contract",
       {"CallId", "ToolName", "ArgumentLimit", "Arguments", "Reference", "Navigation", "Query", "Scope", "Action",
        "ActionBatch", "Form", "Wait", "ExtractionSchema"},
       faults_test_member<ToolContractFault>([&](ToolContractFault f) { return tool({f}); }),
       "Browser(ModelProtocol(ToolContract(Act, ",
       "), None))"},
      {"form",
       {"Shape", "Count", "Reference", "Duplicate", "Value", "TextLimit", "Target", "Stale", "SeparateActionRequired",
        "ChangedBeforeAction", "Unverified", "Limit", "Authority", "OptionPending", "AmbiguousOption"},
       faults_test_member<FormFault>([&](FormFault f) {
         // The form error prints as a record within the contract failure, and its missing field
         // index prints as None. The trailing text closes from the inside out: the record's brace,
         // Form, ToolContract, then the absent event, ModelProtocol and Browser.
         return tool({ToolContractFault::Form, FormError{std::nullopt, f}});
       }),
       "Browser(ModelProtocol(ToolContract(Act, Form(FormError { field: None, fault: ",
       " })), None))"},
      {"action",
       {"Tool", "ActionCount", "UnsupportedInteraction", "Binding", "Checkpoint", "EvidenceRequired", "Policy",
        "NeedsHuman", "Native", "Settlement", "SettlementPending", "SettleBudget", "Failed", "Verification", "State",
        "Batch"},
       faults_test_member<ActionFault>([&](ActionFault f) { return action({f}); }),
       "Browser(Action(",
       "))"},
      {"binding",
       {"Empty",
        "ActionLimit",
        "CurrentFrameCohort",
        "CurrentFrameMissing",
        "Reference",
        "CredentialBoundary",
        "SelectionTarget",
        "ValueUnobserved",
        "OutcomeAlreadySatisfied",
        "OutcomeContract",
        "TaskEffectMismatch",
        "TargetIncomplete",
        "TextLimit",
        "SettleLimit",
        "MixedEffectBoundary",
        "EffectBatchLimit",
        "UnsupportedVerification",
        "AssignmentDenied",
        "BudgetExhausted",
        "DispatchRejected",
        "Unverified",
        "TargetCovered",
        "OutcomeUnknown",
        "WrongRecipient"},
       faults_test_member<BindingFault>([&](BindingFault f) {
         // Two members listed here can carry more: Reference, at entry 4, and TaskEffectMismatch,
         // at entry 10. Both are left bare so that the name is followed at once by the closing
         // parentheses.
         return action({A::Binding, BindingFailure{f}});
       }),
       "Browser(Action(Binding(",
       ")))"},
      {"reference",
       {"Unknown", "Stale", "OperationDenied"},
       faults_test_member<ReferenceFault>([&](ReferenceFault f) {
         // Fills in the Reference member left bare in the row above, giving the fourth level of
         // nesting and so four closing parentheses. Entry 1 is
         // "Browser(Action(Binding(Reference(Stale))))".
         return action({A::Binding, BindingFailure{BindingFault::Reference, f}});
       }),
       "Browser(Action(Binding(Reference(",
       "))))"},
      {"checkpoint",
       {"IncompleteSnapshot", "Revalidation", "OutcomeAlreadySatisfied"},
       faults_test_member<CheckpointFault>([&](CheckpointFault f) {
         return action({A::Checkpoint, CheckpointFailure{f}});
       }),
       "Browser(Action(Checkpoint(",
       ")))"},
      {"revalidation",
       {"StaleAuthority", "TargetMissing", "TargetChanged", "OperationDenied", "TargetDisabled", "CredentialBoundary",
        "SelectionTarget"},
       faults_test_member<RevalidationFault>([&](RevalidationFault f) {
         // Goes one level below the checkpoint row by holding its fault at Revalidation. Several
         // names here, such as TargetChanged, recur under verification and action failure, so the
         // outer text is what identifies the vocabulary.
         return action({A::Checkpoint, CheckpointFailure{CheckpointFault::Revalidation, f}});
       }),
       "Browser(Action(Checkpoint(Revalidation(",
       "))))"},
      {"human need",
       {"HumanControl", "CapabilityBoundary", "ScopeExpansion", "DataFlowApproval", "CrossOriginWrite"},
       faults_test_member<HumanNeed>([&](HumanNeed f) {
         // The human need is itself the action's detail, with no record wrapped round it, unlike
         // the binding and checkpoint rows. Failed and Batch below are built in the same direct
         // way.
         return action({A::NeedsHuman, f});
       }),
       "Browser(Action(NeedsHuman(",
       ")))"},
      {"native action",
       {"Preparation", "DuplicateRequest", "ContextBusy", "Capacity", "Shutdown", "UnknownRequest", "RequestMismatch",
        "PrematureTimeout"},
       faults_test_member<NativeActionFault>([&](NativeActionFault f) {
         return action({A::Native, NativeActionFailure{f}});
       }),
       "Browser(Action(Native(",
       ")))"},
      {"preparation",
       {"AuthorityMismatch", "InvalidGeometry", "DeadlineOverflow", "Invariant"},
       faults_test_member<PreparationFault>([&](PreparationFault f) {
         // Native here is a member of the action fault, not the outer kind of the same name. An
         // action's native failure therefore reads "Browser(Action(Native(...)))", while the outer
         // kind gives "Native(...)" with its own vocabulary.
         return action({A::Native, NativeActionFailure{NativeActionFault::Preparation, f}});
       }),
       "Browser(Action(Native(Preparation(",
       "))))"},
      {"action failure",
       {"StaleReference", "TargetChanged", "TargetDisabled", "CredentialBoundary", "TargetOccluded",
        "UnsupportedInteraction", "BlockedOrigin", "LeaseViolation", "NeedsHuman", "HumanControlChanged",
        "NavigationReplaced", "RendererLost", "Timeout", "VerificationFailed", "Cancelled", "ResourceExhausted",
        "BackendRefused"},
       faults_test_member<ActionFailure>([&](ActionFailure f) {
         // This vocabulary is used in two places: directly under Failed, as here, and beneath a
         // verification fault of SettlementFailed, which the text form test covers with Timeout.
         return action({A::Failed, f});
       }),
       "Browser(Action(Failed(",
       ")))"},
      {"verification",
       {"SettlementPending", "SettlementFailed", "AttemptMismatch", "ActionMismatch", "EvidenceBeforeSettlement",
        "EvidenceAfterDeadline", "EvidenceKindMismatch", "StaleEvidence", "TargetMissing", "TargetChanged",
        "CredentialBoundary", "IncompleteSnapshot", "EvidenceLimit", "OutcomeNotObserved"},
       faults_test_member<VerificationFault>([&](VerificationFault f) {
         // SettlementFailed is entry 1 and can hold an action failure. With none given it must
         // print as "Browser(Action(Verification(SettlementFailed)))", without a trailing pair of
         // parentheses.
         return action({A::Verification, VerificationFailure{f}});
       }),
       "Browser(Action(Verification(",
       ")))"},
      {"batch",
       {"BatchMismatch", "OrdinalMismatch", "ActionMismatch", "ActionResultMismatch", "AccountingMismatch",
        "AttemptReplay", "ClockRegression", "StopRequired", "AlreadyComplete", "Incomplete", "StopNotAllowed",
        "StopReasonMismatch", "Invariant"},
       faults_test_member<BatchFault>([&](BatchFault f) {
         return action({A::Batch, f});
       }),
       "Browser(Action(Batch(",
       ")))"},
  };
  for (const auto& v : vocabularies) {
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      // For the reference row and i = 2, the three pieces join into
      // "Browser(Action(Binding(Reference(OperationDenied))))". The check does not stop the loop,
      // so one run reports all shifted names, and the row name with the index tells which entry
      // differs.
      EXPECT_EQ(fault_text(v.fault(static_cast<std::uint8_t>(i))), v.before + v.members[i] + v.after)
          << v.name << " " << i;
    }
  }
}

// Shortens the complete action faults used in the text form table. It goes through the named
// builders, unlike the test-local helper that assembles aggregates, and its callers pass details
// that are whole at every level.
ControllerFaultKind faults_test_action(ActionFaultDetail detail) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(B::Action, detail));
}
// The counterpart for model protocol details, used where the nested tool contract would make the
// full spelling hard to read.
ControllerFaultKind faults_test_protocol(ModelProtocolDetail detail) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(B::ModelProtocol, detail));
}

// Covers complete faults with details from several levels filled at once, which the vocabulary
// table leaves out by holding all but one part constant.
TEST(ControllerFaultsTest, TextForms) {
  using A = ActionFault;
  struct Case {
    ControllerFaultKind fault;
    std::string text;
  };
  // The first task phase row casts plain numbers on purpose: phase 2 is ReadyForExtraction and
  // operation 6 is Act, so it checks order and text together. In model protocol rows the event is
  // printed in all cases, as None or Some(...), whereas a tool contract's own detail shows up in
  // parentheses only when present. The form row combines these, with a field of 3 becoming
  // "Some(3)".
  const std::vector<Case> cases = {
      {ControllerFaultKind::of(K::Contract), "Contract"},
      {ControllerFaultKind::of(K::Shutdown), "Shutdown"},
      {ControllerFaultKind::with(K::Native, NativeFault::TimedOut), "Native(TimedOut)"},
      {ControllerFaultKind::with(K::TaskPhase,
                                 TaskPhaseDetail{static_cast<WorkTaskPhase>(2), static_cast<BrowserOperationKind>(6)}),
       "TaskPhase { expected: ReadyForExtraction, proposed: Act }"},
      {ControllerFaultKind::with(K::TaskPhase,
                                 TaskPhaseDetail{WorkTaskPhase::Complete, BrowserOperationKind::Navigate}),
       "TaskPhase { expected: Complete, proposed: Navigate }"},
      {ControllerFaultKind::with(K::RuntimeTerminal, RuntimeTerminalDetail{RuntimeRefusal::Inactive, std::nullopt}),
       "RuntimeTerminal { refusal: Inactive, stop: None }"},
      {ControllerFaultKind::with(K::RuntimeTerminal,
                                 RuntimeTerminalDetail{RuntimeRefusal::Scope, StopCause::Cancelled}),
       "RuntimeTerminal { refusal: Scope, stop: Some(Cancelled) }"},
      {ControllerFaultKind::browser(BrowserFaultKind::with(B::UnsupportedTool, BrowserOperationKind::Forward)),
       "Browser(UnsupportedTool(Forward))"},
      {ControllerFaultKind::browser(B::Continuation), "Browser(Continuation)"},
      {ControllerFaultKind::with(K::DecisionRead, DecisionFault::Capacity), "DecisionRead(Capacity)"},
      {ControllerFaultKind::with(K::EffectRequired, EffectClass::ExternalWrite), "EffectRequired(ExternalWrite)"},
      {ControllerFaultKind::with(
           K::Observation,
           ObservationFailure{ObservationFault::Result,
                              ObservationResultFailure{ObservationResultFault::Decode, SemanticDecodeFault::Parent}}),
       "Observation(Result(Decode(Parent)))"},
      {ControllerFaultKind::with(K::Observation, ObservationFailure{ObservationFault::Retired}),
       "Observation(Retired)"},
      {ControllerFaultKind::browser(BrowserFaultKind::with(B::Navigation, PolicyFault::ClockRegression)),
       "Browser(Navigation(ClockRegression))"},
      {ControllerFaultKind::browser(
           BrowserFaultKind::with(B::Action, ActionFaultDetail{ActionFault::Policy, PolicyFault::LeaseSet})),
       "Browser(Action(Policy(LeaseSet)))"},
      {faults_test_action({A::Binding, BindingFailure{BindingFault::Reference, ReferenceFault::Stale}}),
       "Browser(Action(Binding(Reference(Stale))))"},
      {ControllerFaultKind::browser(BrowserFaultKind::with(
           B::ActionRejected,
           ActionFaultDetail{A::Binding, BindingFailure{BindingFault::TaskEffectMismatch, EffectClass::Purchase}})),
       "Browser(ActionRejected(Binding(TaskEffectMismatch(Purchase))))"},
      {faults_test_action(
           {A::Checkpoint, CheckpointFailure{CheckpointFault::Revalidation, RevalidationFault::TargetDisabled}}),
       "Browser(Action(Checkpoint(Revalidation(TargetDisabled))))"},
      {faults_test_action(
           {A::Native, NativeActionFailure{NativeActionFault::Preparation, PreparationFault::InvalidGeometry}}),
       "Browser(Action(Native(Preparation(InvalidGeometry))))"},
      {faults_test_action(
           {A::Verification, VerificationFailure{VerificationFault::SettlementFailed, ActionFailure::Timeout}}),
       "Browser(Action(Verification(SettlementFailed(Timeout))))"},
      {faults_test_action({A::NeedsHuman, HumanNeed::CrossOriginWrite}),
       "Browser(Action(NeedsHuman(CrossOriginWrite)))"},
      {faults_test_action({A::Batch, BatchFault::StopRequired}), "Browser(Action(Batch(StopRequired)))"},
      {faults_test_action({A::Failed, ActionFailure::BackendRefused}), "Browser(Action(Failed(BackendRefused)))"},
      {faults_test_action({A::State, {}}), "Browser(Action(State))"},
      {ControllerFaultKind::browser(BrowserFaultKind::with(
           B::Extraction, ExtractionFailure{ExtractionFault::Extraction, ExtractionSchemaFault::SecretValue})),
       "Browser(Extraction(Extraction(SecretValue)))"},
      {ControllerFaultKind::browser(BrowserFaultKind::with(
           B::ReadEncoding, EncodingFailure{EncodingFault::TokenCounter, TokenCounterFault::InvalidResult})),
       "Browser(ReadEncoding(TokenCounter(InvalidResult)))"},
      {ControllerFaultKind::browser(BrowserFaultKind::with(
           B::ModelProtocol, ModelProtocolDetail{ModelProtocolFault::ToolCall, ProviderStreamEvent::OpenAiText})),
       "Browser(ModelProtocol(ToolCall, Some(OpenAiText)))"},
      {ControllerFaultKind::browser(
           BrowserFaultKind::with(B::ModelProtocol, ModelProtocolDetail{ModelProtocolFault::Usage, std::nullopt})),
       "Browser(ModelProtocol(Usage, None))"},
      {faults_test_protocol(
           {ModelProtocolFault::ToolContract, std::nullopt,
            ToolContract{BrowserOperationKind::FillForm,
                         ToolContractFailure{ToolContractFault::Form, FormError{3, FormFault::Stale}}}}),
       "Browser(ModelProtocol(ToolContract(FillForm, Form(FormError { field: Some(3), fault: Stale })), None))"},
      {faults_test_protocol({ModelProtocolFault::ToolContract, ProviderStreamEvent::OpenAiToolArgumentsDone,
                             ToolContract{BrowserOperationKind::Extract,
                                          ToolContractFailure{ToolContractFault::ExtractionSchema, std::nullopt}}}),
       "Browser(ModelProtocol(ToolContract(Extract, ExtractionSchema), Some(OpenAiToolArgumentsDone)))"},
      {ControllerFaultKind::with(K::Supervisor,
                                 SupervisorRefusal{SupervisorFault::ContextRegistry,
                                                   ContextRegistryFailure{ContextRegistryFault::Transition,
                                                                          ContextTransitionFault::MustBeHidden}}),
       "Supervisor(ContextRegistry(Transition(MustBeHidden)))"},
      {ControllerFaultKind::with(
           K::Observation,
           ObservationFailure{ObservationFault::Result, ObservationResultFailure{ObservationResultFault::Runtime,
                                                                                 PageRuntimeFault::AnchorMissing}}),
       "Observation(Result(Runtime(AnchorMissing)))"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_text(c.fault), c.text);
  // An optional fault: absent "None", present "Some(...)"; a success read as an optional fault is absent.
  EXPECT_EQ(fault_text(std::optional<ControllerFaultKind>()), "None");
  // The template argument is deduced from the fault, so this is an optional holding one. The
  // Some(...) wrapper goes round the whole text and not round a detail inside it.
  EXPECT_EQ(fault_text(std::optional(ControllerFaultKind::of(K::Contract))), "Some(Contract)");
  // The 5 is discarded: a successful result has no fault to report, whatever its value. The next
  // check takes the failure side, where the fault comes back unchanged.
  EXPECT_EQ(result_fault(ControllerResult<int>(5)), std::nullopt);
  EXPECT_EQ(result_fault(ControllerResult<int>(std::unexpected(ControllerFaultKind::of(K::Audit)))),
            ControllerFaultKind::of(K::Audit));
}

TEST(ControllerFaultsTest, FaultsAreEqualOnlyWithEqualKindsAndDetails) {
  // Gives two browser kinds the same provider detail, so a comparison that looked at the detail
  // alone would wrongly call the model and pre-dispatch terminals equal.
  const auto rate_limited = [](B kind) {
    return ControllerFaultKind::browser(BrowserFaultKind::with(kind, ProviderErrorKind::RateLimited));
  };
  // The refusal is the same in all uses, which leaves the optional stop to decide equality. An
  // absent stop must differ from a present one.
  const auto terminal = [](std::optional<StopCause> stop) {
    return ControllerFaultKind::with(K::RuntimeTerminal, RuntimeTerminalDetail{RuntimeRefusal::Scope, stop});
  };
  const auto protocol = [](std::optional<ProviderStreamEvent> event) {
    return ControllerFaultKind::browser(
        BrowserFaultKind::with(B::ModelProtocol, ModelProtocolDetail{ModelProtocolFault::Event, event}));
  };
  // Varies the deepest record while the kinds above it stay the same. Either of its two members,
  // the field index or the fault, must be enough to make the whole values differ.
  const auto form = [](FormError error) {
    return ControllerFaultKind::browser(BrowserFaultKind::with(
        B::ModelProtocol, ModelProtocolDetail{ModelProtocolFault::ToolContract, std::nullopt,
                                              ToolContract{BrowserOperationKind::FillForm,
                                                           ToolContractFailure{ToolContractFault::Form, error}}}));
  };
  // Four outer levels are identical in the pair built from this, so the comparison has to reach
  // the reference fault itself to find the difference.
  const auto binding = [](ReferenceFault reference) {
    return ControllerFaultKind::browser(BrowserFaultKind::with(
        B::Action, ActionFaultDetail{ActionFault::Binding, BindingFailure{BindingFault::Reference, reference}}));
  };
  struct Case {
    ControllerFaultKind a;
    ControllerFaultKind b;
    bool equal;
  };
  // Some pairs share a name but not a meaning: the outer Cancelled and the browser Cancelled are
  // different faults. A form field that is absent also differs from field 0, so zero cannot stand
  // in for "no field". The rows marked true guard against a comparison that refuses everything.
  const std::vector<Case> cases = {
      {ControllerFaultKind::of(K::Contract), ControllerFaultKind::of(K::Contract), true},
      {ControllerFaultKind::of(K::Contract), ControllerFaultKind::of(K::Shutdown), false},
      {ControllerFaultKind::of(K::Cancelled), ControllerFaultKind::browser(B::Cancelled), false},
      {ControllerFaultKind::with(K::Native, NativeFault::TimedOut),
       ControllerFaultKind::with(K::Native, NativeFault::TimedOut), true},
      {ControllerFaultKind::with(K::Native, NativeFault::TimedOut),
       ControllerFaultKind::with(K::Native, NativeFault::Stale), false},
      {ControllerFaultKind::with(K::DecisionRead, DecisionFault::Authority),
       ControllerFaultKind::with(K::DecisionChallenge, DecisionFault::Authority), false},
      {rate_limited(B::PreDispatchTerminal), rate_limited(B::ModelTerminal), false},
      {rate_limited(B::ModelTerminal), rate_limited(B::ModelTerminal), true},
      {terminal(StopCause::Cancelled), terminal(StopCause::Suspend), false},
      {terminal(std::nullopt), terminal(StopCause::Cancelled), false},
      {terminal(StopCause::Cancelled), terminal(StopCause::Cancelled), true},
      {protocol(ProviderStreamEvent::OpenAiText), protocol(ProviderStreamEvent::OpenAiDone), false},
      {protocol(std::nullopt), protocol(ProviderStreamEvent::OpenAiDone), false},
      {form(FormError{3, FormFault::Stale}), form(FormError{4, FormFault::Stale}), false},
      {form(FormError{3, FormFault::Stale}), form(FormError{3, FormFault::Value}), false},
      {form(FormError{std::nullopt, FormFault::Stale}), form(FormError{0, FormFault::Stale}), false},
      {form(FormError{3, FormFault::Stale}), form(FormError{3, FormFault::Stale}), true},
      {binding(ReferenceFault::Stale), binding(ReferenceFault::Unknown), false},
      {ControllerFaultKind::with(K::TaskPhase, TaskPhaseDetail{WorkTaskPhase::Complete, BrowserOperationKind::Act}),
       ControllerFaultKind::with(K::TaskPhase, TaskPhaseDetail{WorkTaskPhase::Complete, BrowserOperationKind::Read}),
       false},
  };
  // The rows carry no label, so the index is what identifies a failing pair.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << i;
}

TEST(ControllerFaultsTest, ADetailMustBeTheVocabularyItsKindCarries) {
  // Stale exists in both the native and the screenshot vocabulary. The pair of checks shows that
  // the detail's type decides whether it fits, not the name of its member.
  EXPECT_TRUE(fault_detail_fits(K::Native, NativeFault::Stale));
  EXPECT_FALSE(fault_detail_fits(K::Native, ScreenshotFault::Stale));
  // Contract is a kind without a detail, so even a well-formed native fault is refused.
  EXPECT_FALSE(fault_detail_fits(K::Contract, NativeFault::Stale));
  // Browser is the reverse case: it needs its inner browser fault, and an empty detail is refused
  // although fault_text can still render the bare name.
  EXPECT_FALSE(fault_detail_fits(K::Browser, std::monostate{}));
  // The check goes down into the inner value. The type is right for Browser, but UnsupportedTool
  // has to name an operation and none is given.
  EXPECT_FALSE(fault_detail_fits(K::Browser, BrowserFaultKind{B::UnsupportedTool, {}}));
  EXPECT_TRUE(browser_detail_fits(B::RequestPolicy, PolicyFault::Lease));
  // The same policy detail is accepted by RequestPolicy just above and refused here, since Journal
  // carries nothing.
  EXPECT_FALSE(browser_detail_fits(B::Journal, PolicyFault::Lease));
  // Every level carries exactly the detail its value calls for.
  EXPECT_FALSE(browser_detail_fits(B::Action, ActionFaultDetail{ActionFault::Binding, PolicyFault::Lease}));
  // Binding does get its own record here, so the fault lies one level lower: Reference requires a
  // reference fault and the record leaves it empty.
  EXPECT_FALSE(browser_detail_fits(
      B::Action, ActionFaultDetail{ActionFault::Binding, BindingFailure{BindingFault::Reference, {}}}));
  // Too much is refused as well as too little. State stands alone, so attaching a human need to it
  // does not fit.
  EXPECT_FALSE(browser_detail_fits(B::Action, ActionFaultDetail{ActionFault::State, HumanNeed::HumanControl}));
  // A tool contract goes with the ToolContract member and not with ToolCall. The absent event is
  // not the reason for refusal, as an event is optional in this record.
  EXPECT_FALSE(browser_detail_fits(
      B::ModelProtocol, ModelProtocolDetail{ModelProtocolFault::ToolCall, std::nullopt,
                                            ToolContract{BrowserOperationKind::Act, ToolContractFailure{}}}));
  // TokenCounter must say what the counter reported, so leaving that out does not fit, just as
  // with Reference above.
  EXPECT_FALSE(browser_detail_fits(B::ReadEncoding, EncodingFailure{EncodingFault::TokenCounter, std::nullopt}));
  // Both levels say Sealed, yet a registry failure belongs to the supervisor fault
  // ContextRegistry. A match of names between levels counts for nothing.
  EXPECT_FALSE(fault_detail_fits(
      K::Supervisor, SupervisorRefusal{SupervisorFault::Sealed, ContextRegistryFailure{ContextRegistryFault::Sealed}}));
  // The accepting counterpart: Retired is complete without a nested result, so an empty inner
  // detail is right for it.
  EXPECT_TRUE(fault_detail_fits(K::Observation, ObservationFailure{ObservationFault::Retired}));
}

TEST(ControllerFaultsTest, TheVocabulariesKeepTheirMembersInOrder) {
  // The last member of each enumeration sits at its count less one.
  EXPECT_EQ(static_cast<int>(ExtractionSchemaFault::Invariant), 25);
  // The value is tied to the enumerator's own name here, while the vocabulary test ties it to the
  // printed name. Appending a member leaves these numbers as they are but makes another member the
  // last one; inserting one earlier changes them.
  EXPECT_EQ(static_cast<int>(BindingFault::WrongRecipient), 23);
  EXPECT_EQ(static_cast<int>(SupervisorFault::CancellationMismatch), 25);
  EXPECT_EQ(static_cast<int>(ProviderErrorKind::Cancelled), 12);
  EXPECT_EQ(static_cast<int>(ActionFailure::BackendRefused), 16);
  EXPECT_EQ(static_cast<int>(VerificationFault::OutcomeNotObserved), 13);
  EXPECT_EQ(static_cast<int>(BatchFault::Invariant), 12);
  EXPECT_EQ(static_cast<int>(FormFault::AmbiguousOption), 14);
  EXPECT_EQ(static_cast<int>(ToolContractFault::ExtractionSchema), 12);
  EXPECT_EQ(static_cast<int>(ContextTransitionFault::Terminal), 11);
  EXPECT_EQ(static_cast<int>(ContextRegistryFault::Invariant), 10);
  EXPECT_EQ(static_cast<int>(SemanticDecodeFault::Contract), 11);
  EXPECT_EQ(static_cast<int>(PageRuntimeFault::Internal), 7);
  EXPECT_EQ(static_cast<int>(NativeActionFault::PrematureTimeout), 7);
  EXPECT_EQ(static_cast<int>(RevalidationFault::SelectionTarget), 6);
  EXPECT_EQ(static_cast<int>(HumanNeed::CrossOriginWrite), 4);
  // The value is copied by bytes and holds its deepest detail whole.
  static_assert(std::is_trivially_copyable_v<ControllerFaultKind>);
  // The limit applies to the whole value with its deepest detail stored inside it. A new or wider
  // detail that pushes it past 16 bytes stops the build, and one that owns memory, such as a
  // std::string, already fails the copyability check above.
  static_assert(sizeof(ControllerFaultKind) <= 16);
}

// The deepest fault of all, built, passed through a result, copied and compared, touches no heap: a controller
// result carries its fault by value on every path, including the failure paths that run when memory is short.
TEST(ControllerFaultsTest, TheDeepestFaultTravelsWithoutAllocating) {
  // The count is for this thread alone, so work on other threads does not disturb it. It is read
  // before the first fault is built, so that building is measured along with the copies.
  const std::uint64_t before = platform::allocations_on_this_thread();
  // Builds the same chain with a chosen field index at the bottom, so two values can differ in
  // that one byte and nowhere else.
  const auto deepest = [](std::uint8_t field) {
    return ControllerFaultKind::browser(BrowserFaultKind::with(
        B::ModelProtocol,
        ModelProtocolDetail{
            ModelProtocolFault::ToolContract, ProviderStreamEvent::OpenAiToolArgumentsDone,
            ToolContract{BrowserOperationKind::FillForm,
                         ToolContractFailure{ToolContractFault::Form, FormError{field, FormFault::Stale}}}}));
  };
  const ControllerResult<int> failed = std::unexpected(deepest(3));
  const std::optional<ControllerFaultKind> read = result_fault(failed);
  // Dereferencing relies on the result above having been created as a failure; a success would
  // give an empty optional.
  ControllerFaultKind copy = *read;
  // Comparison results are kept in plain booleans because the test framework's checks may
  // allocate. They must be computed before the count is read again and reported after it.
  const bool same = copy == deepest(3);
  const bool other_field = copy == deepest(4);
  // This has to come ahead of the other two checks, so that the count covers the fault operations
  // and not the framework's own work.
  EXPECT_EQ(platform::allocations_on_this_thread(), before);
  EXPECT_TRUE(same);
  EXPECT_FALSE(other_field) << "the innermost byte takes part in equality";
}

}  // namespace
}  // namespace nomvel::agent_controller
