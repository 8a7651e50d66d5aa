#pragma once
// The media a Work record takes from a page: small thumbnails of page elements that the engine captures, and the
// native images those elements show, fetched one at a time on request. Three parties share one operation's state:
// the browser shell begins it on the page record, the engine serves its element requests and delivers its results,
// and the Work side asks for images and collects the results. Each group of the state has its own lock and no two
// are held together; the closed and results-taken flags are atomic bytes read without a lock, and every waker is
// woken after its lock is released. Closing the operation drops any waiting request, which closes its channel, so no
// party waits on an operation that has ended.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/page_registry.hpp"
#include "nomvel/agentic/policy/work_browser_human.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::policy {

// Items, element requests and results of one operation, at most.
inline constexpr std::size_t kMediaItemLimit = 12;
// An operation lasts at most this long from its beginning, an element request at most this long from its own.
inline constexpr std::uint64_t kMediaOperationWindowMs = 8'000;
inline constexpr std::uint64_t kElementImageWindowMs = 1'500;
inline constexpr std::size_t kElementImageMaxBytes = 524'288;
// A record media thumbnail's bounds.
inline constexpr std::uint16_t kRecordMediaMaxWidth = 320;
inline constexpr std::uint16_t kRecordMediaMaxHeight = 240;
inline constexpr std::size_t kRecordMediaMaxBytes = 65'536;
// A thumbnail the engine captured from its view: taken only from a context that is still live and allows media.
inline constexpr std::uint8_t kRecordMediaCaptured = 2;
// The element context's media flag that lets its media be recorded.
inline constexpr std::uint8_t kElementMediaAllowed = 1;
// What an element request answers for any refusal.
inline constexpr std::uint8_t kElementRequestRefused = 3;

// A page element: its slot in the engine's element table and its identity there.
struct ElementKey {
  std::uint16_t slot = 0;
  std::array<std::uint8_t, 32> identity{};
  friend bool operator==(const ElementKey&, const ElementKey&) = default;
};

// The element an item of a media operation names: its key, the page identity the record's guard is checked for, the
// page id it was observed in, and the handle of the page record it was observed under (the record's creation
// sequence).
struct MediaElement {
  ElementKey key;
  GuardIdentity page;
  std::optional<observation::Id128> page_id;
  std::uint64_t record_handle = 0;
  friend bool operator==(const MediaElement&, const MediaElement&) = default;
};

// The engine's context of one element, as it is handed to the agent side.
struct ElementContext {
  MediaElement element;
  // Whether the context is still live at a monotonic instant; none counts as ended.
  std::function<bool(GuardInstant)> live;
  std::uint8_t media_flags = 0;
};

// A thumbnail of an element that a Work record keeps.
struct RecordMediaItem {
  std::uint8_t kind = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  ElementKey element;
  std::shared_ptr<const std::string> bytes;
};

// Within the bounds (1 to 320 by 1 to 240, 1 to 65,536 bytes), and for a captured thumbnail only while the context is
// live at `now` and allows media; the element key is the context's.
std::optional<RecordMediaItem> make_record_media_item(const ElementContext& context, std::uint8_t kind,
                                                      std::uint16_t width, std::uint16_t height,
                                                      std::shared_ptr<const std::string> bytes, GuardInstant now);

struct MediaOperationState;

// One request for the native image of an element. It carries copies of what its validity is checked against, so
// the engine checks it without the operation's locks.
struct ElementImageRequest {
  // Present until the request is completed.
  std::optional<base::ReplySender<std::string>> sender;
  observation::PageRecordIdentity key;
  std::uint64_t record_handle = 0;
  std::uint64_t operation_deadline_ms = 0;
  std::shared_ptr<PageRecordGuard> guard;
  MediaElement element;
  observation::SharedUrl url;
  std::weak_ptr<MediaOperationState> state;
  std::uint64_t deadline_ms = 0;
};

struct MediaRequestSlot {
  observation::PageRecordIdentity key;
  std::uint64_t record_handle = 0;
  std::uint64_t deadline_ms = 0;
  std::shared_ptr<PageRecordGuard> guard;
  std::vector<MediaElement> items;
  std::vector<ElementKey> requested;
  std::optional<ElementImageRequest> request;
};

struct MediaOperationState {
  explicit MediaOperationState(MediaRequestSlot first) : slot(std::move(first)) {}
  base::PoisonableLock<std::optional<std::vector<RecordMediaItem>>> results;
  base::PoisonableLock<MediaRequestSlot> slot;
  base::PoisonableLock<std::optional<TaskWaker>> listener;
  std::atomic<std::uint8_t> closed{0};
  std::atomic<std::uint8_t> results_taken{0};
};

// The receiver of the element's image, or 3 with nothing changed: the state closed or its results in, a deadline not
// within 1,500 ms ahead or after the operation's, a URL that is not a canonical https address a model may see, an
// unguarded operation, a full slot, 12 elements already asked for or this one already, or an element that is not
// one of the operation's items in every field. The listener is woken once the request waits.
std::expected<base::ReplyReceiver<std::string>, std::uint8_t> request_element_image(
    const std::shared_ptr<MediaOperationState>& state, const ElementContext& element, std::string_view url_text,
    std::uint64_t now_ms, std::uint64_t deadline_ms);
// Before both deadlines, the operation still open and its results not in, the element of the request's page and
// record, and the guard live for the element's page.
bool element_image_request_valid(const ElementImageRequest& request, std::uint64_t now_ms);
// Sends 1 to 524,288 bytes of a request valid at `now_ms`; otherwise drops them and closes the channel. Either way
// the request is completed; true only when the bytes were sent.
bool complete_element_image(ElementImageRequest& request, std::uint64_t now_ms, std::optional<std::string> bytes);
// The engine's side: the waiting request, leaving the slot empty; none when there is none or the lock is poisoned.
std::optional<ElementImageRequest> take_element_image_request(MediaOperationState& state);
// Replaces the engine's waker (the old one released after the lock) and wakes it at once when a request waits.
void set_media_listener(MediaOperationState& state, TaskWaker waker);
void wake_media_listener(MediaOperationState& state);

// At most 12 results, once, while the operation is open; the results-taken flag is set by the accepted delivery.
bool deliver_media_results(MediaOperationState& state, std::vector<RecordMediaItem> results);
// The delivered results, once; empty when none were delivered or the operation is closed.
std::vector<RecordMediaItem> take_media_results(MediaOperationState& state);
// Closes the operation: the waiting request dropped (its channel closed), no results delivered after it.
void close_media_operation(MediaOperationState& state);

}  // namespace nomvel::agentic::policy
