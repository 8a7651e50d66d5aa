#pragma once
// The reader of a page call's answer: it turns the text a view's current request got from the page into what that
// request's caller waits for. A semantic query's snapshot becomes a numbered page reading (kept in the reading
// table), a page-assist query's text is checked against its answer class, and an action request's fresh snapshot
// becomes a prepared, encoded command sent as a second call whose verdict becomes one outcome byte. Every result goes
// to the request's reply exactly once; refusals are values. UI thread only, never blocking: the semantic model's
// services and the view's channel are reached through the interfaces below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/page_assist_answers.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/page_reading.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

// ---- What the semantic model works on (its own forms, opaque here) ---------------------------------------------

struct PageObservationBinding;  // the identity and bounds an observation must match, and what resolves its refs
struct PageBoundSnapshot;       // a snapshot bound to its observation context
struct PageProposedAction;      // the action the model or the person proposed
struct PageActionRecordBody;    // the caller's action request record
struct PreparedPageActionsBody;
struct PageDispatchPlanBody;
struct PageRelayVerdictBody;

struct PageObservationContext {
  std::shared_ptr<const PageObservationBinding> binding;
  std::optional<std::string> page_address;  // the page a link must lead to for its detail 1
};

struct PageSnapshotBinding {
  std::vector<ReadNode> nodes;  // document order
  std::shared_ptr<const PageBoundSnapshot> bound;
};

// The action request record as the reader sees it: its leading variant and flag byte decide whether silence after
// the command means "unknown" rather than "nothing happened".
struct PageActionRequestRecord {
  std::uint8_t variant = 0;  // 0: the empty leading variant
  std::uint8_t flags = 0;
  std::shared_ptr<const PageActionRecordBody> body;
};
bool plain_action_request(const PageActionRequestRecord& record);

struct PreparedPageActions {
  std::size_t count = 0;
  std::shared_ptr<const PreparedPageActionsBody> body;
};
using PageApprovalDigest = std::array<std::uint8_t, 32>;
struct PageDispatchPlan {
  std::uint64_t stamp = 0;
  std::uint32_t settle_budget_ms = 0;
  std::shared_ptr<const PageDispatchPlanBody> body;
};
struct PageRelayVerdict {
  bool failure = false;
  std::shared_ptr<const PageRelayVerdictBody> body;
};

// Created when an action's command is sent; owned by the current request.
struct DispatchedPageAction {
  std::uint64_t sent_ms = 0;  // monotonic
  PreparedPageActions prepared;
  PageApprovalDigest approval{};
  PageDispatchPlan plan;
  std::string command;
  bool unknown_on_silence = false;
  bool sent = false;  // the command is on its way (set as its call is made)
};

// The semantic model's services and the action's progress records, as the reader calls them. A none (or null) is
// that step's failure.
class PageSemanticServices {
 public:
  virtual ~PageSemanticServices() = default;
  virtual std::optional<PageSnapshotBinding> bind_snapshot(std::string_view snapshot,
                                                           const PageObservationContext& context) = 0;
  virtual std::shared_ptr<const PageReadingObservation> assemble_observation(const PageBoundSnapshot& bound) = 0;
  // From the observation's start, no cursor, schema or screenshot reference.
  virtual std::optional<std::vector<FragmentItem>> read_fragment(const PageReadingObservation& observation,
                                                                 std::size_t text_bytes, std::size_t items) = 0;
  virtual std::optional<PreparedPageActions> prepare_semantic_action(const PageReadingObservation& observation,
                                                                     const PageProposedAction& proposed,
                                                                     const PageActionRequestRecord& expectation) = 0;
  virtual std::optional<PageApprovalDigest> prepared_approval_digest(const PreparedPageActions& prepared,
                                                                     std::string_view fresh_snapshot) = 0;
  virtual std::optional<PageDispatchPlan> plan_action_dispatch(const PreparedPageActions& prepared,
                                                               const PageApprovalDigest& approval,
                                                               std::uint64_t stamp) = 0;
  virtual std::optional<std::string> encode_relay_command(const PageDispatchPlan& plan) = 0;
  virtual std::optional<PageRelayVerdict> action_verdict_from_relay(std::string_view value) = 0;
  // The action's progress: a fault, or the verdict with the instant the page should have settled by.
  virtual void record_action_fault(const DispatchedPageAction& action, std::uint8_t fault) = 0;
  virtual void record_action_verdict(const DispatchedPageAction& action, const PageRelayVerdict& verdict,
                                     std::uint64_t deadline_ms) = 0;
  // 0 to 17.
  virtual std::uint8_t classify_action_progress(const DispatchedPageAction& action) = 0;
};

// ---- The requests the reader answers ---------------------------------------------------------------------------

inline constexpr std::uint8_t kReadingReasonLoading = 0;
inline constexpr std::uint8_t kReadingReasonFailed = 2;

struct PageReadingSuccess {
  std::vector<ReadingEntry> entries;
  std::optional<std::string> title;
  std::uint64_t document = 0;
  std::uint64_t reading_id = 0;
};
struct PageReadingFailure {
  std::uint8_t reason = kReadingReasonFailed;
  friend bool operator==(const PageReadingFailure&, const PageReadingFailure&) = default;
};
using PageReadingReply = std::variant<PageReadingSuccess, PageReadingFailure>;

// The outcome byte of an action request: 0 nothing was done, 1 to 3 the verdict's class (1 also when the action
// could not be prepared or approved, 3 when the request was malformed or a step failed before sending), 4 sent but
// the page never answered.
using ActionOutcome = std::uint8_t;
inline constexpr ActionOutcome kActionNothingDone = 0;
inline constexpr ActionOutcome kActionNotPrepared = 1;
inline constexpr ActionOutcome kActionMalformed = 3;
inline constexpr ActionOutcome kActionUnknown = 4;

struct SemanticPageQuery {
  std::uint32_t value_limit = 0;  // bytes of the answer's string value
  std::string request;            // the encoded semantic request
  PageObservationContext context;
  std::move_only_function<void(PageReadingReply)> reply;
};
struct AssistPageQuery {
  std::string text;  // "Q1:selection", …
  PageAssistAnswerClass answer_class = PageAssistAnswerClass::Flag;
  bool marks_sent = false;  // the marks class: whether any marks went with the query
  std::move_only_function<void(std::optional<std::string>)> reply;
};
struct ActionPageRequest {
  std::uint64_t reading_id = 0;
  std::optional<PageActionRequestRecord> record;
  std::optional<DispatchedPageAction> dispatched;
  std::string request;  // the semantic request of the fresh snapshot
  std::shared_ptr<const PageProposedAction> proposed;
  std::move_only_function<void(ActionOutcome)> reply;
};

using PageRequestBody = std::variant<SemanticPageQuery, AssistPageQuery, ActionPageRequest>;

// The channel's current request.
struct CurrentPageRequest {
  std::optional<NativeTimerHandle> timer;  // the native timer armed for it
  std::uint64_t document = 0;              // the document it was issued for
  PageRequestBody body;
};

// A request as it waits in a view's page reader: its body and the semantic services its answer is read with.
struct PageReaderForm {
  PageRequestBody body;
  std::shared_ptr<PageSemanticServices> services;
};
// The reader's request for the document `epoch`: a semantic query runs its encoded request, an action the request of
// its fresh snapshot (its command follows as the second call). None for a page-assist query, which runs as a query.
std::optional<QueuedPageRequest> page_reader_request(std::uint64_t id, std::uint64_t epoch, PageReaderForm form);
// A request the page will not answer: with a reader form, its caller hears `reason` as a request ended outside the
// reader (true); otherwise nothing is done (false).
bool end_page_reader_form(QueuedPageRequest& request, std::uint8_t reason);
// The reason of a request whose page stayed silent until its limit: no answer.
inline constexpr std::uint8_t kPageSilentReason = 1;

// What the reader reaches of its view's page query channel.
class PageAnswerChannel {
 public:
  virtual ~PageAnswerChannel() = default;
  virtual ViewKey view() const = 0;
  // The current request, leaving none.
  virtual std::optional<CurrentPageRequest> take_current_request() = 0;
  // The request becomes current again (an action whose command is being sent).
  virtual void restore_current_request(CurrentPageRequest request) = 0;
  // The view's committed document identity; none once its engine record is gone.
  virtual std::optional<std::uint64_t> current_document() = 0;
  // Ends a request outside the reader's own answers (its reply hears `answer_ended_page_request`).
  virtual void end_page_query(CurrentPageRequest request, std::uint8_t reason) = 0;
  // Drops the world the calls run in: the next request prepares a new one.
  virtual void reset_page_channel() = 0;
  // The second call of an action: the command through the runtime's invoke, its parameters within 65,536 bytes and
  // its answer within 8,192 UTF-16 units. False when the call was not made.
  virtual bool send_action_command(std::string_view command) = 0;
  // The web view's document title; none when the call failed.
  virtual std::optional<std::string> document_title() = 0;
  virtual std::uint64_t monotonic_ms() = 0;
};

inline constexpr std::size_t kSemanticSnapshotAnswerBytes = 540'672;
inline constexpr std::size_t kFragmentTextBudget = 49'152;
inline constexpr std::size_t kFragmentItemLimit = 256;
inline constexpr std::size_t kActionCommandParamBytes = 65'536;
inline constexpr std::size_t kActionVerdictAnswerBytes = 8'192;
inline constexpr std::uint8_t kActionAnswerFault = 12;
inline constexpr std::string_view kDocumentLoadingFault = "document_loading";

// The step-6 handler: the channel's current request read against the page's answer text. Nothing without a current
// request; a request of a document that is no longer the view's ends with reason 1. The request's timer is cancelled
// at the end, except for an action whose command was just sent (it runs on under the timer it was given).
void read_page_answer(PageAnswerChannel& channel, PageSemanticServices& services, std::string_view answer);

// What the caller of a request ended outside the reader hears. An action whose command was sent, whose record is
// plain and whose reason is 1 gets 4 (the page fell silent); otherwise 0 for reason 1 and 3 for the rest.
void answer_ended_page_request(CurrentPageRequest request, std::uint8_t reason);

// The outcome of a classified progress code: 0 → 0; 1, 2, 4, 5 → 1; 3, 6 → 2; 7 to 16 → 3; 17 (and above) → 4.
ActionOutcome action_outcome_of_progress(std::uint8_t code);

// The semantic query's reading of its answer, kept in the table under `view` on success; `reset` is set when the
// channel's world is to be dropped.
PageReadingReply read_semantic_query_answer(ViewKey view, const SemanticPageQuery& query, std::uint64_t document,
                                            std::string_view answer, PageSemanticServices& services,
                                            const std::function<std::optional<std::string>()>& title, bool& reset);

}  // namespace nomvel::engine
