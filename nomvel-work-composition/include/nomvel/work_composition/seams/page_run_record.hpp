#pragma once
// What site work reads of the shared page-run record: its events, taken one at a time off its queue, the fields of
// its status snapshot the durable runtime checks, and the few updates the runtime makes to it (acknowledgements, the
// close). The product resources own the record and implement it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/work_composition/seams/extraction.hpp"
#include "nomvel/work_composition/seams/record_media.hpp"

namespace nomvel::work_composition::seams {

// Event kinds by number; every other kind is queued for other readers and means nothing to the durable runtime.
namespace page_event {
inline constexpr std::uint8_t kDecisionEvidence = 0;
inline constexpr std::uint8_t kDecisionOperation = 1;
inline constexpr std::uint8_t kPageObserved = 4;
inline constexpr std::uint8_t kModelTurnStarted = 5;
inline constexpr std::uint8_t kModelCall = 6;
inline constexpr std::uint8_t kDecisionWall = 7;
inline constexpr std::uint8_t kToolStep = 18;
inline constexpr std::uint8_t kInspectionRefused = 19;
inline constexpr std::uint8_t kNavigationRefused = 20;
inline constexpr std::uint8_t kActionRefused = 21;
inline constexpr std::uint8_t kAction = 23;
inline constexpr std::uint8_t kVerificationStarted = 24;
inline constexpr std::uint8_t kVerificationEnded = 26;
inline constexpr std::uint8_t kVerificationAbandoned = 30;
inline constexpr std::uint8_t kHandedToPerson = 31;
inline constexpr std::uint8_t kPersonNeeded = 32;
inline constexpr std::uint8_t kRecovering = 34;
inline constexpr std::uint8_t kNone = 35;
}  // namespace page_event

inline constexpr std::uint8_t kToolSnapshot = 4;
inline constexpr std::uint8_t kToolExtraction = 10;
inline constexpr std::uint8_t kNoTool = 14;
inline constexpr std::uint8_t kNoRefusal = 24;

// One event with the fields of every kind that carries some; a kind reads only its own.
struct PageRunEvent {
  std::uint8_t kind = page_event::kNone;
  // Model call: two token counts, the cost in millionths of a US dollar, the reasoning effort.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cost_micro_usd = 0;
  std::uint8_t effort = 0;
  // Decisions: which backend answered, 0 or 1.
  std::uint8_t backend = 0;
  // Tool step.
  std::uint8_t tool = kNoTool;
  // Action refusal: the code and its second byte.
  std::uint8_t refusal_code = kNoRefusal;
  std::uint8_t refusal_detail = 0;
  // A person hold's byte: 0 for a hand-over when handed to a person, the reason when a person is needed.
  std::uint8_t reason = 0;
};

enum class PageRunPhase : std::uint8_t {
  Attaching,
  Constructing,
  Loading,
  NeedsReview,
  Reviewing,
  Ready,
  Acquiring,
  Admitting,
  Starting,
  Running,
  Closing,
  Terminal,
  Uncertain,
  Refused,
};
std::string_view page_run_phase_name(PageRunPhase phase);

// The terminal state, 1-based; 0 is none.
namespace page_terminal {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kSucceeded = 6;
inline constexpr std::uint8_t kFailedClosed = 9;
inline constexpr std::uint8_t kFailed = 10;
inline constexpr std::uint8_t kCancelled = 11;
inline constexpr std::uint8_t kWaitingForHuman = 12;
}  // namespace page_terminal

// The usage as the page run reports it. Its accounting byte has a third value, 2: a reservation not yet settled,
// which is never counted as spent and so never becomes a Work usage.
inline constexpr std::uint8_t kUsageReservation = 2;
struct PageRunUsage {
  std::uint32_t model_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t operations = 0;
  std::uint8_t accounting = 0;
  friend bool operator==(const PageRunUsage&, const PageRunUsage&) = default;
};

struct PageRunStatus {
  PageRunPhase phase = PageRunPhase::Attaching;
  // None: the run has no failure.
  std::optional<agent_controller::ControllerFaultKind> failure;
  std::optional<std::uint8_t> storage_verdict;
  std::uint8_t terminal = page_terminal::kNone;
  PageRunUsage usage;
  // Storage did not confirm an earlier page when the first byte is 7 and the second is not 2.
  std::array<std::uint8_t, 2> storage_confirmation{};
  // The page did not become ready within its loading window.
  bool load_timed_out = false;
  // Whether the page agent is still producing its outcome data and its media: the first byte's 2 has a meaning of
  // its own (`page_agent_producing` reads them).
  std::array<std::uint8_t, 2> production{};
  // The identity of the latest resume the page side took up, once it did.
  std::optional<std::uint64_t> resume_identity;
};

// Work storage holds too many interrupted page runs waiting for review.
inline constexpr std::uint8_t kStorageOverloaded = 4;
inline bool storage_unconfirmed(const PageRunStatus& status) {
  return status.storage_confirmation[0] == 7 && status.storage_confirmation[1] != 2;
}

// The lease on the Work page resource the run's page holds, by its generation.
struct PageLease {
  std::string resource;
  std::uint64_t generation = 0;
  friend bool operator==(const PageLease&, const PageLease&) = default;
};

// What the page agent handed over when its run ended: the extraction, the page text it read, and what record media
// read of it (its identity and the seals of the records' archived sources; none when the agent side gives none).
struct PageOutcomeData {
  ExtractionResult extraction;
  std::optional<std::string> source_text;
  std::shared_ptr<const MediaOutcome> media;
};

// Where the person stands with the page of the request the page agent waits on.
namespace hand_over_state {
inline constexpr std::uint8_t kWaitingForHuman = 0;
inline constexpr std::uint8_t kPresenting = 1;
inline constexpr std::uint8_t kPresented = 2;
inline constexpr std::uint8_t kContinuing = 3;
inline constexpr std::uint8_t kReadyToResume = 4;
inline constexpr std::uint8_t kReleased = 5;
inline constexpr std::uint8_t kNone = 6;
}  // namespace hand_over_state

// A request kind: a question that waits for an answer from Work.
inline constexpr std::uint8_t kRequestQuestion = 4;
// Answer kinds: a notice that answers the question, and a repeated acknowledgement of a presentation.
inline constexpr std::uint8_t kAnswerNotice = 0;
inline constexpr std::uint8_t kAnswerAgain = 2;

// The request the page agent is waiting on.
struct PendingRequest {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t identity = 0;
  std::uint32_t number = 0;
  std::array<std::uint8_t, 2> flags{};
  std::uint8_t state = hand_over_state::kNone;
  std::uint8_t kind = 0;
  friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

// An answer to the pending request of `number` and `request_kind`, with the notice text it announces.
struct PendingAnswer {
  std::uint32_t number = 0;
  std::uint8_t request_kind = 0;
  std::uint8_t answer_kind = kAnswerNotice;
  std::optional<std::string> notice;
};

// How the wait for a page the person holds ended: the person gave it back, or the Work run changed or stopped.
enum class HandBackWait : std::uint8_t { Returned, RunChanged };

// The page agent asks for its page back from the person; the hand-over module answers it with the run's current
// page. The agent side implements it over `hand_back_still_held` and `complete_hand_back` of its page registry
// (nomvel/agentic/observation/page_registry.hpp).
class HandBackRequest {
 public:
  virtual ~HandBackRequest() = default;
  virtual bool current_page_available() = 0;
  virtual bool hand_back_still_held() = 0;
  virtual void complete_hand_back(HandBackWait wait) = 0;
};

// The person gave the page back and the page agent asks to go on: what it brings and what it has spent so far.
struct ResumeRequest {
  std::uint32_t number = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::string> person_message;
  std::uint32_t step_allowance = 0;
  // The usage spent before the resume; its accounting byte is the budget's flag.
  std::uint32_t model_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t operations = 0;
  std::uint8_t accounting = 0;
  // The steps and the second count used so far.
  std::uint32_t steps_used = 0;
  std::uint32_t second_count = 0;
  // Whether the resume's identity is to be recorded, and the production mode it was asked with.
  bool record_identity = false;
  std::uint64_t identity = 0;
  std::uint8_t production_mode = 0;
};

// The launch of a resumed page task, prepared for the page-run record; opaque to the runtime.
class PreparedPageLaunch {
 public:
  virtual ~PreparedPageLaunch() = default;
};

// The shared page-run record through its accessors. Each takes the record's lock for one copy or one update and,
// after an update, wakes the browser shell; none is held past its return. Its media accessors are the record media's.
class PageRunRecord : public PageRunMedia {
 public:
  // The next queued event, or none; popping wakes the browser shell.
  virtual std::optional<PageRunEvent> pop_event() = 0;
  // A poisoned lock reads as phase Uncertain with the contract failure.
  virtual PageRunStatus status() = 0;
  virtual std::optional<PageLease> current_lease() = 0;
  // Answers the first pending review request whose kind is 4 or 5 with `answer`; false when there is none.
  virtual bool acknowledge_review_request(std::uint8_t answer) = 0;
  // Acknowledges the pending terminal request of a succeeded run; false when there is none to acknowledge.
  virtual bool acknowledge_terminal_request() = 0;
  virtual std::optional<PageOutcomeData> take_outcome_data() = 0;
  // The agent side saw the close, ended for good, or gave the run up.
  virtual bool closed() = 0;
  virtual bool finished() = 0;
  virtual bool aborted() = 0;
  virtual void mark_closed_and_notified() = 0;
  virtual void wake_shell() = 0;
  virtual std::optional<PendingRequest> pending_request() = 0;
  // False when the request changed, has another number or kind, or its deadline passed.
  virtual bool answer_pending_request(const PendingAnswer& answer) = 0;
  // Takes the hand-back request out of the record; none when there is none.
  virtual std::unique_ptr<HandBackRequest> take_hand_back_request() = 0;
  // The latest resume request; none when the page agent asked for none.
  virtual std::optional<ResumeRequest> resume_request() = 0;
  // Answers the resume request of `number` with the launch; false when the record refuses it.
  virtual bool queue_resume(std::uint32_t number, std::unique_ptr<PreparedPageLaunch> launch) = 0;
};

}  // namespace nomvel::work_composition::seams
