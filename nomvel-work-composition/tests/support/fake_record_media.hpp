#pragma once
// Stand-ins for the record media's neighbours: the controller's hand-over hold with the in-place status a test
// sets, the page agent's outcome data with its identity and refusable seals, the store's services context, which
// answers a stored record for every request unless told otherwise and counts a request dropped while it waits, and
// an observer that keeps its events.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "nomvel/core/ulid.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_records.hpp"
#include "nomvel/work_composition/seams/page_run_record.hpp"
#include "nomvel/work_composition/seams/record_media.hpp"
#include "support/fake_browse_task.hpp"

namespace work_composition_support {

namespace media_seams = nomvel::work_composition::seams;
using media_seams::MediaIdentity;
using media_seams::RecordMediaEvent;
using media_seams::StoredRecordMedia;

class FakeMediaHold final : public media_seams::MediaHandOverHold {
 public:
  explicit FakeMediaHold(std::optional<std::uint8_t> status) : status(status) {}
  std::optional<std::uint8_t> page_readable_in_place() override { return status; }
  std::optional<std::uint8_t> status;
};

class FakeMediaOutcome final : public media_seams::MediaOutcome {
 public:
  std::array<std::uint64_t, 2> identity() const override { return words; }
  std::optional<MediaIdentity> seal_archived_source(std::uint16_t record) const override {
    if (refused.contains(record)) return std::nullopt;
    MediaIdentity seal{};
    seal.fill(static_cast<std::uint8_t>(0xA0 + record));
    return seal;
  }
  std::array<std::uint64_t, 2> words{0x0102030405060708, 0x1112131415161718};
  std::set<std::uint16_t> refused;
};

// The store answers a stored record for every request unless told otherwise; held, it waits until released, and a
// request whose waiting coroutine is dropped counts as cancelled.
class FakeMediaServices final : public media_seams::RecordMediaServices {
 public:
  media_seams::WorkRunIds run_ids() const override { return ids; }
  std::shared_ptr<const media_seams::PageLease> page_lease() const override { return lease; }
  bool run_running() override { return running; }
  Instant run_deadline() override { return deadline; }
  asio::awaitable<std::optional<StoredRecordMedia>> await_record_media_store(
      media_seams::RecordMediaStoreRequest request) override {
    struct Pending {
      FakeMediaServices& owner;
      bool answered = false;
      ~Pending() {
        --owner.pending;
        if (!answered) ++owner.cancelled;
      }
    } pending{*this};
    ++this->pending;
    requests.push_back(std::move(request));
    co_await waiters.until([this] { return !held; });
    pending.answered = true;
    if (unanswered.contains(requests.back().record)) co_return std::nullopt;
    StoredRecordMedia stored;
    stored.record = requests.back().record;
    // A reference the store would accept: the digest stands in for the sealed source too.
    stored.media.record = requests.back().record;
    stored.media.source = requests.back().digest;
    stored.media.digest = requests.back().digest;
    stored.media.width = requests.back().width;
    stored.media.height = requests.back().height;
    co_return stored;
  }
  void release() {
    held = false;
    waiters.wake();
  }

  media_seams::WorkRunIds ids{nomvel::core::new_ulid(), nomvel::core::new_ulid()};
  std::shared_ptr<const media_seams::PageLease> lease =
      std::make_shared<const media_seams::PageLease>(media_seams::PageLease{.resource = "page", .generation = 1});
  bool running = true;
  Instant deadline = Instant::max();
  bool held = false;
  std::set<std::uint16_t> unanswered;
  std::vector<media_seams::RecordMediaStoreRequest> requests;
  int pending = 0;
  int cancelled = 0;
  Waiters waiters;
};

class RecordingMediaObserver final : public media_seams::RecordMediaObserver {
 public:
  void observe_record_media(const RecordMediaEvent& e) override { events.push_back(e); }
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto& e : events) out.push_back(media_seams::record_media_event_name(e));
    return out;
  }
  template <class Event>
  const Event* find() const {
    for (const auto& e : events) {
      if (const auto* found = std::get_if<Event>(&e)) return found;
    }
    return nullptr;
  }
  std::vector<RecordMediaEvent> events;
};

}  // namespace work_composition_support
