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

// The scoped agent context of a running page task.
class ScopedAgentContext {
 public:
  virtual ~ScopedAgentContext() = default;
  virtual void cancel_agent_context(std::uint8_t reason) = 0;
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
