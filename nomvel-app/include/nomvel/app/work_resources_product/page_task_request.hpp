#pragma once
// How the durable page runtime asks for page work: it builds a page task request step by step (every step checks what
// it is given and refuses with "Contract" at a site of its own), then submits it to the shell as a page lane entry
// with the shared page task record. Building and submission run on the runtime's thread; the entry then belongs to
// the shell thread and the record stays shared under its own lock.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/work_resources_application/page_lane_entry.hpp"

namespace nomvel::app {
struct ShellSharedState;
}

namespace nomvel::app::work_resources {

// The durable task's header as the page lane compares it: its key and form, its instant (the record's deadline) and
// its own deadline, and the request's form, armed and closed flags and hold key.
struct DurableTaskHeader {
  PageId128 key{};
  std::uint8_t form = 0;
  Instant instant{};
  Instant deadline{};
  std::uint8_t request_form = 0;
  bool armed = false;
  bool closed = false;
  std::optional<PageId128> hold_key;
};
class DurableTask {
 public:
  virtual ~DurableTask() = default;
  // The header, or the fault (kind and detail) that kept it from being read.
  virtual std::expected<DurableTaskHeader, PageFault> read_task_header() = 0;
};

// The page record whose hold a task works under: its key, its two header words and whether its hold is still active.
class PageHoldRecord {
 public:
  virtual ~PageHoldRecord() = default;
  virtual PageId128 key() const = 0;
  virtual std::array<std::uint64_t, 2> header_words() const = 0;
  virtual bool page_hold_active() const = 0;
};

struct RequestTiming {
  Instant instant{};
  PageId128 hold_key{};
  PageId128 task_key{};
};

// Four shared objects and the lane's deadline and size: together the lane key. The first two must be one object.
struct LaneParts {
  std::array<std::shared_ptr<void>, 4> parts;
  std::optional<Instant> deadline;
  std::uint8_t size = 0;
};

struct BuiltPageTaskRequest {
  DurableTaskHeader header;
  std::shared_ptr<DurableTask> task;
  LaneParts lane;
  std::optional<RequestTiming> timing;
  std::shared_ptr<PageHoldRecord> page_hold;
  std::shared_ptr<void> second_link;
  std::uint8_t flag = 0;
  // What the begin of the task takes (its ports, page and description).
  PageTaskRequest task_request;
  std::shared_ptr<PageValueSource> value_source;
};

using RequestStep = std::expected<BuiltPageTaskRequest, PageFault>;

RequestStep build_page_task_request(std::shared_ptr<DurableTask> task, const PageId128& key, std::uint8_t form,
                                    PageTaskRequest parts, std::shared_ptr<PageValueSource> value_source,
                                    LaneParts lane, platform::Clock& clock);
RequestStep set_request_flag(BuiltPageTaskRequest request, std::uint8_t flag);
RequestStep attach_page_hold(BuiltPageTaskRequest request, std::shared_ptr<PageHoldRecord> record);
RequestStep attach_second_link(BuiltPageTaskRequest request, std::shared_ptr<void> link);
RequestStep update_request_timing(BuiltPageTaskRequest request, RequestTiming timing);

struct SubmittedPageTask {
  std::shared_ptr<PageTaskRecord> record;
  WeakShellActorHandle shell;
};
// Builds the record and the entry and sends the entry to the shell (message 18); nothing when the shell refused.
std::optional<SubmittedPageTask> submit_page_task(const WeakShellActorHandle& shell, BuiltPageTaskRequest request,
                                                  platform::Clock& clock);
// The lane key of the request's lane parts.
LaneKey lane_key_of(const LaneParts& lane);

// A copy of the record's fields; a poisoned record reads Uncertain with "Contract".
PageTaskFields read_page_task_record(PageTaskRecord& record);

// A record with its sequence number, as the runtime keeps its newest.
struct SequencedPageTaskRecord {
  std::uint64_t sequence = 0;
  std::shared_ptr<PageTaskRecord> record;
};
// Keeps whichever has the higher sequence; on a tie the slot's.
void keep_newer_record(std::optional<SequencedPageTaskRecord>& slot, SequencedPageTaskRecord incoming);

// The lane group for the entry's lane key, with room for min(size, 3) seats; 0 for an entry without a deadline.
inline constexpr std::uint8_t kLaneGroupNoDeadline = 0;
std::expected<std::shared_ptr<PageLaneGroup>, std::uint8_t> make_lane_group(const PageLaneEntry& entry);

// Posts the page-lane wake (kind 46) while the mailbox lives; whether it was closed.
bool wake_page_lane(const std::weak_ptr<ShellSharedState>& mailbox);

bool entry_has_work(const PageLaneEntry& entry);
bool entry_recovery_reports(const PageLaneEntry& entry);
bool entry_needs_drain(const PageLaneEntry& entry);

}  // namespace nomvel::app::work_resources
