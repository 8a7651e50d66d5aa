#pragma once
// What an application resource asks of the durable page runtime's journal, of the approval rules of the page's
// effects, of the admission port that starts a new agent context for a claimed page and of that context. The runtime
// hands the sink and the port over with the page task request; the resource fixes only when they are called (always
// with no lock held) and what their answers do.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/app/work_resources/seams/page_services.hpp"
#include "nomvel/app/work_resources_application/page_task_record.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::agent_controller {
class ResourceControllerHooks;
}  // namespace nomvel::agent_controller

namespace nomvel::app::work_resources {

using JournalId = std::array<std::uint8_t, 16>;
using JournalKey = std::array<std::uint8_t, 32>;

// The three records a resource writes: a plain record (a phase change with its item, or the snapshot request of
// phase 1), a publication request and an artifact publication.
enum class WrittenRecordKind : std::uint8_t { Plain = 0, PublicationRequest = 1, ArtifactPublication = 2 };

struct WrittenRecord {
  WrittenRecordKind kind = WrittenRecordKind::Plain;
  bool snapshot_request = false;
  PageJournalItem item;
  // Set on an effect's record when the lane group is to mark the item finished once it is accepted.
  bool release = false;
  // The head of an admission record, kept as the takeover data once accepted.
  std::vector<std::uint8_t> head;
  // What the sink's first operation receives for publication requests and artifact publications.
  std::vector<std::uint8_t> payload;
  friend bool operator==(const WrittenRecord&, const WrittenRecord&) = default;
};

enum class JournalAnswerForm : std::uint8_t { Applied = 0, Granted = 1, Published = 2 };

// The journal's answer to one write.
struct JournalAnswer {
  JournalAnswerForm form = JournalAnswerForm::Applied;
  // Applied and published answers echo the written item.
  PageJournalItem item;
  // The snapshot request's answer: the journal's identity and all of its items.
  std::optional<JournalId> journal;
  std::vector<PageJournalItem> items;
  // A granted answer names the publication it grants (the journal and the page's third identifier) and may carry a
  // published value.
  PageId128 page{};
  std::optional<std::vector<std::uint8_t>> value;
};

// Shared between a write and the sink, under its own lock: the sink stores one answer (or a failure byte) and calls
// the waker; the resource takes it out.
struct JournalCellState {
  std::optional<std::expected<JournalAnswer, std::uint8_t>> answer;
  bool closed = false;
};
class JournalCompletion {
 public:
  // False when an answer is already held or the cell was closed or poisoned.
  bool store(std::expected<JournalAnswer, std::uint8_t> answer);
  void close();
  base::PoisonableLock<JournalCellState>& state() { return state_; }

 private:
  base::PoisonableLock<JournalCellState> state_;
};

using ResourceWaker = std::function<void()>;

// The durable page runtime's journal. Both operations return at once: 7 when taken, else a `PageJournalError`.
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  virtual std::uint8_t write_payload(const std::vector<std::uint8_t>& payload,
                                     std::shared_ptr<JournalCompletion> completion, ResourceWaker waker) = 0;
  virtual std::uint8_t write_record(const WrittenRecord& record, std::shared_ptr<JournalCompletion> completion,
                                    ResourceWaker waker) = 0;
};

// The approval rule of a page's effects: the permitted item for an operation, or the refusal's code.
class EffectApproval {
 public:
  virtual ~EffectApproval() = default;
  virtual std::expected<PageJournalItem, std::uint8_t> approval_permits_effect(const PageJournalItem& item,
                                                                               std::uint8_t operation) = 0;
};

// What the drain of an ended scoped context leaves: the observation it describes, the page it worked on, its two
// counts, a third number, whether it ended clean and whether it produced a value.
struct DrainedValue {
  PageIdentity page;
  std::uint64_t observation = 0;
  std::uint64_t first_count = 0;
  std::uint64_t second_count = 0;
  std::uint64_t number = 0;
  std::uint8_t clean = 0;
  bool produced = false;
};

enum class ScopedResultForm : std::uint8_t { Success = 0, Failure = 1, Other = 2 };
struct ScopedFinalResult {
  ScopedResultForm form = ScopedResultForm::Success;
  std::uint64_t observation = 0;
  std::optional<std::vector<std::uint8_t>> final_value;
  // A failure's fault kind and its cleanup's, none when the cleanup succeeded.
  std::uint8_t fault = kFaultNone;
  std::optional<std::uint8_t> cleanup_fault;
};

// The scoped agent context of a running page task, on the agent runtime.
class ScopedAgentContext {
 public:
  virtual ~ScopedAgentContext() = default;
  virtual void cancel_agent_context(std::uint8_t reason) = 0;
  // Registers the resource's waker and arms the context; false when it could not.
  virtual bool arm(ResourceWaker waker) = 0;
  // The next command of its result channel, without waiting.
  virtual std::optional<PageTaskCommand> next_command() = 0;
  // The end fault kind once the context ended (88 when it ended without one); none while it runs.
  virtual std::optional<std::uint8_t> end_fault() = 0;
  // Waits for the ended context's drain until `deadline`; none when it did not finish in time.
  virtual std::optional<DrainedValue> wait_for_drain(Instant deadline) = 0;
  virtual std::optional<ScopedFinalResult> take_final_result() = 0;
  // The observation of its last state.
  virtual std::uint64_t last_observation() = 0;
  // The terminal record of the drained value for the current item, or the failure that kept it from being built.
  virtual std::expected<PageJournalItem, std::uint8_t> build_terminal_record(const DrainedValue& drained,
                                                                             const PageJournalItem& current) = 0;
};

struct RetainedState;
struct PageLaneGroup;
// Opens the scoped agent context of the page's retained work; none when it cannot. The context's agent works in the
// page only through `controller` when one is given (the resource controller of the page's Work resources).
class ScopedContextOpener {
 public:
  virtual ~ScopedContextOpener() = default;
  virtual std::shared_ptr<ScopedAgentContext> open_scoped_context(
      const RetainedState& retained, std::shared_ptr<PageLaneGroup> lane_group, ResourceWaker waker,
      std::shared_ptr<agent_controller::ResourceControllerHooks> controller) = 0;
};

// Archives the final value of a task with its terminal record and takeover data (the archived value), or the
// `PageJournalError` that kept it.
class ValueArchive {
 public:
  virtual ~ValueArchive() = default;
  virtual std::expected<std::vector<std::uint8_t>, std::uint8_t> archive_observed_value(
      const std::vector<std::uint8_t>& final_value, const PageJournalItem& terminal,
      const std::vector<std::uint8_t>& takeover) = 0;
};

// A page claimed for a takeover: a 128-bit key, the limit on the progress value, and the page request to admit.
struct TakeoverClaim {
  std::array<std::uint64_t, 2> key{};
  std::uint64_t limit = 0;
  std::vector<std::uint8_t> request;
  friend bool operator==(const TakeoverClaim&, const TakeoverClaim&) = default;
};

// The agent work a takeover admitted: the page it belongs to, when it must end, and its limit on the progress value.
struct AdmittedWork {
  PageIdentity page;
  Instant deadline{};
  std::uint64_t limit = 0;
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> content;
};

// Admits a claimed page to a new agent context; a failure gives the fault kind the resource raises.
class AdmissionPort {
 public:
  virtual ~AdmissionPort() = default;
  virtual std::expected<AdmittedWork, PageFault> admit_page(const TakeoverClaim& claim,
                                                            std::optional<std::vector<std::uint8_t>> retained) = 0;
};

// The redirect record of a page: whether the page was redirected away.
class PageRedirect {
 public:
  virtual ~PageRedirect() = default;
  virtual bool redirected() const = 0;
};

}  // namespace nomvel::app::work_resources
