#pragma once
// The shared page registry of one Work page scope: a table of at most eight Work pages that the Work resource side
// opens and retires, page agents lease and act in, the page engine carries commands out on, and the hand-over side
// gives to the person and takes back. The Work side's mutex guards the whole table and every operation here runs
// with it held; nothing here blocks or locks anything but a guard's waiter list. Each record is found by its full
// identity, owner token included, so a handle of an earlier page, run or registry never reaches a newer record.
//
// What must reach the engine leaves as a command in an envelope; the engine answers each command once and
// `apply_page_outcome` turns the answer into the record's next state. Beside its commands a leased record carries at
// most one observation request and one action request of its leaseholder.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/policy/work_browser_human.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::policy {
struct CompletionCell;
}

namespace nomvel::agentic::observation {

struct HandOverHold;

using PageInstant = policy::GuardInstant;
using SharedUrl = std::shared_ptr<const url::Url>;

inline constexpr std::size_t kPageRecordLimit = 8;
inline constexpr std::size_t kPageLeaseLimit = 4;
inline constexpr std::uint16_t kPageObservationLimit = 4'096;
// The fixed settings an action target is completed with; carried to the page engine, not read here.
inline constexpr std::uint32_t kPageActionFirstSetting = 3'072;
inline constexpr std::uint8_t kPageActionSecondSetting = 4;
// A fresh progress cell's state word.
inline constexpr std::uint32_t kPageProgressInitial = 65'536;
// Success where a registry result travels as one byte.
inline constexpr std::uint8_t kPageRecordSuccess = 10;

enum class PageRecordState : std::uint8_t {
  Opening = 0,
  Ready = 1,
  HandingOver = 2,
  WithPerson = 3,
  TakingBack = 4,
  LeaseRequested = 5,
  Leased = 6,
  LeaseExpired = 7,
  Releasing = 8,
  Ended = 9,
  Retiring = 10,
  Finished = 11,
};

enum class PageRecordEndReason : std::uint8_t {
  Cancelled = 0,
  Failed = 1,
  BadRelease = 2,
  CancelledByWork = 3,
  ClockWentBack = 4,
  None = 5,
};

enum class PageRecordRefusal : std::uint8_t {
  NotFound = 0,
  Duplicate = 1,
  Capacity = 2,
  WrongState = 3,
  DeadlinePassed = 4,
  Ended = 5,
  Busy = 6,
  Overflow = 7,
  Closed = 8,
  Refused = 9,
};

enum class PageCommandKind : std::uint8_t {
  Attach = 0,
  Open = 1,
  Lease = 2,
  Release = 3,
  Retire = 4,
  HandToPerson = 5,
  TakeBack = 6,
  // A media operation on an idle page; its answer frees the page whatever it says.
  Media = 7,
};

// The engine's answer codes by command kind; 7 answers any kind as cancelled, anything else is a failure.
inline constexpr std::uint8_t kOutcomeReleased = 1;
inline constexpr std::uint8_t kOutcomeAttached = 2;
inline constexpr std::uint8_t kOutcomeOpened = 3;
inline constexpr std::uint8_t kOutcomeLeased = 4;
inline constexpr std::uint8_t kOutcomeRetired = 6;
inline constexpr std::uint8_t kOutcomeCancelled = 7;
inline constexpr std::uint8_t kOutcomeHandedToPerson = 8;
inline constexpr std::uint8_t kOutcomeTakenBack = 9;

// The URL rules a record's addresses are held to. The rule functions are their own family; the registry reaches
// them through this seam.
class PageUrlRules {
 public:
  virtual ~PageUrlRules() = default;
  virtual bool url_meets_scheme_rule(std::uint8_t rule, const url::Url& url) const = 0;
  virtual bool urls_match_by_rule(std::uint8_t rule, const url::Url& first, const url::Url& second) const = 0;
};

// Only ever compared by address: it tells records of one registry from those of another with the same keys.
struct RegistryOwnerToken {};
using SharedOwnerToken = std::shared_ptr<const RegistryOwnerToken>;

struct PageRecordIdentity {
  Id128 registry_first{};
  Id128 key{};
  Id128 registry_second{};
  Id128 caller_page{};
  std::uint64_t sequence = 0;
  SharedOwnerToken owner;
  friend bool operator==(const PageRecordIdentity&, const PageRecordIdentity&) = default;
};

// The right of one agent to act in a page, as the holder presents it.
struct RegistryPageLease {
  Id128 token{};
  PageRecordIdentity record;
  std::uint64_t sequence = 0;
  PageInstant deadline{};
  friend bool operator==(const RegistryPageLease&, const RegistryPageLease&) = default;
};

struct PageCommand {
  PageRecordIdentity record;
  std::optional<RegistryPageLease> lease;
  std::uint64_t sequence = 0;
  PageCommandKind kind = PageCommandKind::Open;
  friend bool operator==(const PageCommand&, const PageCommand&) = default;
};

// The engine side's hold an open command may be delivered under.
class EnvelopeHold {
 public:
  virtual ~EnvelopeHold() = default;
  virtual Id128 first_identifier() const = 0;
  virtual Id128 second_identifier() const = 0;
  virtual bool active(PageInstant now) const = 0;
};
using SharedEnvelopeHold = std::shared_ptr<const EnvelopeHold>;

struct PageAckOptions {
  SharedEnvelopeHold hold;
  std::shared_ptr<const void> companion;
  std::uint8_t deadline_mode = 0;
  std::optional<PageInstant> deadline;
  bool unheld = false;
};

struct PageProgressCell {
  std::atomic<std::uint32_t> state{kPageProgressInitial};
};
struct PageProgressCompanion {
  PageRecordIdentity record;
  SharedOwnerToken owner;
  std::shared_ptr<PageProgressCell> cell;
};
struct PageProgressCellPair {
  std::shared_ptr<PageProgressCell> cell;
  std::shared_ptr<PageProgressCompanion> companion;
};

struct PageCommandEnvelope {
  std::optional<PageAckOptions> options;
  SharedUrl start_url;
  std::optional<PageProgressCellPair> progress;
  PageCommand command;
  std::uint8_t url_rule = 0;
  std::uint8_t first_option = 0;
  bool second_option = false;
  // The completion a release is awaited on, when it was asked for.
  std::shared_ptr<void> release_waiter;
};

struct PageOutcome {
  PageCommand command;
  SharedEnvelopeHold hold;
  SharedUrl url;
  std::uint8_t code = 0;
  std::array<std::uint8_t, 6> detail{};
};

enum class PageOutcomeEffectKind : std::uint8_t {
  RecordReady = 0,
  HandedOver = 1,
  HandedBack = 2,
  LeaseGranted = 3,
  LeaseExpired = 4,
  LeaseReleased = 5,
  RecordEnded = 6,
  RecordFinished = 7,
  AlreadyClosing = 8,
  CommandWithdrawn = 9,
  NoMatch = 10,
};

struct PageOutcomeEffect {
  PageOutcomeEffectKind kind = PageOutcomeEffectKind::NoMatch;
  std::optional<PageRecordIdentity> record;
  std::optional<RegistryPageLease> lease;
  SharedEnvelopeHold hold;
  PageRecordEndReason end_reason = PageRecordEndReason::None;
  PageRecordRefusal refusal = PageRecordRefusal::NotFound;
  std::uint8_t withdraw_reason = 0;
  PageCommandKind command_kind = PageCommandKind::Open;
};

// What an action or an observation of the leaseholder is aimed at.
struct PageTarget {
  RegistryPageLease lease;
  Id128 registry_first{};
  Id128 registry_second{};
  Id128 key{};
  Id128 caller_page{};
  std::uint64_t creation_sequence = 0;
  SharedUrl current_url;
  std::string site_root;
  SharedUrl settled_url;
  SharedUrl hand_back_url;
  std::uint64_t document_generation = 0;
  std::uint64_t navigation_generation = 0;
  std::uint8_t url_rule = 0;
  std::uint8_t first_option = 0;
  bool second_option = false;
  bool handed_back_document = false;
  // Completed by `prepare_page_action`.
  std::uint32_t first_setting = 0;
  std::uint8_t second_setting = 0;
  std::uint8_t prepared_flag = 0;
  bool observation_delivered = false;
  friend bool operator==(const PageTarget&, const PageTarget&) = default;
};

struct PageActionRequest {
  PageTarget target;
  std::uint64_t document_generation = 0;
  std::uint64_t navigation_generation = 0;
  std::uint64_t sequence = 0;
  RegistryPageLease lease;
  std::shared_ptr<void> completion;
  friend bool operator==(const PageActionRequest&, const PageActionRequest&) = default;
};

struct PageActionCompletion {
  PageActionRequest request;
  bool carried_out = false;
  // The page's URL after the action and the URL it settled at, when the engine read them.
  SharedUrl page_url;
  SharedUrl settled_url;
  std::uint64_t document_generation = 0;
  std::uint64_t navigation_generation = 0;
  PageInstant deadline{};
};

struct PageActionResult {
  bool may_go_on = false;
};

// What the leaseholder asks the page runtime to read.
struct PageObservationParameters {
  explicit PageObservationParameters(PageContextIdentity page) : context(std::move(page)) {}
  PageContextIdentity context;
  RuntimeReadBudget budget;
  ReadCaps caps;
  // A read scoped to a node of the previous observation; none reads the page from its top.
  std::optional<std::uint16_t> anchor_ref;
  std::optional<NodeTarget> anchor_target;
  FollowUpScope scope;
};

struct PageObservationRequest {
  RegistryPageLease lease;
  PageTarget target;
  std::uint16_t number = 0;
  std::uint64_t sequence = 0;
  PendingObservation pending;
  friend bool operator==(const PageObservationRequest&, const PageObservationRequest&) = default;
};

// A delivered observation as the leaseholder keeps it for its next request.
struct DeliveredPageObservation {
  PageObservationRequest request;
  std::shared_ptr<const SemanticObservation> observation;
  bool delivered = false;
};

struct PageObservationCompletion {
  PageObservationRequest request;
  RegistryPageLease lease;
  std::shared_ptr<const SemanticObservation> result;
  std::array<std::uint8_t, 2> status{};
};

enum class PageObservationAnswerKind : std::uint8_t { Delivered = 0, NotUsable = 1, NoResult = 2, Refused = 3 };
struct PageObservationAnswer {
  PageObservationAnswerKind kind = PageObservationAnswerKind::Refused;
  std::shared_ptr<const SemanticObservation> result;
  std::array<std::uint8_t, 2> status{};
  PageRecordRefusal refusal = PageRecordRefusal::NotFound;
};

// The engine's entry of one observation command on its way to the page runtime.
inline constexpr std::uint8_t kObservationReplyUnpaired = 13;
struct PendingObservationEntry {
  PageObservationRequest request;
  std::optional<RuntimeReply> reply;
  std::uint8_t failure = 0;
};

struct SharedPageRecord;

// The engine operation in flight on a page, by its identity, owner and handle, with its deadline in engine ms.
struct PageEngineOperation {
  Id128 identity{};
  std::shared_ptr<const void> owner;
  std::uint64_t handle = 0;
  std::uint64_t deadline_ms = 0;
  friend bool operator==(const PageEngineOperation&, const PageEngineOperation&) = default;
};

// The target of a capture of the page, as the page's target state gives it (engine ms and the record's two
// generations), and, once the capture is begun, the engine operation it is taken for.
struct CapturedPageTarget {
  PageRecordIdentity page;
  Id128 capture{};
  std::uint64_t navigation_generation = 0;
  std::uint64_t document_generation = 0;
  std::uint64_t not_before_ms = 0;
  std::uint64_t deadline_ms = 0;
  PageEngineOperation operation;
  friend bool operator==(const CapturedPageTarget&, const CapturedPageTarget&) = default;
};

// A begun capture in the record's slot, with the completion cell it shares with the capture's handle.
struct PendingPageCapture {
  CapturedPageTarget target;
  std::shared_ptr<policy::CompletionCell> completion;
};

// The completion cells a release and an action are awaited on, reached through this seam.
class PageHandOverSide {
 public:
  virtual ~PageHandOverSide() = default;
  virtual std::shared_ptr<void> new_release_waiter(const RegistryPageLease& lease) = 0;
  virtual std::shared_ptr<void> new_completion_cell() = 0;
};

// The hand-over side the running registry uses: every waiter is a fresh `policy::CompletionCell`, shared by the
// release envelope, the task awaiting the outcome and the engine that sets it.
class CompletionCellHandOver final : public PageHandOverSide {
 public:
  std::shared_ptr<void> new_release_waiter(const RegistryPageLease& lease) override;
  std::shared_ptr<void> new_completion_cell() override;
};

struct SharedPageRecord {
  PageRecordIdentity identity;
  PageRecordState state = PageRecordState::Opening;
  PageRecordEndReason end_reason = PageRecordEndReason::None;
  bool retired = false;
  std::optional<PageCommand> pending;
  std::optional<PageCommand> retire;
  std::optional<PageObservationRequest> observation_request;
  std::optional<PageActionRequest> action_request;
  std::shared_ptr<void> hand_over_item;
  // While the person has, or is getting, the page.
  std::optional<policy::PagePresentation> presentation;
  std::optional<RegistryPageLease> lease;
  std::shared_ptr<policy::PageRecordGuard> hold;
  bool hold_claimed_at_lease = false;
  std::uint64_t hold_claim_sequence = 0;
  PageInstant clock_mark{};
  SharedUrl start_url;
  SharedUrl current_url;
  SharedUrl settled_url;
  SharedUrl hand_back_url;
  std::uint64_t hand_back_generation = 1;
  std::uint64_t document_generation = 1;
  std::uint64_t navigation_generation = 1;
  std::uint16_t observation_count = 0;
  std::uint8_t url_rule = 0;
  std::uint8_t first_option = 0;
  bool second_option = false;
  // The agent may use the page; a hand-over clears it and the hand-back sets it again.
  bool target_available = false;
  // Cleared by a hand-over and the hand-back alike; a capture of the page needs it, and a begun capture clears it.
  std::uint8_t usable_companion = 0;
  bool observation_delivered = false;
  // Set when the record was opened under its guard; a guarded media operation needs it.
  std::uint8_t guard_use = 0;
  // Set by the engine while its view holds the page; a guarded media operation needs it.
  std::uint8_t engine_view = 0;
  std::shared_ptr<const PageEngineOperation> engine_operation;
  std::optional<PendingPageCapture> capture;
};

struct SharedPageRegistry {
  Id128 first{};
  Id128 second{};
  std::map<Id128, SharedPageRecord> records;
  std::uint64_t sequence = 0;
  SharedOwnerToken owner;
  bool closed = false;
  bool retired = false;
  const PageUrlRules* rules = nullptr;
  PageHandOverSide* hand_over = nullptr;
  // What a hand-over's presentation signal reads its instants on.
  platform::Clock* clock = &platform::real_clock();
};

// Ends the record: its guard ended, `reason` kept unless one is recorded, state 9.
void end_page_record(SharedPageRecord& record, PageRecordEndReason reason);

// ---- The registry ---------------------------------------------------------------------------------------------------

// `rules` and `hand_over` outlive the registry.
SharedPageRegistry new_page_registry(const Id128& first, const Id128& second, const PageUrlRules& rules,
                                     PageHandOverSide& hand_over);

std::expected<SharedPageRecord*, PageRecordRefusal> find_page_record(SharedPageRegistry& registry,
                                                                     const PageRecordIdentity& identity);
std::optional<PageRecordState> page_record_state(SharedPageRegistry& registry, const PageRecordIdentity& identity);

struct PageOpenRequest {
  Id128 key{};
  Id128 caller_page{};
  std::uint8_t first_option = 0;
  bool second_option = false;
  SharedUrl start_url;
  std::uint8_t url_rule = 0;
  PageInstant now{};
  std::shared_ptr<policy::PageRecordGuard> hold;
};

std::expected<PageCommandEnvelope, PageRecordRefusal> open_page_record(SharedPageRegistry& registry,
                                                                       PageOpenRequest request);
// The Work side's two ways in: the start URL must have a site root and meet the rule.
std::expected<PageCommandEnvelope, PageRecordRefusal> open_page_record_at_url(SharedPageRegistry& registry,
                                                                              PageOpenRequest request);
std::expected<PageCommandEnvelope, PageRecordRefusal> open_page_record_with_hold(SharedPageRegistry& registry,
                                                                                 PageOpenRequest request,
                                                                                 bool enabled);

std::expected<void, PageRecordRefusal> cancel_page_record(SharedPageRegistry& registry,
                                                          const PageRecordIdentity& identity);
std::expected<PageCommandEnvelope, PageRecordRefusal> retire_page_record(SharedPageRegistry& registry,
                                                                         const PageRecordIdentity& identity);
std::expected<PageCommandEnvelope, PageRecordRefusal> lease_page_record(SharedPageRegistry& registry,
                                                                        const PageRecordIdentity& identity,
                                                                        const Id128& token, PageInstant now,
                                                                        PageInstant deadline);
std::expected<void, PageRecordRefusal> check_page_lease(SharedPageRegistry& registry, const RegistryPageLease& lease,
                                                        PageInstant now);
std::expected<PageCommandEnvelope, PageRecordRefusal> release_page_lease(SharedPageRegistry& registry,
                                                                         const RegistryPageLease& lease);
std::expected<std::array<Id128, 4>, PageRecordRefusal> remove_finished_page_record(SharedPageRegistry& registry,
                                                                                   const PageRecordIdentity& identity);
void close_page_registry(SharedPageRegistry& registry);
bool page_registry_is_drained(const SharedPageRegistry& registry);
std::expected<void, PageRecordRefusal> retire_page_registry(SharedPageRegistry& registry);

// ---- Commands and outcomes ------------------------------------------------------------------------------------------

PageOutcomeEffect apply_page_outcome(SharedPageRegistry& registry, const PageOutcome& outcome, PageInstant now);
// The envelope could not be delivered: its command leaves its slot. Always consumes the envelope.
PageOutcomeEffect withdraw_page_command(SharedPageRegistry& registry, PageCommandEnvelope envelope,
                                        std::uint8_t reason);

PageOutcome page_command_outcome(PageCommandEnvelope envelope, std::uint8_t code);
PageOutcome page_opened_outcome(PageCommandEnvelope envelope, SharedUrl url);
PageOutcome page_taken_back_outcome(PageCommandEnvelope envelope, SharedUrl url);

// Each option answers the widened envelope, or hands it back unchanged when it does not apply.
using EnvelopeOption = std::expected<PageCommandEnvelope, PageCommandEnvelope>;
EnvelopeOption attach_page_companion(PageCommandEnvelope envelope, std::shared_ptr<const void> companion);
EnvelopeOption attach_page_hold(PageCommandEnvelope envelope, SharedEnvelopeHold hold, PageInstant now);
EnvelopeOption mark_page_command_unheld(PageCommandEnvelope envelope);
EnvelopeOption set_page_command_deadline(PageCommandEnvelope envelope, std::uint8_t mode, PageInstant deadline,
                                         PageInstant now);
EnvelopeOption attach_page_progress_cell(PageCommandEnvelope envelope);
std::optional<PageProgressCellPair> take_page_progress_cell(PageCommandEnvelope& envelope);

// The release envelope and the completion the release outcome is awaited on.
std::expected<std::pair<PageCommandEnvelope, std::shared_ptr<void>>, PageRecordRefusal> release_page_lease_awaited(
    SharedPageRegistry& registry, const RegistryPageLease& lease);

// ---- Observation requests -------------------------------------------------------------------------------------------

// Refusal 0 (`NotFound`) for an acknowledgement that does not match the previous observation, a previous
// observation that is not this record's latest delivered one, or a follow-up that asks for nothing.
std::expected<PageObservationRequest, PageRecordRefusal> request_page_observation(
    SharedPageRegistry& registry, const RegistryPageLease& lease, const DeliveredPageObservation* previous,
    const std::optional<ObservationAck>& ack, PageObservationParameters parameters, PageInstant now);
PageObservationAnswer complete_page_observation(SharedPageRegistry& registry,
                                                const PageObservationCompletion& completion, PageInstant now);
std::expected<void, PageRecordRefusal> cancel_page_observation(SharedPageRegistry& registry,
                                                               const PageObservationRequest& request);
PendingObservationEntry accept_observation_reply(PendingObservationEntry entry, RuntimeReply reply);

// ---- Action requests ------------------------------------------------------------------------------------------------

std::expected<PageTarget, PageRecordRefusal> read_page_target(SharedPageRegistry& registry,
                                                              const RegistryPageLease& lease, PageInstant now);
std::expected<PageTarget, PageRecordRefusal> prepare_page_action(SharedPageRegistry& registry,
                                                                 const RegistryPageLease& lease, PageInstant now);
std::expected<PageActionRequest, PageRecordRefusal> begin_page_action(SharedPageRegistry& registry,
                                                                      const RegistryPageLease& lease,
                                                                      const PageTarget& prepared, PageInstant now);
std::expected<PageActionResult, PageRecordRefusal> complete_page_action(SharedPageRegistry& registry,
                                                                        const PageActionCompletion& completion,
                                                                        PageInstant now);
std::expected<void, PageRecordRefusal> abandon_page_action(SharedPageRegistry& registry,
                                                           const PageActionRequest& request);

// ---- Handing a page to the person -----------------------------------------------------------------------------------
// The person gets the page from an idle record (state 1) and gives it back, with the engine confirming each move; the
// agent regains it only on the site it was handed over from. Each present and continue raises the registry's
// sequence first, so a refused one still uses up its number.

// A hand-over lasts at most this long from its present.
inline constexpr std::chrono::milliseconds kPresentationSpan{540'000};

struct PageControlAccepted {
  PageCommandEnvelope envelope;
  // The presentation as it stands; its region only when its tag is 1.
  std::optional<policy::PagePresentation> presentation;
};
using PageControlReply = std::expected<PageControlAccepted, PageRecordRefusal>;

PageControlReply present_page_to_person(SharedPageRegistry& registry, const PageRecordIdentity& identity,
                                        std::optional<policy::PageRegion> region, PageInstant now, PageInstant deadline,
                                        std::uint8_t sign_in);
PageControlReply continue_after_person(SharedPageRegistry& registry, const PageRecordIdentity& identity,
                                       PageInstant now);
// The engine's answer to a hand-to-person (8 presents) or take-back (9 with the page's URL returns it) command,
// once the settlement has taken it out of the record's slot: handed over, handed back, or the record ended (guard
// ended, state 9, end reason 0 for an answer of 7 and 1 otherwise) for any late, wrong or off-site answer.
PageOutcomeEffect confirm_page_operation(SharedPageRecord& record, const PageOutcome& outcome, PageInstant now,
                                         bool registry_closed);
// A new reference to the signal of the record's presentation; none without one or for another identity.
std::shared_ptr<policy::PresentationSignal> page_presentation_signal(SharedPageRegistry& registry,
                                                                     const PageRecordIdentity& identity);
// The current URL of an idle, live, usable record with nothing pending.
SharedUrl idle_page_url(SharedPageRegistry& registry, const PageRecordIdentity& identity);

// ---- Handing back, as the durable page runtime asks for it
// ----------------------------------------------------------- The runtime waits for the person with the record's
// identity as its hand-back request; these answer its questions from the record itself, so the runtime never keeps a
// second idea of who has the page.

// The person has, or is getting, the page: the registry open, the record in a hand-over state with its presentation,
// and `now` before the presentation's deadline.
bool hand_back_still_held(SharedPageRegistry& registry, const PageRecordIdentity& request, PageInstant now);

// Ends the runtime's wait for the person. When the person let go (`released`), the take-back command of
// `continue_after_person`; otherwise (the wait timed out or was cancelled) a record still in a hand-over state is
// ended, cancelled, and the answer is `DeadlinePassed`: a page the person never handed back is not the agent's again.
PageControlReply complete_hand_back(SharedPageRegistry& registry, const PageRecordIdentity& request, bool released,
                                    PageInstant now);

// Whether the runtime may read the page where it is while the person has it: 1 when the controller's hand-over `hold`
// is active and the record is with the person (state 3, before its presentation's deadline); 0 otherwise.
inline constexpr std::uint8_t kPageReadableInPlace = 1;
inline constexpr std::uint8_t kPageNotReadableInPlace = 0;
std::uint8_t page_readable_in_place(const std::shared_ptr<HandOverHold>& hold, SharedPageRegistry& registry,
                                    const PageRecordIdentity& page, PageInstant now);

}  // namespace nomvel::agentic::observation
