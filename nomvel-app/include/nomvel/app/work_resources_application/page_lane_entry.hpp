#pragma once
// The shell's unit of Work page work: a page lane entry carries the durable page runtime's request until the shell
// seats it, then the application resource that the request began. `begin_page_task` is the seat's one call; from
// then on the shell steps the entry's resource and pumps its state into the shared page task record.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "nomvel/app/work_resources_application/application_resource.hpp"

namespace nomvel::app::work_resources {

// The lane grouping identity: entries with equal keys share a lane group of at most `size` (capped at 3) seats.
struct LaneKey {
  std::array<PageId128, 4> ids{};
  std::optional<Instant> deadline;
  std::uint8_t size = 0;
  friend bool operator==(const LaneKey&, const LaneKey&) = default;
};

// The entry's current progress value, and whether it could be read.
class PageValueSource {
 public:
  virtual ~PageValueSource() = default;
  virtual std::optional<std::uint64_t> read_value() = 0;
};

// The page host of a task, given the sending side of the hub channel and the hub's notifier; none when it cannot.
class PageHostFactory {
 public:
  virtual ~PageHostFactory() = default;
  virtual std::shared_ptr<PageHost> make_page_host(base::Sender<HubEvent> events,
                                                   std::shared_ptr<HubNotifier> notifier) = 0;
};

// The request's description of its page: the page map it makes for the task, and the page's registration in it
// (with the request's agent work, settings, deadline and flags, then sealed), run under the hub's page-map lock.
class PageDescription {
 public:
  virtual ~PageDescription() = default;
  virtual std::unique_ptr<PageMap> make_page_map(const PageId128& task) = 0;
  // 10 when the page was registered and sealed; another code ends the opening with it.
  virtual PageMapAnswer register_page(PageMap& map, const PageIdentity& page) = 0;
};

// What the begin of a page task takes from its request.
struct PageTaskRequest {
  PageIdentity page;
  std::optional<PageId128> task;
  std::uint64_t limit = 0;
  std::shared_ptr<JournalSink> sink;
  std::shared_ptr<AdmissionPort> admission;
  std::shared_ptr<EffectApproval> approval;
  std::shared_ptr<PageHostFactory> page_host_factory;
  std::shared_ptr<PageDescription> description;
  PageHoldRequest opening;
  std::shared_ptr<PageRedirect> redirect;
  std::optional<TakeoverClaim> takeover_claim;
};

inline constexpr std::uint8_t kRefusalUnreadable = 2;
inline constexpr std::uint8_t kRefusalOverdue = 5;

struct PageLaneEntry {
  std::optional<PageTaskRequest> request;
  std::unique_ptr<ApplicationResource> resource;
  std::shared_ptr<PageHold> hold;
  std::optional<Instant> deadline;
  LaneKey lane_key;
  std::optional<Instant> waiting_since;
  std::shared_ptr<PageValueSource> value_source;
  std::shared_ptr<PageTaskRecord> record;
  std::shared_ptr<PageLaneGroup> seat;
  std::optional<TakeoverClaim> takeover_claim;
  // The hub of a task whose opening did not start: kept with the entry until it ends.
  std::shared_ptr<ResourceHub> hub;
  bool closing = false;
  bool ended = false;
};

// Takes the request, builds the hub and the resource and starts the opening task, then pumps once.
void begin_page_task(PageLaneEntry& entry, platform::Clock& clock);
// The lane's refusal of an entry before its resource began: phase Refused with the cause.
void refuse_page_lane_entry(PageLaneEntry& entry, std::uint8_t cause, std::uint8_t detail = 0);
// Ends an entry without a clean close: its resource stopped, the record stop-requested, Uncertain with "ContextLost".
void end_page_lane_entry(PageLaneEntry& entry);
// Pauses the entry's hold, drops what it waits with, marks the record closing and stop-requested and asks the
// resource to stop.
void close_page_lane_entry(PageLaneEntry& entry);
// Drains one entry at shutdown: winds its resource down until it finished, the deadline passed or the hub can no
// longer report progress, waiting on the hub's notifier between passes. True when the entry closed cleanly.
bool drain_page_lane_entry(PageLaneEntry& entry, Instant deadline);
// One pass of the pump: the record's requests into the resource (an output request starts the output task within
// `progress`'s hold), then the resource's state into the record. False when the record's lock is poisoned.
bool pump_page_lane_entry(PageLaneEntry& entry, std::uint64_t progress);

}  // namespace nomvel::app::work_resources
